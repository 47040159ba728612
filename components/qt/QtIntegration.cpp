#include "QtIntegration.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QMessageBox>
#include <QObject>

#include <memory>
#include <mutex>

#include "../about/FFAbout.h"
#include "../platform/Dialogs.h"
#include "../platform/Threads.h"
#include "PreviewWindow.h"

namespace ostrelix {

namespace {

// Lives in the GUI thread; each wake-up event makes it run the queued calls.
class TWakeReceiver : public QObject {
public:
  static QEvent::Type WakeType() {
    static const QEvent::Type Type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return Type;
  }

  bool event(QEvent *AEvent) override {
    if (AEvent->type() != WakeType())
      return QObject::event(AEvent);
    CheckSynchronize(0);
    return true;
  }
};

// Shared with the hook, which a queuing thread may still hold after the
// integration was removed: the receiver is cleared under the lock first, so
// no event is posted to a receiver that is going.
struct TWakeTarget {
  std::mutex Lock;
  TWakeReceiver *Receiver = nullptr; // guarded by Lock
};

// GUI thread only.
std::shared_ptr<TWakeTarget> Target;
std::unique_ptr<TWakeReceiver> Receiver;

QMessageBox::Icon QtIcon(TMsgIcon AIcon) {
  switch (AIcon) {
  case TMsgIcon::Information:
    return QMessageBox::Information;
  case TMsgIcon::Warning:
    return QMessageBox::Warning;
  case TMsgIcon::Error:
    return QMessageBox::Critical;
  case TMsgIcon::Question:
    return QMessageBox::Question;
  case TMsgIcon::None:
    break;
  }
  return QMessageBox::NoIcon;
}

void ShowQtMessageBox(const std::string &AText, const std::string &ACaption, TMsgIcon AIcon) {
  // Widgets belong to the GUI thread; another thread waits for the box there.
  Synchronize([&] {
    QMessageBox Box(QtIcon(AIcon), QString::fromStdString(ACaption), QString::fromStdString(AText),
                    QMessageBox::Ok, QApplication::activeWindow());
    Box.exec();
  });
}

void ShowQtAboutBox(const std::string &AName, const std::string &AVersion) {
  Synchronize([&] { ShowAboutBox(AName, AVersion); });
}

} // namespace

void InstallQtIntegration() {
  if (Target)
    return;
  Receiver = std::make_unique<TWakeReceiver>();
  Target = std::make_shared<TWakeTarget>();
  Target->Receiver = Receiver.get();
  std::weak_ptr<TWakeTarget> Weak = Target;
  SetWakeMainThread([Weak] {
    std::shared_ptr<TWakeTarget> Held = Weak.lock();
    if (!Held)
      return;
    std::lock_guard<std::mutex> Guard(Held->Lock);
    if (Held->Receiver) // postEvent is safe from any thread
      QCoreApplication::postEvent(Held->Receiver, new QEvent(TWakeReceiver::WakeType()));
  });
  SetMessageBoxHandler(ShowQtMessageBox);
  SetAboutBoxHandler(ShowQtAboutBox);
  SetPreviewWindowFactory(MakeQtPreviewWindow);
}

void UninstallQtIntegration() {
  if (!Target)
    return;
  SetPreviewWindowFactory(nullptr);
  SetAboutBoxHandler(nullptr);
  SetMessageBoxHandler(nullptr);
  SetWakeMainThread(nullptr);
  {
    std::lock_guard<std::mutex> Guard(Target->Lock);
    Target->Receiver = nullptr;
  }
  Target.reset();
  Receiver.reset(); // drops its pending wake-ups
  // Calls queued meanwhile are not lost: a waiting main thread still serves
  // them through CheckSynchronize.
}

bool QtIntegrationInstalled() {
  return Target != nullptr;
}

} // namespace ostrelix
