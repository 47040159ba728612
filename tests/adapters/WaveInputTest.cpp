// The wave input adapter: the stream its input describes for each sample
// format, blocks and their time stamps read straight from the demuxer, the
// samples of a whole engine run read back from the written file, refused
// headers and adapter identities, and detaching or destroying while a block
// is being read in another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AdapterTestSupport.h"

namespace ostrelix::test {
namespace {

constexpr int EINVAL_CODE = AVERROR(EINVAL);
// Four bytes per sample frame and 176400 per second, so a full block of 4096 bytes holds 1024
// sample frames, about 23 ms.
const char *const StereoS16 = "sample_rate=44100,channels=2,sample_fmt=s16";

// The adapter is declared last and so destroyed first, before the log recorder. Handlers set on it
// refer to locals of a test, so they must not be called once the test body has returned.
class WaveInputTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { LoadAdapterLibraries(); }
  void SetUp() override { Folder = MakeTempFolder("wave"); }

  TLogRecorder Log;
  std::string Folder;
  TWaveInputAdapter Adapter;
};

// ---- The stream ---------------------------------------------------------------------------

TEST_F(WaveInputTest, Open_DescribesPcmStream_ForEachSampleFormat) {
  // FrameSize is 1024 samples for each channel, whatever the rate: six channels of s32 give 1024 *
  // 6 * 4 = 24576 bytes, mono u8 gives 1024.
  struct TCase {
    const char *Options;
    const char *Codec;
    int Bits;
    int Channels;
    int FrameSize;
  } Cases[] = {
      {"sample_rate=44100,channels=2,sample_fmt=s16", "pcm_s16le", 16, 2, 4096},
      {"sample_rate=8000,channels=1,sample_fmt=u8", "pcm_u8", 8, 1, 1024},
      {"sample_rate=48000,channels=6,sample_fmt=s32", "pcm_s32le", 32, 6, 24576},
      {"sample_rate=22050,channels=1", "pcm_s16le", 16, 1, 2048}, // s16 by default
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Options);
    int Headers = 0;
    Adapter.SetOnReadHeader([&](TObject *ASender) {
      EXPECT_EQ(ASender, &Adapter);
      ++Headers;
    });
    TOpenedInput In = OpenThroughLibraries("waveinput", IdentityText(&Adapter), C.Options);
    ASSERT_EQ(In.Result, 0);
    EXPECT_EQ(Headers, 1);
    ASSERT_EQ(In.Context->nb_streams, 1u);
    const AVStream *St = In.Context->streams[0];
    const AVCodecParameters *Par = St->codecpar;
    EXPECT_STREQ(avcodec_get_name(Par->codec_id), C.Codec);
    EXPECT_EQ(Par->ch_layout.nb_channels, C.Channels);
    EXPECT_EQ(Par->bits_per_coded_sample, C.Bits);
    // Bytes of one sample across the channels, for example 16 * 2 / 8 = 4 for s16 stereo.
    EXPECT_EQ(Par->block_align, C.Bits * C.Channels / 8);
    EXPECT_EQ(Par->bit_rate, int64_t(Par->sample_rate) * C.Channels * C.Bits);
    EXPECT_EQ(av_cmp_q(St->time_base, AVRational{1, 1000000}), 0);
    ASSERT_NE(Adapter.WaveInfo(), nullptr);
    EXPECT_EQ(Adapter.WaveInfo()->FrameSize, C.FrameSize);
    // SampleFormat holds the bits per sample here, not an AVSampleFormat value.
    EXPECT_EQ(Adapter.WaveInfo()->SampleFormat, C.Bits);
    EXPECT_EQ(Adapter.WaveInfo()->SampleRate, Par->sample_rate);
  }
}

// ---- Blocks -------------------------------------------------------------------------------

// Time stamp of the block after ABytes delivered, s16 stereo at 44.1 kHz.
int64_t StereoS16TimeStamp(int64_t ABytes) {
  // Halving the million and leaving one factor 2 out of the divisor keeps the ratio of bytes to
  // 176400 per second. The division truncates: 500000 * 4096 / 88200 = 23219.95 gives 23219.
  // ABytes makes the product 64 bits wide, which it needs, as one second of data already reaches
  // 88200000000.
  return (1000000 / 2) * ABytes / (44100 * 2);
}

