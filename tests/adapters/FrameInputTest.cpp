// The frame input adapter: the raw-video stream its input describes for each
// mode and pixel format, frame time stamps from the rate and from handlers,
// pictures of every mode read back from a copied file, palettes, refused
// headers and identities, and the threads events run in, with detaching,
// destroying and stopping while a frame is being read.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AdapterTestSupport.h"
#include "foundation/MyUtils.h"
#include "platform/Threads.h"

namespace ostrelix::test {
namespace {

// Frames of testsrc2 as raw video without any header, top row first and no
// row padding.
std::string RawFramesFixture(int AWidth, int AHeight, const std::string &APixelFormat,
                             int AFrames) {
  // The name carries size, pixel format and frame count, so fixtures made with different arguments
  // never share a file name. The same size text also sets the generated picture.
  const std::string Size = std::to_string(AWidth) + "x" + std::to_string(AHeight);
  return MakeFixture("ad_frames_" + Size + "_" + APixelFormat + "_" + std::to_string(AFrames) +
                         ".raw",
                     {"-f", "lavfi", "-i", "testsrc2=size=" + Size + ":rate=15", "-frames:v",
                      std::to_string(AFrames), "-pix_fmt", APixelFormat, "-f", "rawvideo"});
}

// The order matters: the values index the names in ModeName and the message table of the test
// without handlers, so a new mode has to be added in the same place in each.
enum TMode { mCanvas, mBMP, mDC, mYUV };
const char *ModeName(TMode AMode) {
  // These are also the values of the input_type option and the stems of output file names, so they
  // stay in lower case; the adapter refuses "Canvas".
  static const char *const Names[] = {"canvas", "bmp", "dc", "yuv"};
  return Names[AMode];
}

// Writes the frames of a raw-video buffer through the adapter's event of
// AMode, one per call, then ends the input with the end-of-file code.
struct TFrameSource {
  // Pictures lie back to back here. Picture hands out pointers into this buffer, so it must not
  // change while a handler is copying from it.
  std::string Frames;
  // Must be set before a handler runs, because FrameCount divides by it. A source that is attached
  // but never called may leave it at zero.
  int FrameBytes = 0; // one picture without padding
  int RowBytes = 0;   // one row without padding
  // One entry per call, the ending call included, so a run over 12 pictures leaves 13 entries here
  // and in Threads.
  std::vector<TInputFrameInfo> Calls;
  std::vector<TThreadID> Threads;

