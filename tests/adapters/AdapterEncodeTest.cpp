// The adapters as inputs of encoder tasks that decode and encode: a tone
// from the wave adapter encoded to MP3, frames of every delivery mode with a
// tone encoded to MP4, the pictures and samples read back with the ffmpeg
// tool, refused inputs and forged adapter identities reported through the
// encoder's LastErrMsg, and frame events served by the main thread while the
// encoder's worker waits for them, also while the main thread itself waits
// for Stop.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../encoder/EncoderTestSupport.h"
#include "AdapterTestSupport.h"
#include "platform/Threads.h"

namespace ostrelix::test {
namespace {

const char *const WaveOptions = "-f waveinput -ar 44100 -ac 2 -sample_fmt s16";
constexpr int Width = 320, Height = 240, FrameCount = 100;

// A 440 Hz tone for the wave adapter, s16 stereo, until the frame handler
// has refused a frame (as an application ends its audio with its video).
struct TTone {
  std::atomic<bool> VideoEnded{false};
  std::atomic<TThreadID> Thread{0};
  int64_t Frames = 0;

  int Read(void *AData, PInputWaveInfo AInfo) {
    Thread = CurrentThreadID();
    if (VideoEnded)
      return AVERROR_EOF;
    auto *Out = static_cast<int16_t *>(AData);
    const int Count = AInfo->FrameSize / 2 / AInfo->Channels;
    for (int I = 0; I < Count; ++I, ++Frames) {
      const auto Value = int16_t(10000 * std::sin(2 * M_PI * 440 * double(Frames) / 44100));
      for (int C = 0; C < AInfo->Channels; ++C)
        *Out++ = Value;
    }
    return AInfo->FrameSize;
  }
  void Attach(TWaveInputAdapter &AAdapter) {
    AAdapter.SetOnReadWaveData(
        [this](TObject *, void *AData, PInputWaveInfo AInfo) { return Read(AData, AInfo); });
  }
};

// Luma of frame AFrame (1 for the first) at row AY, column AX in yuv mode: a
// moving diagonal ramp for the first half, a flat rising level after it.
uint8_t LumaAt(int AFrame, int AY, int AX) {
  if (AFrame < 50)
    return uint8_t((AX + AY + 3 * AFrame) % 256);
  return uint8_t(AFrame * 255 / 100);
}

// Fills a yuv420p picture: the luma of LumaAt, chroma as a horizontal ramp.
void FillYuvPicture(uint8_t *AData, int AFrame) {
  for (int Y = 0; Y < Height; ++Y)
    for (int X = 0; X < Width; ++X)
      *AData++ = LumaAt(AFrame, Y, X);
  const int ChromaWidth = (Width + 1) / 2, ChromaHeight = (Height + 1) / 2;
  for (int Plane = 0; Plane < 2; ++Plane)
    for (int Y = 0; Y < ChromaHeight; ++Y)
      for (int X = 0; X < ChromaWidth; ++X)
        *AData++ = uint8_t(X * 255 / (ChromaWidth - 1));
}

// A bgr24 row of the picture whose top half is red and bottom half blue.
void FillRedBlueRow(uint8_t *ARow, int AY) {
  const bool Top = AY < Height / 2;
  for (int X = 0; X < Width; ++X, ARow += 3) {
    ARow[0] = Top ? 0 : 255; // blue
    ARow[1] = 0;
    ARow[2] = Top ? 255 : 0; // red
  }
}

enum TMode { mCanvas, mBMP, mDC, mYUV };
const char *ModeName(TMode AMode) {
  static const char *const Names[] = {"canvas", "bmp", "dc", "yuv"};
  return Names[AMode];
}

// The frame handlers of one mode: FrameCount frames, then the end of the
// video input. The RGB modes draw the red and blue halves through the
// mode's own access to the picture; yuv mode writes FillYuvPicture.
struct TFrames {
  TTone *Tone = nullptr;
  std::vector<TThreadID> Threads;

