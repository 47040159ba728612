// The decoder component over small media made by the ffmpeg tool: opening,
// stream information, the information text, damaged inputs, decoding with
// decoder delay, seeking and stepping back, audio reading and bitmaps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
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
using test::Mp3Fixture;
using test::Psnr;
using test::ReadFile;
using test::RunProcess;
using test::ToolOutput;
using test::WavFixture;
using test::WriteFile;

// Runs a TFFDecoder over small clips and checks what it hands out against the ffmpeg tool's output
// or against numbers that follow from the clip's parameters. SetUp loads the libraries, so a test
// body starts with them loaded and no file open. From there the usual path is LoadFile, then
// settings or a seek, then Decode or ReadAudio, with results read from FrameInfo, WaveInfo and
// LastErrMsg before the next call changes them. Tests that watch the log hook a callback into the
// shared logger and unhook it before the captured locals go away; only non-fatal checks may stand
// in between, since a failed ASSERT would return with the callback still set.
class DecoderTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without the
    // libraries.
    ASSERT_TRUE(Decoder.LoadAVLib("")) << Decoder.LastErrMsg();
    test::PinLoadedLibraries();
  }
  // gtest builds a new fixture object for each test, so the decoder object is not shared between
  // tests.
  TFFDecoder Decoder;
};

// ---- Opening and information ---------------------------------------------

