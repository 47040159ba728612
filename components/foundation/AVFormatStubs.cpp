/*
 * Binds libavformat in two groups: the names of the header's list, through a table, and three
 * optional functions, one by one. FixupAVFormat then checks the major version and starts the
 * library's network layer. UnfixAVFormat runs the other way round, stopping the network while its
 * entry point is still set and only then clearing both groups.
 */
#include "AVFormatStubs.h"

#include "../platform/Classes.h"
#include "FFLoad.h"

namespace ostrelix {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
OSTRELIX_AVFORMAT_ENTRY_POINTS(OSTRELIX_DEFINE_ENTRY)
#pragma GCC diagnostic pop

namespace {
constexpr TEntryPoint AVFormatEntries[] = {OSTRELIX_AVFORMAT_ENTRY_POINTS(OSTRELIX_ENTRY_POINT)};
} // namespace

// These three stand outside the table, so each needs its own bind call in FixupAVFormat and its
// own reset in UnfixAVFormat. They may still be null after a successful bind, so test them before
// a call.
Tff_guess_image2_codec ff_guess_image2_codec = nullptr;
TMemoryProtocolCallbackProc ostrelix_reset_memory_protocol_callback = nullptr;
TMemoryProtocolCallbackProc ostrelix_set_memory_protocol_callback = nullptr;

void FixupAVFormat(const std::string &ALibName, HMODULE AHandle) {
  BindEntryPoints(ALibName, AHandle, AVFormatEntries);
  // The final true marks the name as optional: a library without it still loads, and the variable
  // stays null.
  BindFunction(ALibName, AHandle, "ff_guess_image2_codec", ff_guess_image2_codec, true);
  BindFunction(ALibName, AHandle, "ostrelix_reset_memory_protocol_callback",
               ostrelix_reset_memory_protocol_callback, true);
  BindFunction(ALibName, AHandle, "ostrelix_set_memory_protocol_callback",
               ostrelix_set_memory_protocol_callback, true);
  CheckMajorVersion(ALibName, avformat_version(), LIBAVFORMAT_VERSION_MAJOR);
  avformat_network_init();
}

void UnfixAVFormat() {
  // The pointer is null when binding stopped before reaching it, hence the test. The call has to
  // precede ClearEntryPoints, which takes the pointer away.
  if (avformat_network_deinit)
    avformat_network_deinit();
  ClearEntryPoints(AVFormatEntries);
  // ClearEntryPoints knows only the table's rows; without these resets the three would keep
  // addresses in a library that may be unmapped.
  ff_guess_image2_codec = nullptr;
  ostrelix_reset_memory_protocol_callback = nullptr;
  ostrelix_set_memory_protocol_callback = nullptr;
}

} // namespace ostrelix
