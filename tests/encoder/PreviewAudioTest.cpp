// The audio preview, heard through SDL's "disk" audio driver, which writes
// every played sample to a file: the wave player's buffers and their order,
// its defaults and refusals, and the engine's preview of the encoded audio
// (the same tone and length, pause with the task, dropping instead of waiting
// for a slow device, stopping and destroying while it plays).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EncoderTestSupport.h"
#include "LogLines.h"
#include "encoder/WavePlay.h"
#include "foundation/SDL2Stubs.h"

namespace ostrelix::test {
namespace {

off_t FileSize(const std::string &APath) {
  struct stat St {};
  return stat(APath.c_str(), &St) == 0 ? St.st_size : 0;
}

std::vector<int16_t> ReadSamples(const std::string &APath, off_t AFrom = 0) {
  std::ifstream In(APath, std::ios::binary);
  In.seekg(AFrom);
  std::vector<char> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  std::vector<int16_t> Samples(Bytes.size() / 2);
  std::memcpy(Samples.data(), Bytes.data(), Samples.size() * 2);
  return Samples;
}

// One channel of interleaved 16-bit PCM: the channel with the most energy,
// how many of its samples sound (the device fills what it has not been
// given with exact zeros, which a tone practically never is), and the tone's
// frequency from the zero crossings of those samples taken together.
struct THeard {
  int Channel = -1;
  int64_t ActiveSamples = 0;
  double Frequency = 0;
};

THeard Hear(const std::vector<int16_t> &APcm, int AChannels, int ARate) {
  THeard H;
  const size_t Frames = APcm.size() / size_t(AChannels);
  double Best = -1;
  for (int C = 0; C < AChannels; ++C) {
    double Energy = 0;
    for (size_t I = 0; I < Frames; ++I)
      Energy += double(APcm[I * AChannels + C]) * APcm[I * AChannels + C];
    if (Energy > Best) {
      Best = Energy;
      H.Channel = C;
    }
  }
  int64_t Crossings = 0;
  int16_t Last = 0;
  for (size_t I = 0; I < Frames; ++I) {
    const int16_t S = APcm[I * AChannels + H.Channel];
    if (S == 0)
      continue;
    ++H.ActiveSamples;
    Crossings += Last != 0 && (Last < 0) != (S < 0);
    Last = S;
  }
  if (H.ActiveSamples > 0)
    H.Frequency = double(Crossings) / 2 * ARate / double(H.ActiveSamples);
  return H;
}

// ASeconds of a 440 Hz sine at ARate with AChannels channels (a mono sine
// upmixed: more than two channels carry it in the centre) as WAV.
std::string SineWav(int ARate, int AChannels, int ASeconds) {
  return MakeFixture("preview_sine_" + std::to_string(ARate) + "_" + std::to_string(AChannels) +
                         "_" + std::to_string(ASeconds) + ".wav",
                     {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + std::to_string(ARate),
                      "-t", std::to_string(ASeconds), "-c:a", "pcm_s16le", "-ac",
                      std::to_string(AChannels)});
}

// The number of sample frames of a WAV output, from ffprobe.
int64_t OutputSamples(const std::string &APath) {
  const TProcessResult R =
      RunProcess({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                  "stream=duration_ts", "-of", "csv=p=0", APath});
  return R.ExitCode == 0 ? std::atoll(R.Output.c_str()) : -1;
}

class PreviewAudioTest : public ::testing::Test {
protected:
  void SetUp() override {
    LoadEncoderLibraries();
    ASSERT_TRUE(FFLoader.Load(SDL2)) << FFLoader.LastErrMsg();
    Dir = MakeTempFolder("preview_audio");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    Played = Dir + "/played.raw";
    setenv("SDL_DISKAUDIOFILE", Played.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("SDL_DISKAUDIODELAY");
    unsetenv("SDL_AUDIODRIVER");
    unsetenv("SDL_DISKAUDIOFILE");
  }

  // Builds a task of AInput with the input options AInputOptions, its audio
  // written as 16-bit PCM, with the audio preview on.
  void AddPreviewTask(TFFEncoder &AEncoder, const std::string &AInput,
                      const std::string &AInputOptions, const std::string &AOutput,
                      const std::string &AOutputOptions = "-c:a pcm_s16le") {
    ASSERT_TRUE(AEncoder.LoadAVLib("")) << AEncoder.LastErrMsg();
    ASSERT_EQ(AEncoder.AddTask(AInput, AInputOptions), 0) << AEncoder.LastErrMsg();
    ASSERT_EQ(AEncoder.SetOutput(0, AOutput, AOutputOptions), 0) << AEncoder.LastErrMsg();
    AEncoder.SetPreviewAudio(true);
  }

  // Encodes AInput (no input options: as fast as it goes) into the WAV
  // AOutput with the audio preview on; the run must finish.
  void EncodeWithPreview(const std::string &AInput, const std::string &AOutput) {
    TFFEncoder Encoder;
    TRunRecorder Run;
    Run.Attach(Encoder);
    AddPreviewTask(Encoder, AInput, "", AOutput);
    Encoder.Start(1);
    Run.WaitForFinal();
    ASSERT_EQ(Run.TerminateList().size(), 2u);
    EXPECT_TRUE(Run.TerminateList()[0].Finished) << Run.TerminateList()[0].ExceptionMsg;
  }

  std::string Dir;
  std::string Played;
  TLogLines Logs;
};

// ---- The wave player ---------------------------------------------------------------------------

TEST_F(PreviewAudioTest, WavePlayerOpen_FillsDefaultsOrRefuses_ForEachDesiredFormat) {
  struct Case {
    const char *Name;
    int32_t Freq;
    uint8_t Channels;
    bool Opens;
    int32_t Freq2;
    uint8_t Channels2;
    uint16_t Samples;
    std::string Error;
  };
  const Case Cases[] = {
      {"all defaults", 0, 0, true, 22050, 2, 1024, ""},
      {"44.1 kHz mono", 44100, 1, true, 44100, 1, 2048, ""},
      {"48 kHz 5.1", 48000, 6, true, 48000, 6, 4096, ""},
      {"quad", 8000, 4, true, 8000, 4, 512, ""},
      {"three channels", 44100, 3, false, 0, 0, 0, "3 channels not support."},
      {"eight channels", 44100, 8, false, 0, 0, 0, "8 channels not support."},
  };
  TWavePlayer Player;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TFF_AudioSpec Desired, Obtained;
    Desired.freq = C.Freq;
    Desired.channels = C.Channels;
    ASSERT_EQ(Player.Open(&Desired, &Obtained), C.Opens) << Player.LastErrMsg();
    EXPECT_EQ(Player.Opened(), C.Opens);
    if (!C.Opens) {
      EXPECT_EQ(Player.LastErrMsg(), C.Error);
      continue;
    }
    EXPECT_EQ(Obtained.freq, C.Freq2);
    EXPECT_EQ(Obtained.format, 32784);
    EXPECT_EQ(Obtained.channels, C.Channels2);
    EXPECT_EQ(Obtained.samples, C.Samples);
    EXPECT_EQ(Obtained.silence, 0);
    EXPECT_EQ(Obtained.size, uint32_t(C.Samples) * 2 * C.Channels2);
    // Opened paused, with the four silent buffers waiting on the device.
    EXPECT_TRUE(Player.Paused());
    EXPECT_EQ(Player.PlayedBuffers(), 0);
    Player.Close();
    EXPECT_FALSE(Player.Opened());
  }
}

TEST_F(PreviewAudioTest, WavePlayerOpen_FailsWithNoDevicesText_WhenSDLHasNoAudioDriver) {
  setenv("SDL_AUDIODRIVER", "no_such_driver", 1);
  TWavePlayer Player;
  TFF_AudioSpec Desired, Obtained;
  EXPECT_FALSE(Player.Open(&Desired, &Obtained));
  EXPECT_EQ(Player.LastErrMsg(), "No wave audio playing devices found.");
  EXPECT_FALSE(Player.Opened());
}

// The fill callback numbers every buffer it fills; the device must play the
// four silent buffers, then each filled one whole and in order, and nothing
// while paused.
TEST_F(PreviewAudioTest, WavePlayer_PlaysFilledBuffersInOrderAndNothingWhilePaused) {
  struct TFill {
    std::atomic<int> Count{0};
    static void Fill(void *AUser, uint8_t *ABuffer, int ALength) {
      auto *Self = static_cast<TFill *>(AUser);
      const int16_t Value = int16_t(1000 + ++Self->Count);
      auto *Samples = reinterpret_cast<int16_t *>(ABuffer);
      for (int I = 0; I < ALength / 2; ++I)
        Samples[I] = Value;
    }
  } Fill;
  TWavePlayer Player;
  TFF_AudioSpec Desired, Obtained;
  Desired.freq = 8000;
  Desired.channels = 1;
  Desired.callback = &TFill::Fill;
  Desired.userdata = &Fill;
  ASSERT_TRUE(Player.Open(&Desired, &Obtained)) << Player.LastErrMsg();
  EXPECT_EQ(Fill.Count, 0); // nothing is asked for before the device plays
  Player.Resume();
  WaitServing([&] { return Player.PlayedBuffers() >= 8; });
  Player.Pause();
  EXPECT_TRUE(Player.Paused());
  const int64_t AtPause = Player.PlayedBuffers();
  const off_t SizeAtPause = FileSize(Played);
  // The device writes silence while paused; none of the numbered buffers.
  WaitServing([&] { return FileSize(Played) > SizeAtPause + 8 * 1024; });
  EXPECT_EQ(Player.PlayedBuffers(), AtPause);
  Player.Resume();
  WaitServing([&] { return Player.PlayedBuffers() >= AtPause + 4; });
  Player.Close();

  const std::vector<int16_t> Pcm = ReadSamples(Played);
  std::vector<int16_t> Order; // the buffer numbers as heard, once per run of samples
  std::vector<int> RunLength;
  for (int16_t S : Pcm) {
    if (S == 0)
      continue;
    if (Order.empty() || Order.back() != S) {
      Order.push_back(S);
      RunLength.push_back(0);
    }
    ++RunLength.back();
  }
  ASSERT_GE(Order.size(), 8u);
  for (size_t I = 0; I < Order.size(); ++I) {
    EXPECT_EQ(Order[I], 1001 + int(I)) << "buffer " << I;
    // Whole, never split; the last one may have been cut by Close.
    if (I + 1 < Order.size()) {
      EXPECT_EQ(RunLength[I], int(Obtained.samples)) << "buffer " << I;
    }
  }
  // The pause came between two buffers heard in order: nothing was lost.
  EXPECT_LE(int64_t(Order.size()), Fill.Count.load());
}

// ---- The engine's audio preview ------------------------------------------------------------------

TEST_F(PreviewAudioTest, PreviewAudio_LogsWaveOpenFailureAndEncodesAll_WithoutAudioDevice) {
  setenv("SDL_AUDIODRIVER", "no_such_driver", 1);
  const std::string Input = SineWav(44100, 2, 1);
  const std::string Output = Dir + "/out.wav";
  EncodeWithPreview(Input, Output);
  EXPECT_TRUE(Logs.Has("WaveOpen() failed: No wave audio playing devices found.", llError));
  EXPECT_EQ(Logs.Count("WaveOpen() failed: "), 1); // preview off for the rest of the run
  EXPECT_EQ(OutputSamples(Output), 44100);
}

// With frame-rate emulation every converted frame is queued: the device
// plays the encoded tone whole, in the player's channel count (a source of
// 1, 2, 4 or 6 channels keeps its count, any other becomes stereo). The
// stereo run is paused on the way: the device plays nothing of the tone
// meanwhile and nothing is lost.
TEST_F(PreviewAudioTest, PreviewAudio_PlaysTheEncodedTone_WithRateEmulation) {
  struct Case {
    int Rate;
    int Channels;
    int PlayerChannels;
    int BufferSamples;
    bool PauseOnTheWay;
  };
  const Case Cases[] = {
      {44100, 2, 2, 2048, true},
      {48000, 6, 6, 4096, false},
      {44100, 3, 2, 2048, false},
  };
  // The device runs faster than real time (a buffer every 20 ms), so it
  // never lags behind the real-time encode however busy the machine is: it
  // plays silence when it has nothing, and nothing is dropped.
  setenv("SDL_DISKAUDIODELAY", "20", 1);
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::to_string(C.Channels) + " channels");
    const std::string Input = SineWav(C.Rate, C.Channels, 2);
    const std::string Output = Dir + "/out" + std::to_string(C.Channels) + ".wav";
    Played = Dir + "/played" + std::to_string(C.Channels) + ".raw";
    setenv("SDL_DISKAUDIOFILE", Played.c_str(), 1);
    TFFEncoder Encoder;
    TRunRecorder Run;
    Run.Attach(Encoder);
    AddPreviewTask(Encoder, Input, "-re", Output);
    Encoder.Start(1);
    if (C.PauseOnTheWay) {
      // Pause once the tone is heard.
      WaitServing([&] {
        const std::vector<int16_t> Pcm = ReadSamples(Played);
        return std::any_of(Pcm.begin(), Pcm.end(), [](int16_t S) { return std::abs(S) > 1000; }) ||
               Run.Final.load();
      });
      Encoder.Pause();
      // What the device had taken before the pause is written out first.
      const off_t AtPause = FileSize(Played);
      WaitServing([&] { return FileSize(Played) > AtPause + 4 * 8192; });
      const off_t Quiet = FileSize(Played);
      WaitServing([&] { return FileSize(Played) > Quiet + 8 * 8192; });
      const std::vector<int16_t> WhilePaused = ReadSamples(Played, Quiet);
      EXPECT_TRUE(std::all_of(WhilePaused.begin(), WhilePaused.begin() + 8 * 4096,
                              [](int16_t S) { return S == 0; }))
          << "the device played while the task was paused";
      Encoder.Resume();
    }
    Run.WaitForFinal();
    ASSERT_EQ(Run.TerminateList().size(), 2u);
    EXPECT_TRUE(Run.TerminateList()[0].Finished) << Run.TerminateList()[0].ExceptionMsg;
    EXPECT_EQ(Logs.Count("WaveOpen() failed: "), 0);

