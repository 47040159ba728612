// The filter stage on threads of its own: a configured graph with one
// input takes decoded frames from a short queue, and what its sinks give
// waits in one queue per sink until the conversion takes it. Filtering then
// runs beside the decoding of the next frames and the encoding of the
// previous ones.
//
// A linear chain may come as several graphs, one after the other, each on a
// thread of its own: a graph before the last has one sink, and what it
// gives goes into the next graph's source through a queue of the same
// length. A frame is then in the second graph while the next one is in the
// first.
//
// Threads: Send, SendEnd, TakeFrame and the waits belong to the thread that
// runs the conversion; the graphs' frames flow only in the workers while the
// workers live. Whoever else must touch a running graph (a filter command)
// holds LockGraphs meanwhile. Destroying the object stops and joins the
// workers; the owner destroys it before the graphs it does not own.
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
  // Frames that may wait for a graph: decoding runs at most this far ahead
  // of filtering, and each graph this far ahead of the next.
  static constexpr size_t QueueLength = 1;

  // One graph of the chain, configured: its buffer source and its sinks.
  // Owned, when set, is the graph itself, freed with this object.
  struct TStage {
    AVFilterGraph *Graph = nullptr;
    AVFilterContext *Source = nullptr;
    std::vector<AVFilterContext *> Sinks;
    TFilterGraphPtr Owned;
  };
  // Starts one worker per stage; the first is named AName, the next ones
  // AName.1, AName.2...
  TFilterGraphThread(std::vector<TStage> AStages, const std::string &AName);
  // A chain of one graph.
  TFilterGraphThread(AVFilterGraph *AGraph, AVFilterContext *ASource,
                     std::vector<AVFilterContext *> ASinks, const std::string &AName);
  ~TFilterGraphThread();
  TFilterGraphThread(const TFilterGraphThread &) = delete;
  TFilterGraphThread &operator=(const TFilterGraphThread &) = delete;

  // Takes the frame's reference (AFrame is left empty), waiting while the
  // queue is full. Returns the workers' failure, if filtering has failed.
  int Send(AVFrame *AFrame);
  // The input ends at APts (the first source's time base).
  int SendEnd(int64_t APts);
  // Like a buffersink read without request, on the last graph's sink
  // ASink: 0 and a frame, AVERROR(EAGAIN) when none is ready, or the code
  // the sink ended with.
  int TakeFrame(size_t ASink, AVFrame *AFrame);
  // Waits until the workers have filtered everything queued.
  void WaitIdle();
  // Waits until a sink has a frame, the chain has ended or failed, or the
  // workers have nothing left to filter.
  void WaitForOutput();
  bool HasOutput();
  // Every sink of the last graph has ended.
  bool Ended();
  // 0, or the code a graph failed with.
  int Failure();
  // The graphs, first to last.
  std::vector<AVFilterGraph *> Graphs() const;
  // Keeps the workers away from the graphs while the caller holds it.
  using TGraphsHeld = std::vector<std::unique_lock<std::mutex>>;
  TGraphsHeld LockGraphs();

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
  struct TRunningStage {
    TStage Stage;
    std::mutex GraphLock;
    std::unique_ptr<TWorker> Worker;
    // Guarded by FLock.
    std::deque<TItem> Input;
    bool Filtering = false; // the worker is filtering an item it took
    bool EndGiven = false;  // the end went on to the next graph
  };
  void Execute(size_t AStage);
  bool IsLast(size_t AStage) const { return AStage + 1 == FStages.size(); }
  // Worker, holding the graph lock: pushes the item through and asks the
  // graph for what else it can give; fills AOut with what the sinks gave.
  static int Filter(const TStage &AStage, TItem &AItem, std::vector<TSinkOutput> &AOut,
                    bool &AEnded);
  static int Collect(const TStage &AStage, std::vector<TSinkOutput> &AOut);
  // Worker, holding FLock: hands what stage AStage gave on; a stage before
  // the last that has ended hands its end on at AEndPts.
  void Deliver(size_t AStage, std::vector<TSinkOutput> &AOut, bool AEnded, int64_t AEndPts);
  bool HasOutputLocked() const;
  bool IdleLocked() const;

  std::vector<std::unique_ptr<TRunningStage>> FStages;
  std::mutex FLock;
  std::condition_variable FChanged;
  // Guarded by FLock.
  std::vector<TSinkOutput> FOutput;
  int FResult = 0;
  bool FEnded = false;
  bool FStopping = false;
};

} // namespace ostrelix
