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
