// Running the encoder's tasks with real threads over stream copies: how many
// run at once, the terminate events and their order, stop, pause and resume,
// destruction while tasks run, and many runs for the sanitizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "EncoderTestSupport.h"

namespace ostrelix::test {
namespace {

class EncoderRunTest : public ::testing::Test {
protected:
  void SetUp() override {
    LoadEncoderLibraries();
    Dir = MakeTempFolder("enc_run");
  }
  std::string Output(int AIndex) { return Dir + "/out" + std::to_string(AIndex) + ".mp4"; }
  // ACount stream-copy tasks of AInput with the input options AInputOptions.
  void AddCopyTasks(TCustomEncoder &AEncoder, int ACount, const std::string &AInput,
                    const std::string &AInputOptions) {
    for (int I = 0; I < ACount; ++I) {
      ASSERT_EQ(AEncoder.AddTask(AInput, AInputOptions), I) << AEncoder.LastErrMsg();
      ASSERT_EQ(AEncoder.SetOutput(I, Output(I), "-c copy"), 0) << AEncoder.LastErrMsg();
    }
  }
  // The copy holds what the source holds.
  void ExpectCompleteCopy(const std::string &APath, const std::string &ASource) {
    static std::map<std::string, TProbe> Sources; // ffprobe is slow to start
    if (!Sources.count(ASource))
      Sources[ASource] = Probe(ASource);
    const TProbe Out = Probe(APath), &In = Sources[ASource];
    ASSERT_TRUE(Out.Readable) << APath;
    EXPECT_EQ(Out.Types, In.Types) << APath;
    EXPECT_EQ(Out.Codecs, In.Codecs) << APath;
    EXPECT_EQ(Out.Packets, In.Packets) << APath;
    EXPECT_NEAR(Out.Duration, In.Duration, 0.05) << APath;
  }
  std::string Dir;
};

// Counts the tasks converting at the moment of each start.
int ConvertingTasks(TCustomEncoder &AEncoder) {
  int N = 0;
  for (int I = 0; I < AEncoder.TasksCount(); ++I)
    if (TFFmpeg *Task = AEncoder.FFmpegs(I))
      N += Task->Converting();
  return N;
}

TEST_F(EncoderRunTest, Start2_RunsAtMostTwoAndTerminatesEachThenFinal_WithFiveTasks) {
  const std::string Input = OneSecondMp4Fixture();
  TFFEncoder Encoder;
  TRunRecorder Run;
  Run.Attach(Encoder);
  std::atomic<int> MostAtStart{0};
  Encoder.SetOnStart([&](TObject *, int ATaskIndex) {
    std::lock_guard<std::mutex> Guard(Run.Lock);
    Run.Starts.push_back(ATaskIndex);
    MostAtStart = std::max(MostAtStart.load(), ConvertingTasks(Encoder));
  });
  AddCopyTasks(Encoder, 5, Input, "-re");
  Encoder.Start(2);
  EXPECT_EQ(Run.StartCount(), 2); // tasks 0 and 1, the rest wait for a termination
  int MostSampled = 0;
  WaitServing([&] {
    MostSampled = std::max(MostSampled, ConvertingTasks(Encoder));
    return Run.Final.load();
  });
  EXPECT_LE(MostAtStart, 1); // the started task itself makes the second
  EXPECT_LE(MostSampled, 2);
  EXPECT_EQ(Run.Starts, (std::vector<int>{0, 1, 2, 3, 4}));
  const std::vector<int> Indices = Run.TerminateIndices();
  ASSERT_EQ(Indices.size(), 6u);
  EXPECT_EQ(std::set<int>(Indices.begin(), Indices.end() - 1), (std::set<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(Indices.back(), -1);
  for (const TTerminateInfo &Info : Run.TerminateList()) {
    EXPECT_TRUE(Info.Finished) << Info.TaskIndex;
    EXPECT_FALSE(Info.Exception) << Info.ExceptionMsg;
  }
  for (TThreadID Thread : Run.TerminateThreads)
    EXPECT_EQ(Thread, MainThreadID());
  EXPECT_TRUE(Encoder.Terminated());
  EXPECT_TRUE(Encoder.Working());
  for (int I = 0; I < 5; ++I)
    ExpectCompleteCopy(Output(I), Input);
}

TEST_F(EncoderRunTest, Start0_RunsTasksInOrderInsideCall_AndDeliversDirectly) {
  const std::string Input = OneSecondMp4Fixture();
  TFFEncoder Encoder;
  TRunRecorder Run;
  Run.Attach(Encoder);
  AddCopyTasks(Encoder, 3, Input, "");
  Encoder.Start(0);
  // Everything happened inside the call, in this thread.
  EXPECT_EQ(Run.TerminateIndices(), (std::vector<int>{0, 1, 2, -1}));
  for (TThreadID Thread : Run.TerminateThreads)
    EXPECT_EQ(Thread, CurrentThreadID());
  EXPECT_TRUE(Encoder.Terminated());
  for (int I = 0; I < 3; ++I)
    ExpectCompleteCopy(Output(I), Input);
}

TEST_F(EncoderRunTest, Terminate_CarriesExceptionText_WhenTaskFails) {
  TFFEncoder Encoder;
  TRunRecorder Run;
  Run.Attach(Encoder);
  // An input without output fails at its start; the next task still runs.
  ASSERT_EQ(Encoder.AddTask(OneSecondMp4Fixture()), 0);
  ASSERT_EQ(Encoder.AddTask(OneSecondMp4Fixture()), 1);
  ASSERT_EQ(Encoder.SetOutput(1, Output(1), "-c copy"), 0);
  Encoder.Start(1);
  Run.WaitForFinal();
  const std::vector<TTerminateInfo> List = Run.TerminateList();
  ASSERT_EQ(List.size(), 3u);
  EXPECT_EQ(List[0].TaskIndex, 0);
  EXPECT_TRUE(List[0].Exception);
  EXPECT_FALSE(List[0].Finished);
  EXPECT_EQ(List[0].ExceptionMsg, "At least one output file must be specified");
  EXPECT_EQ(List[1].TaskIndex, 1);
  EXPECT_TRUE(List[1].Finished);
  EXPECT_EQ(List[2].TaskIndex, -1);
  ExpectCompleteCopy(Output(1), OneSecondMp4Fixture());
}

TEST_F(EncoderRunTest, StopWait_EndsRunningFilesAndTerminatesUnstarted_DuringThreadedRun) {
  const std::string Input = ThreeSecondMp4Fixture();
  TFFEncoder Encoder;
  TRunRecorder Run;
  Run.Attach(Encoder);
  std::atomic<int> Progress{0};
  Encoder.SetProgressInterval(10);
  Encoder.SetOnProgress([&](TObject *, TProgressInfo *AInfo) {
    if (AInfo->CurrentSize > 0)
      ++Progress;
  });
  AddCopyTasks(Encoder, 4, Input, "-re");
  Encoder.Start(2);
  WaitServing([&] { return Progress >= 4; });
  Encoder.Stop(true);
  // Every started task has ended its file before Stop returned.
  for (int I = 0; I < 2; ++I) {
    EXPECT_FALSE(Encoder.FFmpegs(I)->Converting());
    const TProbe Out = Probe(Output(I));
    EXPECT_TRUE(Out.Readable) << I;
    EXPECT_GT(Out.Duration, 0) << I;
    EXPECT_LT(Out.Duration, 2.9) << I;
  }
  Run.WaitForFinal();
  EXPECT_EQ(Run.Starts, (std::vector<int>{0, 1}));
  const std::vector<TTerminateInfo> List = Run.TerminateList();
  ASSERT_EQ(List.size(), 5u);
  EXPECT_EQ(List.back().TaskIndex, -1);
  for (size_t I = 0; I + 1 < List.size(); ++I) {
    if (List[I].TaskIndex >= 2) {
      EXPECT_FALSE(List[I].Finished) << List[I].TaskIndex;
    }
  }
  std::set<int> Indices;
  for (const auto &Info : List)
    Indices.insert(Info.TaskIndex);
  EXPECT_EQ(Indices, (std::set<int>{-1, 0, 1, 2, 3}));
  // Unstarted tasks leave no file behind.
  EXPECT_FALSE(Probe(Output(2)).Readable);
}

TEST_F(EncoderRunTest, PauseResume_GiveCompleteOutputs_WithTwoRunningTasks) {
  const std::string Input = OneSecondMp4Fixture();
  TFFEncoder Encoder;
  TRunRecorder Run;
  Run.Attach(Encoder);
  std::atomic<int> Progress{0};
  Encoder.SetProgressInterval(10);
  Encoder.SetOnProgress([&](TObject *, TProgressInfo *) { ++Progress; });
  AddCopyTasks(Encoder, 2, Input, "-re");
  Encoder.Start(2);
  WaitServing([&] { return Progress >= 2; });
  Encoder.Pause();
  EXPECT_TRUE(Encoder.Paused());
  for (int I = 0; I < 2; ++I)
    EXPECT_EQ(Encoder.FFmpegs(I)->Suspended(), 1);
  // Once the loops sit at the pause gate nothing more is reported.
  for (int I = 0; I < 20; ++I)
    CheckSynchronize(10);
  const int Paused = Progress;
  for (int I = 0; I < 20; ++I)
    CheckSynchronize(10);
  EXPECT_EQ(Progress, Paused);
  EXPECT_FALSE(Run.Final);
  Encoder.Resume();
  EXPECT_FALSE(Encoder.Paused());
  Run.WaitForFinal();
  for (int I = 0; I < 2; ++I) {
    EXPECT_GT(Encoder.FFmpegs(I)->TotalPauseTime(), 0);
    ExpectCompleteCopy(Output(I), Input);
  }
}

TEST_F(EncoderRunTest, Intervals_ChangeWhileTasksReportAndPreview) {
  const std::string Input = OneSecondMp4Fixture();
  TFFEncoder Encoder;
  TRunRecorder Run;
  Run.Attach(Encoder);
  std::atomic<int> Previews{0};
  Encoder.SetTriggerEventInMainThread(false);
  Encoder.SetOnProgress([](TObject *, TProgressInfo *) {});
  Encoder.SetOnPreviewBitmap([&](TObject *, const TPreviewInfo &) { ++Previews; });
  Encoder.SetPreviewBitmap(true);
  for (int I = 0; I < 2; ++I) {
    ASSERT_EQ(Encoder.AddTask(Input, "-re"), I) << Encoder.LastErrMsg();
    ASSERT_EQ(Encoder.SetOutput(I, Dir + "/iv" + std::to_string(I) + ".mkv", "-c:v mpeg4 -an"), 0)
        << Encoder.LastErrMsg();
  }
  Encoder.Start(2);
  for (int Interval = 10; !Run.Final; Interval = Interval % 60 + 10) {
    Encoder.SetProgressInterval(Interval);
    Encoder.SetPreviewInterval(Interval);
    CheckSynchronize(5);
  }
  EXPECT_GT(Previews, 0);
  for (int I = 0; I < 2; ++I)
    EXPECT_TRUE(Probe(Dir + "/iv" + std::to_string(I) + ".mkv").Readable);
}

TEST_F(EncoderRunTest, Destroy_StopsTasksAndDeliversNothingLater_WhileTasksRunWithEvents) {
  const std::string Input = ThreeSecondMp4Fixture();
  auto Events = std::make_shared<std::atomic<int>>(0);
  auto Progress = std::make_shared<std::atomic<int>>(0);
  for (bool MainThread : {true, false}) {
    auto Encoder = std::make_unique<TFFEncoder>();
    Encoder->SetTriggerEventInMainThread(MainThread);
    Encoder->SetProgressInterval(10);
    Encoder->SetOnProgress([Progress](TObject *, TProgressInfo *) { ++*Progress; });
    Encoder->SetOnTerminate([Events](TObject *, const TTerminateInfo &) { ++*Events; });
    AddCopyTasks(*Encoder, 3, Input, "-re");
    Encoder->Start(2);
    WaitServing([&] { return *Progress >= 3; });
    Encoder.reset();
    const int AfterDestroy = *Events;
    for (int I = 0; I < 20; ++I)
      CheckSynchronize(5);
    EXPECT_EQ(*Events, AfterDestroy);
    // The running tasks ended their files properly.
    for (int I = 0; I < 2; ++I)
      EXPECT_TRUE(Probe(Output(I)).Readable) << I << " " << MainThread;
    *Progress = 0;
  }
}

TEST_F(EncoderRunTest, StartStop_Repeated20Times_WithConcurrentTasks) {
  const std::string Input = OneSecondMp4Fixture();
  TFFEncoder Encoder;
  Encoder.SetTriggerEventInMainThread(false);
  for (int Cycle = 0; Cycle < 20; ++Cycle) {
    TRunRecorder Run;
    Run.Attach(Encoder);
    AddCopyTasks(Encoder, 3, Input, "-re");
    Encoder.Start(2);
    Encoder.Stop(Cycle % 2 == 0);
    Run.WaitForFinal();
    EXPECT_EQ(Run.TerminateIndices().size(), 4u) << Cycle;
    Encoder.SetOnStart(nullptr);
    Encoder.SetOnTerminate(nullptr);
    Encoder.ClearTasks();
  }
}

// A task with two encoded outputs (each video encoder on a thread of its
// own, the small one's flip and scaling in two graphs on two more)
// started, paused, resumed, stopped and destroyed over and over, each
// step a little later than in the cycle before: the sanitizer passes see
// every thread joined and nothing left behind.
TEST_F(EncoderRunTest, StartPauseResumeStopDestroy_Repeated_WithTwoEncodedOutputs) {
#if defined(__SANITIZE_THREAD__)
  const int Cycles = 40; // each one costs ten times as much there
#else
  const int Cycles = 200;
#endif
  const std::string Input = ThreeSecondMp4Fixture();
  const std::string Big = Dir + "/cycle_big.mp4", Small = Dir + "/cycle_small.mkv";
  for (int Cycle = 0; Cycle < Cycles; ++Cycle) {
    auto Encoder = std::make_unique<TFFEncoder>();
    Encoder->SetTriggerEventInMainThread(Cycle % 2 == 0);
    ASSERT_EQ(Encoder->AddTask(Input), 0) << Encoder->LastErrMsg();
    ASSERT_GE(Encoder->SetOutput(0, Big, "-c:v mpeg4 -c:a aac -y"), 0) << Encoder->LastErrMsg();
    ASSERT_GE(Encoder->SetOutput(0, Small, "-c:v mpeg4 -vf hflip -s 80x60 -an -y"), 0)
        << Encoder->LastErrMsg();
    const auto Step = std::chrono::milliseconds(Cycle % 7);
    Encoder->Start(1);
    std::this_thread::sleep_for(Step);
    Encoder->Pause();
    std::this_thread::sleep_for(Step);
    Encoder->Resume();
    std::this_thread::sleep_for(Step);
    if (Cycle % 3 != 2)
      Encoder->Stop(Cycle % 3 == 0);
    Encoder.reset();
    CheckSynchronize(0);
  }
  // After all that, a run to the end gives both files whole.
  TFFEncoder Encoder;
  TRunRecorder Run;
  Run.Attach(Encoder);
  ASSERT_EQ(Encoder.AddTask(Input), 0) << Encoder.LastErrMsg();
  ASSERT_GE(Encoder.SetOutput(0, Big, "-c:v mpeg4 -c:a aac -y"), 0) << Encoder.LastErrMsg();
  ASSERT_GE(Encoder.SetOutput(0, Small, "-c:v mpeg4 -vf hflip -s 80x60 -an -y"), 0) << Encoder.LastErrMsg();
  Encoder.Start(1);
  Run.WaitForFinal();
  const TProbe BigProbe = Probe(Big), SmallProbe = Probe(Small);
  ASSERT_EQ(BigProbe.Packets.size(), 2u);
  ASSERT_EQ(SmallProbe.Packets.size(), 1u);
  EXPECT_EQ(BigProbe.Packets[0], 75);
  EXPECT_EQ(SmallProbe.Packets[0], 75);
}

// The names of this process's threads at the moment.
std::set<std::string> ThreadNames() {
  std::set<std::string> Names;
  for (const auto &Entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream Comm(Entry.path() / "comm");
    std::string Name;
    if (std::getline(Comm, Name))
      Names.insert(Name);
  }
  return Names;
}

// Every name a thread of this process had while the run went on, the
// main-thread calls served meanwhile.
std::set<std::string> ThreadNamesUntilFinal(TRunRecorder &ARun) {
  std::set<std::string> Seen;
  while (!ARun.Final) {
    const std::set<std::string> Now = ThreadNames();
    Seen.insert(Now.begin(), Now.end());
    CheckSynchronize(0);
  }
  return Seen;
}

// Two tasks at once, each with a filtered and encoded picture stream: the
// filter graph and the encoder of each run on threads named after the
// stage and the task.
TEST_F(EncoderRunTest, StageThreads_NamedAfterStageAndTask_WhenTwoTasksRun) {
  const std::string Input = ThreeSecondMp4Fixture();
  TFFEncoder Encoder;
  TRunRecorder Run;
  Run.Attach(Encoder);
  // The second task's graph only hands the pictures on: it stays in the
  // task's own thread.
  const char *const Options[] = {"-vf hflip -c:v mpeg4 -an -y", "-vf null -c:v mpeg4 -an -y"};
  for (int I = 0; I < 2; ++I) {
    ASSERT_EQ(Encoder.AddTask(Input), I) << Encoder.LastErrMsg();
    ASSERT_EQ(Encoder.SetOutput(I, Output(I), Options[I]), 0) << Encoder.LastErrMsg();
  }
  Encoder.Start(2);
  const std::set<std::string> Seen = ThreadNamesUntilFinal(Run);
  for (const char *Name : {"t0-filter0", "t0-venc0:0", "t1-venc0:0"})
    EXPECT_EQ(Seen.count(Name), 1u) << Name;
  EXPECT_EQ(Seen.count("t1-filter0"), 0u);
  for (int I = 0; I < 2; ++I)
    EXPECT_EQ(Probe(Output(I)).Packets, std::vector<long>{75});
}

// A chain of two filters that work on pictures runs as two graphs, each on
// a thread of its own; also when the encoder takes the chain's format only
// further down its list (ffv1 lists yuv420p first, the chain gives RGB).
TEST_F(EncoderRunTest, StageThreads_TwoForAChainOfTwoWorkingFilters) {
  const struct {
    const char *Options, *File;
  } Cases[] = {{"-vf hflip,vflip -c:v mpeg4 -an -y", "/chain.mp4"},
               {"-vf hflip,format=rgb24,negate -c:v ffv1 -an -y", "/chain.mkv"}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Options);
    TFFEncoder Encoder;
    TRunRecorder Run;
    Run.Attach(Encoder);
    ASSERT_EQ(Encoder.AddTask(ThreeSecondMp4Fixture()), 0) << Encoder.LastErrMsg();
    ASSERT_EQ(Encoder.SetOutput(0, Dir + Case.File, Case.Options), 0) << Encoder.LastErrMsg();
    Encoder.Start(1);
    const std::set<std::string> Seen = ThreadNamesUntilFinal(Run);
    EXPECT_EQ(Seen.count("t0-filter0"), 1u);
    EXPECT_EQ(Seen.count("t0-filter0.1"), 1u);
    EXPECT_EQ(Probe(Dir + Case.File).Packets, std::vector<long>{75});
  }
}

TEST_F(EncoderRunTest, HundredTasks_RunOneAfterAnother_InOneProcess) {
  const std::string Input = OneSecondMp4Fixture();
  TFFEncoder Encoder;
  TRunRecorder Run;
  Run.Attach(Encoder);
  Encoder.SetAutoReleaseTask(true);
  for (int I = 0; I < 100; ++I) {
    ASSERT_EQ(Encoder.AddTask(Input, "-t 0.2"), I) << Encoder.LastErrMsg();
    ASSERT_EQ(Encoder.SetOutput(I, Dir + "/h" + std::to_string(I) + ".mkv", "-c copy"), 0)
        << Encoder.LastErrMsg();
  }
  Encoder.Start(0);
  const std::vector<TTerminateInfo> List = Run.TerminateList();
  ASSERT_EQ(List.size(), 101u);
  EXPECT_EQ(std::count_if(List.begin(), List.end(),
                          [](const TTerminateInfo &I) { return I.Finished && !I.Exception; }),
            101);
  EXPECT_TRUE(Probe(Dir + "/h99.mkv").Readable);
}

} // namespace
} // namespace ostrelix::test
