// The converter over a real decoded frame of odd width, compared with the
// ffmpeg tool's own conversion of the same frame, and its depth rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "foundation/FFLoad.h"
#include "platform/Threads.h"
#include "utilities/FFDeleters.h"
#include "utilities/FFUtils.h"

namespace ostrelix {
namespace {

constexpr int FrameWidth = 321;
constexpr int FrameHeight = 241;

// One lossless frame, so that our decode and the tool's decode agree exactly.
std::string SourceFixture() {
  return test::MakeFixture("conv321x241.mkv",
                           {"-f", "lavfi", "-i", "testsrc=size=321x241:rate=25", "-frames:v", "1",
                            "-pix_fmt", "yuv420p", "-c:v", "ffv1"});
}

// Decodes the first video frame of APath through the bound entry points.
TFramePtr DecodeFirstFrame(const std::string &APath) {
  AVFormatContext *Raw = nullptr;
  if (avformat_open_input(&Raw, APath.c_str(), nullptr, nullptr) < 0)
    return nullptr;
  TFormatInputPtr Input(Raw);
  if (avformat_find_stream_info(Input.get(), nullptr) < 0)
    return nullptr;
  const int Index = av_find_best_stream(Input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (Index < 0)
    return nullptr;
  const AVCodecParameters *Par = Input->streams[Index]->codecpar;
  const AVCodec *Codec = avcodec_find_decoder(Par->codec_id);
  TCodecContextPtr Ctx(avcodec_alloc_context3(Codec));
  if (!Codec || !Ctx || avcodec_parameters_to_context(Ctx.get(), Par) < 0 ||
      avcodec_open2(Ctx.get(), Codec, nullptr) < 0)
    return nullptr;
  TPacketPtr Packet(av_packet_alloc());
  TFramePtr Frame(av_frame_alloc());
  bool Flushing = false;
  for (;;) {
    const int Got = avcodec_receive_frame(Ctx.get(), Frame.get());
    if (Got == 0)
      return Frame;
    if (Got != AVERROR(EAGAIN) || Flushing)
      return nullptr;
    if (av_read_frame(Input.get(), Packet.get()) < 0) {
      avcodec_send_packet(Ctx.get(), nullptr);
      Flushing = true;
      continue;
    }
    if (Packet->stream_index == Index)
      avcodec_send_packet(Ctx.get(), Packet.get());
    av_packet_unref(Packet.get());
  }
}

class TFormatConverterTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(FFLoader.Load(DecoderLibraries)) << FFLoader.LastErrMsg();
    test::PinLoadedLibraries();
    SourceFrame = DecodeFirstFrame(SourceFixture()).release();
    // The tool's bgr24 conversion of the same frame, rows top to bottom.
    const std::string RefPath = test::MakeFixture(
        "conv321x241.bgr24", {"-i", SourceFixture(), "-frames:v", "1", "-sws_flags", "bicubic",
                              "-f", "rawvideo", "-pix_fmt", "bgr24"});
    Reference = test::ReadFile(RefPath);
  }
  static void TearDownTestSuite() {
    TFramePtr Release(SourceFrame);
    SourceFrame = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(SourceFrame, nullptr);
    ASSERT_EQ(SourceFrame->format, AV_PIX_FMT_YUV420P);
    ASSERT_EQ(SourceFrame->width, FrameWidth);
    ASSERT_EQ(Reference.size(), static_cast<size_t>(FrameWidth * FrameHeight * 3));
  }

  static bool ToRGB(TFormatConverter &AConv, bool AToBitmap = true) {
    return AConv.PictureToRGB(SourceFrame->data, SourceFrame->linesize,
                              static_cast<AVPixelFormat>(SourceFrame->format), SourceFrame->width,
                              SourceFrame->height, AToBitmap);
  }
  // The reference colour of pixel (AX, AY).
  static TColor ReferenceColor(int AX, int AY) {
    const auto *P = reinterpret_cast<const uint8_t *>(Reference.data()) +
                    (static_cast<size_t>(AY) * FrameWidth + AX) * 3;
    return RGBColor(P[2], P[1], P[0]);
  }

