// Encoding of a run, second half: the video frame-rate conversion (dropping
// and duplicating frames), forced key frames on the way in, the audio,
// video and subtitle encoders fed and read, and the video statistics file.
//
// Threads: the thread that runs the conversion only.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "FFmpeg.h"
#include "FFmpegEncodeThread.h"

namespace ostrelix {

namespace {

// Video sync methods as -vsync stores them.
enum TVideoSync {
  vsPassthrough = 0,
  vsCfr = 1,
  vsVfr = 2,
  // Like vsCfr, but a late first frame moves the output clock to its own time instead of having
  // the gap before it filled with duplicates.
  vsVsCfr = 254,
  vsDrop = 255,
  vsAuto = -1
};

// The encoder's subtitle output buffer.
constexpr int SubtitleOutSize = 1024 * 1024;

// Nearest integer, halves to even.
int64_t RoundEven(double AValue) { return static_cast<int64_t>(std::nearbyint(AValue)); }

// The median of three, so one unusual call does not decide how many repeats the flush writes: for
// 0, 4, 2 the inner values are min 0 and min(4, 2) = 2, and the result is 2.
int Median3(int A, int B, int C) { return std::max(std::min(A, B), std::min(std::max(A, B), C)); }

} // namespace

std::string TCustomFFmpeg::DebugTsText(int64_t ATs) {
  return ATs == NOPTS ? std::string("NOPTS") : std::to_string(ATs);
}

std::string TCustomFFmpeg::DebugTimeText(int64_t ATs, AVRational ATb) {
  return ATs == NOPTS ? std::string("NOPTS") : Format("%.6g", ATs * av_q2d(ATb));
}

// ---- Video -----------------------------------------------------------------------------------

int TCustomFFmpeg::ChooseVideoSync(const TOutputFile &of, const TOutputStream &ost) {
  // A method set on the stream wins outright; the muxer, the sync input and Fcopy_ts are consulted
  // only for vsAuto.
  int Method = ost.vsync_method;
  if (Method != vsAuto)
    return Method;
  const AVOutputFormat *Muxer = of.ctx->oformat;
  // The name is tested ahead of the flags, so avi gets vsVfr whatever its muxer flags say.
  if (std::strcmp(Muxer->name, "avi") == 0)
    Method = vsVfr;
  else if (!(Muxer->flags & AVFMT_VARIABLE_FPS))
    Method = (Muxer->flags & AVFMT_NOTIMESTAMPS) ? vsPassthrough : vsCfr;
  else
    Method = vsVfr;
  // Constant rate that starts where the input starts.
  const TInputStream *Sync = ost.sync_ist;
  if (Method == vsCfr && Sync) {
    const TInputFile &File = *Finput_files[Sync->file_index];
    if (File.ctx->nb_streams == 1 && File.input_ts_offset == 0)
      Method = vsVsCfr;
  }
  // With copied timestamps the first frame can lie far from tick 0, and plain vsCfr would fill
  // that distance with duplicates.
  if (Method == vsCfr && Fcopy_ts)
    Method = vsVsCfr;
  return Method;
}

// The length of one input frame in encoder ticks, 0 when unknown.
double TCustomFFmpeg::InputFrameDuration(const TOutputStream &ost, const AVFrame *AFrame) {
  const AVCodecContext *Enc = ost.enc_ctx.get();
  const TInputStream *Ist =
      ost.source_index >= 0 ? Finput_streams[ost.source_index].get() : nullptr;
  // Three sources are tried in turn: the filter's frame rate, a forced output rate if it gives a
  // shorter length, and finally the decoded frame's own duration, which replaces both. A 25 fps
  // filter output with a 1/50 time base gives 1 / (25 * 0.02) = 2 ticks.
  double Duration = 0;
  if (ost.filter && ost.filter->filter) {
    const AVRational Rate = av_buffersink_get_frame_rate(ost.filter->filter);
    if (Rate.num > 0 && Rate.den > 0)
      Duration = 1 / (av_q2d(Rate) * av_q2d(Enc->time_base));
  }
  // The input's first timestamp is known once it has been seen.
  if (Ist && Ist->st->start_time != NOPTS && Ist->saw_first_ts && ost.frame_rate.num) {
    const double Forced = 1 / (av_q2d(ost.frame_rate) * av_q2d(Enc->time_base));
    // The shorter length wins: with a 1/50 time base, a 25 fps filter gives 2 ticks and a forced
    // 50 fps gives 1, so 1 is used.
    if (!Duration || Forced < Duration)
      Duration = Forced;
  }
  // Used only when no filters are set for the stream, since the packet duration describes the
  // frame as it was decoded. A duration that rounds to 0 ticks is ignored and the earlier estimate
  // stays.
  if (!ost.filters_script && !ost.filters && AFrame && Ist) {
    const int64_t Ticks =
        RoundEven(AFrame->pkt_duration * av_q2d(Ist->st->time_base) / av_q2d(Enc->time_base));
    if (Ticks > 0)
      Duration = static_cast<double>(Ticks);
  }
  return Duration;
}

// ASyncOpts is the frame's time in encoder ticks, with a fraction, while ost.sync_opts is the next
// tick to write. Their distance decides NbFrames, the number of pictures to write, of which the
// first Nb0Frames repeat the previous frame and the rest show the new one. A null AFrame flushes
// the stream and can only repeat the previous frame.
void TCustomFFmpeg::DoVideoOut(TOutputFile &of, TOutputStream &ost, AVFrame *AFrame,
                               double ASyncOpts) {
  AVCodecContext *Enc = ost.enc_ctx.get();
  double Duration = InputFrameDuration(ost, AFrame);
  int64_t NbFrames = 1, Nb0Frames = 0;

  if (!AFrame) {
    // The flush repeats what the recent frames needed.
    NbFrames = Nb0Frames =
        Median3(ost.last_nb0_frames[0], ost.last_nb0_frames[1], ost.last_nb0_frames[2]);
  } else {
    // Delta0 is where the frame starts relative to the next free tick and Delta is where it ends.
    // Negative values mean the output is already ahead of the input.
    double Delta0 = ASyncOpts - static_cast<double>(ost.sync_opts); // drift
    double Delta = Delta0 + Duration;
    const int Method = ChooseVideoSync(of, ost);
    ost.is_cfr = Method == vsCfr || Method == vsVsCfr;

    if (Method == vsPassthrough && ost.sync_ist) {
      // The frame takes the time of the input it is synchronised with, but
      // never a tick already written: at its end that input stops moving,
      // and the encoder refuses two frames at one time.
      const int64_t Start = of.start_time == NOPTS ? 0 : of.start_time;
      const int64_t SyncTime = RoundEven(static_cast<double>(ost.sync_ist->pts - Start) /
                                         AV_TIME_BASE / av_q2d(Enc->time_base));
      AFrame->pts = ost.frame_number ? std::max(SyncTime, ost.sync_opts) : SyncTime;
      // The switch below copies ASyncOpts into ost.sync_opts, and the write loop takes each pts
      // from there, so the chosen time has to be stored here as well.
      ASyncOpts = static_cast<double>(AFrame->pts);
    }
    // The frame starts before the next free tick but ends after it, so its start is cut off. With
    // sync_opts 10, a frame at 9.7 lasting 1 tick has Delta0 -0.3 and Delta 0.7; it is moved to 10
    // with length 0.7, and Delta stays 0.7 because the end has not moved.
    if (Delta0 < 0 && Delta > 0 && Method != vsPassthrough && Method != vsDrop) {
      if (Delta0 < -0.6)
        Log(llWarning, Format("Past duration %f too large", -Delta0));
      else
        Log(llDebug, Format("Clipping frame in rate conversion by %f", -Delta0));
      ASyncOpts = static_cast<double>(ost.sync_opts);
      Duration += Delta0;
      Delta0 = 0;
    }

    switch (Method) {
    case vsVsCfr:
      // A first frame at tick 5 lasting 1 tick sets the clock to 5 and Delta to 1, so the shared
      // vsCfr code writes it once. Under plain vsCfr Delta would be 6 and six pictures would go
      // out.
      if (ost.frame_number == 0 && Delta0 >= 0.5) {
        Log(llDebug,
            Format("Not duplicating %d initial frames", static_cast<int>(RoundEven(Delta0))));
        Delta = Duration;
        Delta0 = 0;
        ost.sync_opts = RoundEven(ASyncOpts);
      }
      [[fallthrough]];
    case vsCfr:
      // A threshold of 0 turns this test off, and the frame_number check keeps the first frame
      // from being dropped by it.
      if (Fframe_drop_threshold != 0 && Delta < Fframe_drop_threshold && ost.frame_number)
        NbFrames = 0;
      else if (Delta < -1.1)
        NbFrames = 0;
      else if (Delta > 1.1) {
        // With sync_opts 10 and a frame at 12 lasting 1 tick, Delta0 is 2 and Delta is 3: three
        // pictures are written, and RoundEven(2 - 0.6) = 1 of them repeats the previous frame.
        // Tick 10 shows the old picture, ticks 11 and 12 the new one.
        NbFrames = RoundEven(Delta);
        if (Delta0 > 1.1)
          Nb0Frames = RoundEven(Delta0 - 0.6);
      }
      break;
    case vsVfr:
      // Variable rate never duplicates: a frame ending 0.6 ticks or more before the clock is
      // dropped, one ending more than 0.6 after it moves the clock to its own time, and one in
      // between is written at the current tick.
      if (Delta <= -0.6)
        NbFrames = 0;
      else if (Delta > 0.6)
        ost.sync_opts = RoundEven(ASyncOpts);
      break;
    case vsDrop:
    case vsPassthrough:
      // The frame's own time becomes the clock, so gaps stay gaps and NbFrames stays 1.
      ost.sync_opts = RoundEven(ASyncOpts);
      break;
    default:
      throw FFmpegException("Never occur");
    }
  }

  NbFrames = std::min<int64_t>(NbFrames, ost.max_frames - ost.frame_number);
  // Must follow the max_frames cap, or there could be more repeats than pictures left to write.
  Nb0Frames = std::min(Nb0Frames, NbFrames);
  // These three counts feed the median taken at the flush, so the history shifts on each call,
  // drops included.
  ost.last_nb0_frames[2] = ost.last_nb0_frames[1];
  ost.last_nb0_frames[1] = ost.last_nb0_frames[0];
  ost.last_nb0_frames[0] = static_cast<int32_t>(Nb0Frames);

  // last_dropped says the previous call did not write its own frame. With no repeats now, that
  // frame can no longer appear and counts as dropped; with repeats, it goes out late as the first
  // of them. A drop is therefore counted one call after it happens.
  if (Nb0Frames == 0 && ost.last_dropped) {
    Fnb_frames_drop++;
    FShowDupOrDrop = true;
    Log(llVerbose, Format("*** dropping frame %d from stream %d at ts %lld", ost.frame_number,
                          ost.st->index,
                          static_cast<long long>(ost.last_frame ? ost.last_frame->pts : NOPTS)));
  }
  // Counts pictures that appear for the first time: the previous frame if it was held back until
  // now, and the new frame if it is written. Anything beyond that is a duplicate: 3 pictures with
  // 1 repeat make 2 duplicates, or only 1 if the previous frame had been held back.
  const int64_t Repeats = (Nb0Frames && ost.last_dropped) + (NbFrames > Nb0Frames);
  if (NbFrames > Repeats && NbFrames > Fdts_error_threshold * 30) {
    Log(llError,
        Format("%d frame duplication too large, skipping", static_cast<int>(NbFrames - 1)));
    if (!AFrame) {
      Fnb_frames_drop++;
      return;
    }
    // The gap is skipped, not the frame: it goes out once at its own time,
    // so that the frames after it are measured from there and kept too.
    ost.sync_opts = RoundEven(ASyncOpts);
    NbFrames = 1;
    Nb0Frames = 0;
    ost.last_nb0_frames[0] = 0;
  } else if (NbFrames > Repeats) {
    Fnb_frames_dup += static_cast<int32_t>(NbFrames - Repeats);
    FShowDupOrDrop = true;
    Log(llVerbose, Format("*** %d dup!", static_cast<int>(NbFrames - 1)));
    if (Fnb_frames_dup > FEncodeState.dup_warning) {
      Log(llWarning, Format("More than %d frames duplicated", FEncodeState.dup_warning));
      FEncodeState.dup_warning *= 10;
    }
  }
  // Equal counts, including 0 and 0, mean the new frame itself is not written in this call. A
  // flush has no new frame, so it clears the flag.
  ost.last_dropped = NbFrames == Nb0Frames && AFrame;

  for (int64_t I = 0; I < NbFrames; ++I) {
    // A stop request cuts a long run of duplicates short.
    if (FBroken && I > 10) {
      Log(llInfo, "break in do_video_out()");
      break;
    }
    // If no previous frame could be kept, the new one fills its place. On a flush there is none to
    // fall back on, and the function ends.
    AVFrame *Picture = (I < Nb0Frames && ost.last_frame) ? ost.last_frame.get() : AFrame;
    if (!Picture)
      return;
    Picture->pts = ost.sync_opts;
    if (!CheckRecordingTime(ost))
      return;
    PrepareVideoFrame(ost, Picture);
    const int Size = EncodeVideoFrame(of, ost, Picture);
    // The clock advances one tick per written picture, so duplicates get consecutive times and the
    // next call measures its drift from the first free tick.
    ost.sync_opts++;
    ost.frame_number++;
    // Size is 0 while the encoder is still holding pictures back, and then no statistics line is
    // written.
    if (Fvstats_filename && Size)
      DoVideoStats(ost, Size);
  }

  // The last frame is kept by reference for the duplicates of the next call.
  if (!AFrame) {
    ost.last_frame.reset();
    return;
  }
  if (!ost.last_frame)
    ost.last_frame.reset(av_frame_alloc());
  if (ost.last_frame) {
    av_frame_unref(ost.last_frame.get());
    // A failed reference leaves last_frame empty rather than blank, which the write loop
    // recognises and handles by using the new picture.
    if (av_frame_ref(ost.last_frame.get(), AFrame) < 0)
      ost.last_frame.reset();
  }
}

// Field order, quality and forced key frames of a picture about to be encoded.
void TCustomFFmpeg::PrepareVideoFrame(TOutputStream &ost, AVFrame *APicture) {
  AVCodecContext *Enc = ost.enc_ctx.get();
  AVCodecParameters *MuxPar = ost.st->codecpar;
  // A negative top_field_first keeps the frame's own order. The override comes first because the
  // container's field order below is derived from it.
  if ((Enc->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME)) &&
      ost.top_field_first >= 0)
    APicture->top_field_first = !!ost.top_field_first;
  if (!APicture->interlaced_frame)
    MuxPar->field_order = AV_FIELD_PROGRESSIVE;
  else if (Enc->codec->id == AV_CODEC_ID_MJPEG)
    MuxPar->field_order = APicture->top_field_first ? AV_FIELD_TT : AV_FIELD_BB;
  else
    MuxPar->field_order = APicture->top_field_first ? AV_FIELD_TB : AV_FIELD_BT;

