// The decoder where inputs, options and callers misbehave: exceptions kept
// inside public calls, libraries unloaded under open files, the read
// time-out, pictures that cannot be stored, damaged audio, audio read to the
// very end through the resampler, damaged streams nobody reads, impossible
// audio layouts and decoder threading.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DecoderFixtures.h"
#include "TestSupport.h"
#include "decoder/FFDecode.h"
#include "foundation/FFLoad.h"
#include "logging/FFLog.h"
#include "platform/Graphics.h"

namespace ostrelix {
namespace {

using test::AVFixture;
using test::FixturePath;
using test::MakeFixture;
using test::ReadFile;
using test::ToolOutput;
using test::WriteFile;

class DecoderFaultsTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Decoder.LoadAVLib("")) << Decoder.LastErrMsg();
    test::PinLoadedLibraries();
  }
  void TearDown() override {
    GetLogger()->SetOnLog(nullptr);
    GetLogger()->SetSynchronous(false);
  }
  // Log lines of the decoders while AWork runs.
  template <typename TWork> std::vector<std::string> CollectLog(TWork &&AWork) {
    std::vector<std::string> Lines;
    GetLogger()->SetSynchronous(true);
    GetLogger()->SetOnLog(
        [&](TObject *, int, TLogLevel, const std::string &AMsg) { Lines.push_back(AMsg); });
    AWork();
    GetLogger()->SetOnLog(nullptr);
    GetLogger()->SetSynchronous(false);
    return Lines;
  }
  // Everything ReadAudio hands out until it answers -1.
  std::string ReadAllAudio(TFFDecoder &ADecoder) {
    std::string Read;
    std::vector<uint8_t> Buffer(65536);
    int32_t Count;
    while ((Count = ADecoder.ReadAudio(Buffer.data(), 65536)) >= 0)
      Read.append(reinterpret_cast<char *>(Buffer.data()), static_cast<size_t>(Count));
    return Read;
  }
  TFFDecoder Decoder;
};

// ---- Exceptions stay inside public calls --------------------------------

TEST_F(DecoderFaultsTest, LoadFile_FailsClosedAndRecovers_WhenCodecOptionHasBadSpecifier) {
  Decoder.DefaultOptions("-b:q 1");
  bool Loaded = true;
  EXPECT_NO_THROW(Loaded = Decoder.LoadFile(AVFixture()));
  EXPECT_FALSE(Loaded);
  EXPECT_FALSE(Decoder.LastErrMsg().empty());
  EXPECT_EQ(Decoder.FileHandle(), nullptr);
  EXPECT_EQ(Decoder.StreamCount(), -1);
  // The bad option went with the failed call.
  EXPECT_TRUE(Decoder.LoadFile(AVFixture())) << Decoder.LastErrMsg();
  EXPECT_EQ(Decoder.StreamCount(), 2);
}

TEST_F(DecoderFaultsTest, Decode_FailsWithText_WhenCodecOptionHasBadSpecifier) {
  ASSERT_TRUE(Decoder.LoadFile(AVFixture()));
  // Options given after the file was opened reach the decoders when they
  // are opened by the first decode call.
  Decoder.DefaultOptions("-b:q 1");
  bool Decoded = true;
  EXPECT_NO_THROW(Decoded = Decoder.Decode());
  EXPECT_FALSE(Decoded);
  EXPECT_FALSE(Decoder.LastErrMsg().empty());
  int32_t Count = 0;
  uint8_t Buffer[256];
  EXPECT_NO_THROW(Count = Decoder.ReadAudio(Buffer, sizeof(Buffer)));
  EXPECT_EQ(Count, -1);
}

// ---- Unloading under open files ------------------------------------------

TEST_F(DecoderFaultsTest, UnloadAVLib_IsRefused_WhileAnotherDecoderHasAFileOpen) {
  ASSERT_TRUE(Decoder.LoadFile(AVFixture()));
  {
    TFFDecoder Other;
    Other.UnloadAVLib();
    EXPECT_TRUE(Other.AVLibLoaded());
    EXPECT_NE(Other.LastErrMsg().find("still"), std::string::npos) << Other.LastErrMsg();
    EXPECT_EQ(FFLoader.LastErrMsg(), Other.LastErrMsg());
  }
  // The open file still works.
  EXPECT_TRUE(Decoder.Decode()) << Decoder.LastErrMsg();
  uint8_t Buffer[1024];
  EXPECT_GT(Decoder.ReadAudio(Buffer, sizeof(Buffer)), 0);

  // The decoder that holds the file closes it itself and then unloads.
  Decoder.UnloadAVLib();
  EXPECT_EQ(Decoder.FileHandle(), nullptr);
  EXPECT_FALSE(Decoder.AVLibLoaded());
  ASSERT_TRUE(Decoder.LoadAVLib("")) << Decoder.LastErrMsg();
  EXPECT_TRUE(Decoder.LoadFile(AVFixture())) << Decoder.LastErrMsg();
}