  static inline AVFrame *SourceFrame = nullptr;
  static inline std::string Reference;
};

int ChannelDiff(TColor A, TColor B) {
  return std::max({std::abs(GetRValue(A) - GetRValue(B)), std::abs(GetGValue(A) - GetGValue(B)),
                   std::abs(GetBValue(A) - GetBValue(B))});
}

TEST_F(TFormatConverterTest, PictureToRGB_PutsEveryRowOnItsBitmapRow_ForEveryDepth) {
  struct Case {
    int BitsPixel;
    TPixelFormat Bitmap;
    int BytesPerPixel;
    // Worst (-1: not bounded) and mean per-channel difference from the
    // tool's bgr24 frame. 24 and 32 bits take the same scaler path as the
    // tool and agree exactly; the packed 16- and 8-bit outputs take a faster
    // path without chroma interpolation (and dither at 8 bits), which differs
    // at hard colour edges, so only their mean is bounded (measured 4.4 and
    // 5.3; red and blue swapped gives far more).
    int MaxDiff;
    double MeanDiff;
  };
  const Case Cases[] = {
      {32, pf32bit, 4, 2, 0.5}, {24, pf24bit, 3, 2, 0.5}, {16, pf16bit, 2, -1, 6},
      {15, pf15bit, 2, -1, 6},  {8, pf8bit, 1, -1, 8},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.BitsPixel);
    TFormatConverter Conv;
    Conv.SetBitsPixel(C.BitsPixel);
    ASSERT_TRUE(ToRGB(Conv)) << Conv.LastErrMsg();
    const TBitmap &Bmp = *Conv.Bitmap();
    ASSERT_EQ(Bmp.Width(), FrameWidth);
    ASSERT_EQ(Bmp.Height(), FrameHeight);
    ASSERT_EQ(Bmp.PixelFormat(), C.Bitmap);

    const TDIB &Dib = *Conv.DIB();
    const int Bytes = FrameWidth * C.BytesPerPixel;
    // Rows and buffer laid out for the libraries' vector code: aligned, each
    // row padded, so the scaler's block writes stay inside the buffer.
    const int Line = Dib.bmWidthBytes;
    const int Align = static_cast<int>(av_cpu_max_align());
    EXPECT_EQ(Dib.bmType, 0);
    EXPECT_EQ(Dib.bmWidth, FrameWidth);
    EXPECT_EQ(Dib.bmHeight, FrameHeight);
    EXPECT_GE(Line, Bytes);
    EXPECT_EQ(Line % Align, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Dib.bmBits) % Align, 0u);
    EXPECT_EQ(Line, Conv.RGBPictureRef()->linesize[0]);
    EXPECT_EQ(Dib.bmPlanes, 1);
    EXPECT_EQ(Dib.bmBitsPixel, C.BitsPixel == 15 ? 16 : C.BitsPixel);
    EXPECT_EQ(Dib.bmBits, Conv.RGBPictureRef()->data[0]);

    // Row y of the RGB buffer is the bitmap's row y from the top.
    int WrongRows = 0;
    for (int Y = 0; Y < FrameHeight; ++Y)
      WrongRows += std::memcmp(Bmp.ScanLine(Y), static_cast<const uint8_t *>(Dib.bmBits) + Y * Line,
                               Bytes) != 0;
    EXPECT_EQ(WrongRows, 0);

    // The colours, read back through the bitmap's own layout.
    int Worst = 0;
    double Sum = 0;
    for (int Y = 0; Y < FrameHeight; ++Y)
      for (int X = 0; X < FrameWidth; ++X) {
        const int D = ChannelDiff(Bmp.Pixel(X, Y), ReferenceColor(X, Y));
        Worst = std::max(Worst, D);
        Sum += D;
      }
    if (C.MaxDiff >= 0) {
      EXPECT_LE(Worst, C.MaxDiff);
    }
    EXPECT_LE(Sum / (FrameWidth * FrameHeight), C.MeanDiff);
  }
}

