// Stream components and their decoding threads: opening a stream's decoder,
// turning the packets of its queue into frames of its frame queue, and
// closing it again.
#include "FFBasePlay.h"

namespace ostrelix {

namespace {

const char *SDLErrorText() {
  const char *Text = SDL_GetError ? SDL_GetError() : nullptr;
  return Text ? Text : "";
}

// Puts the decoder into its state before the first packet. The context is borrowed from the core,
// which owns it, so it is read after the core was moved in.
void InitDecoder(TDecoder &ADecoder, std::unique_ptr<TStreamDecoder> ACore, TPacketQueue &AQueue,
                 SDL_cond *AEmptyQueueCond) {
  ADecoder.pkt = av_packet_alloc();
  ADecoder.queue = &AQueue;
  ADecoder.core = std::move(ACore);
  ADecoder.avctx = ADecoder.core ? ADecoder.core->Context() : nullptr;
  // -1 stands for no packet read yet, so DecodeFrame fetches a packet before it asks the codec for
  // output.
  ADecoder.pkt_serial = -1;
  ADecoder.finished = 0;
  ADecoder.packet_pending = 0;
  ADecoder.empty_queue_cond = AEmptyQueueCond;
  // Without a start time, audio frames lacking a pts stay unstamped after a flush.
  // OpenStreamComponent sets one for inputs matched by CannotSeekOnItsOwn.
  ADecoder.start_pts = AV_NOPTS_VALUE;
  ADecoder.start_pts_tb = AVRational{0, 1};
  ADecoder.next_pts = 0;
  ADecoder.next_pts_tb = AVRational{0, 1};
  ADecoder.decoder_tid = nullptr;
}

// Stops the decoding thread (its queues are aborted first, so it cannot
// block) and empties its packet queue.
void AbortDecoder(TDecoder &ADecoder, TFrameQueue &AFrames) {
  // A null queue marks a decoder that was never set up or is already destroyed, so closing such a
  // stream does nothing here.
  if (!ADecoder.queue)
    return;
  ADecoder.queue->Abort();
  // Wakes a thread that waits for a free slot in the frame queue; aborting the packet queue alone
  // would leave it there and the wait below would hang.
  AFrames.Signal();
  if (ADecoder.decoder_tid)
    SDL_WaitThread(ADecoder.decoder_tid, nullptr);
  ADecoder.decoder_tid = nullptr;
  ADecoder.queue->Flush();
}

void DestroyDecoder(TDecoder &ADecoder) {
  av_packet_free(&ADecoder.pkt);
  // The context belongs to the core and dies with it, so the borrowed pointer is dropped first.
  // The null queue makes a later AbortDecoder return at once.
  ADecoder.avctx = nullptr;
  ADecoder.core.reset();
  ADecoder.queue = nullptr;
}

// The mask of a native-order layout, 0 for any other (unknown or custom).
int64_t LayoutMaskOf(const AVChannelLayout &ALayout) {
  return ALayout.order == AV_CHANNEL_ORDER_NATIVE ? int64_t(ALayout.u.mask) : 0;
}

// Seconds of a time in ATimeBase, NaN when unknown.
double SecondsOf(int64_t ATime, AVRational ATimeBase) {
  // A pts of 180000 in 1/90000 gives 2.0. NaN instead of a number lets callers test for an unknown
  // time without a reserved value.
  return ATime == AV_NOPTS_VALUE ? NAN : double(ATime) * av_q2d(ATimeBase);
}

// Input formats that can seek neither by search nor by bytes restart their
// audio at the stream's start time after a flush.
bool CannotSeekOnItsOwn(const AVFormatContext *AContext) {
  const AVInputFormat *Format_ = AContext->iformat;
  return (Format_->flags & (AVFMT_NOBINSEARCH | AVFMT_NOGENSEARCH | AVFMT_NO_BYTE_SEEK)) &&
         !Format_->read_seek;
}

// Runs a thread body so that no exception leaves the thread function, which SDL calls from C code.
// A failure is logged and ends this decoding thread alone.
template <typename TBody> int RunDecodingThread(TFFBasePlayer *AOwner, TBody ABody) {
  try {
    return ABody();
  } catch (const std::exception &E) {
    GetLogger()->Log(AOwner, llError, std::string("Decoding thread failed: ") + E.what());
  } catch (...) {
    GetLogger()->Log(AOwner, llError, "Decoding thread failed.");
  }
  return -1;
}

} // namespace

// ---- Opening and closing ------------------------------------------------------------

int TFFBasePlayer::StartDecoder(TVideoState *AState, TDecoder &ADecoder, AVMediaType AType) {
  // Started before the thread exists, so that its first Get does not meet a queue still marked as
  // aborted.
  ADecoder.queue->Start();
  SDL_ThreadFunction Main = &TFFBasePlayer::SubtitleThreadMain;
  if (AType == AVMEDIA_TYPE_AUDIO)
    Main = &TFFBasePlayer::AudioThreadMain;
  else if (AType == AVMEDIA_TYPE_VIDEO)
    Main = &TFFBasePlayer::VideoThreadMain;
  // The three decoding threads share one name.
  ADecoder.decoder_tid = SDL_CreateThread(Main, "decoder", AState);
  // The decoder stays set up without a thread in this case; AbortDecoder skips the wait for a null
  // decoder_tid, so closing the component still works.
  if (!ADecoder.decoder_tid) {
    ReportError(Format("SDL_CreateThread(): %s", SDLErrorText()), false);
    return AVERROR(ENOMEM);
  }
  return 0;
}

// Opens the codec first, then for audio the device, and stores the stream in the state just before
// its decoder starts. An error up to that point leaves the state without the stream; later ones
// have to be undone by CloseStreamComponent.
int TFFBasePlayer::OpenStreamComponent(TVideoState *AState, int AStreamIndex) {
  AVFormatContext *ic = AState->ic;
  if (AStreamIndex < 0 || unsigned(AStreamIndex) >= ic->nb_streams)
    return AVERROR(EINVAL);
  AVStream *St = ic->streams[AStreamIndex];
  const AVMediaType Type = St->codecpar->codec_type;
  if (Type != AVMEDIA_TYPE_AUDIO && Type != AVMEDIA_TYPE_VIDEO && Type != AVMEDIA_TYPE_SUBTITLE)
    return AVERROR(EINVAL);
  // A text subtitle is reported but still opened; SubtitleThread frees its non-bitmap results
  // instead of queueing them.
  if (Type == AVMEDIA_TYPE_SUBTITLE) {
    const AVCodecDescriptor *Descriptor = avcodec_descriptor_get(St->codecpar->codec_id);
    if (Descriptor && !(Descriptor->props & AV_CODEC_PROP_BITMAP_SUB))
      ReportError("Only bitmap based subtitles supported.", false);
  }
  // The choice is remembered before the codec is opened, so it survives a failed open.
  switch (Type) {
  case AVMEDIA_TYPE_AUDIO:
    AState->last_audio_stream = AStreamIndex;
    break;
  case AVMEDIA_TYPE_VIDEO:
    AState->last_video_stream = AStreamIndex;
    break;
  default:
    AState->last_subtitle_stream = AStreamIndex;
    break;
  }
  // Held locally until InitDecoder takes it over, so each early return below frees the codec.
  auto Core = std::make_unique<TStreamDecoder>();
  TDictionary CodecOptions;
  // A copy, so that options added for this decoder do not get into the player's own option set.
  av_dict_copy(CodecOptions.Ref(), FOptions->codec_opts(), 0);
  if (Type == AVMEDIA_TYPE_VIDEO)
    AddDecoderSpeedOptions(St, CodecOptions);
  const std::string &ForcedName = Type == AVMEDIA_TYPE_AUDIO   ? Faudio_codec_name
                                  : Type == AVMEDIA_TYPE_VIDEO ? Fvideo_codec_name
                                                               : Fsubtitle_codec_name;
  const AVCodec *Forced = nullptr;
  // A name that finds no decoder is an error; there is no fall back to the stream's default
  // decoder. An empty name leaves Forced null.
  if (!ForcedName.empty()) {
    Forced = avcodec_find_decoder_by_name(ForcedName.c_str());
    if (!Forced) {
      ReportError(Format("No codec could be found with name \"%s\"", ForcedName.c_str()), false);
      return AVERROR(EINVAL);
    }
  }
  std::string UnusedOption;
  int Ret = Core->Open(ic, AStreamIndex, CodecOptions.Get(), Forced, &UnusedOption);
  if (Ret == AVERROR_DECODER_NOT_FOUND) {
    ReportError(Format("No codec could be found with id %d", int(St->codecpar->codec_id)), false);
    return AVERROR(EINVAL);
  }
  // The core names the option the codec did not take, so the message can point to the misspelt or
  // unsupported one.
  if (Ret == AVERROR_OPTION_NOT_FOUND && !UnusedOption.empty()) {
    ReportError(Format("Option %s not found.", UnusedOption.c_str()), false);
    return Ret;
  }
  if (Ret < 0) {
    ReportError("avcodec_open2() failed.", false);
    return Ret;
  }
  // The new stream still has packets to be read, so an end reached with the former streams no
  // longer counts.
  AState->eof = 0;
  // Undoes the AVDISCARD_ALL set on closing, with which the demuxer may drop this stream's
  // packets.
  St->discard = AVDISCARD_DEFAULT;
  if (Type == AVMEDIA_TYPE_AUDIO) {
    // Needs the opened context for rate, layout and sample format, and must succeed before the
    // decoder is started, since the frames are made to fit the device.
    Ret = OpenAudioComponent(AState, Core->Context());
    if (Ret < 0)
      return Ret;
  }
  switch (Type) {
  case AVMEDIA_TYPE_AUDIO:
    AState->audio_stream = AStreamIndex;
    AState->audio_st = St;
    AState->has_audio = true;
    // In microseconds, with -1 for an unknown length: 480000 in 1/48000 becomes 10000000.
    AState->AudioDuration = St->duration != AV_NOPTS_VALUE
                                ? av_rescale_q(St->duration, St->time_base, AV_TIME_BASE_Q)
                                : -1;
    InitDecoder(AState->auddec, std::move(Core), AState->audioq, AState->continue_read_thread);
    if (CannotSeekOnItsOwn(ic)) {
      AState->auddec.start_pts = St->start_time;
      AState->auddec.start_pts_tb = St->time_base;
    }
    Ret = StartDecoder(AState, AState->auddec, Type);
    // The device was opened paused. It starts once the decoding thread exists, and stays paused
    // when that thread could not be created.
    if (Ret >= 0 && FAudioDeviceID)
      SDL_PauseAudioDevice(FAudioDeviceID, 0);
    break;
  case AVMEDIA_TYPE_VIDEO:
    AState->video_stream = AStreamIndex;
    AState->video_st = St;
    AState->has_video = true;
    InitDecoder(AState->viddec, std::move(Core), AState->videoq, AState->continue_read_thread);
    // The size the codec reports before the first picture; VideoThread replaces it with each
    // decoded frame's own size.
    AState->viddec_width = AState->viddec.avctx->width;
    AState->viddec_height = AState->viddec.avctx->height;
    Ret = StartDecoder(AState, AState->viddec, Type);
    AState->queue_attachments_req = 1;
    break;
  default:
    AState->subtitle_stream = AStreamIndex;
    AState->subtitle_st = St;
    InitDecoder(AState->subdec, std::move(Core), AState->subtitleq, AState->continue_read_thread);
    Ret = StartDecoder(AState, AState->subdec, Type);
    break;
  }
  return Ret;
}

// Closing an index that is out of range, or with no input open, does nothing, so callers may pass
// -1 for a stream that is not there.
void TFFBasePlayer::CloseStreamComponent(TVideoState *AState, int AStreamIndex) {
  AVFormatContext *ic = AState->ic;
  if (!ic || AStreamIndex < 0 || unsigned(AStreamIndex) >= ic->nb_streams)
    return;
  AVStream *St = ic->streams[AStreamIndex];
  switch (St->codecpar->codec_type) {
  case AVMEDIA_TYPE_AUDIO:
    // Order matters here: aborting the queue makes a waiting audio callback give up, and closing
    // the device waits for it to return. Just then may the converter and buffers it uses be freed.
    AbortDecoder(AState->auddec, AState->sampq);
    CloseAudioOutput();
    DestroyDecoder(AState->auddec);
    AState->swr_ctx.reset();
    AState->audio_buf1.reset();
    AState->audio_buf1_size = 0;
    AState->audio_buf2.reset();
    AState->audio_buf2_size = 0;
    // It may point into one of the freed buffers or into a queued frame, so it must not outlive
    // them.
    AState->audio_buf = nullptr;
    {
      // The filter pointers belong to the graph, so they are cleared together with it under the
      // lock that other users of the graph take.
      std::lock_guard<std::mutex> Guard(AState->filter_graph_lock);
      AState->in_audio_filter = AState->out_audio_filter = nullptr;
      AState->agraph.reset();
    }
    if (AState->soundtouch && soundtouch_destroyInstance)
      soundtouch_destroyInstance(AState->soundtouch);
    AState->soundtouch = nullptr;
    if (AState->rdft)
      av_rdft_end(AState->rdft);
    AState->rdft = nullptr;
    av_freep(&AState->rdft_data);
    AState->rdft_bits = 0;
    AState->has_audio = false;
    AState->audio_st = nullptr;
    AState->audio_stream = -1;
    AState->AudioDuration = -1;
    break;
  case AVMEDIA_TYPE_VIDEO:
    AbortDecoder(AState->viddec, AState->pictq);
    DestroyDecoder(AState->viddec);
    AState->has_video = false;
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
  // Lets the demuxer drop the stream's packets until OpenStreamComponent turns them on again.
  St->discard = AVDISCARD_ALL;
}

void TFFBasePlayer::AddDecoderSpeedOptions(const AVStream *AStream, TDictionary &AOptions) {
  int LowRes = Flowres;
  const AVCodec *Codec = avcodec_find_decoder(AStream->codecpar->codec_id);
  // Clamped with a warning instead of failing: a setting of 5 with a decoder maximum of 3 becomes
  // 3. A result of 0 adds no option.
  if (Codec && LowRes > Codec->max_lowres) {
    Log(llWarning, Format("The maximum value for lowres supported by the decoder is %d",
                          int(Codec->max_lowres)));
    LowRes = Codec->max_lowres;
  }
  if (LowRes > 0)
    av_dict_set_int(AOptions.Ref(), "lowres", LowRes, 0);
  // Appending keeps flags2 values that were already among the copied options; a plain set would
  // replace them.
  if (Ffast)
    av_dict_set(AOptions.Ref(), "flags2", "+fast", AV_DICT_APPEND);
}

// Finds the format the sound will have, opens the device as close to it as possible and resets the
// output and synchronisation fields. The hardware buffer size, the device format and audio_src are
// valid for the callback once this returns 0.
int TFFBasePlayer::OpenAudioComponent(TVideoState *AState, AVCodecContext *AContext) {
  TVideoState *is = AState;
  TAudioParams Wanted;
  // Without filters the decoder's own format goes to the device.
  if (FDisableAudioFilter) {
    Wanted.freq = AContext->sample_rate;
    Wanted.channels = AContext->ch_layout.nb_channels;
    Wanted.channel_layout = LayoutMaskOf(AContext->ch_layout);
  } else {
    TAudioParams &Src = is->audio_filter_src;
    Src.freq = AContext->sample_rate;
    Src.channels = AContext->ch_layout.nb_channels;
    Src.channel_layout = LayoutMaskOf(AContext->ch_layout);
    Src.fmt = AContext->sample_fmt;
    // The graph is built before the device is open, to learn from its sink which rate and layout
    // will come out. The source format is stored first, as the graph is configured from it.
    const int Ret = ConfigureAudioFilters(is, AudioFilters(), false);
    if (Ret < 0)
      return Ret;
    std::lock_guard<std::mutex> Guard(is->filter_graph_lock);
    AVFilterContext *Sink = is->out_audio_filter;
    AVChannelLayout Layout{};
    av_buffersink_get_ch_layout(Sink, &Layout);
    Wanted.freq = av_buffersink_get_sample_rate(Sink);
    Wanted.channels = Layout.nb_channels;
    Wanted.channel_layout = LayoutMaskOf(Layout);
    av_channel_layout_uninit(&Layout);
  }
  int HardwareBufferSize = -1;
  {
    TSDLLoader &Loader = SDLLoader();
    // The loader stays locked while the device is opened. An exception unlocks it before going on,
    // or the next user would wait forever.
    Loader.Lock();
    try {
      HardwareBufferSize =
          OpenAudioOutput(is, Wanted.channel_layout, Wanted.channels, Wanted.freq, is->audio_tgt);
    } catch (...) {
      Loader.Unlock();
      throw;
    }
    Loader.Unlock();
  }
  // No device means no audio component, so the graph built above is dropped; the core is freed by
  // the caller's early return.
  if (HardwareBufferSize < 0) {
    std::lock_guard<std::mutex> Guard(is->filter_graph_lock);
    is->in_audio_filter = is->out_audio_filter = nullptr;
    is->agraph.reset();
    return HardwareBufferSize;
  }
  is->audio_hw_buf_size = HardwareBufferSize;
  // Starting equal to the device format lets ResampleAudioFrame pass matching frames on without a
  // converter.
  is->audio_src = is->audio_tgt;
  is->audio_buf_size = 0;
  is->audio_buf_index = 0;
  // A weight whose power AudioDiffAvgNb is 0.01: after that many measurements an old difference
  // counts for 1 %. With 20 steps it would be about 0.794.
  is->audio_diff_avg_coef = std::exp(std::log(0.01) / AudioDiffAvgNb);
  is->audio_diff_avg_count = 0;
  // The play time of one device buffer in seconds, such as 8192 / 192000 = 0.043. Sound goes out
  // in such pieces, so smaller clock differences cannot be measured reliably.
  is->audio_diff_threshold = double(is->audio_hw_buf_size) / is->audio_tgt.bytes_per_sec;
  return 0;
}

// ---- Decoding ----------------------------------------------------------------------

int TFFBasePlayer::DecodeFrame(TVideoState *AState, TDecoder &ADecoder, AVFrame *AFrame,
                               AVSubtitle *ASubtitle) {
  // Returns 1 with a frame or subtitle, 0 when the stream has ended for the current serial, and -1
  // on abort. Output is taken from the codec before another packet is fed, as a codec may refuse
  // input while its output is full.
  for (;;) {
    // After a serial change the codec's remaining output belongs to the old position and is not
    // taken. Subtitles skip this part, because their decoding call takes the packet and gives the
    // result in one step.
    if (!ASubtitle && ADecoder.queue->serial == ADecoder.pkt_serial) {
      for (;;) {
        if (ADecoder.queue->abort_request)
          return -1;
        const int Ret = ADecoder.core->ReceiveFrame(AFrame);
        if (Ret == AVERROR_EOF) {
          // Storing the serial shows that this run of data is fully decoded, while a later serial
          // is not. The flush lets the ended codec accept packets again.
          ADecoder.finished = ADecoder.pkt_serial;
          ADecoder.core->Flush();
          return 0;
        }
        if (Ret == 1) {
          StampFrameTime(ADecoder, AFrame);
          return 1;
        }
        // A draining codec has no packets to come: it is asked again until
        // it ends (the core ends it once its error budget is spent).
        if (Ret < 0 && ADecoder.core->State() == TStreamDecoder::dsDraining)
          continue;
        // 0: the codec wants a packet; a decode error is counted by the
        // core and decoding goes on with the next packet.
        break;
      }
    }

    // The next packet of the current serial; older ones are dropped.
    AVPacket *Packet = ADecoder.pkt;
    bool Flush = false;
    for (;;) {
      // An empty queue wakes the waiting reader before Get blocks for the next packet.
      if (ADecoder.queue->nb_packets == 0)
        SDL_CondSignal(ADecoder.empty_queue_cond);
      // A packet kept back by DecodeSubtitlePacket is used again without reading the queue, and
      // pkt_serial still describes it.
      if (ADecoder.packet_pending) {
        ADecoder.packet_pending = 0;
        Flush = false;
      } else if (ADecoder.queue->Get(Packet, true, &ADecoder.pkt_serial, &Flush) < 0) {
        return -1;
      }
      // Compared after Get, since the queue may have moved to a new serial while this thread
      // waited.
      if (ADecoder.queue->serial == ADecoder.pkt_serial)
        break;
      av_packet_unref(Packet);
    }

    // The queue reports a flush, which comes with a new serial. The codec's references and the
    // predicted audio time belong to the old position, so both are reset before decoding goes on.
    if (Flush) {
      ADecoder.core->Flush();
      ADecoder.finished = 0;
      ADecoder.next_pts = ADecoder.start_pts;
      ADecoder.next_pts_tb = ADecoder.start_pts_tb;
      // AfterPicture waits for this together with seek_done, so a picture from before the flush
      // does not count as the seek's result.
      AState->seek_flushed = 1;
      continue;
    }
    // Worked out before decoding, because DecodeSubtitlePacket may unref the packet and make every
    // packet look empty.
    const bool EndOfStream = !Packet->data && Packet->size == 0;
    if (ASubtitle) {
      const int Ret = DecodeSubtitlePacket(ADecoder, ASubtitle);
      if (EndOfStream)
        ReportPositionAtEndOfStream(AState);
      // EAGAIN stands for a packet without a subtitle, so the loop fetches another one; 1 and 0 go
      // to the caller.
      if (Ret != AVERROR(EAGAIN))
        return Ret;
      continue;
    }
    if (EndOfStream) {
      // The reader's end-of-stream signal: the codec gives out what it holds.
      ADecoder.core->StartDrain();
      av_packet_unref(Packet);
      ReportPositionAtEndOfStream(AState);
      continue;
    }
    if (ADecoder.core->SendPacket(Packet) == 1)
      // The core keeps the packet and sends it once output was taken.
      av_log(ADecoder.avctx, AV_LOG_ERROR,
             "Receive_frame and send_packet both returned EAGAIN, which is an API violation.\n");
    av_packet_unref(Packet);
  }
}

// The display stops reporting once the pictures run out; the end of the
// stream is where the last position still has to reach the application.
void TFFBasePlayer::ReportPositionAtEndOfStream(TVideoState *AState) {
  // Once the end event is done, no further position is reported.
  if (AState && !AState->EndEventDone)
    ReportPosition(AState);
}

void TFFBasePlayer::StampFrameTime(TDecoder &ADecoder, AVFrame *AFrame) {
  if (ADecoder.avctx->codec_type == AVMEDIA_TYPE_VIDEO) {
    // -1 takes FFmpeg's best estimate and 0 the packet's decoding time; any other value leaves the
    // frame's own pts. Picture times stay in the stream's time base.
    if (Fdecoder_reorder_pts == -1)
      AFrame->pts = AFrame->best_effort_timestamp;
    else if (Fdecoder_reorder_pts == 0)
      AFrame->pts = AFrame->pkt_dts;
    return;
  }
  if (ADecoder.avctx->codec_type != AVMEDIA_TYPE_AUDIO || AFrame->sample_rate <= 0)
    return;
  // Audio times become sample counts. A pts of 180000 in 1/90000 at 48000 Hz becomes 96000, and
  // with 1024 samples the next frame is expected at 97024.
  const AVRational SampleBase{1, AFrame->sample_rate};
  if (AFrame->pts != AV_NOPTS_VALUE)
    AFrame->pts = av_rescale_q(AFrame->pts, ADecoder.avctx->pkt_timebase, SampleBase);
  else if (ADecoder.next_pts != AV_NOPTS_VALUE)
    AFrame->pts = av_rescale_q(ADecoder.next_pts, ADecoder.next_pts_tb, SampleBase);
  if (AFrame->pts != AV_NOPTS_VALUE) {
    ADecoder.next_pts = AFrame->pts + AFrame->nb_samples;
    ADecoder.next_pts_tb = SampleBase;
  }
}

// Translates the old subtitle call into DecodeFrame's results: 1 for a subtitle, 0 for the end,
// and EAGAIN for a packet that failed or gave nothing.
int TFFBasePlayer::DecodeSubtitlePacket(TDecoder &ADecoder, AVSubtitle *ASubtitle) {
  AVPacket *Packet = ADecoder.pkt;
  int Got = 0;
  const int Ret = avcodec_decode_subtitle2(ADecoder.avctx, ASubtitle, &Got, Packet);
  const bool Empty = !Packet->data;
  // The packet is not unreferenced on this path, as packet_pending makes DecodeFrame pass the same
  // one in again.
  if (Ret >= 0 && Got && Empty) {
    // A draining decoder may hold more: ask again with the same empty packet.
    ADecoder.packet_pending = 1;
    return 1;
  }
  av_packet_unref(Packet);
  if (Ret < 0 || (!Got && !Empty))
    return AVERROR(EAGAIN);
  if (Got)
    return 1;
  // An empty packet that yields nothing more means the decoder is drained. It is marked finished
  // and flushed, so it can be used again after a seek.
  ADecoder.finished = ADecoder.pkt_serial;
  ADecoder.core->Flush();
  return 0;
}

// ---- Video decoding thread -----------------------------------------------------------

int TFFBasePlayer::VideoThreadMain(void *AState) {
  auto *State = static_cast<TVideoState *>(AState);
  return RunDecodingThread(State->Owner, [State] { return State->Owner->VideoThread(State); });
}

// Drops a late picture before it costs filtering and queue space; true means the caller has to
// discard the frame.
bool TFFBasePlayer::DropEarlyPicture(TVideoState *AState, double APts) {
  TVideoState *is = AState;
  // Positive always allows dropping and 0 never does. A negative value allows it while another
  // clock leads and the player is not stepping frame by frame.
  const bool Dropping =
      Fframedrop > 0 ||
      (Fframedrop != 0 && is->GetMasterSyncType() != AV_SYNC_VIDEO_MASTER && !is->step);
  if (!Dropping || std::isnan(APts))
    return false;
  const double Diff = APts - is->GetMasterClock();
  // A picture due at 10.01 with the clock at 10.00 and a filter delay of 0.02 comes to -0.01 and
  // is dropped. It is kept when the difference is too large to trust, when the video clock still
  // has another serial, or when no further packet is waiting to replace it.
  if (std::isnan(Diff) || std::fabs(Diff) >= NoSyncThreshold ||
      Diff - is->frame_last_filter_delay >= 0 || is->viddec.pkt_serial != is->vidclk.serial ||
      is->videoq.nb_packets == 0)
    return false;
  ++is->frame_drops_early;
  return true;
}

void TFFBasePlayer::AfterPicture(TVideoState *AState) {
  TVideoState *is = AState;
  // Both marks are needed: the seek was carried out and the decoder passed its flush. Moving
  // seek_paused to 2 ends the exception that let one picture through while paused.
  if (is->seek_done && is->seek_flushed) {
    is->seek_done = 0;
    is->seek_paused = 2;
  }
  FPictureEvent.SetEvent();
  // A request that is still waiting keeps the seeking state on, so a quick series of seeks does
  // not show its end too early.
  if (FSeeking && !is->seek_req)
    FSeeking = false;
  if (is->open_paused) {
    // Before the playback has started its play thread posts this pause,
    // after psPlay.
    if (++is->open_paused == 2 && is->playback_started && !is->open_pause_posted.exchange(1))
      PostState(psPause);
  }
}

// What the video thread's graph was built for. The thread owns the graph;
// the state's FilterGraph lends it to filter commands under the graph lock.
struct TFFBasePlayer::TVideoGraphState {
  TFilterGraphPtr Graph;
  bool Built = false;
  int Width = 0;
  int Height = 0;
  // Matches no pixel format, not even AV_PIX_FMT_NONE, which is -1.
  int Format = -2;
  int Serial = -1;
  // The value of FVideoGraphSettings at the last build; a different one makes the next frame
  // rebuild the graph.
  unsigned Settings = 0;
  std::string Filters;
  AVRational FrameRate{0, 1};
};

// Decodes, drops, filters and queues pictures until the queue is aborted or a step fails. The end
// of the stream does not end the thread: it goes on waiting, since a seek may bring new packets.
int TFFBasePlayer::VideoThread(TVideoState *AState) {
  TVideoState *is = AState;
  TFramePtr Frame(av_frame_alloc());
  if (!Frame)
    return AVERROR(ENOMEM);
  const AVRational TimeBase = is->video_st->time_base;
  const AVRational FrameRate = av_guess_frame_rate(is->ic, is->video_st, nullptr);
  // The frame rate turned round: 25/1 gives 0.04 s, and an unknown rate gives 0.
  const double Duration =
      FrameRate.num && FrameRate.den ? av_q2d(AVRational{FrameRate.den, FrameRate.num}) : 0;
  TVideoGraphState Graph;
  Graph.FrameRate = FrameRate;
  // The graph goes with the thread; commands must not reach it afterwards.
  struct TGraphRelease {
    TVideoState *State;
    // This object is declared after the graph, so it is destroyed before it: the shared pointers
    // are cleared while the graph still exists.
    ~TGraphRelease() {
      std::lock_guard<std::mutex> Guard(State->filter_graph_lock);
      State->FilterGraph = nullptr;
      State->in_video_filter = State->out_video_filter = nullptr;
    }
  } Release{is};
  for (;;) {
    const int Ret = DecodeFrame(is, is->viddec, Frame.get(), nullptr);
    if (Ret < 0)
      break;
    if (Ret == 0)
      continue;
    // Combines the frame's aspect ratio with the container's, so the picture carries the result
    // into the filters and the queue.
    Frame->sample_aspect_ratio = av_guess_sample_aspect_ratio(is->ic, is->video_st, Frame.get());
    is->viddec_width = Frame->width;
    is->viddec_height = Frame->height;
    const double Pts = SecondsOf(Frame->pts, TimeBase);
    // Tested ahead of the filter graph, so a picture that is too late costs no filtering.
    if (DropEarlyPicture(is, Pts)) {
      av_frame_unref(Frame.get());
      continue;
    }
    if (!FDisableVideoFilter) {
      if (!FilterPicture(is, Graph, Frame.get()))
        break;
      continue;
    }
    const int Queued =
        QueuePicture(is, Frame.get(), Pts, Duration, Frame->pkt_pos, is->viddec.pkt_serial);
    av_frame_unref(Frame.get());
    if (Queued < 0)
      break;
    AfterPicture(is);
  }
  return 0;
}

// Called for each picture, but it does work just when the size, pixel format, filter text,
// settings or, if so configured, the serial differ from the last build. False ends the video
// thread.
bool TFFBasePlayer::RebuildVideoGraph(TVideoState *AState, TVideoGraphState &AGraph,
                                      const AVFrame *AFrame) {
  TVideoState *is = AState;
  // Texts and settings are read once and these same values are stored below. A change made during
  // the build therefore still differs at the next picture and causes another rebuild.
  const std::string Filters = VideoFilters();
  const int Serial = is->viddec.pkt_serial;
  const unsigned Settings = FVideoGraphSettings;
  const bool Changed = !AGraph.Built || AGraph.Settings != Settings ||
                       AGraph.Width != AFrame->width || AGraph.Height != AFrame->height ||
                       AGraph.Format != AFrame->format || AGraph.Filters != Filters ||
                       (FResetFilterAfterSeeking && AGraph.Serial != Serial);
  if (!Changed)
    return true;
  if (AGraph.Built) {
    const char *OldFormat = av_get_pix_fmt_name(static_cast<AVPixelFormat>(AGraph.Format));
    const char *NewFormat = av_get_pix_fmt_name(static_cast<AVPixelFormat>(AFrame->format));
    Log(llInfo, Format("Video frame changed from size:%dx%d format:%s serial:%d to "
                       "size:%dx%d format:%s serial:%d",
                       AGraph.Width, AGraph.Height, OldFormat ? OldFormat : "none", AGraph.Serial,
                       AFrame->width, AFrame->height, NewFormat ? NewFormat : "none", Serial));
  }
  // Held for the whole rebuild, so a filter command finds either no graph or a complete one. The
  // shared pointers are cleared before the reset frees the old graph they point into.
  std::lock_guard<std::mutex> Guard(is->filter_graph_lock);
  is->FilterGraph = nullptr;
  is->in_video_filter = is->out_video_filter = nullptr;
  AGraph.Graph.reset(avfilter_graph_alloc());
  int Ret = AGraph.Graph ? 0 : AVERROR(ENOMEM);
  if (Ret >= 0)
    Ret = ConfigureVideoFilters(is, AGraph.Graph.get(), Filters, AFrame);
  if (Ret < 0) {
    is->in_video_filter = is->out_video_filter = nullptr;
    AGraph.Graph.reset();
    // A graph that cannot be built would fail for the following pictures too, so the playback is
    // asked to stop.
    PostStreamAbort();
    Log(llError, GetErrorText(Ret, "configure_video_filters() failed"));
    return false;
  }
  is->FilterGraph = AGraph.Graph.get();
  AGraph.Built = true;
  AGraph.Width = AFrame->width;
  AGraph.Height = AFrame->height;
  AGraph.Format = AFrame->format;
  AGraph.Serial = Serial;
  AGraph.Filters = Filters;
  AGraph.Settings = Settings;
  // Filters may change the frame rate, so the durations of filtered pictures follow the sink
  // rather than the stream.
  AGraph.FrameRate = av_buffersink_get_frame_rate(is->out_video_filter);
  return true;
}

bool TFFBasePlayer::FilterPicture(TVideoState *AState, TVideoGraphState &AGraph, AVFrame *AFrame) {
  TVideoState *is = AState;
  if (!RebuildVideoGraph(is, AGraph, AFrame))
    return false;
  {
    std::lock_guard<std::mutex> Guard(is->filter_graph_lock);
    // The graph takes over the frame's references and leaves AFrame empty, which is why the same
    // frame can receive the output below.
    if (av_buffersrc_add_frame(is->in_video_filter, AFrame) < 0)
      return false;
  }
  const double Duration = AGraph.FrameRate.num && AGraph.FrameRate.den
                              ? av_q2d(AVRational{AGraph.FrameRate.den, AGraph.FrameRate.num})
                              : 0;
  // One input may give no picture, one or several, so the sink is read until it has nothing more.
  for (;;) {
    is->frame_last_returned_time = NowSeconds();
    AVRational TimeBase{0, 1};
    int Ret = 0;
    {
      // The lock is not held while the picture queue may block.
      std::lock_guard<std::mutex> Guard(is->filter_graph_lock);
      Ret = av_buffersink_get_frame_flags(is->out_video_filter, AFrame, 0);
      TimeBase = av_buffersink_get_time_base(is->out_video_filter);
    }
    // Waiting for more input is the normal way out and counts as success; the sink's end also
    // marks the decoder as finished for this serial.
    if (Ret < 0) {
      if (Ret == AVERROR_EOF)
        is->viddec.finished = is->viddec.pkt_serial;
      return true;
    }
    // The time spent on fetching this picture, which DropEarlyPicture subtracts when it judges
    // whether the next one is late.
    is->frame_last_filter_delay = NowSeconds() - is->frame_last_returned_time;
    // A delay beyond a second is a stall, not the graph's cost.
    if (std::fabs(is->frame_last_filter_delay) > 1.0)
      is->frame_last_filter_delay = 0;
    // Uses the sink's time base, which a filter may have changed from that of the stream.
    const double Pts = SecondsOf(AFrame->pts, TimeBase);
    const int Queued =
        QueuePicture(is, AFrame, Pts, Duration, AFrame->pkt_pos, is->viddec.pkt_serial);
    av_frame_unref(AFrame);
    if (Queued < 0)
      return false;
    AfterPicture(is);
  }
}

int TFFBasePlayer::QueuePicture(TVideoState *AState, AVFrame *AFrame, double APts, double ADuration,
                                int64_t APos, int ASerial) {
  // May wait for a free slot; null means the queue was aborted, and the frame then stays with the
  // caller.
  TFFFrame *Slot = AState->pictq.PeekWritable();
  if (!Slot)
    return -1;
  // The properties are copied first, because av_frame_move_ref leaves AFrame reset. Push comes
  // last and makes the finished slot visible to the reader.
  Slot->sar = AFrame->sample_aspect_ratio;
  Slot->uploaded = 0;
  Slot->width = AFrame->width;
  Slot->height = AFrame->height;
  Slot->format = AFrame->format;
  Slot->pts = APts;
  Slot->duration = ADuration;
  Slot->pos = APos;
  Slot->serial = ASerial;
  av_frame_move_ref(Slot->frame, AFrame);
  AState->pictq.Push();
  return 0;
}

// ---- Audio decoding thread ------------------------------------------------------------

int TFFBasePlayer::AudioThreadMain(void *AState) {
  auto *State = static_cast<TVideoState *>(AState);
  return RunDecodingThread(State->Owner, [State] { return State->Owner->AudioThread(State); });
}

int TFFBasePlayer::QueueAudioFrame(TVideoState *AState, AVFrame *AFrame, AVRational ATimeBase) {
  TFFFrame *Slot = AState->sampq.PeekWritable();
  if (!Slot)
    return -1;
  Slot->pts = SecondsOf(AFrame->pts, ATimeBase);
  Slot->pos = AFrame->pkt_pos;
  // NextAudioFrame compares this with the packet queue's serial to skip sound from before a flush.
  Slot->serial = AState->auddec.pkt_serial;
  // 1024 samples at 48000 Hz last 0.0213 s; an unknown rate gives 0 instead of a division by zero.
  Slot->duration = AFrame->sample_rate > 0 ? double(AFrame->nb_samples) / AFrame->sample_rate : 0;
  av_frame_move_ref(Slot->frame, AFrame);
  AState->sampq.Push();
  return 0;
}

// Decodes and queues sound until an abort or a failure. The end of the stream leaves the thread
// waiting for the packets of a later seek.
int TFFBasePlayer::AudioThread(TVideoState *AState) {
  TVideoState *is = AState;
  TFramePtr Frame(av_frame_alloc());
  if (!Frame)
    return AVERROR(ENOMEM);
  int Serial = -1;
  for (;;) {
    const int Ret = DecodeFrame(is, is->auddec, Frame.get(), nullptr);
    if (Ret < 0)
      break;
    if (Ret == 0)
      continue;
    if (FDisableAudioFilter) {
      // StampFrameTime has already converted the pts to samples, so one sample is the right time
      // base here; filtered frames use the sink's.
      if (QueueAudioFrame(is, Frame.get(), AVRational{1, Frame->sample_rate}) < 0)
        break;
      continue;
    }
    if (!FilterAudioFrame(is, Serial, Frame.get()))
      break;
  }
  // The graph is dropped as the thread ends, under the lock so that no other thread is using it at
  // that moment.
  std::lock_guard<std::mutex> Guard(is->filter_graph_lock);
  is->in_audio_filter = is->out_audio_filter = nullptr;
  is->agraph.reset();
  return 0;
}

namespace {

// Whether frames of these formats can share one graph: two mono streams
// only need the same sample type, planar or not.
bool SameAudioFormat(AVSampleFormat AFormat1, int AChannels1, AVSampleFormat AFormat2,
                     int AChannels2) {
  if (AChannels1 == 1 && AChannels2 == 1)
    return av_get_packed_sample_fmt(AFormat1) == av_get_packed_sample_fmt(AFormat2);
  return AFormat1 == AFormat2 && AChannels1 == AChannels2;
}

// A mask of 0 is shown as the default layout for the count, so the log line has a text even for an
// unknown layout.
std::string LayoutText(int64_t AMask, int AChannels) {
  AVChannelLayout Layout{};
  if (AMask)
    av_channel_layout_from_mask(&Layout, uint64_t(AMask));
  else
    av_channel_layout_default(&Layout, AChannels);
  char Text[128] = {0};
  av_channel_layout_describe(&Layout, Text, sizeof(Text));
  av_channel_layout_uninit(&Layout);
  return Text;
}

// An unknown format has a null name, which must not reach a %s.
const char *SampleFormatName(AVSampleFormat AFormat) {
  const char *Name = av_get_sample_fmt_name(AFormat);
  return Name ? Name : "none";
}

} // namespace

// Sends one frame through the graph and queues what comes out, rebuilding the graph first if the
// input format changed. False ends the audio thread.
bool TFFBasePlayer::FilterAudioFrame(TVideoState *AState, int &ARememberedSerial, AVFrame *AFrame) {
  TVideoState *is = AState;
  TAudioParams &Src = is->audio_filter_src;
  const auto Format_ = static_cast<AVSampleFormat>(AFrame->format);
  const int Channels = AFrame->ch_layout.nb_channels;
  const int64_t Layout = LayoutMaskOf(AFrame->ch_layout);
  const int Serial = is->auddec.pkt_serial;
  // The remembered serial starts at -1, so with FResetFilterAfterSeeking set the first frame
  // rebuilds the graph as well.
  const bool Reconfigure = !SameAudioFormat(Src.fmt, Src.channels, Format_, Channels) ||
                           Src.channel_layout != Layout || Src.freq != AFrame->sample_rate ||
                           (FResetFilterAfterSeeking && ARememberedSerial != Serial);
  if (Reconfigure) {
    Log(llDebug,
        Format("Audio frame changed from rate:%d ch:%d fmt:%s layout:%s serial:%d to rate:%d "
               "ch:%d fmt:%s layout:%s serial:%d",
               Src.freq, Src.channels, SampleFormatName(Src.fmt),
               LayoutText(Src.channel_layout, Src.channels).c_str(), ARememberedSerial,
               AFrame->sample_rate, Channels, SampleFormatName(Format_),
               LayoutText(Layout, Channels).c_str(), Serial));
    // Updated before the rebuild, as the new graph is configured from these fields; afterwards
    // equal frames pass without another rebuild.
    Src.fmt = Format_;
    Src.channels = Channels;
    Src.channel_layout = Layout;
    Src.freq = AFrame->sample_rate;
    ARememberedSerial = Serial;
    if (ConfigureAudioFilters(is, AudioFilters(), true) < 0)
      return false;
  }
  {
    std::lock_guard<std::mutex> Guard(is->filter_graph_lock);
    if (!is->in_audio_filter || av_buffersrc_add_frame(is->in_audio_filter, AFrame) < 0)
      return false;
  }
  for (;;) {
    AVRational TimeBase{0, 1};
    int Ret = 0;
    {
      // Released before the frame is queued: QueueAudioFrame may block on a full queue, and others
      // must still be able to take the lock.
      std::lock_guard<std::mutex> Guard(is->filter_graph_lock);
      Ret = av_buffersink_get_frame_flags(is->out_audio_filter, AFrame, 0);
      TimeBase = av_buffersink_get_time_base(is->out_audio_filter);
    }
    if (Ret < 0) {
      if (Ret == AVERROR_EOF)
        is->auddec.finished = is->auddec.pkt_serial;
      return true;
    }
    if (QueueAudioFrame(is, AFrame, TimeBase) < 0)
      return false;
    // A flush during the loop makes the remaining output stale, so the thread goes back to
    // DecodeFrame for the new data.
    if (is->audioq.serial != is->auddec.pkt_serial)
      return true;
  }
}

// ---- Subtitle decoding thread -----------------------------------------------------------

int TFFBasePlayer::SubtitleThreadMain(void *AState) {
  auto *State = static_cast<TVideoState *>(AState);
  return RunDecodingThread(State->Owner, [State] { return State->Owner->SubtitleThread(State); });
}

// The slot is taken before decoding because the subtitle is written straight into it. Until Push
// it stays unpublished, so a round that gives nothing can use it again.
int TFFBasePlayer::SubtitleThread(TVideoState *AState) {
  TVideoState *is = AState;
  for (;;) {
    TFFFrame *Slot = is->subpq.PeekWritable();
    if (!Slot)
      return 0;
    const int Ret = DecodeFrame(is, is->subdec, nullptr, &Slot->sub);
    if (Ret < 0)
      return 0;
    if (Ret == 0)
      continue;
    // Format 0 is a bitmap. Text results are freed here, as the slot is about to be reused and
    // would leak them.
    if (Slot->sub.format != 0) {
      avsubtitle_free(&Slot->sub);
      continue;
    }
    // Subtitle times are in microseconds: 2500000 becomes 2.5. An unknown time becomes 0 here, not
    // NaN as for pictures and sound.
    Slot->pts = Slot->sub.pts != AV_NOPTS_VALUE ? double(Slot->sub.pts) / AV_TIME_BASE : 0;
    Slot->serial = is->subdec.pkt_serial;
    Slot->width = is->subdec.avctx->width;
    Slot->height = is->subdec.avctx->height;
    Slot->uploaded = 0;
    is->subpq.Push();
  }
}

} // namespace ostrelix