  int FrameCount() const { return static_cast<int>(Frames.size() / FrameBytes); }
  // Frame numbers count from 1. For 320x240 bgr24, frame 3 starts at 2 * 230400 = 460800. The cast
  // makes the product size_t, so a long clip does not overflow int.
  const char *Picture(const TInputFrameInfo &AInfo) const {
    return Frames.data() + size_t(AInfo.FrameNumber - 1) * FrameBytes;
  }
  // Notes the call first and decides afterwards, so the call past the last picture is recorded
  // too. False tells the handler to return the end-of-file code without drawing.
  bool Record(PInputFrameInfo AInfo) {
    Calls.push_back(*AInfo);
    Threads.push_back(CurrentThreadID());
    return AInfo->FrameNumber <= FrameCount();
  }
  // Rows top first through a row accessor of the bitmap.
  template <typename TRowOf> void WriteRows(const TInputFrameInfo &AInfo, TRowOf ARowOf) {
    // Y counts from the top of the picture and ARowOf says where that row lives in the target, so
    // the flip is left to the caller. Just RowBytes are copied: at width 322 that is 966 bytes of
    // a 968-byte row, and the two padding bytes stay as they were.
    for (int Y = 0; Y < AInfo.Height; ++Y)
      std::memcpy(ARowOf(Y), Picture(AInfo) + size_t(Y) * RowBytes, RowBytes);
  }
  // The handlers capture this, so the source has to outlive their use by the adapter. Attaching
  // one mode leaves the handlers of the others alone, which lets a test attach several modes to
  // one adapter.
  void Attach(TFrameInputAdapter &AAdapter, TMode AMode) {
    switch (AMode) {
    case mCanvas:
      AAdapter.SetOnReadFrameCanvas([this](TObject *, TCanvas *ACanvas, PInputFrameInfo AInfo) {
        if (!Record(AInfo))
          return AVERROR_EOF;
        // ScanLine(0) is the top row here, so the rows go over in order without a flip.
        WriteRows(*AInfo, [&](int Y) { return ACanvas->Bitmap().ScanLine(Y); });
        return 0;
      });
      break;
    case mBMP:
      // Bottom row first, as in a device-independent bitmap.
      AAdapter.SetOnReadFrameBMP([this](TObject *, void *AData, PInputFrameInfo AInfo) {
        if (!Record(AInfo))
          return AVERROR_EOF;
        auto *Bits = static_cast<uint8_t *>(AData);
        WriteRows(*AInfo, [&](int Y) {
          // With 240 rows, the top row lands at 239 * BytesPerLine and the last one at offset 0.
          // The step is the padded line size of the info, not RowBytes, or rows would slant as
          // soon as the width needs padding.
          return Bits + size_t(AInfo->Height - 1 - Y) * AInfo->BytesPerLine;
        });
        return 0;
      });
      break;
    case mDC:
      AAdapter.SetOnReadFrameDC([this](TObject *, HDC ADC, PInputFrameInfo AInfo) {
        if (!Record(AInfo))
          return AVERROR_EOF;
        WriteRows(*AInfo, [&](int Y) { return ADC->SelectedBitmap()->ScanLine(Y); });
        return 0;
      });
      break;
    case mYUV:
      AAdapter.SetOnReadFrameYUV([this](TObject *, void *AData, PInputFrameInfo AInfo) {
        if (!Record(AInfo))
          return AVERROR_EOF;
        // Planar data has no single row size, so the picture is copied in one piece and RowBytes
        // plays no part. This relies on BytesPerFrame holding no padding: 320x240 yuv420p gives
        // 320 * 240 * 3 / 2 = 115200 in both places.
        std::memcpy(AData, Picture(*AInfo), size_t(AInfo->BytesPerFrame));
        return 0;
      });
      break;
    }
  }
};

// Members are destroyed in reverse order, so the adapter goes before the log recorder declared
// ahead of it. Tests that need to destroy an adapter midway, or need a fresh one per pass, create
// their own instead.
class FrameInputTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { LoadAdapterLibraries(); }
  void SetUp() override { Folder = MakeTempFolder("frame"); }

  // The adapter's identity text stands where a file name would, which is how the demuxer finds the
  // object whose handlers it calls. It is bound to the fixture's adapter; tests with their own
  // adapter call OpenThroughLibraries directly.
  TOpenedInput Open(const std::string &AOptions) {
    return OpenThroughLibraries("frameinput", IdentityText(&Adapter), AOptions);
  }
  // Pts of every packet until the input ends.
  std::vector<int64_t> ReadPts(AVFormatContext *AContext, int *AEnd = nullptr) {
    std::vector<int64_t> Pts;
    const int End = ReadAllPackets(AContext, [&](const AVPacket &P) { Pts.push_back(P.pts); });
    if (AEnd)
      *AEnd = End;
    return Pts;
  }

