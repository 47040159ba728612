// The encoder stage's worker thread (see FFmpegEncodeThread.h).
#include "FFmpegEncodeThread.h"

#include "../foundation/AVCodecStubs.h"
#include "../foundation/AVUtilStubs.h"

namespace ostrelix {

// Only passes the thread's body on to its owner. It holds a plain reference, which stays valid
// because the owner's destructor waits for the thread.
class TEncoderThread::TWorker : public TThread {
public:
  TWorker(TEncoderThread &AOwner, const std::string &AName) : TThread(AName), FOwner(AOwner) {}

protected:
  void Execute() override { FOwner.Execute(*this); }

private:
  TEncoderThread &FOwner;
};

TEncoderThread::TEncoderThread(AVCodecContext *AEnc, const std::string &AName) : FEnc(AEnc) {
  FWorker = std::make_unique<TWorker>(*this, AName);
  FWorker->Start();
}

TEncoderThread::~TEncoderThread() {
  {
    std::lock_guard<std::mutex> Guard(FLock);
    // Set under the lock so that the worker cannot miss it between testing its condition and going
    // to sleep. Pictures still queued are not encoded.
    FStopping = true;
  }
  FChanged.notify_all();
  FWorker->WaitFor();
}

bool TEncoderThread::Send(const AVFrame *AFrame, int64_t ANoDelayPts) {
  // The clone has its own pts and shares the picture data, so the caller may renumber and send the
  // same frame again for duplicates.
  TFramePtr Copy(av_frame_clone(AFrame));
  std::unique_lock<std::mutex> Guard(FLock);
  // A failed clone must become an error, because a null frame in the queue means the end of the
  // stream.
  if (!Copy && FResult == 0)
    FResult = AVERROR(ENOMEM);
  FChanged.wait(Guard, [this] { return FPictures.size() < QueueLength || FResult < 0; });
  if (FResult < 0)
    return false;
  FPictures.push_back({std::move(Copy), ANoDelayPts});
  Guard.unlock();
  FChanged.notify_all();
  return true;
}

void TEncoderThread::SendEnd() {
  {
    std::lock_guard<std::mutex> Guard(FLock);
    if (FEndSent)
      return;
    FEndSent = true;
    // The null frame makes the encoder flush. It does not wait for room in the queue, and FEndSent
    // keeps it from being queued twice.
    FPictures.push_back({nullptr, 0});
  }
  FChanged.notify_all();
}

void TEncoderThread::WaitForQueued() {
  std::unique_lock<std::mutex> Guard(FLock);
  // FEncoding covers the picture that has left the queue but is still being encoded.
  FChanged.wait(Guard, [this] { return (FPictures.empty() && !FEncoding) || FResult < 0; });
}

int TEncoderThread::TakePacket(AVPacket *APacket, bool AWait) {
  std::unique_lock<std::mutex> Guard(FLock);
  if (AWait)
    FChanged.wait(Guard, [this] { return !FPackets.empty() || FResult < 0; });
  // Waiting packets go out before FResult is looked at, so the last ones are not lost once the
  // result is AVERROR_EOF.
  if (!FPackets.empty()) {
    av_packet_move_ref(APacket, FPackets.front().get());
    FPackets.pop_front();
    Guard.unlock();
    return 1;
  }
  return FResult;
}

void TEncoderThread::Execute(TThread &) {
  TPacketPtr Packet(av_packet_alloc());
  for (;;) {
    TItem Item;
    {
      std::unique_lock<std::mutex> Guard(FLock);
      FChanged.wait(Guard, [this] { return FStopping || !FPictures.empty(); });
      if (FStopping || FResult < 0)
        return;
      Item = std::move(FPictures.front());
      FPictures.pop_front();
      // Set under the same lock as the pop, so WaitForQueued never sees an empty queue while a
      // picture is in hand.
      FEncoding = true;
    }
    // Room in the queue: the conversion may go on.
    FChanged.notify_all();
    const bool More = Encode(Item, Packet.get());
    {
      std::lock_guard<std::mutex> Guard(FLock);
      FEncoding = false;
    }
    FChanged.notify_all();
    if (!More)
      return;
  }
}

bool TEncoderThread::Encode(TItem &AItem, AVPacket *APacket) {
  auto Finish = [this](int ACode) {
    {
      std::lock_guard<std::mutex> Guard(FLock);
      FResult = ACode;
    }
    FChanged.notify_all();
    return false;
  };
  if (!APacket)
    return Finish(AVERROR(ENOMEM));
  int Ret = avcodec_send_frame(FEnc, AItem.Frame.get());
  // AVERROR_EOF in answer to the end marker means the encoder is already flushing, so draining
  // continues.
  if (Ret < 0 && !(Ret == AVERROR_EOF && !AItem.Frame))
    return Finish(Ret);
  for (;;) {
    Ret = avcodec_receive_packet(FEnc, APacket);
    if (Ret == AVERROR(EAGAIN))
      return true;
    // AVERROR_EOF lands here too: after the flush it becomes the final result and ends the thread.
    if (Ret < 0)
      return Finish(Ret);
    if (APacket->pts == AV_NOPTS_VALUE && !(FEnc->codec->capabilities & AV_CODEC_CAP_DELAY))
      APacket->pts = AItem.NoDelayPts;
    TPacketPtr Out(av_packet_alloc());
    if (!Out)
      return Finish(AVERROR(ENOMEM));
    av_packet_move_ref(Out.get(), APacket);
    {
      std::lock_guard<std::mutex> Guard(FLock);
      FPackets.push_back(std::move(Out));
    }
    FChanged.notify_all();
  }
}

} // namespace ostrelix
