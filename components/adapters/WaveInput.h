// The wave input adapter: the application supplies raw PCM audio, block by
// block, as the input "waveinput" that the encoder and the player open like a
// media file. The input's name is the adapter's identity text (its address as
// unsigned decimal text); the demuxer accepts only a live adapter's text.
//
// Threads: the owner's thread (normally the main one) creates and destroys
// the adapter and sets its events. The demuxer raises OnReadHeader in the
// thread that opens the input, OnReadWaveData in the thread that reads it and
// OnReadClose in the thread that closes it, without switching threads. A
// handler's exception is logged with the event's name (OnReadWaveData's then
// ends the input with AVERROR_EXTERNAL).
// Replacing or clearing an event waits for a call of the old handler in
// flight; destroying the adapter waits for the demuxer's call in flight.
#pragma once

#include <cstdint>
#include <functional>

#include "../foundation/FFBaseComponent.h"
#include "../platform/Events.h"

namespace ostrelix {

// The block being read by an open "waveinput" input.
struct TInputWaveInfo {
  int64_t TimeStamp;    // microseconds of the block's first sample
  int32_t FrameNumber;  // 1 for the first block
  int32_t FrameSize;    // bytes of one block: 1024 sample frames
  int64_t TotalSize;    // bytes delivered before this block
  int32_t SampleRate;   // samples per second
  int32_t SampleFormat; // bits per sample: 8, 16 or 32
  int32_t Channels;
};
static_assert(sizeof(TInputWaveInfo) == 40, "the information record is 40 bytes");
using PInputWaveInfo = TInputWaveInfo *;

// Fills AData (FrameSize bytes) and answers the number of bytes written, or
// a negative media-library error code (such as AVERROR_EOF) to end the input.
using TReadWaveDataEvent =
    std::function<int(TObject *Sender, void *AData, PInputWaveInfo AWaveInfo)>;

class TWaveInputAdapter : public TFFBaseComponent {
public:
  explicit TWaveInputAdapter(TComponent *AOwner = nullptr);
  ~TWaveInputAdapter() override;

  std::string ClassName() const override { return "TWaveInputAdapter"; }

  void *UserData() const { return FData; }
  void SetUserData(void *AValue) { FData = AValue; }
  // The record of the input whose header was read last; do not use it after
  // that input's OnReadClose.
  PInputWaveInfo WaveInfo() const { return FWaveInfo; }

  TNotifyEvent OnReadHeader() const { return FOnReadHeader.Get(); }
  void SetOnReadHeader(TNotifyEvent AValue) { FOnReadHeader.Set(std::move(AValue)); }
  TNotifyEvent OnReadClose() const { return FOnReadClose.Get(); }
  void SetOnReadClose(TNotifyEvent AValue) { FOnReadClose.Set(std::move(AValue)); }
  TReadWaveDataEvent OnReadWaveData() const { return FOnReadWaveDataHandler; }
  void SetOnReadWaveData(TReadWaveDataEvent AValue);

private:
  friend struct TWaveInputDemuxer;

  // Owner's thread.
  void *FData = nullptr;
  TReadWaveDataEvent FOnReadWaveDataHandler; // as given, for the getter
  // Written by the thread that opens an input through this adapter.
  PInputWaveInfo FWaveInfo = nullptr;
  // Set by the owner's thread, raised by the demuxer's threads.
  TEventSlot<void(TObject *)> FOnReadHeader{this, "OnReadHeader", TEventThread::Raiser};
  TEventSlot<void(TObject *)> FOnReadClose{this, "OnReadClose", TEventThread::Raiser};
  TEventSlot<void(TObject *, void *, PInputWaveInfo, int &)> FOnReadWaveData{
      this, "OnReadWaveData", TEventThread::Raiser};
};

// Registers the "waveinput" demuxer in the system's own format registry.
// Call once the media libraries are loaded; calling again changes nothing.
void RegisterWaveInputFormat();

} // namespace ostrelix
