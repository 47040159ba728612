/*
 * Keeps the pixels in one byte vector of padded rows, bottom row first, and converts colours to
 * and from the layout of the current format. The row length is not stored: it is worked out from
 * width and format on each call, so FWidth, FHeight, FPixelFormat and FBits have to change
 * together. Writes turn a colour into an integer with EncodePixel and store it low byte first;
 * reads go back through DecodePixel. No bitmap method takes the canvas lock, so callers sharing a
 * bitmap between threads hold it around their calls.
 */
#include "Graphics.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace ostrelix {

void TCanvas::Lock() {
  FLock.lock();
  ++FLockCount;
}

void TCanvas::Unlock() {
  // Decrement while the mutex is still held; after unlock() another thread may already be changing
  // the count.
  --FLockCount;
  FLock.unlock();
}

bool TCanvas::TryLock() {
  if (!FLock.try_lock())
    return false;
  ++FLockCount;
  return true;
}

TBitmap::TBitmap() : FPalette(DefaultPalette()) {}

TBitmap::TBitmap(int AWidth, int AHeight, TPixelFormat APixelFormat) : TBitmap() {
  // Format first, so that SetSize allocates once with the right row length instead of for the
  // initial pf24bit.
  SetPixelFormat(APixelFormat);
  SetSize(AWidth, AHeight);
}

TBitmap::~TBitmap() = default;

int TBitmap::BitsPerPixelOf(TPixelFormat AFormat) {
  switch (AFormat) {
  case pf8bit:
    return 8;
  case pf15bit:
  case pf16bit:
    return 16;
  case pf24bit:
    return 24;
  case pf32bit:
    return 32;
  // Zero marks a format that cannot be stored; SetPixelFormat tests for it.
  default:
    return 0;
  }
}

int TBitmap::BytesPerLineOf(int AWidth, int ABitsPerPixel) {
  // Rounds the bits up to whole 32-bit words. Five pixels of 24 bits: (120 + 31) / 32 = 4 words,
  // so 16 bytes, of which 15 hold pixels and one is padding.
  return static_cast<int>(((static_cast<int64_t>(AWidth) * ABitsPerPixel + 31) / 32) * 4);
}

void TBitmap::SetSize(int AWidth, int AHeight) {
  if (AWidth < 0 || AHeight < 0)
    throw Exception(Format("Invalid bitmap size %dx%d", AWidth, AHeight));
  if (AWidth == FWidth && AHeight == FHeight)
    return;
  const int64_t NewLine = BytesPerLineOf(AWidth, BitsPerPixel());
  if (AHeight != 0 && NewLine > INT_MAX / AHeight)
    throw Exception(Format("Invalid bitmap size %dx%d", AWidth, AHeight));
  std::vector<uint8_t> NewBits(static_cast<size_t>(NewLine * AHeight), 0);
  // Keep the common top-left area. Rows are stored bottom-up, so the top row
  // of each bitmap is its last row in memory.
  const int OldLine = BytesPerLine();
  const int Rows = std::min(FHeight, AHeight);
  const int Bytes = std::min(OldLine, static_cast<int>(NewLine));
  // Y counts from the top, so each side needs its own offset: growing from height 2 to 3 moves the
  // top row from stored row 1 to stored row 2.
  for (int Y = 0; Y < Rows && Bytes > 0; ++Y)
    std::memcpy(NewBits.data() + static_cast<size_t>(AHeight - 1 - Y) * NewLine,
                FBits.data() + static_cast<size_t>(FHeight - 1 - Y) * OldLine, Bytes);
  // The fields change only from here on, so a failed allocation above leaves the bitmap as it was.
  FBits.swap(NewBits);
  FWidth = AWidth;
  FHeight = AHeight;
}

void TBitmap::SetPixelFormat(TPixelFormat AValue) {
  if (BitsPerPixelOf(AValue) == 0)
    throw Exception(Format("Unsupported bitmap pixel format %d", static_cast<int>(AValue)));
  // Setting the current format again keeps the pixels.
  if (AValue == FPixelFormat)
    return;
  FPixelFormat = AValue;
  // BytesPerLine() reads FPixelFormat, so the new format must already be stored here.
  FBits.assign(static_cast<size_t>(BytesPerLine()) * FHeight, 0);
}

uint8_t *TBitmap::ScanLine(int AY) {
  return const_cast<uint8_t *>(static_cast<const TBitmap *>(this)->ScanLine(AY));
}

const uint8_t *TBitmap::ScanLine(int AY) const {
  // With zero width the rows hold no bytes, so even a valid AY is refused.
  if (AY < 0 || AY >= FHeight || FWidth == 0)
    throw Exception("Scan line index out of range");
  return FBits.data() + static_cast<size_t>(FHeight - 1 - AY) * BytesPerLine();
}

void TBitmap::SetPaletteEntry(int AIndex, TRGBQuad AEntry) {
  if (AIndex < 0 || AIndex > 255)
    throw Exception(Format("Palette index %d out of range", AIndex));
  FPalette[AIndex] = AEntry;
}

std::array<TRGBQuad, 256> TBitmap::DefaultPalette() {
  std::array<TRGBQuad, 256> Result{};
  for (int I = 0; I < 256; ++I) {
    // Index 75 is 01 001 011 in binary: blue 1, green 1, red 3, which the next step scales to 85,
    // 36 and 109.
    const int R = I & 7, G = (I >> 3) & 7, B = (I >> 6) & 3;
    Result[I] = TRGBQuad{static_cast<uint8_t>(B * 255 / 3), static_cast<uint8_t>(G * 255 / 7),
                         static_cast<uint8_t>(R * 255 / 7), 0};
  }
  return Result;
}

