// FrameWaveInput run without a window (--mode/--out) in each frame delivery
// mode: its MP4 checked with ffprobe, its pictures and its tone decoded by
// the ffmpeg tool and measured; and its picture fills on sizes the program
// itself never asks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FrameWaveInputCore.h"
#include "TestSupport.h"

namespace ostrelix {
namespace {

using test::RunProcess;

constexpr int Width = 320, Height = 240;
constexpr int ChromaWidth = Width / 2, ChromaHeight = Height / 2;
constexpr size_t FrameBytes = Width * Height + 2 * ChromaWidth * ChromaHeight;

struct TRun {
  int ExitCode;
  std::string Log;
};

TRun RunProgram(const std::vector<std::string> &AArgs) {
  // The drawn modes use Qt; the screen copy then copies Qt's offscreen
  // screen (black), whatever display the test itself may have.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::vector<std::string> Args = {std::string(OSTRELIX_BINARY_DIR) + "/FrameWaveInput"};
  Args.insert(Args.end(), AArgs.begin(), AArgs.end());
  const auto Result = RunProcess(Args);
  return {Result.ExitCode, Result.Output + Result.Errors};
}

std::string Probe(const std::string &APath, const std::string &AStream,
                  const std::string &AEntries) {
  const auto Result = RunProcess({"ffprobe", "-v", "error", "-count_frames", "-select_streams",
                                  AStream, "-show_entries", "stream=" + AEntries, "-of",
                                  "csv=p=0", APath});
  return Result.Output;
}

// Every decoded picture as yuv420p, one after the other.
std::string DecodePictures(const std::string &APath) {
  const auto Result = RunProcess(
      {"ffmpeg", "-v", "error", "-i", APath, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"});
  EXPECT_EQ(Result.ExitCode, 0) << Result.Errors;
  return Result.Output;
}

// The decoded tone, mono 16-bit at 44100 Hz.
std::vector<int16_t> DecodeTone(const std::string &APath) {
  const auto Result = RunProcess({"ffmpeg", "-v", "error", "-i", APath, "-vn", "-ac", "1", "-ar",
                                  "44100", "-f", "s16le", "-"});
  EXPECT_EQ(Result.ExitCode, 0) << Result.Errors;
  std::vector<int16_t> Samples(Result.Output.size() / 2);
  std::memcpy(Samples.data(), Result.Output.data(), Samples.size() * 2);
  return Samples;
}

// A luma picture (top row first) of the size above.
using TLuma = std::vector<double>;

TLuma LumaOf(const std::string &APictures, int AIndex) {
  const auto *Y = reinterpret_cast<const uint8_t *>(APictures.data()) + AIndex * FrameBytes;
  return TLuma(Y, Y + Width * Height);
}

double MeanOf(const TLuma &ALuma, int AX, int AY, int AW, int AH) {
  double Sum = 0;
  for (int Y = AY; Y < AY + AH; ++Y)
    for (int X = AX; X < AX + AW; ++X)
      Sum += ALuma[Y * Width + X];
  return Sum / (AW * AH);
}

// Mean difference of the 16x16 block means of two pictures: the codec's
// error on fine detail averages out, a misplaced picture does not.
double BlockDifference(const TLuma &AMeasured, const TLuma &AExpected) {
  double Sum = 0;
  int Count = 0;
  for (int Y = 0; Y < Height; Y += 16)
    for (int X = 0; X < Width; X += 16, ++Count)
      Sum += std::abs(MeanOf(AMeasured, X, Y, 16, 16) - MeanOf(AExpected, X, Y, 16, 16));
  return Sum / Count;
}

TLuma Flipped(const TLuma &ALuma) {
  TLuma Result(ALuma.size());
  for (int Y = 0; Y < Height; ++Y)
    std::copy_n(ALuma.begin() + Y * Width, Width, Result.begin() + (Height - 1 - Y) * Width);
  return Result;
}

// The bitmap mode's first frame as the encoder's conversion to yuv420p sees
// it (limited-range BT.601 luma): the bytes are written bottom row first,
// blue 0, green j*i, red 2*j*i (low bytes) for row i from the bottom.
TLuma ExpectedBitmapLuma() {
  TLuma Luma(Width * Height);
  for (int Y = 0; Y < Height; ++Y)
    for (int X = 0; X < Width; ++X) {
      const unsigned I = Height - 1 - Y;
      const double G = static_cast<uint8_t>(X * I), R = static_cast<uint8_t>(2 * X * I);
      Luma[Y * Width + X] = 16 + (65.481 * R + 128.553 * G) / 255;
    }
  return Luma;
}

// The YUV mode's luma for frame numbers below 50.
TLuma ExpectedRampLuma(int AFrameNumber) {
  TLuma Luma(Width * Height);
  for (int Y = 0; Y < Height; ++Y)
    for (int X = 0; X < Width; ++X)
      Luma[Y * Width + X] = static_cast<uint8_t>(X + Y + 3 * AFrameNumber);
  return Luma;
}

// The two text lines are drawn black on white boxes at the top left, over a
// black screen copy (dc) or the black bitmap beside the white rectangle
// (canvas); upside down they would be at the bottom.
void CheckTextsAtTop(const std::string &APictures) {
  const TLuma First = LumaOf(APictures, 0);
  EXPECT_GT(MeanOf(First, 10, 10, 50, 12), 140); // "TimeStamp: 0" box
  EXPECT_LT(*std::min_element(First.begin() + 14 * Width + 10, First.begin() + 14 * Width + 60),
            110); // and its letters
  EXPECT_LT(MeanOf(First, 10, Height - 22, 50, 12), 40);
}

void CheckBitmapUpright(const std::string &APictures) {
  const TLuma First = LumaOf(APictures, 0), Expected = ExpectedBitmapLuma();
  const double Upright = BlockDifference(First, Expected);
  const double Upside = BlockDifference(First, Flipped(Expected));
  EXPECT_LT(Upright, 2);
  EXPECT_GT(Upside, 3 * Upright);
}

// Frames 1..49: the diagonal ramp with row 0 on top. Frames 50..100: a flat
// luma of n*255/100 and both chroma planes a left-to-right gradient.
void CheckYuvPictures(const std::string &APictures) {
  const TLuma Tenth = LumaOf(APictures, 9);
  EXPECT_LT(BlockDifference(Tenth, ExpectedRampLuma(10)), 8);
  EXPECT_NEAR(MeanOf(Tenth, 0, 0, 100, 1), 30 + 49.5, 8); // row 0: 30 + x
  for (int N = 50; N <= 100; ++N) {
    SCOPED_TRACE("frame " + std::to_string(N));
    const TLuma Luma = LumaOf(APictures, N - 1);
    const auto [Low, High] = std::minmax_element(Luma.begin(), Luma.end());
    EXPECT_NEAR(MeanOf(Luma, 0, 0, Width, Height), N * 255 / 100, 2.5);
    EXPECT_LT(*High - *Low, 6);
    const auto *U = reinterpret_cast<const uint8_t *>(APictures.data()) + (N - 1) * FrameBytes +
                    Width * Height;
    const uint8_t *V = U + ChromaWidth * ChromaHeight;
    double Error = 0;
    for (int Y = 0; Y < ChromaHeight; ++Y)
      for (int X = 0; X < ChromaWidth; ++X) {
        const int Expected = X * 255 / (ChromaWidth - 1);
        Error += std::abs(U[Y * ChromaWidth + X] - Expected) +
                 std::abs(V[Y * ChromaWidth + X] - Expected);
      }
    EXPECT_LT(Error / (2 * ChromaWidth * ChromaHeight), 2);
  }
}

// Mean frequency from the zero crossings between AFrom and ATo seconds.
double Frequency(const std::vector<int16_t> &ASamples, double AFrom, double ATo) {
  const size_t First = static_cast<size_t>(AFrom * 44100), Last = static_cast<size_t>(ATo * 44100);
  if (Last > ASamples.size() || First == 0)
    return 0;
  int Crossings = 0;
  for (size_t I = First; I < Last; ++I)
    if ((ASamples[I - 1] < 0) != (ASamples[I] < 0))
      ++Crossings;
  return Crossings / 2.0 / (ATo - AFrom);
}

void CheckRisingTone(const std::vector<int16_t> &ASamples) {
  // The tone starts at 110 Hz and rises by 110 Hz a second, so a window's
  // mean frequency is the one at its middle.
  const struct {
    double From, To;
  } Windows[] = {{0.001, 0.201}, {0.9, 1.1}, {3.0, 3.2}, {6.0, 6.2}};
  for (const auto &W : Windows)
    EXPECT_NEAR(Frequency(ASamples, W.From, W.To), 110 + 110 * (W.From + W.To) / 2, 4)
        << W.From << "-" << W.To << " s";
  int Peak = 0;
  for (size_t I = 22050; I < 66150 && I < ASamples.size(); ++I)
    Peak = std::max(Peak, std::abs(int(ASamples[I])));
  EXPECT_NEAR(Peak, 10000, 800);
}

size_t CountOf(const std::string &AText, const std::string &AWhat) {
  size_t Count = 0;
  for (size_t At = AText.find(AWhat); At != std::string::npos; At = AText.find(AWhat, At + 1))
    ++Count;
  return Count;
}

struct TModeCase {
  const char *Mode, *InputType, *Notice, *PixelFormat, *SampleRate;
  void (*CheckPictures)(const std::string &);
};

TEST(FrameWaveInputTest, Encode_Writes100FramesAndRisingTone_InEveryMode) {
  const TModeCase Cases[] = {
      {"canvas", "canvas", "Canvas", "bgr24", "44100", CheckTextsAtTop},
      {"bitmap", "bmp", "BMP", "bgr24", "22050", CheckBitmapUpright},
      {"dc", "dc", "DC", "bgr24", "11025", CheckTextsAtTop},
      {"yuv", "yuv", "YUV", "yuv420p", "8000", CheckYuvPictures},
  };
  const std::string Folder = test::MakeTempFolder("framewave");
  for (const TModeCase &Case : Cases) {
    SCOPED_TRACE(Case.Mode);
    const std::string Output = Folder + "/" + Case.Mode + ".mp4";
    const TRun Run = RunProgram({"--mode", Case.Mode, "--rate", Case.SampleRate, "--out", Output});
    ASSERT_EQ(Run.ExitCode, 0) << Run.Log;

    // The inputs as set up without preview: no real-time pacing.
    EXPECT_NE(Run.Log.find(std::string("for input file: -f frameinput -input_type ") +
                           Case.InputType + " -pix_fmt " + Case.PixelFormat +
                           " -r 15 -s 320x240\n"),
              std::string::npos)
        << Run.Log;
    EXPECT_NE(Run.Log.find(std::string("for input file: -f waveinput -ar ") + Case.SampleRate +
                           " -ac 2 -sample_fmt s16\n"),
              std::string::npos)
        << Run.Log;
    EXPECT_NE(Run.Log.find("\n***Can do convert.\n"), std::string::npos) << Run.Log;
    // Frames 1 to 100 and the refused 101st.
    EXPECT_EQ(CountOf(Run.Log, std::string("FrameInput [") + Case.Notice + "] read frame #"), 101u);
    EXPECT_NE(Run.Log.find("Frame number: 100; FPS: "), std::string::npos) << Run.Log;

    // Fields in ffprobe's order.
    EXPECT_EQ(Probe(Output, "v", "codec_name,width,height,r_frame_rate,nb_read_frames"),
              "mpeg4,320,240,15/1,100\n");
    const double Duration = std::atof(Probe(Output, "v", "duration").c_str());
    EXPECT_NEAR(Duration, 100 / 15.0, 0.01);
    EXPECT_EQ(Probe(Output, "a", "codec_name,sample_rate,channels"), "aac,44100,2\n");
    // The audio ends at its first block after the video's end.
    const double AudioDuration = std::atof(Probe(Output, "a", "duration").c_str());
    EXPECT_GT(AudioDuration, 6.5);
    EXPECT_LT(AudioDuration, 6.9);

    const std::string Pictures = DecodePictures(Output);
    ASSERT_EQ(Pictures.size(), 100 * FrameBytes);
    Case.CheckPictures(Pictures);
    CheckRisingTone(DecodeTone(Output));
  }
}

TEST(FrameWaveInputTest, Encode_FailsWithReason_WhenOutputCannotBeMade) {
  const std::string Output = test::MakeTempFolder("framewave") + "/missing/out.mp4";
  const TRun Run = RunProgram({"--mode", "yuv", "--out", Output});
  EXPECT_NE(Run.ExitCode, 0);
  EXPECT_NE(Run.Log.find("\n\n***Cannot do convert, error: "), std::string::npos) << Run.Log;
  EXPECT_EQ(Run.Log.find("***Can do convert."), std::string::npos) << Run.Log;
  EXPECT_EQ(Run.Log.find("read frame #"), std::string::npos) << Run.Log;
}

// The fills write exactly the bytes of their picture: the rows' padding and
// whatever follows the picture stay as they were, and a picture one chroma
// sample wide gets a flat chroma instead of a division by zero.
TEST(FrameWaveInputTest, FillFrames_WriteOnlyTheirPicture_ForOddAndTinySizes) {
  constexpr uint8_t Untouched = 0xA5;
  const struct {
    const char *Name;
    bool Yuv;
    int Width, Height, BitsPerPixel, FrameNumber;
    std::vector<uint8_t> Expected; // the picture's bytes, padding shown as Untouched
  } Cases[] = {
      // Y, then U and V.
      {"yuv 1x1, flat", true, 1, 1, 0, 60, {153, 0, 0}},
      {"yuv 2x2, flat", true, 2, 2, 0, 100, {255, 255, 255, 255, 0, 0}},
      {"yuv 3x3, gradient", true, 3, 3, 0, 50,
       {127, 127, 127, 127, 127, 127, 127, 127, 127, 0, 255, 0, 255, 0, 255, 0, 255}},
      {"yuv 3x1, ramps", true, 3, 1, 0, 1, {3, 4, 5, 130, 130, 69, 70}},
      // Bottom row first; blue, green, red = j*i*k*n for row i from the bottom.
      {"bgr24 1x2, padded rows", false, 1, 2, 24, 3,
       {0, 0, 0, Untouched, 0, 0, 0, Untouched}},
      {"bgr24 2x2, padded rows", false, 2, 2, 24, 3,
       {0, 0, 0, 0, 0, 0, Untouched, Untouched, 0, 0, 0, 0, 3, 6, Untouched, Untouched}},
      // One byte a pixel: i*j*n.
      {"gray8 3x2, padded rows", false, 3, 2, 8, 5,
       {0, 0, 0, Untouched, 0, 5, 10, Untouched}},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TInputFrameInfo Info{};
    Info.Width = Case.Width;
    Info.Height = Case.Height;
    Info.FrameNumber = Case.FrameNumber;
    Info.BitsPerPixel = Case.BitsPerPixel;
    Info.BytesPerLine = Case.Yuv ? 0 : ((Case.Width * Case.BitsPerPixel + 31) & ~31) / 8;
    Info.BytesPerFrame = static_cast<int32_t>(Case.Expected.size());
    // The picture, then bytes that must stay untouched.
    std::vector<uint8_t> Buffer(Case.Expected.size() + 8, Untouched);
    if (Case.Yuv)
      TFrameWaveInputCore::FillYUVFrame(Buffer.data(), Info);
    else
      TFrameWaveInputCore::FillBMPFrame(Buffer.data(), Info);
    std::vector<uint8_t> Expected = Case.Expected;
    Expected.resize(Buffer.size(), Untouched);
    EXPECT_EQ(Buffer, Expected);
  }
}

} // namespace
} // namespace ostrelix
