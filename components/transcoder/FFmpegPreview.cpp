// The audio preview of a run: every audio frame about to be encoded is
// converted to the wave player's format and written into FWaveBuffer, from
// which the player's refill thread takes it. Without frame-rate emulation the
// engine writes only while the player keeps up (FWaveCanWrite 0) and the
// refill discards a backlog that keeps growing, so a fast encode is never
// slowed by the device; the preview then plays in bursts.
//
// Threads: the running thread opens, feeds and closes the player; the refill
// thread runs FillWave; Pause and Resume of the task reach the player from
// the application's thread under FWaveLock.
#include "FFmpeg.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace ostrelix {

namespace {

constexpr int32_t WaveBacklogBytes = 8192;
constexpr int32_t WaveFullRefillLimit = 8;
// A finished run lets the device play the four buffers it holds (at most
// about 4 x 93 ms) before it closes.
constexpr int WaveDrainMilliseconds = 1000;

std::string SampleFormatText(int AFormat) {
  const char *Name = AFormat >= 0 ? av_get_sample_fmt_name(static_cast<AVSampleFormat>(AFormat))
                                  : nullptr;
  return Name ? Name : "none";
}

} // namespace

// ---- The running thread ---------------------------------------------------------------------

void TCustomFFmpeg::PreviewAudioFrame(const TOutputStream &ost, const AVFrame *AFrame) {
  if (!FPreviewAudio) {
    if (FWavePlayer && FWavePlayer->Opened())
      CloseWavePlayerAndEmpty();
    return;
  }
  if (!FWavePlayer || !FWavePlayer->Opened()) {
    if (!FWavePlayer) {
      std::lock_guard<std::mutex> Guard(FWaveLock);
      FWaveBuffer = std::make_unique<TCircularBuffer>();
      // The refill never waits for data, and a full ring drops instead of
      // holding up the encode.
      FWaveBuffer->SetWaitForData(false);
      FWaveBuffer->SetWaitForSpace(false);
      FWavePlayer = std::make_unique<TWavePlayer>();
    }
    FWaveBuffer->Reset();
    const AVCodecContext *Enc = ost.enc_ctx.get();
    if (!OpenWavePlayer(Enc->sample_rate, Enc->ch_layout.nb_channels))
      FPreviewAudio = false;
    FWaveCanWrite = 0;
    if (!FPreviewAudio)
      return;
  }
  const uint8_t *Data = nullptr;
  const int Bytes = ConvertPreviewAudio(AFrame, Data);
  if (Bytes < 0) {
    FPreviewAudio = false;
    CloseWavePlayerAndEmpty();
    return;
  }
  if (FWaveCanWrite == 0 || FRateEmulation == 1) {
    if (Bytes > 0)
      FWaveBuffer->Write(Data, Bytes);
    // A task paused meanwhile keeps its device paused; its Resume restarts
    // it. Under FWaveLock, so that a Pause coming in cannot be undone here.
    std::lock_guard<std::mutex> Guard(FWaveLock);
    if (FWavePlayer->Paused() && FSuspended == 0)
      FWavePlayer->Resume();
  }
}

bool TCustomFFmpeg::OpenWavePlayer(int ASampleRate, int AChannels) {
  FPreviewAudioConv.Reset();
  FDesireAudioParam = TAudioParam();
  FDesireAudioParam.channels =
      (AChannels == 1 || AChannels == 2 || AChannels == 4 || AChannels == 6) ? AChannels : 2;
  FDesireAudioParam.freq = ASampleRate;
  FDesireAudioParam.fmt = AV_SAMPLE_FMT_S16;
  FDesireAudioParam.channel_layout = 0;

  TFF_AudioSpec Desired;
  TFF_AudioSpec Obtained;
  Desired.freq = ASampleRate;
  Desired.format = WaveFormatS16;
  Desired.channels = static_cast<uint8_t>(FDesireAudioParam.channels);
  Desired.samples = 0;
  Desired.callback = &TCustomFFmpeg::FillWaveBuffer;
  Desired.userdata = this;
  if (!FWavePlayer->Open(&Desired, &Obtained)) {
    Log(llError, "WaveOpen() failed: " + FWavePlayer->LastErrMsg());
    return false;
  }
  if (!FPreviewAudioConv.SetOutput(FDesireAudioParam.channels, ASampleRate, AV_SAMPLE_FMT_S16)) {
    Log(llError, "WaveOpen() failed: " + FPreviewAudioConv.LastErrMsg());
    FWavePlayer->Close();
    return false;
  }
  return true;
}

