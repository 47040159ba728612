// A QPainter on the library's own bitmaps, canvases and device contexts, so a
// Qt program draws the frames that the frame input adapter asks for (and any
// other TBitmap) with Qt.
//
// Threads: the thread that draws; one painter per bitmap at a time. The
// canvas and device-context forms hold the bitmap's canvas lock while the
// painter lives, so a reader in another thread sees whole drawings.
#pragma once

#include <QImage>
#include <QPainter>

#include "../platform/Graphics.h"

namespace ostrelix {

class TBitmapPainter : public QPainter {
public:
  explicit TBitmapPainter(TBitmap &ABitmap);
  // Locks the canvas until the painter ends.
  explicit TBitmapPainter(TCanvas &ACanvas);
  // The bitmap selected into the device context; a context without one
  // gives an inactive painter (isActive() false).
  explicit TBitmapPainter(HDC ADC);
  ~TBitmapPainter();
  TBitmapPainter(const TBitmapPainter &) = delete;
  TBitmapPainter &operator=(const TBitmapPainter &) = delete;

  // Ends the painting and writes it back into the bitmap (done by the
  // destructor otherwise).
  void Finish();

private:
  void Begin();

  TBitmap *FBitmap = nullptr;
  TCanvas *FLockedCanvas = nullptr;
  QImage FImage;
  // pf8bit: painted on a 32-bit copy, mapped back to the palette at the end.
  bool FIndexedCopy = false;
  bool FFinished = false;
};

// A copy of the bitmap as a QImage (top row first), e.g. for display or to
// save a picture.
QImage BitmapToImage(const TBitmap &ABitmap);

} // namespace ostrelix
