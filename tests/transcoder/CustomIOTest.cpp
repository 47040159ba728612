// The engine's custom I/O: application streams named "memory:%d:%s" as
// inputs and outputs, and the interrupt callbacks with their time-outs and
// the stop request, against real media and silent loopback servers (also
// through the opening of an input file, and for a write that blocks).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "LoopbackServer.h"
#include "TranscoderTestSupport.h"

namespace ostrelix::test {
namespace {

using namespace std::chrono_literals;

// Exposes the engine's I/O entry points and its output records.
class TIOEngine : public TCustomFFmpeg {
public:
  using TCustomFFmpeg::NewOutputFile;
  using TCustomFFmpeg::OpenInputContext;
  using TCustomFFmpeg::OpenOutputIO;
};

// Three seconds at 25 fps give 75 video frames with a key frame every 10 frames, so every 0.4 s;
// the seek test relies on that spacing. MakeFixture keeps an existing file, so changed arguments
// need a new fixture name to take effect.
std::string ClipFixture() {
  return MakeFixture("customio_av.mp4", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-f",
                                         "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                                         "-t", "3", "-c:v", "mpeg4", "-g", "10", "-c:a", "aac"});
}

// Packets per stream type ("video", "audio") as ffprobe counts them.
std::map<std::string, int> ProbePacketCounts(const std::string &APath) {
  const std::string Json = ProbeJson(APath, {"-count_packets", "-show_streams"});
  std::map<std::string, int> Counts;
  // The lazy middle part pairs each codec_type with the nearest packet count after it, and [\s\S]
  // lets the match run over line ends. The map keeps one entry per type, so a second stream of the
  // same type would replace the first one's count.
  const std::regex Stream(R"re("codec_type": "(\w+)"[\s\S]*?"nb_read_packets": "(\d+)")re");
  for (std::sregex_iterator It(Json.begin(), Json.end(), Stream), End; It != End; ++It)
    Counts[(*It)[1]] = std::stoi((*It)[2]);
  return Counts;
}

// Reads every packet; the last av_read_frame code goes to AEnd.
std::map<int, int> CountPackets(AVFormatContext *AContext, int *AEnd = nullptr) {
  std::map<int, int> Counts;
  TPacketPtr Packet(av_packet_alloc());
  int Ret;
  while ((Ret = av_read_frame(AContext, Packet.get())) >= 0) {
    // Keyed by stream index; a stream that delivers no packet gets no entry at all, which makes a
    // comparison with ffprobe's counts fail.
    ++Counts[Packet->stream_index];
    // Releases the payload so that the same packet can take the next read.
    av_packet_unref(Packet.get());
  }
  if (AEnd)
    *AEnd = Ret;
  return Counts;
}

// Counts the reads that reach the stream.
class TCountingStream : public TMemoryStream {
public:
  // Unregisters while the object is still a whole TCountingStream. After this body Reads is gone
  // and virtual calls would reach the base class.
  ~TCountingStream() override { UnregisterStream(this); }
  int64_t Read(void *ABuffer, int64_t ACount) override {
    // Counted before the base class reads, so a read that delivers nothing counts too.
    ++Reads;
    return TMemoryStream::Read(ABuffer, ACount);
  }
  std::atomic<int> Reads{0};
};

class CustomIOTest : public ::testing::Test {
protected:
  // Runs once per test suite, so the parameterized classes derived from this one load the
  // libraries for their own suites as well.
  static void SetUpTestSuite() { LoadEngineLibraries(); }
  // GoogleTest makes a new fixture object for each test, so the recorder belongs to one test; it
  // also outlives the engines, which are locals of the test bodies.
  TLogRecorder Log;
};

TEST_F(CustomIOTest, OpenInputContext_ProbesEveryStreamAndSeeks_WhenAMemoryStreamHoldsAnMp4) {
  const std::string Path = ClipFixture();
  // Declared before the engine and the context and therefore destroyed after both, so the stream
  // is still there when the context is closed.
  TMemoryStream Memory;
  Memory.LoadFromFile(Path);
  const std::string Name = ApplicationStreamName(&Memory, "clip.mp4");
  // The number in the name may be negative, hence the optional minus sign.
  ASSERT_TRUE(std::regex_match(Name, std::regex("memory:-?\\d+:clip\\.mp4")));

  TIOEngine Engine;
  AVFormatContext *Raw = nullptr;
  ASSERT_GE(Engine.OpenInputContext(&Raw, Name.c_str(), nullptr, nullptr), 0)
      << Engine.LastErrMsg();
  TFormatInputPtr Context(Raw);
  ASSERT_GE(avformat_find_stream_info(Context.get(), nullptr), 0);
  ASSERT_EQ(Context->nb_streams, 2u);
  // The fixture is written without faststart, so its index follows the media data and the demuxer
  // has to seek to reach it.
  EXPECT_TRUE(Context->pb->seekable & AVIO_SEEKABLE_NORMAL);

  const std::map<std::string, int> Probed = ProbePacketCounts(Path);
  ASSERT_EQ(Probed.size(), 2u) << "ffprobe sees a video and an audio stream";
  std::map<std::string, int> Read;
  // Turns stream indexes into type names, the keys that ProbePacketCounts uses, so that both maps
  // can be compared as a whole.
  for (const auto &[Index, Count] : CountPackets(Context.get()))
    Read[av_get_media_type_string(Context->streams[Index]->codecpar->codec_type)] = Count;
  EXPECT_EQ(Read, Probed) << "every packet of the file comes through the stream";

  // Back to 2 s: the first video packet is a key frame not after 2 s and
  // well past the start (key frames every 0.4 s).
  ASSERT_GE(av_seek_frame(Context.get(), -1, 2 * AV_TIME_BASE, AVSEEK_FLAG_BACKWARD), 0);
  TPacketPtr Packet(av_packet_alloc());
  const int Video = av_find_best_stream(Context.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  // After the seek audio packets may come first; they are released until a video packet turns up,
  // which stays referenced for the checks below.
  while (av_read_frame(Context.get(), Packet.get()) >= 0 && Packet->stream_index != Video)
    av_packet_unref(Packet.get());
  ASSERT_EQ(Packet->stream_index, Video);
  const double Seconds = Packet->pts * av_q2d(Context->streams[Video]->time_base);
  EXPECT_GT(Seconds, 1.0);
  // The bound includes 2.0 because frame 50 is a key frame and lies at 50 / 25 = 2.0 s exactly.
  EXPECT_LE(Seconds, 2.0);
}

// Muxes every packet of ASource by stream copy into an mp4 output named
// AName, whose format context becomes the engine's output record.
void CopyInto(TIOEngine &AEngine, const std::string &ASource, const std::string &AName) {
  AVFormatContext *RawInput = nullptr;
  // A failed ASSERT here leaves only this helper, not the calling test, which then goes on to its
  // own checks.
  ASSERT_GE(AEngine.OpenInputContext(&RawInput, ASource.c_str(), nullptr, nullptr), 0);
  TFormatInputPtr Input(RawInput);
  ASSERT_GE(avformat_find_stream_info(Input.get(), nullptr), 0);

  AVFormatContext *RawOutput = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&RawOutput, nullptr, "mp4", AName.c_str()), 0);
  TOutputFile &File = AEngine.NewOutputFile();
  // From here on the engine's record owns the output context and RawOutput is only borrowed. The
  // context outlives this function, while the input is closed on return.
  File.ctx.reset(RawOutput);
  for (unsigned I = 0; I < Input->nb_streams; ++I) {
    AVStream *Out = avformat_new_stream(RawOutput, nullptr);
    ASSERT_NE(Out, nullptr);
    ASSERT_GE(avcodec_parameters_copy(Out->codecpar, Input->streams[I]->codecpar), 0);
    // A zero tag lets the muxer choose one that fits its container instead of being held to the
    // source's tag.
    Out->codecpar->codec_tag = 0;
    // Only a wish: avformat_write_header may replace it, which is why the packets below are
    // rescaled to the time base found in the output stream after the header.
    Out->time_base = Input->streams[I]->time_base;
  }
  // The I/O context has to be in place before the header, which is the first thing written through
  // it.
  ASSERT_GE(AEngine.OpenOutputIO(RawOutput, AName.c_str(), nullptr), 0) << AEngine.LastErrMsg();
  ASSERT_GE(avformat_write_header(RawOutput, nullptr), 0);
  TPacketPtr Packet(av_packet_alloc());
  while (av_read_frame(Input.get(), Packet.get()) >= 0) {
    // Input and output streams share their indexes because the loop above made them in the same
    // order.
    const int Index = Packet->stream_index;
    av_packet_rescale_ts(Packet.get(), Input->streams[Index]->time_base,
                         RawOutput->streams[Index]->time_base);
    // Takes over the packet's reference and leaves it blank, so this loop needs no
    // av_packet_unref.
    ASSERT_GE(av_interleaved_write_frame(RawOutput, Packet.get()), 0);
  }
  // Writes out the packets still queued for interleaving and then the mp4 index; without it the
  // file could not be read back.
  ASSERT_GE(av_write_trailer(RawOutput), 0);
}

struct TOutputKind {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char *Name;
  bool InMemory;
};

class CustomIOOutputTest : public CustomIOTest,
                           public ::testing::WithParamInterface<TOutputKind> {};

TEST_P(CustomIOOutputTest, OpenOutputIO_DeliversACompleteMp4_WhenTheOutputIsAnApplicationStream) {
  const std::string Source = ClipFixture();
  const std::string Path = MakeTempFolder("customio") + "/copy.mp4";
  std::unique_ptr<TStream> Stream;
  if (GetParam().InMemory)
    Stream = std::make_unique<TMemoryStream>();
  else
    Stream = std::make_unique<TFileStream>(Path, fmCreate);
  {
    // The inner scope ends the engine before the stream is read back and destroyed.
    TIOEngine Engine;
    CopyInto(Engine, Source, ApplicationStreamName(Stream.get(), "copy.mp4"));
    Engine.Cleanup(); // closes the output file record: the stream stays the application's
    EXPECT_GT(Stream->Size(), 0);
  }
  if (GetParam().InMemory) {
    // The cast is valid because the same parameter made this stream a TMemoryStream above. Its
    // bytes go to the path that the file stream writes directly, so one ffprobe check serves both
    // kinds.
    auto &Memory = static_cast<TMemoryStream &>(*Stream);
    WriteFile(Path, std::string(reinterpret_cast<const char *>(Memory.Memory()),
                                static_cast<size_t>(Memory.Size())));
  }
  // Closes the file stream before ffprobe opens the path.
  Stream.reset();
  const std::map<std::string, int> Expected = ProbePacketCounts(Source);
  // If ffprobe failed on both files, two empty maps would compare equal; this check rules that
  // out.
  ASSERT_EQ(Expected.size(), 2u);
  EXPECT_EQ(ProbePacketCounts(Path), Expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CustomIOOutputTest,
                         ::testing::Values(TOutputKind{"FileStream", false},
                                           TOutputKind{"MemoryStream", true}),
                         [](const auto &AInfo) { return std::string(AInfo.param.Name); });

TEST_F(CustomIOTest, OpenInputAndOutput_RefuseWithTheMessage_WhenTheNameNamesNoLiveStream) {
  // Its number is that of a living stream, but no name was ever requested for it through
  // ApplicationStreamName.
  TMemoryStream NeverHandedIn;
  auto Stale = std::make_unique<TMemoryStream>();
  const std::string StaleName = ApplicationStreamName(Stale.get(), "gone");
  // The name was valid until here; destroying the stream must make it invalid.
  Stale.reset();
  // Besides the forged and the stale name: an arbitrary number, text in place of the number, a
  // missing second colon and an empty number.
  const std::string Names[] = {
      Format("memory:%lld:forged", static_cast<long long>(StreamNumber(&NeverHandedIn))),
      StaleName,
      "memory:12345:random",
      "memory:abc:x",
      "memory:77",
      "memory::x",
  };
  for (const std::string &Name : Names) {
    // A new engine for each direction, so that LastErrMsg can only come from the call just made.
    TIOEngine Engine;
    AVFormatContext *Input = nullptr;
    EXPECT_EQ(Engine.OpenInputContext(&Input, Name.c_str(), nullptr, nullptr), AVERROR(EINVAL))
        << Name;
    EXPECT_EQ(Input, nullptr);
    EXPECT_EQ(Engine.LastErrMsg(), "Invalid memory stream: " + Name);

    TIOEngine Writer;
    AVFormatContext *RawOutput = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&RawOutput, nullptr, "mp4", Name.c_str()), 0);
    TFormatContextPtr Output(RawOutput);
    EXPECT_EQ(Writer.OpenOutputIO(Output.get(), Name.c_str(), nullptr), AVERROR(EINVAL)) << Name;
    EXPECT_EQ(Output->pb, nullptr);
    EXPECT_EQ(Writer.LastErrMsg(), "Invalid memory stream: " + Name);
  }
  // Six names, each refused once as input and once as output, give 12 error lines.
  EXPECT_EQ(Log.Count("Invalid memory stream: ", llError), 2 * static_cast<int>(std::size(Names)));
}

TEST_F(CustomIOTest, ReadFrame_FailsWithoutTouchingTheStream_WhenTheStreamIsDestroyedDuringTheRun) {
  const std::string Path = ClipFixture();
  auto Memory = std::make_unique<TMemoryStream>();
  Memory->LoadFromFile(Path);
  TIOEngine Engine;
  AVFormatContext *Raw = nullptr;
  const std::string Name = ApplicationStreamName(Memory.get(), "");
  ASSERT_GE(Engine.OpenInputContext(&Raw, Name.c_str(), nullptr, nullptr), 0);
  TFormatInputPtr Context(Raw);
  ASSERT_GE(avformat_find_stream_info(Context.get(), nullptr), 0);
  // Destroys the stream behind the open context, whose I/O buffer may still hold bytes read
  // earlier.
  Memory.reset();
  int End = 0;
  int Total = 0;
  for (const auto &[Index, Count] : CountPackets(Context.get(), &End))
    Total += Count;
  int Expected = 0;
  for (const auto &[Type, Count] : ProbePacketCounts(Path))
    Expected += Count;
  EXPECT_LT(End, 0);
  EXPECT_LT(Total, Expected) << "only what was already buffered is read";
}

TEST_F(CustomIOTest, ReadPacket_AbortsWithBroken_WhenAStopIsRequestedDuringAMemoryInput) {
  TCountingStream Memory;
  Memory.LoadFromFile(ClipFixture());
  TIOEngine Engine;
  AVFormatContext *Raw = nullptr;
  const std::string Name = ApplicationStreamName(&Memory, "clip.mp4");
  ASSERT_GE(Engine.OpenInputContext(&Raw, Name.c_str(), nullptr, nullptr), 0);
  TFormatInputPtr Context(Raw);
  ASSERT_GE(avformat_find_stream_info(Context.get(), nullptr), 0);
  // Opening and probing have already read from the stream, so the count is compared with this
  // value and not with zero.
  const int ReadsBefore = Memory.Reads;
  Engine.Stop(false);
  int End = 0;
  CountPackets(Context.get(), &End);
  EXPECT_LT(End, 0);
  EXPECT_GE(Log.Count("reading/writing broken", llInfo), 1);
  EXPECT_EQ(Memory.Reads, ReadsBefore) << "no read reached the stream after the stop";
}

// ---- Time-outs and stop against a network input that never answers ----

struct TOpenOutcome {
  int Code = 0;
  std::string Error;
};

TOpenOutcome OpenSilentInput(TIOEngine &AEngine, const std::string &AUrl) {
  AVFormatContext *Raw = nullptr;
  TOpenOutcome Outcome;
  Outcome.Code = AEngine.OpenInputContext(&Raw, AUrl.c_str(), nullptr, nullptr);
  Outcome.Error = GetErrorText(Outcome.Code);
  // Frees the context should the open succeed after all; after a failed open the pointer is null
  // and nothing happens.
  TFormatInputPtr Context(Raw);
  return Outcome;
}

TEST_F(CustomIOTest, OpenInputContext_EndsWithReadTimeout_WhenTheServerStaysSilent) {
  TSilentLoopbackServer Server(20s); // far longer than the time-out
  ASSERT_FALSE(Server.Url().empty());
  TIOEngine Engine;
  Engine.SetReadTimeout(2000);
  const TOpenOutcome Outcome = OpenSilentInput(Engine, Server.Url());
  // FFmpeg returns AVERROR_EXIT when the interrupt callback asks it to give up, so the code tells
  // an abort by the engine from a network error.
  EXPECT_EQ(Outcome.Code, AVERROR_EXIT) << Outcome.Error;
  EXPECT_GE(Log.Count("connecting/reading timeout", llInfo), 1);
  EXPECT_EQ(Log.Count("reading/writing broken"), 0);
}

TEST_F(CustomIOTest, OpenInputContext_WaitsForTheServer_WhenTheReadTimeoutIsZero) {
  TSilentLoopbackServer Server(3s); // closes by itself: only that ends the open
  ASSERT_FALSE(Server.Url().empty());
  TIOEngine Engine;
  Engine.SetReadTimeout(0);
  const TOpenOutcome Outcome = OpenSilentInput(Engine, Server.Url());
  EXPECT_LT(Outcome.Code, 0);
  EXPECT_NE(Outcome.Code, AVERROR_EXIT) << "the open ended by the server's close";
  EXPECT_EQ(Log.Count("timeout"), 0);
}

TEST_F(CustomIOTest, OpenInputContext_AbortsWithBroken_WhenStopIsRequestedDuringABlockedRead) {
  TSilentLoopbackServer Server(20s);
  ASSERT_FALSE(Server.Url().empty());
  TIOEngine Engine; // default read time-out of 30 s
  // The open blocks this thread, so the stop has to come from another one; the 300 ms let the open
  // reach its wait first.
  std::thread Stopper([&] {
    std::this_thread::sleep_for(300ms);
    Engine.Stop(false);
  });
  const TOpenOutcome Outcome = OpenSilentInput(Engine, Server.Url());
  // Joined before the checks: destroying a thread that is still joinable would end the whole
  // process.
  Stopper.join();
  EXPECT_EQ(Outcome.Code, AVERROR_EXIT) << Outcome.Error;
  EXPECT_GE(Log.Count("reading/writing broken", llInfo), 1);
  EXPECT_EQ(Log.Count("timeout"), 0);
}

// ---- The same through the opening of an input file ----

struct TSilentOpenCase {
  const char *Name;
  // In milliseconds; 0 turns the read clock off.
  int32_t ReadTimeout;
  // How long the server stays silent before it closes the connection by itself.
  std::chrono::milliseconds ServerHold;
  std::chrono::milliseconds StopAfter; // 0: no stop
  bool Aborted;                        // ended by the engine (exit requested)
  const char *Logged;                  // at llInfo, "" when nothing
};

class CustomIOSilentOpenTest : public CustomIOTest,
                               public ::testing::WithParamInterface<TSilentOpenCase> {};

TEST_P(CustomIOSilentOpenTest, OpenInputFile_EndsAsTheClockOrStopSays_WhenTheServerStaysSilent) {
  const TSilentOpenCase &C = GetParam();
  TSilentLoopbackServer Server(C.ServerHold);
  ASSERT_FALSE(Server.Url().empty());
  TIOEngine Engine;
  Engine.SetReadTimeout(C.ReadTimeout);
  // Started in every row, also without a stop, so that the join below needs no condition.
  std::thread Stopper([&] {
    if (C.StopAfter.count() == 0)
      return;
    std::this_thread::sleep_for(C.StopAfter);
    Engine.Stop(false);
  });
  TPerFileOptions o;
  Engine.InitPerFileOptions(o);
  const int Ret = Engine.OpenInputFile(o, "", "", Server.Url());
  Engine.FreePerFileOptions(o);
  // Must stay ahead of ASSERT_LT, which returns on failure and would otherwise destroy a joinable
  // thread.
  Stopper.join();

  ASSERT_LT(Ret, 0);
  // Compares two truth values: a row that is not aborted may end with whatever other error the
  // server's close produces.
  EXPECT_EQ(Ret == AVERROR_EXIT, C.Aborted) << GetErrorText(Ret);
  EXPECT_EQ(Engine.LastErrMsg(), Server.Url() + ": " + GetErrorText(Ret));
  EXPECT_EQ(Engine.Fnb_input_files(), 0);
  // Each row checks both messages: its own must be there and the other must not. With an empty
  // Logged neither may appear.
  for (const std::string Message : {"connecting/reading timeout", "reading/writing broken"}) {
    if (Message == C.Logged) {
      EXPECT_GE(Log.Count(Message, llInfo), 1);
    } else {
      EXPECT_EQ(Log.Count(Message), 0) << Message;
    }
  }
}

// In StopBeforeTimeOut the stop comes at 0.3 s, ahead of the server's close at 20 s and the
// clock's 30 s, so only the stop can explain the abort.
INSTANTIATE_TEST_SUITE_P(Clocks, CustomIOSilentOpenTest,
                         ::testing::Values(TSilentOpenCase{"TimeOut", 2000, 20s, 0ms, true,
                                                           "connecting/reading timeout"},
                                           // Nothing but the server's own close ends this open.
                                           TSilentOpenCase{"NoTimeOut", 0, 3s, 0ms, false, ""},
                                           TSilentOpenCase{"StopWithoutTimeOut", 0, 20s, 300ms,
                                                           true, "reading/writing broken"},
                                           TSilentOpenCase{"StopBeforeTimeOut", 30000, 20s, 300ms,
                                                           true, "reading/writing broken"}),
                         [](const auto &AInfo) { return std::string(AInfo.param.Name); });

// ---- Writing to a peer that never reads ----

class CustomIOWriteTimeoutTest : public CustomIOTest, public ::testing::WithParamInterface<bool> {};

// The peer's buffers fill and the write blocks; only the write clock ends
// it. A stop request does not: trailers are still to be written after Stop.
TEST_P(CustomIOWriteTimeoutTest, Write_AbortsWithWriteTimeout_WhenThePeerNeverReads) {
  const bool StopFirst = GetParam();
  TSilentLoopbackServer Server(20s);
  ASSERT_FALSE(Server.Url().empty());
  TIOEngine Engine;
  Engine.SetWriteTimeout(1000);
  AVFormatContext *Raw = nullptr;
  // The format only provides a context to open the I/O on; no header is written and the blocks
  // below go straight to the I/O layer.
  ASSERT_GE(avformat_alloc_output_context2(&Raw, nullptr, "mpegts", Server.Url().c_str()), 0);
  TFormatContextPtr Output(Raw);
  ASSERT_GE(Engine.OpenOutputIO(Output.get(), Server.Url().c_str(), nullptr), 0)
      << Engine.LastErrMsg();
  // Requested after the connection is open, so the stop meets the writing and not the opening.
  if (StopFirst)
    Engine.Stop(false);
  // One MiB per block, so the loop below offers at most 512 MiB.
  const std::vector<uint8_t> Block(1 << 20, 0x47);
  // Far more than loopback buffers hold; the loop ends at the first error.
  for (int I = 0; I < 512 && Output->pb->error == 0; ++I)
    avio_write(Output->pb, Block.data(), static_cast<int>(Block.size()));
  // Pushes out what is still buffered. avio_write and avio_flush return nothing, so a failure
  // shows only in the context's error field.
  avio_flush(Output->pb);
  EXPECT_EQ(Output->pb->error, AVERROR_EXIT) << GetErrorText(Output->pb->error);
  EXPECT_GE(Log.Count("connecting/writing timeout", llInfo), 1);
  // Holds for both parameters: even after a stop request it is the write clock that ends the
  // write.
  EXPECT_EQ(Log.Count("reading/writing broken"), 0);
  // Closes the connection and sets pb to null while the engine, declared earlier, still exists.
  avio_closep(&Output->pb);
}

INSTANTIATE_TEST_SUITE_P(Stop, CustomIOWriteTimeoutTest, ::testing::Values(false, true),
                         [](const auto &AInfo) {
                           // Gives the two runs readable names in place of the bare parameter
                           // values.
                           return std::string(AInfo.param ? "StopRequested" : "Running");
                         });

} // namespace
} // namespace ostrelix::test
