// Linked into every test program of the AddressSanitizer build only.
//
// The loader closes the media libraries when a test unloads them and at
// process end. What a library allocated once for itself (static tables,
// registries) then looks lost to LeakSanitizer, because the code that still
// refers to it is no longer mapped. Here closing a library only drops the
// handle: every library stays mapped until the process ends, so the leak
// check reports only memory that really went missing. No test observes the
// unmapping itself (each test runs in its own process).
#include <dlfcn.h>

extern "C" int dlclose(void *) {
  return 0;
}

// Leaks that belong to system libraries loaded under SDL, not to us: SDL's
// X11 video start opens a D-Bus connection whose library keeps a buffer for
// the process's life.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libdbus-1.so\n";
}
