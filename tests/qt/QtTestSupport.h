// Pieces the Qt tests share: a guard that ends an event loop which would
// otherwise hang, and a closer that records and closes the modal dialogs of
// one type as they are shown.
#pragma once

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/Threads.h"

namespace ostrelix::test {

// A stereo 8 kHz WAV tone of AFrequency Hz at 0.3 of full scale, made once
// by the ffmpeg tool.
inline std::string ToneFile(const std::string &AName, const std::string &AFrequency,
                            const std::string &ASeconds) {
  const std::string Expression = "0.3*sin(2*PI*" + AFrequency + "*t)";
  return MakeFixture(AName + ".wav", {"-f", "lavfi", "-i",
                                      "aevalsrc=exprs=" + Expression + "|" + Expression +
                                          ":s=8000:d=" + ASeconds,
                                      "-c:a", "pcm_s16le"});
}

// Ends ALoop after a long while: a hang guard, not a timing check.
class THangGuard {
public:
  explicit THangGuard(QEventLoop &ALoop, int ASeconds = 60) {
    FTimer.setSingleShot(true);
    QObject::connect(&FTimer, &QTimer::timeout, &ALoop, [this, &ALoop] {
      FFired = true;
      ALoop.quit();
    });
    FTimer.start(ASeconds * 1000);
  }
  bool Fired() const { return FFired; }

private:
  QTimer FTimer;
  bool FFired = false;
};

struct TShownDialog {
  std::string Title, Text;
  int Icon = 0;
  bool InMainThread = false;
};

// Watches the application for dialogs of type T being shown; each is
// recorded (ARecord may add more) and closed once its modal loop runs.
template <typename T> class TDialogCloser : public QObject {
public:
  TDialogCloser() { qApp->installEventFilter(this); }
  ~TDialogCloser() override { qApp->removeEventFilter(this); }

  std::vector<TShownDialog> Seen;
  std::function<void(T *)> OnShown;
  std::function<void()> OnClosed;

protected:
  bool eventFilter(QObject *AWatched, QEvent *AEvent) override {
    if (AEvent->type() == QEvent::Show)
      if (T *Dialog = qobject_cast<T *>(AWatched)) {
        TShownDialog Shown;
        Shown.Title = Dialog->windowTitle().toStdString();
        Shown.InMainThread = IsMainThread();
        if constexpr (std::is_base_of_v<QMessageBox, T>) {
          Shown.Text = Dialog->text().toStdString();
          Shown.Icon = int(Dialog->icon());
        }
        Seen.push_back(Shown);
        if (OnShown)
          OnShown(Dialog);
        QMetaObject::invokeMethod(
            Dialog,
            [this, Dialog] {
              Dialog->done(0);
              if (OnClosed)
                OnClosed();
            },
            Qt::QueuedConnection);
      }
    return QObject::eventFilter(AWatched, AEvent);
  }
};

} // namespace ostrelix::test
