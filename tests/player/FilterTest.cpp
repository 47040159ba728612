// The player's filter graphs seen from the picture queue: rotation from the
// display matrix, the software renderer's crop, vertical flip and its
// rebuild, rebuilds after a seek, and filter commands sent while the video
// thread runs the graph.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "PlayerTestSupport.h"

namespace ostrelix {
namespace {

using test::PumpUntil;

class TFilterPlayer : public TFFBasePlayer {
public:
  // The playback threads make virtual calls until playback stops.
  ~TFilterPlayer() override { StopForDestruction(); }
  TFilterPlayer() {
    SetAudioDriver("dummy");
    SetVideoDriver("dummy");
    SetTriggerEventInMainThread(false);
    SetDisableAudio(true);
  }
  TVideoState *State() const { return FVideoState; }
};

// A picture taken from the picture queue: its time and its planes.
struct TPicture {
  double Pts = 0;
  int Serial = 0;
  int Width = 0;
  int Height = 0;
  std::string Luma;   // Width x Height bytes
  std::string Chroma; // both chroma planes, (Width/2) x (Height/2) bytes each
};

std::string CopyPlane(const AVFrame *AFrame, int APlane, int AWidth, int AHeight) {
  std::string Bytes;
  for (int Y = 0; Y < AHeight; ++Y)
    Bytes.append(
        reinterpret_cast<const char *>(AFrame->data[APlane] + Y * AFrame->linesize[APlane]),
        size_t(AWidth));
  return Bytes;
}

// The pictures queued when called: a video thread faster than this loop
// would otherwise refill the queue behind it, and a caller waiting for its
// first few pictures would get them all.
std::vector<TPicture> TakePictures(TFrameQueue &AQueue) {
  std::vector<TPicture> Taken;
  for (int Queued = AQueue.NbRemaining(); Queued > 0; --Queued) {
    const TFFFrame *Slot = AQueue.Peek();
    const AVFrame *F = Slot->frame;
    TPicture P;
    P.Pts = Slot->pts;
    P.Serial = Slot->serial;
    P.Width = F->width;
    P.Height = F->height;
    if (F->format == AV_PIX_FMT_YUV420P) {
      P.Luma = CopyPlane(F, 0, F->width, F->height);
      P.Chroma = CopyPlane(F, 1, F->width / 2, F->height / 2) +
                 CopyPlane(F, 2, F->width / 2, F->height / 2);
    }
    Taken.push_back(std::move(P));
    AQueue.Next();
  }
  return Taken;
}

// Frame AIndex of a raw yuv420p file of AWidth x AHeight pictures.
TPicture ReferenceFrame(const std::string &ARaw, int AIndex, int AWidth, int AHeight) {
  const size_t LumaSize = size_t(AWidth) * AHeight;
  const size_t FrameSize = LumaSize * 3 / 2;
  TPicture P;
  P.Width = AWidth;
  P.Height = AHeight;
  if ((AIndex + 1) * FrameSize <= ARaw.size()) {
    P.Luma = ARaw.substr(AIndex * FrameSize, LumaSize);
    P.Chroma = ARaw.substr(AIndex * FrameSize + LumaSize, LumaSize / 2);
  }
  return P;
}

// One second of 160x120 pictures at 25 fps.
std::string UprightFixture() {
  return test::MakeFixture("filter_upright.mp4",
                           {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-t", "1", "-c:v",
                            "libx264", "-pix_fmt", "yuv420p"});
}

// The upright fixture with a display matrix that turns it clockwise by
// AAngle degrees (written into the track header, where players read it).
std::string RotatedFixture(int AAngle) {
  const std::string Path = test::FixturePath("filter_rotated_" + std::to_string(AAngle) + ".mp4");
  struct stat St {};
  if (stat(Path.c_str(), &St) == 0 && St.st_size > 0)
    return Path;
  std::string Data = test::ReadFile(UprightFixture());
  const size_t Box = Data.find("tkhd");
  EXPECT_NE(Box, std::string::npos);
  if (Box == std::string::npos)
    return Path;
  const bool Version1 = Data[Box + 4] == 1;
  // After the version and flags: times, track id, reserved, duration,
  // reserved, layer, group, volume, reserved; then the 3x3 matrix.
  const size_t Matrix = Box + 8 + (Version1 ? 32 : 20) + 16;
  const double Radians = -AAngle * M_PI / 180.0;
  const auto Fixed = [](double AValue) { return int32_t(std::lround(AValue * 65536)); };
  const int32_t Values[9] = {Fixed(std::cos(Radians)),
                             Fixed(-std::sin(Radians)),
                             0,
                             Fixed(std::sin(Radians)),
                             Fixed(std::cos(Radians)),
                             0,
                             0,
                             0,
                             0x40000000};
  for (int I = 0; I < 9; ++I)
    for (int B = 0; B < 4; ++B)
      Data[Matrix + I * 4 + B] = char((uint32_t(Values[I]) >> (24 - 8 * B)) & 0xFF);
  const std::string Temp = Path + ".tmp" + std::to_string(getpid());
  test::WriteFile(Temp, Data);
  rename(Temp.c_str(), Path.c_str());
  return Path;
}

// The decoded pictures of AInput as raw yuv420p, passed through AFilter.
std::string ReferenceRaw(const std::string &AName, const std::string &AInput,
                         const std::string &AFilter) {
  return test::ReadFile(test::MakeFixture(AName, {"-noautorotate", "-i", AInput, "-vf", AFilter,
                                                  "-f", "rawvideo", "-pix_fmt", "yuv420p"}));
}

// The filters from the graph's source to its sink, by name.
std::vector<std::string> VideoChain(TVideoState *AState) {
  std::vector<std::string> Names;
  std::lock_guard<std::mutex> Guard(AState->filter_graph_lock);
  for (AVFilterContext *F = AState->out_video_filter; F;
       F = F->nb_inputs && F->inputs[0] ? F->inputs[0]->src : nullptr)
    Names.insert(Names.begin(), F->name);
  return Names;
}

bool Contains(const std::vector<std::string> &AList, const std::string &AName) {
  return std::find(AList.begin(), AList.end(), AName) != AList.end();
}

class FilterTest : public ::testing::Test {
protected:
  void SetUp() override {
    test::LoadPlayerLibraries();
    Player = std::make_unique<TFilterPlayer>();
  }
  void TearDown() override { Player.reset(); }

