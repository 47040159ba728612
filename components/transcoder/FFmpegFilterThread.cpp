// The filter stage's worker thread (see FFmpegFilterThread.h).
#include "FFmpegFilterThread.h"

#include <new>

#include "../foundation/AVFilterStubs.h"
#include "../foundation/AVUtilStubs.h"

namespace ostrelix {

class TFilterGraphThread::TWorker : public TThread {
public:
  TWorker(TFilterGraphThread &AOwner, const std::string &AName) : TThread(AName), FOwner(AOwner) {}

protected:
  void Execute() override { FOwner.Execute(); }

private:
  TFilterGraphThread &FOwner;
};

TFilterGraphThread::TFilterGraphThread(AVFilterGraph *AGraph, AVFilterContext *ASource,
                                       std::vector<AVFilterContext *> ASinks,
                                       const std::string &AName)
    : FGraph(AGraph), FSource(ASource), FSinks(std::move(ASinks)), FOutput(FSinks.size()) {
  FWorker = std::make_unique<TWorker>(*this, AName);
  FWorker->Start();
}

TFilterGraphThread::~TFilterGraphThread() {
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FStopping = true;
  }
  FChanged.notify_all();
  FWorker->WaitFor();
}

int TFilterGraphThread::Send(AVFrame *AFrame) {
  TFramePtr Frame(av_frame_alloc());
  if (!Frame) {
    av_frame_unref(AFrame);
    return AVERROR(ENOMEM);
  }
  av_frame_move_ref(Frame.get(), AFrame);
  std::unique_lock<std::mutex> Guard(FLock);
  FChanged.wait(Guard, [this] { return FInput.size() < QueueLength || FResult < 0; });
  if (FResult < 0)
    return FResult;
  FInput.push_back({std::move(Frame), 0});
  Guard.unlock();
  FChanged.notify_all();
  return 0;
}

int TFilterGraphThread::SendEnd(int64_t APts) {
  std::unique_lock<std::mutex> Guard(FLock);
  if (FResult < 0)
    return FResult;
  // The end never waits: it is one small item after the last frame.
  FInput.push_back({nullptr, APts});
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
  FChanged.wait(Guard, [this] { return (FInput.empty() && !FFiltering) || FResult < 0; });
}

void TFilterGraphThread::WaitForOutput() {
  std::unique_lock<std::mutex> Guard(FLock);
  FChanged.wait(Guard, [this] {
    return HasOutputLocked() || FEnded || FResult < 0 || (FInput.empty() && !FFiltering);
  });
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

bool TFilterGraphThread::Ended() {
  std::lock_guard<std::mutex> Guard(FLock);
  return FEnded;
}

int TFilterGraphThread::Failure() {
  std::lock_guard<std::mutex> Guard(FLock);
  return FResult;
}

void TFilterGraphThread::Execute() {
  for (;;) {
    TItem Item;
    {
      std::unique_lock<std::mutex> Guard(FLock);
      FChanged.wait(Guard, [this] { return FStopping || !FInput.empty(); });
      if (FStopping)
        return;
      Item = std::move(FInput.front());
      FInput.pop_front();
      FFiltering = FResult == 0;
    }
    // Room in the queue: decoding may go on.
    FChanged.notify_all();
    if (!FFiltering)
      continue; // after a failure what comes is dropped
    bool Ended = false;
    int Ret = 0;
    // The conversion waits on FFiltering: whatever happens, it is cleared.
    try {
      std::vector<TSinkOutput> Out(FSinks.size());
      {
        std::lock_guard<std::mutex> Graph(FGraphLock);
        Ret = Filter(Item, Out, Ended);
      }
      std::lock_guard<std::mutex> Guard(FLock);
      for (size_t I = 0; I < Out.size(); ++I) {
        for (TFramePtr &Frame : Out[I].Frames)
          FOutput[I].Frames.push_back(std::move(Frame));
        if (Out[I].Status)
          FOutput[I].Status = Out[I].Status;
      }
    } catch (const std::bad_alloc &) {
      Ret = AVERROR(ENOMEM);
    }
    {
      std::lock_guard<std::mutex> Guard(FLock);
      FEnded |= Ended;
      if (Ret < 0)
        FResult = Ret;
      FFiltering = false;
    }
    FChanged.notify_all();
  }
}

// The graph is pushed from its source, then asked for more as the
// conversion's own loop asks a graph it runs itself: until it needs input
// (EAGAIN) or has ended.
int TFilterGraphThread::Filter(TItem &AItem, std::vector<TSinkOutput> &AOut, bool &AEnded) {
  int Ret = AItem.Frame
                ? av_buffersrc_add_frame_flags(FSource, AItem.Frame.get(), AV_BUFFERSRC_FLAG_PUSH)
                : av_buffersrc_close(FSource, AItem.EndPts, AV_BUFFERSRC_FLAG_PUSH);
  // A graph that has ended refuses frames with EOF; that is no failure.
  if (Ret < 0 && Ret != AVERROR_EOF)
    return Ret;
  Ret = Collect(AOut);
  if (Ret < 0)
    return Ret;
  for (;;) {
    Ret = avfilter_graph_request_oldest(FGraph);
    const int Collected = Collect(AOut);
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

int TFilterGraphThread::Collect(std::vector<TSinkOutput> &AOut) {
  for (size_t I = 0; I < FSinks.size(); ++I)
    for (;;) {
      TFramePtr Frame(av_frame_alloc());
      if (!Frame)
        return AVERROR(ENOMEM);
      const int Ret = av_buffersink_get_frame_flags(FSinks[I], Frame.get(),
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
