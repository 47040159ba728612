#include "FFUtils.h"

namespace ostrelix {

// ==== Option parser ========================================================

// ==== End of option parser =================================================

// ==== Format converter, media utilities, format registry ===================

// ==== End of format converter, media utilities, format registry ============

} // namespace ostrelix
