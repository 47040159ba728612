#include "PlayerHost.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QResizeEvent>

#include "../player/FFPlay.h"

namespace ostrelix {

TPlayerHostWidget::TPlayerHostWidget(QWidget *AParent) : QWidget(AParent) {
  // A native window of its own, never painted by Qt: SDL draws into it.
  setAttribute(Qt::WA_NativeWindow);
  setAttribute(Qt::WA_DontCreateNativeAncestors);
  setAttribute(Qt::WA_PaintOnScreen);
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::ClickFocus);
}

TPlayerHostWidget::~TPlayerHostWidget() {
  // The player's window made over ours goes while our window still exists.
  HostClosing();
}

void TPlayerHostWidget::SetPlayer(TCustomPlayer *APlayer) {
  if (APlayer == FPlayer)
    return;
  FPlayer = APlayer;
  if (FWatchedWindow)
    FWatchedWindow->removeEventFilter(this);
  FWatchedWindow = nullptr;
  if (FPlayer) {
    FWatchedWindow = window();
    if (FWatchedWindow != this)
      FWatchedWindow->installEventFilter(this);
    const qreal Ratio = devicePixelRatioF();
    FPlayer->HostResized(qRound(width() * Ratio), qRound(height() * Ratio));
  }
}

uintptr_t TPlayerHostWidget::ScreenHandle() {
  return static_cast<uintptr_t>(winId());
}

void TPlayerHostWidget::resizeEvent(QResizeEvent *AEvent) {
  QWidget::resizeEvent(AEvent);
  if (!FPlayer)
    return;
  // The player lays the picture out in window pixels.
  const qreal Ratio = devicePixelRatioF();
  FPlayer->HostResized(qRound(AEvent->size().width() * Ratio),
                       qRound(AEvent->size().height() * Ratio));
}

void TPlayerHostWidget::keyPressEvent(QKeyEvent *AEvent) {
  emit hostKeyPressed(AEvent->key(), AEvent->modifiers(), AEvent->text());
  QWidget::keyPressEvent(AEvent);
}

void TPlayerHostWidget::mousePressEvent(QMouseEvent *AEvent) {
  emit hostMousePressed(AEvent->position().toPoint(), AEvent->button());
  QWidget::mousePressEvent(AEvent);
}

void TPlayerHostWidget::mouseDoubleClickEvent(QMouseEvent *AEvent) {
  emit hostMouseDoubleClicked(AEvent->position().toPoint(), AEvent->button());
  QWidget::mouseDoubleClickEvent(AEvent);
}

bool TPlayerHostWidget::eventFilter(QObject *AWatched, QEvent *AEvent) {
  // A top-level window that accepted its close is about to hide (and maybe
  // go): the player lets go of our window first.
  if (AWatched == FWatchedWindow && AEvent->type() == QEvent::Close && AEvent->isAccepted())
    HostClosing();
  return QWidget::eventFilter(AWatched, AEvent);
}

void TPlayerHostWidget::HostClosing() {
  if (FPlayer && FPlayer->ScreenHandle() != 0 &&
      FPlayer->ScreenHandle() == static_cast<uintptr_t>(internalWinId()))
    FPlayer->HostClosing();
}

} // namespace ostrelix
