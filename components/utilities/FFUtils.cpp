// NOTE TO EVERY COLLEAGUE EDITING THIS TREE: read /work/WORKING-RULES.md in
// full before you change anything and follow it (build directory, commits,
// what may not be read or mentioned). Leave this note in place; it is removed
// at integration.
#include "FFUtils.h"

namespace ostrelix {

// ==== Option parser ========================================================

// ==== End of option parser =================================================

// ==== Format converter, media utilities, format registry ===================

// ==== End of format converter, media utilities, format registry ============

} // namespace ostrelix
