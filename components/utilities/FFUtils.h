// NOTE TO EVERY COLLEAGUE EDITING THIS TREE: read /work/WORKING-RULES.md in
// full before you change anything and follow it (build directory, commits,
// what may not be read or mentioned). Leave this note in place; it is removed
// at integration.
// Shared media utilities: the option parser used by every component, the
// picture converter between media pictures and bitmaps, the system's own
// format registry, and the text and guess helpers for media information.
#pragma once

#include <cstdint>
#include <string>

namespace ostrelix {

// ==== Option parser ========================================================

// ==== End of option parser =================================================

// ==== Format converter, media utilities, format registry ===================

// ==== End of format converter, media utilities, format registry ============

} // namespace ostrelix
