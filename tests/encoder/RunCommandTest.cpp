// Requests from the application's thread while tasks run: filter commands
// reach the running graphs between two steps of the loop (their answers come
// back, the outputs show the changes, the last one sent stays in effect) and
// are refused once a task has ended; frame-rate emulation switched during a
// run paces it from then on. Run in the thread-checking pass too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "EncoderTestSupport.h"

namespace ostrelix::test {
namespace {

// One value per line of a tool's csv output (empty lines skipped).
std::vector<std::string> Lines(const std::string &AText) {
  std::vector<std::string> Result;
  std::istringstream Stream(AText);
  for (std::string Line; std::getline(Stream, Line);)
    if (!Line.empty())
      Result.push_back(Line);
  return Result;
}

// A per-frame value of a measuring filter over APath, as ffprobe reads it.
std::vector<double> FrameValues(const std::string &AGraph, const std::string &ATag) {
  const TProcessResult R = RunProcess({"ffprobe", "-v", "error", "-f", "lavfi", "-i", AGraph,
                                       "-show_entries", "frame_tags=" + ATag, "-of", "csv=p=0"});
  std::vector<double> Values;
  for (const std::string &Line : Lines(R.Output))
    Values.push_back(Line == "-inf" ? -INFINITY : std::atof(Line.c_str()));
  return Values;
}

// Distinct pictures of a video file.
size_t DistinctPictures(const std::string &APath) {
  const TProcessResult R = RunProcess({"ffmpeg", "-v", "error", "-i", APath, "-f", "framemd5", "-"});
  std::set<std::string> Hashes;
  for (const std::string &Line : Lines(R.Output))
    if (Line[0] != '#')
      Hashes.insert(Line.substr(Line.rfind(',') + 1));
  return Hashes.size();
}

class RunCommandTest : public ::testing::Test {
protected:
  void SetUp() override {
    LoadEncoderLibraries();
    Dir = MakeTempFolder("run_command");
  }
  std::string Dir;
};

// Task 0 draws a box on a red picture and passes it through hue; task 1
// passes a tone through volume. (drawtext's "reinit" would show the same, but
// the 5.1 filter leaks its old option strings at each one.) Each round sends every row once; the last
// round sends each row's final value.
struct TCommandRow {
  int Task;
  const char *Target;
  const char *Command;
  std::string (*Value)(int ARound, bool ALast);
};

const TCommandRow CommandRows[] = {
    {0, "drawbox", "x", [](int ARound, bool) { return std::to_string(ARound * 4 % 88); }},
    {0, "hue", "s",
     [](int ARound, bool ALast) { return std::string(ALast ? "0" : ARound % 2 ? "0.5" : "1.5"); }},
    {1, "volume", "volume",
     [](int ARound, bool ALast) { return std::string(ALast ? "0" : ARound % 2 ? "0.5" : "2"); }},
};

TEST_F(RunCommandTest, FilterCommands_AppliedInOrderAndShownInOutputs_DuringTwoTaskRun) {
  const std::string Video = Dir + "/video.nut", Audio = Dir + "/audio.wav";
  TFFEncoder Encoder;
  TRunRecorder Run;
  Run.Attach(Encoder);
  // Long sources read at their own pace: the run is stopped once the
  // commands are through.
  ASSERT_EQ(Encoder.AddTask("color=c=red:s=96x64:r=25:d=600", "-re -f lavfi"), 0);
  ASSERT_EQ(Encoder.SetOutput(0, Video,
                              "-vf drawbox=x=0:y=0:w=8:h=8:color=white:t=fill,hue -c:v "
                              "rawvideo"),
            0)
      << Encoder.LastErrMsg();
  ASSERT_EQ(Encoder.AddTask("sine=frequency=440:sample_rate=8000:d=600", "-re -f lavfi"), 1);
  ASSERT_EQ(Encoder.SetOutput(1, Audio, "-af volume=1 -c:a pcm_s16le"), 0)
      << Encoder.LastErrMsg();
  // The tone's media time, to wait for frames made after the last command.
  std::atomic<int64_t> ToneTime{0};
  Encoder.SetOnProgress([&](TObject *, TProgressInfo *AInfo) {
    if (AInfo->TaskIndex == 1)
      ToneTime = AInfo->CurrentDuration;
  });
  Encoder.Start(2);

  const int Rounds = 200;
  for (int Round = 0; Round < Rounds; ++Round) {
    for (const TCommandRow &Row : CommandRows) {
      const std::string Value = Row.Value(Round, Round + 1 == Rounds);
      ASSERT_TRUE(Encoder.SendFilterCommand(Row.Task, Row.Target, Row.Command, Value, 0))
          << Row.Target << " " << Value << ": " << Encoder.LastErrMsg();
    }
    // Rounds spread over about two seconds of the paced run.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // At least half a second of media after the last command (a paced tone's
  // frames are 128 ms long; progress comes every half second, so the time
  // seen last may be that much behind).
  const int64_t LastCommandTime = std::max<int64_t>(ToneTime, 0);
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ToneTime < LastCommandTime + 1000000 && std::chrono::steady_clock::now() < Deadline)
    CheckSynchronize(10);
  Encoder.Stop(true);
  Run.WaitForFinal();

  // A task that has ended refuses, with a text.
  EXPECT_FALSE(Encoder.SendFilterCommand(0, "hue", "s", "1", 0));
  EXPECT_EQ(Encoder.LastErrMsg(), "The task is not running.");
  EXPECT_FALSE(Encoder.QueueFilterCommand(1, "volume", "volume", "1", 0, 1.0));
  EXPECT_EQ(Encoder.LastErrMsg(), "The task is not running.");

  // Saturated red before the commands, grey after the last one.
  const std::vector<double> Saturation =
      FrameValues("movie=" + Video + ",signalstats", "lavfi.signalstats.SATAVG");
  ASSERT_GT(Saturation.size(), 2u);
  EXPECT_GT(Saturation.front(), 50);
  EXPECT_LT(Saturation.back(), 1);
  // The box moved picture after picture.
  EXPECT_GT(DistinctPictures(Video), 10u);
  // A tone before the commands, silence after the last one.
  const std::vector<double> Level =
      FrameValues("amovie=" + Audio + ",astats=metadata=1:reset=1",
                  "lavfi.astats.Overall.RMS_level");
  ASSERT_GT(Level.size(), 2u);
  EXPECT_GT(Level.front(), -30);
  EXPECT_EQ(Level.back(), -INFINITY);
}

// Paced from the start, unpaced after 0.3 s, paced again for 1 s (the
// switch may wait for a progress delivery to end, which the sanitizer passes
// make slow):
// the media time follows the wall clock only while paced.
TEST_F(RunCommandTest, SetFrameRateEmulation_PacesRunFromThen_WhenToggledDuringRun) {
  TFFEncoder Encoder;
  TRunRecorder Run;
  Run.Attach(Encoder);
  std::atomic<int64_t> MediaTime{0};
  Encoder.SetOnProgress(
      [&](TObject *, TProgressInfo *AInfo) { MediaTime = AInfo->CurrentDuration; });
  ASSERT_EQ(Encoder.AddTask("color=c=red:s=64x64:r=25:d=3600", "-re -f lavfi"), 0);
  ASSERT_EQ(Encoder.SetOutput(0, Dir + "/paced.nut", "-c:v rawvideo"), 0) << Encoder.LastErrMsg();
  Encoder.SetProgressInterval(50);
  EXPECT_TRUE(Encoder.FrameRateEmulation());
  const auto Started = std::chrono::steady_clock::now();
  auto Elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();
  };
  Encoder.Start(1);
  WaitServing([&] { return Elapsed() > 0.3; });
  const double PacedMedia = MediaTime / 1e6;
  Encoder.SetFrameRateEmulation(false);
  EXPECT_FALSE(Encoder.FrameRateEmulation());
  WaitServing([&] { return MediaTime > 10000000 || Run.Final.load(); });
  const double UnpacedWall = Elapsed();
  Encoder.SetFrameRateEmulation(true);
  EXPECT_TRUE(Encoder.FrameRateEmulation());
  const int64_t Resumed = MediaTime;
  WaitServing([&] { return Elapsed() > UnpacedWall + 1.0 || Run.Final.load(); });
  const double PacedAgain = (MediaTime - Resumed) / 1e6;
  Encoder.Stop(true);
  Run.WaitForFinal();
  std::printf("paced 0.3 s wall: %.2f s media; unpaced to 10 s media by %.2f s wall; "
              "paced again 1 s wall: %.2f s media\n",
              PacedMedia, UnpacedWall, PacedAgain);
  // Loose bounds only: paced media time stays near the wall time, the
  // unpaced stretch runs far ahead of it (over 8 s of media a second even
  // in the thread-checking pass).
  EXPECT_LT(PacedMedia, 2.0);
  EXPECT_LT(UnpacedWall, 8.0);
  EXPECT_LT(PacedAgain, 3.0);
}

} // namespace
} // namespace ostrelix::test