std::array<TRGBQuad, 256> TBitmap::GrayPalette() {
  std::array<TRGBQuad, 256> Result{};
  for (int I = 0; I < 256; ++I) {
    const auto V = static_cast<uint8_t>(I);
    Result[I] = TRGBQuad{V, V, V, 0};
  }
  return Result;
}

int TBitmap::NearestPaletteIndex(TColor AColor) const {
  int Best = 0;
  int BestDist = INT_MAX;
  for (int I = 0; I < 256; ++I) {
    const int DR = FPalette[I].rgbRed - GetRValue(AColor);
    const int DG = FPalette[I].rgbGreen - GetGValue(AColor);
    const int DB = FPalette[I].rgbBlue - GetBValue(AColor);
    const int Dist = DR * DR + DG * DG + DB * DB;
    // The strict comparison lets the lowest index win when several entries are equally near.
    if (Dist < BestDist) {
      BestDist = Dist;
      Best = I;
    }
  }
  return Best;
}

// The result holds the pixel in its low bytes. Red 255, green 128, blue 8 gives 0xFC01 in pf16bit
// (31, 32, 1) and 0x7E01 in pf15bit (31, 16, 1).
uint32_t TBitmap::EncodePixel(TColor AColor) const {
  const uint32_t R = GetRValue(AColor), G = GetGValue(AColor), B = GetBValue(AColor);
  switch (FPixelFormat) {
  case pf8bit:
    return static_cast<uint32_t>(NearestPaletteIndex(AColor));
  case pf15bit:
    return ((R >> 3) << 10) | ((G >> 3) << 5) | (B >> 3);
  case pf16bit:
    return ((R >> 3) << 11) | ((G >> 2) << 5) | (B >> 3);
  case pf24bit:
    return B | (G << 8) | (R << 16);
  // Only pf32bit gets here, because SetPixelFormat refuses the formats that have no case.
  default:
    return B | (G << 8) | (R << 16) | 0xFF000000u;
  }
}

// Expands 5 or 6 bits to 8 the usual way (top bits repeated in the low ones).
static uint8_t Expand5(uint32_t V) { return static_cast<uint8_t>((V << 3) | (V >> 2)); }
// Repeating the top bits maps 63 to 255 and 0 to 0, so full intensity survives a round trip; 128
// is stored as 32 and comes back as 130.
static uint8_t Expand6(uint32_t V) { return static_cast<uint8_t>((V << 2) | (V >> 4)); }

TColor TBitmap::DecodePixel(const uint8_t *APixel) const {
  switch (FPixelFormat) {
  case pf8bit: {
    const TRGBQuad &Q = FPalette[*APixel];
    return RGBColor(Q.rgbRed, Q.rgbGreen, Q.rgbBlue);
  }
  case pf15bit: {
    // Built byte by byte, so neither the host's byte order nor the alignment of APixel matters.
    const uint32_t V = APixel[0] | (APixel[1] << 8);
    return RGBColor(Expand5((V >> 10) & 31), Expand5((V >> 5) & 31), Expand5(V & 31));
  }
  case pf16bit: {
    const uint32_t V = APixel[0] | (APixel[1] << 8);
    return RGBColor(Expand5((V >> 11) & 31), Expand6((V >> 5) & 63), Expand5(V & 31));
  }
  // pf24bit and pf32bit share this order; the fourth byte is not read.
  default:
    return RGBColor(APixel[2], APixel[1], APixel[0]);
  }
}

TColor TBitmap::Pixel(int AX, int AY) const {
  // Tested before ScanLine, which would throw for a bad row instead of giving 0.
  if (AX < 0 || AY < 0 || AX >= FWidth || AY >= FHeight)
    return 0;
  return DecodePixel(ScanLine(AY) + static_cast<size_t>(AX) * (BitsPerPixel() / 8));
}

void TBitmap::SetPixel(int AX, int AY, TColor AColor) {
  if (AX < 0 || AY < 0 || AX >= FWidth || AY >= FHeight)
    return;
  const uint32_t V = EncodePixel(AColor);
  const int Bytes = BitsPerPixel() / 8;
  uint8_t *P = ScanLine(AY) + static_cast<size_t>(AX) * Bytes;
  for (int I = 0; I < Bytes; ++I)
    P[I] = static_cast<uint8_t>(V >> (8 * I));
}

void TBitmap::Fill(TColor AColor) {
  if (Empty())
    return;
  // Encoded once for the whole bitmap, since in pf8bit this searches all 256 palette entries.
  const uint32_t V = EncodePixel(AColor);
  const int Bytes = BitsPerPixel() / 8;
  // Fill one row, then copy it: the padding bytes of every row stay zero.
  std::vector<uint8_t> Row(static_cast<size_t>(BytesPerLine()), 0);
  for (int X = 0; X < FWidth; ++X)
    for (int I = 0; I < Bytes; ++I)
      Row[static_cast<size_t>(X) * Bytes + I] = static_cast<uint8_t>(V >> (8 * I));
  for (int Y = 0; Y < FHeight; ++Y)
    std::memcpy(FBits.data() + static_cast<size_t>(Y) * Row.size(), Row.data(), Row.size());
}

// The canvas is not copied: its lock and brush style stay those of this bitmap.
void TBitmap::Assign(const TBitmap &ASource) {
  if (&ASource == this)
    return;
  FWidth = ASource.FWidth;
  FHeight = ASource.FHeight;
  FPixelFormat = ASource.FPixelFormat;
  FAlphaFormat = ASource.FAlphaFormat;
  FPalette = ASource.FPalette;
  FBits = ASource.FBits;
}

} // namespace ostrelix
