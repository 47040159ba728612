// The engine's records and the lifecycle of a run: construction and
// destruction, StartConvert on a worker thread or in the caller's thread,
// stop, pause and resume, deferred termination, and the cleanup that frees
// every record.
#include "FFmpeg.h"
#include "FFmpegEncodeThread.h"
#include "FFmpegFilterThread.h"

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>

#include "../foundation/FFLoad.h"

namespace ostrelix {

void AssertEngineLibrariesLoaded() {
  OSTRELIX_ASSERT(
      FFLoader.Loaded(TLibraries{avUtil, swScale, swResample, avCodec, avFormat, avFilter}));
}

namespace {

// All engines' opened-codec registries share this lock.
std::mutex &RegistryLock() {
  static std::mutex Lock;
  return Lock;
}

const char *const QuitMessageNoOutput = "At least one output file must be specified";
const char *const InitErrorHint =
    "Please check error log message(reported by VERaveru) to find out more detail information.";

// Nice values of the priorities; raising above normal needs privileges and
// quietly stays at normal without them.
int NiceOf(TThreadPriority APriority) {
  static const int Nice[] = {19, 10, 5, 0, -5, -10, -15};
  return Nice[APriority];
}

} // namespace

std::string EncoderIdentText() {
  const unsigned Version = avcodec_version();
  return Format("Lavc%u.%u.%u", Version >> 16, (Version >> 8) & 0xFF, Version & 0xFF);
}

// ---- Records -------------------------------------------------------------------

// An I/O context of our own (AVFMT_FLAG_CUSTOM_IO) belongs to the engine.
TOutputFile::~TOutputFile() {
  AVFormatContext *Context = ctx.get();
  if (Context && Context->oformat && !(Context->oformat->flags & AVFMT_NOFILE) &&
      !(Context->flags & AVFMT_FLAG_CUSTOM_IO) && avio_closep)
    avio_closep(&Context->pb);
}

TOutputStream::TOutputStream() = default;

std::string TCustomFFmpeg::StageThreadName(const std::string &AStage) const {
  return Format("t%d-", StageTaskIndex()) + AStage;
}

TFilterGraph::TFilterGraph() = default;
TFilterGraph::~TFilterGraph() { thread.reset(); }

// A two-pass log left open by an aborted initialisation, and pass-two
// statistics of an encoder that was never opened (the codec context does not
// free them itself).
TOutputStream::~TOutputStream() {
  encoder_thread.reset();
  if (logfile)
    std::fclose(logfile);
  if (enc_ctx && av_freep)
    av_freep(&enc_ctx->stats_in);
}

// ---- Threads -------------------------------------------------------------------

TConvertThread::TConvertThread(TCustomFFmpeg *AOwner, TThreadPriority APriority)
    : TThread("ffenc-task"), FOwner(AOwner), FPriority(APriority) {}

void TConvertThread::Execute() {
  FOwner->FThreadID = CurrentThreadID();
  FStarted.SetEvent();
  if (FPriority != tpNormal)
    setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadID()), NiceOf(FPriority));
  FOwner->ConvertProc();
  FOwner->FStopEvent.SetEvent();
}

TDoTerminateThread::TDoTerminateThread(TCustomFFmpeg *AOwner)
    : TThread("ffenc-term"), FOwner(AOwner) {}

void TDoTerminateThread::Execute() {
  try {
    FOwner->DoTerminate();
  } catch (const std::exception &E) {
    FOwner->RecordFatal(E.what());
  } catch (...) {
    FOwner->RecordFatal("unknown exception");
  }
  FOwner->FTermEvent.SetEvent();
}

// ---- Construction --------------------------------------------------------------

TCustomFFmpeg::TCustomFFmpeg() : FInputVideoHook(std::make_unique<TFormatConverter>()) {
  FOutputVideoHook.Converter = std::make_unique<TFormatConverter>();
}

TCustomFFmpeg::~TCustomFFmpeg() {
  StopForDestruction();
  {
    // The player's refill thread reads the ring and the engine's flags.
    std::lock_guard<std::mutex> Guard(FWaveLock);
    FWavePlayer.reset();
  }
  try {
    Cleanup();
  } catch (...) {
    // Libraries already unloaded: the wrappers skip what they cannot free.
  }
}