  APicture->quality = Enc->global_quality;
  // The picture still carries the type it was decoded with, which an encoder would take as a
  // request; clearing it leaves the choice to the encoder unless a key frame is forced.
  APicture->pict_type = AV_PICTURE_TYPE_NONE;
  if (IsForcedKeyFrame(ost, APicture)) {
    APicture->pict_type = AV_PICTURE_TYPE_I;
    Log(llDebug,
        Format("Forced keyframe at time %f",
               APicture->pts != NOPTS ? APicture->pts * av_q2d(Enc->time_base) : NAN));
  }
}

// Sends one picture to the encoder and writes what comes out; returns the
// size of the last packet written.
int TCustomFFmpeg::EncodeVideoFrame(TOutputFile &of, TOutputStream &ost, AVFrame *APicture) {
  // With a worker thread the picture is only queued, and the packets written here may belong to
  // earlier pictures; without one the encoder is fed and drained on the spot. Both ways return 0
  // if no packet came out.
  AVCodecContext *Enc = ost.enc_ctx.get();
  OutputVideoHooks(ost, APicture);
  LogFrameToEncoder(ost, APicture, "video");
  ost.frames_encoded++;
  if (ost.encoder_thread) {
    // The current tick travels with the picture because ost.sync_opts will have moved on by the
    // time the worker encodes it.
    if (!ost.encoder_thread->Send(APicture, ost.sync_opts))
      FatalError("Video encoding failed");
    if (APicture->pts != NOPTS)
      ost.sent_position = av_rescale_q(APicture->pts, Enc->time_base, AV_TIME_BASE_Q);
    return WriteThreadedPackets(of, ost, false);
  }
  if (avcodec_send_frame(Enc, APicture) < 0)
    FatalError("Video encoding failed");

  TPacketPtr Packet(av_packet_alloc());
  if (!Packet)
    FatalError("Video encoding failed");
  int Size = 0;
  for (;;) {
    const int Ret = avcodec_receive_packet(Enc, Packet.get());
    // The encoder wants more input. Draining up to this point after each picture is what lets it
    // accept the next one.
    if (Ret == AVERROR(EAGAIN))
      break;
    if (Ret < 0)
      FatalError("Video encoding failed");
    LogEncodedPacket(ost, Packet.get(), "video");
    // An encoder without delay returns the packet of the picture just sent, so the current tick,
    // not yet advanced by the caller, is its time.
    if (Packet->pts == NOPTS && !(Enc->codec->capabilities & AV_CODEC_CAP_DELAY))
      Packet->pts = ost.sync_opts;
    Size = MuxVideoPacket(of, ost, Packet.get());
    if (ost.logfile && Enc->stats_out)
      std::fprintf(ost.logfile, "%s", Enc->stats_out);
  }
  return Size;
}

