// The ffplayer tool run as a process on SDL's "disk" audio driver, which
// writes the played samples to a file, and its dummy video driver: the tone
// it plays, its speed, pitch and volume, the states it prints and its exit
// codes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "ChildProcess.h"
#include "PlayerRecorder.h"

namespace ostrelix {
namespace {

using test::RunProcess;

const std::string Tool = std::string(OSTRELIX_BINARY_DIR) + "/ffplayer";

// What the played samples sound like: the stretch that is not silence, its
// frequency (from the crossings of zero) and its loudest sample.
struct TTone {
  double SoundSeconds = 0;
  double Frequency = 0;
  int Peak = 0;
};

// AData: interleaved signed 16-bit samples of AChannels at ARate.
TTone MeasureTone(const std::string &AData, int AChannels, int ARate) {
  const auto *Samples = reinterpret_cast<const int16_t *>(AData.data());
  const size_t Frames = AData.size() / (2 * size_t(AChannels));
  const auto Left = [&](size_t AFrame) { return int(Samples[AFrame * AChannels]); };
  size_t First = Frames, Last = 0;
  for (size_t I = 0; I < Frames; ++I)
    if (std::abs(Left(I)) > 200) {
      First = std::min(First, I);
      Last = I;
    }
  TTone Tone;
  if (First >= Last)
    return Tone;
  int Crossings = 0;
  bool Positive = Left(First) >= 0;
  for (size_t I = First; I <= Last; ++I) {
    const int S = Left(I);
    Tone.Peak = std::max(Tone.Peak, std::abs(S));
    // A little hysteresis keeps noise near zero from counting twice.
    if ((Positive && S < -50) || (!Positive && S > 50)) {
      Positive = !Positive;
      ++Crossings;
    }
  }
  Tone.SoundSeconds = double(Last - First + 1) / ARate;
  Tone.Frequency = Crossings / 2.0 / Tone.SoundSeconds;
  return Tone;
}

class FFPlayerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    FSine = test::MakeFixture("ffplayer_sine_1k.wav",
                              {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=44100", "-t",
                               "2", "-ac", "2", "-c:a", "pcm_s16le"});
  }
  void SetUp() override {
    ASSERT_FALSE(test::ReadFile(Tool).empty()) << Tool << " is missing: build the ffplayer target";
    FFolder = test::MakeTempFolder("ffplayer");
    FOutput = FFolder + "/played.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", FOutput.c_str(), 1);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
  }
  void TearDown() override {
    unsetenv("SDL_AUDIODRIVER");
    unsetenv("SDL_DISKAUDIOFILE");
    unsetenv("SDL_VIDEODRIVER");
  }

  // Plays the sine with the extra options and measures what was written.
  TTone PlaySine(const std::vector<std::string> &AOptions) {
    std::vector<std::string> Args{Tool, "-nodisp"};
    Args.insert(Args.end(), AOptions.begin(), AOptions.end());
    Args.push_back(FSine);
    const test::TProcessResult Result = RunProcess(Args);
    EXPECT_EQ(Result.ExitCode, 0) << Result.Errors;
    EXPECT_NE(Result.Output.find("psPlay"), std::string::npos) << Result.Output;
    EXPECT_NE(Result.Output.find("psEnd"), std::string::npos) << Result.Output;
    return MeasureTone(test::ReadFile(FOutput), 2, 44100);
  }

  static inline std::string FSine;
  std::string FFolder;
  std::string FOutput;
};

// The samples of a WAV file's data chunk.
std::string WaveData(const std::string &APath) {
  const std::string File = test::ReadFile(APath);
  const size_t Data = File.find("data");
  if (Data == std::string::npos || Data + 8 > File.size())
    return {};
  return File.substr(Data + 8);
}

TEST_F(FFPlayerTest, Sine_PlaysAsLoudAt1kHzForItsLength_WithDefaults) {
  const TTone Source = MeasureTone(WaveData(FSine), 2, 44100);
  ASSERT_GT(Source.Peak, 1000);
  const TTone Tone = PlaySine({});
  EXPECT_NEAR(Tone.Frequency, 1000, 10);
  EXPECT_NEAR(Tone.SoundSeconds, Source.SoundSeconds, 0.1);
  EXPECT_NEAR(Tone.Peak, Source.Peak, 2);
}

TEST_F(FFPlayerTest, Pitch_RaisesTheToneBy1_5_WhenPitchIs1_5) {
  const TTone Tone = PlaySine({"-pitch", "1.5"});
  EXPECT_NEAR(Tone.Frequency, 1500, 30);
  EXPECT_NEAR(Tone.SoundSeconds, 2.0, 0.15);
}