  bool Take(PInputFrameInfo AInfo) {
    Threads.push_back(CurrentThreadID());
    if (AInfo->FrameNumber <= FrameCount)
      return true;
    Tone->VideoEnded = true;
    return false;
  }
  void Attach(TFrameInputAdapter &AAdapter, TMode AMode) {
    switch (AMode) {
    case mCanvas:
      AAdapter.SetOnReadFrameCanvas([this](TObject *, TCanvas *ACanvas, PInputFrameInfo AInfo) {
        if (!Take(AInfo))
          return -1;
        for (int Y = 0; Y < Height; ++Y)
          FillRedBlueRow(ACanvas->Bitmap().ScanLine(Y), Y);
        return 0;
      });
      break;
    case mBMP:
      // Rows bottom first, as in a device-independent bitmap.
      AAdapter.SetOnReadFrameBMP([this](TObject *, void *AData, PInputFrameInfo AInfo) {
        if (!Take(AInfo))
          return -1;
        auto *Bits = static_cast<uint8_t *>(AData);
        for (int Y = 0; Y < Height; ++Y)
          FillRedBlueRow(Bits + size_t(Height - 1 - Y) * AInfo->BytesPerLine, Y);
        return 0;
      });
      break;
    case mDC:
      AAdapter.SetOnReadFrameDC([this](TObject *, HDC ADC, PInputFrameInfo AInfo) {
        if (!Take(AInfo))
          return -1;
        for (int Y = 0; Y < Height; ++Y)
          FillRedBlueRow(ADC->SelectedBitmap()->ScanLine(Y), Y);
        return 0;
      });
      break;
    case mYUV:
      AAdapter.SetOnReadFrameYUV([this](TObject *, void *AData, PInputFrameInfo AInfo) {
        if (!Take(AInfo))
          return -1;
        FillYuvPicture(static_cast<uint8_t *>(AData), AInfo->FrameNumber);
        return 0;
      });
      break;
    }
  }
};

// Mean of one channel (0 red, 1 green, 2 blue) of an rgb24 picture over rows
// AFirst to ALast.
double MeanChannel(const std::string &ARgb, int AChannel, int AFirst, int ALast) {
  double Sum = 0;
  for (int Y = AFirst; Y <= ALast; ++Y)
    for (int X = 0; X < Width; ++X)
      Sum += uint8_t(ARgb[(size_t(Y) * Width + X) * 3 + AChannel]);
  return Sum / (double(ALast - AFirst + 1) * Width);
}

class AdapterEncodeTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { LoadAdapterLibraries(); }
  void SetUp() override { Folder = MakeTempFolder("adapter_encode"); }

  // Runs the encoder's tasks on one worker thread; the main thread serves
  // the adapters' main-thread events until the final termination.
  void Run(TFFEncoder &AEncoder) {
    TRunRecorder Recorder;
    Recorder.Attach(AEncoder);
    AEncoder.Start(1);
    Recorder.WaitForFinal();
    for (const TTerminateInfo &Info : Recorder.TerminateList()) {
      EXPECT_TRUE(Info.TaskIndex < 0 || Info.Finished) << Info.TaskIndex;
      EXPECT_FALSE(Info.Exception) << Info.ExceptionMsg;
    }
  }