void TCustomFFmpeg::StopForDestruction() {
  if (!FDestroyAnnounced) {
    FDestroyAnnounced = true;
    try {
      FOnDestroy.Invoke(this);
    } catch (const std::exception &E) {
      Log(llError, E.what());
    } catch (...) {
    }
  }
  Stop(true);
  // Both threads are joined before anything of the engine goes, also a
  // deferred termination that may still be running.
  std::unique_ptr<TConvertThread> Convert;
  std::unique_ptr<TDoTerminateThread> Terminate;
  {
    std::lock_guard<std::mutex> Guard(FThreadLock);
    Convert = std::move(FConvertThread);
    Terminate = std::move(FTerminateThread);
  }
  Convert.reset();
  Terminate.reset();
}

// ---- Run control (application thread) --------------------------------------------

void TCustomFFmpeg::StartConvert(bool AUseThread, TThreadPriority APriority) {
  {
    // StopTask decides under the same lock: a task is either started here or
    // terminated by its deferred termination, never both.
    std::lock_guard<std::mutex> Guard(FThreadLock);
    if (FConverting || FTerminated || FTerminateThread)
      return;
    if (Fnb_output_files() > 0)
      FConverting = true;
  }
  if (Fnb_output_files() == 0) {
    GuardedStep([this] { Cleanup(); });
    RecordFatal(QuitMessageNoOutput);
    GuardedStep([this] { DoTerminate(); });
    return;
  }
  {
    // A command of another thread either ran before this point or goes to
    // the running thread from now on.
    std::lock_guard<std::mutex> Guard(FCommands.Lock);
    FCommands.Open = true;
    FRateEmulation = Frate_emu;
    FConverting = true;
    FSuspended = 0;
  }
  FBroken = false;
  FFinished = false;
  FTerminated = false;
  FPauseTime = 0;
  FTotalPauseTime = 0;
  FSuspender.SetEvent();
  // Reset here rather than in the worker, so that a Stop with waiting right
  // after StartConvert cannot see the event of the idle engine.
  FStopEvent.ResetEvent();
  if (AUseThread) {
    std::lock_guard<std::mutex> Guard(FThreadLock);
    FConvertThread = std::make_unique<TConvertThread>(this, APriority);
    FConvertThread->Start();
    FConvertThread->WaitStarted();
    return;
  }
  FThreadID = CurrentThreadID();
  ConvertProc();
  FStopEvent.SetEvent();
}

void TCustomFFmpeg::Stop(bool AWaitForStop) {
  FBroken = true;
  FSuspender.SetEvent(); // a paused loop wakes and sees the stop
  if (!AWaitForStop || FSuspended < 0)
    return;
  // From the engine's own thread (an event handler of the run), or from a
  // thread running a call that the engine's thread waits for (a handler in
  // the main thread), the run ends after the handler returns; waiting here
  // would never end.
  if (WaitsForThisThread(FThreadID))
    return;
  while (FStopEvent.WaitFor(20) != TWaitResult::wrSignaled)
    if (IsMainThread())
      CheckSynchronize(0);
}

void TCustomFFmpeg::StopTask(bool AWaitForStop) {
  TThreadID Terminator = 0;
  {
    std::unique_lock<std::mutex> Guard(FThreadLock);
    if (FConverting) {
      Guard.unlock();
      Stop(AWaitForStop);
      return;
    }
    if (FTerminated)
      return;
    if (!FTerminateThread) {
      FTermEvent.ResetEvent();
      FTerminateThread = std::make_unique<TDoTerminateThread>(this);
      FTerminateThread->Start();
    }
    Terminator = FTerminateThread->ThreadID();
  }
  if (!AWaitForStop)
    return;
  // The deferred termination's handler may wait for this thread.
  if (WaitsForThisThread(Terminator))
    return;
  // The terminate handler may deliver to the main thread: keep serving it.
  while (FTermEvent.WaitFor(20) != TWaitResult::wrSignaled)
    if (IsMainThread())
      CheckSynchronize(0);
}

void TCustomFFmpeg::Pause() {
  int32_t Running = 0;
  if (!FSuspended.compare_exchange_strong(Running, 1))
    return;
  FPauseTime = MonotonicMicroseconds();
  FSuspender.ResetEvent();
  // A stop that came in between must not be held at the pause gate.
  if (FBroken)
    FSuspender.SetEvent();
  PauseAudioPreview(true);
}

void TCustomFFmpeg::Resume() {
  int32_t Paused = 1;
  if (!FSuspended.compare_exchange_strong(Paused, 0))
    return;
  FTotalPauseTime += MonotonicMicroseconds() - FPauseTime;
  FSuspender.SetEvent();
  PauseAudioPreview(false);
}

