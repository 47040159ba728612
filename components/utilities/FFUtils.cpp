// Audio sample helpers shared by the components.

#include "FFUtils.h"

#include <cstring>

namespace ostrelix {

void MixSamples16(const void *ASource, void *ADestination, int ASize, int AVolume) {
  if (AVolume == 0 || ASize < 2)
    return;
  const auto *Src = static_cast<const uint8_t *>(ASource);
  auto *Dst = static_cast<uint8_t *>(ADestination);
  for (int I = 0; I < ASize / 2; ++I) {
    int16_t S, D;
    // Buffers need not be 2-byte aligned.
    std::memcpy(&S, Src + 2 * I, 2);
    std::memcpy(&D, Dst + 2 * I, 2);
    const int Scaled = AVolume == 128 ? S : S * AVolume / 128;
    int Sum = Scaled + D;
    if (Sum > 32767)
      Sum = 32767;
    else if (Sum < -32768)
      Sum = -32768;
    D = static_cast<int16_t>(Sum);
    std::memcpy(Dst + 2 * I, &D, 2);
  }
}

} // namespace ostrelix
