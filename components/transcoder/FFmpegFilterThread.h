// The filter stage on a thread of its own: a configured graph with one
// input takes decoded frames from a short queue, and what its sinks give
// waits in one queue per sink until the conversion takes it. Filtering then
// runs beside the decoding of the next frames and the encoding of the
// previous ones.
//
// Threads: Send, SendEnd, TakeFrame and the waits belong to the thread that
// runs the conversion; the graph's frames flow only in the worker while the
// worker lives. Whoever else must touch the running graph (a filter
// command) holds LockGraph meanwhile. Destroying the object stops and joins
// the worker; the owner destroys it before the graph.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../platform/Threads.h"
#include "../utilities/FFDeleters.h"

struct AVFilterContext;
struct AVFilterGraph;
struct AVFrame;

namespace ostrelix {

class TFilterGraphThread {
public:
  // Frames that may wait for the graph: decoding runs at most this far
  // ahead of filtering.
  static constexpr size_t QueueLength = 1;

  // Starts the worker on AGraph, configured, with its buffer source ASource
  // and its sinks ASinks; the thread is named AName.
  TFilterGraphThread(AVFilterGraph *AGraph, AVFilterContext *ASource,
                     std::vector<AVFilterContext *> ASinks, const std::string &AName);
  ~TFilterGraphThread();
  TFilterGraphThread(const TFilterGraphThread &) = delete;
  TFilterGraphThread &operator=(const TFilterGraphThread &) = delete;

  // Takes the frame's reference (AFrame is left empty), waiting while the
  // queue is full. Returns the worker's failure, if filtering has failed.
  int Send(AVFrame *AFrame);
  // The input ends at APts (the source's time base).
  int SendEnd(int64_t APts);
  // Like a buffersink read without request: 0 and a frame of sink ASink,
  // AVERROR(EAGAIN) when none is ready, or the code the sink ended with.
  int TakeFrame(size_t ASink, AVFrame *AFrame);
  // Waits until the worker has filtered everything queued.
  void WaitIdle();
  // Waits until a sink has a frame, the graph has ended or failed, or the
  // worker has nothing left to filter.
  void WaitForOutput();
  bool HasOutput();
  // Every sink has ended (the graph asked for more and got its end).
  bool Ended();
  // 0, or the code the graph failed with.
  int Failure();
  // Keeps the worker away from the graph while the caller holds the lock.
  std::unique_lock<std::mutex> LockGraph() { return std::unique_lock<std::mutex>(FGraphLock); }

private:
  class TWorker;
  struct TItem {
    TFramePtr Frame; // nullptr: the end of the input
    int64_t EndPts;
  };
  struct TSinkOutput {
    std::deque<TFramePtr> Frames;
    int Status = 0; // what the sink ended with, once its frames are taken
  };
  void Execute();
  // Worker, holding the graph lock: pushes the item through and asks the
  // graph for what else it can give; fills AOut with what the sinks gave.
  int Filter(TItem &AItem, std::vector<TSinkOutput> &AOut, bool &AEnded);
  int Collect(std::vector<TSinkOutput> &AOut);
  bool HasOutputLocked() const;

  AVFilterGraph *FGraph;
  AVFilterContext *FSource;
  std::vector<AVFilterContext *> FSinks;
  std::mutex FGraphLock;
  std::mutex FLock;
  std::condition_variable FChanged;
  // Guarded by FLock.
  std::deque<TItem> FInput;
  std::vector<TSinkOutput> FOutput;
  int FResult = 0;
  bool FEnded = false;
  bool FStopping = false;
  bool FFiltering = false; // the worker is filtering an item it took
  std::unique_ptr<TWorker> FWorker;
};

} // namespace ostrelix