// Stamps must follow the bytes really delivered, not the block number times the block size; the
// pass with 1000-byte blocks tells the two apart.
TEST_F(WaveInputTest, ReadFrame_StampsBlocksByBytesDelivered_ForWholeAndShortBlocks) {
  const std::string Pcm = ReadFile(SinePcmFixture());
  ASSERT_EQ(Pcm.size(), 176400u);
  // Both inputs stay open: the logger folds identical lines of one source,
  // and a second context at the first one's address would be that source.
  std::vector<TOpenedInput> Inputs;
  // 0 lets the source fill whole blocks, 1000 makes it return short ones.
  for (int Block : {0, 1000}) {
    SCOPED_TRACE(Block);
    TPcmSource Source{Pcm, 0, Block, {}};
    Adapter.SetOnReadWaveData(Source.Handler());
    Inputs.push_back(OpenThroughLibraries("waveinput", IdentityText(&Adapter), StereoS16));
    // Valid for this pass only, because the next push_back may move the vector's elements.
    TOpenedInput &In = Inputs.back();
    ASSERT_EQ(In.Result, 0);
    std::vector<int64_t> Pts;
    std::vector<int> Sizes;
    const int End = ReadAllPackets(In.Context.get(), [&](const AVPacket &P) {
      Pts.push_back(P.pts);
      Sizes.push_back(P.size);
      EXPECT_EQ(P.stream_index, 0);
    });
    EXPECT_EQ(End, AVERROR_EOF);
    const size_t Step = Block > 0 ? size_t(Block) : 4096u;
    // Rounds up, since the last block is short: 176400 bytes make 44 blocks of 4096 with 272 bytes
    // in the last, or 177 blocks of 1000 with 400 in the last.
    const size_t Blocks = (Pcm.size() + Step - 1) / Step;
    ASSERT_EQ(Pts.size(), Blocks);
    ASSERT_EQ(Source.Calls.size(), Blocks + 1); // the last call ends the input
    int64_t Delivered = 0;
    for (size_t I = 0; I < Blocks; ++I) {
      EXPECT_EQ(Source.Calls[I].FrameNumber, int(I + 1));
      // The handler is offered the full block size each time, even when it returned less before.
      EXPECT_EQ(Source.Calls[I].FrameSize, 4096);
      // TotalSize counts the bytes before this block, so it is 0 on the first call and grows by
      // what was returned, not by what was offered.
      EXPECT_EQ(Source.Calls[I].TotalSize, Delivered);
      EXPECT_EQ(Pts[I], StereoS16TimeStamp(Delivered));
      EXPECT_EQ(Source.Calls[I].TimeStamp, Pts[I]);
      Delivered += Sizes[I];
    }
    EXPECT_EQ(Delivered, int64_t(Pcm.size()));
    EXPECT_EQ(Sizes.back(), int(Pcm.size() - (Blocks - 1) * Step));
    if (Block == 0) {
      EXPECT_EQ(Pts[1], 23219);
    }
    const std::string Ended = "reading wave data return " + std::to_string(AVERROR_EOF);
    // The recorder keeps the lines of the first pass, so the second one expects two.
    EXPECT_EQ(Log.Count(Ended, llInfo), Block == 0 ? 1 : 2);
  }
}

// An end of file on the very first call is a valid empty input: the reader gets the code itself,
// without an empty packet and without a second call.
TEST_F(WaveInputTest, ReadFrame_GivesNoPacket_WhenFirstBlockIsEndOfFile) {
  int Calls = 0;
  Adapter.SetOnReadWaveData([&](TObject *, void *, PInputWaveInfo) {
    ++Calls;
    return AVERROR_EOF;
  });
  TOpenedInput In = OpenThroughLibraries("waveinput", IdentityText(&Adapter), StereoS16);
  ASSERT_EQ(In.Result, 0);
  int Packets = 0;
  EXPECT_EQ(ReadAllPackets(In.Context.get(), [&](const AVPacket &) { ++Packets; }), AVERROR_EOF);
  EXPECT_EQ(Packets, 0);
  EXPECT_EQ(Calls, 1);
}

