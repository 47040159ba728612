#include "MyUtilStubs.h"

namespace ostrelix {

#define OSTRELIX_DEFINE_TYPED_ENTRY(var, sym, ...) std::type_identity_t<__VA_ARGS__> var = nullptr;
OSTRELIX_MYUTIL_ENTRY_POINTS(OSTRELIX_DEFINE_TYPED_ENTRY)

void FixupMyUtil(const std::string &ALibName, HMODULE AHandle) {
#define OSTRELIX_BIND_TYPED_ENTRY(var, sym, ...) BindFunction(ALibName, AHandle, #sym, var);
  OSTRELIX_MYUTIL_ENTRY_POINTS(OSTRELIX_BIND_TYPED_ENTRY)
}

void UnfixMyUtil() {
#define OSTRELIX_CLEAR_TYPED_ENTRY(var, sym, ...) var = nullptr;
  OSTRELIX_MYUTIL_ENTRY_POINTS(OSTRELIX_CLEAR_TYPED_ENTRY)
}

} // namespace ostrelix
