/*
 * Checks a component's default properties, the route from ShowAbout to a replaceable about-box
 * handler, and the nesting of the static calls that mask floating-point traps. The handler and the
 * trap mask outlive a single component object, so the tests that change them reinstall the old
 * handler and switch trapping off at the end.
 */
#include <gtest/gtest.h>

#include <fenv.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/FFBaseComponent.h"
#include "platform/Dialogs.h"

namespace ostrelix {
namespace {

TEST(FFBaseComponentTest, NewComponent_HasVersionAndTimeouts) {
  TFFBaseComponent C;
  EXPECT_EQ(C.Version(), "7.1a");
  EXPECT_EQ(C.ReadTimeout(), 30000);
  EXPECT_EQ(C.WriteTimeout(), 30000);
  C.SetReadTimeout(500);
  EXPECT_EQ(C.ReadTimeout(), 500);
  EXPECT_EQ(C.AboutTitle(), "FFBaseComponent");
}

TEST(FFBaseComponentTest, ShowAbout_GoesToAboutBoxHandler_WithTitleAndVersion) {
  std::vector<std::pair<std::string, std::string>> Shown;
  // The setter returns the handler it replaces. It has to be put back before the test ends,
  // because the lambda refers to the local Shown.
  const TAboutBoxHandler Old = SetAboutBoxHandler(
      [&](const std::string &AName, const std::string &AVersion) { Shown.emplace_back(AName, AVersion); });
  TFFBaseComponent C;
  C.ShowAbout();
  SetAboutBoxHandler(Old);
  ASSERT_EQ(Shown.size(), 1u);
  EXPECT_EQ(Shown[0].first, "FFBaseComponent");
  EXPECT_EQ(Shown[0].second, "7.1a");
}

TEST(FFBaseComponentTest, FPUExceptions_StayMaskedUntilOutermostRestore) {
  // Start from a known unmasked state so the restore is observable.
  feenableexcept(FE_DIVBYZERO | FE_INVALID);
  // fegetexcept returns the exceptions that trap, so 0 further down means that all are masked.
  const int Before = fegetexcept();

  // A restore without a disable changes nothing.
  TFFBaseComponent::RestoreFPUExceptions();
  EXPECT_FALSE(TFFBaseComponent::FPUExceptionsDisabled());
  EXPECT_EQ(fegetexcept(), Before);

  // Disable calls are counted: after two of them the first restore leaves the traps masked, and
  // only the second clears the flag.
  TFFBaseComponent::DisableFPUExceptions();
  TFFBaseComponent::DisableFPUExceptions();
  EXPECT_EQ(fegetexcept(), 0);
  TFFBaseComponent::RestoreFPUExceptions();
  EXPECT_TRUE(TFFBaseComponent::FPUExceptionsDisabled());
  EXPECT_EQ(fegetexcept(), 0);
  TFFBaseComponent::RestoreFPUExceptions();
  EXPECT_FALSE(TFFBaseComponent::FPUExceptionsDisabled());
  // Back to the mask saved when the library started (none trapping here).
  EXPECT_EQ(fegetexcept(), 0);
  fedisableexcept(FE_ALL_EXCEPT);
}

} // namespace
} // namespace ostrelix