TEST_F(TFormatConverterTest, PictureToRGB_MapsPureColoursToBitmapColours_ForEveryDepth) {
  // Four columns of red, green, blue and white in an rgb24 source picture:
  // a swap of red and blue in any depth's layout shows at once.
  constexpr int W = 8, H = 2;
  const TColor Colours[] = {RGBColor(255, 0, 0), RGBColor(0, 255, 0), RGBColor(0, 0, 255),
                            RGBColor(255, 255, 255)};
  uint8_t Pixels[H][W * 3];
  for (int Y = 0; Y < H; ++Y)
    for (int X = 0; X < W; ++X) {
      const TColor C = Colours[X / 2];
      Pixels[Y][X * 3] = GetRValue(C);
      Pixels[Y][X * 3 + 1] = GetGValue(C);
      Pixels[Y][X * 3 + 2] = GetBValue(C);
    }
  const uint8_t *Data[4] = {&Pixels[0][0], nullptr, nullptr, nullptr};
  const int Linesize[4] = {W * 3, 0, 0, 0};
  for (int Bits : {32, 24, 16, 15, 8}) {
    SCOPED_TRACE(Bits);
    TFormatConverter Conv;
    Conv.SetBitsPixel(Bits);
    ASSERT_TRUE(Conv.PictureToRGB(Data, Linesize, AV_PIX_FMT_RGB24, W, H, true));
    for (int X = 0; X < W; ++X)
      EXPECT_LE(ChannelDiff(Conv.Bitmap()->Pixel(X, 1), Colours[X / 2]), 8) << "column " << X;
  }
}

TEST_F(TFormatConverterTest, RGBToPicture_RoundTripsYuv420p_AfterBitmapConversion) {
  for (int Bits : {32, 24}) {
    SCOPED_TRACE(Bits);
    TFormatConverter Conv;
    Conv.SetBitsPixel(Bits);
    ASSERT_TRUE(ToRGB(Conv));
    // Through the bitmap and back, as an application that draws on it does.
    Conv.BitmapToRGB();
    TFramePtr Back(av_frame_alloc());
    Back->format = AV_PIX_FMT_YUV420P;
    Back->width = FrameWidth;
    Back->height = FrameHeight;
    ASSERT_EQ(av_frame_get_buffer(Back.get(), 0), 0);
    ASSERT_TRUE(
        Conv.RGBToPicture(Back->data, Back->linesize, AV_PIX_FMT_YUV420P, FrameWidth, FrameHeight))
        << Conv.LastErrMsg();
    // Bicubic chroma resampling cannot undo the rings at the test picture's
    // hard colour edges, so the bound is on the share of close samples and
    // the mean; a row or plane mix-up breaks both by far.
    for (int Plane = 0; Plane < 3; ++Plane) {
      SCOPED_TRACE(Plane);
      const int PW = Plane ? (FrameWidth + 1) / 2 : FrameWidth;
      const int PH = Plane ? (FrameHeight + 1) / 2 : FrameHeight;
      int Close = 0;
      double Sum = 0;
      for (int Y = 0; Y < PH; ++Y)
        for (int X = 0; X < PW; ++X) {
          const int D = std::abs(SourceFrame->data[Plane][Y * SourceFrame->linesize[Plane] + X] -
                                 Back->data[Plane][Y * Back->linesize[Plane] + X]);
          Close += D <= 3;
          Sum += D;
        }
      // Measured: luma 98% close, mean 0.37; chroma 89% close, mean up to
      // 1.9. One row off gives means of 1.6 and 3.4.
      EXPECT_GE(static_cast<double>(Close) / (PW * PH), Plane ? 0.8 : 0.95);
      EXPECT_LE(Sum / (PW * PH), Plane ? 2.5 : 0.8);
    }
  }
}

TEST_F(TFormatConverterTest, BitmapToRGB_KeepsTopAtTop_WhenBitmapIsDrawnOn) {
  TFormatConverter Conv;
  Conv.SetBitsPixel(24);
  ASSERT_TRUE(ToRGB(Conv));
  // White top half, black bottom half, drawn on the bitmap.
  TBitmap &Bmp = *Conv.Bitmap();
  for (int Y = 0; Y < FrameHeight; ++Y)
    for (int X = 0; X < FrameWidth; ++X)
      Bmp.SetPixel(X, Y, Y < FrameHeight / 2 ? RGBColor(255, 255, 255) : RGBColor(0, 0, 0));
  Conv.BitmapToRGB();
  std::vector<uint8_t> Gray(static_cast<size_t>(FrameWidth * FrameHeight));
  uint8_t *Data[4] = {Gray.data(), nullptr, nullptr, nullptr};
  const int Linesize[4] = {FrameWidth, 0, 0, 0};
  ASSERT_TRUE(Conv.RGBToPicture(Data, Linesize, AV_PIX_FMT_GRAY8, FrameWidth, FrameHeight));
  EXPECT_GE(Gray[0], 250);
  EXPECT_GE(Gray[(FrameHeight / 2 - 2) * FrameWidth + FrameWidth - 1], 250);
  EXPECT_LE(Gray[(FrameHeight / 2 + 2) * FrameWidth], 5);
  EXPECT_LE(Gray.back(), 5);
}