// With AToTheEnd false this takes only the packets already waiting. With true it blocks until the
// worker reports AVERROR_EOF, so SendEnd must have been called first.
int TCustomFFmpeg::WriteThreadedPackets(TOutputFile &of, TOutputStream &ost, bool AToTheEnd) {
  TPacketPtr Packet(av_packet_alloc());
  if (!Packet)
    FatalError("Video encoding failed");
  int Size = 0;
  for (;;) {
    const int Ret = ost.encoder_thread->TakePacket(Packet.get(), AToTheEnd);
    if (Ret == 0 || Ret == AVERROR_EOF)
      return Size;
    if (Ret < 0)
      FatalError(AToTheEnd ? Format("video encoding failed: %s", GetErrorText(Ret).c_str())
                           : std::string("Video encoding failed"));
    // As in the drain without a thread: a stream ended by its file drops
    // what its encoder still held.
    if (AToTheEnd && (ost.finished & 2)) {
      // The same packet is filled again by the next TakePacket, so its data has to be released
      // here.
      av_packet_unref(Packet.get());
      continue;
    }
    LogEncodedPacket(ost, Packet.get(), "video");
    Size = MuxVideoPacket(of, ost, Packet.get());
  }
}

// A packet from the video encoder, in the encoder's time base, goes to the
// muxer; returns its size.
int TCustomFFmpeg::MuxVideoPacket(TOutputFile &of, TOutputStream &ost, AVPacket *APacket) {
  av_packet_rescale_ts(APacket, ost.enc_ctx->time_base, ost.mux_timebase);
  LogEncodedPacket(ost, APacket, "video");
  const int Size = APacket->size;
  OutputPacket(of, APacket, ost, false);
  return Size;
}

