// Opening inputs and the reading thread, observed through the packet
// queues: buffering limits, seeks, end of input and the repeat action,
// stalled inputs, pending opens, failures and tearing down while reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "PlayerTestSupport.h"

namespace ostrelix {
namespace {

using test::PumpUntil;
using test::TQueuedItem;

// A TCP server that accepts connections into its backlog and never sends a
// byte: reads from it stall. Closed with the object.
class TSilentServer {
public:
  // Port 0 from the zeroed address lets the system pick a free port, so parallel runs do not
  // collide.
  TSilentServer() {
    FSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof(Address);
    EXPECT_EQ(bind(FSocket, reinterpret_cast<sockaddr *>(&Address), Length), 0);
    // No accept call follows: the kernel completes the handshake for queued connections, so a
    // client connects at once and then waits for data.
    EXPECT_EQ(listen(FSocket, 8), 0);
    // Reads back the port the system chose. It comes in network byte order, hence the ntohs when
    // the URL is built.
    EXPECT_EQ(getsockname(FSocket, reinterpret_cast<sockaddr *>(&Address), &Length), 0);
    FUrl = "tcp://127.0.0.1:" + std::to_string(ntohs(Address.sin_port));
  }
  ~TSilentServer() { close(FSocket); }
  const std::string &Url() const { return FUrl; }

private:
  int FSocket = -1;
  std::string FUrl;
};

class ReadTest : public ::testing::Test {
protected:
  void SetUp() override {
    test::LoadPlayerLibraries();
    Player = std::make_unique<test::TProbePlayer>();
    Player->SetOnOpenFailed([this](TObject *) { ++OpenFailed; });
  }
  // Ends the player while the fixture is still whole: OpenFailed is declared after Player, so
  // plain member destruction would remove the counter before the player whose callback raises it.
  void TearDown() override { Player.reset(); }

  // Waits until the reading thread has stopped adding packets.
  static void WaitUntilReaderRests(TVideoState *AState) {
    // No byte total equals -1, so the first sample cannot count as quiet.
    int Last = -1;
    int Quiet = 0;
    // A timeout here fails the test but returns from this helper alone; the calling test goes on
    // with its next line.
    ASSERT_TRUE(PumpUntil([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const int Now = AState->audioq.size + AState->videoq.size + AState->subtitleq.size;
      // One changed total starts the count again. Six equal samples 50 ms apart mean at least 300
      // ms without a new packet.
      Quiet = Now == Last ? Quiet + 1 : 0;
      Last = Now;
      return Quiet >= 6;
    }));
  }
  // Turns a timestamp in stream ticks into seconds: with a time base of 1/8000, a value of 800
  // gives 0.1.
  static double Seconds(const TVideoState *AState, const AVStream *AStream, int64_t APts) {
    (void)AState;
    return double(APts) * av_q2d(AStream->time_base);
  }

