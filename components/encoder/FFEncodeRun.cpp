// Running the task list: Start with at most N tasks on worker threads or all
// in the caller's thread, pause, resume and stop; the dispatchers that turn
// the engine's callbacks into component events; the terminate deliveries in
// termination order; filter commands.
#include "FFEncode.h"

#include "../foundation/MyUtils.h"

namespace ostrelix {

TEncTerminateThread::TEncTerminateThread(TCustomEncoder *AOwner, uint64_t ATicket,
                                         TTerminateInfo AInfo, std::shared_ptr<TFFmpeg> ATask)
    : TThread("ffenc-deliver"), FOwner(AOwner), FTicket(ATicket), FInfo(std::move(AInfo)),
      FTask(std::move(ATask)) {}

void TEncTerminateThread::Execute() {
  FOwner->RunTerminateDelivery(FTicket, FInfo, FTask.get());
  // The task goes here when this was its last holder, not in the thread that
  // reaps this one (which may be the task's own worker).
  FTask.reset();
}

// ---- Run control (application thread) ------------------------------------------------------

std::shared_ptr<TFFmpeg> TCustomEncoder::TakeNextLocked() {
  const int Count = FFFmpegList.Count();
  while (FPendingTasks > 0) {
    --FPendingTasks;
    const int Index = FCurrentTask++;
    std::shared_ptr<TFFmpeg> Task = FFFmpegList.Get(Index);
    if (Task)
      return Task;
    // An empty slot (a task the application released) never terminates: it
    // counts as done, so that the later tasks still start and the run ends.
    if (++FCompleteTasks >= Count && FPendingTasks == 0)
      FinishRunLocked();
  }
  return nullptr;
}

bool TCustomEncoder::StartNextLocked() {
  std::shared_ptr<TFFmpeg> Task = TakeNextLocked();
  if (!Task)
    return false;
  FOnStart.Invoke(this, Task->TaskIndex());
  Task->StartConvert(true, FThreadPriority);
  return true;
}

void TCustomEncoder::Start(int AThreadCount) {
  std::unique_lock<TCriticalSection> Guard(FTerminateLock);
  CheckNotWorking("StartTask");
  const int Count = FFFmpegList.Count();
  for (int I = 0; I < Count; ++I)
    if (std::shared_ptr<TFFmpeg> Task = FFFmpegList.Get(I))
      Task->FTaskIndex = I;
  FCompleteTasks = 0;
  FCurrentTask = 0;
  FPendingTasks = Count;
  FTerminated = false;
  FThreadMode = AThreadCount > 0;
  FWorking = true;
  FPaused = false;
  if (Count == 0) {
    FinishRunLocked();
    return;
  }
  if (FThreadMode) {
    for (int Started = 0; Started < AThreadCount && StartNextLocked();)
      ++Started;
    return;
  }
  // One task after the other in this thread. The lock is not held while a
  // task runs: its termination, and the deferred termination of tasks that a
  // handler stops, take it from their own threads.
  for (;;) {
    std::shared_ptr<TFFmpeg> Task = TakeNextLocked();
    if (!Task)
      break;
    Guard.unlock();
    FOnStart.Invoke(this, Task->TaskIndex());
    Task->StartConvert(false, FThreadPriority);
    if (FAutoReleaseTask)
      FFFmpegList.Release(Task.get());
    Task.reset();
    Guard.lock();
  }
}

void TCustomEncoder::Pause() {
  if (!FWorking || FPaused)
    return;
  FFFmpegList.Pause();
  FPaused = true;
}

void TCustomEncoder::Resume() {
  if (!FWorking || !FPaused)
    return;
  FFFmpegList.Resume();
  FPaused = false;
}

void TCustomEncoder::Stop(bool AWaitForStop) {
  {
    std::lock_guard<TCriticalSection> Guard(FTerminateLock);
    FPendingTasks = 0;
  }
  if (FWorking)
    FFFmpegList.StopTask(AWaitForStop);
}

// ---- Termination ---------------------------------------------------------------------------

void TCustomEncoder::DoTaskTerminate(TObject *Sender) {
  auto *Task = static_cast<TFFmpeg *>(Sender);
  // The run has freed the inputs the decoders borrowed.
  Task->DetachDecoders();
  std::lock_guard<TCriticalSection> Guard(FTerminateLock);
  if (FOnTerminate.Assigned()) {
    TTerminateInfo Info;
    Info.TaskIndex = Task->TaskIndex();
    Info.Finished = Task->Finished();
    Info.Exception = Task->FatalException();
    Info.ExceptionMsg = Task->FatalMessage();
    if (FThreadMode || !FWorking)
      QueueTerminateDelivery(Info, FFFmpegList.Find(Task));
    else
      FOnTerminate.Invoke(this, Info);
  }
  ++FCompleteTasks;
  if (FPendingTasks == 0) {
    if (FCompleteTasks >= FFFmpegList.Count() && !FTerminated)
      FinishRunLocked();
  } else if (FThreadMode) {
    StartNextLocked();
  }
}

void TCustomEncoder::FinishRunLocked() {
  FTerminated = true;
  if (!FOnTerminate.Assigned())
    return;
  TTerminateInfo Info;
  Info.TaskIndex = -1;
  Info.Finished = true;
  if (FThreadMode || !FWorking)
    QueueTerminateDelivery(Info, nullptr);
  else
    FOnTerminate.Invoke(this, Info);
}

void TCustomEncoder::QueueTerminateDelivery(const TTerminateInfo &AInfo,
                                            std::shared_ptr<TFFmpeg> ATask) {
  ReapDeliveryThreads(false);
  std::lock_guard<std::mutex> Guard(FDeliveryLock);
  auto Thread = std::make_unique<TEncTerminateThread>(this, FNextTicket++, AInfo, std::move(ATask));
  Thread->Start();
  FDeliveryThreads.push_back(std::move(Thread));
}

void TCustomEncoder::RunTerminateDelivery(uint64_t ATicket, const TTerminateInfo &AInfo,
                                          const TFFmpeg *ATask) {
  {
    std::unique_lock<std::mutex> Guard(FDeliveryLock);
    FDeliveryTurn.wait(Guard, [this, ATicket] { return FDeliveredTicket == ATicket; });
  }
  try {
    if (auto Call = FOnTerminate.Acquire())
      Deliver([&] { Call(this, AInfo); });
  } catch (const std::exception &E) {
    Log(llError, E.what());
  } catch (...) {
    Log(llError, "unknown exception in OnTerminate");
  }
  if (ATask && FAutoReleaseTask)
    FFFmpegList.Release(ATask);
  {
    std::lock_guard<std::mutex> Guard(FDeliveryLock);
    ++FDeliveredTicket;
  }
  FDeliveryTurn.notify_all();
}

void TCustomEncoder::ReapDeliveryThreads(bool AAll) {
  std::list<std::unique_ptr<TEncTerminateThread>> Ended;
  {
    std::lock_guard<std::mutex> Guard(FDeliveryLock);
    for (auto It = FDeliveryThreads.begin(); It != FDeliveryThreads.end();) {
      auto Next = std::next(It);
      if (AAll || (*It)->Finished())
        Ended.splice(Ended.end(), FDeliveryThreads, It);
      It = Next;
    }
  }
  // Joined outside the lock: a delivery waiting for its turn needs it.
  for (auto &Thread : Ended)
    Thread->WaitFor();
}

void TCustomEncoder::CloseEvents() {
  FOnInputAudioHook.Close();
  FOnOutputAudioHook.Close();
  FOnBeforeFindStreamInfo.Close();
  FOnInputVideoHook.Close();
  FOnOutputVideoHook.Close();
  FOnInputFrameHook.Close();
  FOnOutputFrameHook.Close();
  FOnPreviewBitmap.Close();
  FOnProgress.Close();
  FOnStart.Close();
  FOnTerminate.Close();
}

void TCustomEncoder::Deliver(const std::function<void()> &AProc) {
  if (FTriggerEventInMainThread)
    CallInMainThread(AProc);
  else
    AProc();
}

// ---- Dispatchers (the task's running thread) ------------------------------------------------

void TCustomEncoder::DoProgress(TObject *Sender, int AFileIndex, int AFrameNumber, int AFPS,
                                float AQuality, float ABitRate, int64_t ACurrentSize,
                                int64_t ACurrentDuration, int64_t ATotalDuration) {
  auto Call = FOnProgress.Acquire();
  if (!Call)
    return;
  std::lock_guard<TCriticalSection> Guard(FProgressLock);
  FProgressInfo.TaskIndex = static_cast<TFFmpeg *>(Sender)->TaskIndex();
  FProgressInfo.FileIndex = AFileIndex;
  FProgressInfo.FrameNumber = AFrameNumber;
  FProgressInfo.FPS = AFPS;
  FProgressInfo.Quality = AQuality;
  FProgressInfo.BitRate = ABitRate;
  FProgressInfo.CurrentSize = ACurrentSize;
  FProgressInfo.CurrentDuration = ACurrentDuration;
  FProgressInfo.TotalDuration = ATotalDuration;
  Deliver([&] { Call(this, &FProgressInfo); });
}

void TCustomEncoder::DoPreviewBitmap(TObject *Sender, TBitmap *ABitmap, int AFrameNumber,
                                     int64_t APTS) {
  auto Call = FOnPreviewBitmap.Acquire();
  if (!Call)
    return;
  std::lock_guard<TCriticalSection> Guard(FPreviewLock);
  FPreviewInfo.TaskIndex = static_cast<TFFmpeg *>(Sender)->TaskIndex();
  FPreviewInfo.Bitmap = ABitmap;
  FPreviewInfo.FrameNumber = AFrameNumber;
  FPreviewInfo.PTS = APTS;
  Deliver([&] { Call(this, FPreviewInfo); });
}

void TCustomEncoder::DoBeforeFindStreamInfo(TObject *Sender, AVFormatContext *AFormatContext) {
  auto Call = FOnBeforeFindStreamInfo.Acquire();
  if (!Call)
    return;
  std::lock_guard<TCriticalSection> Guard(FFindStreamLock);
  FSender = Sender;
  FAVFormatContext = AFormatContext;
  Deliver([&] { Call(FSender, FAVFormatContext); });
}

template <typename TSlot>
void TCustomEncoder::RunAudioHook(TSlot &ASlot, TObject *Sender, int64_t APTS, AVFrame *AFrame,
                                  int ASize, int ASampleRate, int AChannels,
                                  AVSampleFormat ASampleFormat) {
  auto Call = ASlot.Acquire();
  if (!Call)
    return;
  std::lock_guard<TCriticalSection> Guard(FAudioHookLock);
  Call(this, static_cast<TFFmpeg *>(Sender)->TaskIndex(), APTS, AFrame, ASize, ASampleRate,
       AChannels, ASampleFormat);
}

void TCustomEncoder::DoInputAudioHook(TObject *Sender, int64_t APTS, AVFrame *AFrame, int ASize,
                                      int ASampleRate, int AChannels,
                                      AVSampleFormat ASampleFormat) {
  RunAudioHook(FOnInputAudioHook, Sender, APTS, AFrame, ASize, ASampleRate, AChannels,
               ASampleFormat);
}

void TCustomEncoder::DoOutputAudioHook(TObject *Sender, int64_t APTS, AVFrame *AFrame, int ASize,
                                       int ASampleRate, int AChannels,
                                       AVSampleFormat ASampleFormat) {
  RunAudioHook(FOnOutputAudioHook, Sender, APTS, AFrame, ASize, ASampleRate, AChannels,
               ASampleFormat);
}

namespace {

// Runs a video hook handler with the engine's flags copied in and back, the
// bitmap's canvas locked during the call.
template <typename TCall>
void CallVideoHook(TCall &ACall, TObject *AEncoder, THookInfo &AInfo, int ATaskIndex,
                   TBitmap *ABitmap, int AFrameNumber, int64_t APTS, bool &AUpdate,
                   bool &AStopHook) {
  AInfo.TaskIndex = ATaskIndex;
  AInfo.Bitmap = ABitmap;
  AInfo.FrameNumber = AFrameNumber;
  AInfo.PTS = APTS;
  AInfo.Update = AUpdate;
  AInfo.StopHook = AStopHook;
  if (ABitmap) {
    TCanvas &Canvas = ABitmap->Canvas();
    Canvas.Lock();
    try {
      ACall(AEncoder, &AInfo);
    } catch (...) {
      Canvas.Unlock();
      throw;
    }
    Canvas.Unlock();
  } else {
    ACall(AEncoder, &AInfo);
  }
  AUpdate = AInfo.Update;
  AStopHook = AInfo.StopHook;
}

void FillFrameHookInfo(TFrameHookInfo &AInfo, int ATaskIndex, TAVPicture *APicture,
                       AVPixelFormat APixFmt, int AFrameNumber, int AWidth, int AHeight,
                       int64_t APTS) {
  AInfo.TaskIndex = ATaskIndex;
  AInfo.FrameNumber = AFrameNumber;
  AInfo.Picture = APicture;
  AInfo.PixFmt = APixFmt;
  AInfo.Width = AWidth;
  AInfo.Height = AHeight;
  AInfo.PTS = APTS;
}

} // namespace

template <typename TSlot>
void TCustomEncoder::RunVideoHook(TSlot &ASlot, TObject *Sender, TBitmap *ABitmap, int AFrameNumber,
                                  int64_t APTS, bool &AUpdate, bool &AStopHook) {
  auto Call = ASlot.Acquire();
  if (!Call)
    return;
  std::lock_guard<TCriticalSection> Guard(FVideoHookLock);
  CallVideoHook(Call, this, FVideoHookInfo, static_cast<TFFmpeg *>(Sender)->TaskIndex(), ABitmap,
                AFrameNumber, APTS, AUpdate, AStopHook);
}

template <typename TSlot>
void TCustomEncoder::RunFrameHook(TSlot &ASlot, TObject *Sender, TAVPicture *APicture,
                                  AVPixelFormat APixFmt, int AFrameNumber, int AWidth, int AHeight,
                                  int64_t APTS) {
  auto Call = ASlot.Acquire();
  if (!Call)
    return;
  std::lock_guard<TCriticalSection> Guard(FFrameHookLock);
  FillFrameHookInfo(FFrameHookInfo, static_cast<TFFmpeg *>(Sender)->TaskIndex(), APicture, APixFmt,
                    AFrameNumber, AWidth, AHeight, APTS);
  Call(this, &FFrameHookInfo);
}

void TCustomEncoder::DoInputVideoHook(TObject *Sender, TBitmap *ABitmap, int AFrameNumber,
                                      int64_t APTS, bool &AUpdate, bool &AStopHook) {
  RunVideoHook(FOnInputVideoHook, Sender, ABitmap, AFrameNumber, APTS, AUpdate, AStopHook);
}

void TCustomEncoder::DoOutputVideoHook(TObject *Sender, TBitmap *ABitmap, int AFrameNumber,
                                       int64_t APTS, bool &AUpdate, bool &AStopHook) {
  RunVideoHook(FOnOutputVideoHook, Sender, ABitmap, AFrameNumber, APTS, AUpdate, AStopHook);
}

void TCustomEncoder::DoInputFrameHook(TObject *Sender, TAVPicture *APicture, AVPixelFormat APixFmt,
                                      int AFrameNumber, int AWidth, int AHeight, int64_t APTS) {
  RunFrameHook(FOnInputFrameHook, Sender, APicture, APixFmt, AFrameNumber, AWidth, AHeight, APTS);
}

void TCustomEncoder::DoOutputFrameHook(TObject *Sender, TAVPicture *APicture, AVPixelFormat APixFmt,
                                       int AFrameNumber, int AWidth, int AHeight, int64_t APTS) {
  RunFrameHook(FOnOutputFrameHook, Sender, APicture, APixFmt, AFrameNumber, AWidth, AHeight, APTS);
}

// ---- Filter commands (application thread) ----------------------------------------------------

// The running task carries the command out between two steps of its loop
// (the engine's commands); the answer comes back here.
bool TCustomEncoder::SendFilterCommand(int ATaskIndex, const std::string &ATarget,
                                       const std::string &ACmd, const std::string &AArg,
                                       int AFlags) {
  std::shared_ptr<TFFmpeg> Task = LiveTask(ATaskIndex);
  if (!Task)
    return false;
  Log(llVerbose, Format("Sending filter command target:%s cmd:%s arg:%s flags:%d",
                        ATarget.c_str(), ACmd.c_str(), AArg.c_str(), AFlags));
  std::string Error;
  if (Task->FilterCommand(ATarget, ACmd, AArg, AFlags, false, 0, Error))
    return true;
  SetLastErrMsg(Error);
  return false;
}

bool TCustomEncoder::QueueFilterCommand(int ATaskIndex, const std::string &ATarget,
                                        const std::string &ACmd, const std::string &AArg,
                                        int AFlags, double APTS) {
  std::shared_ptr<TFFmpeg> Task = LiveTask(ATaskIndex);
  if (!Task)
    return false;
  Log(llVerbose, Format("Queueing filter command target:%s cmd:%s arg:%s time:%f flags:%d",
                        ATarget.c_str(), ACmd.c_str(), AArg.c_str(), APTS, AFlags));
  std::string Error;
  if (Task->FilterCommand(ATarget, ACmd, AArg, AFlags, true, APTS, Error))
    return true;
  SetLastErrMsg(Error);
  return false;
}

} // namespace ostrelix