    const int64_t Encoded = OutputSamples(Output);
    EXPECT_EQ(Encoded, 2 * C.Rate);
    const std::vector<int16_t> Pcm = ReadSamples(Played);
    ASSERT_EQ(Pcm.size() % size_t(C.PlayerChannels), 0u);
    const THeard Heard = Hear(Pcm, C.PlayerChannels, C.Rate);
    EXPECT_NEAR(Heard.Frequency, 440, 5);
    EXPECT_NEAR(double(Heard.ActiveSamples), double(Encoded), C.BufferSamples);
    if (C.Channels != C.PlayerChannels) {
      EXPECT_EQ(Logs.Count("need resample " + std::to_string(C.Rate) + " Hz s16 " +
                           std::to_string(C.Channels) + " channels to " + std::to_string(C.Rate) +
                           " Hz s16 " + std::to_string(C.PlayerChannels) + " channels"),
                1);
    }
  }
}

// Without frame-rate emulation the encode runs far ahead of the device: the
// engine drops preview audio instead of waiting, and the run ends at its own
// pace with the whole output.
TEST_F(PreviewAudioTest, PreviewAudio_DropsInsteadOfWaiting_WhenDeviceLags) {
  const std::string Input = SineWav(44100, 2, 20);
  const std::string Output = Dir + "/out.wav";
  EncodeWithPreview(Input, Output);
  EXPECT_EQ(OutputSamples(Output), 20 * 44100);
  const THeard Heard = Hear(ReadSamples(Played), 2, 44100);
  // Heard in part only: the device could not have played 20 s already.
  EXPECT_LT(Heard.ActiveSamples, 10 * 44100);
}

