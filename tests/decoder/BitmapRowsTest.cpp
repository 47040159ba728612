// Bitmaps of pictures whose rows need padding: at 24 and 8 bits a width of
// 250 pixels gives rows of 750 and 250 bytes, padded to 752 and 252.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DecoderFixtures.h"
#include "TestSupport.h"
#include "decoder/FFDecode.h"
#include "platform/Graphics.h"

namespace ostrelix {
namespace {

using test::MakeFixture;
using test::Psnr;
using test::ToolOutput;

// Decodes one picture of an H.264 clip and copies it to a bitmap at three depths, checking each
// copy against the raw picture the ffmpeg tool gives. Rows are gathered one at a time through
// ScanLine, because the tool's output is packed and bitmap rows may carry padding.
std::string OddWidthFixture() {
  return MakeFixture("dec_odd.mp4", {"-f", "lavfi", "-i", "testsrc2=size=250x120:rate=25", "-t",
                                     "1", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
}

TEST(DecoderBitmapRowsTest, CopyToBitmap_KeepsRowsApart_WhenRowsArePadded) {
  TFFDecoder Decoder;
  ASSERT_TRUE(Decoder.LoadAVLib("")) << Decoder.LastErrMsg();
  test::PinLoadedLibraries();
  const std::string Path = OddWidthFixture();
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
    TBitmap Bitmap;
    ASSERT_TRUE(Decoder.CopyToBitmap(Bitmap)) << Decoder.LastErrMsg();
    ASSERT_EQ(Bitmap.Width(), 250);
    ASSERT_EQ(Bitmap.Height(), 120);
    const std::string Expected = ToolOutput(
        {"-i", Path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", D.PixFmt});
    // Only the pixel bytes count here: at 24 bits 250 * 3 = 750, so the tool must give 750 * 120 =
    // 90000 bytes.
    const size_t Row = 250u * D.BytesPerPixel;
    ASSERT_EQ(Expected.size(), Row * 120);
    std::vector<uint8_t> Ours;
    for (int Y = 0; Y < 120; ++Y)
      Ours.insert(Ours.end(), Bitmap.ScanLine(Y), Bitmap.ScanLine(Y) + Row);
    const auto *Theirs = reinterpret_cast<const uint8_t *>(Expected.data());
    // A byte is a palette index at this depth, so its numeric distance says nothing about colour;
    // the share of equal indices is measured instead.
    if (D.Bits == 8) {
      size_t Same = 0;
      for (size_t I = 0; I < Ours.size(); ++I)
        Same += Ours[I] == Theirs[I];
      EXPECT_GT(double(Same) / double(Ours.size()), 0.95);
    } else {
      EXPECT_GT(Psnr(Ours.data(), Theirs, Ours.size()), 40.0);
    }
  }
}

} // namespace
} // namespace ostrelix
