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

namespace {

// SDL's key code for a Qt key; 0 for a key the player has no code for.
SDL_Keycode SDLKeyOf(int AKey) {
  if (AKey >= Qt::Key_A && AKey <= Qt::Key_Z)
    return SDLK_a + (AKey - Qt::Key_A);
  if (AKey >= Qt::Key_0 && AKey <= Qt::Key_9)
    return SDLK_0 + (AKey - Qt::Key_0);
  if (AKey >= Qt::Key_F1 && AKey <= Qt::Key_F12)
    return SDLK_F1 + (AKey - Qt::Key_F1);
  switch (AKey) {
  case Qt::Key_Space: return SDLK_SPACE;
  case Qt::Key_Escape: return SDLK_ESCAPE;
  case Qt::Key_Return: return SDLK_RETURN;
  case Qt::Key_Enter: return SDLK_KP_ENTER;
  case Qt::Key_Left: return SDLK_LEFT;
  case Qt::Key_Right: return SDLK_RIGHT;
  case Qt::Key_Up: return SDLK_UP;
  case Qt::Key_Down: return SDLK_DOWN;
  case Qt::Key_PageUp: return SDLK_PAGEUP;
  case Qt::Key_PageDown: return SDLK_PAGEDOWN;
  case Qt::Key_Home: return SDLK_HOME;
  case Qt::Key_End: return SDLK_END;
  default: return 0;
  }
}

uint16_t SDLModifiersOf(Qt::KeyboardModifiers AModifiers) {
  uint16_t Mod = KMOD_NONE;
  if (AModifiers & Qt::ShiftModifier)
    Mod |= KMOD_LSHIFT;
  if (AModifiers & Qt::ControlModifier)
    Mod |= KMOD_LCTRL;
  if (AModifiers & Qt::AltModifier)
    Mod |= KMOD_LALT;
  return Mod;
}

} // namespace

void TPlayerHostWidget::keyPressEvent(QKeyEvent *AEvent) {
  // The player's window takes no keys of its own: they go to it from here.
  if (FPlayer)
    if (const SDL_Keycode Key = SDLKeyOf(AEvent->key()))
      FPlayer->HostKeyDown(Key, SDLModifiersOf(AEvent->modifiers()));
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
