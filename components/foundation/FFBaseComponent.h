// Common ancestor of the system's components: version text, read and write
// time-outs, and the process-wide floating-point exception mask switch.
// Components are used from the thread that created them; the three class
// methods for the exception mask are meant for the main thread.
#pragma once

#include <cstdint>
#include <string>

#include "../platform/Classes.h"

namespace ostrelix {

class TFFBaseComponent : public TComponent {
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