TEST_F(WaveInputTest, ReadFrame_EndsInputWithError_WhenHandlerMisbehaves) {
  // Each misuse must end the input without a packet. A missing handler gives -1; returning 4097
  // bytes for a 4096-byte block trips an assertion, and that, like an exception from the handler,
  // becomes AVERROR_EXTERNAL.
  struct TCase {
    const char *Name;
    TReadWaveDataEvent Handler;
    int Code;
    const char *Logged;
  } Cases[] = {
      {"no handler", nullptr, -1, "reading wave data return -1"},
      {"more than a block",
       [](TObject *, void *, PInputWaveInfo AInfo) { return AInfo->FrameSize + 1; },
       AVERROR_EXTERNAL, "Assertion failure (WaveInput.cpp"},
      {"raises",
       [](TObject *, void *, PInputWaveInfo) -> int { throw Exception("out of samples"); },
       AVERROR_EXTERNAL, "out of samples"},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    Adapter.SetOnReadWaveData(C.Handler);
    TOpenedInput In = OpenThroughLibraries("waveinput", IdentityText(&Adapter), StereoS16);
    ASSERT_EQ(In.Result, 0);
    // Lines from earlier cases stay in the recorder, so the count before the read is subtracted.
    // Both levels are added up because the table does not say which one a message uses.
    const int Before = Log.Count(C.Logged, llError) + Log.Count(C.Logged, llInfo);
    int Packets = 0;
    EXPECT_EQ(ReadAllPackets(In.Context.get(), [&](const AVPacket &) { ++Packets; }), C.Code);
    EXPECT_EQ(Packets, 0);
    EXPECT_EQ(Log.Count(C.Logged, llError) + Log.Count(C.Logged, llInfo) - Before, 1);
  }
}

TEST_F(WaveInputTest, Open_RestartsNumbering_WhenOpenedAgain) {
  // Exactly three full blocks, so the fourth call is the one that ends the input, with a TotalSize
  // of 12288.
  const std::string Pcm = ReadFile(SinePcmFixture()).substr(0, 3 * 4096);
  std::vector<int> FirstNumbers;
  std::vector<int> Closes;
  int Closed = 0;
  // Set once and kept across both passes, so the counter shows one close per opened input.
  Adapter.SetOnReadClose([&](TObject *) { ++Closed; });
  for (int Pass = 0; Pass < 2; ++Pass) {
    TPcmSource Source{Pcm, 0, 0, {}};
    Adapter.SetOnReadWaveData(Source.Handler());
    TOpenedInput In = OpenThroughLibraries("waveinput", IdentityText(&Adapter), StereoS16);
    ASSERT_EQ(In.Result, 0);
    EXPECT_EQ(ReadAllPackets(In.Context.get(), [](const AVPacket &) {}), AVERROR_EOF);
    // Closing the input fires the close event, so it has to come before the counter is noted.
    In.Context.reset();
    Closes.push_back(Closed);
    ASSERT_EQ(Source.Calls.size(), 4u);
    FirstNumbers.push_back(Source.Calls[0].FrameNumber);
    EXPECT_EQ(Source.Calls[0].TotalSize, 0);
    EXPECT_EQ(Source.Calls[3].TotalSize, 3 * 4096);
  }
  EXPECT_EQ(FirstNumbers, (std::vector<int>{1, 1}));
  EXPECT_EQ(Closes, (std::vector<int>{1, 2}));
}

// ---- Whole runs ---------------------------------------------------------------------------

TEST_F(WaveInputTest, StartConvert_WritesEverySampleDelivered_WhenCopiedToWav) {
  const std::string Pcm = ReadFile(SinePcmFixture());
  TPcmSource Source{Pcm, 0, 0, {}};
  Adapter.SetOnReadWaveData(Source.Handler());
  int Headers = 0, Closes = 0;
  Adapter.SetOnReadHeader([&](TObject *) { ++Headers; });
  Adapter.SetOnReadClose([&](TObject *) { ++Closes; });
  const std::string Output = Folder + "/tone.wav";
  int In = -1;
  auto Engine = MakeEngine("-f waveinput -ar 44100 -ac 2 -sample_fmt s16", IdentityText(&Adapter),
                           "-c copy", Output, &In);
  ASSERT_EQ(In, 0) << Engine->LastErrMsg();
  // The header is read while the engine is being made, before the conversion starts.
  EXPECT_EQ(Headers, 1);
  Engine->StartConvert(false);
  EXPECT_TRUE(Engine->Finished()) << Engine->FatalMessage();
  Engine.reset();
  // Checked after the engine is destroyed, by which time the input must have been closed once and
  // not twice.
  EXPECT_EQ(Closes, 1);
  EXPECT_EQ(ProbeEntry(Output, "stream=codec_name,sample_rate,channels"), "pcm_s16le\n44100\n2");
  // 176400 bytes at 176400 per second are exactly one second.
  EXPECT_EQ(ProbeEntry(Output, "format=duration"), "1.000000");
  const std::string Decoded = DecodeToRaw(Output, "a", {"-f", "s16le"});
  EXPECT_EQ(Decoded.size(), Pcm.size());
  // A boolean comparison keeps a mismatch from printing both buffers.
  EXPECT_TRUE(Decoded == Pcm) << "the samples written are the samples delivered";
}

