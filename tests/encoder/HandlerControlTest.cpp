// Control calls made from inside the encoder's own events and hooks (and the
// logger's OnLog): every stop, pause, detach, clear and destroy, from every
// event, with main-thread delivery on and off, one task and two in parallel.
// Each case must come back (a watchdog ends a hang with the case's name), the
// call must do what it says, the files written must be whole, and the encoder
// must run its next tasks normally afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../transcoder/TranscoderTestSupport.h"
#include "EncoderTestSupport.h"
#include "Watchdog.h"
#include "logging/FFLog.h"

namespace ostrelix::test {
namespace {

enum TEventKind {
  ekProgress,
  ekTerminate,
  ekStart,
  ekPreview,
  ekVideoIn,
  ekVideoOut,
  ekAudioIn,
  ekAudioOut,
  ekFrameIn,
  ekFrameOut,
  ekLog,
};
const char *const EventNames[] = {"OnProgress",       "OnTerminate",      "OnStart",
                                  "OnPreviewBitmap",  "OnVideoInputHook", "OnVideoOutputHook",
                                  "OnAudioInputHook", "OnAudioOutputHook", "OnFrameInputHook",
                                  "OnFrameOutputHook", "OnLog"};

enum TControl {
  ctStopWait,
  ctStopNoWait,
  ctStopTask,
  ctPauseResume,
  ctDetach,
  ctClearTasks,
  ctDestroy,
};
const char *const ControlNames[] = {"Stop(true)", "Stop(false)", "StopTask(true)", "Pause+Resume",
                                    "SetOnX(nullptr)", "ClearTasks", "destroy"};

struct TCase {
  TEventKind Event;
  TControl Control;
  bool AtFinal; // OnTerminate: act in the final event (TaskIndex -1)
  bool InMain;
  int Tasks;
  std::string Name() const {
    return std::string(ControlNames[Control]) + " from " + EventNames[Event] +
           (AtFinal ? " (final)" : "") + (InMain ? ", main-thread delivery" : ", delivery here") +
           ", " + std::to_string(Tasks) + " task(s)";
  }
};

// Half a second of small video and audio, 5 frames: quick to decode,
// encode and hook.
std::string ShortFixture() {
  return MakeFixture("control_short.mkv",
                     {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=8000", "-t", "0.5", "-c:v", "mpeg4",
                      "-c:a", "pcm_s16le", "-ac", "1"});
}

// The packets ffprobe reads from each stream of a file, and whether it read
// the file without error (one ffprobe run: the table makes many files).
std::vector<long> PacketsPerStream(const std::string &APath, bool &AReadable, std::string &AErrors) {
  const TProcessResult R = RunProcess({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                       "stream=nb_read_packets", "-of", "csv=p=0", APath});
  std::vector<long> Packets;
  AReadable = R.ExitCode == 0 && R.Errors.empty();
  AErrors = R.Errors;
  if (R.ExitCode != 0)
    return Packets;
  for (size_t At = 0; At < R.Output.size();) {
    const size_t End = R.Output.find('\n', At);
    const std::string Line = R.Output.substr(At, End == std::string::npos ? End : End - At);
    if (!Line.empty())
      Packets.push_back(std::atol(Line.c_str()));
    At = End == std::string::npos ? R.Output.size() : End + 1;
  }
  return Packets;
}

class HandlerControlTest : public ::testing::TestWithParam<TEventKind> {
protected:
  void SetUp() override {
    LoadEncoderLibraries();
    Dir = MakeTempFolder("handler_control");
    Input = ShortFixture();
  }

  // Runs one case: the control call is made once, from the first call of
  // the event (for OnLog: the first line after a task started).
  void RunCase(const TCase &C);

