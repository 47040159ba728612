#include "QtPainter.h"

namespace ostrelix {

namespace {

// The QImage format whose memory layout is the bitmap's, row for row; Invalid
// for the palette format, which QPainter cannot paint on.
QImage::Format DirectFormat(TPixelFormat AFormat) {
  switch (AFormat) {
  case pf15bit:
    return QImage::Format_RGB555;
  case pf16bit:
    return QImage::Format_RGB16;
  case pf24bit:
    return QImage::Format_BGR888;
  case pf32bit:
    return QImage::Format_RGB32;
  default:
    return QImage::Format_Invalid;
  }
}

} // namespace

TBitmapPainter::TBitmapPainter(TBitmap &ABitmap) : FBitmap(&ABitmap) {
  Begin();
}

TBitmapPainter::TBitmapPainter(TCanvas &ACanvas) : FBitmap(&ACanvas.Bitmap()) {
  ACanvas.Lock();
  FLockedCanvas = &ACanvas;
  Begin();
}

TBitmapPainter::TBitmapPainter(HDC ADC) : FBitmap(ADC ? ADC->SelectedBitmap() : nullptr) {
  if (!FBitmap)
    return;
  FLockedCanvas = &FBitmap->Canvas();
  FLockedCanvas->Lock();
  Begin();
}

TBitmapPainter::~TBitmapPainter() {
  Finish();
}

void TBitmapPainter::Begin() {
  if (FBitmap->Empty())
    return;
  const QImage::Format Direct = DirectFormat(FBitmap->PixelFormat());
  if (Direct != QImage::Format_Invalid) {
    // The image shares the bitmap's memory. Its rows run bottom-up, so the
    // painter draws upside down and the bitmap gets the picture upright.
    FImage = QImage(FBitmap->Bits(), FBitmap->Width(), FBitmap->Height(),
                    FBitmap->BytesPerLine(), Direct);
    begin(&FImage);
    translate(0, FBitmap->Height());
    scale(1, -1);
  } else {
    FIndexedCopy = true;
    FImage = BitmapToImage(*FBitmap).convertToFormat(QImage::Format_RGB32);
    begin(&FImage);
  }
}

void TBitmapPainter::Finish() {
  if (FFinished)
    return;
  FFinished = true;
  if (isActive())
    end();
  if (FIndexedCopy)
    for (int Y = 0; Y < FImage.height(); ++Y) {
      const QRgb *Row = reinterpret_cast<const QRgb *>(FImage.constScanLine(Y));
      for (int X = 0; X < FImage.width(); ++X)
        FBitmap->SetPixel(X, Y, RGBColor(qRed(Row[X]), qGreen(Row[X]), qBlue(Row[X])));
    }
  if (FLockedCanvas)
    FLockedCanvas->Unlock();
}

QImage BitmapToImage(const TBitmap &ABitmap) {
  if (ABitmap.Empty())
    return QImage();
  QImage Image(ABitmap.Width(), ABitmap.Height(), QImage::Format_RGB32);
  for (int Y = 0; Y < ABitmap.Height(); ++Y) {
    QRgb *Row = reinterpret_cast<QRgb *>(Image.scanLine(Y));
    for (int X = 0; X < ABitmap.Width(); ++X) {
      const TColor C = ABitmap.Pixel(X, Y);
      Row[X] = qRgb(GetRValue(C), GetGValue(C), GetBValue(C));
    }
  }
  return Image;
}

} // namespace ostrelix