void TCustomFFmpeg::LogFrameToEncoder(const TOutputStream &ost, const AVFrame *AFrame,
                                      const char *AType) {
  if (!Fdebug_ts)
    return;
  const AVRational Tb = ost.enc_ctx->time_base;
  Log(llInfo, Format("encoder <- type:%s frame_pts:%s frame_pts_time:%s time_base:%d/%d", AType,
                     DebugTsText(AFrame->pts).c_str(), DebugTimeText(AFrame->pts, Tb).c_str(),
                     Tb.num, Tb.den));
}

void TCustomFFmpeg::LogEncodedPacket(const TOutputStream &ost, const AVPacket *APacket,
                                     const char *AType) {
  if (!Fdebug_ts)
    return;
  const AVRational Tb = ost.enc_ctx->time_base;
  Log(llInfo, Format("encoder -> type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s",
                     AType, DebugTsText(APacket->pts).c_str(),
                     DebugTimeText(APacket->pts, Tb).c_str(),
                     DebugTsText(APacket->dts).c_str(),
                     DebugTimeText(APacket->dts, Tb).c_str()));
}

// ---- Audio -----------------------------------------------------------------------------------

void TCustomFFmpeg::DoAudioOut(TOutputFile &of, TOutputStream &ost, AVFrame *AFrame) {
  AVCodecContext *Enc = ost.enc_ctx.get();
  if (!CheckRecordingTime(ost))
    return;
  // A negative sync method ignores the frame times and places audio purely by counting samples.
  if (AFrame->pts == NOPTS || Faudio_sync_method < 0)
    AFrame->pts = ost.sync_opts;
  // The clock is left at the end of this frame: pts 4096 with 1024 samples gives 5120, where a
  // following frame without a pts is placed.
  ost.sync_opts = AFrame->pts + AFrame->nb_samples;
  ost.samples_encoded += AFrame->nb_samples;
  ost.frames_encoded++;

  OutputAudioHook(ost, AFrame);
  PreviewAudioFrame(ost, AFrame);
  LogFrameToEncoder(ost, AFrame, "audio");
  if (avcodec_send_frame(Enc, AFrame) < 0)
    FatalError("Audio encoding failed");
  TPacketPtr Packet(av_packet_alloc());
  if (!Packet)
    FatalError("Audio encoding failed");
  for (;;) {
    const int Ret = avcodec_receive_packet(Enc, Packet.get());
    if (Ret == AVERROR(EAGAIN))
      break;
    if (Ret < 0)
      FatalError("Audio encoding failed");
    av_packet_rescale_ts(Packet.get(), Enc->time_base, ost.mux_timebase);
    LogEncodedPacket(ost, Packet.get(), "audio");
    OutputPacket(of, Packet.get(), ost, false);
  }
}