TEST_F(TFormatConverterTest, Depth_FollowsTableAndRejectsOthers_WhenSet) {
  TFormatConverter Conv;
  EXPECT_EQ(Conv.BitsPixel(), 32);
  EXPECT_EQ(Conv.BMPPixFmt(), pf32bit);
  EXPECT_EQ(Conv.AVPixFmt(), AV_PIX_FMT_BGRA);
  EXPECT_EQ(Conv.Bitmap()->AlphaFormat(), afDefined);
  EXPECT_EQ(Conv.sws_flags(), SWS_BICUBIC);

  struct Case {
    int Set;
    int ReadBack;
    TPixelFormat Depth;
    AVPixelFormat PixFmt;
  };
  // 15 and 16 bits use the formats with blue in the low bits, the bitmap's
  // layout (see the pure-colour test).
  const Case Cases[] = {{8, 8, pf8bit, AV_PIX_FMT_BGR8},
                        {15, 16, pf15bit, AV_PIX_FMT_RGB555LE},
                        {16, 16, pf16bit, AV_PIX_FMT_RGB565LE},
                        {24, 24, pf24bit, AV_PIX_FMT_BGR24},
                        {32, 32, pf32bit, AV_PIX_FMT_BGRA}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Set);
    Conv.SetBitsPixel(C.Set);
    EXPECT_EQ(Conv.BitsPixel(), C.ReadBack);
    EXPECT_EQ(Conv.BMPPixFmt(), C.Depth);
    EXPECT_EQ(Conv.AVPixFmt(), C.PixFmt);
    EXPECT_EQ(Conv.Bitmap()->PixelFormat(), C.Depth);
  }

  struct BadCase {
    std::function<void()> Set;
    const char *Message;
  };
  const BadCase Bad[] = {
      {[&] { Conv.SetBitsPixel(12); }, "Invalid BitsPixel 12"},
      {[&] { Conv.SetBitsPixel(0); }, "Invalid BitsPixel 0"},
      {[&] { Conv.SetBMPPixFmt(pf4bit); }, "Invalid PixelFormat 2"},
      {[&] { Conv.SetBMPPixFmt(pfCustom); }, "Invalid PixelFormat 8"},
  };
  for (const BadCase &B : Bad) {
    try {
      B.Set();
      ADD_FAILURE() << "no exception for " << B.Message;
    } catch (const Exception &E) {
      EXPECT_EQ(E.Message(), B.Message);
    }
  }
  EXPECT_EQ(Conv.BitsPixel(), 32); // unchanged by the rejected values
}

TEST_F(TFormatConverterTest, Conversions_FailOrAssert_WhenNotPossible) {
  TFormatConverter Conv;
  uint8_t *Data[4] = {};
  int Linesize[4] = {};
  // Copying or converting back before any conversion to RGB.
  EXPECT_THROW(Conv.RGBToPicture(Data, Linesize, AV_PIX_FMT_YUV420P, 16, 16), EAssertionFailed);
  EXPECT_THROW(Conv.RGBToBitmap(), EAssertionFailed);
  EXPECT_THROW(Conv.BitmapToRGB(), EAssertionFailed);

  // Formats the scaler cannot read or write: a stream whose format is not
  // known (NONE), a hardware surface, a number past the format list. The
  // scaler is never handed them, and the converter stays usable.
  const AVPixelFormat Unusable[] = {AV_PIX_FMT_NONE, AV_PIX_FMT_VAAPI,
                                    static_cast<AVPixelFormat>(AV_PIX_FMT_NB + 7)};
  for (AVPixelFormat Format : Unusable) {
    SCOPED_TRACE(Format);
    EXPECT_FALSE(Conv.PictureToRGB(SourceFrame->data, SourceFrame->linesize, Format, FrameWidth,
                                   FrameHeight, true));
    EXPECT_EQ(Conv.LastErrMsg(), "Cannot initialize the toRGB conversion context");
    EXPECT_EQ(Conv.RGBPictureRef(), nullptr);

    ASSERT_TRUE(ToRGB(Conv));
    EXPECT_FALSE(Conv.RGBToPicture(Data, Linesize, Format, FrameWidth, FrameHeight));
    EXPECT_EQ(Conv.LastErrMsg(), "Cannot initialize the fromRGB conversion context");
  }

  // A change of depth forgets the RGB picture.
  Conv.SetBitsPixel(24);
  EXPECT_EQ(Conv.RGBPictureRef(), nullptr);
  EXPECT_THROW(Conv.RGBToPicture(Data, Linesize, AV_PIX_FMT_YUV420P, 16, 16), EAssertionFailed);
}

