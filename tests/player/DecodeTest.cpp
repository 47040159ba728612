// Stream components and the decoding threads, observed through the frame
// queues: pictures and audio frames of a real file, the end of a stream,
// seeks during decoding and closing while the decoders are blocked.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <future>
#include <thread>

#include "PlayerTestSupport.h"

namespace ostrelix {
namespace {

using test::PumpUntil;

// A decoding player whose state the tests inspect.
class TDecodingPlayer : public TFFBasePlayer {
public:
  // The playback threads make virtual calls until playback stops.
  ~TDecodingPlayer() override { StopForDestruction(); }
  TDecodingPlayer() {
    SetAudioDriver("dummy");
    SetVideoDriver("dummy");
    SetTriggerEventInMainThread(false);
  }
  TVideoState *State() const { return FVideoState; }

protected:
  // The tests take the audio frames themselves, so no device may consume
  // them: the output format is the one asked for and no device runs.
  int OpenAudioOutput(TVideoState *, int64_t AWantedLayout, int AWantedChannels,
                      int AWantedSampleRate, TAudioParams &ATarget) override {
    ATarget.fmt = AV_SAMPLE_FMT_S16;
    ATarget.freq = AWantedSampleRate;
    ATarget.channels = AWantedChannels;
    ATarget.channel_layout = AWantedLayout;
    ATarget.frame_size = 2 * AWantedChannels;
    ATarget.bytes_per_sec = ATarget.frame_size * AWantedSampleRate;
    return 1024 * ATarget.frame_size;
  }
};

// What a frame queue gave out.
struct TTakenFrame {
  double Pts = 0;
  double Duration = 0;
  int Serial = 0;
  int Width = 0;
  int Height = 0;
  int Format = -1;
  int Channels = 0;
  int SampleRate = 0;
};

// Takes every frame the queue holds now, without waiting.
std::vector<TTakenFrame> TakeFrames(TFrameQueue &AQueue) {
  std::vector<TTakenFrame> Taken;
  while (AQueue.NbRemaining() > 0) {
    const TFFFrame *Slot = AQueue.Peek();
    TTakenFrame Item;
    Item.Pts = Slot->pts;
    Item.Duration = Slot->duration;
    Item.Serial = Slot->serial;
    Item.Width = Slot->frame->width;
    Item.Height = Slot->frame->height;
    Item.Format = Slot->frame->format;
    Item.Channels = Slot->frame->ch_layout.nb_channels;
    Item.SampleRate = Slot->frame->sample_rate;
    Taken.push_back(Item);
    AQueue.Next();
  }
  return Taken;
}

// Names of this process's threads.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> Names;
  if (DIR *Dir = opendir("/proc/self/task")) {
    while (dirent *Entry = readdir(Dir)) {
      if (Entry->d_name[0] == '.')
        continue;
      std::ifstream Comm(std::string("/proc/self/task/") + Entry->d_name + "/comm");
      std::string Name;
      std::getline(Comm, Name);
      Names.push_back(Name);
    }
    closedir(Dir);
  }
  return Names;
}

int CountThreads(const std::string &AName) {
  int N = 0;
  for (const std::string &Name : ThreadNames())
    N += Name == AName;
  return N;
}

std::string AudioFixture(int AChannels) {
  return test::MakeFixture("play_audio_" + std::to_string(AChannels) + "ch.m4a",
                           {"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=48000", "-t", "2",
                            "-c:a", "aac", "-ac", std::to_string(AChannels)});
}

class DecodeTest : public ::testing::Test {
protected:
  void SetUp() override {
    test::LoadPlayerLibraries();
    Player = std::make_unique<TDecodingPlayer>();
  }
  void TearDown() override { Player.reset(); }

  // Takes frames from both queues until APredicate holds for what was taken.
  template <typename TPred> bool TakeUntil(TVideoState *AState, TPred APredicate) {
    return PumpUntil([&] {
      for (const TTakenFrame &F : TakeFrames(AState->pictq))
        Pictures.push_back(F);
      for (const TTakenFrame &F : TakeFrames(AState->sampq))
        Samples.push_back(F);
      return APredicate();
    });
  }

  static void ExpectRisingTimes(const std::vector<TTakenFrame> &AFrames) {
    for (size_t I = 1; I < AFrames.size(); ++I)
      EXPECT_GT(AFrames[I].Pts, AFrames[I - 1].Pts) << "frame " << I;
  }

