/*
 * Nests requests to mask floating-point traps in one process-wide count: the first disable masks
 * them and the last restore brings back the start-up mask. The rest supplies the About text and
 * logs failed event handlers.
 */
#include "FFBaseComponent.h"

#include <fenv.h>

#include "../logging/FFLog.h"
#include "../platform/Dialogs.h"

namespace ostrelix {

namespace {
int32_t DisableCount = 0;
// The trap mask in force when the library was initialised; restored by the
// outermost RestoreFPUExceptions.
const int SavedExcept = fegetexcept();
} // namespace

TFFBaseComponent::TFFBaseComponent(TComponent *AOwner) : TComponent(AOwner) {}

std::string TFFBaseComponent::AboutTitle() const {
  const std::string Name = ClassName();
  // substr(1) would throw on an empty string, hence the test.
  return Name.empty() ? Name : Name.substr(1);
}

void TFFBaseComponent::ShowAbout() const {
  ShowAboutBoxOf(AboutTitle(), Version());
}

void TFFBaseComponent::EventHandlerFailed(const char *AEvent, const std::string &AMessage) {
  GetLogger()->Log(this, llError, Format("Error occurs %s event: %s", AEvent, AMessage.c_str()));
}

bool TFFBaseComponent::FPUExceptionsDisabled() { return DisableCount > 0; }

void TFFBaseComponent::DisableFPUExceptions() {
  if (++DisableCount == 1)
    fedisableexcept(FE_ALL_EXCEPT);
}

void TFFBaseComponent::RestoreFPUExceptions() {
  if (DisableCount <= 0)
    return;
  if (--DisableCount == 0) {
    // Clears all traps first because feenableexcept only adds to the mask: traps enabled in
    // between would otherwise stay on.
    fedisableexcept(FE_ALL_EXCEPT);
    if (SavedExcept > 0)
      feenableexcept(SavedExcept);
  }
}

} // namespace ostrelix