  // Declared ahead of Player, so it exists before the player is made and outlives it.
  test::TLogLines Logs;
  std::unique_ptr<test::TProbePlayer> Player;
  std::atomic<int> OpenFailed{0};
};

// ---- Buffering ---------------------------------------------------------------------------

TEST_F(ReadTest, Open_FillsQueuesUpToByteLimit_WhenNothingIsConsumed) {
  const std::string Path = test::RawVideoFixture();
  ASSERT_TRUE(Player->Open(Path)) << Player->LastErrMsg();
  TVideoState *S = Player->State();
  ASSERT_NE(S, nullptr);
  ASSERT_GE(S->video_stream, 0);
  EXPECT_EQ(S->audio_stream, -1);
  // Crossing the limit comes first, so that a slow start of the reading thread is not mistaken for
  // rest.
  ASSERT_TRUE(PumpUntil([&] { return S->videoq.size > MaxQueueSize; }));
  WaitUntilReaderRests(S);

  // Raw frames take three bytes per pixel, 921600 in all. The packet that crosses the limit is
  // still queued whole, so the total may pass it by one frame; the 1024 leaves a little slack.
  const int FrameBytes = 640 * 480 * 3;
  EXPECT_GT(S->videoq.size, MaxQueueSize);
  EXPECT_LE(S->videoq.size, MaxQueueSize + FrameBytes + 1024);
  EXPECT_LT(S->videoq.nb_packets, 30); // the file holds 30 frames
  // The reader rests because of the limit, not because the file ran out.
  EXPECT_EQ(S->eof, 0);
  EXPECT_EQ(Player->VideoQueueSize(), S->videoq.size);
  EXPECT_EQ(Player->QueueSize(), S->videoq.size);
}

// Here the packets are small, so the reader rests on packet count and duration long before the
// byte limit matters.
TEST_F(ReadTest, Open_StopsReading_WhenEveryQueueHoldsOverOneSecond) {
  ASSERT_TRUE(Player->Open(test::LongAVFixture())) << Player->LastErrMsg();
  TVideoState *S = Player->State();
  ASSERT_NE(S, nullptr);
  ASSERT_GE(S->audio_stream, 0);
  ASSERT_GE(S->video_stream, 0);
  WaitUntilReaderRests(S);

  for (auto [Queue, Stream] : {std::pair{&S->audioq, S->audio_st}, {&S->videoq, S->video_st}}) {
    EXPECT_GT(Queue->nb_packets, MinFrames);
    // Queue durations add up in ticks of the stream's own time base, which differs between audio
    // and video, so each is converted with its own stream.
    EXPECT_GT(double(Queue->duration) * av_q2d(Stream->time_base), 1.0);
    // Far from the 10 s of the file: reading waits for the decoders.
    EXPECT_LT(double(Queue->duration) * av_q2d(Stream->time_base), 5.0);
  }
  EXPECT_EQ(S->eof, 0);
  // Shows that the byte limit did not cause the stop.
  EXPECT_LT(S->audioq.size + S->videoq.size, MaxQueueSize);
}

TEST_F(ReadTest, Open_ReadsWholeInputAndPutsEmptyPacketsOnce_WhenBufferIsInfinite) {
  // Nothing consumes packets in this test, so without this the reader could rest at its limits
  // before reaching the end.
  Player->Setinfinite_buffer(1);
  ASSERT_TRUE(Player->Open(test::ShortAVFixture())) << Player->LastErrMsg();
  TVideoState *S = Player->State();
  ASSERT_NE(S, nullptr);
  // Draining before the end is reached would miss the later packets and the closing empty one.
  ASSERT_TRUE(PumpUntil([&] { return S->eof == 1; }));

  for (auto [Queue, Index] :
       {std::pair{&S->videoq, S->video_stream.load()}, {&S->audioq, S->audio_stream.load()}}) {
    const std::vector<TQueuedItem> Items = test::DrainQueue(*Queue);
    // The least a queue can hold is its flush marker, one data packet and the closing empty
    // packet.
    ASSERT_GE(Items.size(), 3u);
    EXPECT_TRUE(Items.front().Flush);
    EXPECT_TRUE(Items.back().Empty);
    EXPECT_EQ(Items.back().StreamIndex, Index);
    // The reader stays alive after the end of the input, so a second empty packet would show up
    // here if the end were handled more than once.
    int Empty = 0;
    for (const TQueuedItem &Item : Items)
      Empty += Item.Empty;
    EXPECT_EQ(Empty, 1);
  }
  // With its queue drained, the audio side learns that no more will come.
  ASSERT_TRUE(PumpUntil([&] { return S->audioq.eof == 1; }));
  // With the end known and no frame decoded, the call gives null instead of a frame to play.
  EXPECT_EQ(S->sampq.PeekReadable(), nullptr);
  EXPECT_EQ(Logs.Count("reach end of file: " + test::ShortAVFixture()), 1);
  EXPECT_TRUE(Logs.Has("reach end of file: ", llInfo));
}

// ---- Seeking and repeating ------------------------------------------------------------------

TEST_F(ReadTest, Seek_RaisesSerialsAndPutsFlushMarkers) {
  // The reader is left to rest first, so that serial 1 is settled and both queues hold old packets
  // the seek has to discard.
  ASSERT_TRUE(Player->Open(test::LongAVFixture())) << Player->LastErrMsg();
  TVideoState *S = Player->State();
  ASSERT_NE(S, nullptr);
  WaitUntilReaderRests(S);
  ASSERT_EQ(S->videoq.serial, 1);
  ASSERT_EQ(S->audioq.serial, 1);

  // The position is in microseconds, so this asks for 5.0 s; the last argument makes the call
  // return without waiting for the seek to be shown.
  Player->Seek(5000000, TSeekFlags(), false);
  ASSERT_TRUE(PumpUntil([&] { return S->videoq.serial == 2 && S->audioq.serial == 2; }));
  EXPECT_EQ(S->seek_req, 0);
  EXPECT_EQ(S->seek_done, 1);
  EXPECT_TRUE(std::isnan(S->vidclk.Get())); // its serial is stale now
  // The external clock jumps to the target itself, while the packets may begin a little earlier.
  EXPECT_NEAR(S->extclk.Get(), 5.0, 1.0);
  // The serial rises with the flush marker; the first packet after it may
  // still be on its way from the reading thread.
  ASSERT_TRUE(PumpUntil([&] { return S->videoq.nb_packets >= 2 && S->audioq.nb_packets >= 2; }));

  for (auto [Queue, Stream] : {std::pair{&S->videoq, S->video_st}, {&S->audioq, S->audio_st}}) {
    std::vector<TQueuedItem> Items = test::DrainQueue(*Queue);
    ASSERT_GE(Items.size(), 2u);
    // Old packets must be gone: the marker of the new serial stands at the very front, with no
    // packet of serial 1 before or after it.
    EXPECT_TRUE(Items[0].Flush);
    EXPECT_EQ(Items[0].Serial, 2);
    for (size_t I = 1; I < Items.size(); ++I)
      EXPECT_EQ(Items[I].Serial, 2);
    const double First = Seconds(S, Stream, Items[1].Pts);
    // Without seek flags the demuxer may land on an earlier point it can decode from, so up to one
    // second before the target is accepted, and hardly anything after it.
    EXPECT_GE(First, 4.0);
    EXPECT_LE(First, 5.1);
  }
}

TEST_F(ReadTest, RepeatLoop_SeeksBackToStart_AtEachEndOfPlayback) {
  Player->SetRepeatType(rtLoop);
  ASSERT_TRUE(Player->Open(test::ShortAVFixture())) << Player->LastErrMsg();
  TVideoState *S = Player->State();
  ASSERT_NE(S, nullptr);
  std::vector<TQueuedItem> Video;
  // The serial doubles as the pass number: pass 1 plays under serial 1, and the seek back to the
  // start raises it to 2.
  for (int Pass = 1; Pass <= 2; ++Pass) {
    SCOPED_TRACE(Pass);
    // The decoders finish the current pass.
    ASSERT_TRUE(PumpUntil([&] {
      for (const TQueuedItem &Item : test::ConsumeLikeDecoder(S->videoq, S->viddec))
        Video.push_back(Item);
      // The audio items are not kept, but they must be consumed too, since a pass ends when both
      // decoders have finished its serial.
      test::ConsumeLikeDecoder(S->audioq, S->auddec);
      return S->viddec.finished == Pass && S->auddec.finished == Pass;
    }));
    // The next serial proves that the seek back was carried out, not merely that the pass ended.
    ASSERT_TRUE(PumpUntil([&] { return S->videoq.serial == Pass + 1; }));
    // The end state is announced once per pass: one after the first, two after the second.
    EXPECT_EQ(Player->CountState(psEnd), Pass);
  }
  // The third pass's first picture may still be on its way behind its
  // flush marker.
  ASSERT_TRUE(PumpUntil([&] {
    // DrainQueue gets no decoder, unlike ConsumeLikeDecoder above, so taking these items does not
    // mark the third pass as finished.
    for (const TQueuedItem &Item : test::DrainQueue(S->videoq))
      Video.push_back(Item);
    // A marker alone is not enough, because the checks below look at the item that follows it.
    return std::any_of(Video.begin(), Video.end(),
                       [](const TQueuedItem &I) { return I.Serial == 3 && !I.Flush; });
  }));
  // Each new pass starts with its flush marker, then the first picture.
  for (int Serial = 2; Serial <= 3; ++Serial) {
    SCOPED_TRACE(Serial);
    // Items were collected in queue order, so the first one with this serial is where the pass
    // begins.
    const auto First = std::find_if(Video.begin(), Video.end(),
                                    [&](const TQueuedItem &I) { return I.Serial == Serial; });
    ASSERT_NE(First, Video.end());
    EXPECT_TRUE(First->Flush);
    // Guards the two reads of the following item, which would otherwise run past the end of the
    // vector.
    ASSERT_NE(First + 1, Video.end());
    EXPECT_EQ((First + 1)->Serial, Serial);
    // Less than 0.1 s into the stream means the pass began at the start of the file, not where the
    // last one stopped.
    EXPECT_LT(Seconds(S, S->video_st, (First + 1)->Pts), 0.1);
  }
  // The repeat seeks with the flag that also accepts frames other than key frames.
  EXPECT_EQ(S->seek_flags, AVSEEK_FLAG_ANY);
}

// The mend: a waiting seek returns when playback closes before the seek
// has shown its first picture (nothing displays here).
TEST_F(ReadTest, RequestSeek_Returns_WhenPlaybackClosesBeforeSeekIsShown) {
  ASSERT_TRUE(Player->Open(test::LongAVFixture())) << Player->LastErrMsg();
  TVideoState *S = Player->State();
  ASSERT_NE(S, nullptr);
  // Stop has to come from a second thread, because the test's own thread is held inside the
  // waiting Seek.
  std::thread Closer([&] {
    // Serial 2 means the seek has been carried out but not shown, which is the moment under test.
    // S stays valid in this loop because Stop follows it.
    while (S->videoq.serial < 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Player->Stop(true);
  });
  // The last argument asks the call to wait until the seek is shown. With no display here, that
  // never happens, so Stop is what lets it return.
  Player->Seek(3000000, TSeekFlags(), true);
  // Joining first makes sure that Stop has run to its end before the state is examined.
  Closer.join();
  EXPECT_EQ(Player->State(), nullptr);
  EXPECT_EQ(Player->PlayState(), psStop);
  EXPECT_FALSE(Player->Seeking());
}

// ---- Stalled inputs and pending opens ------------------------------------------------------

TEST_F(ReadTest, Open_FailsAfterReadTimeout_WhenInputStalls) {
  TSilentServer Server;
  // Kept short so that the stalled open gives up soon.
  Player->SetReadTimeout(1000);
  EXPECT_FALSE(Player->Open(Server.Url()));
  EXPECT_TRUE(Logs.Has("connecting/reading timeout", llInfo));
  // Compares the beginning alone, because the text after the address comes from the error and may
  // vary.
  EXPECT_EQ(Player->LastErrMsg().rfind(Server.Url() + ": ", 0), 0u) << Player->LastErrMsg();
  // The failure callback may arrive after Open has returned, so it is awaited.
  EXPECT_TRUE(PumpUntil([&] { return OpenFailed == 1; }));
  EXPECT_EQ(Player->State(), nullptr);
  EXPECT_EQ(Player->FormatContext(), nullptr);
}

TEST_F(ReadTest, TryOpen_FailsAfterTenSeconds_WhenAnotherOpenIsPending) {
  TSilentServer Server;
  // Long enough that the first open is still pending when the second one gives up waiting for it.
  Player->SetReadTimeout(120000);
  // Success means no more than that the open has begun; the server never answers it.
  ASSERT_TRUE(Player->TryOpen(Server.Url())) << Player->LastErrMsg();
  EXPECT_FALSE(Player->TryOpen(test::ShortAVFixture()));
  EXPECT_EQ(Player->LastErrMsg(), "Current trying open is not completed.");
  // Being turned away is told by the return value and the message; the callback belongs to opens
  // that were started.
  EXPECT_EQ(OpenFailed, 0);

  // Stopping cancels the pending open, which then reports its failure.
  Player->Stop(false);
  ASSERT_TRUE(PumpUntil([&] { return OpenFailed == 1; }));
  // Either text is right, depending on how the reading side notices the stop.
  EXPECT_TRUE(Logs.Has("connecting/reading broken", llInfo) ||
              Logs.Has("connecting/reading canceled", llInfo));
  // The cancelled open must leave nothing behind that blocks the next one.
  ASSERT_TRUE(Player->Open(test::ShortAVFixture())) << Player->LastErrMsg();
  EXPECT_EQ(Player->FileName(), test::ShortAVFixture());
}

TEST_F(ReadTest, TryOpen_StartsPlaybackInReadingThread_AndAnnouncesFile) {
  std::atomic<int64_t> Duration{0};
  std::atomic<int> Width{0};
  Player->SetOnFileOpen([&](TObject *, int64_t ADuration, int AWidth, int, int &, int &) {
    Width = AWidth;
    Duration = ADuration;
  });
  ASSERT_TRUE(Player->TryOpen(test::LongAVFixture())) << Player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return Width != 0; }));
  EXPECT_EQ(Width, 320);
  // The duration is in microseconds: 10 s, give or take 0.2 s.
  EXPECT_NEAR(double(Duration), 10e6, 0.2e6);
  // The file is announced from within the opening, so the playback state may appear a little
  // later.
  ASSERT_TRUE(PumpUntil([&] { return Player->State() != nullptr; }));
  EXPECT_NE(Player->FormatContext(), nullptr);
  EXPECT_EQ(Player->Decoder()->FileHandle(), Player->FormatContext());
}

