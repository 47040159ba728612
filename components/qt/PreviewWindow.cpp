/*
 * Shows frames in a top-level Qt widget. Paint keeps a converted copy of each bitmap and requests
 * a repaint; paintEvent later draws that copy, without needing the caller's bitmap.
 */
#include "PreviewWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>

#include "QtPainter.h"

namespace ostrelix {

TPreviewForm::TPreviewForm(std::function<void()> AOnClose)
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                           Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      FOnClose(std::move(AOnClose)) {
  setObjectName("PreviewForm");
  // Qt skips erasing the background, so paintEvent has to cover the whole client area; Paint fixes
  // the window to the picture's size.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TPreviewForm::Paint(const TBitmap &ABitmap, const std::string &ACaption) {
  FPicture = BitmapToImage(ABitmap);
  setWindowTitle(QString::fromStdString(ACaption));
  if (size() != FPicture.size())
    setFixedSize(FPicture.size());
  // Stays set after a close, so later frames replace the picture without reopening the window.
  if (!FShown) {
    FShown = true;
    if (QScreen *Screen = QGuiApplication::primaryScreen()) {
      QRect Frame(QPoint(0, 0), FPicture.size());
      // With a 1920x1080 available area at the origin, a 640x360 picture lands at (640, 360).
      Frame.moveCenter(Screen->availableGeometry().center());
      move(Frame.topLeft());
    }
    show();
  }
  update();
}

void TPreviewForm::paintEvent(QPaintEvent *) {
  QPainter Painter(this);
  Painter.drawImage(0, 0, FPicture);
}

void TPreviewForm::mousePressEvent(QMouseEvent *AEvent) {
  // As if the caption were pressed: the window manager moves the window.
  if (AEvent->button() == Qt::LeftButton && windowHandle()) {
    windowHandle()->startSystemMove();
    AEvent->accept();
    return;
  }
  QWidget::mousePressEvent(AEvent);
}

void TPreviewForm::closeEvent(QCloseEvent *AEvent) {
  // Calling an empty std::function would throw.
  if (FOnClose)
    FOnClose();
  AEvent->accept();
}

std::unique_ptr<TPreviewWindow> MakeQtPreviewWindow(std::function<void()> AOnClose) {
  return std::make_unique<TPreviewForm>(std::move(AOnClose));
}

} // namespace ostrelix
