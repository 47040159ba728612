// Common ancestor of the system's components: version text, read and write
// time-outs, and the process-wide floating-point exception mask switch.
// Components are used from the thread that created them; the three class
// methods for the exception mask are meant for the main thread.
//
// Error boundary, for every component derived from this class:
// - A public method catches every failure of the media or of the input at its
//   own boundary: it records the text in the component's LastErrMsg, logs it
//   (GetLogger()->Log(this, level, text)), leaves the object in a defined
//   state (nothing half-open: what it opened is closed again) and answers as
//   documented: false, -1, or a negative media-library error code. Only
//   misuse by the caller raises an exception, with a fixed text ("Cannot %s
//   while working.", "FFmpeg libraries not loaded.").
// - A worker thread catches at the thread boundary (TThread::Execute is the
//   outermost frame; override TThread::DoFatalException) and reports the
//   failure through the component's error path: the fatal message in
//   LastErrMsg and the log, then the terminate event. A failure is never left
//   only in a field that nobody reads.
// - An exception from an application's event handler or hook is caught where
//   the event is raised (TEventSlot::Raise), logged at llError as "Error
//   occurs %s event: %s" with the event's name, and the run goes on.
// - No exception crosses a C callback (the media libraries' log and interrupt
//   callbacks, custom I/O, SDL's audio callback): catch inside it and turn the
//   failure into the error path above.
#pragma once

#include <cstdint>
#include <string>

#include "../platform/Classes.h"
#include "../platform/Events.h"

namespace ostrelix {

class TFFBaseComponent : public TComponent, public TEventSource {
public:
  explicit TFFBaseComponent(TComponent *AOwner = nullptr);
  ~TFFBaseComponent() override = default;

  std::string ClassName() const override { return "TFFBaseComponent"; }

  const std::string &About() const { return FAbout; }
  void SetAbout(const std::string &AValue) { FAbout = AValue; }
  const std::string &Version() const { return FVersion; }
  int32_t ReadTimeout() const { return FReadTimeout; }
  virtual void SetReadTimeout(int32_t AValue) { FReadTimeout = AValue; }
  int32_t WriteTimeout() const { return FWriteTimeout; }
  virtual void SetWriteTimeout(int32_t AValue) { FWriteTimeout = AValue; }

  // Class name without its first letter, e.g. "FFEncoder" for TFFEncoder;
  // the title the About box shows.
  std::string AboutTitle() const;
  // Shows the About box with AboutTitle() and Version() through the
  // application's About-box handler (a Qt dialog once the Qt integration is
  // installed; standard error otherwise).
  void ShowAbout() const;

  // Logs a handler's failure with the event's name (llError).
  void EventHandlerFailed(const char *AEvent, const std::string &AMessage) override;

  static bool FPUExceptionsDisabled();
  // Masks all floating-point exceptions on the step from 0 to 1 calls.
  static void DisableFPUExceptions();
  // Puts back the mask saved at start-up on the step from 1 to 0; extra
  // calls do nothing.
  static void RestoreFPUExceptions();

protected:
  std::string FAbout;
  std::string FVersion = "7.1a";
  int32_t FReadTimeout = 30000;
  int32_t FWriteTimeout = 30000;
};

} // namespace ostrelix