// ---- Failures -------------------------------------------------------------------------------

TEST_F(ReadTest, Open_ReportsFailure_ByCause) {
  // A file with sound alone, needed for the case where audio is disabled and no video remains.
  const std::string Tone = test::MakeFixture(
      "play_tone.wav", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=1"});
  const std::string Missing = test::FixturePath("no-such-file.mp4");
  struct TCase {
    std::string Path;
    bool NoAudio;
    bool NoVideo;
    std::string Message;
  };
  const TCase Cases[] = {
      {test::ShortAVFixture(), true, true,
       "Cannot disable audio and video/display at the same time."},
      {Missing, false, false, Missing + ": No such file or directory"},
      {test::RawVideoFixture(), false, true,
       "There is no audio stream to play while video disabled."},
      {Tone, true, false, "There is no video stream to play while audio disabled."},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Message);
    // A fresh player for each case keeps the disabled streams and the failure count of one from
    // reaching the next.
    auto P = std::make_unique<test::TProbePlayer>();
    std::atomic<int> Failed{0};
    P->SetOnOpenFailed([&](TObject *) { ++Failed; });
    P->SetDisableAudio(C.NoAudio);
    P->SetDisableVideo(C.NoVideo);
    EXPECT_FALSE(P->Open(C.Path));
    EXPECT_EQ(P->LastErrMsg(), C.Message);
    EXPECT_TRUE(PumpUntil([&] { return Failed == 1; }));
    EXPECT_EQ(P->State(), nullptr);
    EXPECT_EQ(P->PlayState(), psStop);
  }
}

