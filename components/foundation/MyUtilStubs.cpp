/*
 * Generates the run-time library's function pointers and their binding table from one list, so
 * both always cover the same names.
 */
#include "MyUtilStubs.h"

namespace ostrelix {

// Variadic because the commas inside a function type would otherwise split it into several macro
// arguments.
#define OSTRELIX_DEFINE_TYPED_ENTRY(var, sym, ...) std::type_identity_t<__VA_ARGS__> var = nullptr;
OSTRELIX_MYUTIL_ENTRY_POINTS(OSTRELIX_DEFINE_TYPED_ENTRY)

namespace {
#define OSTRELIX_TYPED_ENTRY_POINT(var, sym, ...) OSTRELIX_ENTRY_POINT(var, sym)
constexpr TEntryPoint MyUtilEntries[] = {OSTRELIX_MYUTIL_ENTRY_POINTS(OSTRELIX_TYPED_ENTRY_POINT)};
} // namespace

void FixupMyUtil(const std::string &ALibName, HMODULE AHandle) {
  BindEntryPoints(ALibName, AHandle, MyUtilEntries);
}

void UnfixMyUtil() {
  ClearEntryPoints(MyUtilEntries);
}

} // namespace ostrelix
