// The encoder's preview window on Qt: the window the Qt integration hands to
// the previewer (TPreviewer) through the factory it installs. A small tool
// window that stays on top, with a close button only, centred on the screen,
// its client area the frame's size; a left-button press anywhere drags it.
//
// Threads: the GUI thread only (the previewer paints and frees it there).
#pragma once

#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>

#include "../encoder/Previewer.h"

namespace ostrelix {

class TPreviewForm : public QWidget, public TPreviewWindow {
public:
  // AOnClose: the user closed the window.
  explicit TPreviewForm(std::function<void()> AOnClose);
  void Paint(const TBitmap &ABitmap, const std::string &ACaption) override;
  // The picture shown last (for tests and screenshots).
  const QImage &Picture() const { return FPicture; }

protected:
  void paintEvent(QPaintEvent *AEvent) override;
  void mousePressEvent(QMouseEvent *AEvent) override;
  void closeEvent(QCloseEvent *AEvent) override;

private:
  std::function<void()> FOnClose;
  QImage FPicture;
  bool FShown = false;
};

// The factory the Qt integration installs.
std::unique_ptr<TPreviewWindow> MakeQtPreviewWindow(std::function<void()> AOnClose);

} // namespace ostrelix
