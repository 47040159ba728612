// The mixer adds one source after another into the same block, so every case
// checks the scaling (truncation toward zero) and the clipping of the sum.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "utilities/FFUtils.h"

namespace ostrelix {
namespace {

struct TMixCase {
  const char *Name;
  std::vector<int16_t> Source;
  std::vector<int16_t> Destination;
  int Volume;
  std::vector<int16_t> Expected;
};

TEST(MixSamples16Test, MixSamples16_ScalesAddsAndClips_ForVolumesAndFullScaleInputs) {
  const TMixCase Cases[] = {
      {"volume 0 leaves the destination", {1000, -1000, 32767}, {5, -7, 9}, 0, {5, -7, 9}},
      {"volume 1 divides by 128", {12800, -12800, 127, -127}, {1, 1, 1, 1}, 1, {101, -99, 1, 1}},
      {"volume 64 halves, truncating toward zero",
       {-3, 3, 1001, -32768},
       {0, 0, 10, 0},
       64,
       {-1, 1, 510, -16384}},
      {"volume 128 adds the source unchanged",
       {-32768, 32767, 12345},
       {0, 0, -345},
       128,
       {-32768, 32767, 12000}},
      {"two full-scale positives saturate", {32767, 30000}, {32767, 10000}, 128, {32767, 32767}},
      {"two full-scale negatives saturate",
       {-32768, -30000},
       {-32768, -10000},
       128,
       {-32768, -32768}},
      {"scaled sum saturates too", {32767}, {32000}, 64, {32767}},
  };
  for (const TMixCase &C : Cases) {
    std::vector<int16_t> Dest = C.Destination;
    MixSamples16(C.Source.data(), Dest.data(), static_cast<int>(C.Source.size() * 2), C.Volume);
    EXPECT_EQ(Dest, C.Expected) << C.Name;
  }
}

TEST(MixSamples16Test, MixSamples16_KeepsRunningSaturatedSum_WhenSourcesAddedInTurn) {
  // 30000 + 30000 clips to 32767 before -30000 is added: the order matters.
  const std::vector<int16_t> A = {30000, -30000}, B = {30000, -30000}, C = {-30000, 30000};
  std::vector<int16_t> Mix(2, 0);
  for (const auto *Source : {&A, &B, &C})
    MixSamples16(Source->data(), Mix.data(), 4, 128);
  EXPECT_EQ(Mix, (std::vector<int16_t>{2767, -2768}));
}

TEST(MixSamples16Test, MixSamples16_MixesWholeSamplesOnly_WhenSizeIsOddOrBuffersUnaligned) {
  // Three bytes hold one whole sample; the buffers start at odd addresses.
  alignas(4) uint8_t Src[8] = {}, Dst[8] = {};
  const int16_t S[2] = {100, 200}, D[2] = {1, 2};
  std::memcpy(Src + 1, S, 4);
  std::memcpy(Dst + 1, D, 4);
  MixSamples16(Src + 1, Dst + 1, 3, 128);
  int16_t Out[2];
  std::memcpy(Out, Dst + 1, 4);
  EXPECT_EQ(Out[0], 101);
  EXPECT_EQ(Out[1], 2);
}

} // namespace
} // namespace ostrelix