  // Takes pictures until APredicate holds for what was taken.
  template <typename TPred> bool TakeUntil(TPred APredicate) {
    return PumpUntil([&] {
      if (TVideoState *is = Player->State())
        for (TPicture &P : TakePictures(is->pictq))
          Pictures.push_back(std::move(P));
      return APredicate();
    });
  }
  bool TakeAll() {
    TVideoState *is = Player->State();
    if (!TakeUntil([&] { return is->viddec.finished == is->videoq.serial; }))
      return false;
    // The video thread queued its last pictures before it finished.
    for (TPicture &P : TakePictures(is->pictq))
      Pictures.push_back(std::move(P));
    return true;
  }

  test::TLogLines Logs;
  std::unique_ptr<TFilterPlayer> Player;
  std::vector<TPicture> Pictures;
};

TEST_F(FilterTest, ConfigureVideoFilters_TurnsPicturesUpright_ForRotatedStreams) {
  struct TCase {
    int Angle;
    const char *Inserted; // the filter in front of the sink, "" for none
    const char *Reference;
    int Width;
    int Height;
  };
  const TCase Cases[] = {
      {0, "", "null", 160, 120},
      {90, "ffplay_transpose", "transpose=clock", 120, 160},
      {180, "ffplay_hflip", "hflip,vflip", 160, 120},
      {270, "ffplay_transpose", "transpose=cclock", 120, 160},
      {45, "ffplay_rotate", "rotate=45*PI/180", 160, 120},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Angle);
    Pictures.clear();
    const std::string Input = C.Angle ? RotatedFixture(C.Angle) : UprightFixture();
    // User filters come first; the rotation sits right in front of the sink.
    Player->SetVideoFilters("null");
    ASSERT_TRUE(Player->Open(Input)) << Player->LastErrMsg();
    ASSERT_TRUE(TakeUntil([&] { return !Pictures.empty(); }));
    const std::vector<std::string> Chain = VideoChain(Player->State());
    ASSERT_GE(Chain.size(), 3u);
    EXPECT_EQ(Chain.front(), "ffplay_buffer");
    EXPECT_EQ(Chain.back(), "ffplay_buffersink");
    EXPECT_EQ(Contains(Chain, "ffplay_transpose") || Contains(Chain, "ffplay_hflip") ||
                  Contains(Chain, "ffplay_rotate"),
              C.Inserted[0] != 0);
    if (C.Inserted[0]) {
      // Only automatic format conversions may stand between it and the sink.
      const auto Own = std::find(Chain.begin(), Chain.end(), C.Inserted);
      for (auto It = Own + 1; It + 1 < Chain.end(); ++It)
        EXPECT_EQ(It->rfind("auto_", 0), 0u) << *It;
      const auto User = std::find_if(Chain.begin(), Chain.end(), [](const std::string &N) {
        return N.rfind("Parsed_null", 0) == 0;
      });
      EXPECT_LT(User, Own);
    }
    ASSERT_TRUE(TakeAll());
    ASSERT_EQ(Pictures.size(), 25u);
    const std::string Raw = ReferenceRaw("filter_ref_" + std::to_string(C.Angle) + ".yuv",
                                         UprightFixture(), C.Reference);
    for (size_t I = 0; I < Pictures.size(); I += 8) {
      EXPECT_EQ(Pictures[I].Width, C.Width);
      EXPECT_EQ(Pictures[I].Height, C.Height);
      const TPicture Ref =
          ReferenceFrame(Raw, int(std::lround(Pictures[I].Pts * 25)), C.Width, C.Height);
      // The rotate filter interpolates; the others move pixels exactly.
      if (C.Angle != 45) {
        EXPECT_TRUE(Pictures[I].Luma == Ref.Luma) << "picture " << I;
        EXPECT_TRUE(Pictures[I].Chroma == Ref.Chroma) << "picture " << I;
      }
    }
    Player->Stop(true);
  }
}

TEST_F(FilterTest, ConfigureVideoFilters_CropsTwoColumns_ForSoftwareRendererAndWidthOf16s) {
  ASSERT_NE(SDL_SetHint, nullptr);
  SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
  struct TCase {
    int Width;
    int Shown;
  };
  for (const TCase &C : {TCase{640, 638}, TCase{642, 642}}) {
    SCOPED_TRACE(C.Width);
    Pictures.clear();
    const std::string Size = std::to_string(C.Width) + "x48";
    const std::string Input =
        test::MakeFixture("filter_width_" + std::to_string(C.Width) + ".mp4",
                          {"-f", "lavfi", "-i", "testsrc2=size=" + Size + ":rate=25", "-t", "0.4",
                           "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    ASSERT_TRUE(Player->Open(Input)) << Player->LastErrMsg();
    ASSERT_TRUE(TakeAll());
    ASSERT_FALSE(Pictures.empty());
    const std::string Raw = ReferenceRaw("filter_crop_ref_" + std::to_string(C.Width) + ".yuv",
                                         Input, C.Shown == C.Width ? "null" : "crop=638:48:1:0");
    for (const TPicture &P : Pictures) {
      EXPECT_EQ(P.Width, C.Shown);
      EXPECT_EQ(P.Height, 48);
      // The crop keeps the middle: one column goes on each side.
      EXPECT_TRUE(P.Luma == ReferenceFrame(Raw, int(std::lround(P.Pts * 25)), C.Shown, 48).Luma);
    }
    Player->Stop(true);
  }
  SDL_SetHint(SDL_HINT_RENDER_DRIVER, "");
}

TEST_F(FilterTest, SetVerticalFlip_RebuildsGraphAtNextPicture_WhenNothingElseChanged) {
  const std::string Input = UprightFixture();
  const std::string Upright = ReferenceRaw("filter_ref_0.yuv", Input, "null");
  const std::string Flipped = ReferenceRaw("filter_ref_vflip.yuv", Input, "vflip");
  ASSERT_TRUE(Player->Open(Input)) << Player->LastErrMsg();
  ASSERT_TRUE(TakeUntil([&] { return Pictures.size() >= 3; }));
  Player->SetVerticalFlip(true);
  ASSERT_TRUE(TakeAll());
  ASSERT_EQ(Pictures.size(), 25u);

  // Upright pictures, then from one picture on only flipped ones.
  size_t FirstFlipped = Pictures.size();
  for (size_t I = 0; I < Pictures.size(); ++I) {
    const int Index = int(std::lround(Pictures[I].Pts * 25));
    const bool IsUpright = Pictures[I].Luma == ReferenceFrame(Upright, Index, 160, 120).Luma;
    const bool IsFlipped = Pictures[I].Luma == ReferenceFrame(Flipped, Index, 160, 120).Luma;
    ASSERT_TRUE(IsUpright != IsFlipped) << "picture " << I;
    if (IsFlipped && FirstFlipped == Pictures.size())
      FirstFlipped = I;
    if (FirstFlipped < I) {
      EXPECT_TRUE(IsFlipped) << "picture " << I;
    }
  }
  EXPECT_GE(FirstFlipped, 3u);
  EXPECT_LT(FirstFlipped, Pictures.size());
  EXPECT_EQ(Logs.Count("Video frame changed from size:160x120 format:yuv420p serial:1 to "
                       "size:160x120 format:yuv420p serial:1"),
            1);
  EXPECT_TRUE(Contains(VideoChain(Player->State()), "ffplay_vflip"));
}

TEST_F(FilterTest, VideoThread_RebuildsGraphAfterSeek_OnlyWhenResetFilterAfterSeeking) {
  for (bool Reset : {false, true}) {
    SCOPED_TRACE(Reset);
    Pictures.clear();
    Player->SetResetFilterAfterSeeking(Reset);
    const int Before = Logs.Count("Video frame changed from");
    ASSERT_TRUE(Player->Open(test::LongAVFixture())) << Player->LastErrMsg();
    TVideoState *is = Player->State();
    ASSERT_TRUE(TakeUntil([&] { return Pictures.size() >= 3; }));
    const int OldSerial = is->videoq.serial;
    Player->Seek(5 * AV_TIME_BASE);
    ASSERT_TRUE(TakeUntil([&] {
      int New = 0;
      for (const TPicture &P : Pictures)
        New += P.Serial > OldSerial;
      return New >= 3;
    }));
    EXPECT_EQ(Logs.Count("Video frame changed from") - Before, Reset ? 1 : 0);
    Player->Stop(true);
  }
}

// The U and V planes of a grey picture hold only the middle value.
bool IsGrey(const TPicture &APicture) {
  return !APicture.Chroma.empty() && APicture.Chroma.find_first_not_of('\x80') == std::string::npos;
}

TEST_F(FilterTest, FilterCommands_ChangeRunningGraph_WhenTargetExists) {
  struct TCase {
    const char *Name;
    bool Queue;
  };
  for (const TCase &C : {TCase{"send", false}, TCase{"queue", true}}) {
    SCOPED_TRACE(C.Name);
    Pictures.clear();
    Player->SetVideoFilters("hue");
    ASSERT_TRUE(Player->Open(test::LongAVFixture())) << Player->LastErrMsg();
    ASSERT_TRUE(TakeUntil([&] { return Pictures.size() >= 3; }));
    EXPECT_FALSE(IsGrey(Pictures.back()));
    const bool Sent = C.Queue ? Player->QueueVideoFilterCommand("hue", "s", "0", 0, 0.0)
                              : Player->SendVideoFilterCommand("hue", "s", "0", 0);
    ASSERT_TRUE(Sent) << Player->LastErrMsg();
    const size_t Taken = Pictures.size();
    // Pictures filtered before the command may still be queued.
    ASSERT_TRUE(TakeUntil([&] { return Pictures.size() >= Taken + 10; }));
    EXPECT_TRUE(IsGrey(Pictures.back()));
    Player->Stop(true);
  }
}

TEST_F(FilterTest, FilterCommands_FailWithReason_WhenGraphOrTargetIsMissing) {
  EXPECT_FALSE(Player->SendVideoFilterCommand("hue", "s", "0", 0));
  EXPECT_EQ(Player->LastErrMsg(), "filter is not available");

  Player->SetVideoFilters("hue");
  ASSERT_TRUE(Player->Open(test::LongAVFixture())) << Player->LastErrMsg();
  ASSERT_TRUE(TakeUntil([&] { return !Pictures.empty(); }));
  EXPECT_FALSE(Player->SendVideoFilterCommand("no_such_filter", "s", "0", 0));
  EXPECT_EQ(Player->LastErrMsg().rfind("avfilter_graph_send_command() failed: ", 0), 0u)
      << Player->LastErrMsg();
  // The audio graph is absent: audio is off for this player.
  EXPECT_FALSE(Player->SendAudioFilterCommand("volume", "volume", "0.5", 0));
  EXPECT_EQ(Player->LastErrMsg(), "filter is not available");
  Player->Stop(true);

  Player->SetDisableVideoFilter(true);
  ASSERT_TRUE(Player->Open(test::LongAVFixture())) << Player->LastErrMsg();
  EXPECT_FALSE(Player->QueueVideoFilterCommand("hue", "s", "0", 0, 1.0));
  EXPECT_EQ(Player->LastErrMsg(), "filter is not available");
}

TEST_F(FilterTest, SendVideoFilterCommand_ReachesGraph_WhileVideoThreadRebuildsItAndStops) {
  Player->SetVideoFilters("hue");
  ASSERT_TRUE(Player->Open(test::LongAVFixture())) << Player->LastErrMsg();
  ASSERT_TRUE(TakeUntil([&] { return !Pictures.empty(); }));
  std::atomic<bool> Done{false};
  std::atomic<int> Sent{0};
  std::atomic<int> Failed{0};
  std::thread Commands([&] {
    while (!Done) {
      if (Player->SendVideoFilterCommand("hue", "s", Sent % 2 ? "0" : "1", 0))
        ++Sent;
      else
        ++Failed;
    }
  });
  // Every flip rebuilds the graph under the commands.
  for (int Round = 0; Round < 10; ++Round) {
    Player->SetVerticalFlip(Round % 2 == 0);
    const size_t Taken = Pictures.size();
    ASSERT_TRUE(TakeUntil([&] { return Pictures.size() >= Taken + 2; }));
  }
  EXPECT_GT(Sent, 0);
  EXPECT_EQ(Failed, 0);
  EXPECT_GE(Logs.Count("Video frame changed from"), 9);
  // Stopping frees the graph while commands keep coming.
  Player->Stop(true);
  const int FailedBefore = Failed;
  ASSERT_TRUE(PumpUntil([&] { return Failed > FailedBefore + 10; }));
  Done = true;
  Commands.join();
  EXPECT_EQ(Player->LastErrMsg(), "filter is not available");
}

} // namespace
} // namespace ostrelix