TEST_F(ReadTest, Open_PlaysWithoutAudio_WhenAudioSpecifierMatchesNothing) {
  // Specifiers count from zero, so this asks for a sixth audio stream, which the file lacks.
  Player->Setwanted_audio_stream_spec("a:5");
  ASSERT_TRUE(Player->Open(test::ShortAVFixture())) << Player->LastErrMsg();
  TVideoState *S = Player->State();
  ASSERT_NE(S, nullptr);
  EXPECT_EQ(S->audio_stream, -1);
  EXPECT_GE(S->video_stream, 0);
  // The mismatch is logged as an error although the open succeeds with video alone.
  EXPECT_TRUE(Logs.Has("Stream specifier a:5 does not match any audio stream", llError));
}

TEST_F(ReadTest, SetForceFormat_Raises_WhenFormatIsUnknown) {
  try {
    Player->SetForceFormat("no-such-format");
    FAIL() << "no exception";
  } catch (const Exception &E) {
    EXPECT_EQ(E.Message(), "Unknown input format: no-such-format");
  }
  // A refused name leaves the earlier setting, here empty, in place.
  EXPECT_EQ(Player->ForceFormat(), "");
}

// ---- The own format registry ------------------------------------------------------------------

// A demuxer of this system's own kind: "blocks" blocks (private option,
// default 20) of 8000 Hz mono silence.
struct TToneContext {
  // Must stay the first member: the option functions find the class through a pointer at the very
  // start of the private data.
  const AVClass *Class;
  int Blocks;
  // Starts at zero because libavformat clears the private data it allocates.
  int Sent;
};
// The offset tells the option code where to write the value. The range is 1 to 1000, and the empty
// last entry ends the table.
const AVOption ToneOptions[] = {{"blocks",
                                 "blocks to produce",
                                 offsetof(TToneContext, Blocks),
                                 AV_OPT_TYPE_INT,
                                 {.i64 = 20},
                                 1,
                                 1000,
                                 AV_OPT_FLAG_DECODING_PARAM,
                                 nullptr},
                                {}};