TEST_F(FFPlayerTest, Speed_HalvesThePlayingTimeAtTheSameTone_WhenSpeedIs2) {
  const TTone Tone = PlaySine({"-speed", "2.0"});
  EXPECT_NEAR(Tone.Frequency, 1000, 20);
  EXPECT_NEAR(Tone.SoundSeconds, 1.0, 0.15);
}

// Tempo and pitch changes play the whole audio: the tempo and pitch stage
// is flushed at the end of the stream, and the end of playback waits until
// the audio output has played out. The sounding length is the input's
// length scaled by the speed, within one device buffer (2048 samples).
TEST_F(FFPlayerTest, WholeAudio_PlaysToTheLastDeviceBuffer_WithPitchOrSpeed) {
  const TTone Source = MeasureTone(WaveData(FSine), 2, 44100);
  const double Buffer = 2048.0 / 44100;
  const struct {
    std::vector<std::string> Options;
    double Scale;
  } Cases[] = {
      {{}, 1.0},
      {{"-pitch", "1.5"}, 1.0},
      {{"-speed", "2"}, 0.5},
  };
  for (const auto &Case : Cases) {
    const TTone Tone = PlaySine(Case.Options);
    EXPECT_NEAR(Tone.SoundSeconds, Source.SoundSeconds * Case.Scale, Buffer)
        << (Case.Options.empty() ? "plain" : Case.Options[0]);
  }
}

TEST_F(FFPlayerTest, Volume_HalvesTheAmplitude_WhenVolumeIs64) {
  const TTone Full = PlaySine({});
  const TTone Half = PlaySine({"-volume", "64"});
  ASSERT_GT(Full.Peak, 0);
  EXPECT_NEAR(double(Half.Peak) / Full.Peak, 0.5, 0.02);
  EXPECT_NEAR(Half.Frequency, 1000, 10);
}

TEST_F(FFPlayerTest, VideoFile_PlaysToItsEndAndPrintsStates_WithDummyVideoDriver) {
  const std::string File = test::ShortAVFixture();
  const test::TProcessResult Result = RunProcess({Tool, File});
  EXPECT_EQ(Result.ExitCode, 0) << Result.Errors;
  const size_t Play = Result.Output.find("psPlay");
  const size_t End = Result.Output.find("psEnd");
  ASSERT_NE(Play, std::string::npos) << Result.Output;
  ASSERT_NE(End, std::string::npos) << Result.Output;
  EXPECT_LT(Play, End);
  EXPECT_NE(Result.Output.find("position: "), std::string::npos) << Result.Output;
}

TEST_F(FFPlayerTest, Exit_IsNonZeroWithAMessage_WhenInputIsNoMediaOrArgumentsAreWrong) {
  std::string Noise(64 * 1024, '\0');
  std::mt19937 Random(7);
  for (char &C : Noise)
    C = char(Random());
  const std::string Junk = FFolder + "/noise.bin";
  test::WriteFile(Junk, Noise);
  const struct {
    std::vector<std::string> Args;
    const char *Message;
  } Cases[] = {
      {{Tool, Junk}, "ffplayer: "},
      {{Tool, FFolder + "/missing.mp4"}, "ffplayer: "},
      {{Tool}, "usage: ffplayer"},
      {{Tool, "-volume", "200", FSine}, "invalid value \"200\" for -volume"},
      {{Tool, "-speed"}, "missing value for -speed"},
      {{Tool, "-bogus", FSine}, "unknown option -bogus"},
  };
  for (const auto &Case : Cases) {
    const test::TProcessResult Result = RunProcess(Case.Args);
    EXPECT_NE(Result.ExitCode, 0) << Case.Message;
    EXPECT_NE(Result.Errors.find(Case.Message), std::string::npos) << Result.Errors;
  }
}

// SIGTERM (and SIGINT) stop playback like "q": the player's stop runs, its
// last state is printed and the tool exits normally. SDL is started without
// its own signal handlers, which would have turned the signal into a quit
// event that a process not waiting for one never sees.
TEST_F(FFPlayerTest, Signal_StopsPlaybackAndExitsNormally_WhenTermOrInt) {
  for (const int Signal : {SIGTERM, SIGINT}) {
    test::TChildProcess Child;
    ASSERT_TRUE(Child.Start({Tool, "-nodisp", "-loop", FSine}));
    ASSERT_TRUE(Child.WaitForOutput("psPlay", 30)) << Child.Output << Child.Errors;
    Child.Signal(Signal);
    EXPECT_EQ(Child.Wait(30), 0) << "signal " << Signal << "\n" << Child.Errors;
    const size_t Stop = Child.Output.rfind("psStop");
    ASSERT_NE(Stop, std::string::npos) << Child.Output;
    EXPECT_EQ(Child.Output.find("ps", Stop + 1), std::string::npos) << Child.Output;
  }
}

} // namespace
} // namespace ostrelix
