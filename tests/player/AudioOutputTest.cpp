// The player's audio output, heard through SDL's "disk" audio driver, which
// writes every played sample to a file: frequency, volume, mute, pitch and
// speed of what was played, the device's buffer sizes and fallbacks, 5.1
// input, the audio hook and stopping with work in flight.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "PlayerTestSupport.h"

namespace ostrelix {
namespace {

using test::PumpUntil;

class TAudioPlayer : public TFFBasePlayer {
public:
  // The playback threads make virtual calls until playback stops.
  ~TAudioPlayer() override { StopForDestruction(); }
  TAudioPlayer() {
    SetAudioDriver("disk");
    SetVideoDriver("dummy");
    SetTriggerEventInMainThread(false);
  }
  TVideoState *State() const { return FVideoState; }
  SDL_AudioDeviceID DeviceID() const { return FAudioDeviceID; }
  using TFFBasePlayer::AudioCallback;
};

// 44100 Hz stereo (or AChannels at ARate) 440 Hz sine of ASeconds as PCM.
std::string SineFixture(int ARate, int AChannels, const std::string &ASeconds) {
  return test::MakeFixture("audio_sine_" + std::to_string(ARate) + "_" + std::to_string(AChannels) +
                               "_" + ASeconds + ".wav",
                           {"-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=" + std::to_string(ARate), "-t",
                            ASeconds, "-c:a", "pcm_s16le", "-ac", std::to_string(AChannels)});
}

// Video with 5.1 audio at 48000 Hz; the sine sits in the centre channel.
std::string FiveOneFixture() {
  return test::MakeFixture("audio_av_51.mp4",
                           {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-f", "lavfi",
                            "-i", "sine=frequency=440:sample_rate=48000", "-t", "1", "-c:v",
                            "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "6"});
}

off_t FileSize(const std::string &APath) {
  struct stat St {};
  return stat(APath.c_str(), &St) == 0 ? St.st_size : 0;
}

// The samples of one channel of interleaved 16-bit PCM.
std::vector<int16_t> ChannelOf(const std::string &ABytes, int AChannels, int AChannel) {
  std::vector<int16_t> Samples;
  const size_t Frames = ABytes.size() / (2 * size_t(AChannels));
  for (size_t I = 0; I < Frames; ++I) {
    int16_t S;
    std::memcpy(&S, ABytes.data() + (I * AChannels + AChannel) * 2, 2);
    Samples.push_back(S);
  }
  return Samples;
}

// What was heard. A busy machine may starve the device for a moment, which
// then plays a short silence: lengths count loud windows only, and the
// frequency comes from the longest loud run.
struct THeard {
  size_t First = 0; // first loud sample
  size_t Last = 0;  // one past the last loud sample
  size_t Loud = 0;  // samples in loud 5 ms windows
  size_t Length() const { return Last - First; }
  double Frequency = 0; // from rising zero crossings in the middle of the longest run
  int Peak = 0;         // there
};

THeard Listen(const std::vector<int16_t> &ASamples, int ARate) {
  THeard H;
  const auto IsLoud = [](int16_t S) { return std::abs(int(S)) > 200; };
  while (H.First < ASamples.size() && !IsLoud(ASamples[H.First]))
    ++H.First;
  H.Last = ASamples.size();
  while (H.Last > H.First && !IsLoud(ASamples[H.Last - 1]))
    --H.Last;
  const size_t Window = size_t(ARate) / 200;
  size_t RunStart = 0;
  size_t BestStart = 0;
  size_t BestEnd = 0;
  for (size_t W = 0; W + Window <= ASamples.size(); W += Window) {
    const bool Loud =
        std::any_of(ASamples.begin() + long(W), ASamples.begin() + long(W + Window), IsLoud);
    if (!Loud) {
      RunStart = W + Window;
      continue;
    }
    H.Loud += Window;
    if (W + Window - RunStart > BestEnd - BestStart) {
      BestStart = RunStart;
      BestEnd = W + Window;
    }
  }
  if (BestEnd - BestStart < size_t(ARate) / 20)
    return H;
  const size_t From = BestStart + (BestEnd - BestStart) / 10;
  const size_t To = BestEnd - (BestEnd - BestStart) / 10;
  size_t FirstCrossing = 0;
  size_t LastCrossing = 0;
  int Crossings = 0;
  for (size_t I = From + 1; I < To; ++I) {
    H.Peak = std::max(H.Peak, std::abs(int(ASamples[I])));
    if (ASamples[I - 1] < 0 && ASamples[I] >= 0) {
      if (!Crossings)
        FirstCrossing = I;
      LastCrossing = I;
      ++Crossings;
    }
  }
  if (Crossings > 1)
    H.Frequency = (Crossings - 1) * double(ARate) / double(LastCrossing - FirstCrossing);
  return H;
}

class AudioOutputTest : public ::testing::Test {
protected:
  void SetUp() override {
    test::LoadPlayerLibraries();
    Folder = test::MakeTempFolder("audio");
    Player = std::make_unique<TAudioPlayer>();
  }
  void TearDown() override { Player.reset(); }

  // Opens AInput with the device writing to a new file; its path.
  std::string OpenToFile(const std::string &AInput, const std::string &AName) {
    const std::string Path = Folder + "/" + AName + ".raw";
    setenv("SDL_DISKAUDIOFILE", Path.c_str(), 1);
    EXPECT_TRUE(Player->Open(AInput)) << Player->LastErrMsg();
    return Path;
  }

  // Waits until every decoded frame has been played and a few device
  // buffers of silence followed; then stops.
  void PlayToEnd(const std::string &APath) {
    TVideoState *is = Player->State();
    ASSERT_NE(is, nullptr);
    ASSERT_TRUE(PumpUntil(
        [&] { return is->auddec.finished == is->audioq.serial && is->sampq.NbRemaining() == 0; }));
    const off_t AtEnd = FileSize(APath);
    ASSERT_TRUE(PumpUntil([&] { return FileSize(APath) > AtEnd + 4 * is->audio_hw_buf_size; }));
    Player->Stop(true);
  }

  std::string Folder;
  test::TLogLines Logs;
  std::unique_ptr<TAudioPlayer> Player;
};

TEST_F(AudioOutputTest, AudioCallback_PlaysWhatSettingsAsk_ForVolumeMuteAndPitch) {
  struct TCase {
    const char *Name;
    int Volume;
    bool Mute;
    float Pitch;
    double Frequency; // 0: silence
    double PeakRatio;
  };
  const TCase Cases[] = {
      {"unchanged", 128, false, 1.0f, 440, 1.0},
      {"half volume", 64, false, 1.0f, 440, 0.5},
      {"muted", 128, true, 1.0f, 0, 0},
      {"pitch 1.5", 128, false, 1.5f, 660, 1.0},
  };
  const std::string Input = SineFixture(44100, 2, "1");
  int ReferencePeak = 0;
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    Player->SetAudioVolume(C.Volume);
    Player->SetMute(C.Mute);
    Player->SetAudioPitch(C.Pitch);
    const std::string Path = OpenToFile(Input, C.Name);
    TVideoState *is = Player->State();
    ASSERT_NE(is, nullptr);
    ASSERT_EQ(is->audio_tgt.freq, 44100);
    ASSERT_EQ(is->audio_tgt.channels, 2);
    PlayToEnd(Path);
    const std::string Bytes = test::ReadFile(Path);
    ASSERT_GT(Bytes.size(), 44100u * 4 / 2);
    for (int Channel : {0, 1}) {
      const THeard H = Listen(ChannelOf(Bytes, 2, Channel), 44100);
      if (C.Frequency == 0) {
        EXPECT_EQ(H.Loud, 0u);
        EXPECT_EQ(Bytes.find_first_not_of('\0'), std::string::npos);
        continue;
      }
      EXPECT_NEAR(H.Frequency, C.Frequency, C.Frequency * 0.02);
      // One second was played, however it was changed.
      EXPECT_NEAR(double(H.Loud), 44100, 44100 * 0.1);
      if (!ReferencePeak)
        ReferencePeak = H.Peak;
      EXPECT_NEAR(double(H.Peak) / ReferencePeak, C.PeakRatio, 0.05);
    }
  }
}

TEST_F(AudioOutputTest, AudioCallback_KeepsAudioClockRunning_WhenMuted) {
  Player->SetMute(true);
  OpenToFile(SineFixture(44100, 2, "1"), "muted_clock");
  TVideoState *is = Player->State();
  ASSERT_NE(is, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return is->audclk.Get() > 0.5; }));
  EXPECT_EQ(is->audclk.serial, is->audioq.serial);
}

TEST_F(AudioOutputTest, PlaybackSpeed_HalvesPlayingTime_WithAndWithoutSoundTouch) {
  ASSERT_GT(SoundTouchVersionId, 0) << "SoundTouch not loaded";
  const std::string Input = SineFixture(44100, 2, "2");
  const std::string Normal = OpenToFile(Input, "normal");
  PlayToEnd(Normal);
  const THeard N = Listen(ChannelOf(test::ReadFile(Normal), 2, 0), 44100);
  EXPECT_NEAR(double(N.Loud), 2 * 44100, 44100 * 0.1);
  struct TCase {
    bool SoundTouch;
    double Frequency; // SoundTouch keeps the pitch; dropping samples raises it
  };
  for (const TCase &C : {TCase{true, 440}, TCase{false, 880}}) {
    SCOPED_TRACE(C.SoundTouch);
    // Speed changes the audio only when the external clock leads.
    Player->SetSyncType(stExternal);
    Player->SetPlaybackSpeed(2.0);
    Player->SetUseSoundTouch(C.SoundTouch);
    const std::string Fast = OpenToFile(Input, C.SoundTouch ? "fast" : "fast_resampled");
    PlayToEnd(Fast);
    const THeard F = Listen(ChannelOf(test::ReadFile(Fast), 2, 0), 44100);
    EXPECT_NEAR(double(F.Loud) / N.Loud, 0.5, 0.06);
    EXPECT_NEAR(F.Frequency, C.Frequency, C.Frequency * 0.02);
  }
}

TEST_F(AudioOutputTest, AudioCallback_PlaysSilence_WhileOpenedPaused) {
  const std::string Path = Folder + "/paused.raw";
  setenv("SDL_DISKAUDIOFILE", Path.c_str(), 1);
  ASSERT_TRUE(Player->Open(SineFixture(44100, 2, "1"), 0, true)) << Player->LastErrMsg();
  TVideoState *is = Player->State();
  ASSERT_NE(is, nullptr);
  // Several device buffers go by while the frame queue is full.
  ASSERT_TRUE(PumpUntil([&] {
    return is->sampq.NbRemaining() == is->sampq.max_size &&
           FileSize(Path) > 8 * is->audio_hw_buf_size;
  }));
  const size_t BufferSize = size_t(is->audio_hw_buf_size);
  // Stopping does not resume: the file stays silent to its end.
  Player->Stop(true);
  const std::string Bytes = test::ReadFile(Path);
  EXPECT_GT(Bytes.size(), 8 * BufferSize);
  EXPECT_EQ(Bytes.find_first_not_of('\0'), std::string::npos);
}

// Stopping a paused playback keeps it silent: nothing loud reaches the
// device after the pause took effect (the block the device was playing
// when Pause returned may still end), also while it stops.
TEST_F(AudioOutputTest, Stop_PlaysNothingMore_AfterPause) {
  const std::string Path = OpenToFile(SineFixture(44100, 2, "3"), "pause_stop");
  TVideoState *is = Player->State();
  ASSERT_NE(is, nullptr);
  const size_t BufferSize = size_t(is->audio_hw_buf_size);
  ASSERT_TRUE(PumpUntil([&] { return size_t(FileSize(Path)) > 10 * BufferSize; }));
  Player->Pause();
  ASSERT_TRUE(Player->Paused());
  const size_t AtPause = size_t(FileSize(Path));
  // Silence goes on being written while paused.
  ASSERT_TRUE(PumpUntil([&] { return size_t(FileSize(Path)) > AtPause + 6 * BufferSize; }));
  Player->Stop(true);
  const std::string Bytes = test::ReadFile(Path);
  ASSERT_GT(Bytes.size(), AtPause + 4 * BufferSize);
  const std::string Before = Bytes.substr(0, AtPause);
  EXPECT_NE(Before.find_first_not_of('\0'), std::string::npos) << "nothing was played";
  const std::string After = Bytes.substr(AtPause + 2 * BufferSize);
  EXPECT_EQ(After.find_first_not_of('\0'), std::string::npos)
      << "loud at byte " << AtPause + 2 * BufferSize + After.find_first_not_of('\0') << " of "
      << Bytes.size();
}

TEST_F(AudioOutputTest, OpenAudioOutput_SizesDeviceBufferByRate_ForWantedRates) {
  struct TCase {
    int Rate;
    int Channels;
    int Samples;
  };
  for (const TCase &C : {TCase{44100, 2, 2048}, TCase{8000, 1, 512}}) {
    SCOPED_TRACE(C.Rate);
    OpenToFile(SineFixture(C.Rate, C.Channels, "1"), "rate_" + std::to_string(C.Rate));
    TVideoState *is = Player->State();
    ASSERT_NE(is, nullptr);
    EXPECT_EQ(is->audio_tgt.freq, C.Rate);
    EXPECT_EQ(is->audio_tgt.channels, C.Channels);
    EXPECT_EQ(is->audio_hw_buf_size, C.Samples * 2 * C.Channels);
    EXPECT_NE(Player->DeviceID(), 0u);
    Player->Stop(true);
    EXPECT_EQ(Player->DeviceID(), 0u);
  }
  EXPECT_EQ(Logs.Count("Current audio device [SDL audio id "), 2);
}

// The disk driver takes the device name as the file to write; in a folder
// that does not exist SDL refuses every attempt, so the log shows the whole
// order in which the output tries channel counts and rates.
TEST_F(AudioOutputTest, OpenAudioOutput_TriesFewerChannelsThenNextRate_WhenDeviceRefuses) {
  Player->SetDisableVideo(true);
  Player->SetAudioDevice(Folder + "/no such folder/refused.raw");
  EXPECT_FALSE(Player->Open(FiveOneFixture()));
  const std::vector<std::string> Tried = Logs.Matching("SDL_OpenAudio (");
  const std::vector<std::string> Expected = {
      "SDL_OpenAudio (6 channels, 48000 Hz)", "SDL_OpenAudio (4 channels, 48000 Hz)",
      "SDL_OpenAudio (2 channels, 48000 Hz)", "SDL_OpenAudio (1 channels, 48000 Hz)",
      "SDL_OpenAudio (6 channels, 44100 Hz)", "SDL_OpenAudio (4 channels, 44100 Hz)",
      "SDL_OpenAudio (2 channels, 44100 Hz)", "SDL_OpenAudio (1 channels, 44100 Hz)"};
  ASSERT_EQ(Tried.size(), Expected.size());
  for (size_t I = 0; I < Expected.size(); ++I)
    EXPECT_NE(Tried[I].find(Expected[I]), std::string::npos) << Tried[I];
  EXPECT_EQ(Logs.Count("No more combinations to try, audio open failed"), 1);
  EXPECT_EQ(Player->DeviceID(), 0u);
}

TEST_F(AudioOutputTest, Open_PlaysSixChannelsAndQueuesRisingPictures_ForFiveOneInput) {
  const std::string Path = OpenToFile(FiveOneFixture(), "five_one");
  TVideoState *is = Player->State();
  ASSERT_NE(is, nullptr);
  ASSERT_GE(is->audio_stream, 0);
  ASSERT_GE(is->video_stream, 0);
  EXPECT_EQ(is->audio_tgt.channels, 6);
  EXPECT_EQ(is->audio_tgt.freq, 48000);
  EXPECT_EQ(Logs.Count("SDL_OpenAudio ("), 0);
  // Nothing shows the pictures here: take them from the queue.
  std::vector<double> Times;
  ASSERT_TRUE(PumpUntil([&] {
    while (is->pictq.NbRemaining() > 0) {
      Times.push_back(is->pictq.Peek()->pts);
      is->pictq.Next();
    }
    return is->viddec.finished == is->videoq.serial && is->auddec.finished == is->audioq.serial &&
           is->sampq.NbRemaining() == 0;
  }));
  EXPECT_EQ(Times.size(), 25u);
  for (size_t I = 1; I < Times.size(); ++I)
    EXPECT_GT(Times[I], Times[I - 1]);
  PlayToEnd(Path);
  const std::string Bytes = test::ReadFile(Path);
  const THeard Centre = Listen(ChannelOf(Bytes, 6, 2), 48000);
  EXPECT_NEAR(Centre.Frequency, 440, 440 * 0.02);
  EXPECT_NEAR(double(Centre.Loud), 48000, 48000 * 0.1);
}

TEST_F(AudioOutputTest, AudioCallback_ZeroesRestOfBuffer_WhenQueueAbortsMidBuffer) {
  OpenToFile(SineFixture(44100, 2, "1"), "aborted");
  TVideoState *is = Player->State();
  ASSERT_NE(is, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return is->sampq.NbRemaining() > 2; }));
  // From here this thread plays SDL's part: the device stays paused.
  SDL_PauseAudioDevice(Player->DeviceID(), 1);
  SDL_LockAudioDevice(Player->DeviceID());
  SDL_UnlockAudioDevice(Player->DeviceID());
  std::vector<uint8_t> Buffer(8192, 0);
  // Into the middle of a block: the rest of it is still to be played.
  Player->AudioCallback(is, Buffer.data(), 100);
  const int Left = int(is->audio_buf_size) - is->audio_buf_index;
  ASSERT_GT(Left, 0);
  ASSERT_LT(Left, int(Buffer.size()));
  // What SDL's buffer held before: loud samples of the last round.
  Player->AudioCallback(is, Buffer.data(), int(Buffer.size()));
  ASSERT_NE(std::count(Buffer.begin(), Buffer.end(), 0), long(Buffer.size()));
  const std::vector<uint8_t> Before(Buffer);
  Player->AudioCallback(is, Buffer.data(), 100);
  const int Rest = int(is->audio_buf_size) - is->audio_buf_index;

  is->audioq.Abort();
  Player->AudioCallback(is, Buffer.data(), int(Buffer.size()));
  // The current block is played out, then silence: nothing of the old round.
  EXPECT_NE(std::count(Buffer.begin(), Buffer.begin() + Rest, 0), long(Rest));
  EXPECT_EQ(std::count(Buffer.begin() + Rest, Buffer.end(), 0), long(Buffer.size()) - Rest);
}