  TLogRecorder Log;
  std::string Folder;
  TFrameInputAdapter Adapter;
};

// ---- The stream ---------------------------------------------------------------------------

TEST_F(FrameInputTest, Open_DescribesRawVideoStream_ForModesAndPixelFormats) {
  // Bitmap modes pad each row to a multiple of four bytes: 322 * 3 = 966 becomes 968, and 968 *
  // 240 = 232320 bytes per frame. The bit rate follows from the padded size, 232320 * 8 * 15 =
  // 27878400. For yuv the bits and line size are 0, since neither describes a planar picture. The
  // palette of pal8 is not counted: 3x3 gives 4 * 3 = 12 bytes.
  struct TCase {
    const char *Options;
    AVPixelFormat Format;
    int Bits, BytesPerLine, BytesPerFrame;
    int64_t BitRate;
  } Cases[] = {
      {"input_type=canvas,pixel_format=bgr24,video_size=320x240,framerate=15", AV_PIX_FMT_BGR24, 24,
       960, 230400, 27648000},
      {"input_type=bmp,pixel_format=bgr24,video_size=322x240,framerate=15", AV_PIX_FMT_BGR24, 24,
       968, 232320, 27878400},
      {"input_type=yuv,video_size=320x240,framerate=15", AV_PIX_FMT_YUV420P, 0, 0, 115200,
       13824000},
      {"input_type=dc,pixel_format=bgra,video_size=64x48,framerate=25", AV_PIX_FMT_BGRA, 32, 256,
       12288, 2457600},
      {"input_type=bmp,pixel_format=gray8,video_size=33x2,framerate=1", AV_PIX_FMT_GRAY8, 8, 36, 72,
       576},
      {"input_type=canvas,pixel_format=pal8,video_size=3x3,framerate=1", AV_PIX_FMT_PAL8, 8, 4, 12,
       96},
      {"input_type=dc,pixel_format=rgb555le,video_size=3x1,framerate=2", AV_PIX_FMT_RGB555LE, 16, 8,
       8, 128},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Options);
    int Headers = 0;
    // Set anew on each pass because the lambda refers to the counter of that pass. The event must
    // fire exactly once per open, with the adapter itself as sender.
    Adapter.SetOnReadHeader([&](TObject *ASender) {
      EXPECT_EQ(ASender, &Adapter);
      ++Headers;
    });
    TOpenedInput In = Open(C.Options);
    ASSERT_EQ(In.Result, 0);
    EXPECT_EQ(Headers, 1);
    ASSERT_EQ(In.Context->nb_streams, 1u);
    const AVStream *St = In.Context->streams[0];
    EXPECT_EQ(St->codecpar->codec_id, AV_CODEC_ID_RAWVIDEO);
    EXPECT_EQ(St->codecpar->format, C.Format);
    EXPECT_EQ(St->codecpar->bit_rate, C.BitRate);
    // av_cmp_q compares values, so a differently reduced fraction of one microsecond would pass as
    // well.
    EXPECT_EQ(av_cmp_q(St->time_base, AVRational{1, 1000000}), 0);
    EXPECT_EQ(av_cmp_q(St->r_frame_rate, St->avg_frame_rate), 0);
    const TInputFrameInfo *Info = Adapter.FrameInfo();
    ASSERT_NE(Info, nullptr);
    EXPECT_EQ(Info->Width, St->codecpar->width);
    EXPECT_EQ(Info->Height, St->codecpar->height);
    EXPECT_EQ(Info->BitsPerPixel, C.Bits);
    EXPECT_EQ(Info->BytesPerLine, C.BytesPerLine);
    EXPECT_EQ(Info->BytesPerFrame, C.BytesPerFrame);
    // Already 1 before a frame has been read: after the header the info describes the frame to
    // come, and there is no previous time stamp yet.
    EXPECT_EQ(Info->FrameNumber, 1);
    EXPECT_EQ(Info->LastTimeStamp, AV_NOPTS_VALUE);
    // The adapter points at the private data of the context just opened, which shows that this
    // input and this adapter are tied together.
    EXPECT_EQ(Adapter.frame_input(), In.Context->priv_data);
  }
}

// ---- Time stamps --------------------------------------------------------------------------

