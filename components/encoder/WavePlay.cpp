/*
 * Plays PCM through an SDL audio device from a ring of buffers that the client's callback fills.
 * The device callback copies submitted buffers out and signals the refill thread, which fills the
 * freed slots in RefillDone and submits them again. FLock guards opening, closing and pausing;
 * FBufLock guards the ring's indexes and counters, which the device, the refill thread and waiting
 * callers share. Open leaves the device paused with silence queued, so playing starts with Resume.
 */
#include "WavePlay.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "../foundation/FFLoad.h"
#include "../foundation/SDL2Stubs.h"

namespace ostrelix {

namespace {

const char *const NoDeviceText = "No wave audio playing devices found.";

std::string EnvText(const char *AName) {
  const char *Value = std::getenv(AName);
  return Value ? Value : "";
}

// SDL's functions are pointers filled in at run time, so this one is tested before the call.
std::string SDLErrorText() {
  const char *Text = SDL_GetError ? SDL_GetError() : nullptr;
  return Text ? Text : "";
}

} // namespace

// ---- The refill thread -------------------------------------------------------------------

TQueueThread::TQueueThread(TWavePlayer *AOwner) : TThread("ffenc-wave"), FOwner(AOwner) {}

void TQueueThread::Execute() {
  while (!Terminated()) {
    // The timeout makes the loop look at Terminated at least every 100 ms while no signal comes.
    if (FQueueSignal.WaitFor(100) != TWaitResult::wrSignaled || Terminated())
      continue;
    FOwner->RefillDone();
  }
}

// ---- The player ------------------------------------------------------------------------------

TWavePlayer::TWavePlayer() : FQueueThread(std::make_unique<TQueueThread>(this)) {
  FQueueThread->Start();
}

TWavePlayer::~TWavePlayer() {
  // The device goes first: its callback signals FQueueThread, which must still exist then. Queue
  // after Terminate wakes the thread from its wait, so it ends without sitting out the timeout.
  Close();
  FQueueThread->Terminate();
  FQueueThread->Queue();
  FQueueThread.reset();
  for (auto &Buffer : FWaveBuf)
    std::vector<uint8_t>().swap(Buffer);
}

bool TWavePlayer::Opened() const {
  std::lock_guard<TCriticalSection> Guard(FLock);
  return FWaveHandle != 0;
}

std::string TWavePlayer::LastErrMsg() const {
  std::lock_guard<TCriticalSection> Guard(FLock);
  return FLastErrMsg;
}

void TWavePlayer::Fail(const std::string &AText) {
  FLastErrMsg = AText;
}

// Closes whatever was open first, so a failed Open leaves the player closed with the reason in
// LastErrMsg. Zero fields of ADesired are replaced by defaults in place, and AObtained receives
// the same values.
bool TWavePlayer::Open(PFF_AudioSpec ADesired, PFF_AudioSpec AObtained) {
  std::lock_guard<TCriticalSection> Guard(FLock);
  Close();
  if (!ADesired || !AObtained) {
    Fail("Invalid audio spec.");
    return false;
  }

  // SDL stands in for the wave-out API; it runs for every client in the
  // process once started. The drivers named in the environment hold; an
  // audio-only client without a display falls back to SDL's dummy video.
  if (!FFLoader.Loaded(SDL2)) {
    Fail(NoDeviceText);
    return false;
  }
  TSDLLoader &Loader = SDLLoader();
  const std::string AudioDriver = EnvText("SDL_AUDIODRIVER");
  const std::string VideoDriver = EnvText("SDL_VIDEODRIVER");
  // The dummy video driver is tried only if the environment names none; a driver named there is
  // not overridden.
  if (!Loader.Init(this, AudioDriver, VideoDriver) &&
      (!VideoDriver.empty() || !Loader.Init(this, AudioDriver, "dummy"))) {
    Fail(NoDeviceText);
    return false;
  }
  // From here on each failure goes through Close, which gives the SDL use back.
  FJoinedSDL = true;
  // -1: the driver cannot count its devices; opening tells then.
  if (SDL_GetNumAudioDevices(0) == 0) {
    Close();
    Fail(NoDeviceText);
    return false;
  }

  TFF_AudioSpec &Desired = *ADesired;
  if (Desired.freq == 0)
    Desired.freq = 22050;
  if (Desired.format == 0)
    Desired.format = WaveFormatS16;
  if (Desired.channels == 0)
    Desired.channels = 2;
  if (Desired.channels != 1 && Desired.channels != 2 && Desired.channels != 4 &&
      Desired.channels != 6) {
    Close();
    Fail(std::to_string(Desired.channels) + " channels not support.");
    return false;
  }
  if (Desired.samples == 0) {
    // Picks the power of two that covers about 46 ms: 22050 Hz gives 22 * 46 = 1012, so 1024
    // samples; 44100 Hz gives 2024, so 2048. The cap of 32768 keeps the result within uint16_t.
    const int Wanted = std::max(1, Desired.freq / 1000 * 46);
    int Samples = 1;
    while (Samples < Wanted && Samples < 32768)
      Samples *= 2;
    Desired.samples = static_cast<uint16_t>(Samples);
  }
  Desired.silence = 0;
  // The low byte of an SDL format is its sample size in bits. 16-bit stereo with 1024 samples
  // makes 16 / 8 * 2 * 1024 = 4096 bytes a buffer.
  const int Bits = Desired.format & 0xFF;
  Desired.size = static_cast<uint32_t>(Bits / 8 * Desired.channels * Desired.samples);
  *AObtained = Desired;
  const int BlockAlign = std::max(1, Bits * Desired.channels / 8);

  if (Bits != 8 && Bits != 16 && Bits != 32) {
    Close();
    Fail(Format("Unsupported wave format %d.", int(Desired.format)));
    return false;
  }
  try {
    FWaveBufSize = Desired.size - Desired.size % static_cast<uint32_t>(BlockAlign);
    for (auto &Buffer : FWaveBuf)
      Buffer.assign(FWaveBufSize, 0);
  } catch (const std::bad_alloc &) {
    Close();
    Fail("Error allocating wave buffer memory.");
    return false;
  }
  {
    // Nothing of a fill for an earlier device is submitted to this one.
    std::lock_guard<std::mutex> BufGuard(FBufLock);
    FReadBuffer = Desired.callback;
    FUserData = Desired.userdata;
    // Matters when the fill callback itself closes and reopens the player: RefillDone sees another
    // number after the callback and drops that fill.
    ++FGeneration;
    FDeviceOpen = true;
    FPlayIdx = 0;
    FPlayOffset = 0;
    FInFlight = 0;
    FWaveBufIdx = 0;
    FSubmitted = 0;
    FPlayed = 0;
  }

  // SDL converts to what the hardware takes (no allowed changes); an open
  // device starts paused.
  SDL_AudioSpec Wanted{};
  SDL_AudioSpec Got{};
  Wanted.freq = Desired.freq;
  Wanted.format = Desired.format;
  Wanted.channels = Desired.channels;
  Wanted.samples = Desired.samples;
  Wanted.callback = &TWavePlayer::DeviceCallback;
  Wanted.userdata = this;
  Loader.Lock();
  const SDL_AudioDeviceID Device = SDL_OpenAudioDevice(nullptr, 0, &Wanted, &Got, 0);
  Loader.Unlock();
  if (Device == 0) {
    const std::string Reason = SDLErrorText();
    Close();
    Fail(Reason.empty() ? NoDeviceText : Reason);
    return false;
  }
  FWaveHandle = Device;
  SDL_PauseAudioDevice(Device, 1);
  FPaused = true;
  // Four silent buffers go to the device: each one it finishes is refilled.
  {
    std::lock_guard<std::mutex> BufGuard(FBufLock);
    // The buffers were zeroed above, so they count as submitted without a fill. Play and fill
    // index both start at 0: the first slot to finish is the first to be refilled.
    FInFlight = BufferCount;
    FSubmitted = BufferCount;
    FWaveBufIdx = 0;
  }
  FLastErrMsg.clear();
  return true;
}

void TWavePlayer::Close() {
  std::lock_guard<TCriticalSection> Guard(FLock);
  const uint32_t Device = FWaveHandle;
  FWaveHandle = 0;
  {
    std::lock_guard<std::mutex> BufGuard(FBufLock);
    // Cleared before the device closes, so that RefillDone submits nothing more and WaitPlayed
    // gives up. FBufLock must be free again during the closing, since the callback that SDL waits
    // for takes it.
    FDeviceOpen = false;
    FBufChanged.notify_all();
  }
  // Closing waits for a device callback in flight; none runs afterwards.
  if (Device)
    SDL_CloseAudioDevice(Device);
  {
    // A fill in progress uses the buffers and the callback's user data: the
    // caller may free what the callback reads once Close returns.
    std::unique_lock<std::mutex> BufGuard(FBufLock);
    // When the fill callback calls Close, this is the refill thread, and waiting for the fill to
    // end would be waiting for itself.
    if (FRefillThreadID != CurrentThreadID())
      FBufChanged.wait(BufGuard, [this] { return !FFilling; });
    FInFlight = 0;
    FPlayOffset = 0;
  }
  FPaused = false;
  if (FJoinedSDL) {
    FJoinedSDL = false;
    SDLLoader().Quit(this);
  }
}

void TWavePlayer::Pause() {
  std::lock_guard<TCriticalSection> Guard(FLock);
  if (!FWaveHandle)
    return;
  SDL_PauseAudioDevice(FWaveHandle, 1);
  FPaused = true;
}

void TWavePlayer::Resume() {
  std::lock_guard<TCriticalSection> Guard(FLock);
  if (!FWaveHandle)
    return;
  SDL_PauseAudioDevice(FWaveHandle, 0);
  FPaused = false;
  {
    std::lock_guard<std::mutex> BufGuard(FBufLock);
    FBufChanged.notify_all();
  }
}

int64_t TWavePlayer::PlayedBuffers() const {
  std::lock_guard<std::mutex> Guard(FBufLock);
  return FPlayed;
}

// Waits until what was submitted at the time of the call has been played, not what is added later.
// False on timeout, or when the device closes or is reopened meanwhile; a call on a paused player
// returns at once.
bool TWavePlayer::WaitPlayed(int AMilliseconds) {
  std::unique_lock<std::mutex> Guard(FBufLock);
  // A fill under way counts as one more buffer: with 4 submitted and one being filled, the fifth
  // must be played too.
  const int64_t Target = FSubmitted + (FFilling ? 1 : 0);
  const uint64_t Generation = FGeneration;
  return FBufChanged.wait_for(Guard, std::chrono::milliseconds(AMilliseconds), [&] {
    return FPlayed >= Target || !FDeviceOpen || Generation != FGeneration || FPaused;
  }) && FPlayed >= Target && FDeviceOpen && Generation == FGeneration;
}

// ---- Refilling -------------------------------------------------------------------------------

void TWavePlayer::RefillDone() {
  for (;;) {
    int Index = 0;
    uint64_t Generation = 0;
    TFF_AudioSpecCallback Fill = nullptr;
    void *UserData = nullptr;
    {
      std::lock_guard<std::mutex> Guard(FBufLock);
      if (!FDeviceOpen || FInFlight >= BufferCount)
        return;
      Index = FWaveBufIdx;
      Generation = FGeneration;
      Fill = FReadBuffer;
      UserData = FUserData;
      FFilling = true;
      FRefillThreadID = CurrentThreadID();
    }
    // The buffer is ours until it is submitted: the device plays only the
    // submitted ones.
    std::vector<uint8_t> &Buffer = FWaveBuf[Index];
    std::memset(Buffer.data(), 0, Buffer.size());
    if (Fill) {
      try {
        Fill(UserData, Buffer.data(), static_cast<int>(Buffer.size()));
      } catch (...) {
        // The buffer plays as far as it was filled.
      }
    }
    std::lock_guard<std::mutex> Guard(FBufLock);
    FFilling = false;
    FRefillThreadID = 0;
    // Checked again because the lock was released for the callback. Only a fill that still belongs
    // to the open device is submitted and moves the index on.
    if (FDeviceOpen && Generation == FGeneration && FInFlight < BufferCount) {
      ++FInFlight;
      ++FSubmitted;
      FWaveBufIdx = (Index + 1) % BufferCount;
    }
    FBufChanged.notify_all();
    if (!FDeviceOpen || Generation != FGeneration)
      return;
  }
}

// Runs in SDL's audio thread. A request may span buffers: with 4096-byte buffers, 6000 bytes take
// one whole and 1904 of the next, where FPlayOffset stays for the following call.
void TWavePlayer::DeviceCallback(void *AUserData, uint8_t *AStream, int ALength) noexcept {
  auto *Self = static_cast<TWavePlayer *>(AUserData);
  bool Done = false;
  {
    std::lock_guard<std::mutex> Guard(Self->FBufLock);
    while (ALength > 0 && Self->FInFlight > 0) {
      const std::vector<uint8_t> &Buffer = Self->FWaveBuf[Self->FPlayIdx];
      const uint32_t Left = Self->FWaveBufSize - Self->FPlayOffset;
      const uint32_t N = std::min<uint32_t>(Left, static_cast<uint32_t>(ALength));
      std::memcpy(AStream, Buffer.data() + Self->FPlayOffset, N);
      AStream += N;
      ALength -= static_cast<int>(N);
      Self->FPlayOffset += N;
      if (Self->FPlayOffset >= Self->FWaveBufSize) {
        Self->FPlayOffset = 0;
        Self->FPlayIdx = (Self->FPlayIdx + 1) % BufferCount;
        --Self->FInFlight;
        ++Self->FPlayed;
        Done = true;
      }
    }
    if (Done)
      Self->FBufChanged.notify_all();
  }
  // Nothing submitted: the device plays silence until the refill catches up.
  if (ALength > 0)
    std::memset(AStream, 0, static_cast<size_t>(ALength));
  // Signalled once per call, however many buffers ended, and after FBufLock is released, which the
  // refill thread needs next.
  if (Done)
    Self->FQueueThread->Queue();
}

} // namespace ostrelix
