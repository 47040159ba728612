// The Qt integration of the component library: how a Qt program receives the
// library's main-thread calls, message boxes and About boxes.
//
// Threads: install and remove in the GUI thread, after the QApplication
// exists and before it goes. The wake-up hook it installs is called by any
// thread that queues a main-thread call; the boxes are always shown in the
// GUI thread (a request from another thread waits for it there).
#pragma once

namespace ostrelix {

// Plugs the library into the running Qt application:
// - a queued main-thread call (CallInMainThread, a component event delivered
//   in the main thread) posts an event to the GUI thread, whose event loop
//   then runs CheckSynchronize; nothing polls;
// - message boxes requested by the library are QMessageBoxes;
// - a component's ShowAbout shows the About dialog;
// - the encoder's window preview (PreviewVideo) paints into a Qt window.
// Calling it again while installed changes nothing.
void InstallQtIntegration();
// Puts the library's defaults back (no wake-up hook, boxes on standard
// error). Call before the QApplication is destroyed.
void UninstallQtIntegration();
bool QtIntegrationInstalled();

// Installs on construction and removes on destruction, for main().
class TQtIntegration {
public:
  TQtIntegration() { InstallQtIntegration(); }
  ~TQtIntegration() { UninstallQtIntegration(); }
  TQtIntegration(const TQtIntegration &) = delete;
  TQtIntegration &operator=(const TQtIntegration &) = delete;
};

} // namespace ostrelix
