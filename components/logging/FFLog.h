// TO WHOEVER REPLACES THIS PLACEHOLDER: first read /work/WORKING-RULES.md in
// full and follow it (rules, your build directory build-logger, commit rules).
// Delete this note when you replace the file.
// Placeholder interface, replaced by the logger.
#pragma once
#include <functional>
#include <string>
#include "../foundation/FFBaseComponent.h"
namespace ostrelix {
enum TLogLevel { llQuiet, llPanic, llFatal, llError, llWarning, llInfo, llVerbose, llDebug, llTrace };
using TLogEvent = std::function<void(TObject *Sender, int AThreadID, TLogLevel ALogLevel, const std::string &ALogMsg)>;
class TVERaveru : public TFFBaseComponent {
public:
  void InstallAVLogCallback();
  void SetSynchronous(bool) {}
  void SetOnLog(TLogEvent) {}
};
TVERaveru *GetLogger();
} // namespace ostrelix
