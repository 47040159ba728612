// Running the task list: Start with at most N tasks on worker threads or all
// in the caller's thread, pause, resume and stop; the dispatchers that turn
// the engine's callbacks into component events; the terminate deliveries in
// termination order; filter commands.
#include "FFEncode.h"

#include "../foundation/MyUtils.h"

namespace ostrelix {

TEncDeliveryThread::TEncDeliveryThread(std::shared_ptr<TTerminateDeliveries> ADeliveries)
    : TThread("ffenc-deliver"), FDeliveries(std::move(ADeliveries)) {
  SetFreeOnTerminate(true);
}

void TEncDeliveryThread::Execute() {
  TTerminateDeliveries &D = *FDeliveries;
  std::unique_lock<std::mutex> Guard(D.Lock);
  D.Thread = CurrentThreadID();
  for (;;) {
    if (D.Pending.empty() || !D.Owner)
      break;
    TTerminateDeliveries::TItem Item = std::move(D.Pending.front());
    D.Pending.pop_front();
    D.HoldsTask = Item.Task != nullptr;
    TCustomEncoder *Owner = D.Owner;
    Guard.unlock();
    // The encoder waits for this thread before it goes, unless the handler
    // destroys it: nothing of it is touched after the handler without
    // checking Owner again.
    Owner->FOnTerminate.Raise(Owner, Item.Info);
    Guard.lock();
    const bool Released = D.Owner && Item.Task && D.Owner->FAutoReleaseTask;
    if (Released)
      D.Owner->FFFmpegList.Release(Item.Task.get());
    // A released task's clean-up is done before the next delivery starts,
    // even while another thread still holds the task.
    Guard.unlock();
    if (Released)
      Item.Task->FreeUnrunTask();
    Item.Task.reset();
    Guard.lock();
    D.HoldsTask = false;
    D.Changed.notify_all();
  }
  // Deliveries left behind by an encoder that went are dropped here.
  std::deque<TTerminateDeliveries::TItem> Dropped;
  Dropped.swap(D.Pending);
  D.ThreadRunning = false;
  D.Thread = 0;
  D.Changed.notify_all();
  Guard.unlock();
  Dropped.clear();
}

// ---- Run control (application thread) ------------------------------------------------------

std::shared_ptr<TFFmpeg> TCustomEncoder::TakeNextLocked(bool &AFinal, uint64_t &AStartTicket) {
  const int Count = FFFmpegList.Count();
  while (FPendingTasks > 0) {
    --FPendingTasks;
    const int Index = FCurrentTask++;
    std::shared_ptr<TFFmpeg> Task = FFFmpegList.Get(Index);
    if (Task) {
      AStartTicket = FNextStartTicket++;
      return Task;
    }
    // An empty slot (a task the application released) never terminates: it
    // counts as done, so that the later tasks still start and the run ends.
    if (++FCompleteTasks >= Count && FPendingTasks == 0)
      FinishRunLocked(AFinal);
  }
  return nullptr;
}

bool TCustomEncoder::DeliversDirectlyLocked() const {
  return !FThreadMode && FWorking;
}

void TCustomEncoder::QueueOrKeepFinalLocked(bool AFinal, bool &ADirectFinal) {
  if (!AFinal)
    return;
  if (DeliversDirectlyLocked())
    ADirectFinal = true;
  else
    QueueTerminateDelivery(FinalTerminateInfo(), nullptr);
}

void TCustomEncoder::StartTask(const std::shared_ptr<TFFmpeg> &ATask, uint64_t AStartTicket) {
  {
    // The turn comes once the tasks taken before have started; their
    // starters hold no lock of ours and wait for nothing but the main thread,
    // which a waiting main thread serves.
    std::unique_lock<std::mutex> Guard(FStartLock);
    WaitServingMainThread(Guard, FStartTurn,
                          [this, AStartTicket] { return FStartedTicket >= AStartTicket; });
  }
  struct TPassTurn {
    TCustomEncoder *Owner;
    ~TPassTurn() {
      if (Owner)
        Owner->PassStartTurn();
    }
  } Turn{this};
  FOnStart.Raise(this, ATask->TaskIndex());
  // On a worker the turn passes before the start: an engine without outputs
  // terminates inside StartConvert, and its termination starts the next task
  // in this thread. A thread-less run keeps it while the task runs.
  if (FThreadMode) {
    Turn.Owner = nullptr;
    PassStartTurn();
  }
  ATask->StartConvert(FThreadMode, FThreadPriority);
}

void TCustomEncoder::PassStartTurn() {
  {
    std::lock_guard<std::mutex> Guard(FStartLock);
    ++FStartedTicket;
  }
  FStartTurn.notify_all();
}

void TCustomEncoder::Start(int AThreadCount) {
  std::vector<std::pair<std::shared_ptr<TFFmpeg>, uint64_t>> First;
  {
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
      bool Final = false;
      FinishRunLocked(Final);
      return; // nothing is delivered for an empty list
    }
    if (FThreadMode) {
      bool Final = false, Direct = false;
      uint64_t Ticket = 0;
      while (static_cast<int>(First.size()) < AThreadCount)
        if (std::shared_ptr<TFFmpeg> Task = TakeNextLocked(Final, Ticket))
          First.emplace_back(std::move(Task), Ticket);
        else
          break;
      QueueOrKeepFinalLocked(Final, Direct);
    }
  }
  if (FThreadMode) {
    // Counted as started already: a termination meanwhile starts the task
    // after them, never one of these twice.
    for (auto &[Task, Ticket] : First)
      StartTask(Task, Ticket);
    return;
  }
  // One task after the other in this thread. The lock is not held while a
  // task runs: its termination, and the deferred termination of tasks that a
  // handler stops, take it from their own threads.
  for (;;) {
    std::shared_ptr<TFFmpeg> Task;
    bool Final = false, DirectFinal = false;
    uint64_t Ticket = 0;
    {
      std::lock_guard<TCriticalSection> Guard(FTerminateLock);
      Task = TakeNextLocked(Final, Ticket);
      QueueOrKeepFinalLocked(Final, DirectFinal);
    }
    if (DirectFinal)
      FOnTerminate.Raise(this, FinalTerminateInfo());
    if (!Task)
      break;
    StartTask(Task, Ticket);
    if (FAutoReleaseTask)
      FFFmpegList.Release(Task.get());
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
  // Inside a handler of ours the task that raised it, or one held up by it
  // (at a serial event, or waiting for this main thread), cannot end while
  // we wait: the stop is asked and the end reported by OnTerminate.
  if (FWorking)
    FFFmpegList.StopTask(AWaitForStop && !InsideHandler());
}

// ---- Termination ---------------------------------------------------------------------------

void TCustomEncoder::DoTaskTerminate(TObject *Sender) {
  auto *Task = static_cast<TFFmpeg *>(Sender);
  // The run has freed the inputs the decoders borrowed.
  Task->DetachDecoders();
  TTerminateInfo Info;
  Info.TaskIndex = Task->TaskIndex();
  Info.Finished = Task->Finished();
  Info.Exception = Task->FatalException();
  Info.ExceptionMsg = Task->FatalMessage();
  bool Direct = false, Final = false, DirectFinal = false;
  std::shared_ptr<TFFmpeg> Next;
  uint64_t Ticket = 0;
  {
    std::lock_guard<TCriticalSection> Guard(FTerminateLock);
    Direct = DeliversDirectlyLocked();
    if (!Direct)
      QueueTerminateDelivery(Info, FFFmpegList.Find(Task));
    ++FCompleteTasks;
    if (FPendingTasks == 0) {
      if (FCompleteTasks >= FFFmpegList.Count() && !FTerminated)
        FinishRunLocked(Final);
    } else if (FThreadMode) {
      Next = TakeNextLocked(Final, Ticket);
    }
    QueueOrKeepFinalLocked(Final, DirectFinal);
  }
  // A run in the caller's thread delivers there, in order: the task's event,
  // then (after the last task) the final one.
  if (Direct)
    FOnTerminate.Raise(this, Info);
  if (DirectFinal)
    FOnTerminate.Raise(this, FinalTerminateInfo());
  if (Next)
    StartTask(Next, Ticket);
}

TTerminateInfo TCustomEncoder::FinalTerminateInfo() {
  TTerminateInfo Info;
  Info.TaskIndex = -1;
  Info.Finished = true;
  return Info;
}

void TCustomEncoder::FinishRunLocked(bool &AFinal) {
  FTerminated = true;
  AFinal = true;
}

void TCustomEncoder::QueueTerminateDelivery(const TTerminateInfo &AInfo,
                                            std::shared_ptr<TFFmpeg> ATask) {
  TTerminateDeliveries &D = *FDeliveries;
  std::lock_guard<std::mutex> Guard(D.Lock);
  if (!D.Owner) // the encoder is going: nothing more is delivered
    return;
  D.Pending.push_back({AInfo, std::move(ATask)});
  D.Changed.notify_all();
  if (D.ThreadRunning)
    return;
  D.ThreadRunning = true;
  // Self-freeing: it holds the deliveries, not the encoder.
  (new TEncDeliveryThread(FDeliveries))->Start();
}

bool TCustomEncoder::WaitForDeliveries(bool ATasksOnly) {
  TTerminateDeliveries &D = *FDeliveries;
  std::unique_lock<std::mutex> Guard(D.Lock);
  auto Idle = [&D, ATasksOnly] {
    if (!ATasksOnly)
      return !D.ThreadRunning;
    if (D.HoldsTask)
      return false;
    for (const auto &Item : D.Pending)
      if (Item.Task)
        return false;
    return true;
  };
  if (Idle())
    return true;
  if (D.ThreadRunning && WaitsForThisThread(D.Thread))
    return false;
  WaitServingMainThread(Guard, D.Changed, Idle);
  return true;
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

// ---- Dispatchers (the task's running thread) ------------------------------------------------
// Each call fills its own record: calls of different tasks do not share one.

void TCustomEncoder::DoProgress(TObject *Sender, int AFileIndex, int AFrameNumber, int AFPS,
                                float AQuality, float ABitRate, int64_t ACurrentSize,
                                int64_t ACurrentDuration, int64_t ATotalDuration) {
  if (!FOnProgress.Assigned())
    return;
  TProgressInfo Info;
  Info.TaskIndex = static_cast<TFFmpeg *>(Sender)->TaskIndex();
  Info.FileIndex = AFileIndex;
  Info.FrameNumber = AFrameNumber;
  Info.FPS = AFPS;
  Info.Quality = AQuality;
  Info.BitRate = ABitRate;
  Info.CurrentSize = ACurrentSize;
  Info.CurrentDuration = ACurrentDuration;
  Info.TotalDuration = ATotalDuration;
  FOnProgress.Raise(this, &Info);
}

void TCustomEncoder::DoPreviewBitmap(TObject *Sender, TBitmap *ABitmap, int AFrameNumber,
                                     int64_t APTS) {
  if (!FOnPreviewBitmap.Assigned())
    return;
  TPreviewInfo Info;
  Info.TaskIndex = static_cast<TFFmpeg *>(Sender)->TaskIndex();
  Info.Bitmap = ABitmap;
  Info.FrameNumber = AFrameNumber;
  Info.PTS = APTS;
  FOnPreviewBitmap.Raise(this, Info);
}

void TCustomEncoder::DoBeforeFindStreamInfo(TObject *Sender, AVFormatContext *AFormatContext) {
  FOnBeforeFindStreamInfo.Raise(Sender, AFormatContext);
}

template <typename TSlot>
void TCustomEncoder::RunAudioHook(TSlot &ASlot, TObject *Sender, int64_t APTS, AVFrame *AFrame,
                                  int ASize, int ASampleRate, int AChannels,
                                  AVSampleFormat ASampleFormat) {
  ASlot.Raise(this, static_cast<TFFmpeg *>(Sender)->TaskIndex(), APTS, AFrame, ASize, ASampleRate,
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

template <typename TSlot>
void TCustomEncoder::RunVideoHook(TSlot &ASlot, TObject *Sender, TBitmap *ABitmap, int AFrameNumber,
                                  int64_t APTS, bool &AUpdate, bool &AStopHook) {
  if (!ASlot.Assigned())
    return;
  THookInfo Info;
  Info.TaskIndex = static_cast<TFFmpeg *>(Sender)->TaskIndex();
  Info.Bitmap = ABitmap;
  Info.FrameNumber = AFrameNumber;
  Info.PTS = APTS;
  Info.Update = AUpdate;
  Info.StopHook = AStopHook;
  TRaised Result;
  if (ABitmap) {
    // The bitmap is this task's converter's; its canvas lock is the one the
    // application's drawing shares.
    TCanvas &Canvas = ABitmap->Canvas();
    Canvas.Lock();
    Result = ASlot.Raise(this, &Info);
    Canvas.Unlock();
  } else {
    Result = ASlot.Raise(this, &Info);
  }
  // A failed handler's drawing is not written back.
  AUpdate = Result == TRaised::Failed ? false : Info.Update;
  AStopHook = Info.StopHook;
}

template <typename TSlot>
void TCustomEncoder::RunFrameHook(TSlot &ASlot, TObject *Sender, TAVPicture *APicture,
                                  AVPixelFormat APixFmt, int AFrameNumber, int AWidth, int AHeight,
                                  int64_t APTS) {
  if (!ASlot.Assigned())
    return;
  TFrameHookInfo Info;
  Info.TaskIndex = static_cast<TFFmpeg *>(Sender)->TaskIndex();
  Info.FrameNumber = AFrameNumber;
  Info.Picture = APicture;
  Info.PixFmt = APixFmt;
  Info.Width = AWidth;
  Info.Height = AHeight;
  Info.PTS = APTS;
  ASlot.Raise(this, &Info);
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