TEST_F(DecoderTest, LoadFile_DescribesStreams_WhenMp4HasVideoAndAudio) {
  const std::string Path = AVFixture();
  std::vector<AVFormatContext *> Seen;
  // The callback holds Seen by reference and stays set, so a LoadFile that can trigger it has to
  // happen inside this test body.
  Decoder.SetOnBeforeFindStreamInfo([&](TObject *ASender, AVFormatContext *AContext) {
    EXPECT_EQ(ASender, &Decoder);
    Seen.push_back(AContext);
  });
  ASSERT_TRUE(Decoder.LoadFile(Path)) << Decoder.LastErrMsg();
  // One LoadFile must call back exactly once, with the same context the decoder keeps afterwards
  // as its file handle.
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Seen[0], Decoder.FileHandle());
  EXPECT_EQ(Decoder.StreamCount(), 2);
  EXPECT_EQ(Decoder.VideoStreamCount(), 1);
  EXPECT_EQ(Decoder.AudioStreamCount(), 1);
  EXPECT_EQ(Decoder.SubtitleStreamCount(), 0);
  EXPECT_EQ(Decoder.FileSize(), static_cast<int64_t>(ReadFile(Path).size()));
  EXPECT_TRUE(Decoder.IsVideoStream(Decoder.FirstVideoStreamIndex()));
  EXPECT_TRUE(Decoder.IsAudioStream(Decoder.FirstAudioStreamIndex()));

  // Index -1 names no particular stream; in this file it has to yield the only video stream.
  const TVideoStreamInfo Video = Decoder.GetVideoStreamInfos(-1);
  EXPECT_EQ(Video.Width, 320);
  EXPECT_EQ(Video.Height, 240);
  EXPECT_EQ(Video.FrameRate.num, 25);
  EXPECT_EQ(Video.FrameRate.den, 1);
  EXPECT_EQ(Video.PixFmt, AV_PIX_FMT_YUV420P);
  // Times are in microseconds: 3 s is 3000000, and the tolerance of 40000 is one picture at 25
  // fps.
  EXPECT_NEAR(Video.DurationScaled, 3000000, 40000);
  EXPECT_NE(Video.CodecName.find("h264"), std::string::npos);

  const TAudioStreamInfo Audio = Decoder.GetAudioStreamInfos(-1);
  EXPECT_EQ(Audio.SampleRate, 44100);
  EXPECT_EQ(Audio.Channels, 2);
  EXPECT_NE(Audio.CodecName.find("aac"), std::string::npos);

  const TFileStreamInfo File = Decoder.GetFileStreamInfo();
  // The tolerance of 30 ms is a little more than one AAC block of 1024 samples, which lasts about
  // 23 ms at 44100 Hz.
  EXPECT_NEAR(File.Duration, 3000000, 30000);
  EXPECT_GT(File.BitRate, 0);

  // Only fragments of the text are looked for, so other details in it may vary. The file name line
  // is matched with its CR LF ending.
  const std::string Text = Decoder.GetFileInfoText();
  EXPECT_NE(Text.find("File Name: " + Path + "\r\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("Duration: 00:00:03.00"), std::string::npos) << Text;
  EXPECT_NE(Text.find("  Stream #0"), std::string::npos) << Text;
  EXPECT_NE(Text.find("320x240"), std::string::npos) << Text;
  EXPECT_NE(Text.find("25 fps"), std::string::npos) << Text;
  EXPECT_NE(Text.find("  Stream #1"), std::string::npos) << Text;
  EXPECT_NE(Text.find("44100 Hz"), std::string::npos) << Text;
}

TEST_F(DecoderTest, Queries_ReportMisuse_WhenStreamOrFileIsMissing) {
  EXPECT_EQ(Decoder.GetFileInfoText(), "");
  EXPECT_EQ(Decoder.LastErrMsg(), "file not loaded.");
  EXPECT_EQ(Decoder.StreamCount(), -1);

  // A WAV file has one audio stream and nothing else, so every video query below must fail while
  // the file itself is open.
  ASSERT_TRUE(Decoder.LoadFile(WavFixture())) << Decoder.LastErrMsg();
  const TVideoStreamInfo Video = Decoder.GetVideoStreamInfos(-1);
  EXPECT_EQ(Decoder.LastErrMsg(), "no video stream.");
  // A failed query still returns a record; its fields hold -1, and the reason is in LastErrMsg.
  EXPECT_EQ(Video.Width, -1);
  EXPECT_EQ(Video.DisplayAspectRatio, -1.0f);
  Decoder.GetAudioStreamInfos(5);
  EXPECT_EQ(Decoder.LastErrMsg(), "stream index #5 is invalid.");
  Decoder.GetProgrames(0);
  EXPECT_EQ(Decoder.LastErrMsg(), "no program found.");
  // The two forms of Decode report the same failure differently: the one with a type returns
  // drError, the one without returns false.
  EXPECT_EQ(Decoder.Decode(dtVideo), drError);
  EXPECT_FALSE(Decoder.Decode());
  EXPECT_EQ(Decoder.LastErrMsg(), "no video stream.");
}

TEST_F(DecoderTest, Work_IsRefused_WhenLibrariesAreNotLoaded) {
  // No file is open at this point, so the unload goes through; it is refused while another decoder
  // has one open.
  Decoder.UnloadAVLib();
  EXPECT_FALSE(Decoder.AVLibLoaded());
  // LoadFile throws here instead of returning false. The try block is used because the text of the
  // exception is checked too, and ADD_FAILURE catches the case where nothing is thrown.
  try {
    Decoder.LoadFile(AVFixture());
    ADD_FAILURE() << "no exception";
  } catch (const Exception &E) {
    EXPECT_STREQ(E.what(), "Library avutil not loaded.");
  }
  // Unlike LoadFile, opt_default reports missing libraries by its return value and LastErrMsg.
  EXPECT_FALSE(Decoder.opt_default("probesize", "65536"));
  EXPECT_EQ(Decoder.LastErrMsg(), "FFmpeg libraries not loaded.");
  ASSERT_TRUE(Decoder.LoadAVLib(""));
  EXPECT_TRUE(Decoder.LoadFile(AVFixture())) << Decoder.LastErrMsg();
}

TEST_F(DecoderTest, LoadFile_FailsWithReadableText_WhenNameOrFormatIsWrong) {
  const std::string Missing = FixturePath("no_such_file.mp4");
  EXPECT_FALSE(Decoder.LoadFile(Missing));
  // The text is the name as given, a colon and FFmpeg's own wording for the error code.
  EXPECT_EQ(Decoder.LastErrMsg(), Missing + ": No such file or directory");
  EXPECT_EQ(Decoder.FileHandle(), nullptr);

  // The file is good and only the forced format is unknown, so this failure comes from the format
  // name. It must leave the decoder as if nothing had been opened: no handle and a stream count of
  // -1.
  EXPECT_FALSE(Decoder.LoadFile(AVFixture(), "no_such_format"));
  EXPECT_EQ(Decoder.LastErrMsg(), "Unknown input format: no_such_format");
  EXPECT_EQ(Decoder.FileHandle(), nullptr);
  EXPECT_EQ(Decoder.StreamCount(), -1);
}

TEST_F(DecoderTest, LoadFile_GivesUpWithText_WhenInputSendsNothingBeyondReadTimeout) {
  const test::TSilentServer Server;
  const std::string &Url = Server.Url();
  ASSERT_FALSE(Url.empty());

  std::vector<std::string> Lines;
  // Lines is read right after LoadFile without a lock or a wait, so the messages have to be
  // delivered synchronously.
  GetLogger()->SetSynchronous(true);
  GetLogger()->SetOnLog([&](TObject *, int, TLogLevel, const std::string &AMsg) {
    if (AMsg.find("connecting/reading timeout") != std::string::npos)
      Lines.push_back(AMsg);
  });
  Decoder.SetReadTimeout(300);
  EXPECT_FALSE(Decoder.LoadFile(Url));
  // The logger outlives this test and the callback refers to Lines, so it is removed before Lines
  // is destroyed.
  GetLogger()->SetOnLog(nullptr);
  GetLogger()->SetSynchronous(false);

  // This is FFmpeg's text for an interrupted call. It shows that the time-out ended the wait, and
  // not the server, which lets go of its clients after 30 s.
  EXPECT_EQ(Decoder.LastErrMsg(), Url + ": Immediate exit requested");
  EXPECT_FALSE(Lines.empty());
  EXPECT_EQ(Decoder.FileHandle(), nullptr);
}

// Damaged and hostile inputs: each either fails to open with a text, or
// opens and then decodes to an end; none may crash.
TEST_F(DecoderTest, LoadFile_GivesErrorTextNotCrash_WhenInputIsDamaged) {
  const std::string Good = ReadFile(AVFixture());
  // Makes sure the cuts at 32 and 4096 bytes below really shorten the file.
  ASSERT_GT(Good.size(), 20000u);
  // The fixed seed gives the same noise bytes on each run, so a failure can be repeated.
  std::mt19937 Random(7);
  auto Noise = [&](size_t ACount) {
    std::string S(ACount, '\0');
    for (char &C : S)
      C = static_cast<char>(Random());
    return S;
  };
  // Every seventh byte of the middle third is replaced. With 30000 bytes that would be offsets
  // 10000, 10007 and so on below 20000, 1429 bytes in all, with both ends of the file left intact.
  std::string Scrambled = Good;
  for (size_t I = Good.size() / 3; I < Good.size() * 2 / 3; I += 7)
    Scrambled[I] = static_cast<char>(Random());
  // The mp4 muxer normally writes the index after the media data; faststart moves it to the front.
  // Half of this file therefore still has its index and may open, while the first 4096 bytes of
  // the plain file have none.
  const std::string FastStart = ReadFile(MakeFixture(
      "dec_faststart.mp4", {"-i", AVFixture(), "-c", "copy", "-movflags", "+faststart"}));

  // MayOpen set to false demands that LoadFile fails; true accepts either outcome, and whatever
  // opens must then decode to an end.
  struct TCase {
    const char *Name;
    std::string Data;
    bool MayOpen;
  } Cases[] = {
      {"empty.mp4", "", false},
      {"random.mp4", Noise(8192), false},
      {"head_only.mp4", Good.substr(0, 4096), false},
      {"ftyp_then_noise.mp4", Good.substr(0, 32) + Noise(4096), false},
      {"cut_mdat.mp4", FastStart.substr(0, FastStart.size() / 2), true},
      {"scrambled_mdat.mp4", Scrambled, true},
  };
  const std::string Folder = test::MakeTempFolder("damaged");
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Path = Folder + "/" + C.Name;
    WriteFile(Path, C.Data);
    // Failing to open is a proper result as long as the text starts with the path and no handle is
    // left behind.
    if (!Decoder.LoadFile(Path)) {
      EXPECT_EQ(Decoder.LastErrMsg().rfind(Path + ": ", 0), 0u) << Decoder.LastErrMsg();
      EXPECT_EQ(Decoder.FileHandle(), nullptr);
      continue;
    }
    EXPECT_TRUE(C.MayOpen) << "opened: " << Decoder.GetFileInfoText();
    // The undamaged clip has 75 pictures, so reaching 1000 means that Decode no longer comes to an
    // end. The bound turns an endless loop into a failed check.
    int Pictures = 0;
    while (Decoder.Decode() && Pictures < 1000)
      ++Pictures;
    EXPECT_LT(Pictures, 1000);
    // The result is not checked because a damaged file may refuse to seek. The audio loop below
    // has to end in either case.
    Decoder.Seek(0);
    std::vector<uint8_t> Buffer(4096);
    int Blocks = 0;
    while (Decoder.ReadAudio(Buffer.data(), 4096) >= 0 && Blocks < 100000)
      ++Blocks;
    EXPECT_LT(Blocks, 100000);
    Decoder.CloseFile();
  }
}