TEST_F(FrameInputTest, ReadFrame_StampsFramesFromRate_WhenHandlerLeavesTimeStamp) {
  // Stamps are microseconds, rounded to the nearest. At 15 fps frame 2 is 1000000 / 15 = 66666.67,
  // so 66667, and frame 3 is 133333.33, so 133333. The default rate is 30000/1001, where one frame
  // lasts 33366.67.
  struct TCase {
    const char *Rate;
    std::vector<int64_t> Pts;
  } Cases[] = {
      {"framerate=15,", {0, 66667, 133333, 200000}},
      {"", {0, 33367, 66733, 100100}}, // ntsc by default
      {"framerate=25,", {0, 40000, 80000, 120000}},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Rate);
    std::vector<TInputFrameInfo> Calls;
    // No CheckSynchronize loop is needed here: the reading is done by the main thread itself, so
    // the event can run at once.
    Adapter.SetOnReadFrameYUV([&](TObject *, void *, PInputFrameInfo AInfo) {
      Calls.push_back(*AInfo);
      // The size already includes the current call, so calls 1 to 4 deliver a frame and the fifth
      // ends the input.
      return Calls.size() <= 4 ? 0 : AVERROR_EOF;
    });
    TOpenedInput In = Open(std::string(C.Rate) + "video_size=16x16");
    ASSERT_EQ(In.Result, 0);
    int End = 0;
    EXPECT_EQ(ReadPts(In.Context.get(), &End), C.Pts);
    EXPECT_EQ(End, AVERROR_EOF);
    ASSERT_EQ(Calls.size(), 5u);
    for (int I = 0; I < 4; ++I) {
      EXPECT_EQ(Calls[I].FrameNumber, I + 1);
      EXPECT_EQ(Calls[I].TimeStamp, C.Pts[I]);
      // The fifth call is left out of this loop because it produced no packet to compare with.
      EXPECT_EQ(Calls[I].LastTimeStamp, I == 0 ? AV_NOPTS_VALUE : C.Pts[I - 1]);
      EXPECT_EQ(Calls[I].Palette, nullptr);
    }
  }
}

// The later frames follow the moved one at the frame rate: 1000000 + 66667, then + 133333, then +
// 200000. Adding a rounded 66667 each time would give 1133334 for frame 3, so the expected values
// also rule out accumulated rounding.
TEST_F(FrameInputTest, ReadFrame_MovesFrame_WhenHandlerSetsLaterTimeStamp) {
  // Frame 1 moves to 1 s; frame 3 asks for a time not after frame 2's and
  // keeps its own.
  Adapter.SetOnReadFrameYUV([&](TObject *, void *, PInputFrameInfo AInfo) {
    if (AInfo->FrameNumber == 1)
      AInfo->TimeStamp = 1000000;
    // Frame 2 was stamped 1066667, so this request would go back in time. It is refused with one
    // warning and the frame keeps 1133333; the input goes on.
    if (AInfo->FrameNumber == 3)
      AInfo->TimeStamp = 1000000;
    return AInfo->FrameNumber <= 4 ? 0 : AVERROR_EOF;
  });
  TOpenedInput In = Open("framerate=15,video_size=16x16");
  ASSERT_EQ(In.Result, 0);
  EXPECT_EQ(ReadPts(In.Context.get()), (std::vector<int64_t>{1000000, 1066667, 1133333, 1200000}));
  EXPECT_EQ(Log.Count("invalid pts 1000000", llWarning), 1);
}

// ---- Pictures -----------------------------------------------------------------------------

struct TPictureCase {
  TMode Mode;
  int Width;
  const char *PixelFormat;
  // Where the handlers are expected to run: the main thread, or else the thread that reads the
  // input.
  bool MainThread;
};

class FramePictureTest : public FrameInputTest,
                         public ::testing::WithParamInterface<TPictureCase> {};