TEST_F(DecoderFaultsTest, LibraryUse_CountsHolders_AndUnloadFollowsTheLastRelease) {
  const int Before = TLibraryUse::Count();
  {
    TLibraryUse First;
    TLibraryUse Second = TLibraryUse::Acquire();
    EXPECT_FALSE(First.Held());
    EXPECT_TRUE(Second.Held());
    First = TLibraryUse::Acquire();
    EXPECT_EQ(TLibraryUse::Count(), Before + 2);
    TLibraryUse Moved = std::move(Second);
    EXPECT_FALSE(Second.Held());
    EXPECT_EQ(TLibraryUse::Count(), Before + 2);
    FFLoader.Unload(DecoderLibraries);
    EXPECT_TRUE(FFLoader.Loaded(DecoderLibraries));
    Moved.Release();
    EXPECT_EQ(TLibraryUse::Count(), Before + 1);
  }
  EXPECT_EQ(TLibraryUse::Count(), Before);
}

// ---- Read time-out ---------------------------------------------------------

TEST_F(DecoderFaultsTest, LoadFile_LogsTimeoutOnce_WhenInputSendsNothing) {
  const test::TSilentServer Server;
  const std::string &Url = Server.Url();
  ASSERT_FALSE(Url.empty());
  Decoder.SetReadTimeout(200);
  const std::vector<std::string> Lines = CollectLog([&] { EXPECT_FALSE(Decoder.LoadFile(Url)); });
  const auto Timeouts = std::count_if(Lines.begin(), Lines.end(), [](const std::string &L) {
    return L.find("connecting/reading timeout") != std::string::npos;
  });
  EXPECT_EQ(Timeouts, 1);
}

// ---- Pictures that cannot be stored --------------------------------------

TEST_F(DecoderFaultsTest, Decode_Fails_WhenPictureBufferCannotBeAllocated) {
  ASSERT_TRUE(Decoder.LoadFile(AVFixture()));
  // A 2000x2000 picture: each plane of the filter's frame fits below the
  // limit, the decoder's copy of the whole picture does not.
  Decoder.SetVideoFilters("scale=2000:2000");
  struct TRestore {
    ~TRestore() { av_max_alloc(INT_MAX); }
  } Restore;
  av_max_alloc(5 * 1000 * 1000);
  const bool Decoded = Decoder.Decode();
  av_max_alloc(INT_MAX);
  EXPECT_FALSE(Decoded);
  EXPECT_FALSE(Decoder.FrameInfo().Ready);
  EXPECT_NE(Decoder.LastErrMsg().find("Cannot allocate memory"), std::string::npos)
      << Decoder.LastErrMsg();
  TBitmap Bitmap;
  EXPECT_FALSE(Decoder.CopyToBitmap(Bitmap));
  EXPECT_EQ(Decoder.LastErrMsg(), "picture not ready, please decode first");
  // With memory again the next picture comes.
  EXPECT_TRUE(Decoder.Decode()) << Decoder.LastErrMsg();
  EXPECT_EQ(Decoder.FrameInfo().Width, 2000);
}

// ---- Damaged audio ---------------------------------------------------------

// ADTS AAC whose frames selected by ADamaged (frame index) have their payload
// overwritten: the decoder refuses each such frame.
std::string DamagedAdtsFixture(const std::string &AName, bool (*ADamaged)(int)) {
  const std::string Clean = ReadFile(MakeFixture(
      "dec_adts.aac", {"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=44100:duration=2",
                       "-c:a", "aac", "-ac", "2", "-f", "adts"}));
  std::string Data = Clean;
  size_t Pos = 0;
  for (int Frame = 0; Pos + 7 <= Data.size(); ++Frame) {
    const auto *P = reinterpret_cast<const uint8_t *>(Data.data() + Pos);
    EXPECT_EQ(P[0], 0xFF);
    const size_t Length = ((P[3] & 3u) << 11) | (unsigned(P[4]) << 3) | (P[5] >> 5);
    if (Length < 7 || Pos + Length > Data.size())
      break;
    if (ADamaged(Frame))
      std::memset(&Data[Pos + 7], 0x20, Length - 7);
    Pos += Length;
  }
  const std::string Path = FixturePath(AName);
  WriteFile(Path, Data);
  return Path;
}