TEST_F(DecoderTest, GetProgrames_CopyStaysValid_AfterCloseFile) {
  // Two programs share the streams: One lists streams 0 and 1, Two lists only stream 1.
  const std::string Path =
      MakeFixture("dec_programs.ts", {"-f",        "lavfi",
                                      "-i",        "testsrc2=size=160x120:rate=25",
                                      "-f",        "lavfi",
                                      "-i",        "sine=sample_rate=44100",
                                      "-t",        "1",
                                      "-map",      "0:v",
                                      "-map",      "1:a",
                                      "-c:v",      "mpeg2video",
                                      "-c:a",      "mp2",
                                      "-metadata", "service_name=Demo",
                                      "-program",  "title=One:st=0:st=1",
                                      "-program",  "title=Two:st=1"});
  ASSERT_TRUE(Decoder.LoadFile(Path)) << Decoder.LastErrMsg();
  ASSERT_GE(Decoder.ProgramCount(), 1);
  // The program comes back by value with its stream indices in a vector, so the copy has to own
  // them independently of the file's context.
  const TAVProgram First = Decoder.GetProgrames(0);
  const std::vector<unsigned> Streams = First.stream_index;
  ASSERT_GE(First.nb_stream_indexes, 1u);
  const std::string Text = Decoder.GetFileInfoText();
  // The space after the number keeps program 1 from matching a line about program 10.
  EXPECT_NE(Text.find(Format("Program %d ", First.id)), std::string::npos) << Text;

  Decoder.CloseFile();
  // Reusing the freed memory of the closed file would show up here (and
  // under AddressSanitizer as a use after free).
  ASSERT_TRUE(Decoder.LoadFile(AVFixture()));
  EXPECT_EQ(First.stream_index, Streams);
  EXPECT_EQ(First.stream_index.size(), First.nb_stream_indexes);
  for (unsigned Index : First.stream_index)
    EXPECT_LT(Index, 2u);

  // An index past the last program gives the same text as a file without programs.
  Decoder.GetProgrames(Decoder.ProgramCount() + 3);
  EXPECT_EQ(Decoder.LastErrMsg(), "no program found.");
}

// ---- Options -------------------------------------------------------------

TEST_F(DecoderTest, DefaultOptions_AppliesPairsAndIgnoresStrays_WhenTextIsMixed) {
  // "-analyzeduration" is a format option, "-threads" a codec option; the
  // stray word is ignored and the final word gets an empty value.
  EXPECT_TRUE(Decoder.DefaultOptions("-analyzeduration 1000000 stray -threads 1"));
  ASSERT_TRUE(Decoder.LoadFile(AVFixture())) << Decoder.LastErrMsg();
  // The value is read back from the opened context, which proves that the option reached FFmpeg
  // and was not merely accepted.
  EXPECT_EQ(Decoder.FileHandle()->max_analyze_duration, 1000000);

  // An unknown option fails but the known one is still taken.
  EXPECT_FALSE(Decoder.DefaultOptions("-no_such_option 1 -probesize 65536"));
  ASSERT_TRUE(Decoder.LoadFile(AVFixture())) << Decoder.LastErrMsg();
  EXPECT_EQ(Decoder.FileHandle()->probesize, 65536);

  // A final option without a value word gets an empty value instead of
  // whatever follows the words; the next file sees it, the one after not.
  Decoder.DefaultOptions("-probesize");
  // An empty text is no valid number for probesize, so opening fails although the file is good.
  EXPECT_FALSE(Decoder.LoadFile(AVFixture()));
  EXPECT_EQ(Decoder.LastErrMsg().rfind(AVFixture() + ": ", 0), 0u) << Decoder.LastErrMsg();
  ASSERT_TRUE(Decoder.LoadFile(AVFixture())) << Decoder.LastErrMsg();
  // 5000000 is FFmpeg's default. Neither the empty value nor the 65536 given for an earlier file
  // may have stayed behind.
  EXPECT_EQ(Decoder.FileHandle()->probesize, 5000000);
}

// ---- Decoding ------------------------------------------------------------

TEST_F(DecoderTest, Decode_GivesEveryPicture_WhenDecoderHoldsFramesBack) {
  ASSERT_TRUE(Decoder.LoadFile(AVFixture()));
  std::vector<int64_t> Times;
  // FrameInfo describes the latest picture only, so the time is stored before the next Decode
  // replaces it.
  while (Decoder.Decode()) {
    ASSERT_TRUE(Decoder.FrameInfo().Ready);
    Times.push_back(Decoder.FrameInfo().PTS);
  }
  // 3 s at 25 fps make 75 pictures. With B-frames the decoder still holds some when the input
  // ends, and without draining it the count would fall short.
  EXPECT_EQ(Times.size(), 75u);
  for (size_t I = 1; I < Times.size(); ++I)
    EXPECT_GT(Times[I], Times[I - 1]) << I;
  if (!Times.empty()) {
    EXPECT_EQ(Times.front(), 0);
    // A picture lasts 40000 microseconds, so the last one, number 74 counted from 0, starts at
    // 2960000.
    EXPECT_EQ(Times.back(), 74 * 40000);
  }
  EXPECT_TRUE(Decoder.Eof());
  EXPECT_EQ(Decoder.LastErrMsg(), "TFFDecoder.Decode() for video: stream eof reached.");
  // The end stays the end until a seek.
  EXPECT_FALSE(Decoder.Decode());
  EXPECT_EQ(Decoder.LastErrMsg(), "TFFDecoder.Decode() for video: stream eof reached.");
}

TEST_F(DecoderTest, DecodeBoth_GivesAllPicturesAndAudio_WhenReadToTheEnd) {
  ASSERT_TRUE(Decoder.LoadFile(AVFixture()));
  int Pictures = 0;
  int64_t AudioBytes = 0;
  for (;;) {
    // drError ends the loop both at the end of the file and on a real failure; the Eof check after
    // the loop tells the two apart.
    const TDecodeResult R = Decoder.Decode(dtBoth);
    if (R == drError)
      break;
    if (R == drVideo)
      ++Pictures;
    else
      AudioBytes += Decoder.WaveInfo().Size;
  }
  EXPECT_EQ(Pictures, 75);
  const size_t Expected =
      ToolOutput({"-i", AVFixture(), "-vn", "-ar", "44100", "-ac", "2", "-f", "s16le"}).size();
  // The source is already 44100 Hz stereo, so no rate conversion blurs the length and the byte
  // counts can be required to be equal.
  EXPECT_EQ(AudioBytes, static_cast<int64_t>(Expected));
  EXPECT_TRUE(Decoder.Eof());
}

