// AudioMixer's mixing: the program run without a window (--mix) on files made
// by the ffmpeg tool, its MP3 decoded back and measured; and the live mix
// played through the player on SDL's dummy video and "disk" audio drivers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AudioMixerCore.h"
#include "../player/PlayerTestSupport.h"
#include "TestSupport.h"
#include "platform/Threads.h"

namespace ostrelix {
namespace {

using test::MakeFixture;
using test::PumpUntil;
using test::RunProcess;

// A stereo 16-bit WAV at 8000 Hz whose two channels follow AExpression (an
// aevalsrc expression of t; commas escaped for the filter graph).
std::string ToneFixture(const std::string &AName, const std::string &AExpression,
                        const std::string &ASeconds) {
  return MakeFixture(AName + ".wav", {"-f", "lavfi", "-i",
                                      "aevalsrc=exprs=" + AExpression + "|" + AExpression +
                                          ":s=8000:d=" + ASeconds,
                                      "-c:a", "pcm_s16le"});
}

// The two files of the end-of-file modes: 10 s of a quiet 440 Hz tone, and
// 4 s whose first second is silent, then a loud 1000 Hz tone (so a restart
// of the short file shows as a quiet second).
std::string LongFile() {
  return ToneFixture("mixer_long_10s", "0.1*sin(2*PI*440*t)", "10");
}
std::string ShortFile() {
  return ToneFixture("mixer_short_4s", "if(lt(t\\,1)\\,0\\,0.5*sin(2*PI*1000*t))", "4");
}

std::string Mp3Output(const std::string &AName) {
  return test::MakeTempFolder("mixer") + "/" + AName + ".mp3";
}

double ProbeDuration(const std::string &APath) {
  const auto Result = RunProcess({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                  "-of", "csv=p=0", APath});
  return Result.ExitCode == 0 ? std::atof(Result.Output.c_str()) : -1;
}

// The decoded file as mono 16-bit samples at 8000 Hz.
std::vector<int16_t> DecodeSamples(const std::string &APath) {
  const auto Result = RunProcess(
      {"ffmpeg", "-v", "error", "-i", APath, "-ac", "1", "-ar", "8000", "-f", "s16le", "-"});
  EXPECT_EQ(Result.ExitCode, 0) << Result.Errors;
  std::vector<int16_t> Samples(Result.Output.size() / 2);
  std::memcpy(Samples.data(), Result.Output.data(), Samples.size() * 2);
  return Samples;
}

// RMS of the samples from AFrom to ATo seconds (8000 Hz).
double Rms(const std::vector<int16_t> &ASamples, double AFrom, double ATo) {
  const size_t First = std::min(ASamples.size(), static_cast<size_t>(AFrom * 8000));
  const size_t Last = std::min(ASamples.size(), static_cast<size_t>(ATo * 8000));
  if (Last <= First)
    return 0;
  double Sum = 0;
  for (size_t I = First; I < Last; ++I)
    Sum += double(ASamples[I]) * ASamples[I];
  return std::sqrt(Sum / double(Last - First));
}

struct TMixRun {
  int ExitCode;
  std::string Log;
};

TMixRun RunMixer(const std::string &AOutput, const std::string &AMode,
                 const std::vector<std::string> &AFiles,
                 const std::string &AProgram = "AudioMixer") {
  std::vector<std::string> Args = {std::string(OSTRELIX_BINARY_DIR) + "/" + AProgram, "--mix",
                                   AOutput, "--mode", AMode};
  Args.insert(Args.end(), AFiles.begin(), AFiles.end());
  const auto Result = RunProcess(Args);
  return {Result.ExitCode, Result.Output + Result.Errors};
}

size_t CountOf(const std::string &AText, const std::string &AWhat) {
  size_t Count = 0;
  for (size_t At = AText.find(AWhat); At != std::string::npos; At = AText.find(AWhat, At + 1))
    ++Count;
  return Count;
}

// The long file alone is about 2300 RMS; with the short file's tone about 11800.
constexpr double Quiet = 3500, Loud = 7000;

struct TModeCase {
  const char *Mode;
  double Duration;
  // Windows (seconds) of the decoded mix that must be loud, and quiet but
  // not silent (the long file alone).
  std::vector<std::pair<double, double>> LoudWindows, QuietWindows;
};

TEST(AudioMixerTest, Mix_FollowsEndOfFileMode_WhenShorterFileEnds) {
  const std::string Long = LongFile(), Short = ShortFile();
  const TModeCase Cases[] = {
      {"break", 4, {{1.5, 3.5}}, {{0.2, 0.8}}},
      {"silence", 10, {{1.5, 3.5}}, {{4.5, 9.5}}},
      {"repeat", 10, {{1.5, 3.5}, {5.5, 7.5}, {9.2, 9.7}}, {{4.2, 4.8}, {8.2, 8.8}}},
  };
  for (const TModeCase &Case : Cases) {
    SCOPED_TRACE(Case.Mode);
    const std::string Output = Mp3Output(std::string("modes_") + Case.Mode);
    const TMixRun Run = RunMixer(Output, Case.Mode, {Long, Short});
    ASSERT_EQ(Run.ExitCode, 0) << Run.Log;
    EXPECT_NEAR(ProbeDuration(Output), Case.Duration, 0.15);
    const std::vector<int16_t> Samples = DecodeSamples(Output);
    for (const auto &[From, To] : Case.LoudWindows)
      EXPECT_GT(Rms(Samples, From, To), Loud) << From << "-" << To << " s";
    for (const auto &[From, To] : Case.QuietWindows) {
      EXPECT_LT(Rms(Samples, From, To), Quiet) << From << "-" << To << " s";
      EXPECT_GT(Rms(Samples, From, To), 1500) << From << "-" << To << " s";
    }
    EXPECT_NE(Run.Log.find("mixing finished"), std::string::npos) << Run.Log;

    const size_t ShortEnd = Run.Log.find("file reach EOF: " + Short);
    const size_t LongEnd = Run.Log.find("file reach EOF: " + Long);
    ASSERT_NE(ShortEnd, std::string::npos) << Run.Log;
    if (std::string(Case.Mode) == "break") {
      const size_t One = Run.Log.find("one error or EOF");
      EXPECT_NE(One, std::string::npos) << Run.Log;
      EXPECT_GT(One, ShortEnd);
      EXPECT_EQ(LongEnd, std::string::npos);
      EXPECT_EQ(CountOf(Run.Log, "all error or EOF"), 0u);
    } else {
      // The mixer's last note: every file has ended.
      const size_t All = Run.Log.rfind("all error or EOF");
      ASSERT_NE(All, std::string::npos) << Run.Log;
      EXPECT_GT(All, LongEnd);
      EXPECT_EQ(Run.Log.find("file reach EOF: ", All), std::string::npos);
      EXPECT_EQ(Run.Log.find("reopen file: ", All), std::string::npos);
      EXPECT_EQ(CountOf(Run.Log, "one error or EOF"), 0u);
      EXPECT_EQ(CountOf(Run.Log, "reopen file: " + Short),
                std::string(Case.Mode) == "repeat" ? 2u : 0u)
          << Run.Log;
    }
  }
}

TEST(AudioMixerTest, Mix_ScalesByParsedVolume_WhenVolumeTextVaries) {
  const std::string Tone = ToneFixture("mixer_tone_1s", "0.5*sin(2*PI*440*t)", "1");
  const auto Level = [&](const std::string &AVolume) {
    const std::string Output = Mp3Output("volume_" + AVolume);
    const TMixRun Run = RunMixer(Output, "break", {Tone + ":" + AVolume});
    EXPECT_EQ(Run.ExitCode, 0) << Run.Log;
    return Rms(DecodeSamples(Output), 0.2, 0.8);
  };
  const double Full = Level("128");
  ASSERT_GT(Full, 10000); // 0.5 of full scale: about 11600
  const struct {
    const char *Volume;
    double Ratio;
  } Cases[] = {{"abc", 1.0}, {"300", 1.0}, {"64", 0.5}, {"-5", 1.0 / 128}, {"0", 0.0}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Volume);
    const double Measured = Level(Case.Volume);
    if (Case.Ratio == 0)
      EXPECT_LT(Measured, 2.0);
    else
      EXPECT_NEAR(Measured / Full, Case.Ratio, Case.Ratio * 0.1);
  }
}

TEST(AudioMixerTest, Mix_Saturates_WhenTwoFullScaleFilesAdd) {
  // 0.9 of full scale twice: summed with saturation the wave is flattened at
  // full scale for most of each period; wrapped around it would jump to small
  // values of the opposite sign there instead.
  const std::string Full = ToneFixture("mixer_full_1s", "0.9*sin(2*PI*200*t)", "1");
  const std::string Output = Mp3Output("saturated");
  const TMixRun Run = RunMixer(Output, "break", {Full, Full});
  ASSERT_EQ(Run.ExitCode, 0) << Run.Log;
  const std::vector<int16_t> Samples = DecodeSamples(Output);
  size_t Near = 0, Count = 0;
  for (size_t I = 1600; I < 6400 && I < Samples.size(); ++I, ++Count)
    if (std::abs(int(Samples[I])) >= 26000)
      ++Near;
  ASSERT_GT(Count, 0u);
  // Saturated: about 70 % of the samples; wrapped: under 10 %.
  EXPECT_GT(double(Near) / Count, 0.5);
}

TEST(AudioMixerTest, Mix_EndsAtOnce_WhenEveryFileIsEmpty) {
  const std::string Empty = MakeFixture(
      "mixer_empty.wav", {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=stereo", "-t", "0", "-c:a",
                          "pcm_s16le"});
  for (const char *Mode : {"break", "repeat", "silence"}) {
    SCOPED_TRACE(Mode);
    const TMixRun Run = RunMixer(Mp3Output(std::string("empty_") + Mode), Mode, {Empty, Empty});
    EXPECT_EQ(Run.ExitCode, 0) << Run.Log;
    EXPECT_EQ(CountOf(Run.Log, "file reach EOF: " + Empty), 2u) << Run.Log;
    EXPECT_EQ(CountOf(Run.Log, "all error or EOF"), 1u) << Run.Log;
    EXPECT_EQ(CountOf(Run.Log, "reopen file: "), 0u) << Run.Log;
    EXPECT_EQ(CountOf(Run.Log, "one error or EOF"), 0u) << Run.Log;
  }
}

TEST(AudioMixerTest, Mix_FailsWithReason_WhenFileCannotBeLoaded) {
  const std::string Output = Mp3Output("missing");
  const std::string Missing = test::MakeTempFolder("mixer") + "/missing.wav";
  const TMixRun Run = RunMixer(Output, "break", {Missing});
  EXPECT_NE(Run.ExitCode, 0);
  EXPECT_NE(Run.Log.find("failed to load " + Missing), std::string::npos) << Run.Log;
}

// ffmix is the same command line in a program without Qt.
TEST(AudioMixerTest, Ffmix_MixesAsAudioMixerDoes_WithoutLoadingQt) {
  const std::string Long = LongFile(), Short = ShortFile();
  const std::string Windowed = Mp3Output("same_audiomixer"), Plain = Mp3Output("same_ffmix");
  const TMixRun WindowedRun = RunMixer(Windowed, "break", {Long, Short});
  const TMixRun PlainRun = RunMixer(Plain, "break", {Long, Short}, "ffmix");
  ASSERT_EQ(WindowedRun.ExitCode, 0) << WindowedRun.Log;
  ASSERT_EQ(PlainRun.ExitCode, 0) << PlainRun.Log;
  const std::vector<int16_t> Samples = DecodeSamples(Plain);
  EXPECT_GT(Samples.size(), 0u);
  EXPECT_TRUE(Samples == DecodeSamples(Windowed));

  const TMixRun Wrong = RunMixer(Plain, "loud", {Long}, "ffmix");
  EXPECT_EQ(Wrong.ExitCode, 2);
  EXPECT_NE(Wrong.Log.find("usage: ffmix --mix"), std::string::npos) << Wrong.Log;

  const auto Needed = RunProcess({"ldd", std::string(OSTRELIX_BINARY_DIR) + "/ffmix"});
  ASSERT_EQ(Needed.ExitCode, 0);
  EXPECT_EQ(Needed.Output.find("libQt"), std::string::npos) << Needed.Output;
}

TEST(AudioMixerTest, ParseVolumeAndDurationText_FollowTheirRules) {
  const struct {
    const char *Text;
    int32_t Volume;
  } Volumes[] = {{"128", 128}, {"abc", 128}, {"", 128}, {"-5", 1},   {"0", 0},
                 {"300", 128}, {"12x", 128}, {"+7", 7},  {"99999999999", 128}};
  for (const auto &Case : Volumes)
    EXPECT_EQ(TAudioMixerCore::ParseVolume(Case.Text), Case.Volume) << Case.Text;
  EXPECT_EQ(TAudioMixerCore::DurationText(0), "00:00:00.000");
  EXPECT_EQ(TAudioMixerCore::DurationText(3723456789LL), "01:02:03.456");
}

// ---- Playing the mix ----------------------------------------------------------------

// Seconds of 44100 Hz stereo 16-bit audio in a disk-driver file whose
// absolute level exceeds AThreshold in 10 ms blocks.
double LoudSeconds(const std::string &APath, int AThreshold) {
  const std::string Data = test::ReadFile(APath);
  const size_t Block = 441 * 2;
  const int16_t *Samples = reinterpret_cast<const int16_t *>(Data.data());
  const size_t Count = Data.size() / 2;
  size_t Loud = 0;
  for (size_t At = 0; At + Block <= Count; At += Block) {
    int Peak = 0;
    for (size_t I = At; I < At + Block; ++I)
      Peak = std::max(Peak, std::abs(int(Samples[I])));
    if (Peak > AThreshold)
      ++Loud;
  }
  return Loud * 0.01;
}

class AudioMixerPlayTest : public ::testing::Test {
protected:
  void SetUp() override {
    Folder = test::MakeTempFolder("mixerplay");
    Mixer = std::make_unique<TAudioMixerCore>();
    Mixer->Player().SetAudioDriver("disk");
    Mixer->Player().SetVideoDriver("dummy");
    Mixer->OnLog = [this](const std::string &AText) { Log += AText + "\n"; };
    Mixer->OnPlayState = [this](TPlayState AState) { States.push_back(AState); };
  }
  void TearDown() override { Mixer.reset(); }