TEST_F(AudioOutputTest, OnAudioHook_ChangesPlayedSamples_UntilDetached) {
  std::atomic<int> Calls{0};
  std::atomic<int64_t> LastPts{-1};
  std::atomic<bool> PtsRising{true};
  std::atomic<bool> Held{false};
  std::atomic<bool> Release{false};
  std::atomic<bool> Returned{false};
  std::atomic<int64_t> Silenced{0};
  Player->SetAudioHook(true);
  Player->SetOnAudioHook(
      [&](TObject *, int64_t APTS, uint8_t *ASample, int ASize, int ARate, int AChannels) {
        Returned = false;
        if (APTS <= LastPts)
          PtsRising = false;
        LastPts = APTS;
        EXPECT_EQ(ARate, 44100);
        EXPECT_EQ(AChannels, 2);
        std::memset(ASample, 0, size_t(ASize)); // silence what is played
        Silenced += ASize;
        if (++Calls == 20) {
          Held = true;
          while (!Release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Returned = true;
      });
  const std::string Path = OpenToFile(SineFixture(44100, 2, "2"), "hooked");
  ASSERT_TRUE(PumpUntil([&] { return Held.load(); }));
  // Detaching waits for the call in flight.
  auto Detached = std::async(std::launch::async, [&] { Player->SetOnAudioHook(nullptr); });
  EXPECT_EQ(Detached.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  Release = true;
  Detached.get();
  EXPECT_TRUE(Returned);
  const int CallsAtDetach = Calls;
  PlayToEnd(Path);
  EXPECT_EQ(Calls, CallsAtDetach);
  EXPECT_TRUE(PtsRising);
  // Silent while hooked, the sine once the hook was gone.
  const std::vector<int16_t> Left = ChannelOf(test::ReadFile(Path), 2, 0);
  const THeard H = Listen(Left, 44100);
  EXPECT_GE(int64_t(H.First) * 4, Silenced.load());
  EXPECT_NEAR(H.Frequency, 440, 440 * 0.02);
}

TEST_F(AudioOutputTest, Stop_EndsPlayback_WhileAudioHookIsRunning) {
  std::atomic<bool> Held{false};
  std::atomic<bool> Release{false};
  Player->SetAudioHook(true);
  Player->SetOnAudioHook([&](TObject *, int64_t, uint8_t *, int, int, int) {
    Held = true;
    while (!Release)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  OpenToFile(SineFixture(44100, 2, "1"), "stopped");
  ASSERT_TRUE(PumpUntil([&] { return Held.load(); }));
  auto Stopped = std::async(std::launch::async, [&] { Player->Stop(true); });
  EXPECT_EQ(Stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  Release = true;
  ASSERT_TRUE(PumpUntil(
      [&] { return Stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(Player->State(), nullptr);
  EXPECT_EQ(Player->DeviceID(), 0u);
}

TEST_F(AudioOutputTest, AudioFilters_ScaleVolume_FromTextAndCommand) {
  Player->SetAudioFilters("volume=0.5");
  const std::string Reference = OpenToFile(SineFixture(44100, 2, "1"), "filter_reference");
  PlayToEnd(Reference);
  Player->SetAudioFilters("");
  const std::string Plain = OpenToFile(SineFixture(44100, 2, "1"), "filter_plain");
  PlayToEnd(Plain);
  const THeard Half = Listen(ChannelOf(test::ReadFile(Reference), 2, 0), 44100);
  const THeard Full = Listen(ChannelOf(test::ReadFile(Plain), 2, 0), 44100);
  EXPECT_NEAR(double(Half.Peak) / Full.Peak, 0.5, 0.03);
  EXPECT_NEAR(Half.Frequency, 440, 440 * 0.02);

  Player->SetAudioFilters("volume");
  const std::string Commanded = OpenToFile(SineFixture(44100, 2, "1"), "filter_command");
  EXPECT_TRUE(Player->SendAudioFilterCommand("volume", "volume", "0.25", 0))
      << Player->LastErrMsg();
  EXPECT_FALSE(Player->SendAudioFilterCommand("volume", "no_such_command", "1", 0));
  PlayToEnd(Commanded);
  // Frames filtered before the command play first; the end is quieter.
  const std::vector<int16_t> Left = ChannelOf(test::ReadFile(Commanded), 2, 0);
  const THeard H = Listen(Left, 44100);
  int EndPeak = 0;
  for (size_t I = H.Last - H.Length() / 10; I < H.Last; ++I)
    EndPeak = std::max(EndPeak, std::abs(int(Left[I])));
  EXPECT_NEAR(double(EndPeak) / Full.Peak, 0.25, 0.03);
}

} // namespace
} // namespace ostrelix