const char *ToneItemName(void *) {
  return "ostrelix_test_tone";
}
const AVClass ToneClass = [] {
  AVClass C{};
  C.class_name = "ostrelix_test_tone";
  C.item_name = ToneItemName;
  C.option = ToneOptions;
  // Tells libavutil which version of the structure this class was built against.
  C.version = LIBAVUTIL_VERSION_INT;
  return C;
}();

int ToneReadHeader(AVFormatContext *AContext) {
  // The new stream belongs to the context and is freed with it.
  AVStream *St = avformat_new_stream(AContext, nullptr);
  if (!St)
    return AVERROR(ENOMEM);
  St->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  St->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
  St->codecpar->format = AV_SAMPLE_FMT_S16;
  St->codecpar->sample_rate = 8000;
  St->codecpar->ch_layout = AVChannelLayout AV_CHANNEL_LAYOUT_MONO;
  // One tick per sample, so timestamps are plain sample counts.
  St->time_base = AVRational{1, 8000};
  return 0;
}
// Each block is 1600 bytes, which is 800 samples of two bytes or 0.1 s. The third block, with Sent
// at 2, gets timestamp 1600 and starts at 0.2 s.
int ToneReadPacket(AVFormatContext *AContext, AVPacket *APacket) {
  auto &Tone = *static_cast<TToneContext *>(AContext->priv_data);
  // Checked before allocating, so the end hands out no packet that someone would have to free.
  if (Tone.Sent == Tone.Blocks)
    return AVERROR_EOF;
  const int Ret = av_new_packet(APacket, 1600);
  if (Ret < 0)
    return Ret;
  // A new packet's data is uninitialised; zeros are silence in this sample format.
  std::memset(APacket->data, 0, 1600);
  APacket->pts = APacket->dts = int64_t(Tone.Sent) * 800;
  APacket->duration = 800;
  APacket->stream_index = 0;
  ++Tone.Sent;
  return 0;
}
// The static object keeps one address for the life of the process, which the registration relies
// on and the test compares against.
const AVInputFormat &ToneFormat() {
  static const AVInputFormat Format = [] {
    AVInputFormat F{};
    F.name = "ostrelix_test_tone";
    F.long_name = "test tone";
    // Keeps libavformat from opening a file or connection itself, so any name can serve as input.
    F.flags = AVFMT_NOFILE;
    F.priv_class = &ToneClass;
    // The library allocates this many bytes per context and applies the option defaults through
    // the class set above.
    F.priv_data_size = sizeof(TToneContext);
    F.read_header = ToneReadHeader;
    F.read_packet = ToneReadPacket;
    return F;
  }();
  return Format;
}