// ---- Subtitles -------------------------------------------------------------------------------

void TCustomFFmpeg::DoSubtitleOut(TOutputFile &of, TOutputStream &ost, AVSubtitle *ASub) {
  // A subtitle without a time cannot be placed; unless Fexit_on_error is set, it is logged and
  // skipped.
  if (ASub->pts == NOPTS) {
    if (Fexit_on_error)
      FatalError("Subtitle packets must have a pts");
    Log(llError, "Subtitle packets must have a pts");
    return;
  }
  AVCodecContext *Enc = ost.enc_ctx.get();
  if (!FEncodeState.subtitle_out) {
    FEncodeState.subtitle_out.reset(static_cast<uint8_t *>(av_malloc(SubtitleOutSize)));
    if (!FEncodeState.subtitle_out)
      FatalError("Failed to allocate subtitle_out");
  }
  // DVB subtitles are sent a second time without rectangles: that clears
  // the display when the cue ends.
  const bool Dvb = Enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE;
  const int Rounds = Dvb ? 2 : 1;
  int64_t Pts = ASub->pts;
  if (of.start_time != NOPTS)
    Pts -= of.start_time;
  const AVRational Millisecond{1, 1000};
  for (int I = 0; I < Rounds; ++I) {
    ost.sync_opts = av_rescale_q(Pts, AV_TIME_BASE_Q, Enc->time_base);
    if (!CheckRecordingTime(ost))
      return;
    // The display delay is moved into the pts so that the cue starts at 0 and its end becomes its
    // length. A pts of 10 s shown from 500 to 2500 ms becomes 10.5 s with start 0 and end 2000.
    ASub->pts = Pts + av_rescale_q(ASub->start_display_time, Millisecond, AV_TIME_BASE_Q);
    ASub->end_display_time -= ASub->start_display_time;
    ASub->start_display_time = 0;
    const unsigned Rects = ASub->num_rects;
    if (I == 1)
      ASub->num_rects = 0;
    ost.frames_encoded++;
    const int Size =
        avcodec_encode_subtitle(Enc, FEncodeState.subtitle_out.get(), SubtitleOutSize, ASub);
    // The real count is put back so that freeing the subtitle later still reaches its rectangles.
    ASub->num_rects = Rects;
    if (Size < 0)
      FatalError("Subtitle encoding failed");

    // A packet of its own: it may wait in the muxing queue while the shared
    // encode buffer is reused.
    TPacketPtr Packet(av_packet_alloc());
    if (!Packet || av_new_packet(Packet.get(), Size) < 0)
      FatalError("Subtitle encoding failed");
    std::memcpy(Packet->data, FEncodeState.subtitle_out.get(), Size);
    Packet->pts = av_rescale_q(ASub->pts, AV_TIME_BASE_Q, ost.mux_timebase);
    Packet->duration = av_rescale_q(ASub->end_display_time, Millisecond, ost.mux_timebase);
    // The first packet is timed at the start of display and the clearing one at its end: with a
    // pts of 10 s and an end of 2000 ms they lie at 10 s and 12 s.
    if (Dvb)
      Packet->pts += av_rescale_q(I == 0 ? ASub->start_display_time : ASub->end_display_time,
                                  Millisecond, ost.mux_timebase);
    Packet->dts = Packet->pts;
    OutputPacket(of, Packet.get(), ost, false);
  }
}