  TLogRecorder Log;
  std::string Folder;
};

// ---- Wave adapter to MP3 ------------------------------------------------------------------

TEST_F(AdapterEncodeTest, WaveTask_EncodesDeliveredToneToMp3_WithItsLengthAndPitch) {
  TWaveInputAdapter Wave;
  TPcmSource Source{ReadFile(SinePcmFixture()), 0, 0, {}};
  Wave.SetOnReadWaveData(Source.Handler());
  const std::string Output = Folder + "/tone.mp3";
  TFFEncoder Encoder;
  ASSERT_EQ(Encoder.AddTask(IdentityText(&Wave), WaveOptions), 0) << Encoder.LastErrMsg();
  ASSERT_EQ(Encoder.SetOutput(0, Output, "-c:a libmp3lame -b:a 128k -ar 44100"), 0)
      << Encoder.LastErrMsg();
  Run(Encoder);

  const double Delivered = double(Source.Offset) / 4 / 44100; // s16 stereo sample frames
  EXPECT_EQ(Source.Offset, Source.Data.size());
  EXPECT_EQ(ProbeEntry(Output, "stream=codec_name,sample_rate,channels,bit_rate", "a:0"),
            "mp3\n44100\n2\n128000");
  // The container counts whole frames of 1152 samples, the encoder's delay
  // included; the decoder drops the delay and the padding again.
  const double Duration = std::atof(ProbeEntry(Output, "format=duration").c_str());
  EXPECT_GE(Duration, Delivered);
  EXPECT_LE(Duration, Delivered + 2 * 1152 / 44100.0);
  const std::string Decoded = DecodeToRaw(Output, "a", {"-f", "s16le", "-ac", "2"});
  EXPECT_EQ(Decoded.size(), Source.Offset);
  EXPECT_NEAR(DominantFrequency(Decoded, 2, 44100), 1000, 10);
}

// ---- Frame and wave adapters to MP4 -------------------------------------------------------

class FrameModeEncodeTest : public AdapterEncodeTest,
                            public ::testing::WithParamInterface<TMode> {
protected:
  // Encodes FrameCount frames of AMode with a tone into an MP4 file.
  std::string EncodeFramesWithTone(TMode AMode, TFrames &AFrames, TTone &ATone) {
    TFrameInputAdapter FrameAdapter;
    TWaveInputAdapter WaveAdapter;
    AFrames.Tone = &ATone;
    AFrames.Attach(FrameAdapter, AMode);
    ATone.Attach(WaveAdapter);
    const std::string PixelFormat = AMode == mYUV ? "yuv420p" : "bgr24";
    const std::string Output = Folder + "/" + ModeName(AMode) + ".mp4";
    TFFEncoder Encoder;
    const int Task = Encoder.AddTask(IdentityText(&FrameAdapter),
                                     std::string("-f frameinput -input_type ") + ModeName(AMode) +
                                         " -pix_fmt " + PixelFormat + " -r 15 -s 320x240");
    EXPECT_EQ(Task, 0) << Encoder.LastErrMsg();
    EXPECT_EQ(Encoder.AddInput(Task, IdentityText(&WaveAdapter), WaveOptions), 1)
        << Encoder.LastErrMsg();
    EXPECT_EQ(Encoder.SetOutput(Task, Output,
                                "-c:a aac -b:a 128k -ar 44100 -c:v mpeg4 -s 320x240 -q:v 2"),
              0)
        << Encoder.LastErrMsg();
    Run(Encoder);
    return Output;
  }
};

// Checks the decoded pictures: in the RGB modes the red half stays on top
// (the rows went into the packet top first); in yuv mode every decoded luma
// plane is the one written, within the codec's loss.
void ExpectPicturesAsDrawn(const std::string &AOutput, TMode AMode) {
  if (AMode != mYUV) {
    const std::string Rgb =
        DecodeToRaw(AOutput, "v", {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24"});
    ASSERT_EQ(Rgb.size(), size_t(Width) * Height * 3);
    const int Margin = 8; // the chroma of the edge between the halves bleeds
    EXPECT_GT(MeanChannel(Rgb, 0, 0, Height / 2 - Margin), 230);
    EXPECT_LT(MeanChannel(Rgb, 2, 0, Height / 2 - Margin), 25);
    EXPECT_LT(MeanChannel(Rgb, 0, Height / 2 + Margin, Height - 1), 25);
    EXPECT_GT(MeanChannel(Rgb, 2, Height / 2 + Margin, Height - 1), 230);
    return;
  }
  const std::string Yuv = DecodeToRaw(AOutput, "v", {"-f", "rawvideo", "-pix_fmt", "yuv420p"});
  const size_t PictureBytes = size_t(Width) * Height * 3 / 2;
  ASSERT_EQ(Yuv.size(), PictureBytes * FrameCount);
  for (int Frame = 1; Frame <= FrameCount; ++Frame) {
    const auto *Luma = reinterpret_cast<const uint8_t *>(Yuv.data()) + (Frame - 1) * PictureBytes;
    double Difference = 0;
    for (int Y = 0; Y < Height; ++Y)
      for (int X = 0; X < Width; ++X)
        Difference += std::abs(int(Luma[Y * Width + X]) - int(LumaAt(Frame, Y, X)));
    EXPECT_LT(Difference / (Width * Height), 1.0) << "frame " << Frame;
  }
}

TEST_P(FrameModeEncodeTest, FrameAndWaveTask_EncodesHundredFramesAsDrawn_WithTone) {
  const TMode Mode = GetParam();
  TFrames Frames;
  TTone Tone;
  const std::string Output = EncodeFramesWithTone(Mode, Frames, Tone);

  EXPECT_EQ(ProbeEntry(Output, "stream=codec_name,width,height,avg_frame_rate,nb_read_packets",
                       "v:0"),
            "mpeg4\n320\n240\n15/1\n100");
  EXPECT_NEAR(std::atof(ProbeEntry(Output, "stream=duration", "v:0").c_str()), 100.0 / 15, 0.01);
  EXPECT_NEAR(std::atof(ProbeEntry(Output, "format=duration").c_str()), 100.0 / 15, 0.15);
  EXPECT_EQ(ProbeEntry(Output, "stream=codec_name,sample_rate,channels", "a:0"), "aac\n44100\n2");
  EXPECT_NEAR(DominantFrequency(DecodeToRaw(Output, "a", {"-f", "s16le"}), 2, 44100), 440, 10);
  ExpectPicturesAsDrawn(Output, Mode);
  // The frame events ran in the main thread, the wave events in the worker.
  ASSERT_EQ(Frames.Threads.size(), size_t(FrameCount + 1));
  for (TThreadID Thread : Frames.Threads)
    EXPECT_EQ(Thread, MainThreadID());
  EXPECT_NE(Tone.Thread.load(), MainThreadID());
}

INSTANTIATE_TEST_SUITE_P(Modes, FrameModeEncodeTest, ::testing::Values(mCanvas, mBMP, mDC, mYUV),
                         [](const ::testing::TestParamInfo<TMode> &AInfo) {
                           return std::string(ModeName(AInfo.param));
                         });

// ---- Refused inputs -----------------------------------------------------------------------

TEST_F(AdapterEncodeTest, AddInput_FailsWithAdaptersMessage_WhenFrameOptionsAreInvalid) {
  struct TCase {
    const char *Options;
    const char *Message;
  } Cases[] = {
      {"-input_type Canvas -pix_fmt bgr24 -r 15 -s 320x240",
       "Invalid frame input type: \"Canvas\", it should be one of canvas/bmp/dc/yuv"},
      {"-input_type bmp -pix_fmt bgr24 -r 0 -s 320x240", "Invalid frame rate"},
      {"-input_type bmp -pix_fmt bgr24 -r abc -s 320x240", "Could not parse framerate \"abc\"."},
      {"-input_type bmp -pix_fmt bgr24 -r 15", "Invalid frame size"},
      {"-input_type bmp -pix_fmt bgr24 -r 15 -s big", "Couldn't parse video size."},
  };
  TWaveInputAdapter Wave;
  TFrameInputAdapter Frames;
  int Headers = 0;
  Frames.SetOnReadHeader([&](TObject *) { ++Headers; });
  TFFEncoder Encoder;
  ASSERT_EQ(Encoder.AddTask(IdentityText(&Wave), WaveOptions), 0) << Encoder.LastErrMsg();
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Options);
    const int Before = Log.Count(C.Message, llError);
    EXPECT_EQ(Encoder.AddInput(0, IdentityText(&Frames), std::string("-f frameinput ") + C.Options),
              AVERROR(EINVAL));
    EXPECT_EQ(Log.Count(C.Message, llError) - Before, 1);
    // The engine's text, then the adapter's reason.
    EXPECT_EQ(Encoder.LastErrMsg(),
              IdentityText(&Frames) + ": Invalid argument\r\n[frameinput] " + C.Message);
    EXPECT_EQ(Encoder.InputCount(0), 1); // the wave input only
  }
  EXPECT_EQ(Headers, 0);
}

// A forged identity (not a number, no address, an object that is no adapter,
// an adapter that is gone, the other kind of adapter) is refused by the
// adapter's demuxer: the caller reads the demuxer's own line after the
// engine's, the line is logged once, and no task or input is added.
TEST_F(AdapterEncodeTest, AddTaskAndAddInput_FailWithAdaptersMessage_WhenIdentityIsForged) {
  const std::string DestroyedWave = DestroyedAdapterIdentity<TWaveInputAdapter>();
  const std::string DestroyedFrames = DestroyedAdapterIdentity<TFrameInputAdapter>();
  TWaveInputAdapter Wave;
  TFrameInputAdapter Frames;
  int NotAnAdapter = 0;
  const std::string FrameOptions = "-f frameinput -r 15 -s 160x120";
  struct TCase {
    std::string Identity;
    std::string Options;
    std::string Line; // the demuxer's refusal, with its name in front
  } Cases[] = {
      {"abc", WaveOptions,
       "[waveinput] Could not parse WaveInputAdapter: \"abc\", it should be address of "
       "WaveInputAdapter"},
      {"0", WaveOptions, "[waveinput] Invalid WaveInputAdapter"},
      {IdentityText(reinterpret_cast<TObject *>(&NotAnAdapter)), WaveOptions,
       "[waveinput] Invalid WaveInputAdapter"},
      {DestroyedWave, WaveOptions, "[waveinput] Invalid WaveInputAdapter"},
      {IdentityText(&Frames), WaveOptions, "[waveinput] Invalid WaveInputAdapter"},
      {"xyz", FrameOptions,
       "[frameinput] Could not parse FrameInputAdapter: \"xyz\", it should be address of "
       "FrameInputAdapter"},
      {DestroyedFrames, FrameOptions, "[frameinput] Invalid FrameInputAdapter"},
      {IdentityText(&Wave), FrameOptions, "[frameinput] Invalid FrameInputAdapter"},
  };
  int Headers = 0;
  Wave.SetOnReadHeader([&](TObject *) { ++Headers; });
  Frames.SetOnReadHeader([&](TObject *) { ++Headers; });
  TFFEncoder Encoder;
  ASSERT_EQ(Encoder.AddTask(IdentityText(&Wave), WaveOptions), 0) << Encoder.LastErrMsg();
  ASSERT_EQ(Headers, 1);
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Identity + " " + C.Options);
    const std::string Expected = C.Identity + ": Invalid argument\r\n" + C.Line;
    const std::string Reason = C.Line.substr(C.Line.find("] ") + 2);
    struct TCall {
      const char *Name;
      std::function<int()> Add;
    } Adds[] = {
        {"AddInput", [&] { return Encoder.AddInput(0, C.Identity, C.Options); }},
        {"AddTask", [&] { return Encoder.AddTask(C.Identity, C.Options); }},
    };
    for (const TCall &Call : Adds) {
      SCOPED_TRACE(Call.Name);
      const int Before = Log.Count(Reason, llError);
      EXPECT_EQ(Call.Add(), AVERROR(EINVAL));
      EXPECT_EQ(Encoder.LastErrMsg(), Expected);
      EXPECT_EQ(Log.Count(Reason, llError) - Before, 1);
      EXPECT_EQ(Encoder.TasksCount(), 1);
      EXPECT_EQ(Encoder.InputCount(0), 1);
    }
  }
  EXPECT_EQ(Headers, 1); // the genuine input's only
}

