// The bitmap's memory layout is what the converter, the frame input adapter
// and applications write through raw pointers, so it is checked byte for byte.
#include <gtest/gtest.h>

#include "platform/Graphics.h"

namespace ostrelix {
namespace {

TEST(TBitmapTest, ScanLine_CountsFromTopOverBottomUpPaddedRows_WhenWidthIsOdd) {
  struct Case {
    TPixelFormat Format;
    int BytesPerLine; // for width 5
  };
  for (const Case &C : {Case{pf8bit, 8}, Case{pf15bit, 12}, Case{pf16bit, 12}, Case{pf24bit, 16},
                        Case{pf32bit, 20}}) {
    SCOPED_TRACE(static_cast<int>(C.Format));
    TBitmap Bmp(5, 3, C.Format);
    ASSERT_EQ(Bmp.BytesPerLine(), C.BytesPerLine);
    ASSERT_EQ(Bmp.ImageSize(), static_cast<size_t>(3 * C.BytesPerLine));
    // Bottom row lowest in memory, top row highest.
    EXPECT_EQ(Bmp.ScanLine(2), Bmp.Bits());
    EXPECT_EQ(Bmp.ScanLine(0), Bmp.Bits() + 2 * C.BytesPerLine);
    EXPECT_THROW(Bmp.ScanLine(3), Exception);
    EXPECT_THROW(Bmp.ScanLine(-1), Exception);
  }
}

TEST(TBitmapTest, SetPixel_WritesDibComponentOrder_ForEveryDepth) {
  // Red at the top-left pixel, blue at the bottom-right one.
  struct Case {
    TPixelFormat Format;
    std::vector<uint8_t> Red, Blue;
  };
  const Case Cases[] = {
      {pf15bit, {0x00, 0x7C}, {0x1F, 0x00}},
      {pf16bit, {0x00, 0xF8}, {0x1F, 0x00}},
      {pf24bit, {0x00, 0x00, 0xFF}, {0xFF, 0x00, 0x00}},
      {pf32bit, {0x00, 0x00, 0xFF, 0xFF}, {0xFF, 0x00, 0x00, 0xFF}},
      {pf8bit, {0x07}, {0xC0}}, // 3-3-2 palette: (msb) 2 blue, 3 green, 3 red
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(static_cast<int>(C.Format));
    TBitmap Bmp(3, 2, C.Format);
    Bmp.SetPixel(0, 0, RGBColor(255, 0, 0));
    Bmp.SetPixel(2, 1, RGBColor(0, 0, 255));
    const size_t N = C.Red.size();
    EXPECT_EQ(std::vector<uint8_t>(Bmp.ScanLine(0), Bmp.ScanLine(0) + N), C.Red);
    EXPECT_EQ(std::vector<uint8_t>(Bmp.Bits() + 2 * N, Bmp.Bits() + 3 * N), C.Blue);
    EXPECT_EQ(Bmp.Pixel(0, 0), RGBColor(255, 0, 0));
    EXPECT_EQ(Bmp.Pixel(2, 1), RGBColor(0, 0, 255));
  }
}

TEST(TBitmapTest, SetSize_KeepsTopLeftPixelsAndZeroesPadding_WhenGrownAndShrunk) {
  TBitmap Bmp(3, 2, pf24bit);
  Bmp.Fill(RGBColor(10, 20, 30));
  EXPECT_EQ(Bmp.ScanLine(0)[9], 0); // padding of a 9-byte row stays zero
  Bmp.SetPixel(0, 0, RGBColor(1, 2, 3));
  Bmp.SetSize(5, 4);
  EXPECT_EQ(Bmp.Pixel(0, 0), RGBColor(1, 2, 3));
  EXPECT_EQ(Bmp.Pixel(2, 1), RGBColor(10, 20, 30));
  EXPECT_EQ(Bmp.Pixel(4, 3), 0u);
  Bmp.SetSize(1, 1);
  EXPECT_EQ(Bmp.Pixel(0, 0), RGBColor(1, 2, 3));
  EXPECT_THROW(Bmp.SetPixelFormat(pfDevice), Exception);
  Bmp.SetPixelFormat(pf32bit);
  EXPECT_EQ(Bmp.ImageSize(), 4u);
}

} // namespace
} // namespace ostrelix
