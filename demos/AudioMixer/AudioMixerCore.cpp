/*
 * Mixes a list of audio files into one stream of 16-bit stereo samples, which is either encoded to
 * MP3 or played. Both routes open the same pseudo file, whose name comes from the wave input
 * adapter, and pull their samples from one callback that reads a block from the decoders and sums
 * them with their volumes. BeginMix and StartPlay stop the encoder and the player before they
 * rebuild the decoders, as the callback works on that shared state. BeginMix must succeed before
 * StartMixTo is called. Encoder and player events are turned into log, status and state callbacks
 * for the owner.
 */
#include "AudioMixerCore.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

#include "foundation/MyUtils.h"
#include "platform/Dialogs.h"
#include "platform/Threads.h"
#include "utilities/FFUtils.h"

namespace ostrelix {

namespace {
// What every decoder hands to the mix: signed 16-bit stereo at 44100 Hz.
constexpr int32_t MixChannels = 2;
constexpr int32_t MixSampleRate = 44100;
} // namespace

// The handlers capture this, so the object has to stay at one address while they are installed.
TAudioMixerCore::TAudioMixerCore() {
  WIA.SetOnReadWaveData(
      [this](TObject *, void *AData, PInputWaveInfo AWaveInfo) { return ReadWaveData(AData, AWaveInfo); });
  FFEncoder.SetOnProgress([this](TObject *, TProgressInfo *AInfo) { FFEncoderProgress(AInfo); });
  FFEncoder.SetOnTerminate(
      [this](TObject *, const TTerminateInfo &AInfo) { FFEncoderTerminate(AInfo); });
  FFPlayer.SetOnFileOpen(
      [this](TObject *, int64_t, int, int, int &, int &) { FFPlayerFileOpen(); });
  FFPlayer.SetOnOpenFailed([this](TObject *) { FFPlayerOpenFailed(); });
  FFPlayer.SetOnPosition([this](TObject *, int64_t APTS) { FFPlayerPosition(APTS); });
  FFPlayer.SetOnState([this](TObject *, TPlayState AState) { FFPlayerState(AState); });
  VERaveru.SetOnLog([this](TObject *, int, TLogLevel, const std::string &AMsg) { VERaveruLog(AMsg); });
  // Mixing scales integers only; the encoder's libraries may raise what the
  // mask hides.
  TFFBaseComponent::DisableFPUExceptions();
}

// CloseQuery comes first because it stops the encoder and detaches the read callback, which uses
// the decoders freed next. The last call undoes the constructor's DisableFPUExceptions.
TAudioMixerCore::~TAudioMixerCore() {
  CloseQuery();
  FreeDecoders();
  TFFBaseComponent::RestoreFPUExceptions();
}

std::string TAudioMixerCore::WaveInputName() const {
  return AdapterIdentityText(&WIA);
}

// ---- Mixing into a file ----------------------------------------------------------------

bool TAudioMixerCore::LoadEncoderLibraries() {
  if (FFEncoder.AVLibLoaded())
    return true;
  if (FFEncoder.LoadAVLib(ProgramFolder() + "LibAV"))
    return true;
  Log(FFEncoder.LastErrMsg());
  return false;
}

// The libraries are loaded before the input format is registered, and both happen before
// StartMixTo names that format in its options. False means that the libraries or a file failed to
// load, or that the list is empty.
bool TAudioMixerCore::BeginMix() {
  if (!LoadEncoderLibraries())
    return false;
  RegisterWaveInputFormat();
  FFEncoder.Stop(true);
  // The decoders are never shared between a mix and a playback.
  FFPlayer.Stop(true);
  return PrepareDecoders();
}

bool TAudioMixerCore::StartMixTo(const std::string &AFileName) {
  FFEncoder.ClearTasks();
  // These options must describe exactly what ReadWaveData delivers, so they are built from the
  // constants the decoders are set to.
  const std::string InputOptions = "-f waveinput -ar " + std::to_string(MixSampleRate) + " -ac " +
                                   std::to_string(MixChannels) + " -sample_fmt s16";
  const int Task = FFEncoder.AddTask(WaveInputName(), InputOptions);
  if (Task < 0) {
    LogBlock("***File open error: " + FFEncoder.LastErrMsg());
    return false;
  }
  Log("");
  if (TFFDecoder *Input = FFEncoder.Decoders(Task, 0))
    Log(Input->GetFileInfoText());
  if (FFEncoder.SetOutput(Task, AFileName, "-c:a libmp3lame -b:a 128k -ar 44100") < 0) {
    // The error text is saved before RemoveTask, so that a later call on the encoder cannot
    // replace it.
    const std::string Reason = FFEncoder.LastErrMsg();
    FFEncoder.RemoveTask(Task);
    LogBlock("***Cannot do convert, error: " + Reason);
    return false;
  }
  LogBlock("***Can do convert.");
  FFEncoder.Start(1);
  return true;
}

void TAudioMixerCore::PauseOrResumeMix() {
  if (FFEncoder.Paused())
    FFEncoder.Resume();
  else
    FFEncoder.Pause();
}

void TAudioMixerCore::StopMix() {
  FFEncoder.Stop(true);
}

// ---- Playing the mix -------------------------------------------------------------------

bool TAudioMixerCore::StartPlay(uintptr_t AScreenHandle) {
  if (!FFPlayer.AVLibLoaded() && !FFPlayer.LoadAVLib(ProgramFolder() + "LibAV")) {
    Log(FFPlayer.LastErrMsg());
    return false;
  }
  RegisterWaveInputFormat();
  FFEncoder.Stop(true);
  FFPlayer.Stop(true);
  if (!PrepareDecoders())
    return false;
  // The forced format and the three options are set before TryOpen, which opens the adapter's name
  // as if it were a file.
  FFPlayer.SetForceFormat("waveinput");
  FFPlayer.opt_default("sample_rate", std::to_string(MixSampleRate));
  FFPlayer.opt_default("channels", std::to_string(MixChannels));
  FFPlayer.opt_default("sample_fmt", "s16");
  return FFPlayer.TryOpen(WaveInputName(), AScreenHandle, false);
}

void TAudioMixerCore::TogglePlayPause() {
  FFPlayer.TogglePause();
}

void TAudioMixerCore::StopPlay() {
  FFPlayer.Stop(false);
}

void TAudioMixerCore::CloseQuery() {
  FFEncoder.SetOnProgress(nullptr);
  FFEncoder.SetOnTerminate(nullptr);
  FFEncoder.Stop(true);
  FFPlayer.SetOnPosition(nullptr);
  FFPlayer.SetOnState(nullptr);
  VERaveru.SetOnLog(nullptr);
  WIA.SetOnReadWaveData(nullptr);
  WIA.SetOnReadClose(nullptr);
}

// ---- Decoders ---------------------------------------------------------------------------

int32_t TAudioMixerCore::ParseVolume(const std::string &AText) {
  int32_t Value = 128;
  const char *First = AText.data();
  const char *Last = First + AText.size();
  if (First != Last && *First == '+')
    ++First;
  int32_t Parsed = 0;
  const auto Result = std::from_chars(First, Last, Parsed);
  if (Result.ec == std::errc() && Result.ptr == Last && First != Last)
    Value = Parsed;
  if (Value < 0)
    return 1;
  return std::min(Value, 128);
}

void TAudioMixerCore::FreeDecoders() {
  FFDecoders.clear();
  FFileNames.clear();
  FReadSizes.clear();
}

// It is all or nothing: one file that fails to load frees the decoders already opened. Names and
// volumes are copied from the rows because ReadWaveData works from these copies by index, so the
// vectors must keep the same length.
bool TAudioMixerCore::PrepareDecoders() {
  FreeDecoders();
  const size_t Count = FRows.size();
  FFDecoders.resize(Count);
  FFileNames.resize(Count);
  FVolumes.assign(Count, 0);
  FReadSizes.assign(Count, 0);
  FReachEOFs.assign(Count, false);
  FNeedToReads.assign(Count, true);
  for (size_t I = 0; I < Count; ++I) {
    FVolumes[I] = ParseVolume(FRows[I].Volume);
    FFileNames[I] = FRows[I].FileName;
    auto Decoder = std::make_unique<TFFDecoder>();
    Decoder->SetDesireAudioChannels(MixChannels);
    Decoder->SetDesireAudioSampleRate(MixSampleRate);
    Decoder->SetDesireAudioSampleFormat(AV_SAMPLE_FMT_S16);
    if (!Decoder->LoadFile(FRows[I].FileName)) {
      Log("failed to load " + FRows[I].FileName);
      FreeDecoders();
      return false;
    }
    Log(Decoder->GetFileInfoText());
    FFDecoders[I] = std::move(Decoder);
  }
  return Count > 0;
}

// Converts bytes to 16-bit samples, rounding up, so 5 bytes need 3 samples. The buffer only grows
// and is reused between blocks.
void TAudioMixerCore::EnsureBuffer(int32_t ASize) {
  const size_t Samples = (static_cast<size_t>(ASize) + 1) / 2;
  if (FBuffer.size() < Samples)
    FBuffer.resize(Samples);
}

int32_t TAudioMixerCore::QueryReadSize(size_t AIndex, int32_t AFrameSize) {
  // No buffer: decodes a new block when none is pending, consumes nothing.
  return FFDecoders[AIndex]->ReadAudio(nullptr, AFrameSize, -1);
}

// Works in two passes: first it asks each active decoder how much it has ready, then it reads the
// same number of bytes from those with data. Returns the bytes written to AData, or AVERROR_EOF to
// end the mix.
int TAudioMixerCore::ReadWaveData(void *AData, PInputWaveInfo AWaveInfo) {
  const size_t Count = FFDecoders.size();
  const int32_t FrameSize = AWaveInfo->FrameSize;
  for (size_t I = 0; I < Count; ++I) {
    if (FNeedToReads[I]) {
      FReadSizes[I] = QueryReadSize(I, FrameSize);
      if (FReadSizes[I] < 1) {
        Note("file reach EOF: " + FFileNames[I]);
        // This flag stays set even when the file is reopened. In repeat mode the mix therefore
        // ends once each file has ended at least once: with files of 10 and 25 seconds, the short
        // one restarts at 10 and 20, and the mix stops at 25.
        FReachEOFs[I] = true;
        FNeedToReads[I] = false;
      }
    } else {
      FReadSizes[I] = 0;
    }
  }
  const size_t Ended = static_cast<size_t>(std::count(FReachEOFs.begin(), FReachEOFs.end(), true));
  if (Ended == Count) {
    Note("all error or EOF");
    return AVERROR_EOF;
  }
  // The mode is read once per block, so one block is handled under a single mode even if the
  // setting changes meanwhile.
  const TReachEOFMode Mode = FReachEOFMode.load();
  if (Ended > 0 && Mode == remBreak) {
    Note("one error or EOF");
    return AVERROR_EOF;
  }
  // Only repeat mode reopens ended files here. In silence mode they keep a size of 0 and are
  // skipped below while the others play on.
  for (size_t J = 0; J < Count; ++J) {
    if (FReadSizes[J] >= 1 || Mode != remRepeat)
      continue;
    FFDecoders[J]->LoadFile(FFileNames[J]);
    FReadSizes[J] = QueryReadSize(J, FrameSize);
    if (FReadSizes[J] < 1) {
      Note("failed to read audio buffer: " + FFileNames[J]);
      return AVERROR_EOF;
    }
    Note("reopen file: " + FFileNames[J]);
    // Puts the file back into the query pass, which had dropped it at its end.
    FNeedToReads[J] = true;
  }
  // The smallest available block sets the size, so no decoder is asked for more than it reported.
  // With 4608, 0 and 4096 bytes ready, the ended file is ignored and 4096 bytes are mixed.
  int32_t Size = 0;
  for (int32_t ReadSize : FReadSizes)
    if (ReadSize > 0 && (Size == 0 || ReadSize < Size))
      Size = ReadSize;
  // Every file still taking part has a block here; without one the mix ends.
  if (Size <= 0)
    return AVERROR_EOF;
  // The output starts as silence because the files are mixed onto it one after another.
  std::memset(AData, 0, static_cast<size_t>(Size));
  for (size_t J = 0; J < Count; ++J) {
    if (FReadSizes[J] <= 0)
      continue;
    EnsureBuffer(Size);
    FFDecoders[J]->ReadAudio(reinterpret_cast<uint8_t *>(FBuffer.data()), Size, -1);
    MixSamples16(FBuffer.data(), AData, Size, FVolumes[J]);
  }
  return Size;
}

// ---- Events -----------------------------------------------------------------------------

std::string TAudioMixerCore::DurationText(int64_t AMicroseconds) {
  const int64_t T = AMicroseconds;
  return Format("%.2d:%.2d:%.2d.%.3d", static_cast<int>(T / 3600000000LL),
                static_cast<int>((T / 60000000LL) % 60), static_cast<int>((T / 1000000LL) % 60),
                static_cast<int>((T % 1000000LL) * 1000 / 1000000LL));
}

void TAudioMixerCore::FFEncoderProgress(TProgressInfo *AProgressInfo) {
  if (OnStatus)
    OnStatus(Format("Current Output Size: %lld; Time: %s",
                    static_cast<long long>(AProgressInfo->CurrentSize),
                    DurationText(AProgressInfo->CurrentDuration).c_str()));
}

// A negative task index reports the end of the whole run, so the closing log line appears only
// then. Task events are still passed on to OnTerminate, which the command line uses to detect
// failures.
void TAudioMixerCore::FFEncoderTerminate(const TTerminateInfo &ATerminateInfo) {
  if (ATerminateInfo.TaskIndex < 0)
    Log(ATerminateInfo.Finished ? "mixing finished" : "mixing broken");
  if (ATerminateInfo.Exception)
    ShowMessageBox(ATerminateInfo.ExceptionMsg, ApplicationTitle, TMsgIcon::Warning);
  if (OnTerminate)
    OnTerminate(ATerminateInfo);
}

void TAudioMixerCore::FFPlayerFileOpen() {
  if (TFFDecoder *Decoder = FFPlayer.Decoder())
    Log(Decoder->GetFileInfoText());
}

void TAudioMixerCore::FFPlayerOpenFailed() {
  Log(FFPlayer.LastErrMsg());
}

void TAudioMixerCore::FFPlayerPosition(int64_t APTS) {
  if (OnStatus)
    OnStatus(DurationText(APTS));
}

// At the end of the stream the player is stopped before the owner is told of the state.
void TAudioMixerCore::FFPlayerState(TPlayState APlayState) {
  if (APlayState == psEnd)
    FFPlayer.Stop(false);
  if (OnPlayState)
    OnPlayState(APlayState);
}

void TAudioMixerCore::VERaveruLog(const std::string &ALogMsg) {
  Log(ALogMsg);
}

} // namespace ostrelix