  std::string DiskFile(const std::string &AName) {
    const std::string Path = Folder + "/" + AName + ".raw";
    setenv("SDL_DISKAUDIOFILE", Path.c_str(), 1);
    return Path;
  }
  bool Ended() const { return std::find(States.begin(), States.end(), psEnd) != States.end(); }

  std::string Folder, Log;
  std::vector<TPlayState> States;
  std::unique_ptr<TAudioMixerCore> Mixer;
};

TEST_F(AudioMixerPlayTest, Play_EndsWithPsEnd_AfterShortestFileInBreakMode) {
  const std::string Short = ToneFixture("play_short", "0.5*sin(2*PI*440*t)", "0.6");
  const std::string Long = ToneFixture("play_long", "0.5*sin(2*PI*660*t)", "3");
  const std::string Disk = DiskFile("break");
  Mixer->SetRows({{"128", Long}, {"128", Short}});
  ASSERT_TRUE(Mixer->StartPlay(0)) << Log;
  ASSERT_TRUE(PumpUntil([&] { return Ended(); })) << Log;
  // The state handler stops the player at the end.
  ASSERT_TRUE(PumpUntil([&] { return Mixer->Player().PlayState() == psStop; })) << Log;
  EXPECT_NE(Log.find("one error or EOF"), std::string::npos) << Log;
  const double Played = LoudSeconds(Disk, 4000);
  EXPECT_GT(Played, 0.45);
  EXPECT_LT(Played, 1.2); // not the 3 s of the long file
}

TEST_F(AudioMixerPlayTest, Play_EndsRunningMixNormallyFirst) {
  // A minute of mix, so that Play comes while it is being written.
  const std::string Minute = ToneFixture("mixer_long_60s", "0.1*sin(2*PI*440*t)", "60");
  const std::string Output = Folder + "/during_play.mp3";
  Mixer->SetRows({{"128", Minute}, {"128", ShortFile()}});
  Mixer->SetReachEOFMode(remSilence);
  bool MixDone = false, TaskFinished = true;
  Mixer->OnTerminate = [&](const TTerminateInfo &AInfo) {
    if (AInfo.TaskIndex < 0)
      MixDone = true;
    else
      TaskFinished = AInfo.Finished;
  };
  ASSERT_TRUE(Mixer->BeginMix()) << Log;
  ASSERT_TRUE(Mixer->StartMixTo(Output)) << Log;
  // Some of it is on disk (the writer flushes in blocks of 32 KB).
  ASSERT_TRUE(PumpUntil([&] { return test::ReadFile(Output).size() >= 32768 || MixDone; }));
  DiskFile("during_mix");
  ASSERT_TRUE(Mixer->StartPlay(0)) << Log;
  ASSERT_TRUE(PumpUntil([&] { return MixDone; })) << Log;
  EXPECT_FALSE(TaskFinished) << "the mix ended before Play stopped it";
  EXPECT_NE(Log.find("mixing finished"), std::string::npos) << Log;
  // An ended MP3: it decodes from start to end without an error.
  const double Duration = ProbeDuration(Output);
  EXPECT_GT(Duration, 1.0) << Log;
  EXPECT_LT(Duration, 59.0) << Log;
  const auto Check = RunProcess({"ffmpeg", "-v", "error", "-i", Output, "-f", "null", "-"});
  EXPECT_EQ(Check.ExitCode, 0);
  EXPECT_EQ(Check.Errors, "");
  // The playback started after the mix stopped.
  EXPECT_TRUE(PumpUntil([&] { return std::count(States.begin(), States.end(), psPlay) > 0; }))
      << Log;
  Mixer->Player().Stop(true);
}

TEST_F(AudioMixerPlayTest, Play_RestartsFromBeginning_WhenPressedAgain) {
  // 0.2 s of silence, then 0.8 s of tone: a second Play hears the whole tone
  // again, not what was left of it.
  const std::string Marked =
      ToneFixture("play_marked", "if(lt(t\\,0.2)\\,0\\,0.5*sin(2*PI*440*t))", "1");
  Mixer->SetRows({{"128", Marked}});
  const std::string First = DiskFile("first");
  ASSERT_TRUE(Mixer->StartPlay(0)) << Log;
  // Well into the tone (the device writes in real time).
  ASSERT_TRUE(PumpUntil([&] { return LoudSeconds(First, 4000) >= 0.4; })) << Log;
  States.clear();
  const std::string Second = DiskFile("second");
  ASSERT_TRUE(Mixer->StartPlay(0)) << Log;
  ASSERT_TRUE(PumpUntil([&] { return Ended(); })) << Log;
  ASSERT_TRUE(PumpUntil([&] { return Mixer->Player().PlayState() == psStop; })) << Log;
  EXPECT_GT(LoudSeconds(Second, 4000), 0.7);
  EXPECT_LT(LoudSeconds(Second, 4000), 1.0);
}

} // namespace
} // namespace ostrelix
