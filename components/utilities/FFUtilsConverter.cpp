// The picture format converter between media pictures and bitmaps.

#include "FFUtils.h"

#include <algorithm>
#include <cstring>

#include "../foundation/AVUtilStubs.h"
#include "../foundation/MyUtils.h"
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

bool TFormatConverter::PictureToRGB(const uint8_t *const AData[], const int ALinesize[],
                                    AVPixelFormat APixFmt, int AWidth, int AHeight,
                                    bool AToBitmap) {
  FBitmap->SetSize(AWidth, AHeight);

  const int Size = av_image_get_buffer_size(FAVPixFmt, AWidth, AHeight, 1);
  if (Size <= 0) {
    FRGBPictureRef = nullptr;
    FLastErrMsg = Format("Invalid picture size %dx%d", AWidth, AHeight);
    return false;
  }
  if (!FRGBBuffer || FRGBBufSize < Size) {
    // The scaler's vector code writes whole blocks of pixels and runs past
    // the end of a row whose width is not a multiple of its block; within the
    // picture the next row overwrites that, after the last row it would hit
    // the heap. The slack takes it.
    constexpr size_t ScalerOverrunSlack = 256;
    FRGBBuffer.reset(
        static_cast<uint8_t *>(av_mallocz(static_cast<size_t>(Size) + ScalerOverrunSlack)));
    FRGBBufSize = FRGBBuffer ? Size : 0;
    if (!FRGBBuffer) {
      FRGBPictureRef = nullptr;
      FLastErrMsg = "Out of memory for the RGB picture";
      return false;
    }
  }
  FRGBPicture = TAVPicture{};
  av_image_fill_arrays(FRGBPicture.data, FRGBPicture.linesize, FRGBBuffer.get(), FAVPixFmt, AWidth,
                       AHeight, 1);

  // sws_getCachedContext frees the context it is given when it cannot reuse it.
  FtoRGB_convert_ctx.reset(sws_getCachedContext(FtoRGB_convert_ctx.release(), AWidth, AHeight,
                                                APixFmt, AWidth, AHeight, FAVPixFmt, Fsws_flags,
                                                nullptr, nullptr, nullptr));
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
  FDIB.bmBits = FRGBBuffer.get();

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
  CallInMainThread([this] { FScanLine = FBitmap->ScanLine(0); });
  const int Line = FRGBPicture.linesize[0];
  const int Rows = std::min(FBitmap->Height(), FDIB.bmHeight);
  const auto Bytes = static_cast<size_t>(std::min(Line, FBitmap->BytesPerLine()));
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
  FfromRGB_convert_ctx.reset(sws_getCachedContext(FfromRGB_convert_ctx.release(), AWidth, AHeight,
                                                  FAVPixFmt, AWidth, AHeight, APixFmt, Fsws_flags,
                                                  nullptr, nullptr, nullptr));
  if (!FfromRGB_convert_ctx) {
    FLastErrMsg = "Cannot initialize the fromRGB conversion context";
    return false;
  }
  sws_scale(FfromRGB_convert_ctx.get(), FRGBPicture.data, FRGBPicture.linesize, 0, AHeight, AData,
            ALinesize);
  return true;
}

} // namespace ostrelix
