// Helpers of the player tests: loading the libraries, a log recorder, a
// player that shows its state, a stand-in for the decoding side that drains
// the packet queues, and fixtures.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "LogLines.h"
#include "TestSupport.h"
#include "foundation/FFLoad.h"
#include "logging/FFLog.h"
#include "player/FFBasePlay.h"

namespace ostrelix::test {

// Loads the player's libraries and SoundTouch once per process.
inline void LoadPlayerLibraries() {
  TFFBasePlayer Loader;
  ASSERT_TRUE(Loader.LoadAVLib("")) << Loader.LastErrMsg();
  PinLoadedLibraries();
}

// Serves main-thread calls until APredicate holds; false when it still does
// not after a long while (a hang guard, not a timing check).
template <typename TPred> bool PumpUntil(TPred APredicate, int ASeconds = 60) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ASeconds);
  while (!APredicate()) {
    if (std::chrono::steady_clock::now() > Deadline)
      return false;
    CheckSynchronize(5);
  }
  return true;
}

// A player without decoding whose state the tests inspect; it records the
// states it posts. Events are raised in the thread that makes them.
class TProbePlayer : public TFFBasePlayer {
public:
  // The playback threads make virtual calls until playback stops.
  ~TProbePlayer() override { StopForDestruction(); }
  TProbePlayer() {
    SetAudioDriver("dummy");
    SetVideoDriver("dummy");
    SetTriggerEventInMainThread(false);
  }
  TVideoState *State() const { return FVideoState; }
  std::vector<TPlayState> States() {
    std::lock_guard<std::mutex> Guard(FStatesLock);
    return FStates;
  }
  int CountState(TPlayState AState) {
    std::lock_guard<std::mutex> Guard(FStatesLock);
    int N = 0;
    for (TPlayState S : FStates)
      N += S == AState;
    return N;
  }

protected:
  // Starts the packet queue only: the tests take the packets themselves.
  int StartDecoder(TVideoState *, TDecoder &ADecoder, AVMediaType) override {
    ADecoder.queue->Start();
    return 0;
  }
  void PostState(TPlayState AState) override {
    {
      std::lock_guard<std::mutex> Guard(FStatesLock);
      FStates.push_back(AState);
    }
    TFFBasePlayer::PostState(AState);
  }

private:
  std::mutex FStatesLock;
  std::vector<TPlayState> FStates;
};

// What a drained packet queue held.
struct TQueuedItem {
  bool Flush = false;
  bool Empty = false; // the end-of-stream packet
  int Serial = 0;
  int StreamIndex = -1;
  int64_t Pts = AV_NOPTS_VALUE;
  int Size = 0;
};

// Takes everything a packet queue holds now, without waiting.
inline std::vector<TQueuedItem> DrainQueue(TPacketQueue &AQueue) {
  std::vector<TQueuedItem> Items;
  AVPacket *Packet = av_packet_alloc();
  int Serial = 0;
  bool Flush = false;
  while (AQueue.Get(Packet, false, &Serial, &Flush) == 1) {
    TQueuedItem Item;
    Item.Flush = Flush;
    Item.Empty = !Flush && !Packet->data && Packet->size == 0;
    Item.Serial = Serial;
    Item.StreamIndex = Packet->stream_index;
    Item.Pts = Packet->pts;
    Item.Size = Packet->size;
    Items.push_back(Item);
    av_packet_unref(Packet);
  }
  av_packet_free(&Packet);
  return Items;
}

// Plays the decoding side of one stream: takes the packets and marks the
// decoder finished when the end-of-stream packet of the current serial comes.
inline std::vector<TQueuedItem> ConsumeLikeDecoder(TPacketQueue &AQueue, TDecoder &ADecoder) {
  std::vector<TQueuedItem> Items = DrainQueue(AQueue);
  for (const TQueuedItem &Item : Items)
    if (Item.Empty && Item.Serial == AQueue.serial)
      ADecoder.finished = Item.Serial;
  return Items;
}

// ASeconds of 320x240 video at 25 fps with a key frame every second and
// 44100 Hz stereo AAC.
inline std::string AVFixtureOf(const std::string &AName, const std::string &ASeconds) {
  return MakeFixture(AName, {"-f",           "lavfi",
                             "-i",           "testsrc2=size=320x240:rate=25",
                             "-f",           "lavfi",
                             "-i",           "sine=frequency=440:sample_rate=44100",
                             "-t",           ASeconds,
                             "-c:v",         "libx264",
                             "-x264-params", "keyint=25:min-keyint=25:scenecut=0",
                             "-pix_fmt",     "yuv420p",
                             "-c:a",         "aac",
                             "-ac",          "2"});
}
inline std::string LongAVFixture() {
  return AVFixtureOf("play_av_10s.mp4", "10");
}
inline std::string ShortAVFixture() {
  return AVFixtureOf("play_av_1s.mp4", "1");
}

// 3 s of uncompressed 640x480 rgb24 video at 10 fps: 921600-byte packets.
inline std::string RawVideoFixture() {
  return MakeFixture("play_raw_640x480.nut", {"-f", "lavfi", "-i", "testsrc2=size=640x480:rate=10",
                                              "-t", "3", "-c:v", "rawvideo", "-pix_fmt", "rgb24"});
}

} // namespace ostrelix::test