int TCustomFFmpeg::ConvertPreviewAudio(const AVFrame *AFrame, const uint8_t *&AData) {
  const int Bytes = FPreviewAudioConv.Convert(AFrame, AData);
  const TAudioFormat &In = FPreviewAudioConv.Input();
  if (Bytes < 0) {
    switch (FPreviewAudioConv.Status()) {
    case TAudioConverter::csSetupFailed:
    case TAudioConverter::csInitFailed:
      if (FPreviewAudioConv.Status() == TAudioConverter::csInitFailed)
        Log(llFatal, "swr_init() failed");
      Log(llError, Format("Can not resample %d Hz %s %d channels to %d Hz %s %d channels",
                          In.SampleRate, SampleFormatText(In.Format).c_str(), In.Channels(),
                          FDesireAudioParam.freq, SampleFormatText(FDesireAudioParam.fmt).c_str(),
                          FDesireAudioParam.channels));
      break;
    default:
      Log(llError, FPreviewAudioConv.LastErrMsg());
      break;
    }
    return Bytes;
  }
  if (FPreviewAudioConv.ResamplerCreated())
    Log(llInfo, Format("need resample %d Hz %s %d channels to %d Hz %s %d channels", In.SampleRate,
                       SampleFormatText(In.Format).c_str(), In.Channels(), FDesireAudioParam.freq,
                       SampleFormatText(FDesireAudioParam.fmt).c_str(),
                       FDesireAudioParam.channels));
  return Bytes;
}

void TCustomFFmpeg::CloseWavePlayerAndEmpty() {
  if (FWavePlayer)
    FWavePlayer->Close();
  if (FWaveBuffer)
    FWaveBuffer->Reset();
}

void TCustomFFmpeg::CloseAudioPreview() {
  if (!FWavePlayer)
    return;
  // What the ring and the device hold is the end of the encoded audio: a
  // finished run lets it play out instead of cutting the preview's last
  // buffers (a backlog longer than the drain time is cut).
  if (FFinished && FPreviewAudio && FWavePlayer->Opened() && !FWavePlayer->Paused()) {
    const auto Deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(WaveDrainMilliseconds);
    while (!FWaveBuffer->IsEmpty() && std::chrono::steady_clock::now() < Deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Deadline - std::chrono::steady_clock::now());
    if (Left.count() > 0)
      FWavePlayer->WaitPlayed(int(Left.count()));
  }
  CloseWavePlayerAndEmpty();
}

// ---- Any thread -------------------------------------------------------------------------------

void TCustomFFmpeg::PauseAudioPreview(bool APause) {
  std::lock_guard<std::mutex> Guard(FWaveLock);
  if (!FWavePlayer || !FWavePlayer->Opened())
    return;
  if (APause)
    FWavePlayer->Pause();
  else
    FWavePlayer->Resume();
}

// ---- The refill thread -------------------------------------------------------------------------

void TCustomFFmpeg::FillWaveBuffer(void *AUserData, uint8_t *ABuffer, int ALength) {
  static_cast<TCustomFFmpeg *>(AUserData)->FillWave(ABuffer, ALength);
}

void TCustomFFmpeg::FillWave(uint8_t *ABuffer, int ALength) {
  int Filled = 0;
  while (Filled < ALength) {
    if (FTerminated || FBroken || !FPreviewAudio)
      break;
    // A finished run's last audio still plays: what is buffered is taken,
    // then silence.
    const int32_t Got = FWaveBuffer->Read(ABuffer + Filled, ALength - Filled);
    if (Got < 0) // the run has ended writing and all of it was taken
      break;
    if (Got == 0) {
      if (FFinished)
        break;
      FWaveCanWrite = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    Filled += Got;
  }
  if (Filled < ALength)
    std::memset(ABuffer + Filled, 0, static_cast<size_t>(ALength - Filled));
  if (++FWaveCanWrite >= WaveFullRefillLimit) {
    FWaveBuffer->Discard(FWaveBuffer->DataSize());
    FWaveCanWrite = 0;
  } else if (FWaveBuffer->DataSize() < WaveBacklogBytes) {
    FWaveCanWrite = 0;
  }
}

} // namespace ostrelix
