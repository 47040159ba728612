// Shared pieces of the encoder tests: fixtures made by the ffmpeg tool, an
// ffprobe summary of an output, a recorder of the encoder's events, and a
// wait that keeps serving main-thread deliveries.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "encoder/FFEncode.h"
#include "foundation/FFLoad.h"
#include "platform/Threads.h"

namespace ostrelix::test {

inline void LoadEncoderLibraries() {
  ASSERT_TRUE(FFLoader.Load(EncoderLibraries)) << FFLoader.LastErrMsg();
  PinLoadedLibraries();
}

// ASeconds of MP4: H.264 160x120 at 25 fps (a key frame every 5 frames),
// AAC 44.1 kHz mono. Copied with -re it takes about as long.
inline std::string TestMp4Fixture(int ASeconds) {
  const std::string Seconds = std::to_string(ASeconds);
  return MakeFixture("enc_" + Seconds + "s.mp4",
                     {"-f",       "lavfi",     "-i",   "testsrc2=size=160x120:rate=25",
                      "-f",       "lavfi",     "-i",   "sine=frequency=440:sample_rate=44100",
                      "-t",       Seconds,     "-c:v", "libx264",
                      "-preset",  "ultrafast", "-g",   "5",
                      "-pix_fmt", "yuv420p",   "-c:a", "aac",
                      "-ac",      "1"});
}
inline std::string OneSecondMp4Fixture() {
  return TestMp4Fixture(1);
}
// For runs that are paused or stopped in the middle.
inline std::string ThreeSecondMp4Fixture() {
  return TestMp4Fixture(3);
}

// What ffprobe reads of a file: its duration and, per stream, type, codec
// and packet count. Readable is false when ffprobe fails on it.
struct TProbe {
  bool Readable = false;
  double Duration = -1;
  std::vector<std::string> Types;
  std::vector<std::string> Codecs;
  std::vector<long> Packets;
};

inline TProbe Probe(const std::string &APath) {
  TProbe Result;
  const TProcessResult R = RunProcess({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                       "stream=codec_type,codec_name,nb_read_packets", "-of",
                                       "compact=p=0:nk=1", APath});
  if (R.ExitCode != 0)
    return Result;
  std::istringstream Lines(R.Output);
  for (std::string Line; std::getline(Lines, Line);) {
    std::istringstream Fields(Line);
    std::string Codec, Type, Packets;
    std::getline(Fields, Codec, '|');
    std::getline(Fields, Type, '|');
    std::getline(Fields, Packets, '|');
    Result.Codecs.push_back(Codec);
    Result.Types.push_back(Type);
    Result.Packets.push_back(Packets.empty() ? -1 : std::stol(Packets));
  }
  const TProcessResult D = RunProcess(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", APath});
  Result.Readable = !Result.Types.empty();
  Result.Duration = D.Output.empty() ? -1 : std::atof(D.Output.c_str());
  return Result;
}

// Waits in the main thread, serving main-thread deliveries, until
// APredicate holds (ctest's time limit ends a hang).
template <typename TPredicate> void WaitServing(TPredicate APredicate) {
  while (!APredicate())
    if (!CheckSynchronize(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Records the encoder's start and terminate events with their threads.
class TRunRecorder {
public:
  void Attach(TCustomEncoder &AEncoder) {
    AEncoder.SetOnStart([this](TObject *, int ATaskIndex) {
      std::lock_guard<std::mutex> Guard(Lock);
      Starts.push_back(ATaskIndex);
    });
    AEncoder.SetOnTerminate([this](TObject *, const TTerminateInfo &AInfo) {
      std::lock_guard<std::mutex> Guard(Lock);
      Terminates.push_back(AInfo);
      TerminateThreads.push_back(CurrentThreadID());
      if (AInfo.TaskIndex < 0)
        Final = true;
    });
  }
  int StartCount() {
    std::lock_guard<std::mutex> Guard(Lock);
    return static_cast<int>(Starts.size());
  }
  std::vector<TTerminateInfo> TerminateList() {
    std::lock_guard<std::mutex> Guard(Lock);
    return Terminates;
  }
  std::vector<int> TerminateIndices() {
    std::lock_guard<std::mutex> Guard(Lock);
    std::vector<int> Result;
    for (const auto &T : Terminates)
      Result.push_back(T.TaskIndex);
    return Result;
  }
  void WaitForFinal() {
    WaitServing([this] { return Final.load(); });
  }

  std::vector<int> Starts;
  std::vector<TTerminateInfo> Terminates;
  std::vector<TThreadID> TerminateThreads;
  std::atomic<bool> Final{false};
  std::mutex Lock; // guards the lists, which delivery threads fill
};

} // namespace ostrelix::test