  std::string Dir;
  std::string Input;
  int Serial = 0;
};

// What one case observed, written by whichever thread runs the handlers.
struct TObserved {
  std::atomic<bool> Armed{false};      // the control call is still to be made
  std::atomic<bool> Started{false};    // a task has started (OnLog waits for it)
  std::atomic<bool> Returned{false};   // the control call came back
  std::atomic<bool> Final{false};      // the final OnTerminate ran
  std::atomic<bool> Destroyed{false};  // the handler destroyed the encoder
  std::atomic<int> CallsAfterDetach{-1};
  std::atomic<int> Calls{0};
  std::atomic<bool> PausedSeen{false}, ResumedSeen{false};
  std::atomic<bool> ClearRefused{false}, Cleared{false};
};

void HandlerControlTest::RunCase(const TCase &C) {
  SCOPED_TRACE(C.Name());
  TWatchdog Watchdog(C.Name(), 120);
  auto Encoder = std::make_unique<TFFEncoder>();
  TObserved Seen;
  Encoder->SetTriggerEventInMainThread(C.InMain);
  Encoder->SetProgressInterval(0);
  Encoder->SetPreviewInterval(0);
  Encoder->SetPreviewBitmap(C.Event == ekPreview);
  const std::string Tag = Dir + "/c" + std::to_string(++Serial);
  std::vector<std::string> Outputs;
  for (int I = 0; I < C.Tasks; ++I) {
    ASSERT_EQ(Encoder->AddTask(Input, "-threads 1"), I) << Encoder->LastErrMsg();
    TOutputOptions Options;
    Options.Options = "-c:v mpeg4 -threads 1 -c:a pcm_s16le";
    Options.VideoInputHook = C.Event == ekVideoIn;
    Options.VideoOutputHook = C.Event == ekVideoOut;
    Options.AudioInputHook = C.Event == ekAudioIn;
    Options.AudioOutputHook = C.Event == ekAudioOut;
    Options.FrameInputHook = C.Event == ekFrameIn;
    Options.FrameOutputHook = C.Event == ekFrameOut;
    // QuickTime: a file stopped before its first packet must still read
    // (libavformat's Matroska writer corrupts the seek head of such a file,
    // and a NUT file without packets does not read).
    Outputs.push_back(Tag + "_" + std::to_string(I) + ".mov");
    ASSERT_EQ(Encoder->SetOutput(I, Outputs.back(), &Options), 0) << Encoder->LastErrMsg();
  }

  // The control call; ATaskIndex is the task whose event it is (-1: none).
  auto Act = [&](int ATaskIndex, const std::function<void()> &ADetach) {
    ++Seen.Calls;
    if (!Seen.Armed.exchange(false))
      return;
    TFFEncoder &E = *Encoder;
    switch (C.Control) {
    case ctStopWait:
      E.Stop(true);
      break;
    case ctStopNoWait:
      E.Stop(false);
      break;
    case ctStopTask:
      if (TFFmpeg *Task = E.FFmpegs(ATaskIndex < 0 ? 0 : ATaskIndex))
        Task->StopTask(true);
      break;
    case ctPauseResume:
      E.Pause();
      Seen.PausedSeen = E.Paused();
      E.Resume();
      Seen.ResumedSeen = !E.Paused();
      break;
    case ctDetach:
      ADetach();
      Seen.CallsAfterDetach = Seen.Calls.load();
      break;
    case ctClearTasks:
      try {
        E.ClearTasks();
        Seen.Cleared = true;
      } catch (const std::exception &Ex) {
        Seen.ClearRefused = std::string(Ex.what()) == "Cannot ClearTasks while working.";
        Seen.Returned = true;
        throw; // the encoder logs it and goes on
      }
      break;
    case ctDestroy:
      Encoder.reset();
      Seen.Destroyed = true;
      break;
    }
    Seen.Returned = true;
  };

  TFFEncoder &E = *Encoder;
  E.SetOnStart([&](TObject *, int ATaskIndex) {
    Seen.Started = true;
    if (C.Event == ekStart)
      Act(ATaskIndex, [&] { E.SetOnStart(nullptr); });
  });
  E.SetOnTerminate([&](TObject *, const TTerminateInfo &AInfo) {
    const bool Final = AInfo.TaskIndex < 0;
    if (C.Event == ekTerminate && Final == C.AtFinal)
      Act(AInfo.TaskIndex, [&] { E.SetOnTerminate(nullptr); });
    if (Final)
      Seen.Final = true;
  });
  // The events whose detach is the case's: the others stay attached.
  switch (C.Event) {
  case ekProgress:
    E.SetOnProgress([&](TObject *, TProgressInfo *AInfo) {
      Act(AInfo->TaskIndex, [&] { E.SetOnProgress(nullptr); });
    });
    break;
  case ekPreview:
    E.SetOnPreviewBitmap([&](TObject *, const TPreviewInfo &AInfo) {
      Act(AInfo.TaskIndex, [&] { E.SetOnPreviewBitmap(nullptr); });
    });
    break;
  case ekVideoIn:
  case ekVideoOut: {
    auto Hook = [&](TObject *, THookInfo *AInfo) {
      Act(AInfo->TaskIndex, [&] {
        C.Event == ekVideoIn ? E.SetOnVideoInputHook(nullptr) : E.SetOnVideoOutputHook(nullptr);
      });
    };
    C.Event == ekVideoIn ? E.SetOnVideoInputHook(Hook) : E.SetOnVideoOutputHook(Hook);
    break;
  }
  case ekAudioIn:
  case ekAudioOut: {
    auto Hook = [&](TObject *, int ATaskIndex, int64_t, AVFrame *, int, int, int, AVSampleFormat) {
      Act(ATaskIndex, [&] {
        C.Event == ekAudioIn ? E.SetOnAudioInputHook(nullptr) : E.SetOnAudioOutputHook(nullptr);
      });
    };
    C.Event == ekAudioIn ? E.SetOnAudioInputHook(Hook) : E.SetOnAudioOutputHook(Hook);
    break;
  }
  case ekFrameIn:
  case ekFrameOut: {
    auto Hook = [&](TObject *, TFrameHookInfo *AInfo) {
      Act(AInfo->TaskIndex, [&] {
        C.Event == ekFrameIn ? E.SetOnFrameInputHook(nullptr) : E.SetOnFrameOutputHook(nullptr);
      });
    };
    C.Event == ekFrameIn ? E.SetOnFrameInputHook(Hook) : E.SetOnFrameOutputHook(Hook);
    break;
  }
  case ekLog:
    GetLogger()->SetTriggerEventInMainThread(C.InMain);
    GetLogger()->SetOnLog([&](TObject *, int, TLogLevel, const std::string &) {
      if (Seen.Started)
        Act(-1, [] { GetLogger()->SetOnLog(nullptr); });
    });
    break;
  default:
    break;
  }

  Seen.Armed = true;
  E.Start(C.Tasks);
  // A handler that detached OnTerminate gets no final event: the run's end
  // shows in Terminated.
  const bool NoFinal = C.Event == ekTerminate && C.Control == ctDetach;
  // Lines reach OnLog later than the events: its control call may come
  // after the final event.
  WaitServing([&] {
    return (Seen.Final.load() && (C.Event != ekLog || Seen.Returned.load())) ||
           Seen.Destroyed.load() || (NoFinal && Seen.Returned.load() && E.Terminated());
  });
  if (C.Event == ekLog) {
    GetLogger()->SetOnLog(nullptr);
    GetLogger()->SetTriggerEventInMainThread(true);
  }

  EXPECT_TRUE(Seen.Returned) << "the control call was not made or did not come back";
  switch (C.Control) {
  case ctPauseResume:
    EXPECT_TRUE(Seen.PausedSeen);
    EXPECT_TRUE(Seen.ResumedSeen);
    break;
  case ctDetach:
    EXPECT_EQ(Seen.Calls.load(), Seen.CallsAfterDetach.load()) << "called after detaching";
    break;
  case ctClearTasks:
    if (C.AtFinal)
      EXPECT_TRUE(Seen.Cleared);
    else if (C.Event == ekLog) // a line may come after the run has ended
      EXPECT_TRUE(Seen.ClearRefused || Seen.Cleared);
    else
      EXPECT_TRUE(Seen.ClearRefused);
    break;
  default:
    break;
  }

  // The run is over and no delivery holds a task: the list may be cleared,
  // which frees the tasks (and removes the empty outputs of tasks that never
  // ran).
  if (Encoder) {
    EXPECT_TRUE(Encoder->Terminated() || Seen.Cleared);
    if (!Seen.Cleared) {
      EXPECT_NO_THROW(Encoder->ClearTasks());
    }
    EXPECT_EQ(Encoder->TasksCount(), 0);
  }
  const bool Stopped = C.Control == ctStopWait || C.Control == ctStopNoWait ||
                       C.Control == ctStopTask || C.Control == ctDestroy;
  for (const std::string &Output : Outputs) {
    SCOPED_TRACE(Output);
    if (Stopped && FileSizeOnDisk(Output) < 0)
      continue; // stopped before it ran: nothing left behind
    bool Readable = false;
    std::string Errors;
    const std::vector<long> Packets = PacketsPerStream(Output, Readable, Errors);
    ASSERT_TRUE(Readable) << "not a whole file: " << FileSizeOnDisk(Output) << " bytes, " << Errors;
    if (!Stopped) {
      ASSERT_EQ(Packets.size(), 2u);
      EXPECT_EQ(Packets[0], 5);
      EXPECT_GT(Packets[1], 0);
    }
  }

  // The next run of the same encoder (a new one after a destroy) goes as usual.
  if (!Encoder)
    Encoder = std::make_unique<TFFEncoder>();
  TRunRecorder Next;
  Next.Attach(*Encoder);
  for (int I = 0; I < C.Tasks; ++I) {
    ASSERT_EQ(Encoder->AddTask(Input, "-threads 1"), I);
    ASSERT_EQ(Encoder->SetOutput(I, Tag + "_next" + std::to_string(I) + ".mov",
                                 "-c:v mpeg4 -threads 1 -c:a pcm_s16le"),
              0);
  }
  Encoder->Start(C.Tasks);
  Next.WaitForFinal();
  const auto Ends = Next.TerminateList();
  ASSERT_EQ(Ends.size(), static_cast<size_t>(C.Tasks + 1));
  for (const TTerminateInfo &End : Ends)
    EXPECT_TRUE(End.Finished && !End.Exception) << End.TaskIndex << ": " << End.ExceptionMsg;
  Encoder.reset();
}

TEST_P(HandlerControlTest, EveryControlCall_ComesBackAndDoesWhatItSays) {
  const TEventKind Event = GetParam();
  std::vector<TCase> Cases;
  for (const bool InMain : {false, true})
    for (const int Tasks : {1, 2}) {
      for (const TControl Control : {ctStopWait, ctStopNoWait, ctStopTask, ctPauseResume,
                                     ctDetach, ctClearTasks})
        Cases.push_back({Event, Control, false, InMain, Tasks});
      if (Event == ekTerminate) {
        Cases.push_back({Event, ctDestroy, false, InMain, Tasks});
        Cases.push_back({Event, ctDestroy, true, InMain, Tasks});
        Cases.push_back({Event, ctClearTasks, true, InMain, Tasks});
      }
    }
  for (const TCase &C : Cases) {
    RunCase(C);
    if (HasFatalFailure())
      return;
  }
}

INSTANTIATE_TEST_SUITE_P(Events, HandlerControlTest,
                         ::testing::Values(ekProgress, ekTerminate, ekStart, ekPreview, ekVideoIn,
                                           ekVideoOut, ekAudioIn, ekAudioOut, ekFrameIn,
                                           ekFrameOut, ekLog),
                         [](const ::testing::TestParamInfo<TEventKind> &AInfo) {
                           return std::string(EventNames[AInfo.param]).substr(2);
                         });

} // namespace
} // namespace ostrelix::test
