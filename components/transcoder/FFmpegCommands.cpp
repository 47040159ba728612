// Requests of other threads that touch a run's records (filter commands,
// frame-rate emulation, initialising ahead of the run): the running thread
// carries them out at the top of a step of its loop and hands the answer
// back; before the engine has started they run in the caller's thread.
//
// Threads: any thread queues under FCommands.Lock; only the running thread
// (or, before the start, the caller holding FCommands.Lock, which StartConvert
// also takes) runs a command.
#include <chrono>

#include "FFmpeg.h"
#include "FFmpegFilterThread.h"
#include "../platform/Threads.h"

namespace ostrelix {

const char *const TCustomFFmpeg::NotRunningText = "The task is not running.";

bool TCustomFFmpeg::RunCommand(const TEngineCommand &ACommand, std::string &AError) {
  // From an event handler in the running thread: the records are this
  // thread's already.
  if (FConverting && FThreadID == CurrentThreadID())
    return ACommand(AError);
  auto Pending = std::make_shared<TCommandQueue::TPending>();
  std::unique_lock<std::mutex> Guard(FCommands.Lock);
  if (!FCommands.Open) {
    // Never started: no other thread has the records, and StartConvert waits
    // for this lock before it starts one.
    if (FSuspended < 0 && !FConverting && !FTerminated)
      return ACommand(AError);
    AError = NotRunningText;
    return false;
  }
  Pending->Body = ACommand;
  FCommands.Pending.push_back(Pending);
  FCommands.Queued.notify_one();
  // A handler delivered in this thread from the running one holds that
  // thread up: waiting here would never end. Any other caller waits (a
  // waiting main thread serves the running thread's deliveries meanwhile).
  if (WaitsForThisThread(FThreadID))
    return true;
  while (!Pending->Done) {
    FCommands.Answered.wait_for(Guard, std::chrono::milliseconds(20));
    if (!Pending->Done && IsMainThread()) {
      Guard.unlock();
      CheckSynchronize(0);
      Guard.lock();
    }
  }
  AError = Pending->Error;
  return Pending->Result;
}

void TCustomFFmpeg::ApplyCommands() {
  std::deque<std::shared_ptr<TCommandQueue::TPending>> Batch;
  {
    std::lock_guard<std::mutex> Guard(FCommands.Lock);
    if (FCommands.Pending.empty())
      return;
    Batch.swap(FCommands.Pending);
  }
  for (auto &Command : Batch) {
    bool Result = false;
    std::string Error;
    try {
      Result = Command->Body(Error);
    } catch (const std::exception &E) {
      Error = E.what();
    }
    std::lock_guard<std::mutex> Guard(FCommands.Lock);
    Command->Result = Result;
    Command->Error = std::move(Error);
    Command->Done = true;
  }
  FCommands.Answered.notify_all();
}

void TCustomFFmpeg::WaitForCommands(int AMilliseconds) {
  std::unique_lock<std::mutex> Guard(FCommands.Lock);
  FCommands.Queued.wait_for(Guard, std::chrono::milliseconds(AMilliseconds),
                            [this] { return !FCommands.Pending.empty(); });
}

void TCustomFFmpeg::CloseCommands() {
  {
    std::lock_guard<std::mutex> Guard(FCommands.Lock);
    FCommands.Open = false;
    for (auto &Command : FCommands.Pending) {
      Command->Error = NotRunningText;
      Command->Done = true;
    }
    FCommands.Pending.clear();
  }
  FCommands.Answered.notify_all();
}

bool TCustomFFmpeg::InitRun(std::string &AError) {
  return RunCommand(
      [this](std::string &AText) {
        if (PrepareTranscode())
          return true;
        AText = FLastErrMsg;
        return false;
      },
      AError);
}

namespace {

// A filter of the graph answers to ATarget, as the library matches it.
bool HasCommandTarget(const AVFilterGraph &AGraph, const std::string &ATarget) {
  if (ATarget == "all")
    return true;
  for (unsigned I = 0; I < AGraph.nb_filters; ++I) {
    const AVFilterContext *Filter = AGraph.filters[I];
    if ((Filter->name && ATarget == Filter->name) || ATarget == Filter->filter->name)
      return true;
  }
  return false;
}

// A graph that runs as a chain of graphs on threads takes the command in
// each graph that has its target, held still meanwhile (only the library
// runs under those locks, no handler). The answer is the one of the last
// graph asked, and the search ends where it would end within one graph:
// at a failure, or at the first graph that took the command when
// AVFILTER_CMD_FLAG_ONE asks for one filter.
int SendGraphCommand(TFilterGraph &fg, const std::string &ATarget, const std::string &ACmd,
                     const char *AArg, int AFlags, bool AQueue, double APts,
                     std::string &AResponse) {
  TFilterGraphThread::TGraphsHeld Held;
  std::vector<AVFilterGraph *> Graphs{fg.graph.get()};
  if (fg.thread) {
    Held = fg.thread->LockGraphs();
    Graphs = fg.thread->Graphs();
  }
  int Result = AQueue ? 0 : AVERROR(ENOSYS);
  for (AVFilterGraph *Graph : Graphs) {
    if (!HasCommandTarget(*Graph, ATarget))
      continue;
    if (AQueue) {
      Result =
          avfilter_graph_queue_command(Graph, ATarget.c_str(), ACmd.c_str(), AArg, AFlags, APts);
    } else {
      char Buffer[4096] = {};
      Result = avfilter_graph_send_command(Graph, ATarget.c_str(), ACmd.c_str(), AArg, Buffer,
                                           sizeof(Buffer), AFlags);
      if (Buffer[0])
        AResponse = Buffer;
    }
    if (Result < 0 && Result != AVERROR(ENOSYS))
      break;
    if ((AFlags & AVFILTER_CMD_FLAG_ONE) && (AQueue || Result != AVERROR(ENOSYS)))
      break;
  }
  return Result;
}

} // namespace

bool TCustomFFmpeg::FilterCommand(const std::string &ATarget, const std::string &ACmd,
                                  const std::string &AArg, int AFlags, bool AQueue, double APts,
                                  std::string &AError) {
  return RunCommand(
      [=, this](std::string &AText) {
        if (!PrepareTranscode()) {
          AText = FLastErrMsg;
          return false;
        }
        const char *Arg = AArg.empty() ? nullptr : AArg.c_str();
        bool Result = true;
        for (size_t I = 0; I < Ffiltergraphs.size(); ++I) {
          TFilterGraph &fg = *Ffiltergraphs[I];
          if (!fg.graph)
            continue;
          std::string Response;
          const int Ret = SendGraphCommand(fg, ATarget, ACmd, Arg, AFlags, AQueue, APts, Response);
          if (Ret < 0 || !Response.empty())
            Log(llInfo, Format("Command reply for stream %d: ret:%d response:%s",
                               static_cast<int>(I), Ret, Response.c_str()));
          if (Ret < 0) {
            const std::string Text =
                (AQueue ? "Queing command failed with error for stream #"
                        : "avfilter_graph_send_command() failed for stream ") +
                std::to_string(I) + ": " + GetErrorText(Ret);
            Log(llError, Text);
            if (Result)
              AText = Text;
            Result = false;
          }
        }
        return Result;
      },
      AError);
}

// ---- Frame-rate emulation ---------------------------------------------------------------

void TCustomFFmpeg::SetRateEmulation(int32_t AValue) {
  // The value asked for holds from now on, also while the command waits for
  // its turn.
  if (FSuspended >= 0)
    FRateEmulation = AValue;
  std::string Error;
  RunCommand(
      [this, AValue](std::string &) {
        ApplyRateEmulation(AValue);
        return true;
      },
      Error);
}

int32_t TCustomFFmpeg::RateEmulation() const {
  // Before the start the option context's value is the application's.
  return FSuspended < 0 ? Frate_emu : FRateEmulation.load();
}

void TCustomFFmpeg::ApplyRateEmulation(int32_t AValue) {
  if (AValue == Frate_emu)
    return;
  if (AValue) {
    // Pacing continues from the current position instead of catching up the
    // time that passed unpaced.
    bool Adjusted = false;
    for (auto &File : Finput_files) {
      for (int32_t I = 0; I < File->nb_streams && !Adjusted; ++I) {
        const TInputStream &Ist = *Finput_streams[File->ist_index + I];
        if (Ist.dts == NOPTS)
          continue;
        int64_t Position = Ist.dts;
        if (File->last_pts != NOPTS)
          Position -= File->last_pts;
        FTotalPauseTime -= Position;
        Adjusted = true;
      }
      if (Adjusted)
        break;
    }
  } else {
    for (auto &File : Finput_files)
      for (int32_t I = 0; I < File->nb_streams; ++I) {
        const TInputStream &Ist = *Finput_streams[File->ist_index + I];
        if (Ist.dts != NOPTS) {
          File->last_pts = Ist.dts;
          break;
        }
      }
  }
  Frate_emu = AValue;
  FRateEmulation = AValue;
  for (auto &File : Finput_files)
    File->rate_emu = AValue;
}

} // namespace ostrelix
