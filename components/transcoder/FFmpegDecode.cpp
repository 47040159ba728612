// Decoding of a run: audio, video and subtitle packets through their
// decoders, decoded frames into the filter graphs, subtitles drawn on video.
//
// The engine decodes with avcodec_send_packet/avcodec_receive_frame itself
// rather than through the shared decoding core of FFUtils.h: its decoder
// context belongs to the input stream record, each call takes at most one
// frame (the main loop asks again while frames come), and errors are
// counted per run against -max_error_rate instead of a per-decoder budget.
//
// Threads: the thread that runs the conversion only.
#include <cerrno>
#include <climits>
#include <cstring>

#include "FFmpeg.h"
#include "FFmpegFilterThread.h"

namespace ostrelix {

namespace {

const int ENOMEM_CODE = AVERROR(ENOMEM);

// Draws a palette-indexed subtitle bitmap onto a 32-bit canvas.
void DrawSubtitleRect(AVFrame *ACanvas, const AVSubtitleRect *ARect) {
  // Text and ASS rectangles carry no pixels to copy, so they are skipped with a warning and the
  // rest of the subtitle is still drawn.
  if (ARect->type != SUBTITLE_BITMAP) {
    av_log(nullptr, AV_LOG_WARNING, "sub2video: non-bitmap subtitle\n");
    return;
  }
  // A rectangle that leaves the canvas is dropped whole, not clipped, because the copy below has
  // no bounds checks of its own. On a canvas 720 wide, x = 700 with w = 40 ends at 740 and is
  // refused; w = 20 ends exactly at 720 and is drawn.
  if (ARect->x < 0 || ARect->y < 0 || ARect->x + ARect->w > ACanvas->width ||
      ARect->y + ARect->h > ACanvas->height) {
    av_log(nullptr, AV_LOG_WARNING, "sub2video: rectangle (%d %d %d %d) overflowing %d %d\n",
           ARect->x, ARect->y, ARect->w, ARect->h, ACanvas->width, ACanvas->height);
    return;
  }
  // Palette entries are copied as whole 32-bit words without blending, so the canvas format must
  // match their byte layout, and where rectangles overlap the one drawn last wins.
  const uint32_t *Palette = reinterpret_cast<const uint32_t *>(ARect->data[1]);
  for (int Y = 0; Y < ARect->h; ++Y) {
    const uint8_t *Source = ARect->data[0] + Y * ARect->linesize[0];
    // Four bytes per pixel: with x = 10, y = 2 and a canvas line of 2880 bytes, the first row
    // starts at byte 2 * 2880 + 40 = 5800.
    uint32_t *Target = reinterpret_cast<uint32_t *>(
        ACanvas->data[0] + (ARect->y + Y) * ACanvas->linesize[0] + ARect->x * 4);
    for (int X = 0; X < ARect->w; ++X)
      Target[X] = Palette[Source[X]];
  }
}

} // namespace

// ---- One decode -------------------------------------------------------------------------

bool TCustomFFmpeg::AllocDecodeFrames(TInputStream &ist) {
  // Both frames are created on first use and then reused for the life of the stream record, so
  // whoever fills them must unreference them before the next round. If either allocation fails the
  // answer is false, and a later call tries only the missing one again.
  if (!ist.decoded_frame)
    ist.decoded_frame.reset(av_frame_alloc());
  if (!ist.filter_frame)
    ist.filter_frame.reset(av_frame_alloc());
  return ist.decoded_frame && ist.filter_frame;
}

// Zero means either a frame or a need for more input; AGotOutput tells the two apart. AVERROR_EOF
// says the decoder is fully drained, and other negative values are decoding errors.
int TCustomFFmpeg::DecodeFrame(TInputStream &ist, AVPacket *APacket, bool &AGotOutput) {
  AGotOutput = false;
  AVCodecContext *Dec = ist.dec_ctx.get();
  // A null packet skips the sending and only asks for a further frame of what was sent before.
  if (APacket) {
    // An empty packet here is the end of the input: the decoder drains.
    const int Ret = avcodec_send_packet(Dec, APacket->size ? APacket : nullptr);
    // Once draining has begun, a repeated drain request answers AVERROR_EOF although frames may
    // still be waiting, so that code must not stop the receive below.
    if (Ret < 0 && Ret != AVERROR_EOF)
      return Ret;
  }
  const int Ret = avcodec_receive_frame(Dec, ist.decoded_frame.get());
  // The decoder wants more input before it can give a frame: an ordinary outcome, reported as
  // success without output.
  if (Ret == AVERROR(EAGAIN))
    return 0;
  if (Ret < 0)
    return Ret;
  AGotOutput = true;
  return 0;
}

void TCustomFFmpeg::CheckDecodeResult(TInputStream &ist, bool AGotOutput, int AResult,
                                      const char *AMedia) {
  // Slot 0 counts outputs and slot 1 errors, the two figures CheckDecodeErrorRate compares. A call
  // that merely consumed input counts in neither.
  if (AGotOutput || AResult < 0)
    ++FDecodeState.decode_error_stat[AResult < 0 ? 1 : 0];
  if (AResult < 0 && Fexit_on_error)
    FatalError(Format("decode %s error", AMedia));
  // Subtitles come without a frame.
  const AVFrame *Frame = ist.decoded_frame.get();
  // A frame that decoded but is marked damaged is counted as a success above; only with
  // exit-on-error does it end the run.
  if (AGotOutput && Fexit_on_error && Frame && ist.dec_ctx->codec_type != AVMEDIA_TYPE_SUBTITLE &&
      (Frame->decode_error_flags || (Frame->flags & AV_FRAME_FLAG_CORRUPT)))
    FatalError(Format("%s: corrupt decoded frame in stream %d",
                      Finput_files[ist.file_index]->ctx->url, ist.st->index));
}

int TCustomFFmpeg::DecodeAudio(TInputStream &ist, AVPacket *APacket, bool &AGotOutput,
                               bool &ADecodeFailed) {
  AGotOutput = false;
  ADecodeFailed = false;
  if (!AllocDecodeFrames(ist))
    return ENOMEM_CODE;
  AVCodecContext *Dec = ist.dec_ctx.get();
  int Ret = DecodeFrame(ist, APacket, AGotOutput);
  // Set for decoder errors only. DecodePacketRounds can log those and go on with the next packet,
  // while a negative result without this flag ends in FatalError.
  if (Ret < 0)
    ADecodeFailed = true;
  // The rate is a divisor further down, so it is checked first. ADecodeFailed stays false here,
  // which makes an invalid rate a processing error and not a tolerated decoding error.
  if (Ret >= 0 && Dec->sample_rate <= 0) {
    av_log(Dec, AV_LOG_ERROR, "Sample rate %d invalid\n", Dec->sample_rate);
    Ret = AVERROR_INVALIDDATA;
  }
  // Reaching the end of a drain is no error and must stay out of the error statistics.
  if (Ret != AVERROR_EOF)
    CheckDecodeResult(ist, AGotOutput, Ret, "audio");
  if (!AGotOutput || Ret < 0)
    return Ret;

  AVFrame *Frame = ist.decoded_frame.get();
  if (Frame->nb_samples < 1)
    FatalError(Format("the decoder \"%s\" return bad result.", Dec->codec->name));
  ist.samples_decoded += Frame->nb_samples;
  ++ist.frames_decoded;
  // Length in microseconds, rounded down: 1024 samples at 48000 Hz give 1000000 * 1024 / 48000 =
  // 21333. It moves the predicted clocks, which the next round takes as its current ones.
  const int64_t Length = static_cast<int64_t>(AV_TIME_BASE) * Frame->nb_samples / Dec->sample_rate;
  ist.next_pts += Length;
  ist.next_dts += Length;
  InputAudioHook(ist, Frame);

  // Sample-exact timestamps in 1/sample rate: the remainder of each rescale
  // carries over to the next frame.
  AVRational DecodedTb = ist.st->time_base;
  // The frame's own timestamp comes first, then the packet's, then the engine's dts. The last one
  // is in microseconds, so the time base has to change with it or the rescale below would misread
  // the value.
  if (Frame->pts == NOPTS) {
    if (APacket && APacket->pts != NOPTS) {
      Frame->pts = APacket->pts;
    } else {
      Frame->pts = ist.dts;
      DecodedTb = AV_TIME_BASE_Q;
    }
  }
  if (Frame->pts != NOPTS) {
    const AVRational SampleTb{1, Frame->sample_rate};
    Frame->pts = av_rescale_delta(DecodedTb, Frame->pts, SampleTb, Frame->nb_samples,
                                  &ist.filter_in_rescale_delta_last, SampleTb);
  }
  // From here Frame->pts, where known, counts samples and no longer stream ticks.
  ist.nb_samples = Frame->nb_samples;
  const int Err = SendFrameToFilters(ist, Frame);
  // Normally empty by now, but an injection that failed can leave a reference behind, and the next
  // av_frame_ref needs an empty frame.
  av_frame_unref(ist.filter_frame.get());
  av_frame_unref(ist.decoded_frame.get());
  return Err < 0 ? Err : Ret;
}

int TCustomFFmpeg::DecodeVideo(TInputStream &ist, AVPacket *APacket, bool &AGotOutput,
                               int64_t &ADurationPts, bool AEof, bool &ADecodeFailed) {
  AGotOutput = false;
  ADecodeFailed = false;
  // DecodeFrame takes an empty packet for a drain request, so one that arrives in mid-stream must
  // not reach it: the decoder would refuse further packets.
  if (!AEof && APacket && APacket->size == 0)
    return 0;
  if (!AllocDecodeFrames(ist))
    return ENOMEM_CODE;
  AVCodecContext *Dec = ist.dec_ctx.get();
  const AVRational Tb = ist.st->time_base;
  // The decoder sees the dts the engine keeps for the stream; at the end
  // those dts stand in for frames that come out without timestamp.
  const int64_t Dts = ist.dts == NOPTS ? NOPTS : av_rescale_q(ist.dts, AV_TIME_BASE_Q, Tb);
  if (APacket)
    APacket->dts = Dts;
  // One entry is added per drain call, whether or not a frame comes out. Frames without a
  // timestamp take the oldest entry further down.
  if (AEof)
    ist.dts_buffer.push_back(Dts);

  int Ret = DecodeFrame(ist, APacket, AGotOutput);
  if (Ret < 0)
    ADecodeFailed = true;
  // An H.264 decoder can discover a deeper reordering than the demuxer reported, and the stream's
  // parameters are raised to match. For other codecs the difference is only logged.
  if (ist.st->codecpar->video_delay < Dec->has_b_frames) {
    if (Dec->codec_id == AV_CODEC_ID_H264)
      ist.st->codecpar->video_delay = Dec->has_b_frames;
    else
      av_log(Dec, AV_LOG_WARNING,
             "video_delay is larger in decoder than demuxer %d > %d.\nA sample of this input "
             "would help to make the demuxer report it.\n",
             Dec->has_b_frames, ist.st->codecpar->video_delay);
  }
  AVFrame *Frame = ist.decoded_frame.get();
  if (Ret != AVERROR_EOF)
    CheckDecodeResult(ist, AGotOutput, Ret, "video");
  // A mismatch is only logged: IfilterSendFrame compares the frame itself, not the decoder
  // context, when it decides whether the graph must be rebuilt.
  if (AGotOutput && Ret >= 0 &&
      (Frame->width != Dec->width || Frame->height != Dec->height ||
       Frame->format != Dec->pix_fmt))
    Log(llDebug, Format("Frame parameters mismatch context %d,%d,%d != %d,%d,%d", Frame->width,
                        Frame->height, Frame->format, Dec->width, Dec->height, Dec->pix_fmt));
  if (!AGotOutput || Ret < 0)
    return Ret;

  // A negative value means no override and keeps the field order the decoder reported.
  if (ist.top_field_first >= 0)
    Frame->top_field_first = ist.top_field_first;
  ++ist.frames_decoded;
  int Err = 0;
  // Only frames still in the accelerator's own format need fetching; a decoder that fell back to
  // software delivers another format and passes straight through. On failure the frame is released
  // here, because the release at the end of the method is not reached.
  if (ist.hwaccel_retrieve_data && Frame->format == ist.hwaccel_pix_fmt) {
    Err = ist.hwaccel_retrieve_data(Dec, Frame);
    if (Err < 0) {
      av_frame_unref(Frame);
      return Err;
    }
  }
  // Taken after the retrieval, so this is the format the filters will see and not the
  // accelerator's.
  ist.hwaccel_retrieved_pix_fmt = static_cast<AVPixelFormat>(Frame->format);

  ADurationPts = Frame->pkt_duration;
  int64_t BestEffort = Frame->best_effort_timestamp;
  // With a forced frame rate the decoder's timestamps are ignored and frames are numbered in
  // sequence: if cfr_next_pts is 5, this frame gets 5 and the next one 6. The dts fallback below
  // then never applies.
  if (ist.framerate.num)
    BestEffort = ist.cfr_next_pts++;
  if (AEof && BestEffort == NOPTS && !ist.dts_buffer.empty()) {
    BestEffort = ist.dts_buffer.front();
    ist.dts_buffer.erase(ist.dts_buffer.begin());
  }
  if (BestEffort != NOPTS) {
    // The frame keeps stream ticks while the stream's clocks run in microseconds: 180000 at
    // 1/90000 becomes 2000000. AdvanceDecodedVideoClock then adds the duration to next_pts, so it
    // has to run after this.
    Frame->pts = BestEffort;
    ist.next_pts = ist.pts = av_rescale_q(BestEffort, Tb, AV_TIME_BASE_Q);
  }
  if (Fdebug_ts)
    Log(llInfo, Format("decoder -> ist_index:%d type:video frame_pts:%s frame_pts_time:%s "
                       "best_effort_ts:%lld best_effort_ts_time:%s keyframe:%d frame_type:%d "
                       "time_base:%d/%d",
                       ist.st->index, DebugTsText(Frame->pts).c_str(),
                       DebugTimeText(Frame->pts, Tb).c_str(),
                       static_cast<long long>(BestEffort),
                       DebugTimeText(BestEffort, Tb).c_str(), Frame->key_frame,
                       Frame->pict_type, Tb.num, Tb.den));

  InputVideoHooks(ist, Frame);
  // An aspect ratio given by the container overrides the one the decoder found.
  if (ist.st->sample_aspect_ratio.num)
    Frame->sample_aspect_ratio = ist.st->sample_aspect_ratio;
  Err = SendFrameToFilters(ist, Frame);
  av_frame_unref(ist.filter_frame.get());
  av_frame_unref(ist.decoded_frame.get());
  return Err < 0 ? Err : Ret;
}

// ---- The rounds of one packet ----------------------------------------------------------------

void TCustomFFmpeg::AdvanceDecodedVideoClock(TInputStream &ist, const AVPacket *APacket,
                                             bool AGotOutput, int64_t ADurationPts) {
  const AVCodecContext *Dec = ist.dec_ctx.get();
  const AVRational Tb = ist.st->time_base;
  int64_t Duration = 0;
  // The packet's duration is preferred; the codec's frame rate is the fallback. If neither is
  // known, Duration stays 0.
  if (APacket && APacket->duration) {
    Duration = av_rescale_q(APacket->duration, Tb, AV_TIME_BASE_Q);
  } else if (Dec->framerate.num != 0 && Dec->ticks_per_frame) {
    // The parser's repeat count covers fields and repeated pictures. At 25/1 with ticks_per_frame
    // 2 and repeat_pict 1, Ticks is 2 and the result 1000000 * 1 * 2 / 25 / 2 = 40000
    // microseconds.
    const AVCodecParserContext *Parser = av_stream_get_parser(ist.st);
    const int Ticks = Parser ? Parser->repeat_pict + 1 : Dec->ticks_per_frame;
    Duration = static_cast<int64_t>(AV_TIME_BASE) * Dec->framerate.den * Ticks /
               Dec->framerate.num / Dec->ticks_per_frame;
  }
  // Without a current dts or a duration the next dts cannot be predicted, and unknown is better
  // than a clock that stands still.
  if (ist.dts != NOPTS && Duration)
    ist.next_dts += Duration;
  else
    ist.next_dts = NOPTS;
  // The frame's own duration is more exact than the packet's and is used when positive. Without a
  // frame next_pts does not move.
  if (AGotOutput)
    ist.next_pts += ADurationPts > 0 ? av_rescale_q(ADurationPts, Tb, AV_TIME_BASE_Q) : Duration;
}

// One packet is sent once and then asked for frames until none comes. A drain differs: it yields
// at most one frame per call and returns false, so the caller must call again until the answer is
// true, which means the decoder has nothing left.
bool TCustomFFmpeg::DecodePacketRounds(TInputStream &ist, const AVPacket *APacket) {
  // The decoder's copy of the packet: decoding rewrites its dts. Without a
  // packet the first round sends the drain request (an empty packet).
  TPacketPtr Packet(APacket ? av_packet_clone(APacket) : av_packet_alloc());
  if (!Packet)
    FatalError("av_packet_alloc() failed");
  const AVMediaType Type = ist.dec_ctx->codec_type;
  bool Repeating = false;
  bool EofReached = false;
  for (;;) {
    // The clocks predicted by the previous round become current before decoding, since DecodeVideo
    // stamps the packet with ist.dts and DecodeAudio may fall back on it.
    ist.pts = ist.next_pts;
    ist.dts = ist.next_dts;
    // Later rounds pass null, as sending the same packet again would decode it twice.
    AVPacket *Round = Repeating ? nullptr : Packet.get();
    bool GotOutput = false;
    bool DecodeFailed = false;
    int64_t DurationPts = 0;
    int Ret = 0;
    switch (Type) {
    case AVMEDIA_TYPE_AUDIO:
      Ret = DecodeAudio(ist, Round, GotOutput, DecodeFailed);
      break;
    case AVMEDIA_TYPE_VIDEO:
      Ret = DecodeVideo(ist, Round, GotOutput, DurationPts, !APacket, DecodeFailed);
      // The closing round of a packet brings no frame and must not move the clock. A 40000
      // microsecond packet with one frame advances next_dts in round one; without this test the
      // empty round two would add another 40000.
      if (!Repeating || !APacket || GotOutput)
        AdvanceDecodedVideoClock(ist, APacket, GotOutput, DurationPts);
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      // A subtitle packet is decoded completely in one call, so there is no second round. This
      // also keeps a null packet away from TranscodeSubtitles, which reads its size.
      if (Repeating)
        return EofReached;
      Ret = TranscodeSubtitles(ist, Round, GotOutput, DecodeFailed);
      // The subtitle decoder never reports the end itself. Turning a successful drain into
      // AVERROR_EOF stops the caller from draining for ever.
      if (!APacket && Ret >= 0)
        Ret = AVERROR_EOF;
      break;
    default:
      Ret = -1;
      break;
    }
    if (Ret == AVERROR_EOF) {
      EofReached = true;
      break;
    }
    if (Ret < 0) {
      const std::string Error = GetErrorText(Ret);
      if (DecodeFailed) {
        Log(llError, Format("Error while decoding stream #%d:%d: %s", ist.file_index,
                            ist.st->index, Error.c_str()));
      } else {
        Log(llFatal, Format("Error while processing the decoded data for stream #%d:%d",
                            ist.file_index, ist.st->index));
      }
      // Frames that decoded but could not be filtered fail with the reason
      // of the filters, a graph that could not be configured above all.
      if (!DecodeFailed)
        FatalError(Format("Error while processing the decoded data for stream #%d:%d: %s",
                          ist.file_index, ist.st->index,
                          FFilterState.ConfigFailure.empty() ? Error.c_str()
                                                             : FFilterState.ConfigFailure.c_str()));
      if (Fexit_on_error)
        FatalError(Format("Error while decoding stream #%d:%d: %s", ist.file_index,
                          ist.st->index, Error.c_str()));
      // A tolerated decoding error gives up the rest of this packet only; the error rate check
      // still sees it through the statistics.
      break;
    }
    if (GotOutput)
      ist.got_output = 1;
    // While draining, one frame is enough for this call and the result stays false, which asks the
    // caller to come back.
    if (!GotOutput || !APacket)
      break;
    Repeating = true;
  }
  return EofReached;
}

// ---- Subtitles ----------------------------------------------------------------------------

bool TCustomFFmpeg::HoldSubtitleForDuration(TInputStream &ist, TSubtitleHolder &ASub,
                                            bool &AGotOutput) {
  // Each subtitle is held back until the next one arrives, because only then is it known whether
  // its display time must be cut. The caller gets the previous subtitle in ASub, and the new one
  // waits in prev_sub.
  TISprev_sub &Prev = ist.prev_sub;
  int End = 1;
  if (Prev.got_output) {
    // Distance between the two starts in milliseconds. A held subtitle at 2000000 with an end of
    // 5000 ms, followed by one at 4500000, gives 2500 and is shortened to that, so the two never
    // overlap.
    End = static_cast<int>(av_rescale(ASub.subtitle.pts - Prev.subtitle.subtitle.pts, 1000,
                                      AV_TIME_BASE));
    if (End < static_cast<int>(Prev.subtitle.subtitle.end_display_time)) {
      av_log(ist.dec_ctx.get(), AV_LOG_DEBUG, "Subtitle duration reduced from %u to %d%s\n",
             Prev.subtitle.subtitle.end_display_time, End, End <= 0 ? ", dropping it" : "");
      Prev.subtitle.subtitle.end_display_time = End;
    }
  }
  // The contents and the got_output flags must be exchanged together, or the flag would describe
  // the wrong subtitle.
  std::swap(ASub.subtitle, Prev.subtitle.subtitle);
  const int GotNow = Prev.got_output;
  Prev.got_output = AGotOutput ? 1 : 0;
  AGotOutput = GotNow != 0;
  // False either when nothing was held yet or when the held subtitle would last no time at all
  // because the new one starts at the same moment or earlier.
  return End > 0 && AGotOutput;
}

int TCustomFFmpeg::TranscodeSubtitles(TInputStream &ist, AVPacket *APacket, bool &AGotOutput,
                                      bool &ADecodeFailed) {
  AGotOutput = false;
  ADecodeFailed = false;
  auto Sub = std::make_unique<TSubtitleHolder>();
  int Got = 0;
  const int Ret = avcodec_decode_subtitle2(ist.dec_ctx.get(), &Sub->subtitle, &Got, APacket);
  CheckDecodeResult(ist, Got != 0, Ret, "subtitle");
  if (Ret < 0 || !Got) {
    ADecodeFailed = Ret < 0;
    // An empty packet without output is the end of the drain, the moment to clear the canvas and
    // close the video sources fed from it.
    if (!APacket->size)
      Sub2videoFlush(ist);
    return Ret;
  }
  AGotOutput = true;
  if (ist.fix_sub_duration && !HoldSubtitleForDuration(ist, *Sub, AGotOutput))
    return Ret;

  // The holder stays where it is when the queue takes it over.
  AVSubtitle *InHand = &Sub->subtitle;
  if (ist.sub2video.frame)
    Sub2videoUpdate(ist, InHand);
  else if (!ist.filters.empty())
    ist.sub2video.sub_queue.push_back(std::move(Sub)); // drawn once the graph is built
  // A subtitle without rectangles only clears the picture, which the canvas update above has done;
  // it is neither counted nor encoded.
  if (!InHand->num_rects)
    return Ret;
  ++ist.frames_decoded;
  for (auto &Ost : Foutput_streams)
    if (CheckOutputConstraints(ist, *Ost) && Ost->encoding_needed && Ost->enc &&
        Ost->enc->type == AVMEDIA_TYPE_SUBTITLE)
      DoSubtitleOut(*Foutput_files[Ost->file_index], *Ost, InHand);
  return Ret;
}

// ---- Frames into the filters ----------------------------------------------------------------

int TCustomFFmpeg::SendFrameToFilters(TInputStream &ist, AVFrame *AFrame) {
  for (size_t I = 0; I < ist.filters.size(); ++I) {
    AVFrame *Frame = AFrame;
    // Every input but the last gets its own reference.
    if (I + 1 < ist.filters.size()) {
      // The buffer source takes over the frame it is given, so the original goes to the last input
      // and the earlier ones get references made in filter_frame.
      Frame = ist.filter_frame.get();
      const int Ret = av_frame_ref(Frame, AFrame);
      if (Ret < 0)
        return Ret;
    }
    const int Ret = IfilterSendFrame(*ist.filters[I], Frame);
    // An input that accepts no more frames must not keep the others from getting theirs.
    if (Ret == AVERROR_EOF)
      continue;
    if (Ret < 0) {
      av_log(nullptr, AV_LOG_ERROR, "Failed to inject frame into filter network: %s\n",
             GetErrorText(Ret).c_str());
      return Ret;
    }
  }
  return 0;
}

// A frame whose parameters differ from those the input was set up with forces a rebuild: store the
// new parameters, wait until all inputs are known, empty the old graph, configure the new one, and
// only then send the frame. The order matters, since frames still inside the old graph would be
// lost with it.
int TCustomFFmpeg::IfilterSendFrame(TInputFilter &ifilter, AVFrame *AFrame) {
  TFilterGraph &fg = *ifilter.graph;
  bool NeedReinit = ifilter.format != AFrame->format;
  const AVBufferRef *FrameHw = AFrame->hw_frames_ctx;
  const AVBufferRef *FilterHw = ifilter.hw_frames_ctx.get();
  // Hardware frames also need a new graph when they come from another frame pool, even at equal
  // size and format.
  if (!!FrameHw != !!FilterHw || (FrameHw && FilterHw && FrameHw->data != FilterHw->data))
    NeedReinit = true;
  switch (ifilter.ist->st->codecpar->codec_type) {
  case AVMEDIA_TYPE_AUDIO: {
    NeedReinit |= ifilter.sample_rate != AFrame->sample_rate ||
                  ifilter.channels != AFrame->ch_layout.nb_channels ||
                  ifilter.channel_layout != LayoutMask(AFrame->ch_layout);
    break;
  }
  case AVMEDIA_TYPE_VIDEO:
    NeedReinit |= ifilter.width != AFrame->width || ifilter.height != AFrame->height;
    break;
  default:
    break;
  }
  // -reinit_filter 0 keeps a running graph whatever the frames become.
  if (!ifilter.ist->reinit_filters && fg.graph)
    NeedReinit = false;

  int Ret = 0;
  if (NeedReinit) {
    Ret = SetInputFilterParams(ifilter, AFrame);
    if (Ret < 0)
      return Ret;
  }
  if (NeedReinit || !fg.graph) {
    // A graph with two inputs cannot be built while one has no format yet. The frame is then
    // queued on its input, and AFrame is emptied just as if it had been sent.
    if (!IfilterHasAllInputFormats(fg)) {
      TFramePtr Copy(av_frame_clone(AFrame));
      if (!Copy)
        return ENOMEM_CODE;
      av_frame_unref(AFrame);
      ifilter.frame_queue.push_back(std::move(Copy));
      return 0;
    }
    // What the graph's thread still filters belongs to the old graph.
    if (fg.thread)
      fg.thread->WaitIdle();
    // Finished frames are collected from the old graph before it is replaced. AVERROR_EOF only
    // says that it has ended and does not prevent the rebuild.
    Ret = ReapFilters(true);
    if (Ret < 0 && Ret != AVERROR_EOF) {
      FilteringFailed(Ret);
      return Ret;
    }
    Ret = ConfigureFilterGraph(fg);
    if (Ret < 0) {
      Log(llError, "Error reinitializing filters!");
      return Ret;
    }
  }
  if (fg.thread)
    MarkSentToGraph(fg, AFrame->pts);
  Ret = fg.thread ? fg.thread->Send(AFrame)
                  : av_buffersrc_add_frame_flags(ifilter.filter, AFrame, AV_BUFFERSRC_FLAG_PUSH);
  // AVERROR_EOF goes back without being recorded as a filtering failure; SendFrameToFilters passes
  // over that input.
  if (Ret < 0) {
    if (Ret != AVERROR_EOF)
      FilteringFailed(Ret);
    return Ret;
  }
  return 0;
}

// The graph's outputs are as far as the frame sent to it (a graph that
// retimes its frames is seen a little off, which only moves reading order).
void TCustomFFmpeg::MarkSentToGraph(TFilterGraph &fg, int64_t APts) {
  // A frame without a time leaves the last known position standing.
  if (APts == NOPTS)
    return;
  const AVRational SourceTb = fg.inputs[0]->filter->outputs[0]->time_base;
  const int64_t Time = av_rescale_q(APts, SourceTb, AV_TIME_BASE_Q);
  for (auto &Output : fg.outputs) {
    const TOutputFile &of = *Foutput_files[Output->ost->file_index];
    // Positions count from the start of the output: a frame at 12000000 with start_time 10000000
    // is noted as 2000000.
    Output->ost->sent_position = Time - (of.start_time == NOPTS ? 0 : of.start_time);
  }
}

int TCustomFFmpeg::IfilterSendEof(TInputFilter &ifilter, int64_t APts) {
  // Set before anything else, so the input counts as ended even when its graph does not exist yet.
  ifilter.eof = 1;
  if (ifilter.graph->thread)
    return ifilter.graph->thread->SendEnd(APts);
  if (ifilter.filter)
    return av_buffersrc_close(ifilter.filter, APts, AV_BUFFERSRC_FLAG_PUSH);
  // The graph was never built: its input takes what the stream's header
  // says, so that the graph can still be built for the other inputs.
  TInputStream &Ist = *ifilter.ist;
  const AVCodecParameters *Par = Ist.st->codecpar;
  // A negative format means no frame ever set this input's parameters.
  if (ifilter.format < 0)
    SetInputFilterParamsFromStream(ifilter);
  const AVMediaType Type = Par->codec_type;
  // No further frame can supply the format after the end, so the graph could never be configured.
  if (ifilter.format < 0 && (Type == AVMEDIA_TYPE_AUDIO || Type == AVMEDIA_TYPE_VIDEO)) {
    Log(llError, Format("Cannot determine format of input stream %d:%d after EOF",
                        Ist.file_index, Ist.st->index));
    return AVERROR_INVALIDDATA;
  }
  return 0;
}

int TCustomFFmpeg::SendFilterEof(TInputStream &ist) {
  // AV_ROUND_PASS_MINMAX lets an unknown timestamp through unchanged; a plain rescale would turn
  // it into an ordinary-looking number.
  const int64_t Pts =
      av_rescale_q_rnd(ist.pts, AV_TIME_BASE_Q, ist.st->time_base,
                       static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  for (TInputFilter *Filter : ist.filters) {
    const int Ret = IfilterSendEof(*Filter, Pts);
    if (Ret < 0)
      return Ret;
  }
  return 0;
}

// ---- Subtitles drawn on video -----------------------------------------------------------------

int TCustomFFmpeg::Sub2videoBlankCanvas(TInputStream &ist) {
  // The old picture is released and a new buffer allocated instead of being wiped in place,
  // because filters may still hold references to the pixels pushed earlier.
  AVFrame *Canvas = ist.sub2video.frame.get();
  av_frame_unref(Canvas);
  Canvas->width = ist.dec_ctx->width ? ist.dec_ctx->width : ist.sub2video.w;
  Canvas->height = ist.dec_ctx->height ? ist.dec_ctx->height : ist.sub2video.h;
  Canvas->format = AV_PIX_FMT_BGRA;
  const int Ret = av_frame_get_buffer(Canvas, 32);
  if (Ret < 0)
    return Ret;
  // All zero bytes are transparent black in BGRA, so video shows through wherever no subtitle is
  // drawn.
  std::memset(Canvas->data[0], 0, static_cast<size_t>(Canvas->height) * Canvas->linesize[0]);
  return 0;
}

void TCustomFFmpeg::Sub2videoPush(TInputStream &ist, int64_t APts) {
  AVFrame *Canvas = ist.sub2video.frame.get();
  Canvas->pts = APts;
  ist.sub2video.last_pts = APts;
  for (TInputFilter *Filter : ist.filters) {
    if (!Filter->filter)
      continue;
    // KEEP_REF leaves the canvas with the stream, which pushes the same picture again at later
    // times while the subtitle stays visible.
    const int Ret = av_buffersrc_add_frame_flags(
        Filter->filter, Canvas, AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH);
    if (Ret != AVERROR_EOF && Ret < 0)
      av_log(nullptr, AV_LOG_WARNING, "Error while add the frame to buffer source(%s).\n",
             GetErrorText(Ret).c_str());
  }
}

// Canvas times are in the stream's time base, the one of its video source.
void TCustomFFmpeg::Sub2videoUpdate(TInputStream &ist, AVSubtitle *ASub) {
  if (!ist.sub2video.frame)
    return;
  const AVRational Tb = ist.st->time_base;
  int64_t Pts;
  int64_t EndPts;
  if (ASub) {
    // Display times are milliseconds relative to a pts in microseconds. With pts 1000000, start 0,
    // end 3000 and a time base of 1/1000, the canvas runs from 1000 to 4000.
    Pts = av_rescale_q(ASub->pts + ASub->start_display_time * 1000LL, AV_TIME_BASE_Q, Tb);
    EndPts = av_rescale_q(ASub->pts + ASub->end_display_time * 1000LL, AV_TIME_BASE_Q, Tb);
  } else {
    // Without a subtitle an empty canvas follows from where the last one ended and holds until
    // another subtitle replaces it.
    Pts = ist.sub2video.end_pts;
    EndPts = INT64_MAX;
  }
  if (Sub2videoBlankCanvas(ist) < 0) {
    av_log(ist.dec_ctx.get(), AV_LOG_ERROR, "Impossible to get a blank canvas.\n");
    return;
  }
  if (ASub)
    for (unsigned I = 0; I < ASub->num_rects; ++I)
      DrawSubtitleRect(ist.sub2video.frame.get(), ASub->rects[I]);
  Sub2videoPush(ist, Pts);
  // Sub2videoHeartbeat compares against this time to know when the picture has expired.
  ist.sub2video.end_pts = EndPts;
}

void TCustomFFmpeg::Sub2videoHeartbeat(TInputStream &ist, int64_t APts) {
  if (APts == NOPTS)
    return; // a packet without time gives no time to keep up with
  const TInputFile &File = *Finput_files[ist.file_index];
  // A packet of any stream keeps all subtitle canvases of the same input file moving, so video is
  // not held up waiting for a sparse subtitle stream.
  for (int I = 0; I < File.nb_streams; ++I) {
    TInputStream &Other = *Finput_streams[File.ist_index + I];
    AVFrame *Canvas = Other.sub2video.frame.get();
    if (!Canvas)
      continue;
    // The canvas lags one tick behind the packet that keeps the graph going.
    const int64_t Pts = av_rescale_q(APts, ist.st->time_base, Other.st->time_base) - 1;
    // The canvas has already been pushed for this time or a later one; going back would break the
    // rising order of timestamps.
    if (Pts <= Other.sub2video.last_pts)
      continue;
    // Either the subtitle's time is over or no picture has been drawn yet; both call for an empty
    // canvas.
    if (Pts >= Other.sub2video.end_pts || (!Canvas->data[0] && Other.sub2video.end_pts < INT64_MAX))
      Sub2videoUpdate(Other, nullptr);
    // The picture is repeated only if a graph asked its source for a frame in vain, which avoids
    // filling the graph with copies nobody waits for.
    unsigned FailedRequests = 0;
    for (TInputFilter *Filter : Other.filters)
      if (Filter->filter)
        FailedRequests += av_buffersrc_get_nb_failed_requests(Filter->filter);
    if (FailedRequests && Canvas->data[0])
      Sub2videoPush(Other, Pts);
  }
}

void TCustomFFmpeg::Sub2videoFlush(TInputStream &ist) {
  if (!ist.sub2video.frame)
    return;
  // An end of INT64_MAX means the empty canvas is already in place; otherwise the last subtitle
  // would stay on screen to the end of the video.
  if (ist.sub2video.end_pts < INT64_MAX)
    Sub2videoUpdate(ist, nullptr);
  for (TInputFilter *Filter : ist.filters) {
    if (!Filter->filter)
      continue;
    // A null frame marks the end of this source, so the graph stops waiting for subtitles.
    const int Ret = av_buffersrc_add_frame(Filter->filter, nullptr);
    if (Ret != AVERROR_EOF && Ret < 0)
      av_log(nullptr, AV_LOG_WARNING, "Flush the frame error.\n");
  }
}

// ---- Error rate -----------------------------------------------------------------------------

void TCustomFFmpeg::CheckDecodeErrorRate() {
  const int64_t Decoded = FDecodeState.decode_error_stat[0];
  const int64_t Errors = FDecodeState.decode_error_stat[1];
  // With 90 outputs, 10 errors and a limit of 0.05, 100 * 0.05 = 5 is below 10 and the run fails;
  // at a limit of 0.1 it just passes. The test for zero errors also keeps the division below from
  // having a zero divisor.
  if (Errors == 0 || static_cast<double>(Decoded + Errors) * Fmax_error_rate >= Errors)
    return;
  FFinished = false;
  FatalError(Format("Decoding error rate %.2f is above -max_error_rate %.2f (%lld decoding errors, "
                    "%lld frames decoded)",
                    static_cast<double>(Errors) / static_cast<double>(Decoded + Errors),
                    static_cast<double>(Fmax_error_rate), static_cast<long long>(Errors),
                    static_cast<long long>(Decoded)));
}

} // namespace ostrelix
