// Media fixtures of the decoder tests, made once by the ffmpeg tool, and the
// tool's own output to compare against.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "TestSupport.h"
#include "platform/Classes.h"

namespace ostrelix::test {

// 3 s, 320x240 at 25 fps with B-frames (the decoder holds pictures back), a
// key frame every second, 44100 Hz stereo AAC.
inline std::string AVFixture() {
  return MakeFixture("dec_av.mp4",
                     {"-f",       "lavfi",   "-i",           "testsrc2=size=320x240:rate=25",
                      "-f",       "lavfi",   "-i",           "sine=frequency=440:sample_rate=44100",
                      "-t",       "3",       "-c:v",         "libx264",
                      "-bf",      "2",       "-x264-params", "keyint=25:min-keyint=25:scenecut=0",
                      "-pix_fmt", "yuv420p", "-c:a",         "aac",
                      "-ac",      "2"});
}

inline std::string WavFixture() {
  return MakeFixture("dec_s16.wav",
                     {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=44100:duration=2",
                      "-af", "pan=stereo|c0=c0|c1=0.5*c0", "-c:a", "pcm_s16le"});
}

inline std::string Mp3Fixture() {
  return MakeFixture("dec_48k_mono.mp3",
                     {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2", "-ac",
                      "1", "-c:a", "libmp3lame", "-b:a", "64k"});
}

// Raw output of the ffmpeg tool for a file (extra arguments go before the
// output options).
inline std::string ToolOutput(const std::vector<std::string> &AArgs) {
  std::vector<std::string> Cmd = {"ffmpeg", "-v", "error", "-nostdin"};
  Cmd.insert(Cmd.end(), AArgs.begin(), AArgs.end());
  Cmd.push_back("-");
  const test::TProcessResult R = RunProcess(Cmd);
  EXPECT_EQ(R.ExitCode, 0) << R.Errors;
  return R.Output;
}

inline double Psnr(const uint8_t *A, const uint8_t *B, size_t ACount) {
  double Sum = 0;
  for (size_t I = 0; I < ACount; ++I) {
    const double D = double(A[I]) - double(B[I]);
    Sum += D * D;
  }
  if (Sum == 0)
    return 100;
  return 10 * std::log10(255.0 * 255.0 / (Sum / double(ACount)));
}

// A loopback server that never answers (see LoopbackServer.h); it lets go
// of its clients after 30 s at the latest.
class TSilentServer : public TSilentLoopbackServer {
public:
  TSilentServer() : TSilentLoopbackServer(std::chrono::seconds(30)) {}
};

} // namespace ostrelix::test