// The picture at 2.0 s as the ffmpeg tool gives it, BGRA.
std::string ToolFrameAt2s(const std::string &APath, const char *APixFmt) {
  // With -ss ahead of -i the tool seeks in the input and drops decoded pictures before 2 s. The
  // pixel format is the caller's choice, so the result can be compared at any bitmap depth.
  return ToolOutput(
      {"-ss", "2", "-i", APath, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", APixFmt});
}

TEST_F(DecoderTest, Seek_LandsOnThePictureAtTheTime_WhenKeyFrameIsThere) {
  const std::string Path = AVFixture();
  ASSERT_TRUE(Decoder.LoadFile(Path));
  // The fixture has a key frame every 25 pictures, so one lies exactly at 2 s and the first
  // picture decoded after the seek should be that one.
  ASSERT_TRUE(Decoder.Seek(2000000)) << Decoder.LastErrMsg();
  ASSERT_TRUE(Decoder.Decode()) << Decoder.LastErrMsg();
  EXPECT_NEAR(Decoder.FrameInfo().PTS, 2000000, 40000);

  TBitmap Bitmap;
  ASSERT_TRUE(Decoder.CopyToBitmap(Bitmap)) << Decoder.LastErrMsg();
  ASSERT_EQ(Bitmap.Width(), 320);
  ASSERT_EQ(Bitmap.Height(), 240);
  const std::string Expected = ToolFrameAt2s(Path, "bgra");
  ASSERT_EQ(Expected.size(), 320u * 240u * 4u);
  std::vector<uint8_t> Ours;
  std::vector<uint8_t> Theirs;
  for (int Y = 0; Y < 240; ++Y)
    for (int X = 0; X < 320; ++X)
      for (int C = 0; C < 3; ++C) {
        // Only blue, green and red are compared; the fourth byte of each pixel is left out. For X
        // = 1 and Y = 1 the tool's bytes start at (320 + 1) * 4 = 1284.
        Ours.push_back(Bitmap.ScanLine(Y)[X * 4 + C]);
        Theirs.push_back(static_cast<uint8_t>(Expected[(Y * 320 + X) * 4 + C]));
      }
  // 40 dB corresponds to a mean squared error of about 6.5 per byte, which allows for rounding in
  // the colour conversion but not for a different picture.
  EXPECT_GT(Psnr(Ours.data(), Theirs.data(), Ours.size()), 40.0);

  // Seeking clears the end state: the file decodes to its end again.
  int Rest = 1;
  while (Decoder.Decode())
    ++Rest;
  // Pictures 50 to 74 lie from 2 s to the end, which makes 25 including the one decoded above.
  EXPECT_EQ(Rest, 25);
}

// 4 s of 320x240 at 25 fps from libx264's default preset (B-frames, some of
// them references) with one key frame at the start.
std::string OneKeyFrameFixture() {
  return MakeFixture("dec_one_key.mp4",
                     {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "4", "-c:v",
                      "libx264", "-g", "1000", "-pix_fmt", "yuv420p"});
}

// The decoded picture's planes, as the tool writes raw yuv420p.
std::string PicturePlanes(const TFrameInfo &AInfo) {
  std::string Out;
  for (int Plane = 0; Plane < 3; ++Plane) {
    // The two colour planes of 4:2:0 have half the size, rounded up: a width of 320 gives 160, and
    // a width of 5 would give 3.
    const int W = Plane == 0 ? AInfo.Width : (AInfo.Width + 1) / 2;
    const int H = Plane == 0 ? AInfo.Height : (AInfo.Height + 1) / 2;
    // Rows are copied one by one because linesize can be larger than the row, while the tool
    // writes its rows without gaps.
    for (int Y = 0; Y < H; ++Y)
      Out.append(reinterpret_cast<const char *>(AInfo.Picture.data[Plane] +
                                                Y * AInfo.Picture.linesize[Plane]),
                 static_cast<size_t>(W));
  }
  return Out;
}

TEST_F(DecoderTest, DecodeAt_GivesTheToolsPicture_WhereverTheTimeFalls) {
  const std::string Path = OneKeyFrameFixture();
  const struct {
    int64_t Time;       // asked for
    const char *Filter; // video filters of the decoder, or ""
    const char *ToolSS; // the tool's -ss for the same picture
  } Cases[] = {
      {0, "", "0"},
      {1000000, "", "1"},
      {2480000, "", "2.48"},
      {2470000, "", "2.48"},    // within half a frame of the picture
      {3960000, "", "3.96"},    // the last picture
      {10000000, "", "3.96"},   // past the end: the last picture
      {2480000, "hflip", "2.48"}, // a filter graph sees every picture
  };
  // The file is opened once for all cases. DecodeAt therefore has to find its own way back, also
  // from the case past the end to an earlier time.
  ASSERT_TRUE(Decoder.LoadFile(Path)) << Decoder.LastErrMsg();
  for (const auto &C : Cases) {
    SCOPED_TRACE(testing::Message() << C.Time << " " << C.Filter);
    Decoder.SetVideoFilters(C.Filter);
    ASSERT_TRUE(Decoder.DecodeAt(C.Time)) << Decoder.LastErrMsg();
    std::vector<std::string> Args = {"-ss", C.ToolSS, "-i", Path, "-frames:v", "1"};
    // The tool gets the same filter as the decoder, so both pictures are filtered alike.
    if (*C.Filter)
      Args.insert(Args.end(), {"-vf", C.Filter});
    Args.insert(Args.end(), {"-f", "rawvideo", "-pix_fmt", "yuv420p"});
    const std::string Expected = ToolOutput(Args);
    ASSERT_EQ(Expected.size(), 320u * 240u * 3u / 2u);
    // H.264 decoding is exact, so the planes must be equal byte for byte. The comparison sits
    // inside EXPECT_TRUE to keep a mismatch from printing 115200 raw bytes.
    EXPECT_TRUE(PicturePlanes(Decoder.FrameInfo()) == Expected);
  }

  // The pictures before the last that nothing refers to were never decoded.
  // (The decoder counts the pictures it gave out since it was opened.)
  Decoder.SetVideoFilters("");
  // The codec context is needed for its picture counter, which is read before and after the call.
  ASSERT_NE(Decoder.VideoCodec(), nullptr);
  const int GivenBefore = Decoder.VideoCodec()->frame_number;
  ASSERT_TRUE(Decoder.DecodeAt(3960000)) << Decoder.LastErrMsg();
  // 3.96 s is the last of 100 pictures. Giving out every one on the way would add 100 to the
  // counter, so staying below 80 shows that at least 21 were skipped.
  EXPECT_LT(Decoder.VideoCodec()->frame_number - GivenBefore, 80);
  // And the decoder is itself again afterwards: every picture from here.
  ASSERT_TRUE(Decoder.Seek(0));
  int Pictures = 0;
  while (Decoder.Decode())
    ++Pictures;
  // 4 s at 25 fps are 100 pictures; a skip setting left over from DecodeAt would lower this count.
  EXPECT_EQ(Pictures, 100);
}

TEST_F(DecoderTest, SteppingBack_LandsOnPreviousPictures_WhenCalledRepeatedly) {
  ASSERT_TRUE(Decoder.LoadFile(AVFixture()));
  ASSERT_TRUE(Decoder.Seek(2000000));
  for (int I = 0; I < 5; ++I)
    ASSERT_TRUE(Decoder.Decode());
  // The first of the five calls gives 2000000, the fifth 2000000 + 4 * 40000 = 2160000.
  ASSERT_EQ(Decoder.FrameInfo().PTS, 2160000);

  ASSERT_TRUE(Decoder.DecodePreviousFrame()) << Decoder.LastErrMsg();
  EXPECT_EQ(Decoder.FrameInfo().PTS, 2120000);
  ASSERT_TRUE(Decoder.DecodePreviousKeyFrame()) << Decoder.LastErrMsg();
  EXPECT_EQ(Decoder.FrameInfo().PTS, 2000000);
  EXPECT_TRUE(Decoder.FrameInfo().IsKeyFrame);
  // The current picture is itself a key frame, so the call must go on to the one before it and not
  // stay at 2000000.
  ASSERT_TRUE(Decoder.DecodePreviousKeyFrame()) << Decoder.LastErrMsg();
  EXPECT_EQ(Decoder.FrameInfo().PTS, 1000000);
  // This step crosses a key frame: 960000 is the last picture of the group before, so decoding has
  // to begin again at the key frame at 0.
  ASSERT_TRUE(Decoder.DecodePreviousFrame()) << Decoder.LastErrMsg();
  EXPECT_EQ(Decoder.FrameInfo().PTS, 960000);
  // From 960000 the next key frame is the very next picture.
  ASSERT_TRUE(Decoder.DecodeNextKeyFrame()) << Decoder.LastErrMsg();
  EXPECT_EQ(Decoder.FrameInfo().PTS, 1000000);

  // At the first picture there is nothing before it; the call still ends.
  ASSERT_TRUE(Decoder.Seek(0));
  ASSERT_TRUE(Decoder.Decode());
  EXPECT_EQ(Decoder.FrameInfo().PTS, 0);
  EXPECT_TRUE(Decoder.DecodePreviousKeyFrame());
  EXPECT_EQ(Decoder.FrameInfo().PTS, 0);
}

// Video whose first key frame was cut away, in Matroska written as a stream
// (no duration, no index): the first picture the decoder gives lies after
// the stream start, so with nothing decoded yet every seek before the start
// finds a picture later than the reference time 0.
std::string HeadlessVideoFixture() {
  // The finished file is kept under this name and reused when it exists and is not empty.
  const std::string Path = FixturePath("dec_headless.mkv");
  if (!ReadFile(Path).empty())
    return Path;
  // 50 pictures with a key frame every 10 and no B-frames, so decoding order equals display order
  // and one key frame can be cut out cleanly.
  const std::string Raw = ReadFile(
      MakeFixture("dec_raw.h264", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-t", "2",
                                   "-c:v", "libx264", "-bf", "0", "-x264-params",
                                   "keyint=10:min-keyint=10:scenecut=0", "-f", "h264"}));
  // Drop the NAL units of the first IDR picture (type 5).
  std::vector<size_t> Starts;
  // Collects the positions of the 00 00 01 start codes. The bound leaves room for the byte after
  // the code, which holds the unit's type.
  for (size_t I = 0; I + 3 < Raw.size(); ++I)
    if (Raw[I] == 0 && Raw[I + 1] == 0 && Raw[I + 2] == 1)
      Starts.push_back(I);
  std::string Cut;
  bool SeenOther = false;
  for (size_t K = 0; K < Starts.size(); ++K) {
    const size_t Begin = Starts[K];
    const size_t End = K + 1 < Starts.size() ? Starts[K + 1] : Raw.size();
    // The low five bits of the header byte are the type: 0x65 gives 5, a slice of an IDR picture,
    // and 0x61 gives 1, a slice of another picture.
    const int Type = Raw[Begin + 3] & 0x1F;
    if (Type == 1)
      SeenOther = true;
    // Only IDR slices before the first type 1 slice are dropped, so the later key frames survive.
    // Other units, such as the parameter sets, are kept because decoding needs them.
    if (Type == 5 && !SeenOther)
      continue;
    Cut += Raw.substr(Begin, End - Begin);
  }
  EXPECT_LT(Cut.size(), Raw.size());
  const std::string Headless = test::MakeTempFolder("headless") + "/headless.h264";
  WriteFile(Headless, Cut);
  // The tool writes to a pipe and cannot go back to fill in duration and index. The -copyinkf
  // option keeps the leading pictures that are no key frames, which a stream copy would otherwise
  // leave out.
  const std::string Mkv =
      ToolOutput({"-framerate", "25", "-i", Headless, "-c", "copy", "-copyinkf", "-f", "matroska"});
  // Written under a temporary name and then renamed, so an interrupted run leaves no partial file
  // that the check at the top would take for a finished one.
  const std::string Temp = Path + ".tmp";
  WriteFile(Temp, Mkv);
  std::rename(Temp.c_str(), Path.c_str());
  return Path;
}

TEST_F(DecoderTest, DecodePreviousKeyFrame_Ends_WhenFirstPictureStartsAfterTarget) {
  ASSERT_TRUE(Decoder.LoadFile(HeadlessVideoFixture())) << Decoder.LastErrMsg();
  // -1 stands for an unknown duration; the case below depends on it.
  ASSERT_EQ(Decoder.GetFileStreamInfo().Duration, -1);
  // Nothing decoded and no duration: the reference is 0, and the first
  // picture (the second key frame) comes after it.
  EXPECT_FALSE(Decoder.DecodePreviousKeyFrame());
  EXPECT_EQ(Decoder.LastErrMsg().rfind("Could not seek to the previous key-frame. ", 0), 0u)
      << Decoder.LastErrMsg();
  // The failed call still leaves the picture it found, and its time lies after the reference 0.
  EXPECT_TRUE(Decoder.FrameInfo().Ready);
  EXPECT_GT(Decoder.FrameInfo().PTS, 0);
  // From a decoded picture the steps back work and end.
  for (int I = 0; I < 12; ++I)
    ASSERT_TRUE(Decoder.Decode());
  // The exact times in this cut file are not assumed; the step back only has to reach an earlier
  // picture.
  const int64_t Now = Decoder.FrameInfo().PTS;
  EXPECT_TRUE(Decoder.DecodePreviousFrame()) << Decoder.LastErrMsg();
  EXPECT_LT(Decoder.FrameInfo().PTS, Now);
}

TEST_F(DecoderTest, ImageSequence_KeepsItsPictureAndRefusesSeek_WhenFormatIsImage2) {
  const std::string Folder = test::MakeTempFolder("image2");
  const test::TProcessResult Made =
      RunProcess({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                  "testsrc2=size=64x48:rate=25", "-frames:v", "3", Folder + "/img%03d.png"});
  ASSERT_EQ(Made.ExitCode, 0) << Made.Errors;
  // The pattern names the whole sequence: %03d stands for the numbers of the three files written
  // above.
  ASSERT_TRUE(Decoder.LoadFile(Folder + "/img%03d.png")) << Decoder.LastErrMsg();
  ASSERT_EQ(Decoder.GetFormatName(), "image2");
  ASSERT_TRUE(Decoder.Decode());
  const int64_t First = Decoder.FrameInfo().PTS;
  ASSERT_TRUE(Decoder.Decode());
  // The second call succeeds too, but the time must not move on to the next file of the sequence.
  EXPECT_EQ(Decoder.FrameInfo().PTS, First);
  EXPECT_FALSE(Decoder.Seek(0));
  EXPECT_EQ(Decoder.LastErrMsg(), "\"image2\" format cannot to be seeked.");
}

TEST_F(DecoderTest, VideoFilters_ApplyToPictures_WhenDescriptionIsGiven) {
  ASSERT_TRUE(Decoder.LoadFile(AVFixture()));
  // The filters are set after the file was opened and have to act on the first picture decoded.
  // FrameInfo then reports the size after filtering, 160x120, not the stream's.
  Decoder.SetVideoFilters("scale=160:120,hflip");
  ASSERT_TRUE(Decoder.Decode()) << Decoder.LastErrMsg();
  EXPECT_EQ(Decoder.FrameInfo().Width, 160);
  EXPECT_EQ(Decoder.FrameInfo().Height, 120);
  int Pictures = 1;
  while (Decoder.Decode())
    ++Pictures;
  // The filter graph must pass on every picture, including those that the decoder releases only at
  // the end.
  EXPECT_EQ(Pictures, 75);

  // A broken description is dropped and the pictures come unfiltered.
  ASSERT_TRUE(Decoder.Seek(0));
  Decoder.SetVideoFilters("no_such_filter=1");
  ASSERT_TRUE(Decoder.Decode());
  EXPECT_EQ(Decoder.FrameInfo().Width, 320);
  // Decode succeeds despite the bad description, so the emptied property is what tells a caller
  // that the filters were dropped.
  EXPECT_EQ(Decoder.VideoFilters(), "");
}

// Compares the bitmap's rows, top to bottom, with the ffmpeg tool's raw
// picture in the matching pixel format.
void ExpectRowsMatch(const TBitmap &ABitmap, const std::string &AExpected, int ABytesPerPixel) {
  const int Width = ABitmap.Width();
  const int Height = ABitmap.Height();
  // The length of a row without padding, for example 250 * 3 = 750 bytes; the bytes ScanLine has
  // beyond that are never compared.
  const size_t Row = static_cast<size_t>(Width) * ABytesPerPixel;
  // ASSERT returns from this helper only, and the calling test goes on with its next depth. It
  // also requires the helper to return void.
  ASSERT_EQ(AExpected.size(), Row * Height);
  std::vector<uint8_t> Ours;
  for (int Y = 0; Y < Height; ++Y)
    Ours.insert(Ours.end(), ABitmap.ScanLine(Y), ABitmap.ScanLine(Y) + Row);
  const auto *Theirs = reinterpret_cast<const uint8_t *>(AExpected.data());
  if (ABytesPerPixel == 1) {
    // Palette indices of the 3-3-2 palette: dithering may differ in a few.
    size_t Same = 0;
    for (size_t I = 0; I < Ours.size(); ++I)
      Same += Ours[I] == Theirs[I];
    EXPECT_GT(double(Same) / double(Ours.size()), 0.95);
  } else {
    // Beyond one byte per pixel the bytes are colour values, or alpha at four, so PSNR can
    // tolerate small rounding differences.
    EXPECT_GT(Psnr(Ours.data(), Theirs, Ours.size()), 40.0);
  }
}

TEST_F(DecoderTest, CopyToBitmap_MatchesPictureRowForRow_AtEachDepth) {
  const std::string Path = AVFixture();
  ASSERT_TRUE(Decoder.LoadFile(Path));
  TBitmap Bitmap;
  // No picture has been decoded yet, so both ways to a bitmap must refuse.
  EXPECT_FALSE(Decoder.CopyToBitmap(Bitmap));
  EXPECT_EQ(Decoder.LastErrMsg(), "picture not ready, please decode first");
  EXPECT_EQ(Decoder.GetBitmapPtr(), nullptr);
  ASSERT_TRUE(Decoder.Seek(2000000));
  ASSERT_TRUE(Decoder.Decode());
  const struct {
    int Bits;
    const char *PixFmt;
    int BytesPerPixel;
  } Depths[] = {{32, "bgra", 4}, {24, "bgr24", 3}, {8, "bgr8", 1}};
  for (const auto &D : Depths) {
    SCOPED_TRACE(D.Bits);
    // The depth is changed between copies without decoding again, so each CopyToBitmap converts
    // the same picture anew. Bitmap is reused as well and has to take on the new depth.
    Decoder.SetBitmapBitsPixel(D.Bits);
    ASSERT_TRUE(Decoder.CopyToBitmap(Bitmap)) << Decoder.LastErrMsg();
    ASSERT_EQ(Bitmap.Width(), 320);
    ASSERT_EQ(Bitmap.Height(), 240);
    ASSERT_EQ(Bitmap.BitsPerPixel(), D.Bits);
    ExpectRowsMatch(Bitmap, ToolFrameAt2s(Path, D.PixFmt), D.BytesPerPixel);
    const TDIB *Dib = Decoder.GetBitmapPtr();
    ASSERT_NE(Dib, nullptr);
    EXPECT_EQ(Dib->bmWidth, 320);
    EXPECT_EQ(Dib->bmHeight, 240);
    EXPECT_EQ(Dib->bmBitsPixel, D.Bits);
  }
}

// At 24 and 8 bits a width of 250 gives rows of 750 and 250 bytes, padded to
// 752 and 252 in the bitmap: the rows must stay apart, and the scaler must not
// write past the RGB buffer (it did for widths not a multiple of 16).
TEST_F(DecoderTest, CopyToBitmap_KeepsRowsApart_WhenRowsArePadded) {
  // BitmapRowsTest.cpp asks for the same file name with the same arguments. The two must stay
  // alike, since a fixture is made once.
  const std::string Path =
      MakeFixture("dec_odd.mp4", {"-f", "lavfi", "-i", "testsrc2=size=250x120:rate=25", "-t", "1",
                                  "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  ASSERT_TRUE(Decoder.LoadFile(Path));
  ASSERT_TRUE(Decoder.Decode());
  const struct {
    int Bits;
    const char *PixFmt;
    int BytesPerPixel;
  } Depths[] = {{24, "bgr24", 3}, {8, "bgr8", 1}, {32, "bgra", 4}};
  for (const auto &D : Depths) {
    SCOPED_TRACE(D.Bits);
    Decoder.SetBitmapBitsPixel(D.Bits);
    // A new bitmap for each depth, so no row layout is carried over from the depth before.
    TBitmap Bitmap;
    ASSERT_TRUE(Decoder.CopyToBitmap(Bitmap)) << Decoder.LastErrMsg();
    ASSERT_EQ(Bitmap.Width(), 250);
    ASSERT_EQ(Bitmap.Height(), 120);
    ExpectRowsMatch(
        Bitmap, ToolOutput({"-i", Path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", D.PixFmt}),
        D.BytesPerPixel);
  }
}

// ---- Audio ---------------------------------------------------------------

TEST_F(DecoderTest, ReadAudio_ReturnsSourceBytes_WhenSourceIsAlready44kS16Stereo) {
  const std::string Path = WavFixture();
  ASSERT_TRUE(Decoder.LoadFile(Path));
  std::vector<std::string> Lines;
  GetLogger()->SetSynchronous(true);
  GetLogger()->SetOnLog(
      [&](TObject *, int, TLogLevel, const std::string &AMsg) { Lines.push_back(AMsg); });
  std::string Read;
  // 3000 bytes are 750 stereo samples of 4 bytes, a size chosen without regard to the decoder's
  // blocks, so leftovers of a block have to be carried into later calls.
  std::vector<uint8_t> Buffer(3000);
  int32_t Count;
  while ((Count = Decoder.ReadAudio(Buffer.data(), 3000)) >= 0)
    Read.append(reinterpret_cast<char *>(Buffer.data()), static_cast<size_t>(Count));
  GetLogger()->SetOnLog(nullptr);
  GetLogger()->SetSynchronous(false);

  // Copying the codec makes the tool hand out the file's own samples with no conversion, which
  // allows a comparison byte for byte.
  const std::string Source = ToolOutput({"-i", Path, "-c:a", "copy", "-f", "s16le"});
  EXPECT_EQ(Read.size(), Source.size());
  EXPECT_TRUE(Read == Source);
  EXPECT_EQ(Decoder.LastErrMsg(), "TFFDecoder.DecodeAudio(): stream eof reached.");
  // A source already in the requested layout must pass straight through, so no line may announce a
  // resampler.
  for (const std::string &L : Lines)
    EXPECT_EQ(L.find("need resample"), std::string::npos) << L;
}

TEST_F(DecoderTest, ReadAudio_Converts_When48kMonoMp3) {
  const std::string Path = Mp3Fixture();
  ASSERT_TRUE(Decoder.LoadFile(Path));
  int NeedResample = 0;
  GetLogger()->SetSynchronous(true);
  GetLogger()->SetOnLog([&](TObject *, int, TLogLevel, const std::string &AMsg) {
    // Either sample format is accepted because MP3 decoders differ in whether they give s16p or
    // fltp.
    if (AMsg.find("need resample 48000 Hz s16p 1 channels to 44100 Hz s16 2 channels") !=
            std::string::npos ||
        AMsg.find("need resample 48000 Hz fltp 1 channels to 44100 Hz s16 2 channels") !=
            std::string::npos)
      ++NeedResample;
  });
  int64_t Total = 0;
  int32_t Largest = 0;
  std::vector<uint8_t> Buffer(100000);
  int32_t Count;
  while ((Count = Decoder.ReadAudio(Buffer.data(), 100000)) >= 0) {
    Total += Count;
    Largest = std::max(Largest, Count);
    EXPECT_EQ(Decoder.WaveInfo().SampleRate, 44100);
    EXPECT_EQ(Decoder.WaveInfo().Channels, 2);
  }
  GetLogger()->SetOnLog(nullptr);
  GetLogger()->SetSynchronous(false);

  // The resampler is set up once and kept for the whole file, not built again for each block.
  EXPECT_EQ(NeedResample, 1);
  // A stereo s16 sample takes 4 bytes, so a remainder would mean a sample was split.
  EXPECT_EQ(Total % 4, 0);
  const size_t Expected =
      ToolOutput({"-i", Path, "-ar", "44100", "-ac", "2", "-f", "s16le"}).size();
  // About 2 * 44100 * 4 = 352800 bytes are expected; the result may differ from the tool's by at
  // most the largest block read.
  EXPECT_NEAR(double(Total), double(Expected), double(Largest));
  EXPECT_EQ(Decoder.ReadAudio(Buffer.data(), 100000), -1);
  EXPECT_EQ(Decoder.LastErrMsg(), "TFFDecoder.DecodeAudio(): stream eof reached.");
}

TEST_F(DecoderTest, ReadAudio_RebuildsResampler_WhenSourceFormatChangesMidStream) {
  // Two MP3 streams back to back: 1 s at 44100 Hz stereo, then the 48000 Hz
  // mono one.
  const std::string First = MakeFixture(
      "dec_44k_stereo.mp3", {"-f", "lavfi", "-i", "sine=frequency=880:sample_rate=44100:duration=1",
                             "-ac", "2", "-c:a", "libmp3lame", "-b:a", "64k"});
  const std::string Path = FixturePath("dec_changing.mp3");
  // MP3 frames carry their own parameters, so two files joined end to end read as one stream that
  // changes its format midway.
  WriteFile(Path, ReadFile(First) + ReadFile(Mp3Fixture()));
  ASSERT_TRUE(Decoder.LoadFile(Path));
  int Changes = 0;
  int Resamplers = 0;
  GetLogger()->SetSynchronous(true);
  GetLogger()->SetOnLog([&](TObject *, int, TLogLevel, const std::string &AMsg) {
    // The decoder may report its very first frames with other parameters;
    // what counts is the switch to the second stream.
    if (AMsg.find("Audio stream #0 frame changed from 44100 Hz fltp") != std::string::npos &&
        AMsg.find("to 48000 Hz fltp 1 channels") != std::string::npos)
      ++Changes;
    if (AMsg.find("need resample 48000 Hz fltp 1 channels to 44100 Hz s16 2 channels") !=
        std::string::npos)
      ++Resamplers;
  });
  // Total should come to about 3 * 44100 * 4 = 529200 bytes, with four times the largest block as
  // tolerance.
  int64_t Total = 0;
  int32_t Largest = 0;
  std::vector<uint8_t> Buffer(100000);
  int32_t Count;
  while ((Count = Decoder.ReadAudio(Buffer.data(), 100000)) >= 0) {
    Total += Count;
    Largest = std::max(Largest, Count);
  }
  GetLogger()->SetOnLog(nullptr);
  GetLogger()->SetSynchronous(false);
  EXPECT_EQ(Changes, 1);
  // Only the text for the 48000 Hz mono source is counted, so a conversion set up for the first
  // second does not disturb the number.
  EXPECT_EQ(Resamplers, 1);
  // 1 s passed through plus 2 s converted, give or take the codec's edges.
  EXPECT_NEAR(double(Total), 3 * 44100 * 4, 4.0 * Largest);
  EXPECT_EQ(Decoder.LastErrMsg(), "TFFDecoder.DecodeAudio(): stream eof reached.");
}

TEST_F(DecoderTest, ReadAudio_HandsOutOneBlockInPieces_WhenCountsVary) {
  ASSERT_TRUE(Decoder.LoadFile(Mp3Fixture()));
  // Count 0 decodes a block but takes nothing from it.
  EXPECT_EQ(Decoder.ReadAudio(nullptr, 0), 0);
  const int32_t Block = Decoder.WaveInfo().Size;
  ASSERT_GT(Block, 100);
  // The block is copied now so that the pieces read later can be compared with it whatever the
  // decoder does with its own buffer.
  const std::vector<uint8_t> Whole(Decoder.WaveInfo().Buffer, Decoder.WaveInfo().Buffer + Block);

  // Without a buffer the call only tells what is left.
  EXPECT_EQ(Decoder.ReadAudio(nullptr, 1 << 20), Block);
  // The answer is the smaller of the count and what is left. Neither call takes anything, so the
  // read of 100 bytes below still starts at the beginning of the block.
  EXPECT_EQ(Decoder.ReadAudio(nullptr, 10), 10);

  std::vector<uint8_t> Buffer(1 << 20);
  ASSERT_EQ(Decoder.ReadAudio(Buffer.data(), 100), 100);
  EXPECT_TRUE(std::equal(Buffer.begin(), Buffer.begin() + 100, Whole.begin()));
  // A count beyond the block gives exactly the rest of it.
  ASSERT_EQ(Decoder.ReadAudio(Buffer.data(), 1 << 20), Block - 100);
  EXPECT_TRUE(std::equal(Buffer.begin(), Buffer.begin() + (Block - 100), Whole.begin() + 100));
  // The next call decodes the next block.
  EXPECT_GT(Decoder.ReadAudio(Buffer.data(), 1 << 20), 0);
  // A time above 0 shows that a later block was decoded and the first was not handed out again.
  EXPECT_GT(Decoder.WaveInfo().PTS, 0);

  // A seek drops what was left of the block.
  ASSERT_TRUE(Decoder.ReadAudio(Buffer.data(), 10) == 10);
  ASSERT_TRUE(Decoder.Seek(0));
  EXPECT_GT(Decoder.ReadAudio(Buffer.data(), 1 << 20), 0);
}

TEST_F(DecoderTest, ReadAudio_GivesInterleavedFloats_WhenPlanarFormatIsRequested) {
  ASSERT_TRUE(Decoder.LoadFile(Mp3Fixture()));
  Decoder.SetDesireAudioSampleFormat(AV_SAMPLE_FMT_FLTP);
  // ReadAudio fills one buffer with the channels interleaved, so a planar request is turned into
  // its packed counterpart.
  EXPECT_EQ(Decoder.DesireAudioSampleFormat(), AV_SAMPLE_FMT_FLT);
  std::vector<uint8_t> Buffer(100000);
  std::string Read;
  int32_t Count;
  while ((Count = Decoder.ReadAudio(Buffer.data(), 100000)) >= 0)
    Read.append(reinterpret_cast<char *>(Buffer.data()), static_cast<size_t>(Count));
  const std::string Expected =
      ToolOutput({"-i", Mp3Fixture(), "-ar", "44100", "-ac", "2", "-f", "f32le"});
  // The tolerance is one MP3 frame: 1152 samples of two 4-byte floats, 9216 bytes.
  EXPECT_NEAR(double(Read.size()), double(Expected.size()), 1152.0 * 8);
  // Both channels carry the same tone, sample by sample.
  const auto *Samples = reinterpret_cast<const float *>(Read.data());
  const size_t Frames = Read.size() / 8;
  float Peak = 0;
  for (size_t I = 0; I < Frames; ++I) {
    // A mono source fills both channels alike. Planar data in the buffer would put neighbouring
    // samples of one channel side by side, and these differ in a tone.
    ASSERT_FLOAT_EQ(Samples[2 * I], Samples[2 * I + 1]) << I;
    Peak = std::max(Peak, std::fabs(Samples[2 * I]));
  }
  // The lower bound rules out silence, which would pass the comparison of the channels; the upper
  // one holds the samples to the usual float range.
  EXPECT_GT(Peak, 0.05f);
  EXPECT_LE(Peak, 1.0f);
}

// ---- Lifetime ------------------------------------------------------------

TEST_F(DecoderTest, LoadFile_LeaksNothing_WhenCycledManyTimes) {
  const std::string Path = AVFixture();
  std::vector<uint8_t> Buffer(4096);
  for (int I = 0; I < 500; ++I) {
    ASSERT_TRUE(Decoder.LoadFile(Path)) << I << ": " << Decoder.LastErrMsg();
    // Rounds 0, 50 and so on up to 450 also decode, read audio and make a bitmap, so 10 of the 500
    // cycles release these resources too. Half of them run with a filter graph.
    if (I % 50 == 0) {
      Decoder.SetVideoFilters(I % 100 == 0 ? "hflip" : "");
      ASSERT_TRUE(Decoder.Decode());
      ASSERT_GT(Decoder.ReadAudio(Buffer.data(), 4096), 0);
      TBitmap Bitmap;
      ASSERT_TRUE(Decoder.CopyToBitmap(Bitmap));
    }
    // A file left open in each round would add up to 500 descriptors, enough to reach a common
    // process limit and make LoadFile fail.
    Decoder.CloseFile();
  }
  EXPECT_EQ(Decoder.FileHandle(), nullptr);
}

TEST_F(DecoderTest, SetFileHandle_LeavesContextOpen_WhenBorrowed) {
  AVFormatContext *Context = nullptr;
  // FFmpeg is called directly here, which works because SetUp has loaded the libraries. The test
  // owns this context and must close it itself.
  ASSERT_GE(avformat_open_input(&Context, AVFixture().c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(Context, nullptr), 0);
  {
    TFFDecoder Borrower;
    Borrower.SetFileHandle(Context);
    EXPECT_EQ(Borrower.StreamCount(), 2);
    EXPECT_EQ(Borrower.GetVideoStreamInfos(-1).Width, 320);
    // On a borrowed handle Seek throws and sets the text, where other refused seeks return false.
    EXPECT_THROW(Borrower.Seek(0), Exception);
    EXPECT_EQ(Borrower.LastErrMsg(), "file cannot be seeked, handle is readonly.");
    Borrower.CloseFile();
    EXPECT_EQ(Borrower.FileHandle(), nullptr);
    // Set again so that the destructor runs with a borrowed handle; both CloseFile and the
    // destructor have to leave the context open.
    Borrower.SetFileHandle(Context);
  }
  // Still ours and usable after the decoder is gone.
  ASSERT_NE(Context, nullptr);
  EXPECT_EQ(Context->nb_streams, 2u);
  // Closing here requires that the decoder has not done so, since a second close would free the
  // context twice.
  avformat_close_input(&Context);
}

} // namespace
} // namespace ostrelix