// Takes known pictures through handler, demuxer and muxer, then decodes the file and compares
// bytes. A flipped, shifted or slanted picture or a lost frame would show as a difference. Width
// 322 is there for its two padding bytes per row, which must not survive into the decoded output.
TEST_P(FramePictureTest, StartConvert_WritesEveryPictureRightWayUp_WhenCopiedToNut) {
  const TPictureCase C = GetParam();
  constexpr int Height = 240, Frames = 12;
  TFrameSource Source;
  Source.Frames = ReadFile(RawFramesFixture(C.Width, Height, C.PixelFormat, Frames));
  // Alignment 1 means no row padding, which matches the layout of the fixture.
  Source.FrameBytes = av_image_get_buffer_size(av_get_pix_fmt(C.PixelFormat), C.Width, Height, 1);
  // Three bytes per pixel holds for bgr24, the format of the bitmap cases. The yuv case gets a
  // value too, but its handler does not use it.
  Source.RowBytes = C.Width * 3;
  ASSERT_EQ(Source.FrameCount(), Frames);
  Source.Attach(Adapter, C.Mode);
  Adapter.SetTriggerEventInMainThread(C.MainThread);
  const std::string Output = Folder + "/" + ModeName(C.Mode) + ".nut";
  // Starts at -1 so that the check for index 0 fails if the input was never added.
  int In = -1;
  auto Engine =
      MakeEngine(std::string("-f frameinput -input_type ") + ModeName(C.Mode) + " -pix_fmt " +
                     C.PixelFormat + " -r 15 -s " + std::to_string(C.Width) + "x240",
                 IdentityText(&Adapter), "-c copy", Output, &In);
  ASSERT_EQ(In, 0) << Engine->LastErrMsg();
  // The conversion runs in a thread of its own. With main-thread handlers that thread waits for
  // the loop below, so blocking here without CheckSynchronize would hang the test.
  Engine->StartConvert(true);
  // The main thread keeps serving the handlers until the input ends.
  while (!Engine->Terminated())
    CheckSynchronize(10);
  EXPECT_TRUE(Engine->Finished()) << Engine->FatalMessage();
  // The engine is destroyed before the output is probed and decoded, so nothing holds the file as
  // it is read.
  Engine.reset();
  EXPECT_EQ(ProbeEntry(Output, "stream=codec_name,width,r_frame_rate,nb_read_packets", "v:0"),
            "rawvideo\n" + std::to_string(C.Width) + "\n15/1\n" + std::to_string(Frames));
  const std::string Decoded =
      DecodeToRaw(Output, "v", {"-f", "rawvideo", "-pix_fmt", C.PixelFormat});
  EXPECT_EQ(Decoded.size(), Source.Frames.size());
  // Compared as a boolean because EXPECT_EQ would print both buffers on a mismatch, 2764800 bytes
  // each for twelve 320x240 bgr24 pictures. The size check before it already tells a missing frame
  // from a wrong one.
  EXPECT_TRUE(Decoded == Source.Frames) << "the pictures read back are the pictures drawn";
  // The recorded threads include that of the ending call, so it too must run where the case says.
  for (TThreadID Thread : Source.Threads)
    EXPECT_EQ(Thread == MainThreadID(), C.MainThread);
}

INSTANTIATE_TEST_SUITE_P(Modes, FramePictureTest,
                         ::testing::Values(TPictureCase{mCanvas, 320, "bgr24", true},
                                           TPictureCase{mBMP, 320, "bgr24", true},
                                           TPictureCase{mBMP, 322, "bgr24", false},
                                           TPictureCase{mDC, 320, "bgr24", false},
                                           TPictureCase{mYUV, 320, "yuv420p", true}),
                         [](const ::testing::TestParamInfo<TPictureCase> &AInfo) {
                           // Test names must be unique and alphanumeric. The width and thread
                           // suffix keep the two bmp cases apart, as bmp320InMainThread and
                           // bmp322InReadingThread.
                           return std::string(ModeName(AInfo.param.Mode)) +
                                  std::to_string(AInfo.param.Width) +
                                  (AInfo.param.MainThread ? "InMainThread" : "InReadingThread");
                         });

