// TO WHOEVER REPLACES THIS PLACEHOLDER: first read /work/WORKING-RULES.md in
// full and follow it (rules, your build directory build-logger, commit rules).
// Delete this note when you replace the file.
#include "FFLog.h"
namespace ostrelix {
void TVERaveru::InstallAVLogCallback() {}
TVERaveru *GetLogger() { static TVERaveru L; return &L; }
} // namespace ostrelix
