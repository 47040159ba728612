// The filter stage's worker threads (see FFmpegFilterThread.h).
#include "FFmpegFilterThread.h"

#include <new>

#include "../foundation/AVFilterStubs.h"
#include "../foundation/AVUtilStubs.h"

namespace ostrelix {

class TFilterGraphThread::TWorker : public TThread {
public:
  TWorker(TFilterGraphThread &AOwner, size_t AStage, const std::string &AName)
      : TThread(AName), FOwner(AOwner), FStage(AStage) {}

protected:
  void Execute() override { FOwner.Execute(FStage); }

private:
  TFilterGraphThread &FOwner;
  size_t FStage;
};

TFilterGraphThread::TFilterGraphThread(std::vector<TStage> AStages, const std::string &AName) {
  for (TStage &Stage : AStages) {
    FStages.push_back(std::make_unique<TRunningStage>());
    FStages.back()->Stage = std::move(Stage);
  }
  FOutput = std::vector<TSinkOutput>(FStages.back()->Stage.Sinks.size());
  for (size_t I = 0; I < FStages.size(); ++I) {
    const std::string Name = I == 0 ? AName : AName + "." + std::to_string(I);
    FStages[I]->Worker = std::make_unique<TWorker>(*this, I, Name);
  }
  for (auto &Stage : FStages)
    Stage->Worker->Start();
}

namespace {

std::vector<TFilterGraphThread::TStage> OneStage(AVFilterGraph *AGraph, AVFilterContext *ASource,
                                                 std::vector<AVFilterContext *> ASinks) {
  std::vector<TFilterGraphThread::TStage> Stages(1);
  Stages[0].Graph = AGraph;
  Stages[0].Source = ASource;
  Stages[0].Sinks = std::move(ASinks);
  return Stages;
}

} // namespace

TFilterGraphThread::TFilterGraphThread(AVFilterGraph *AGraph, AVFilterContext *ASource,
                                       std::vector<AVFilterContext *> ASinks,
                                       const std::string &AName)
    : TFilterGraphThread(OneStage(AGraph, ASource, std::move(ASinks)), AName) {}

TFilterGraphThread::~TFilterGraphThread() {
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FStopping = true;
  }
  FChanged.notify_all();
  for (auto &Stage : FStages)
    Stage->Worker->WaitFor();
}

int TFilterGraphThread::Send(AVFrame *AFrame) {
  TFramePtr Frame(av_frame_alloc());
  if (!Frame) {
    av_frame_unref(AFrame);
    return AVERROR(ENOMEM);
  }
  av_frame_move_ref(Frame.get(), AFrame);
  std::deque<TItem> &Input = FStages.front()->Input;
  std::unique_lock<std::mutex> Guard(FLock);
  FChanged.wait(Guard, [&] { return Input.size() < QueueLength || FResult < 0; });
  if (FResult < 0)
    return FResult;
  Input.push_back({std::move(Frame), 0});
  Guard.unlock();
  FChanged.notify_all();
  return 0;
}

int TFilterGraphThread::SendEnd(int64_t APts) {
  std::unique_lock<std::mutex> Guard(FLock);
  if (FResult < 0)
    return FResult;
  // The end never waits: it is one small item after the last frame.
  FStages.front()->Input.push_back({nullptr, APts});
  Guard.unlock();
  FChanged.notify_all();
  return 0;
}

int TFilterGraphThread::TakeFrame(size_t ASink, AVFrame *AFrame) {
  std::lock_guard<std::mutex> Guard(FLock);
  TSinkOutput &Output = FOutput[ASink];
  if (Output.Frames.empty())
    return Output.Status ? Output.Status : AVERROR(EAGAIN);
  av_frame_move_ref(AFrame, Output.Frames.front().get());
  Output.Frames.pop_front();
  return 0;
}

void TFilterGraphThread::WaitIdle() {
  std::unique_lock<std::mutex> Guard(FLock);
  FChanged.wait(Guard, [this] { return IdleLocked() || FResult < 0; });
}

void TFilterGraphThread::WaitForOutput() {
  std::unique_lock<std::mutex> Guard(FLock);
  FChanged.wait(Guard,
                [this] { return HasOutputLocked() || FEnded || FResult < 0 || IdleLocked(); });
}

bool TFilterGraphThread::HasOutput() {
  std::lock_guard<std::mutex> Guard(FLock);
  return HasOutputLocked();
}

bool TFilterGraphThread::HasOutputLocked() const {
  for (const TSinkOutput &Output : FOutput)
    if (!Output.Frames.empty())
      return true;
  return false;
}

bool TFilterGraphThread::IdleLocked() const {
  for (const auto &Stage : FStages)
    if (!Stage->Input.empty() || Stage->Filtering)
      return false;
  return true;
}

bool TFilterGraphThread::Ended() {
  std::lock_guard<std::mutex> Guard(FLock);
  return FEnded;
}

int TFilterGraphThread::Failure() {
  std::lock_guard<std::mutex> Guard(FLock);
  return FResult;
}

std::vector<AVFilterGraph *> TFilterGraphThread::Graphs() const {
  std::vector<AVFilterGraph *> Graphs;
  for (const auto &Stage : FStages)
    Graphs.push_back(Stage->Stage.Graph);
  return Graphs;
}