bool TCustomFFmpeg::WaitWhilePaused() {
  ApplyCommands();
  while (FSuspender.WaitFor(10) != TWaitResult::wrSignaled)
    ApplyCommands();
  ApplyCommands();
  return !FBroken;
}

std::string TCustomFFmpeg::FatalMessage() const {
  std::lock_guard<std::mutex> Guard(FFatalLock);
  return FFatalMessage;
}

void TCustomFFmpeg::RecordFatal(const std::string &AMessage) {
  GetLogger()->Log(this, llQuiet, AMessage);
  std::lock_guard<std::mutex> Guard(FFatalLock);
  FFatalException = true;
  FFatalMessage = AMessage;
}

template <typename TStep> void TCustomFFmpeg::GuardedStep(TStep AStep) {
  try {
    AStep();
  } catch (const std::exception &E) {
    RecordFatal(E.what());
  } catch (...) {
    RecordFatal("unknown exception");
  }
}

// ---- One run (the running thread) ------------------------------------------------

void TCustomFFmpeg::ConvertProc() {
  FFinished = false;
  FPreviewWindowMissingLogged = false;
  GuardedStep([this] {
    if (!PrepareTranscode())
      throw FFmpegException(FLastErrMsg);
    // A run that fails is not finished; its text is the terminate event's.
    const int Ret = Transcode();
    CloseCommands();
    if (Ret < 0) {
      FFinished = false;
      throw FFmpegException(FLastErrMsg.empty() ? GetErrorText(Ret) : FLastErrMsg);
    }
  });
  CloseCommands(); // also after a failed start
  GuardedStep([this] {
    if (FWaveBuffer)
      FWaveBuffer->EndWriting();
  });
  GuardedStep([this] { CloseAudioPreview(); });
  GuardedStep([this] { CloseRegisteredCodecs(); });
  GuardedStep([this] { Cleanup(); });
  GuardedStep([this] { DoTerminate(); });
  // Lets the logger finish this thread's pending repeat of a library line.
  if (av_log)
    av_log(nullptr, AV_LOG_QUIET, "%s", "");
}

bool TCustomFFmpeg::PrepareTranscode() {
  if (FTranscodeInitialized)
    return true;
  if (FOutputDuration < 0)
    FOutputDuration = FInputDuration;
  FLastErrMsg.clear();
  MarkLibraryErrors();
  try {
    const int Ret = TranscodeInit();
    if (Ret < 0) {
      if (FLastErrMsg.empty())
        FLastErrMsg = GetErrorText(Ret, "transcode_init() error") + ". " + InitErrorHint;
      FLastErrMsg = WithLibraryReasons(FLastErrMsg);
      TranscodeCleanup();
      return false;
    }
  } catch (const std::exception &E) {
    FLastErrMsg = E.what();
    TranscodeCleanup();
    return false;
  }
  FTranscodeInitialized = true;
  return true;
}

void TCustomFFmpeg::DoTerminate() {
  FConverting = false;
  FTerminated = true;
  FOnTerminate.Invoke(this);
}

// ---- Opened-codec registries ----------------------------------------------------

void TCustomFFmpeg::RegisterEncoder(TOutputStream *AStream) {
  std::lock_guard<std::mutex> Guard(RegistryLock());
  FEncoderList.push_front(AStream);
}

void TCustomFFmpeg::UnregisterEncoder(TOutputStream *AStream) {
  std::lock_guard<std::mutex> Guard(RegistryLock());
  FEncoderList.remove(AStream);
}

void TCustomFFmpeg::RegisterDecoder(TInputStream *AStream) {
  std::lock_guard<std::mutex> Guard(RegistryLock());
  FDecoderList.push_front(AStream);
}

void TCustomFFmpeg::UnregisterDecoder(TInputStream *AStream) {
  std::lock_guard<std::mutex> Guard(RegistryLock());
  FDecoderList.remove(AStream);
}

void TCustomFFmpeg::CloseRegisteredCodecs() {
  std::lock_guard<std::mutex> Guard(RegistryLock());
  for (TOutputStream *Ost : FEncoderList) {
    Ost->encoder_thread.reset();
    if (!Ost->enc_ctx)
      continue;
    av_freep(&Ost->enc_ctx->stats_in);
    avcodec_close(Ost->enc_ctx.get());
  }
  FEncoderList.clear();
  for (TInputStream *Ist : FDecoderList) {
    if (!Ist->dec_ctx)
      continue;
    avcodec_close(Ist->dec_ctx.get());
    if (Ist->hwaccel_uninit)
      Ist->hwaccel_uninit(Ist->dec_ctx.get());
  }
  FDecoderList.clear();
}

