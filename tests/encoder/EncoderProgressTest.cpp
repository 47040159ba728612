// Progress of a running task: OnProgress in the main thread or, with main-
// thread delivery off, in the workers one at a time; what a report carries;
// the key=value block of -progress; the progress line of the last report.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../transcoder/TranscoderTestSupport.h"
#include "EncoderTestSupport.h"

namespace ostrelix::test {
namespace {

// Short stream copies run through the encoder while the handlers collect its reports, which are
// then compared with what a one-second source must give. Threaded runs are started and then waited
// for through a TRunRecorder; runs with Start(0) happen inside the call, so their results can be
// read right after it. The -progress file and the log are checked as two further outputs of the
// same reporting.
class EncoderProgressTest : public ::testing::Test {
protected:
  void SetUp() override {
    LoadEncoderLibraries();
    Dir = MakeTempFolder("enc_progress");
  }
  std::string Dir;
};

TEST_F(EncoderProgressTest, OnProgress_ArrivesInMainThreadWithGrowingOutput_WhileTaskRuns) {
  TFFEncoder Encoder;
  TRunRecorder Run;
  Run.Attach(Encoder);
  Encoder.SetProgressInterval(100);
  // Neither vector has a lock: main-thread delivery is expected to keep the handler and the checks
  // in one thread.
  std::vector<TProgressInfo> Reports;
  std::vector<TThreadID> Threads;
  Encoder.SetOnProgress([&](TObject *Sender, TProgressInfo *AInfo) {
    EXPECT_EQ(Sender, &Encoder);
    Reports.push_back(*AInfo);
    Threads.push_back(CurrentThreadID());
  });
  const std::string Input = OneSecondMp4Fixture();
  ASSERT_EQ(Encoder.AddTask(Input, "-re"), 0);
  ASSERT_EQ(Encoder.AddTask(Input, "-re"), 1);
  for (int I = 0; I < 2; ++I)
    ASSERT_EQ(Encoder.SetOutput(I, Dir + "/out" + std::to_string(I) + ".mp4", "-c copy"), 0);
  Encoder.Start(2);
  Run.WaitForFinal();
  // About a second at 100 ms per report, for each task: the first interval
  // only sets the clock, the last report of a run comes on top.
  ASSERT_GE(Reports.size(), 6u);
  // Two tasks of about ten intervals each give some 20 reports; 30 leaves room for the last ones
  // but still catches an interval that is ignored.
  EXPECT_LE(Reports.size(), 30u);
  for (TThreadID Thread : Threads)
    EXPECT_EQ(Thread, MainThreadID());
  // Reports of the two tasks arrive interleaved, so sizes and times can be compared only after
  // sorting them by task.
  std::map<int, std::vector<TProgressInfo>> PerTask;
  for (const auto &R : Reports)
    PerTask[R.TaskIndex].push_back(R);
  ASSERT_EQ(PerTask.size(), 2u);
  for (auto &[Task, List] : PerTask) {
    for (size_t I = 1; I < List.size(); ++I) {
      EXPECT_GE(List[I].CurrentSize, List[I - 1].CurrentSize) << Task;
      EXPECT_GE(List[I].CurrentDuration, List[I - 1].CurrentDuration) << Task;
    }
    const TProgressInfo &Last = List.back();
    EXPECT_EQ(Last.FileIndex, -1);
    EXPECT_EQ(Last.Quality, -1.0f); // stream copy
    EXPECT_EQ(Last.FrameNumber, 25);
    // Durations are in microseconds: 1000000 is the one second of the source, with 0.05 s allowed
    // either way.
    EXPECT_NEAR(Last.CurrentDuration, 1000000, 50000);
    EXPECT_NEAR(Last.TotalDuration, 1000000, 50000);
    EXPECT_GT(Last.CurrentSize, 0);
    EXPECT_GT(Last.BitRate, 0);
    EXPECT_GE(Last.FPS, 0);
  }
}

TEST_F(EncoderProgressTest, OnProgress_RunsInWorkersOneAtATime_WhenMainThreadDeliveryIsOff) {
  TFFEncoder Encoder;
  TRunRecorder Run;
  Run.Attach(Encoder);
  Encoder.SetTriggerEventInMainThread(false);
  Encoder.SetProgressInterval(10);
  std::atomic<int> Inside{0}, MostInside{0}, Calls{0}, InMain{0};
  Encoder.SetOnProgress([&](TObject *, TProgressInfo *) {
    // A handler that is alone gets 1 here. A second one entering during the sleep below would get
    // 2 and raise MostInside to it.
    const int Now = ++Inside;
    MostInside = std::max(MostInside.load(), Now);
    InMain += IsMainThread();
    ++Calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(3)); // widens any overlap
    --Inside;
  });
  const std::string Input = OneSecondMp4Fixture();
  for (int I = 0; I < 3; ++I) {
    ASSERT_EQ(Encoder.AddTask(Input, "-re"), I);
    ASSERT_EQ(Encoder.SetOutput(I, Dir + "/w" + std::to_string(I) + ".mp4", "-c copy"), 0);
  }
  Encoder.Start(3);
  Run.WaitForFinal();
  // Three tasks at 10 ms could report about 300 times in a second, so 20 is a low bar that still
  // gives overlaps many chances to show.
  EXPECT_GT(Calls, 20);
  EXPECT_EQ(MostInside, 1);
  EXPECT_EQ(InMain, 0);
}

// The first report of a run only starts the interval's clock.
TEST_F(EncoderProgressTest, OnProgress_ComesOnlyWithTheLastReport_WhenRunIsShorterThanInterval) {
  TFFEncoder Encoder;
  // A minute, far longer than an unpaced copy of one second takes, so no interval can run out
  // during the run.
  Encoder.SetProgressInterval(60000);
  std::vector<TProgressInfo> Reports;
  Encoder.SetOnProgress([&](TObject *, TProgressInfo *AInfo) { Reports.push_back(*AInfo); });
  ASSERT_EQ(Encoder.AddTask(OneSecondMp4Fixture()), 0);
  ASSERT_EQ(Encoder.SetOutput(0, Dir + "/short.mp4", "-c copy"), 0);
  Encoder.Start(0);
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Reports[0].FrameNumber, 25);
}