// Both formats use one byte per pixel, so the palette is the difference under test: pal8 offers a
// buffer to the handler and attaches it to the packet as side data, gray8 does neither.
TEST_F(FrameInputTest, ReadFrame_CarriesHandlersPalette_OnlyForPal8) {
  for (const char *Format : {"pal8", "gray8"}) {
    SCOPED_TRACE(Format);
    const bool Pal8 = std::strcmp(Format, "pal8") == 0;
    Adapter.SetOnReadFrameBMP([&](TObject *, void *AData, PInputFrameInfo AInfo) {
      // Checked before the palette, so the ending call neither checks nor fills anything.
      if (AInfo->FrameNumber > 2)
        return AVERROR_EOF;
      EXPECT_EQ(AInfo->Palette != nullptr, Pal8);
      if (AInfo->Palette)
        for (int I = 0; I < 1024; ++I)
          AInfo->Palette[I] = static_cast<uint8_t>(I + AInfo->FrameNumber);
      std::memset(AData, AInfo->FrameNumber, size_t(AInfo->BytesPerFrame));
      return 0;
    });
    TOpenedInput In =
        Open(std::string("input_type=bmp,video_size=8x2,framerate=1,pixel_format=") + Format);
    ASSERT_EQ(In.Result, 0);
    int Packets = 0;
    ReadAllPackets(In.Context.get(), [&](const AVPacket &P) {
      ++Packets;
      EXPECT_TRUE(P.flags & AV_PKT_FLAG_KEY);
      EXPECT_EQ(P.data[0], Packets);
      size_t Size = 0;
      const uint8_t *Palette = av_packet_get_side_data(&P, AV_PKT_DATA_PALETTE, &Size);
      // An ASSERT inside a lambda leaves just the lambda: reading goes on with the next packet and
      // the count after the loop is still checked.
      ASSERT_EQ(Palette != nullptr, Pal8);
      if (Palette) {
        ASSERT_EQ(Size, 1024u);
        EXPECT_EQ(Palette[0], Packets);
        // 1023 + 1 = 1024 wraps to 0 for the first frame and 1025 to 1 for the second, the same
        // wrap as in the handler.
        EXPECT_EQ(Palette[1023], static_cast<uint8_t>(1023 + Packets));
      }
    });
    EXPECT_EQ(Packets, 2);
  }
}

// ---- Refused inputs and frames ------------------------------------------------------------

TEST_F(FrameInputTest, OpenInputFile_RefusesHeader_WhenOptionsOrIdentityAreInvalid) {
  const std::string DestroyedIdentity = DestroyedAdapterIdentity<TFrameInputAdapter>();
  TWaveInputAdapter WaveAdapter;
  // Gives a real address that belongs to no adapter.
  int Unregistered = 0;
  const std::string Own = IdentityText(&Adapter);
  // The yuv mode with yuv420p is the default, so canvas without a pixel format is refused for its
  // format, while a huge size alone takes the yuv path and fails with EIO. Text that is no number
  // fails in parsing; a number that names no live frame adapter, be it zero, an int, a destroyed
  // adapter or a wave adapter, parses and then gets the second message.
  const std::vector<TRefusedInput> Cases = {
      {"-input_type canvas -s 320x240", Own, AVERROR(EINVAL),
       "Invalid pixel format for canvas/bmp/dc input, should be one of "
       "gray8/pal8/rgb555le/bgr24/bgra"},
      {"-input_type bmp -pix_fmt rgb24 -s 320x240", Own, AVERROR(EINVAL),
       "Invalid pixel format for canvas/bmp/dc input"},
      {"-input_type yuv", Own, AVERROR(EINVAL), "Invalid frame size"},
      {"-input_type Canvas -s 320x240", Own, AVERROR(EINVAL),
       "Invalid frame input type: \"Canvas\", it should be one of canvas/bmp/dc/yuv"},
      {"-r 0 -s 320x240", Own, AVERROR(EINVAL), "Invalid frame rate"},
      {"-r abc -s 320x240", Own, AVERROR(EINVAL), "Could not parse framerate \"abc\"."},
      {"-s big", Own, AVERROR(EINVAL), "Couldn't parse video size."},
      {"-s 320x240 -pix_fmt nosuchformat", Own, AVERROR(EINVAL), "Unknown pixel format requested"},
      {"-s 100000x100000", Own, AVERROR(EIO), "avpicture_get_size() failed"},
      {"-input_type bmp -pix_fmt bgr24 -s 100000x100000", Own, AVERROR(EINVAL),
       "Invalid frame size"},
      {"-s 320x240", "xyz", AVERROR(EINVAL),
       "Could not parse FrameInputAdapter: \"xyz\", it should be address of FrameInputAdapter"},
      {"-s 320x240", "0", AVERROR(EINVAL), "Invalid FrameInputAdapter"},
      {"-s 320x240", IdentityText(reinterpret_cast<TObject *>(&Unregistered)), AVERROR(EINVAL),
       "Invalid FrameInputAdapter"},
      {"-s 320x240", DestroyedIdentity, AVERROR(EINVAL), "Invalid FrameInputAdapter"},
      {"-s 320x240", IdentityText(&WaveAdapter), AVERROR(EINVAL), "Invalid FrameInputAdapter"},
  };
  int Calls = 0;
  // A refused header must not reach the user's code, so the counter has to stay at zero over the
  // whole table.
  Adapter.SetOnReadHeader([&](TObject *) { ++Calls; });
  ExpectRefused(Log, "frameinput", Cases);
  EXPECT_EQ(Calls, 0);
}