// ---- Refused inputs -----------------------------------------------------------------------

TEST_F(WaveInputTest, OpenInputFile_RefusesHeader_WhenOptionsOrIdentityAreInvalid) {
  const std::string DestroyedIdentity = DestroyedAdapterIdentity<TWaveInputAdapter>();
  TFrameInputAdapter FrameAdapter;
  int Unregistered = 0;
  const std::string Own = IdentityText(&Adapter);
  // Planar s16p is refused although s16 is accepted. The identities fail in two stages: "abc", a
  // negative number and one too long for 64 bits cannot be parsed, while zero, the address of an
  // int, a destroyed adapter and a frame adapter parse but name no live wave adapter.
  const std::vector<TRefusedInput> Cases = {
      {"-sample_fmt flt", Own, EINVAL_CODE,
       "Invalid sample format: \"flt\", it should be u8, s16 or s32"},
      {"-sample_fmt s16p", Own, EINVAL_CODE,
       "Invalid sample format: \"s16p\", it should be u8, s16 or s32"},
      {"-ar 0", Own, EINVAL_CODE, "Invalid sample rate 0"},
      {"-ac 0", Own, EINVAL_CODE, "Invalid channels 0"},
      // The engine's -ac stops at 512 channels; the demuxer's own option
      // still reaches its guard.
      {"-channels 2147483647", Own, EINVAL_CODE, "Invalid channels 2147483647"},
      {"", "abc", EINVAL_CODE,
       "Could not parse WaveInputAdapter: \"abc\", it should be address of WaveInputAdapter"},
      {"", "-12", EINVAL_CODE, "Could not parse WaveInputAdapter: \"-12\""},
      {"", "99999999999999999999999", EINVAL_CODE,
       "Could not parse WaveInputAdapter: \"99999999999999999999999\""},
      {"", "0", EINVAL_CODE, "Invalid WaveInputAdapter"},
      {"", IdentityText(reinterpret_cast<TObject *>(&Unregistered)), EINVAL_CODE,
       "Invalid WaveInputAdapter"},
      {"", DestroyedIdentity, EINVAL_CODE, "Invalid WaveInputAdapter"},
      {"", IdentityText(&FrameAdapter), EINVAL_CODE, "Invalid WaveInputAdapter"},
  };
  int Calls = 0;
  Adapter.SetOnReadHeader([&](TObject *) { ++Calls; });
  // Shares the counter with the header event, so neither may fire for a refused input.
  Adapter.SetOnReadWaveData([&](TObject *, void *, PInputWaveInfo) { return ++Calls, 0; });
  ExpectRefused(Log, "waveinput", Cases);
  EXPECT_EQ(Calls, 0);
}

// Registering must be repeatable: a second call may neither replace the record, which open inputs
// could point to, nor add another one to the lists.
TEST_F(WaveInputTest, RegisterWaveInputFormat_KeepsOneRecord_WhenCalledAgain) {
  const AVInputFormat *First = FindInputFormat("waveinput");
  ASSERT_NE(First, nullptr);
  RegisterWaveInputFormat();
  RegisterWaveInputFormat();
  EXPECT_EQ(FindInputFormat("waveinput"), First);
  // The lookup is case sensitive.
  EXPECT_EQ(FindInputFormat("WaveInput"), nullptr);
  int Classes = 0;
  void *Iter = nullptr;
  const AVClass *Context = &FormatContextClass;
  // Iter is the iterator's own state: it must start as null and be passed unchanged until the
  // function returns null. A duplicate registration would be met twice in this walk.
  while (const AVClass *Child = Context->child_class_iterate(&Iter))
    Classes += std::strcmp(Child->class_name, "WaveInputFormat") == 0;
  EXPECT_EQ(Classes, 1);
  EXPECT_EQ(OpenThroughLibraries("waveinput", IdentityText(&Adapter), StereoS16).Result, 0);
}

