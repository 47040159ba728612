// The frame input adapter: the application draws or fills video frames, one
// per packet, and the input "frameinput" serves them to the encoder like a
// raw-video file. Per input, the option "input_type" chooses how a frame is
// delivered: drawn on the canvas of a bitmap the input owns (canvas), written
// as that bitmap's bytes, bottom row first (bmp), drawn into a device context
// over such a bitmap (dc), or written straight into the packet in the media
// libraries' layout of the pixel format (yuv). The input's name is the
// adapter's identity text (its address as unsigned decimal text); the demuxer
// accepts only a live adapter's text.
//
// Threads: the owner's thread (normally the main one) creates and destroys
// the adapter and sets its events and properties. The demuxer runs in the
// thread that opens, reads or closes the input; with TriggerEventInMainThread
// (the default) it raises the events in the main thread and waits for them,
// otherwise in its own thread, a canvas handler then running with the canvas
// locked. A handler's exception is logged with the event's name and ends the
// input with AVERROR_EXTERNAL. Replacing or clearing an event
// waits for a call of the old handler in flight; destroying the adapter waits
// for the demuxer's call in flight (serving main-thread calls meanwhile).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "../foundation/FFBaseComponent.h"
#include "../platform/Events.h"
#include "../platform/Graphics.h"

namespace ostrelix {

// The frame being read by an open "frameinput" input.
struct TInputFrameInfo {
  int64_t TimeStamp;     // microseconds; a handler may move the frame later
  int64_t LastTimeStamp; // of the previous frame; the no-value time before the first
  int32_t FrameNumber;   // 1 for the first
  int32_t Width;
  int32_t Height;
  int32_t BitsPerPixel;  // 8, 16, 24 or 32 (canvas, bmp, dc); 0 (yuv)
  int32_t BytesPerLine;  // rows padded to 4 bytes; 0 (yuv)
  int32_t BytesPerFrame; // size of one frame's packet
  int32_t PixelFormat;   // AVPixelFormat
  uint8_t *Palette;      // pal8 in canvas, bmp and dc mode: the packet's 1024 bytes
};
using PInputFrameInfo = TInputFrameInfo *;

// A result of 0 or more delivers the frame; a negative one ends the input.
using TReadFrameCanvasEvent =
    std::function<int(TObject *Sender, TCanvas *ACanvas, PInputFrameInfo AFrameInfo)>;
using TReadFrameDataEvent =
    std::function<int(TObject *Sender, void *AData, PInputFrameInfo AFrameInfo)>;
using TReadFrameDCEvent = std::function<int(TObject *Sender, HDC ADC, PInputFrameInfo AFrameInfo)>;

class TFrameInputAdapter : public TFFBaseComponent {
public:
  explicit TFrameInputAdapter(TComponent *AOwner = nullptr);
  ~TFrameInputAdapter() override;

  std::string ClassName() const override { return "TFrameInputAdapter"; }

  void *UserData() const { return FData; }
  void SetUserData(void *AValue) { FData = AValue; }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool AValue) { FTriggerEventInMainThread = AValue; }
  bool EventsInMainThread() const override { return FTriggerEventInMainThread; }
  // The record and private data of the input whose header was read last; do
  // not use them after that input's OnReadClose.
  PInputFrameInfo FrameInfo() const { return FFrameInfo; }
  void *frame_input() const { return Fframe_input; }

  TNotifyEvent OnReadHeader() const { return FOnReadHeader.Get(); }
  void SetOnReadHeader(TNotifyEvent AValue) { FOnReadHeader.Set(std::move(AValue)); }
  TNotifyEvent OnReadClose() const { return FOnReadClose.Get(); }
  void SetOnReadClose(TNotifyEvent AValue) { FOnReadClose.Set(std::move(AValue)); }
  TReadFrameCanvasEvent OnReadFrameCanvas() const { return FOnReadFrameCanvas.Handler; }
  void SetOnReadFrameCanvas(TReadFrameCanvasEvent AValue);
  TReadFrameDataEvent OnReadFrameBMP() const { return FOnReadFrameBMP.Handler; }
  void SetOnReadFrameBMP(TReadFrameDataEvent AValue);
  TReadFrameDCEvent OnReadFrameDC() const { return FOnReadFrameDC.Handler; }
  void SetOnReadFrameDC(TReadFrameDCEvent AValue);
  TReadFrameDataEvent OnReadFrameYUV() const { return FOnReadFrameYUV.Handler; }
  void SetOnReadFrameYUV(TReadFrameDataEvent AValue);

private:
  friend struct TFrameInputDemuxer;

  // A frame event: the handler as given (for the getter, owner's thread)
  // and the slot the demuxer raises it through; the slot's handler stores
  // the result in its last argument.
  template <typename THandler, typename TTarget> struct TFrameEvent {
    TFrameEvent(TEventSource *ASource, const char *AName) : Slot(ASource, AName) {}
    THandler Handler;
    TEventSlot<void(TObject *, TTarget, PInputFrameInfo, int &)> Slot;
    void Set(THandler AValue);
  };

  // Raises a frame event as TriggerEventInMainThread says; -1 without a
  // handler, AVERROR_EXTERNAL when it raised. Called by the demuxer with the
  // adapter pinned.
  template <typename TEvent, typename TTarget>
  int RaiseFrameEvent(TEvent &AEvent, TTarget ATarget, PInputFrameInfo AInfo, TCanvas *ALock);
  void RaiseNotify(TEventSlot<void(TObject *)> &ASlot);

  // Owner's thread.
  void *FData = nullptr;
  // Set by the owner's thread, read by the demuxer's threads.
  std::atomic<bool> FTriggerEventInMainThread{true};
  // Written by the thread that opens an input through this adapter.
  PInputFrameInfo FFrameInfo = nullptr;
  void *Fframe_input = nullptr;
  // Set by the owner's thread, raised by the demuxer's threads.
  TEventSlot<void(TObject *)> FOnReadHeader{this, "OnReadHeader"};
  TEventSlot<void(TObject *)> FOnReadClose{this, "OnReadClose"};
  TFrameEvent<TReadFrameCanvasEvent, TCanvas *> FOnReadFrameCanvas{this, "OnReadFrameCanvas"};
  TFrameEvent<TReadFrameDataEvent, void *> FOnReadFrameBMP{this, "OnReadFrameBMP"};
  TFrameEvent<TReadFrameDCEvent, HDC> FOnReadFrameDC{this, "OnReadFrameDC"};
  TFrameEvent<TReadFrameDataEvent, void *> FOnReadFrameYUV{this, "OnReadFrameYUV"};
};

// Registers the "frameinput" demuxer in the system's own format registry.
// Call once the media libraries are loaded; calling again changes nothing.
void RegisterFrameInputFormat();

} // namespace ostrelix