// Stopping or destroying the encoder while the device plays ends the run and
// the refill thread without touching freed state (the sanitizer passes run
// this).
TEST_F(PreviewAudioTest, StopOrDestroy_EndsCleanly_WhileWavePlayerPlays) {
  const std::string Input = ThreeSecondMp4Fixture();
  for (const bool Destroy : {false, true}) {
    SCOPED_TRACE(Destroy ? "destroyed" : "stopped");
    const std::string Output = Dir + (Destroy ? "/destroyed.mkv" : "/stopped.mkv");
    auto Encoder = std::make_unique<TFFEncoder>();
    TRunRecorder Run;
    Run.Attach(*Encoder);
    AddPreviewTask(*Encoder, Input, "-re", Output, "-c:v mpeg4 -c:a pcm_s16le");
    Encoder->SetPreviewVideo(true); // no window toolkit here: logged, no window
    const off_t Before = FileSize(Played);
    Encoder->Start(1);
    WaitServing([&] { return FileSize(Played) > Before + 16 * 8192; });
    if (!Destroy) {
      Encoder->Stop(true);
      Run.WaitForFinal();
      ASSERT_EQ(Run.TerminateList().size(), 2u);
      EXPECT_FALSE(Run.TerminateList()[0].Exception) << Run.TerminateList()[0].ExceptionMsg;
    }
    Encoder.reset();
    EXPECT_TRUE(Probe(Output).Readable);
    EXPECT_EQ(Logs.Count("The preview window is not available"), Destroy ? 2 : 1); // once a run
  }
}

} // namespace
} // namespace ostrelix::test