// ---- Events in the main thread ------------------------------------------------------------

TEST_F(AdapterEncodeTest, Stop_ServesFrameEventsInMainThread_WhileWorkerWaitsForThem) {
  TFrameInputAdapter FrameAdapter;
  ASSERT_TRUE(FrameAdapter.TriggerEventInMainThread()); // the default
  TWaveInputAdapter WaveAdapter;
  TTone Tone;
  Tone.Attach(WaveAdapter);
  std::vector<TThreadID> FrameThreads;
  std::atomic<bool> Stopping{false};
  int ServedWhileStopping = 0;
  FrameAdapter.SetOnReadFrameYUV([&](TObject *, void *AData, PInputFrameInfo AInfo) {
    FrameThreads.push_back(CurrentThreadID());
    ServedWhileStopping += Stopping;
    std::memset(AData, 128, size_t(AInfo->BytesPerFrame));
    return 0; // never ends by itself
  });
  const std::string Output = Folder + "/stopped.mp4";
  TFFEncoder Encoder;
  ASSERT_EQ(Encoder.AddTask(IdentityText(&FrameAdapter), "-f frameinput -r 15 -s 160x120"), 0)
      << Encoder.LastErrMsg();
  ASSERT_EQ(Encoder.AddInput(0, IdentityText(&WaveAdapter), WaveOptions), 1);
  ASSERT_EQ(Encoder.SetOutput(0, Output, "-c:v mpeg4 -c:a aac"), 0) << Encoder.LastErrMsg();
  // No encoder event is assigned and the log is delivered in its own
  // thread, so the first call queued for the main thread is a frame event.
  std::atomic<bool> Queued{false};
  SetWakeMainThread([&] { Queued = true; });
  Encoder.Start(1);
  while (!Queued)
    std::this_thread::yield();
  // The worker now waits for the main thread, which only calls Stop.
  Stopping = true;
  Encoder.Stop(true);
  SetWakeMainThread(nullptr);
  WaitServing([&] { return Encoder.Terminated(); });

  EXPECT_GE(ServedWhileStopping, 1);
  for (TThreadID Thread : FrameThreads)
    EXPECT_EQ(Thread, MainThreadID());
  if (Tone.Thread != 0) {
    EXPECT_NE(Tone.Thread.load(), MainThreadID());
  }
  const std::string Packets = ProbeEntry(Output, "stream=nb_read_packets", "v:0");
  ASSERT_FALSE(Packets.empty()) << "the stopped file was ended";
  EXPECT_LE(std::stoul(Packets), FrameThreads.size());
}

} // namespace
} // namespace ostrelix::test