TFilterGraphThread::TGraphsHeld TFilterGraphThread::LockGraphs() {
  // Each worker takes only its own graph's lock, so the order is free.
  TGraphsHeld Held;
  for (auto &Stage : FStages)
    Held.emplace_back(Stage->GraphLock);
  return Held;
}

void TFilterGraphThread::Execute(size_t AStage) {
  TRunningStage &Stage = *FStages[AStage];
  // A graph before the last takes a frame only when the next one has room
  // for what it gives, so that each graph runs one frame ahead at most.
  const auto NextHasRoom = [&] {
    return IsLast(AStage) || FStages[AStage + 1]->Input.size() < QueueLength || FResult < 0;
  };
  for (;;) {
    TItem Item;
    {
      std::unique_lock<std::mutex> Guard(FLock);
      FChanged.wait(Guard, [&] { return FStopping || (!Stage.Input.empty() && NextHasRoom()); });
      if (FStopping)
        return;
      Item = std::move(Stage.Input.front());
      Stage.Input.pop_front();
      Stage.Filtering = FResult == 0;
    }
    // Room in the queue: the stage before may go on.
    FChanged.notify_all();
    if (!Stage.Filtering)
      continue; // after a failure what comes is dropped
    bool Ended = false;
    int Ret = 0;
    // The conversion waits on Filtering: whatever happens, it is cleared.
    try {
      std::vector<TSinkOutput> Out(Stage.Stage.Sinks.size());
      int64_t EndPts;
      {
        std::lock_guard<std::mutex> Graph(Stage.GraphLock);
        Ret = Filter(Stage.Stage, Item, Out, Ended);
        // Once the sink has ended, its link holds where the end came, in
        // the sink's time base (the next source's).
        EndPts = Stage.Stage.Sinks[0]->inputs[0]->current_pts;
      }
      std::lock_guard<std::mutex> Guard(FLock);
      Deliver(AStage, Out, Ended, EndPts);
    } catch (const std::bad_alloc &) {
      Ret = AVERROR(ENOMEM);
    }
    {
      std::lock_guard<std::mutex> Guard(FLock);
      if (Ret < 0 && FResult == 0)
        FResult = Ret;
      Stage.Filtering = false;
    }
    FChanged.notify_all();
  }
}

void TFilterGraphThread::Deliver(size_t AStage, std::vector<TSinkOutput> &AOut, bool AEnded,
                                 int64_t AEndPts) {
  if (IsLast(AStage)) {
    for (size_t I = 0; I < AOut.size(); ++I) {
      for (TFramePtr &Frame : AOut[I].Frames)
        FOutput[I].Frames.push_back(std::move(Frame));
      if (AOut[I].Status)
        FOutput[I].Status = AOut[I].Status;
    }
    FEnded |= AEnded;
    return;
  }
  // One sink, feeding the next graph's source.
  std::deque<TItem> &Next = FStages[AStage + 1]->Input;
  for (TFramePtr &Frame : AOut[0].Frames)
    Next.push_back({std::move(Frame), 0});
  const int Status = AOut[0].Status;
  if (Status < 0 && Status != AVERROR_EOF && FResult == 0)
    FResult = Status;
  bool &EndGiven = FStages[AStage]->EndGiven;
  if ((AEnded || Status == AVERROR_EOF) && !EndGiven) {
    EndGiven = true;
    Next.push_back({nullptr, AEndPts});
  }
}

// The graph is pushed from its source, then asked for more as the
// conversion's own loop asks a graph it runs itself: until it needs input
// (EAGAIN) or has ended.
int TFilterGraphThread::Filter(const TStage &AStage, TItem &AItem, std::vector<TSinkOutput> &AOut,
                               bool &AEnded) {
  int Ret = AItem.Frame ? av_buffersrc_add_frame_flags(AStage.Source, AItem.Frame.get(),
                                                       AV_BUFFERSRC_FLAG_PUSH)
                        : av_buffersrc_close(AStage.Source, AItem.EndPts, AV_BUFFERSRC_FLAG_PUSH);
  // A graph that has ended refuses frames with EOF; that is no failure.
  if (Ret < 0 && Ret != AVERROR_EOF)
    return Ret;
  Ret = Collect(AStage, AOut);
  if (Ret < 0)
    return Ret;
  for (;;) {
    Ret = avfilter_graph_request_oldest(AStage.Graph);
    const int Collected = Collect(AStage, AOut);
    if (Collected < 0)
      return Collected;
    if (Ret >= 0)
      continue;
    if (Ret == AVERROR_EOF) {
      AEnded = true;
      return 0;
    }
    return Ret == AVERROR(EAGAIN) ? 0 : Ret;
  }
}

int TFilterGraphThread::Collect(const TStage &AStage, std::vector<TSinkOutput> &AOut) {
  for (size_t I = 0; I < AStage.Sinks.size(); ++I)
    for (;;) {
      TFramePtr Frame(av_frame_alloc());
      if (!Frame)
        return AVERROR(ENOMEM);
      const int Ret = av_buffersink_get_frame_flags(AStage.Sinks[I], Frame.get(),
                                                    AV_BUFFERSINK_FLAG_NO_REQUEST);
      if (Ret < 0) {
        if (Ret != AVERROR(EAGAIN))
          AOut[I].Status = Ret;
        break;
      }
      AOut[I].Frames.push_back(std::move(Frame));
    }
  return 0;
}

} // namespace ostrelix
