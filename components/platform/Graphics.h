// Own bitmap in device-independent-bitmap layout, standing in for the desktop
// toolkit's bitmap: the picture converter writes decoded frames into it, the
// frame input adapter reads drawn frames from it, and the Qt integration paints
// on it. A bitmap is not thread-safe: one thread uses it at a time, and a thread
// that draws on it while another may read it holds the canvas lock.
//
// Memory layout (what applications and the converter rely on):
// - rows are padded to a multiple of 4 bytes (BytesPerLine);
// - the bottom row is lowest in memory (Bits() is the bottom row); ScanLine(y)
//   counts rows from the top, so ScanLine(y) = Bits() + (Height-1-y)*BytesPerLine;
// - pf8bit: one palette index per pixel, 256 palette entries (blue, green, red,
//   reserved); the default palette is the 3-3-2 one whose index layout is
//   (msb) 2 bits blue, 3 green, 3 red (lsb), so converted frames show right;
// - pf15bit: 16 bits little-endian, (msb) 1 unused, 5 red, 5 green, 5 blue (lsb);
// - pf16bit: 16 bits little-endian, (msb) 5 red, 6 green, 5 blue (lsb);
// - pf24bit: bytes blue, green, red;
// - pf32bit: bytes blue, green, red, alpha.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Classes.h"

namespace ostrelix {

// Ordinals as in the toolkit the system was written for; only pf8bit to
// pf32bit can be stored.
enum TPixelFormat {
  pfDevice,
  pf1bit,
  pf4bit,
  pf8bit,
  pf15bit,
  pf16bit,
  pf24bit,
  pf32bit,
  pfCustom
};

enum TAlphaFormat { afIgnored, afDefined, afPremultiplied };

enum TBrushStyle { bsSolid, bsClear };

// Colour as 0x00BBGGRR.
using TColor = uint32_t;
constexpr TColor RGBColor(uint8_t R, uint8_t G, uint8_t B) {
  return static_cast<TColor>(R) | (static_cast<TColor>(G) << 8) | (static_cast<TColor>(B) << 16);
}
constexpr uint8_t GetRValue(TColor C) {
  return static_cast<uint8_t>(C & 0xFF);
}
constexpr uint8_t GetGValue(TColor C) {
  return static_cast<uint8_t>((C >> 8) & 0xFF);
}
constexpr uint8_t GetBValue(TColor C) {
  return static_cast<uint8_t>((C >> 16) & 0xFF);
}

struct TRGBQuad {
  uint8_t rgbBlue;
  uint8_t rgbGreen;
  uint8_t rgbRed;
  uint8_t rgbReserved;
};

class TBitmap;

// The drawing surface of a bitmap as far as this library needs it: the lock
// that serialises drawing and reading between threads, and the brush style.
// Drawing itself is done by the application's toolkit over the bitmap's bits.
class TCanvas {
public:
  explicit TCanvas(TBitmap &ABitmap) : FBitmap(ABitmap) {}
  TCanvas(const TCanvas &) = delete;
  TCanvas &operator=(const TCanvas &) = delete;

  // Re-entrant, like the toolkit's canvas lock.
  void Lock();
  void Unlock();
  bool TryLock();
  int LockCount() const { return FLockCount; }

  TBrushStyle BrushStyle() const { return FBrushStyle; }
  void SetBrushStyle(TBrushStyle AValue) { FBrushStyle = AValue; }

  TBitmap &Bitmap() { return FBitmap; }

private:
  TBitmap &FBitmap;
  std::recursive_mutex FLock;
  int FLockCount = 0; // changed only by the thread holding FLock
  TBrushStyle FBrushStyle = bsSolid;
};

class TBitmap : public TObject {
public:
  TBitmap();
  TBitmap(int AWidth, int AHeight, TPixelFormat APixelFormat = pf24bit);
  TBitmap(const TBitmap &) = delete;
  TBitmap &operator=(const TBitmap &) = delete;
  ~TBitmap() override;