TEST_F(TFormatConverterTest, RGBToBitmap_CopiesSharedArea_WhenBitmapWasResized) {
  TFormatConverter Conv;
  ASSERT_TRUE(ToRGB(Conv, false));
  const TColor TopLeft =
      RGBColor(Conv.RGBPictureRef()->data[0][2], Conv.RGBPictureRef()->data[0][1],
               Conv.RGBPictureRef()->data[0][0]);
  // Smaller and larger than the picture: neither side is overrun (the
  // sanitizer build checks the bounds), and the shared area is copied.
  for (const auto &[W, H] : {std::pair{10, 7}, std::pair{1000, 600}}) {
    SCOPED_TRACE(W);
    Conv.Bitmap()->SetSize(W, H);
    Conv.RGBToBitmap();
    EXPECT_EQ(Conv.Bitmap()->Pixel(0, 0), TopLeft);
    Conv.BitmapToRGB();
  }
}

// The bitmap is plain memory: copying into it or out of it never waits for
// the main thread, which may itself be waiting for this worker (a video hook
// running while the main thread stops the job).
TEST_F(TFormatConverterTest, Conversion_CompletesInWorkerThread_WhileMainThreadIsBlocked) {
  ASSERT_TRUE(IsMainThread());
  TFormatConverter Conv;
  std::promise<bool> Done;
  std::future<bool> Result = Done.get_future();
  std::thread Worker([&] {
    bool Ok = false;
    try {
      Ok = ToRGB(Conv, true);
      Conv.BitmapToRGB();
      Conv.RGBToBitmap();
    } catch (...) {
    }
    Done.set_value(Ok);
  });
  // Blocked: no CheckSynchronize while the worker runs.
  const bool Finished = Result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Let a worker that waits for us go, so the test ends either way.
  while (Result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    CheckSynchronize(10);
  Worker.join();
  EXPECT_TRUE(Finished) << "the conversion waited for the main thread";
  EXPECT_TRUE(Result.get()) << Conv.LastErrMsg();
  EXPECT_LE(ChannelDiff(Conv.Bitmap()->Pixel(FrameWidth - 1, FrameHeight - 1),
                        ReferenceColor(FrameWidth - 1, FrameHeight - 1)),
            2);
}

TEST_F(TFormatConverterTest, PictureToRGB_ReusesBuffer_WhenPictureIsNotLarger) {
  TFormatConverter Conv;
  std::vector<uint8_t> Gray(640 * 480, 128);
  const uint8_t *Data[4] = {Gray.data(), nullptr, nullptr, nullptr};
  const int Linesize[4] = {640, 0, 0, 0};
  ASSERT_TRUE(Conv.PictureToRGB(Data, Linesize, AV_PIX_FMT_GRAY8, 640, 480, false));
  const uint8_t *First = Conv.RGBPictureRef()->data[0];
  ASSERT_TRUE(Conv.PictureToRGB(Data, Linesize, AV_PIX_FMT_GRAY8, 640, 480, false));
  EXPECT_EQ(Conv.RGBPictureRef()->data[0], First);
  ASSERT_TRUE(Conv.PictureToRGB(Data, Linesize, AV_PIX_FMT_GRAY8, 320, 240, true));
  EXPECT_EQ(Conv.RGBPictureRef()->data[0], First);
  EXPECT_EQ(Conv.DIB()->bmWidthBytes, 320 * 4);
  EXPECT_EQ(Conv.Bitmap()->Pixel(319, 239), RGBColor(128, 128, 128));
}

} // namespace
} // namespace ostrelix
