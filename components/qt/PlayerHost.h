// The host window of a player's display in a Qt program: a native child
// widget whose X11 window id the player draws into. The widget forwards what
// the player must know about its window: size changes and the window going
// away, and the keys pressed in it (the player's WindowKeyDown sees them).
// Keys and mouse clicks on the picture are also offered to the program as
// signals (the player itself does nothing with mouse clicks).
//
// Threads: the GUI thread only. The player is borrowed: it must outlive the
// widget or be detached first (SetPlayer(nullptr)).
#pragma once

#include <QPoint>
#include <QWidget>

#include <cstdint>

namespace ostrelix {

class TCustomPlayer;

class TPlayerHostWidget : public QWidget {
  Q_OBJECT
public:
  explicit TPlayerHostWidget(QWidget *AParent = nullptr);
  ~TPlayerHostWidget() override;

  void SetPlayer(TCustomPlayer *APlayer);
  TCustomPlayer *Player() const { return FPlayer; }
  // The X11 window id to open the player into (creates the native window).
  uintptr_t ScreenHandle();

  // SDL draws into the window; Qt must not paint over it.
  QPaintEngine *paintEngine() const override { return nullptr; }

signals:
  void hostKeyPressed(int AKey, Qt::KeyboardModifiers AModifiers, const QString &AText);
  void hostMousePressed(const QPoint &APosition, Qt::MouseButton AButton);
  void hostMouseDoubleClicked(const QPoint &APosition, Qt::MouseButton AButton);

protected:
  void resizeEvent(QResizeEvent *AEvent) override;
  void keyPressEvent(QKeyEvent *AEvent) override;
  void mousePressEvent(QMouseEvent *AEvent) override;
  void mouseDoubleClickEvent(QMouseEvent *AEvent) override;
  bool eventFilter(QObject *AWatched, QEvent *AEvent) override;

private:
  void HostClosing();

  TCustomPlayer *FPlayer = nullptr;
  QWidget *FWatchedWindow = nullptr;
};

} // namespace ostrelix