TEST_F(FrameInputTest, ReadFrame_EndsInputWithModesMessage_WhenNoHandlerIsAssigned) {
  // Indexed by TMode, so the rows follow its order. The bmp mode reports at error level, the other
  // three at info level.
  struct TCase {
    TMode Mode;
    const char *Message;
    TLogLevel Level;
  } Cases[] = {
      {mCanvas, "reading frame (Canvas) return -1", llInfo},
      {mBMP, "reading frame (BMP) return -1", llError},
      {mDC, "reading frame (DC) return -1", llInfo},
      {mYUV, "reading frame (YUV) return -1", llInfo},
  };
  // Handlers of the other modes are never asked.
  TFrameSource Unused;
  for (TMode Other : {mCanvas, mBMP, mDC, mYUV}) {
    SCOPED_TRACE(ModeName(Other));
    // A new adapter per pass, so handlers attached for the previous mode do not linger. The input
    // opened below is declared later and therefore closes before this adapter goes.
    TFrameInputAdapter Own;
    for (TMode Mode : {mCanvas, mBMP, mDC, mYUV})
      if (Mode != Other)
        Unused.Attach(Own, Mode);
    const TCase &C = Cases[Other];
    TOpenedInput In = OpenThroughLibraries(
        "frameinput", IdentityText(&Own),
        std::string("input_type=") + ModeName(Other) +
            ",video_size=8x8,pixel_format=" + (Other == mYUV ? "yuv420p" : "bgr24"));
    ASSERT_EQ(In.Result, 0);
    EXPECT_TRUE(ReadPts(In.Context.get()).empty());
    EXPECT_EQ(Log.Count(C.Message, C.Level), 1);
  }
  // A fallback to another mode's handler would show up here.
  EXPECT_TRUE(Unused.Calls.empty());
}

// An exception must not pass through the C library that calls the demuxer. It is logged and turned
// into AVERROR_EXTERNAL, and the same open input can be read again once a working handler is set.
TEST_F(FrameInputTest, ReadFrame_EndsInputWithError_WhenHandlerRaises) {
  Adapter.SetOnReadFrameCanvas(
      [](TObject *, TCanvas *, PInputFrameInfo) -> int { throw Exception("nothing to draw"); });
  Adapter.SetTriggerEventInMainThread(false);
  TOpenedInput In = Open("input_type=canvas,pixel_format=bgr24,video_size=8x8");
  ASSERT_EQ(In.Result, 0);
  TCanvas *Canvas = nullptr;
  int End = 0;
  EXPECT_TRUE(ReadPts(In.Context.get(), &End).empty());
  EXPECT_EQ(End, AVERROR_EXTERNAL);
  EXPECT_EQ(Log.Count("nothing to draw", llError), 1);
  // The canvas lock was given back although the handler raised.
  Adapter.SetOnReadFrameCanvas([&](TObject *, TCanvas *ACanvas, PInputFrameInfo) {
    Canvas = ACanvas;
    // A count of 1 is the lock held for this very call. A lock left over from the raising handler
    // would make it 2, and the -2 returned then would fail the check on the end code.
    return ACanvas->LockCount() == 1 ? AVERROR_EOF : -2;
  });
  EXPECT_TRUE(ReadPts(In.Context.get(), &End).empty());
  EXPECT_EQ(End, AVERROR_EOF);
  // Proves that the second handler really ran, as the end code alone would not show who returned
  // it.
  ASSERT_NE(Canvas, nullptr);
}

// ---- Threads ------------------------------------------------------------------------------