// ---- Threads ------------------------------------------------------------------------------

// A handler that stays inside until released, so that the owner's thread
// can detach or destroy while a block is being read.
struct TBlockingHandler {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Entered = false;
  bool Released = false;
  // Atomic because the owner's thread reads it without taking Lock.
  std::atomic<bool> Returned{false};

  int Read() {
    std::unique_lock<std::mutex> Guard(Lock);
    Entered = true;
    Changed.notify_all();
    // Waiting gives up Lock, which lets WaitEntered and the releasing thread take it. The
    // predicate covers a release that came before the wait, as well as spurious wakeups.
    Changed.wait(Guard, [&] { return Released; });
    Returned = true;
    // A valid short block: 16 bytes are four sample frames of s16 stereo.
    return 16;
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> Guard(Lock);
    Changed.wait(Guard, [&] { return Entered; });
  }
  // Releases the handler from another thread a little later, while the
  // caller is blocked in the operation under test.
  std::thread ReleaseSoon() {
    // The caller must join the returned thread while the handler still exists, since the thread
    // uses its members and destroying a joinable std::thread ends the program.
    return std::thread([this] {
      // Gives the caller time to block. If the caller is slower than this, the test merely proves
      // less; it does not fail by mistake, because the handler has then been released already.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::lock_guard<std::mutex> Guard(Lock);
      Released = true;
      Changed.notify_all();
    });
  }
};

TEST_F(WaveInputTest, SetOnReadWaveData_WaitsForBlockInFlight_WhenDetachedFromAnotherThread) {
  TBlockingHandler Handler;
  // Runs in the reading thread, so the main thread is free to detach while the block is in flight.
  Adapter.SetOnReadWaveData([&](TObject *, void *, PInputWaveInfo) { return Handler.Read(); });
  TOpenedInput In = OpenThroughLibraries("waveinput", IdentityText(&Adapter), StereoS16);
  ASSERT_EQ(In.Result, 0);
  std::vector<int> Results;
  std::thread Reader = ReadInThread(In.Context.get(), 2, Results);
  // Without this the detaching could come before the first read, and there would be no block to
  // wait for.
  Handler.WaitEntered();
  // Must be started before detaching: the next line blocks until the handler returns, and nobody
  // else would release it.
  std::thread Releaser = Handler.ReleaseSoon();
  Adapter.SetOnReadWaveData(nullptr);
  EXPECT_TRUE(Handler.Returned) << "detaching returned while the old handler still ran";
  Releaser.join();
  Reader.join();
  // The block in flight is still delivered, so the first read gives 0; the second finds no handler
  // and gives -1.
  EXPECT_EQ(Results, (std::vector<int>{0, -1}));
}

// The same wait as for detaching, here in the destructor. The open input outlives the adapter, so
// its later reads and its close must cope with the adapter being gone.
TEST_F(WaveInputTest, Destroy_WaitsForBlockInFlight_AndLaterReadsEndTheInput) {
  auto Own = std::make_unique<TWaveInputAdapter>();
  TBlockingHandler Handler;
  int Closes = 0;
  Own->SetOnReadClose([&](TObject *) { ++Closes; });
  Own->SetOnReadWaveData([&](TObject *, void *, PInputWaveInfo) { return Handler.Read(); });
  TOpenedInput In = OpenThroughLibraries("waveinput", IdentityText(Own.get()), StereoS16);
  ASSERT_EQ(In.Result, 0);
  std::vector<int> Results;
  std::thread Reader = ReadInThread(In.Context.get(), 2, Results);
  Handler.WaitEntered();
  std::thread Releaser = Handler.ReleaseSoon();
  // Must not return while the handler is inside, because handler and adapter would otherwise be
  // used after their owner believes them finished.
  Own.reset();
  EXPECT_TRUE(Handler.Returned) << "the adapter went while its handler still ran";
  Releaser.join();
  Reader.join();
  EXPECT_EQ(Results, (std::vector<int>{0, -1}));
  In.Context.reset(); // the close finds no adapter and raises nothing
  // The close handler went with the adapter, so closing the input afterwards must not call it.
  EXPECT_EQ(Closes, 0);
}

} // namespace
} // namespace ostrelix::test
