#include "SDL2Stubs.h"

namespace ostrelix {

OSTRELIX_SDL2_ENTRY_POINTS(OSTRELIX_DEFINE_ENTRY)

void FixupSDL2(const std::string &ALibName, HMODULE AHandle) {
  OSTRELIX_SDL2_ENTRY_POINTS(OSTRELIX_BIND_ENTRY)
}

void UnfixSDL2() {
  // Closing the library under a running SDL would leave its threads and
  // devices behind: end SDL for every user first.
  if (SDL_WasInit && SDL_Quit && SDL_WasInit(SDL_INIT_EVERYTHING) != 0)
    SDL_Quit();
  OSTRELIX_SDL2_ENTRY_POINTS(OSTRELIX_CLEAR_ENTRY)
}

} // namespace ostrelix