// ---- Video statistics ------------------------------------------------------------------------

void TCustomFFmpeg::DoVideoStats(TOutputStream &ost, int AFrameSize) {
  const AVCodecContext *Enc = ost.enc_ctx.get();
  if (Enc->codec_type != AVMEDIA_TYPE_VIDEO)
    return;
  if (!FEncodeState.vstats_file) {
    FEncodeState.vstats_file = std::fopen(Fvstats_filename, "w");
    if (!FEncodeState.vstats_file)
      FatalError(std::string("fopen() failed: ") + Fvstats_filename);
  }
  const int FrameNumber = static_cast<int>(ost.st->nb_frames);
  // libavcodec keeps quality in lambda units; dividing by FF_QP2LAMBDA (118) returns the
  // quantiser, so 2360 prints as 20.0.
  const double Quality = ost.quality / static_cast<double>(FF_QP2LAMBDA);
  if (Fvstats_version <= 1)
    std::fprintf(FEncodeState.vstats_file, "frame= %5d q= %2.1f ", FrameNumber, Quality);
  else
    std::fprintf(FEncodeState.vstats_file, "out= %2d st= %2d frame= %5d q= %2.1f ", ost.file_index,
                 ost.index, FrameNumber, Quality);
  // A negative error means none was reported. The summed squared error is averaged over the
  // picture and set against 255 squared: a mean of 65.025 gives a ratio of 0.001, or 30 dB.
  if (ost.error[0] >= 0 && (Enc->flags & AV_CODEC_FLAG_PSNR))
    std::fprintf(FEncodeState.vstats_file, "PSNR= %6.2f ",
                 -10.0 * std::log10(ost.error[0] / (Enc->width * Enc->height * 255.0 * 255.0)));
  std::fprintf(FEncodeState.vstats_file, "f_size= %6d ", AFrameSize);
  double Time = av_stream_get_end_pts(ost.st) * av_q2d(ost.st->time_base);
  // Keeps the average bit rate below from dividing by zero at the very start of the stream.
  if (Time < 0.01)
    Time = 0.01;
  // Treats the frame as lasting one encoder tick: 5000 bytes at 1/25 s are 40000 bits / 0.04 /
  // 1000 = 1000 kbit/s.
  const double BitRate = AFrameSize * 8 / av_q2d(Enc->time_base) / 1000.0;
  const double AverageBitRate = static_cast<double>(ost.data_size) * 8 / Time / 1000.0;
  std::fprintf(FEncodeState.vstats_file,
               "s_size= %8.0fkB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
               static_cast<double>(ost.data_size) / 1024, Time, BitRate, AverageBitRate);
  std::fprintf(FEncodeState.vstats_file, "type= %c\n",
               av_get_picture_type_char(static_cast<AVPictureType>(ost.pict_type)));
}

} // namespace ostrelix