TEST_F(DecoderFaultsTest, DecodeAudioTypes_ReportError_WhenAudioPacketIsDamaged) {
  const std::string Path =
      DamagedAdtsFixture("dec_adts_some_damaged.aac", [](int AFrame) { return AFrame % 10 == 5; });
  ASSERT_TRUE(Decoder.LoadFile(Path)) << Decoder.LastErrMsg();
  int Errors = 0, Blocks = 0;
  for (TDecodeResult R; (R = Decoder.Decode(dtAudio)) != drError || !Decoder.Eof();) {
    if (R == drAudio) {
      ++Blocks;
      continue;
    }
    ++Errors;
    EXPECT_EQ(Decoder.LastErrMsg().rfind("Error while decoding audio stream #0: ", 0), 0u)
        << Decoder.LastErrMsg();
    ASSERT_LT(Errors, 100);
  }
  EXPECT_GE(Errors, 8);
  EXPECT_GE(Blocks, 70);

  // Reading the audio goes past single damaged packets to the end.
  ASSERT_TRUE(Decoder.Seek(0));
  const std::string Read = ReadAllAudio(Decoder);
  EXPECT_TRUE(Decoder.Eof()) << Decoder.LastErrMsg();
  EXPECT_GT(Read.size(), 44100u * 4);
}

TEST_F(DecoderFaultsTest, DecodeAudio_GivesUpWithText_WhenEveryPacketIsDamaged) {
  const std::string Path = DamagedAdtsFixture("dec_adts_all_damaged.aac", [](int) { return true; });
  ASSERT_TRUE(Decoder.LoadFile(Path)) << Decoder.LastErrMsg();
  EXPECT_FALSE(Decoder.DecodeAudio());
  EXPECT_FALSE(Decoder.Eof());
  EXPECT_EQ(Decoder.LastErrMsg().rfind("Error while decoding audio stream #0: ", 0), 0u)
      << Decoder.LastErrMsg();
  uint8_t Buffer[64];
  EXPECT_EQ(Decoder.ReadAudio(Buffer, sizeof(Buffer)), -1);
}

// ---- Audio read to the end -------------------------------------------------

TEST_F(DecoderFaultsTest, ReadAudio_GivesWhatTheToolGives_WhenRateIsConverted) {
  struct TCase {
    const char *Name;
    std::vector<std::string> Args;
    int Rate;
    int Channels;
  } Cases[] = {
      {"dec_22k_mono.m4a",
       {"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=22050:duration=2", "-c:a", "aac"},
       44100,
       2},
      {"dec_16k_mono.mp3",
       {"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=16000:duration=2", "-c:a",
        "libmp3lame"},
       44100,
       2},
      {"dec_16k_stereo.ogg",
       {"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=16000:duration=2", "-ac", "2", "-c:a",
        "libvorbis"},
       44100,
       2},
      {"dec_16k_mono.mp3", {}, 48000, 1},
      {"dec_22k_mono.m4a", {}, 8000, 2},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(Format("%s at %d Hz, %d channels", C.Name, C.Rate, C.Channels));
    const std::string Path = C.Args.empty() ? FixturePath(C.Name) : MakeFixture(C.Name, C.Args);
    ASSERT_TRUE(Decoder.LoadFile(Path)) << Decoder.LastErrMsg();
    Decoder.SetDesireAudioSampleRate(C.Rate);
    Decoder.SetDesireAudioChannels(C.Channels);
    const std::string Read = ReadAllAudio(Decoder);
    EXPECT_TRUE(Decoder.Eof()) << Decoder.LastErrMsg();
    const std::string Tool = ToolOutput({"-i", Path, "-f", "s16le", "-ar", std::to_string(C.Rate),
                                         "-ac", std::to_string(C.Channels)});
    ASSERT_EQ(Read.size(), Tool.size());
    const auto *A = reinterpret_cast<const int16_t *>(Read.data());
    const auto *B = reinterpret_cast<const int16_t *>(Tool.data());
    int Largest = 0;
    for (size_t I = 0; I < Read.size() / 2; ++I)
      Largest = std::max(Largest, std::abs(int(A[I]) - int(B[I])));
    EXPECT_LE(Largest, 1);
    Decoder.CloseFile();
  }
}

// ---- Streams nobody reads --------------------------------------------------

// An mp4 whose first video sample claims 268 MB in the sample size box.
std::string DamagedVideoSampleFixture() {
  const std::string Clean = ReadFile(
      MakeFixture("dec_av_small.mp4", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10", "-f",
                                       "lavfi", "-i", "sine=sample_rate=44100", "-t", "2", "-c:v",
                                       "libx264", "-c:a", "aac", "-ac", "2"}));
  std::string Data = Clean;
  // The first sample size box is the video track's: version and flags,
  // a common size of 0, the count, then one size per sample.
  const size_t Box = Data.find("stsz");
  EXPECT_NE(Box, std::string::npos);
  if (Box != std::string::npos) {
    const size_t Entry = Box + 4 + 4 + 4 + 4;
    const char Huge[4] = {0x10, 0x00, 0x00, 0x00};
    Data.replace(Entry, 4, Huge, 4);
  }
  const std::string Path = FixturePath("dec_av_huge_video_sample.mp4");
  WriteFile(Path, Data);
  return Path;
}