TEST_F(ReadTest, Open_ReadsOwnRegisteredFormatWithItsOptions_WhenForced) {
  // Registration comes first because forcing a name that is not known raises an exception.
  RegisterInputFormat(&ToneFormat());
  Player->SetForceFormat("ostrelix_test_tone");
  EXPECT_EQ(Player->ForceFormat(), "ostrelix_test_tone");
  // Given before the open, since the demuxer receives its options while it is being opened. It
  // replaces the default of 20.
  ASSERT_TRUE(Player->opt_default("blocks", "7")) << Player->LastErrMsg();
  Player->Setinfinite_buffer(1);
  ASSERT_TRUE(Player->Open("1234567")) << Player->LastErrMsg();
  TVideoState *S = Player->State();
  ASSERT_NE(S, nullptr);
  // The same address proves that the registered demuxer was used, not another one of equal name.
  EXPECT_EQ(Player->FormatContext()->iformat, &ToneFormat());
  EXPECT_EQ(S->audio_stream, 0);
  EXPECT_EQ(S->video_stream, -1);
  ASSERT_TRUE(PumpUntil([&] { return S->eof == 1; }));
  const std::vector<TQueuedItem> Items = test::DrainQueue(S->audioq);
  int Blocks = 0;
  // Adds one for each data packet and nothing for flush markers or the empty packet.
  for (const TQueuedItem &Item : Items)
    Blocks += !Item.Flush && !Item.Empty;
  // Probing kept the first blocks back for the first reads; none is lost.
  EXPECT_EQ(Blocks, 7);
  EXPECT_TRUE(Items.back().Empty);
  // An option the demuxer did not take would be reported as not found.
  EXPECT_FALSE(Logs.Has("Option blocks not found", llError));
}

