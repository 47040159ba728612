// The encoder stage on a thread of its own: one video stream's encoder
// takes pictures from a short queue and hands its packets back, so that
// encoding runs beside the decoding and filtering of the next pictures.
//
// Threads: Send, SendEnd and TakePacket belong to the thread that runs the
// conversion (it writes the packets into the file, in order); the encoder
// context is used only by the worker while the worker lives. Destroying
// the object stops and joins the worker; the owner destroys it before the
// encoder context is closed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "../platform/Threads.h"
#include "../utilities/FFDeleters.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace ostrelix {

class TEncoderThread {
public:
  // Pictures that may wait for the encoder: the conversion runs at most
  // this far ahead of it.
  static constexpr size_t QueueLength = 1;

  // Starts the worker on the opened encoder AEnc, named AName.
  TEncoderThread(AVCodecContext *AEnc, const std::string &AName);
  ~TEncoderThread();
  TEncoderThread(const TEncoderThread &) = delete;
  TEncoderThread &operator=(const TEncoderThread &) = delete;

  // Queues a reference to the picture, waiting while the queue is full. A
  // packet the encoder gives without a time gets ANoDelayPts when the
  // encoder holds no pictures back. False once the encoder has failed.
  bool Send(const AVFrame *AFrame, int64_t ANoDelayPts);
  // No more pictures: the encoder gives out what it holds, then the end.
  // Only the first call counts.
  void SendEnd();
  // Waits until the encoder has taken every queued picture and given out
  // what it gives for them, as an encoder in the caller's thread would have.
  void WaitForQueued();
  // 1: a packet moved into APacket; 0: none is ready (only without AWait);
  // AVERROR_EOF: the encoder has given everything after SendEnd; another
  // negative code: the encoder failed with it.
  int TakePacket(AVPacket *APacket, bool AWait);

private:
  class TWorker;
  struct TItem {
    TFramePtr Frame; // nullptr: the end of the pictures
    int64_t NoDelayPts;
  };
  void Execute(TThread &AThread);
  // Worker: encodes one item and queues what comes out; false when done.
  bool Encode(TItem &AItem, AVPacket *APacket);

  AVCodecContext *FEnc;
  std::mutex FLock;
  std::condition_variable FChanged;
  // Guarded by FLock.
  std::deque<TItem> FPictures;
  std::deque<TPacketPtr> FPackets;
  int FResult = 0; // AVERROR_EOF after the end, another negative code on failure
  bool FStopping = false;
  bool FEndSent = false;
  bool FEncoding = false; // the worker is encoding an item it took
  std::unique_ptr<TWorker> FWorker;
};

} // namespace ostrelix