TEST_F(DecoderFaultsTest, ReadAudio_ReadsAllAudio_WhenVideoSampleIsDamaged) {
  const std::string Path = DamagedVideoSampleFixture();
  ASSERT_TRUE(Decoder.LoadFile(Path)) << Decoder.LastErrMsg();
  const int Video = Decoder.FirstVideoStreamIndex();
  const int Audio = Decoder.FirstAudioStreamIndex();
  ASSERT_GE(Video, 0);
  const std::string Read = ReadAllAudio(Decoder);
  EXPECT_TRUE(Decoder.Eof()) << Decoder.LastErrMsg();
  // Reading audio only leaves the video packets in the file.
  EXPECT_EQ(Decoder.FileHandle()->streams[Video]->discard, AVDISCARD_ALL);
  EXPECT_NE(Decoder.FileHandle()->streams[Audio]->discard, AVDISCARD_ALL);
  const std::string Tool =
      ToolOutput({"-i", Path, "-vn", "-f", "s16le", "-ar", "44100", "-ac", "2"});
  EXPECT_EQ(Read.size(), Tool.size());

  // Decoding pictures takes the video stream back, alone or with the audio.
  ASSERT_TRUE(Decoder.Seek(0));
  Decoder.Decode(dtBoth);
  EXPECT_NE(Decoder.FileHandle()->streams[Video]->discard, AVDISCARD_ALL);
  EXPECT_NE(Decoder.FileHandle()->streams[Audio]->discard, AVDISCARD_ALL);
  ASSERT_TRUE(Decoder.Seek(0));
  Decoder.Decode();
  EXPECT_NE(Decoder.FileHandle()->streams[Video]->discard, AVDISCARD_ALL);
  EXPECT_EQ(Decoder.FileHandle()->streams[Audio]->discard, AVDISCARD_ALL);
}

// ---- Requested audio layouts -----------------------------------------------

TEST_F(DecoderFaultsTest, DesireAudioSetters_RefuseWithText_WhenResamplerCannotServe) {
  ASSERT_TRUE(Decoder.LoadFile(test::Mp3Fixture()));
  const int32_t BytesPerSecond = Decoder.WaveInfo().BytesPerSecond;
  for (int Channels : {0, -2, 65, 1000000}) {
    SCOPED_TRACE(Channels);
    Decoder.SetDesireAudioChannels(Channels);
    EXPECT_EQ(Decoder.DesireAudioChannels(), 2);
    EXPECT_EQ(Decoder.LastErrMsg().rfind("Invalid audio channel count", 0), 0u)
        << Decoder.LastErrMsg();
  }
  for (int Rate : {0, -44100, 1000001, INT_MAX}) {
    SCOPED_TRACE(Rate);
    Decoder.SetDesireAudioSampleRate(Rate);
    EXPECT_EQ(Decoder.DesireAudioSampleRate(), 44100);
    EXPECT_EQ(Decoder.LastErrMsg().rfind("Invalid audio sample rate", 0), 0u)
        << Decoder.LastErrMsg();
  }
  EXPECT_EQ(Decoder.WaveInfo().BytesPerSecond, BytesPerSecond);
  // Accepted layouts still convert.
  Decoder.SetDesireAudioChannels(8);
  Decoder.SetDesireAudioSampleRate(96000);
  uint8_t Buffer[4096];
  EXPECT_GT(Decoder.ReadAudio(Buffer, sizeof(Buffer)), 0) << Decoder.LastErrMsg();
  EXPECT_EQ(Decoder.WaveInfo().BytesPerSecond, 96000 * 8 * 2);
}

// ---- Decoder threads -------------------------------------------------------

TEST_F(DecoderFaultsTest, Decode_UsesSeveralThreads_UnlessOptionsSayOtherwise) {
  ASSERT_TRUE(Decoder.LoadFile(AVFixture()));
  ASSERT_TRUE(Decoder.Decode());
  ASSERT_NE(Decoder.VideoCodec(), nullptr);
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_GT(Decoder.VideoCodec()->thread_count, 1);
  }

  // Options given after the file was opened reach its decoders.
  ASSERT_TRUE(Decoder.LoadFile(AVFixture()));
  Decoder.DefaultOptions("-threads 1");
  ASSERT_TRUE(Decoder.Decode());
  EXPECT_EQ(Decoder.VideoCodec()->thread_count, 1);
}

} // namespace
} // namespace ostrelix
