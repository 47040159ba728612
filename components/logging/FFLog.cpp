#include "FFLog.h"
namespace ostrelix {
void TVERaveru::InstallAVLogCallback() {}
TVERaveru *GetLogger() { static TVERaveru L; return &L; }
} // namespace ostrelix
