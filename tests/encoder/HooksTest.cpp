// The encoder's hook and preview events over real transcodes: pictures a
// video hook draws reach the output file frame by frame (also through
// encoders and filters that hold frames back), StopHook and a throwing hook,
// the audio hooks' samples and formats, the frame hooks' formats and the
// preview bitmap's size, all checked against what ffprobe and ffmpeg read.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../transcoder/TranscoderTestSupport.h"
#include "EncoderTestSupport.h"

namespace ostrelix::test {
namespace {

constexpr int Width = 160, Height = 120;
constexpr size_t FrameBytes = Width * Height * 3;

// One second of a moving pattern with a frame counter, 25 distinct frames,
// stored losslessly so that decoded pixels are the pattern's own.
std::string LosslessVideoFixture() {
  return MakeFixture("hooks_ffv1.mkv", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25",
                                        "-t", "1", "-c:v", "ffv1", "-pix_fmt", "yuv420p"});
}

// Every frame of a file's video as packed rgb24 pictures.
std::vector<std::string> DecodeRgbFrames(const std::string &APath) {
  const TProcessResult R = RunProcess({"ffmpeg", "-v", "error", "-i", APath, "-f", "rawvideo",
                                       "-pix_fmt", "rgb24", "-"});
  EXPECT_EQ(R.ExitCode, 0) << R.Errors;
  std::vector<std::string> Frames;
  for (size_t At = 0; At + FrameBytes <= R.Output.size(); At += FrameBytes)
    Frames.push_back(R.Output.substr(At, FrameBytes));
  return Frames;
}

// Mean absolute difference per byte between A and B, or the inverse of B.
double MeanDifference(const std::string &A, const std::string &B, bool AInvertB) {
  double Sum = 0;
  for (size_t I = 0; I < A.size(); ++I) {
    const int Other = static_cast<uint8_t>(B[I]);
    Sum += std::abs(static_cast<uint8_t>(A[I]) - (AInvertB ? 255 - Other : Other));
  }
  return Sum / A.size();
}

// The source frame (and whether inverted) that an output frame shows: the
// best match among the expected source frame, its neighbours and their
// inverses (a frame further off fails on the difference).
struct TMatch {
  int Index = -1;
  bool Inverted = false;
  double Difference = 1e9;
};
TMatch BestMatch(const std::string &AFrame, const std::vector<std::string> &ASource,
                 int AExpected) {
  TMatch Best;
  for (int I = std::max(AExpected - 1, 0);
       I <= std::min(AExpected + 1, static_cast<int>(ASource.size()) - 1); ++I)
    for (bool Inverted : {false, true}) {
      const double D = MeanDifference(AFrame, ASource[I], Inverted);
      if (D < Best.Difference)
        Best = {I, Inverted, D};
    }
  return Best;
}

// Inverts the colour bytes of a 32-bit hook bitmap in place.
void InvertBitmap(TBitmap &ABitmap) {
  for (int Y = 0; Y < ABitmap.Height(); ++Y) {
    uint8_t *Row = ABitmap.ScanLine(Y);
    for (int X = 0; X < ABitmap.Width(); ++X)
      for (int C = 0; C < 3; ++C)
        Row[X * 4 + C] = 255 - Row[X * 4 + C];
  }
}

// One stream property as ffprobe reads it.
std::string ProbeValue(const std::string &APath, const std::string &AStream,
                       const std::string &AEntry) {
  const TProcessResult R = RunProcess({"ffprobe", "-v", "error", "-select_streams", AStream,
                                       "-show_entries", "stream=" + AEntry, "-of", "csv=p=0",
                                       APath});
  std::istringstream In(R.Output);
  std::string Line;
  std::getline(In, Line);
  return Line;
}

// Input options of every task here: decoding in the calling thread. Frame
// threads of a decoder hand pictures over through atomics inside the media
// libraries, which ThreadSanitizer (this suite's second pass) cannot see.
const char *const DecodeInOneThread = "-threads 1";

class HooksTest : public ::testing::Test {
protected:
  void SetUp() override {
    LoadEncoderLibraries();
    Dir = MakeTempFolder("hooks");
  }
  std::string Dir;
};

// ---- Video hooks drawing into the frames --------------------------------------------------------

struct TVideoHookCase {
  const char *Name;
  const char *Options; // output options besides the hook
  bool InputSide;      // the input video hook instead of the output one
  bool Reversed;       // the filter plays the frames backwards
  int Repeats;         // each source frame is encoded this many times
  int StopAt;          // the hook sets StopHook on this frame (0: never)
  int ThrowAt;         // the hook throws on this frame, after drawing (0: never)
};

void PrintTo(const TVideoHookCase &ACase, std::ostream *AOut) { *AOut << ACase.Name; }

class VideoHookTest : public HooksTest, public ::testing::WithParamInterface<TVideoHookCase> {};

TEST_P(VideoHookTest, OutputShowsEachFrameAsTheHookLeftIt) {
  const TVideoHookCase &Case = GetParam();
  const std::string Input = LosslessVideoFixture();
  const std::string Output = Dir + "/out.mkv";
  TLogRecorder Log;
  TFFEncoder Encoder;
  std::vector<int> FrameNumbers;
  auto Hook = [&](TObject *, THookInfo *AInfo) {
    FrameNumbers.push_back(AInfo->FrameNumber);
    InvertBitmap(*AInfo->Bitmap);
    if (AInfo->FrameNumber == Case.StopAt)
      AInfo->StopHook = true;
    if (AInfo->FrameNumber == Case.ThrowAt)
      throw std::runtime_error("hook failed on purpose");
  };
  TOutputOptions Options;
  Options.Options = std::string("-an ") + Case.Options;
  if (Case.InputSide) {
    Options.VideoInputHook = true;
    Encoder.SetOnVideoInputHook(Hook);
  } else {
    Options.VideoOutputHook = true;
    Encoder.SetOnVideoOutputHook(Hook);
  }
  ASSERT_EQ(Encoder.AddTask(Input, DecodeInOneThread), 0) << Encoder.LastErrMsg();
  ASSERT_EQ(Encoder.SetOutput(0, Output, &Options), 0) << Encoder.LastErrMsg();
  Encoder.Start(0);

  const std::vector<std::string> Source = DecodeRgbFrames(Input);
  const std::vector<std::string> Out = DecodeRgbFrames(Output);
  const int Count = static_cast<int>(Source.size());
  ASSERT_EQ(Count, 25);
  ASSERT_EQ(static_cast<int>(Out.size()), Count * Case.Repeats);
  const int Calls = Case.StopAt ? Case.StopAt : static_cast<int>(Out.size());
  ASSERT_EQ(static_cast<int>(FrameNumbers.size()), Calls);
  for (int I = 0; I < Calls; ++I)
    EXPECT_EQ(FrameNumbers[I], I + 1);
  for (int I = 0; I < static_cast<int>(Out.size()); ++I) {
    const int Number = I + 1; // the hook's frame number of output frame I
    const int Shown = I / Case.Repeats;
    const int Expected = Case.Reversed ? Count - 1 - Shown : Shown;
    const TMatch Match = BestMatch(Out[I], Source, Expected);
    EXPECT_EQ(Match.Index, Expected) << "output frame " << I;
    const bool Hooked = Number <= Calls && Number != Case.ThrowAt;
    EXPECT_EQ(Match.Inverted, Hooked) << "output frame " << I;
    EXPECT_LT(Match.Difference, 3.0) << "output frame " << I;
  }
  EXPECT_EQ(Log.Count("Error occurs VideoHook event: hook failed on purpose", llError),
            Case.ThrowAt ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VideoHookTest,
    ::testing::Values(
        TVideoHookCase{"OutputFfv1", "-c:v ffv1", false, false, 1, 0, 0},
        // Every second frame repeats the one before: the hook draws on the
        // source picture each time, not on what it drew before.
        TVideoHookCase{"OutputRepeatedFrames", "-vsync cfr -r 50 -c:v ffv1", false, false, 2, 0, 0},
        // B-frames and look-ahead keep frames in the encoder.
        TVideoHookCase{"OutputX264BFrames", "-c:v libx264 -preset ultrafast -qp 0 -bf 2", false,
                       false, 1, 0, 0},
        // The reverse filter holds every input frame until the end.
        TVideoHookCase{"InputThroughReverse", "-vf reverse -c:v ffv1", true, true, 1, 0, 0},
        TVideoHookCase{"StopHookOnThirdFrame", "-c:v ffv1", false, false, 1, 3, 0},
        TVideoHookCase{"ThrowOnSecondFrame", "-c:v ffv1", false, false, 1, 0, 2}),
    [](const ::testing::TestParamInfo<TVideoHookCase> &AInfo) { return AInfo.param.Name; });

// ---- Audio hooks --------------------------------------------------------------------------------

struct TAudioHookCase {
  const char *Name;
  const char *Options;
  const char *Extension;
  // How far the output's sample count may lie from the hook's: the encoder
  // accounts its last frame (up to a frame of padding) its own way.
  int Tolerance;
};

void PrintTo(const TAudioHookCase &ACase, std::ostream *AOut) { *AOut << ACase.Name; }

class AudioHookTest : public HooksTest, public ::testing::WithParamInterface<TAudioHookCase> {};

// The output's sample count is the stream's duration that ffprobe reads in
// 1/sample-rate units: the container declares it without the encoder's
// priming (the edit list of the m4a cuts AAC's first 1024 samples).
TEST_P(AudioHookTest, OutputHookSeesEverySampleThatIsEncoded) {
  const TAudioHookCase &Case = GetParam();
  const std::string Output = Dir + "/out." + Case.Extension;
  TFFEncoder Encoder;
  int64_t Samples = 0;
  std::vector<std::string> Formats;
  Encoder.SetOnAudioOutputHook([&](TObject *, int, int64_t, AVFrame *AFrame, int, int ARate,
                                   int AChannels, AVSampleFormat AFormat) {
    Samples += AFrame->nb_samples;
    Formats.push_back(Format("%s %d %d", av_get_sample_fmt_name(AFormat), ARate, AChannels));
  });
  TOutputOptions Options;
  Options.Options = std::string("-vn ") + Case.Options;
  Options.AudioOutputHook = true;
  ASSERT_EQ(Encoder.AddTask(OneSecondMp4Fixture(), DecodeInOneThread), 0) << Encoder.LastErrMsg();
  ASSERT_EQ(Encoder.SetOutput(0, Output, &Options), 0) << Encoder.LastErrMsg();
  Encoder.Start(0);

  const std::string Rate = ProbeValue(Output, "a:0", "sample_rate");
  ASSERT_EQ(ProbeValue(Output, "a:0", "time_base"), "1/" + Rate);
  const int64_t Declared = std::atoll(ProbeValue(Output, "a:0", "duration_ts").c_str());
  ASSERT_GT(Samples, 44100); // the fixture's second at 44.1 kHz and the decoder's last frame
  EXPECT_LE(std::llabs(Declared - Samples), Case.Tolerance) << Declared << " " << Samples;
  const std::string Expected =
      ProbeValue(Output, "a:0", "sample_fmt") + " " + Rate + " " + ProbeValue(Output, "a:0", "channels");
  for (const std::string &F : Formats)
    ASSERT_EQ(F, Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioHookTest,
    ::testing::Values(TAudioHookCase{"PcmExactly", "-c:a pcm_s16le", "wav", 0},
                      TAudioHookCase{"AacWithinAFrame", "-c:a aac", "m4a", 1023}),
    [](const ::testing::TestParamInfo<TAudioHookCase> &AInfo) { return AInfo.param.Name; });

// ---- Input formats and the preview bitmap --------------------------------------------------------

TEST_F(HooksTest, InputHooksGetDecoderFormatsAndPreviewGetsEncodedFrameSize) {
  const std::string Input = OneSecondMp4Fixture();
  const std::string Output = Dir + "/small.mkv";
  TFFEncoder Encoder;
  std::vector<std::string> AudioFormats, PictureFormats, PreviewSizes;
  std::vector<int> FrameNumbers;
  Encoder.SetOnAudioInputHook([&](TObject *, int, int64_t, AVFrame *, int, int ARate,
                                  int AChannels, AVSampleFormat AFormat) {
    AudioFormats.push_back(Format("%s %d %d", av_get_sample_fmt_name(AFormat), ARate, AChannels));
  });
  Encoder.SetOnFrameInputHook([&](TObject *, TFrameHookInfo *AInfo) {
    FrameNumbers.push_back(AInfo->FrameNumber);
    PictureFormats.push_back(Format("%s %dx%d", av_get_pix_fmt_name(AInfo->PixFmt), AInfo->Width,
                                    AInfo->Height));
  });
  Encoder.SetOnPreviewBitmap([&](TObject *, const TPreviewInfo &AInfo) {
    PreviewSizes.push_back(Format("%dx%d", AInfo.Bitmap->Width(), AInfo.Bitmap->Height()));
  });
  Encoder.SetPreviewBitmap(true);
  Encoder.SetPreviewInterval(10);
  TOutputOptions Options;
  Options.Options = "-vf scale=96:72 -c:v ffv1 -c:a pcm_s16le";
  Options.AudioInputHook = true;
  Options.FrameInputHook = true;
  ASSERT_EQ(Encoder.AddTask(Input, DecodeInOneThread), 0) << Encoder.LastErrMsg();
  ASSERT_EQ(Encoder.SetOutput(0, Output, &Options), 0) << Encoder.LastErrMsg();
  Encoder.Start(0);

  const std::string Audio = ProbeValue(Input, "a:0", "sample_fmt") + " " +
                            ProbeValue(Input, "a:0", "sample_rate") + " " +
                            ProbeValue(Input, "a:0", "channels");
  ASSERT_FALSE(AudioFormats.empty());
  for (const std::string &F : AudioFormats)
    ASSERT_EQ(F, Audio);
  const std::string Picture = ProbeValue(Input, "v:0", "pix_fmt") + " " +
                              ProbeValue(Input, "v:0", "width") + "x" +
                              ProbeValue(Input, "v:0", "height");
  ASSERT_EQ(FrameNumbers.size(), 25u);
  for (int I = 0; I < 25; ++I) {
    EXPECT_EQ(FrameNumbers[I], I + 1);
    EXPECT_EQ(PictureFormats[I], Picture);
  }
  const std::string Encoded =
      ProbeValue(Output, "v:0", "width") + "x" + ProbeValue(Output, "v:0", "height");
  ASSERT_EQ(Encoded, "96x72");
  ASSERT_FALSE(PreviewSizes.empty());
  for (const std::string &S : PreviewSizes)
    EXPECT_EQ(S, Encoded);
}

// The frame hook writes the planes of the picture about to be encoded: a
// white picture of the encoder's size and format in every output frame.
TEST_F(HooksTest, OutputFrameHookPaintsEveryEncodedPicture_InTheEncodersFormat) {
  const std::string Output = Dir + "/white.mkv";
  TFFEncoder Encoder;
  std::vector<std::string> Pictures;
  Encoder.SetOnFrameOutputHook([&](TObject *, TFrameHookInfo *AInfo) {
    Pictures.push_back(Format("%d %s %dx%d", AInfo->FrameNumber, av_get_pix_fmt_name(AInfo->PixFmt),
                              AInfo->Width, AInfo->Height));
    const int White[3] = {235, 128, 128}; // limited-range Y, U, V
    for (int Plane = 0; Plane < 3; ++Plane) {
      const int Rows = Plane ? AInfo->Height / 2 : AInfo->Height;
      const int Bytes = Plane ? AInfo->Width / 2 : AInfo->Width;
      for (int Y = 0; Y < Rows; ++Y)
        std::memset(AInfo->Picture->data[Plane] + Y * AInfo->Picture->linesize[Plane],
                    White[Plane], Bytes);
    }
  });
  TOutputOptions Options;
  Options.Options = "-an -s 96x72 -pix_fmt yuv420p -c:v ffv1";
  Options.FrameOutputHook = true;
  ASSERT_EQ(Encoder.AddTask(LosslessVideoFixture(), DecodeInOneThread), 0)
      << Encoder.LastErrMsg();
  ASSERT_EQ(Encoder.SetOutput(0, Output, &Options), 0) << Encoder.LastErrMsg();
  Encoder.Start(0);

  const std::string Encoded = ProbeValue(Output, "v:0", "pix_fmt") + " " +
                              ProbeValue(Output, "v:0", "width") + "x" +
                              ProbeValue(Output, "v:0", "height");
  ASSERT_EQ(Pictures.size(), 25u);
  for (int I = 0; I < 25; ++I)
    EXPECT_EQ(Pictures[I], std::to_string(I + 1) + " " + Encoded);
  const TProcessResult R = RunProcess(
      {"ffmpeg", "-v", "error", "-i", Output, "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  ASSERT_EQ(R.Output.size(), 25u * 96 * 72);
  EXPECT_EQ(R.Output.find_first_not_of('\xff'), std::string::npos);
}

// Previews delivered in the main thread while the main thread switches the
// preview on and off: the run must neither wait for the switch nor the
// switch for the run.
TEST_F(HooksTest, PreviewSwitchedInMainThread_RunFinishes_WhileBitmapsAreDeliveredThere) {
  TFFEncoder Encoder;
  TRunRecorder Run;
  Run.Attach(Encoder);
  std::atomic<int> Previews{0};
  Encoder.SetOnPreviewBitmap([&](TObject *, const TPreviewInfo &) { ++Previews; });
  Encoder.SetPreviewBitmap(true);
  Encoder.SetPreviewInterval(10);
  const std::string Output = Dir + "/switched.mkv";
  ASSERT_EQ(Encoder.AddTask(LosslessVideoFixture(), std::string("-re ") + DecodeInOneThread), 0) << Encoder.LastErrMsg();
  ASSERT_EQ(Encoder.SetOutput(0, Output, "-c:v ffv1"), 0) << Encoder.LastErrMsg();
  Encoder.Start(1);
  bool On = true;
  WaitServing([&] {
    On = !On;
    Encoder.SetPreviewBitmap(On);
    return Run.Final.load();
  });
  EXPECT_GT(Previews.load(), 0);
  EXPECT_EQ(DecodeRgbFrames(Output).size(), 25u);
}

} // namespace
} // namespace ostrelix::test
