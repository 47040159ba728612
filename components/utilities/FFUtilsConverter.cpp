// The picture format converter between media pictures and bitmaps.

#include "FFUtils.h"

#include <algorithm>
#include <cstring>

#include "../foundation/AVUtilStubs.h"
#include "../foundation/SwScaleStubs.h"

namespace ostrelix {

namespace {

struct TDepthRow {
  TBMPPixelFormat BMPPixFmt;
  int BitsPixel;
  AVPixelFormat PixFmt;
};

// The 15- and 16-bit rows use the RGB formats whose bit layout is the
// bitmap's (blue in the low bits); the BGR ones would swap red and blue.
constexpr TDepthRow DepthTable[] = {
    {pf8bit, 8, AV_PIX_FMT_BGR8},       {pf15bit, 16, AV_PIX_FMT_RGB555LE},
    {pf16bit, 16, AV_PIX_FMT_RGB565LE}, {pf24bit, 24, AV_PIX_FMT_BGR24},
    {pf32bit, 32, AV_PIX_FMT_BGRA},
};

const TDepthRow &DepthRowOf(TBMPPixelFormat AFormat) {
  return DepthTable[static_cast<int>(AFormat) - static_cast<int>(pf8bit)];
}

} // namespace

TFormatConverter::TFormatConverter() : FBitmap(std::make_unique<TBitmap>()) {
  FBitmap->Canvas().SetBrushStyle(bsClear);
  FBMPPixFmt = pf32bit;
  ApplyDepth();
  Fsws_flags = SWS_BICUBIC;
}

TFormatConverter::~TFormatConverter() = default;

void TFormatConverter::ApplyDepth() {
  FDIB = TDIB{};
  FRGBPicture = TAVPicture{};
  FRGBPictureRef = nullptr;
  const TDepthRow &Row = DepthRowOf(FBMPPixFmt);
  FBitsPixel = Row.BitsPixel;
  FAVPixFmt = Row.PixFmt;
  FBitmap->SetPixelFormat(FBMPPixFmt);
  if (FBitsPixel == 32)
    FBitmap->SetAlphaFormat(afDefined);
}

void TFormatConverter::SetBitsPixel(int AValue) {
  TBMPPixelFormat Depth;
  switch (AValue) {
  case 8:
    Depth = pf8bit;
    break;
  case 15:
    Depth = pf15bit;
    break;
  case 16:
    Depth = pf16bit;
    break;
  case 24:
    Depth = pf24bit;
    break;
  case 32:
    Depth = pf32bit;
    break;
  default:
    throw Exception(Format("Invalid BitsPixel %d", AValue));
  }
  SetBMPPixFmt(Depth);
}

void TFormatConverter::SetBMPPixFmt(TBMPPixelFormat AValue) {
  if (AValue < pf8bit || AValue > pf32bit)
    throw Exception(Format("Invalid PixelFormat %d", static_cast<int>(AValue)));
  if (AValue == FBMPPixFmt)
    return;
  FBMPPixFmt = AValue;
  ApplyDepth();
}

// The picture is laid out the way the libraries lay out their own: buffer and
// rows aligned for their vector code and each row padded to that alignment,
// so the scaler's whole-block writes past a row's last pixel stay inside the
// row. The buffer is kept while it is large enough.
bool TFormatConverter::AllocateRGBPicture(int AWidth, int AHeight) {
  const int Align = static_cast<int>(av_cpu_max_align());
  const int Size = av_image_get_buffer_size(FAVPixFmt, AWidth, AHeight, Align);
  if (Size <= 0) {
    FLastErrMsg = Format("Invalid picture size %dx%d", AWidth, AHeight);
    return false;
  }
  if (!FRGBBuffer || FRGBBufSize < Size) {
    FRGBBuffer.reset();
    FRGBBufSize = 0;
    uint8_t *Data[4] = {};
    int Linesize[4] = {};
    const int Allocated = av_image_alloc(Data, Linesize, AWidth, AHeight, FAVPixFmt, Align);
    if (Allocated < 0) {
      FLastErrMsg = "Out of memory for the RGB picture";
      return false;
    }
    FRGBBuffer.reset(Data[0]);
    FRGBBufSize = Allocated;
    // av_image_alloc rounds the width up before it aligns the rows, so its
    // buffer holds the layout below.
    OSTRELIX_ASSERT(FRGBBufSize >= Size);
  }
  FRGBPicture = TAVPicture{};
  av_image_fill_arrays(FRGBPicture.data, FRGBPicture.linesize, FRGBBuffer.get(), FAVPixFmt, AWidth,
                       AHeight, Align);
  return true;
}

bool TFormatConverter::PictureToRGB(const uint8_t *const AData[], const int ALinesize[],
                                    AVPixelFormat APixFmt, int AWidth, int AHeight,
                                    bool AToBitmap) {
  FBitmap->SetSize(AWidth, AHeight);

  if (!AllocateRGBPicture(AWidth, AHeight)) {
    FRGBPictureRef = nullptr;
    return false;
  }
  // The scaler aborts the process on a format it cannot read (a stream whose
  // format is unknown gives AV_PIX_FMT_NONE), so it is never handed one.
  // sws_getCachedContext frees the context it is given when it cannot reuse it.
  if (sws_isSupportedInput(APixFmt))
    FtoRGB_convert_ctx.reset(sws_getCachedContext(FtoRGB_convert_ctx.release(), AWidth, AHeight,
                                                  APixFmt, AWidth, AHeight, FAVPixFmt, Fsws_flags,
                                                  nullptr, nullptr, nullptr));
  else
    FtoRGB_convert_ctx.reset();
  if (!FtoRGB_convert_ctx) {
    FRGBPictureRef = nullptr;
    FLastErrMsg = "Cannot initialize the toRGB conversion context";
    return false;
  }
  sws_scale(FtoRGB_convert_ctx.get(), AData, ALinesize, 0, AHeight, FRGBPicture.data,
            FRGBPicture.linesize);
  FRGBPictureRef = &FRGBPicture;
  FDIB.bmType = 0;
  FDIB.bmWidth = AWidth;
  FDIB.bmHeight = AHeight;
  FDIB.bmWidthBytes = FRGBPicture.linesize[0];
  FDIB.bmPlanes = 1;
  FDIB.bmBitsPixel = static_cast<uint16_t>(FBitsPixel);
  FDIB.bmBits = FRGBPicture.data[0];

  if (AToBitmap)
    RGBToBitmap();
  return true;
}

void TFormatConverter::RGBToBitmap() {
  CopyRows(true);
}

void TFormatConverter::BitmapToRGB() {
  CopyRows(false);
}

// The application may resize the bitmap between conversions, so the copy
// covers only the rows and bytes that the bitmap and the RGB picture share.
void TFormatConverter::CopyRows(bool AToBitmap) {
  OSTRELIX_ASSERT(FRGBPictureRef != nullptr);
  if (FBitmap->Empty())
    return;
  // The bitmap is plain memory: the calling thread reads it directly.
  FScanLine = FBitmap->ScanLine(0);
  const int Line = FRGBPicture.linesize[0];
  const int Rows = std::min(FBitmap->Height(), FDIB.bmHeight);
  // The pixels only: the padding of either row layout is not picture. The
  // bitmap's own row size bounds it should the application change its depth.
  const int Pixels = std::min(FBitmap->Width(), FDIB.bmWidth);
  const auto Bytes = std::min(static_cast<size_t>(Pixels) * FDIB.bmBitsPixel / 8,
                              static_cast<size_t>(FBitmap->BytesPerLine()));
  for (int Y = 0; Y < Rows; ++Y) {
    uint8_t *RGBRow = FRGBPicture.data[0] + static_cast<size_t>(Y) * Line;
    if (AToBitmap)
      std::memcpy(FBitmap->ScanLine(Y), RGBRow, Bytes);
    else
      std::memcpy(RGBRow, FBitmap->ScanLine(Y), Bytes);
  }
}

bool TFormatConverter::RGBToPicture(uint8_t *const AData[], const int ALinesize[],
                                    AVPixelFormat APixFmt, int AWidth, int AHeight) {
  OSTRELIX_ASSERT(FRGBPictureRef != nullptr);
  // As for reading: a format the scaler cannot write never reaches it.
  if (sws_isSupportedOutput(APixFmt))
    FfromRGB_convert_ctx.reset(sws_getCachedContext(FfromRGB_convert_ctx.release(), AWidth, AHeight,
                                                    FAVPixFmt, AWidth, AHeight, APixFmt, Fsws_flags,
                                                    nullptr, nullptr, nullptr));
  else
    FfromRGB_convert_ctx.reset();
  if (!FfromRGB_convert_ctx) {
    FLastErrMsg = "Cannot initialize the fromRGB conversion context";
    return false;
  }
  sws_scale(FfromRGB_convert_ctx.get(), FRGBPicture.data, FRGBPicture.linesize, 0, AHeight, AData,
            ALinesize);
  return true;
}

} // namespace ostrelix
