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
