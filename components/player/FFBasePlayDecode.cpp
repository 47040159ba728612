// Stream components: choosing a stream for playback, its decoder record and
// its packet queue.
#include "FFBasePlay.h"

namespace ostrelix {

namespace {

void InitDecoder(TDecoder &ADecoder, AVCodecContext *AContext, TPacketQueue &AQueue,
                 SDL_cond *AEmptyQueueCond) {
  ADecoder.pkt = av_packet_alloc();
  ADecoder.queue = &AQueue;
  ADecoder.avctx = AContext;
  ADecoder.pkt_serial = -1;
  ADecoder.finished = 0;
  ADecoder.packet_pending = 0;
  ADecoder.empty_queue_cond = AEmptyQueueCond;
  ADecoder.start_pts = AV_NOPTS_VALUE;
  ADecoder.start_pts_tb = AVRational{0, 1};
  ADecoder.next_pts = 0;
  ADecoder.next_pts_tb = AVRational{0, 1};
  ADecoder.decoder_tid = nullptr;
}

// Stops the decoding thread (its queues are aborted first, so it cannot
// block) and empties its packet queue.
void AbortDecoder(TDecoder &ADecoder, TFrameQueue &AFrames) {
  if (!ADecoder.queue)
    return;
  ADecoder.queue->Abort();
  AFrames.Signal();
  if (ADecoder.decoder_tid)
    SDL_WaitThread(ADecoder.decoder_tid, nullptr);
  ADecoder.decoder_tid = nullptr;
  ADecoder.queue->Flush();
}

void DestroyDecoder(TDecoder &ADecoder) {
  av_packet_free(&ADecoder.pkt);
  avcodec_free_context(&ADecoder.avctx);
  ADecoder.queue = nullptr;
}

} // namespace

int TFFBasePlayer::StartDecoder(TDecoder &ADecoder, AVMediaType) {
  ADecoder.queue->Start();
  return 0;
}

int TFFBasePlayer::OpenStreamComponent(TVideoState *AState, int AStreamIndex) {
  AVFormatContext *ic = AState->ic;
  if (AStreamIndex < 0 || unsigned(AStreamIndex) >= ic->nb_streams)
    return AVERROR(EINVAL);
  AVStream *St = ic->streams[AStreamIndex];
  const AVMediaType Type = St->codecpar->codec_type;
  if (Type != AVMEDIA_TYPE_AUDIO && Type != AVMEDIA_TYPE_VIDEO && Type != AVMEDIA_TYPE_SUBTITLE)
    return AVERROR(EINVAL);
  AState->eof = 0;
  St->discard = AVDISCARD_DEFAULT;
  int Ret = 0;
  switch (Type) {
  case AVMEDIA_TYPE_AUDIO:
    AState->last_audio_stream = AStreamIndex;
    AState->audio_stream = AStreamIndex;
    AState->audio_st = St;
    AState->AudioDuration = St->duration != AV_NOPTS_VALUE
                                ? av_rescale_q(St->duration, St->time_base, AV_TIME_BASE_Q)
                                : -1;
    InitDecoder(AState->auddec, nullptr, AState->audioq, AState->continue_read_thread);
    Ret = StartDecoder(AState->auddec, Type);
    break;
  case AVMEDIA_TYPE_VIDEO:
    AState->last_video_stream = AStreamIndex;
    AState->video_stream = AStreamIndex;
    AState->video_st = St;
    AState->viddec_width = St->codecpar->width;
    AState->viddec_height = St->codecpar->height;
    InitDecoder(AState->viddec, nullptr, AState->videoq, AState->continue_read_thread);
    Ret = StartDecoder(AState->viddec, Type);
    AState->queue_attachments_req = 1;
    break;
  default:
    AState->last_subtitle_stream = AStreamIndex;
    AState->subtitle_stream = AStreamIndex;
    AState->subtitle_st = St;
    InitDecoder(AState->subdec, nullptr, AState->subtitleq, AState->continue_read_thread);
    Ret = StartDecoder(AState->subdec, Type);
    break;
  }
  return Ret;
}

void TFFBasePlayer::CloseStreamComponent(TVideoState *AState, int AStreamIndex) {
  AVFormatContext *ic = AState->ic;
  if (!ic || AStreamIndex < 0 || unsigned(AStreamIndex) >= ic->nb_streams)
    return;
  AVStream *St = ic->streams[AStreamIndex];
  switch (St->codecpar->codec_type) {
  case AVMEDIA_TYPE_AUDIO:
    AbortDecoder(AState->auddec, AState->sampq);
    DestroyDecoder(AState->auddec);
    swr_free(&AState->swr_ctx);
    av_freep(&AState->audio_buf1);
    AState->audio_buf1_size = 0;
    AState->audio_buf = nullptr;
    if (AState->soundtouch && soundtouch_destroyInstance)
      soundtouch_destroyInstance(AState->soundtouch);
    AState->soundtouch = nullptr;
    if (AState->rdft)
      av_rdft_end(AState->rdft);
    AState->rdft = nullptr;
    av_freep(&AState->rdft_data);
    AState->rdft_bits = 0;
    AState->audio_st = nullptr;
    AState->audio_stream = -1;
    AState->AudioDuration = -1;
    break;
  case AVMEDIA_TYPE_VIDEO:
    AbortDecoder(AState->viddec, AState->pictq);
    DestroyDecoder(AState->viddec);
    AState->video_st = nullptr;
    AState->video_stream = -1;
    break;
  case AVMEDIA_TYPE_SUBTITLE:
    AbortDecoder(AState->subdec, AState->subpq);
    DestroyDecoder(AState->subdec);
    AState->subtitle_st = nullptr;
    AState->subtitle_stream = -1;
    break;
  default:
    break;
  }
  St->discard = AVDISCARD_ALL;
}

} // namespace ostrelix
