// The wave-out player of the encoder's audio preview: PCM handed over in four
// device buffers of about 46 ms each, refilled by a thread of its own through
// a fill callback, played through an SDL2 audio device opened through the
// library loader.
//
// Threads: Open, Close, Pause, Resume and the properties may be called from
// any thread (the engine's task thread opens, closes and resumes, the
// application pauses); FLock serialises them. SDL's audio thread takes the
// submitted buffers in order (FBufLock); the refill thread ("ffenc-wave")
// fills every buffer the device has finished through the fill callback,
// outside every lock, and submits it again. Lock order: FLock, then SDL's
// device lock, then FBufLock; the fill callback runs under none of them.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "../platform/Classes.h"
#include "../platform/SyncObjs.h"
#include "../platform/Threads.h"

namespace ostrelix {

// Fills ABuffer with ALength bytes of PCM (it must fill all of it).
using TFF_AudioSpecCallback = void (*)(void *AUserData, uint8_t *ABuffer, int ALength);

// The format asked for and obtained. format: the low byte is the sample width
// in bits; 32784 is signed 16-bit in the machine's byte order.
struct TFF_AudioSpec {
  int32_t freq = 0;
  uint16_t format = 0;
  uint8_t channels = 0;
  uint8_t silence = 0;
  uint16_t samples = 0; // per buffer
  uint16_t padding = 0;
  uint32_t size = 0; // bytes per buffer
  TFF_AudioSpecCallback callback = nullptr;
  void *userdata = nullptr;
};
using PFF_AudioSpec = TFF_AudioSpec *;

constexpr uint16_t WaveFormatS16 = 32784;

class TWavePlayer;

// Waits for the device's "buffer done" signals and refills. Owned by the
// player and joined before it goes.
class TQueueThread : public TThread {
public:
  explicit TQueueThread(TWavePlayer *AOwner);
  ~TQueueThread() override { TerminateAndWait(); }
  // Signals the thread: a buffer is done (or it is to look at its end).
  void Queue() { FQueueSignal.SetEvent(); }

protected:
  void Execute() override;

private:
  TWavePlayer *FOwner;
  TEvent FQueueSignal{false, false}; // auto-reset
};

class TWavePlayer : public TObject {
public:
  TWavePlayer();
  // Closes the device, then ends the refill thread.
  ~TWavePlayer() override;
  TWavePlayer(const TWavePlayer &) = delete;
  TWavePlayer &operator=(const TWavePlayer &) = delete;
  std::string ClassName() const override { return "TWavePlayer"; }

  // Opens the default output device for ADesired (0 fields take defaults:
  // 22050 Hz, signed 16-bit, 2 channels, about 46 ms per buffer), copies the
  // completed record into AObtained and queues four silent buffers on the
  // device, which stays paused until Resume. False with LastErrMsg.
  bool Open(PFF_AudioSpec ADesired, PFF_AudioSpec AObtained);
  // Drops what the device still holds and closes it; waits for a fill in
  // progress (unless called from inside the fill callback).
  void Close();
  void Pause();
  void Resume();
  bool Opened() const;
  bool Paused() const { return FPaused; }
  std::string LastErrMsg() const;

  // Waits until the device has played every buffer submitted so far (and the
  // one being filled now), at most AMilliseconds; false on time-out, or when
  // the device is closed or paused meanwhile.
  bool WaitPlayed(int AMilliseconds);
  // Buffers the device has played since the last Open (any thread).
  int64_t PlayedBuffers() const;

private:
  friend class TQueueThread;
  static constexpr int BufferCount = 4;

  // The refill thread: fills and submits every buffer the device finished.
  void RefillDone();
  // SDL's audio thread.
  static void DeviceCallback(void *AUserData, uint8_t *AStream, int ALength) noexcept;
  void Fail(const std::string &AText);

  // FLock serialises the control calls and guards the fields below it.
  mutable TCriticalSection FLock;
  uint32_t FWaveHandle = 0; // SDL's device id; 0 while closed
  bool FJoinedSDL = false;
  std::string FLastErrMsg;
  std::atomic<bool> FPaused{false};

  // Set by Open before the device starts, read by the refill thread after a
  // hand-over through FBufLock.
  TFF_AudioSpecCallback FReadBuffer = nullptr;
  void *FUserData = nullptr;
  std::array<std::vector<uint8_t>, BufferCount> FWaveBuf;
  uint32_t FWaveBufSize = 0;

  // Guarded by FBufLock: the device's queue of submitted buffers (they are
  // played in submission order, so the queue is its head and length), the
  // next buffer to submit, and the counts WaitPlayed and Close wait on.
  mutable std::mutex FBufLock;
  std::condition_variable FBufChanged;
  bool FDeviceOpen = false;
  uint64_t FGeneration = 0; // a new one per Open: late submits of the old are dropped
  int FPlayIdx = 0;
  uint32_t FPlayOffset = 0;
  int FInFlight = 0;
  int FWaveBufIdx = 0;
  int64_t FSubmitted = 0;
  int64_t FPlayed = 0;
  bool FFilling = false;
  TThreadID FRefillThreadID = 0;

  std::unique_ptr<TQueueThread> FQueueThread;
};

} // namespace ostrelix