// ---- Tearing down ---------------------------------------------------------------------------

TEST_F(ReadTest, Destroy_JoinsReadingThread_WhileQueuesFill) {
  // Each round destroys the player right after the open, with the reading thread at whatever point
  // it has reached.
  for (int I = 0; I < 3; ++I) {
    auto P = std::make_unique<test::TProbePlayer>();
    ASSERT_TRUE(P->Open(test::LongAVFixture())) << P->LastErrMsg();
    P.reset();
  }
  // A non-blocking open still in flight is awaited by the destructor.
  auto P = std::make_unique<test::TProbePlayer>();
  ASSERT_TRUE(P->TryOpen(test::LongAVFixture()));
  P.reset();
  // Getting here is the result: a thread that failed to end would hang the test in a reset above.
  SUCCEED();
}

TEST_F(ReadTest, Unload_IsRefused_WhilePlaybackHoldsLibraryObjects) {
  ASSERT_TRUE(Player->Open(test::ShortAVFixture())) << Player->LastErrMsg();
  // The open format context still uses code of this library, so unloading it now would leave the
  // reading thread calling into nothing.
  FFLoader.Unload(avFormat);
  EXPECT_TRUE(FFLoader.Loaded(avFormat));
  EXPECT_NE(FFLoader.LastErrMsg().find("still in use"), std::string::npos);
  Player->Stop(true);
  // After the waiting stop no object from the libraries is left, so an unload would no longer be
  // refused for that reason.
  EXPECT_EQ(TLibraryUse::Count(), 0);
}

TEST_F(ReadTest, Stop_ClosesPlaybackAndResetsSettings) {
  Player->SetRepeatType(rtLoop);
  Player->Setwanted_video_stream_spec("v:0");
  ASSERT_TRUE(Player->Open(test::ShortAVFixture())) << Player->LastErrMsg();
  // An open keeps the settings of the stop it makes itself.
  EXPECT_EQ(Player->RepeatType(), rtLoop);
  EXPECT_EQ(Player->wanted_video_stream_spec(), "v:0");
  Player->Stop(true);
  EXPECT_EQ(Player->State(), nullptr);
  // -1 tells that there is no playback, as distinct from 0 for empty queues.
  EXPECT_EQ(Player->QueueSize(), -1);
  EXPECT_TRUE(Player->Paused());
  EXPECT_EQ(Player->RepeatType(), rtNone);
  // An explicit stop clears the settings, unlike the stop inside an open checked above.
  EXPECT_EQ(Player->wanted_video_stream_spec(), "");
}

} // namespace
} // namespace ostrelix