// Before any video frame is written a report has no frame number and fps.
TEST_F(EncoderProgressTest, Report_HasNoFrameNumber_WhenOutputHasNoVideo) {
  TFFEncoder Encoder;
  std::vector<TProgressInfo> Reports;
  Encoder.SetOnProgress([&](TObject *, TProgressInfo *AInfo) { Reports.push_back(*AInfo); });
  ASSERT_EQ(Encoder.AddTask(OneSecondMp4Fixture()), 0);
  // With the video dropped by -vn only audio is copied, so the time still advances while no
  // picture is ever counted.
  ASSERT_EQ(Encoder.SetOutput(0, Dir + "/audio.m4a", "-vn -c copy"), 0);
  Encoder.Start(0);
  ASSERT_FALSE(Reports.empty());
  EXPECT_EQ(Reports.back().FrameNumber, -1);
  EXPECT_EQ(Reports.back().FPS, -1);
  EXPECT_NEAR(Reports.back().CurrentDuration, 1000000, 50000);
}

// Splits the text into key=value pairs and returns those of the last finished block, with the
// number of finished blocks in ABlocks. A progress= line closes a block; pairs after the last such
// line are left out, and a text without one gives an empty map and 0.
std::map<std::string, std::string> LastBlock(const std::string &AText, int &ABlocks) {
  std::map<std::string, std::string> Block, Last;
  ABlocks = 0;
  std::istringstream Lines(AText);
  for (std::string Line; std::getline(Lines, Line);) {
    const size_t Eq = Line.find('=');
    if (Eq == std::string::npos)
      continue;
    Block[Line.substr(0, Eq)] = Line.substr(Eq + 1);
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test.
    if (Line.rfind("progress=", 0) == 0) {
      Last = Block;
      // Without clearing, a key missing from a later block would keep its value from an earlier
      // one.
      Block.clear();
      ++ABlocks;
    }
  }
  return Last;
}

TEST_F(EncoderProgressTest, ProgressOption_WritesKeyValueBlocksEndingWithEnd) {
  TFFEncoder Encoder;
  Encoder.SetProgressInterval(50);
  const std::string Progress = Dir + "/progress.txt";
  ASSERT_EQ(Encoder.AddTask(OneSecondMp4Fixture(), "-re"), 0);
  ASSERT_EQ(Encoder.SetOutput(0, Dir + "/p.mp4", "-c copy -progress " + Progress), 0)
      << Encoder.LastErrMsg();
  Encoder.Start(0);
  int Blocks = 0;
  const std::string Text = ReadFile(Progress);
  std::map<std::string, std::string> Last = LastBlock(Text, Blocks);
  EXPECT_GE(Blocks, 3) << Text;
  // The first end marker is also the last progress= line: no earlier block claims to be the end
  // and none follows it. Two failed searches would compare equal as well, but the block count
  // above rules that out.
  EXPECT_EQ(Text.find("progress=end"), Text.rfind("progress="));
  EXPECT_EQ(Last["progress"], "end");
  EXPECT_EQ(Last["frame"], "25");
  // The total must match the finished file on disk; the conversion to a number and back drops the
  // line break that stat prints.
  EXPECT_EQ(Last["total_size"],
            std::to_string(std::stoll(RunProcess({"stat", "-c", "%s", Dir + "/p.mp4"}).Output)));
  // Despite its name the key counts microseconds, hence 1000000 for one second.
  EXPECT_NEAR(std::stoll(Last["out_time_ms"]), 1000000, 50000);
  EXPECT_EQ(Last["out_time"].substr(0, 9), "00:00:01.");
  EXPECT_EQ(Last["dup_frames"], "0");
  EXPECT_EQ(Last["drop_frames"], "0");
  EXPECT_EQ(Last["stream_0_0_q"], "-1.0");
  EXPECT_EQ(Last["speed"].back(), 'x');
}

TEST_F(EncoderProgressTest, LastReport_LogsProgressLineAndFinalStatistics) {
  // Declared before the encoder, so it is destroyed after it.
  TLogRecorder Log;
  TFFEncoder Encoder;
  ASSERT_EQ(Encoder.AddTask(OneSecondMp4Fixture()), 0);
  ASSERT_EQ(Encoder.SetOutput(0, Dir + "/l.mp4", "-c copy"), 0);
  Encoder.Start(0);
  // The frame number is padded to five places, so 25 comes after three spaces.
  const std::string Line = Log.Find("frame=   25 fps=");
  ASSERT_FALSE(Line.empty());
  // The L before size marks the last report, and -1.0 is the quality of a stream that is copied
  // and not encoded.
  EXPECT_NE(Line.find(" q=-1.0 Lsize="), std::string::npos) << Line;
  EXPECT_NE(Line.find(" time=00:00:01.0"), std::string::npos) << Line;
  EXPECT_NE(Line.find("kbits/s speed="), std::string::npos) << Line;
  EXPECT_EQ(Log.Count("muxing overhead: ", llInfo), 1);
  EXPECT_EQ(Log.Count("frames successfully decoded, ", llInfo), 1);
}

} // namespace
} // namespace ostrelix::test