  test::TLogLines Logs;
  std::unique_ptr<TDecodingPlayer> Player;
  std::vector<TTakenFrame> Pictures;
  std::vector<TTakenFrame> Samples;
};

TEST_F(DecodeTest, Open_QueuesTimedPicturesAndAudioFrames_WhenFileHasVideoAndAudio) {
  ASSERT_TRUE(Player->Open(test::LongAVFixture())) << Player->LastErrMsg();
  TVideoState *is = Player->State();
  ASSERT_NE(is, nullptr);
  // A new thread names itself once it runs, which may be after Open returned.
  // The audio and the video decoding thread are both "decoder" (the filter
  // graph's worker threads, started from a decoding thread, carry its name
  // too); the reading thread is "read_thread".
  EXPECT_TRUE(PumpUntil([] { return CountThreads("decoder") >= 2; }));
  EXPECT_TRUE(PumpUntil([] { return CountThreads("read_thread") >= 1; }));

  ASSERT_TRUE(TakeUntil(is, [&] { return Pictures.size() >= 50 && Samples.size() >= 50; }));
  ExpectRisingTimes(Pictures);
  ExpectRisingTimes(Samples);
  EXPECT_NEAR(Pictures.front().Pts, 0.0, 0.1);
  EXPECT_NEAR(Samples.front().Pts, 0.0, 0.1);
  for (const TTakenFrame &F : Pictures) {
    EXPECT_NEAR(F.Duration, 1.0 / 25, 1e-9);
    EXPECT_EQ(F.Serial, is->videoq.serial);
    EXPECT_EQ(F.Width, 320);
    EXPECT_EQ(F.Height, 240);
    EXPECT_EQ(F.Format, AV_PIX_FMT_YUV420P);
  }
  // 25 pictures a second: the 50th is two seconds in.
  EXPECT_NEAR(Pictures[49].Pts - Pictures[0].Pts, 49.0 / 25, 1e-6);
  for (size_t I = 1; I < Samples.size(); ++I) {
    // Audio frames follow each other without gap: each starts where the last ended.
    EXPECT_NEAR(Samples[I].Pts, Samples[I - 1].Pts + Samples[I - 1].Duration, 1e-3);
    EXPECT_EQ(Samples[I].Serial, is->audioq.serial);
  }
  EXPECT_EQ(Samples.front().SampleRate, 44100);
  EXPECT_NEAR(Samples.front().Duration, 1024.0 / 44100, 1e-9);
}

TEST_F(DecodeTest, OpenStreamComponent_OpensDecodersWithChannelLayouts_ForAudioOfManyChannels) {
  for (int Channels : {1, 2, 6}) {
    SCOPED_TRACE(Channels);
    Pictures.clear();
    Samples.clear();
    ASSERT_TRUE(Player->Open(AudioFixture(Channels))) << Player->LastErrMsg();
    TVideoState *is = Player->State();
    ASSERT_NE(is, nullptr);
    EXPECT_LT(is->video_stream, 0);
    ASSERT_GE(is->audio_stream, 0);
    ASSERT_NE(is->auddec.avctx, nullptr);
    EXPECT_EQ(is->auddec.avctx->ch_layout.nb_channels, Channels);
    EXPECT_EQ(is->auddec.avctx->codec_id, AV_CODEC_ID_AAC);
    EXPECT_EQ(is->AudioDuration > 0, true);
    ASSERT_TRUE(TakeUntil(is, [&] { return Samples.size() >= 20; }));
    for (const TTakenFrame &F : Samples) {
      EXPECT_EQ(F.Channels, Channels);
      EXPECT_EQ(F.SampleRate, 48000);
    }
    Player->Stop(true);
  }
}

TEST_F(DecodeTest, DecodeFrame_MarksStreamsFinishedForCurrentSerial_WhenInputEnds) {
  ASSERT_TRUE(Player->Open(test::ShortAVFixture())) << Player->LastErrMsg();
  TVideoState *is = Player->State();
  ASSERT_NE(is, nullptr);
  ASSERT_TRUE(TakeUntil(is, [&] {
    return is->viddec.finished == is->videoq.serial && is->auddec.finished == is->audioq.serial;
  }));
  TakeUntil(is, [] { return true; });
  // One second at 25 fps; the last picture starts a frame before the end.
  EXPECT_EQ(Pictures.size(), 25u);
  EXPECT_NEAR(Pictures.back().Pts, 24.0 / 25, 1e-6);
  ASSERT_FALSE(Samples.empty());
  EXPECT_NEAR(Samples.back().Pts + Samples.back().Duration, 1.0, 0.05);
}

TEST_F(DecodeTest, DecodeFrame_ReportsThePosition_WhenTheReadersEndOfStreamArrives) {
  // Nothing displays in this player, so only the decoder can report (from
  // the picture clock, which no display has started: position 0).
  Player->SetDisableAudio(true);
  ASSERT_TRUE(Player->Open(test::ShortAVFixture())) << Player->LastErrMsg();
  TVideoState *is = Player->State();
  ASSERT_NE(is, nullptr);
  ASSERT_TRUE(TakeUntil(is, [&] { return is->viddec.finished == is->videoq.serial; }));
  EXPECT_EQ(Player->CurrentPTS(), 0);
}

TEST_F(DecodeTest, Close_ForgetsFlipAndForcedDecoders_ButOpeningTheNextFileKeepsThem) {
  const auto SetPerFileSettings = [&] {
    Player->SetVerticalFlip(true);
    Player->Setaudio_codec_name("aac");
    Player->Setvideo_codec_name("h264");
    Player->Setsubtitle_codec_name("subrip");
  };
  SetPerFileSettings();
  ASSERT_TRUE(Player->Open(test::ShortAVFixture())) << Player->LastErrMsg();
  // Opening another file stops the first without forgetting the settings.
  ASSERT_TRUE(Player->Open(test::ShortAVFixture())) << Player->LastErrMsg();
  EXPECT_TRUE(Player->VerticalFlip());
  EXPECT_EQ(Player->video_codec_name(), "h264");
  Player->Stop(true);
  EXPECT_FALSE(Player->VerticalFlip());
  EXPECT_EQ(Player->audio_codec_name(), "");
  EXPECT_EQ(Player->video_codec_name(), "");
  EXPECT_EQ(Player->subtitle_codec_name(), "");
}

TEST_F(DecodeTest, Seek_QueuesOnlyNewSerialFramesNearTarget_WhenSeekingDuringDecoding) {
  ASSERT_TRUE(Player->Open(test::LongAVFixture())) << Player->LastErrMsg();
  TVideoState *is = Player->State();
  ASSERT_NE(is, nullptr);
  // Let both decoders fill their frame queues and block on them.
  ASSERT_TRUE(PumpUntil([&] {
    return is->pictq.size == is->pictq.max_size && is->sampq.size == is->sampq.max_size;
  }));
  const int OldVideoSerial = is->videoq.serial;
  const int OldAudioSerial = is->audioq.serial;
  constexpr double Target = 6.0;
  Player->Seek(int64_t(Target * AV_TIME_BASE));

  ASSERT_TRUE(TakeUntil(is, [&] {
    int NewPictures = 0;
    int NewSamples = 0;
    for (const TTakenFrame &F : Pictures)
      NewPictures += F.Serial > OldVideoSerial;
    for (const TTakenFrame &F : Samples)
      NewSamples += F.Serial > OldAudioSerial;
    return NewPictures >= 10 && NewSamples >= 10;
  }));
  // Frames decoded before the seek may still come out first; once the new
  // serial appears, no old one follows.
  const auto CheckSerials = [&](const std::vector<TTakenFrame> &AFrames, int AOld, int ANew) {
    size_t First = 0;
    while (First < AFrames.size() && AFrames[First].Serial == AOld)
      ++First;
    ASSERT_LT(First, AFrames.size());
    for (size_t I = First; I < AFrames.size(); ++I)
      EXPECT_EQ(AFrames[I].Serial, ANew) << "frame " << I;
    // Decoding starts again at the key frame at or before the target.
    EXPECT_GE(AFrames[First].Pts, Target - 1.0);
    EXPECT_LE(AFrames[First].Pts, Target + 0.1);
    std::vector<TTakenFrame> After(AFrames.begin() + long(First), AFrames.end());
    ExpectRisingTimes(After);
  };
  CheckSerials(Pictures, OldVideoSerial, is->videoq.serial);
  CheckSerials(Samples, OldAudioSerial, is->audioq.serial);
  EXPECT_GT(is->videoq.serial, OldVideoSerial);
  EXPECT_EQ(is->seek_flushed, 1);
}

TEST_F(DecodeTest, Stop_EndsDecodingThreads_WhenDecodersAreBlocked) {
  struct TCase {
    const char *Name;
    bool DrainInput; // decoders wait for packets instead of free frame slots
  };
  for (const TCase &C : {TCase{"full frame queues", false}, TCase{"input ended", true}}) {
    SCOPED_TRACE(C.Name);
    Pictures.clear();
    Samples.clear();
    ASSERT_TRUE(Player->Open(C.DrainInput ? test::ShortAVFixture() : test::LongAVFixture()))
        << Player->LastErrMsg();
    TVideoState *is = Player->State();
    ASSERT_NE(is, nullptr);
    if (C.DrainInput)
      ASSERT_TRUE(TakeUntil(is, [&] {
        return is->viddec.finished == is->videoq.serial && is->auddec.finished == is->audioq.serial;
      }));
    else
      ASSERT_TRUE(PumpUntil([&] {
        return is->pictq.size == is->pictq.max_size && is->sampq.size == is->sampq.max_size;
      }));
    auto Stopped = std::async(std::launch::async, [&] { Player->Stop(true); });
    ASSERT_TRUE(PumpUntil(
        [&] { return Stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(Player->State(), nullptr);
    EXPECT_EQ(CountThreads("ffplay-video"), 0);
    EXPECT_EQ(CountThreads("ffplay-audio"), 0);
  }
}

TEST_F(DecodeTest, Destroy_EndsDecodingThreads_WhenPlaying) {
  ASSERT_TRUE(Player->Open(test::LongAVFixture())) << Player->LastErrMsg();
  TVideoState *is = Player->State();
  ASSERT_NE(is, nullptr);
  ASSERT_TRUE(TakeUntil(is, [&] { return Pictures.size() >= 5; }));
  Player.reset();
  EXPECT_EQ(CountThreads("ffplay-video"), 0);
  EXPECT_EQ(CountThreads("ffplay-audio"), 0);
}

TEST_F(DecodeTest, OpenStreamComponent_DecodesAtLowerResolution_UpToDecodersMaximum) {
  struct TCase {
    const char *Codec;
    int Width; // of the decoded pictures with lowres 1
    bool Clamped;
  };
  for (const TCase &C : {TCase{"mjpeg", 160, false}, TCase{"libx264", 320, true}}) {
    SCOPED_TRACE(C.Codec);
    Pictures.clear();
    const std::string Input = test::MakeFixture(
        std::string("play_lowres_") + C.Codec + ".mkv",
        {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "0.4", "-c:v", C.Codec,
         "-pix_fmt", C.Codec == std::string("mjpeg") ? "yuvj420p" : "yuv420p"});
    Player->Setlowres(1);
    Player->SetDisableAudio(true);
    const int Warnings = Logs.Count("The maximum value for lowres supported by the decoder is 0");
    ASSERT_TRUE(Player->Open(Input)) << Player->LastErrMsg();
    ASSERT_TRUE(TakeUntil(Player->State(), [&] { return !Pictures.empty(); }));
    EXPECT_EQ(Pictures.front().Width, C.Width);
    EXPECT_EQ(Pictures.front().Height, C.Width * 3 / 4);
    EXPECT_EQ(Logs.Count("The maximum value for lowres supported by the decoder is 0") - Warnings,
              C.Clamped ? 1 : 0);
    Player->Stop(true);
  }
}

TEST_F(DecodeTest, OpenStreamComponent_UsesDecoderNamedForItsType_OrLeavesStreamOut) {
  const std::string Input = test::MakeFixture(
      "play_forced_vp8.webm",
      {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-t", "0.4", "-c:v", "libvpx"});
  struct TCase {
    const char *Name;
    const char *Decoder; // nullptr: the stream is left out
  };
  for (const TCase &C :
       {TCase{"", "vp8"}, TCase{"libvpx", "libvpx"}, TCase{"nosuchdecoder", nullptr}}) {
    SCOPED_TRACE(C.Name);
    Pictures.clear();
    Player->Setvideo_codec_name(C.Name);
    Player->SetDisableAudio(true);
    const std::string Missing = std::string("No codec could be found with name \"") + C.Name + "\"";
    const int MissingBefore = Logs.Count(Missing);
    if (!Player->Open(Input)) {
      EXPECT_EQ(C.Decoder, nullptr) << Player->LastErrMsg();
    } else if (C.Decoder) {
      ASSERT_TRUE(TakeUntil(Player->State(), [&] { return !Pictures.empty(); }));
      ASSERT_NE(Player->State()->viddec.avctx, nullptr);
      EXPECT_STREQ(Player->State()->viddec.avctx->codec->name, C.Decoder);
    }
    if (!C.Decoder) {
      EXPECT_TRUE(PumpUntil([&] { return Logs.Count(Missing) > MissingBefore; }));
      EXPECT_TRUE(Pictures.empty());
    }
    Player->Stop(true);
  }
}

} // namespace
} // namespace ostrelix