// ---- Cleanup -----------------------------------------------------------------------

void TCustomFFmpeg::Cleanup() {
  AssertEngineLibrariesLoaded();
  if (FTranscodeInitialized && !FTranscodeCleanuped)
    TranscodeCleanup();
  FHookedPictures.clear();
  FreeRecords();
  // The run's named devices end with it; the records that used them are gone.
  Fhw_device_ctx.reset();
  HwDeviceFreeAll();
  // The preview window goes in the main thread: released outside FHookLock,
  // which the main thread may be waiting for.
  std::shared_ptr<TPreviewer> Retired;
  {
    std::lock_guard<TCriticalSection> Guard(FHookLock);
    Retired = std::move(FOutputVideoHook.Previewer);
    FOutputVideoHook.Reset();
  }
}

void TCustomFFmpeg::FreeUnrunTask() {
  if (FSuspended >= 0 || !FTerminated)
    return;
  GuardedStep([this] { Cleanup(); });
}

AVPacket *TCustomFFmpeg::ReusablePacket(TPacketPtr &APacket) {
  if (!APacket)
    APacket.reset(av_packet_alloc());
  return APacket.get();
}

void TCustomFFmpeg::FreeRecords() {
  FReadPacket.reset();
  FCopyPacket.reset();
  Ffiltergraphs.clear(); // graphs point at streams: they go first
  FEncodeState.subtitle_out.reset();
  CloseOutputFiles();
  Foutput_streams.clear();
  Finput_files.clear();
  Finput_streams.clear();
  CloseVideoStatsFile();
  av_freep(&Fvstats_filename);
  FStreamIOs.clear(); // after every format context that used them
}

// An output that received nothing is not left behind as an empty file.
void TCustomFFmpeg::CloseOutputFiles() {
  for (auto &File : Foutput_files) {
    AVFormatContext *Context = File->ctx.get();
    if (Context && (Context->flags & AVFMT_FLAG_CUSTOM_IO)) {
      if (Context->pb)
        avio_flush(Context->pb);
      Context->pb = nullptr; // the engine's, freed with FStreamIOs
    } else if (Context && Context->oformat && !(Context->oformat->flags & AVFMT_NOFILE)) {
      avio_closep(&Context->pb);
      RemoveEmptyCreatedFile(*File);
    }
  }
  Foutput_files.clear();
}

void TCustomFFmpeg::CloseVideoStatsFile() {
  if (!FEncodeState.vstats_file)
    return;
  if (std::fclose(FEncodeState.vstats_file) != 0)
    Log(llError, "Error closing vstats file, loss of information possible");
  FEncodeState.vstats_file = nullptr;
}

// ---- Settings that a run may see change --------------------------------------------

void TCustomFFmpeg::SetPostHooks(TPostHooks AValue) {
  std::shared_ptr<TPreviewer> Retired; // freed after the lock is left
  std::lock_guard<TCriticalSection> Guard(FHookLock);
  Retired = ApplyPostHooksLocked(AValue);
  FPostHooksChanged = true;
}

TPostHooks TCustomFFmpeg::PostHooks() {
  std::lock_guard<TCriticalSection> Guard(FHookLock);
  return FPostHooks;
}

std::shared_ptr<TPreviewer> TCustomFFmpeg::ApplyPostHooksLocked(TPostHooks AValue) {
  std::shared_ptr<TPreviewer> Retired;
  if (AValue == FPostHooks)
    return Retired;
  if (HasPostHook(FPostHooks, phPreview) && !HasPostHook(AValue, phPreview))
    Retired = std::move(FOutputVideoHook.Previewer);
  FPostHooks = AValue;
  return Retired;
}

void TCustomFFmpeg::SetHookBitsPixel(int AValue) {
  FInputVideoHook->SetBitsPixel(AValue);
  std::lock_guard<TCriticalSection> Guard(FHookLock);
  FOutputVideoHook.Converter->SetBitsPixel(AValue);
}

AVFormatContext *TCustomFFmpeg::GetOutputContext(int AFileIndex) const {
  if (AFileIndex < 0 || AFileIndex >= Fnb_output_files())
    return nullptr;
  return Foutput_files[AFileIndex]->ctx.get();
}

} // namespace ostrelix