TEST_F(FrameInputTest, ReadFrame_RunsHandlerInMainThread_WhileReaderWaits) {
  std::vector<TThreadID> Threads;
  // Threads needs no lock, because the handler runs in the main thread, which is also the one that
  // inspects it later. Main-thread delivery is the default; the test does not ask for it.
  Adapter.SetOnReadFrameYUV([&](TObject *, void *, PInputFrameInfo AInfo) {
    Threads.push_back(CurrentThreadID());
    return AInfo->FrameNumber <= 3 ? 0 : AVERROR_EOF;
  });
  TOpenedInput In = Open("video_size=16x16");
  ASSERT_EQ(In.Result, 0);
  std::atomic<bool> Done{false};
  std::vector<int64_t> Pts;
  std::thread Reader([&] {
    Pts = ReadPts(In.Context.get());
    Done = true;
  });
  // The reader is blocked in each read until CheckSynchronize runs its handler, so a plain join
  // here would never return.
  while (!Done)
    CheckSynchronize(10);
  Reader.join();
  EXPECT_EQ(Pts.size(), 3u);
  // Three frames plus the call that ends the input.
  ASSERT_EQ(Threads.size(), 4u);
  for (TThreadID T : Threads)
    EXPECT_EQ(T, MainThreadID());
}

TEST_F(FrameInputTest, Destroy_EndsFrameInFlight_WhenReaderWaitsForMainThread) {
  auto Own = std::make_unique<TFrameInputAdapter>();
  std::atomic<int> Calls{0};
  // Would deliver a frame if it ran, so a late call shows both in the counter and as a 0 among the
  // results.
  Own->SetOnReadFrameYUV([&](TObject *, void *, PInputFrameInfo) { return ++Calls, 0; });
  TOpenedInput In = OpenThroughLibraries("frameinput", IdentityText(Own.get()), "video_size=16x16");
  ASSERT_EQ(In.Result, 0);
  std::vector<int> Results;
  std::thread Reader = ReadInThread(In.Context.get(), 1, Results);
  // The main thread serves nothing before the destruction: whether the
  // reader is already waiting for it or comes later, it finds no handler.
  Own.reset();
  Reader.join();
  // The pending read ends with -1, the same code as for a missing handler, rather than waiting
  // forever for an adapter that is gone.
  EXPECT_EQ(Results, std::vector<int>{-1});
  EXPECT_EQ(Calls, 0);
}

// The reading thread needs the main thread to run its handler while the main thread waits in Stop
// for that reader to end. Stop has to serve handlers as it waits, or the two would block each
// other.
TEST_F(FrameInputTest, Stop_ServesHandlersInMainThread_WhileWaitingForEngine) {
  std::vector<TThreadID> Threads;
  Adapter.SetOnReadFrameYUV([&](TObject *, void *AData, PInputFrameInfo AInfo) {
    Threads.push_back(CurrentThreadID());
    std::memset(AData, AInfo->FrameNumber, size_t(AInfo->BytesPerFrame));
    return 0; // never ends by itself
  });
  const std::string Output = Folder + "/endless.nut";
  int In = -1;
  auto Engine =
      MakeEngine("-f frameinput -r 15 -s 64x48", IdentityText(&Adapter), "-c copy", Output, &In);
  ASSERT_EQ(In, 0) << Engine->LastErrMsg();
  Engine->StartConvert(true);
  // The main thread may read the vector freely, since handlers run inside CheckSynchronize on this
  // same thread. The second condition keeps an engine that fails early from hanging the loop.
  while (Threads.size() < 10 && !Engine->Terminated())
    CheckSynchronize(10);
  Engine->Stop(true);
  EXPECT_TRUE(Engine->Terminated());
  EXPECT_FALSE(Engine->FatalException()) << Engine->FatalMessage();
  // Taken after Stop, so handlers served while stopping are counted too.
  const size_t Served = Threads.size();
  Engine.reset();
  for (TThreadID T : Threads)
    EXPECT_EQ(T, MainThreadID());
  const std::string Packets = ProbeEntry(Output, "stream=nb_read_packets", "v:0");
  ASSERT_FALSE(Packets.empty());
  EXPECT_GE(std::stoul(Packets), 10u);
  // Stopping may drop frames already read, so fewer packets than calls is fine, but more would
  // mean that packets were made up or repeated.
  EXPECT_LE(std::stoul(Packets), Served);
}

} // namespace
} // namespace ostrelix::test