  std::string ClassName() const override { return "TBitmap"; }

  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  // Changing the size keeps the pixels of the area that both sizes share
  // (anchored at the top-left corner); new pixels are zero.
  void SetWidth(int AValue) { SetSize(AValue, FHeight); }
  void SetHeight(int AValue) { SetSize(FWidth, AValue); }
  void SetSize(int AWidth, int AHeight);
  bool Empty() const { return FWidth == 0 || FHeight == 0; }

  TPixelFormat PixelFormat() const { return FPixelFormat; }
  // pf8bit to pf32bit; anything else raises Exception. A change of format
  // clears the pixels (there is no colour conversion).
  void SetPixelFormat(TPixelFormat AValue);
  TAlphaFormat AlphaFormat() const { return FAlphaFormat; }
  void SetAlphaFormat(TAlphaFormat AValue) { FAlphaFormat = AValue; }

  int BitsPerPixel() const { return BitsPerPixelOf(FPixelFormat); }
  static int BitsPerPixelOf(TPixelFormat AFormat);
  // Bytes of one row including its padding to 4 bytes.
  int BytesPerLine() const { return BytesPerLineOf(FWidth, BitsPerPixel()); }
  static int BytesPerLineOf(int AWidth, int ABitsPerPixel);
  size_t ImageSize() const { return FBits.size(); }

  // Start of the pixel block: the bottom row. nullptr for an empty bitmap.
  uint8_t *Bits() { return FBits.empty() ? nullptr : FBits.data(); }
  const uint8_t *Bits() const { return FBits.empty() ? nullptr : FBits.data(); }
  // Row AY counted from the top; raises Exception("Scan line index out of range").
  uint8_t *ScanLine(int AY);
  const uint8_t *ScanLine(int AY) const;

  // 256 entries; used by pf8bit.
  const std::array<TRGBQuad, 256> &Palette() const { return FPalette; }
  void SetPaletteEntry(int AIndex, TRGBQuad AEntry);
  void SetPalette(const std::array<TRGBQuad, 256> &AValue) { FPalette = AValue; }
  // The 3-3-2 palette matching the converter's 8-bit output.
  static std::array<TRGBQuad, 256> DefaultPalette();
  // A 256-level grey palette (for 8-bit grey pictures).
  static std::array<TRGBQuad, 256> GrayPalette();

  // Colour of one pixel (alpha ignored); out-of-range coordinates give 0.
  TColor Pixel(int AX, int AY) const;
  // Writes one pixel; pf32bit gets alpha 255; pf8bit takes the nearest palette
  // entry. Out-of-range coordinates are ignored.
  void SetPixel(int AX, int AY, TColor AColor);
  // Every pixel set to AColor (as SetPixel would).
  void Fill(TColor AColor);

  // Copies size, format, alpha format, palette and pixels.
  void Assign(const TBitmap &ASource);

  TCanvas &Canvas() { return FCanvas; }

private:
  uint32_t EncodePixel(TColor AColor) const;
  TColor DecodePixel(const uint8_t *APixel) const;
  int NearestPaletteIndex(TColor AColor) const;

  int FWidth = 0;
  int FHeight = 0;
  TPixelFormat FPixelFormat = pf24bit;
  TAlphaFormat FAlphaFormat = afIgnored;
  std::vector<uint8_t> FBits;
  std::array<TRGBQuad, 256> FPalette;
  TCanvas FCanvas{*this};
};

// The device context handed to applications: a memory drawing target with at
// most one bitmap selected into it, which is what a drawing toolkit paints on
// (the Qt integration gives a QPainter over the selected bitmap's bits). It
// does not own the bitmap. Threads: as the selected bitmap; a thread that draws
// while another may read holds that bitmap's canvas lock.
class TDeviceContext {
public:
  TDeviceContext() = default;
  TDeviceContext(const TDeviceContext &) = delete;
  TDeviceContext &operator=(const TDeviceContext &) = delete;

  // Selects ABitmap (nullptr: none) and answers the bitmap selected before.
  TBitmap *SelectObject(TBitmap *ABitmap) {
    TBitmap *Previous = FBitmap;
    FBitmap = ABitmap;
    return Previous;
  }
  TBitmap *SelectedBitmap() const { return FBitmap; }

private:
  TBitmap *FBitmap = nullptr;
};
using HDC = TDeviceContext *;

} // namespace ostrelix
