// The output side of a run for copied streams: packets retimed to the
// output, the bitstream filter chain, the muxer with its timestamp repair
// and the queue that holds packets until a file's header is written, and
// the end of the run (trailers, final statistics, release of the codecs).
// Copied packets share the demuxer's data by reference: no payload is
// copied on the way to the muxer.
//
// Threads: the thread that runs the conversion only.
#include <algorithm>
#include <cstdio>

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include "FFmpeg.h"
#include "FFmpegEncodeThread.h"

namespace ostrelix {

namespace {

// A queued packet counts this many bytes against -max_muxing_queue_size.
constexpr int64_t QueuedPacketBytes = 88;
// The queue starts with room for this many packets and doubles up to its limit.
constexpr size_t InitialQueuePackets = 8;

const char *const LoggerHint =
    "Please check error log message(reported by VERaveru) to find out more detail information.";

// Takes the larger of the lower of A and B, and the higher of A and B capped by C. Median3(5, 9,
// 7) is max(5, min(9, 7)) = 7.
int64_t Median3(int64_t A, int64_t B, int64_t C) {
  return std::max(std::min(A, B), std::min(std::max(A, B), C));
}

} // namespace

// ---- Stream copy -----------------------------------------------------------------------

bool TCustomFFmpeg::CheckOutputConstraints(const TInputStream &ist, const TOutputStream &ost) {
  // An output fed by a complex graph may have no source stream and is refused here. Either bit of
  // finished is enough to stop new input for the stream.
  if (ost.source_index < 0 || Finput_streams[ost.source_index].get() != &ist || ost.finished)
    return false;
  const TOutputFile &of = *Foutput_files[ost.file_index];
  // Both values are in AV_TIME_BASE units. An unset start time lets everything through, including
  // packets before zero.
  return of.start_time == NOPTS || ist.pts >= of.start_time;
}

// The packet first passes the start checks and the two duration limits, which may drop it or close
// the stream. What remains is sent on as a new reference, with its times converted from the input
// stream's time base to mux_timebase and shifted so that the output's start time becomes zero.
// APacket itself stays untouched and remains the caller's.
void TCustomFFmpeg::DoStreamcopy(TInputStream &ist, TOutputStream &ost, const AVPacket *APacket) {
  TOutputFile &of = *Foutput_files[ost.file_index];
  const TInputFile &f = *Finput_files[ist.file_index];
  const int64_t StartTime = of.start_time == NOPTS ? 0 : of.start_time;
  // The shift is subtracted from both timestamps below. A start time of 2 s (2000000) gives 180000
  // in a 1/90000 time base.
  const int64_t OstTbStart = av_rescale_q(StartTime, AV_TIME_BASE_Q, ost.mux_timebase);
  const AVRational IstTb = ist.st->time_base;

  // This test has to come first, because every check below reads the packet's fields.
  if (!APacket) {
    // The end of the stream drains the bitstream filters.
    OutputPacket(of, nullptr, ost, true);
    return;
  }
  // frame_number is raised in WritePacket, so this check and the next apply until the first packet
  // gets that far. A copy that began between keyframes would give the decoder pictures whose
  // references are absent.
  if (!ost.frame_number && !(APacket->flags & AV_PKT_FLAG_KEY) && !ost.copy_initial_nonkeyframes)
    return;
  if (!ost.frame_number && !ost.copy_prior_start) {
    int64_t CompStart = StartTime;
    // With the file's own timestamps kept, the packet times are not moved to zero, so the input's
    // start position has to be a lower bound as well.
    if (Fcopy_ts && f.start_time != NOPTS)
      CompStart = std::max(StartTime, f.start_time + f.ts_offset);
    // The packet's own pts is compared in the input stream's time base. Without one, the running
    // ist.pts decides, which is in AV_TIME_BASE units like CompStart.
    const bool Early = APacket->pts == NOPTS
                           ? ist.pts < CompStart
                           : APacket->pts < av_rescale_q(CompStart, AV_TIME_BASE_Q, IstTb);
    if (Early)
      return;
  }
  // INT64_MAX stands for no limit and is tested first, since adding the start time to it would
  // overflow. Closing the stream makes CheckOutputConstraints refuse its later packets.
  if (of.recording_time != INT64_MAX && ist.pts >= of.recording_time + StartTime) {
    CloseOutputStream(ost);
    return;
  }
  if (f.recording_time != INT64_MAX) {
    // Without -copyts the input's timestamps already start at zero (the
    // file's start and -ss are in ts_offset); with it they keep the file's.
    int64_t InputStart = 0;
    // For example, with a file that starts at 5 s, an input start of 10 s and a limit of 3 s,
    // InputStart is 15 s and copying stops at 18 s. With Fstart_at_zero the 5 s are left out and
    // it stops at 13 s.
    if (Fcopy_ts) {
      if (f.start_time != NOPTS)
        InputStart += f.start_time;
      if (!Fstart_at_zero && f.ctx->start_time != NOPTS)
        InputStart += f.ctx->start_time;
    }
    if (ist.pts >= f.recording_time + InputStart) {
      CloseOutputStream(ost);
      return;
    }
  }
  // Copied video packets are counted here because CloseOutputStream derives the stream's length
  // from sync_opts.
  if (ost.enc_ctx && ost.enc_ctx->codec_type == AVMEDIA_TYPE_VIDEO)
    ost.sync_opts++;

  // A new reference to the same payload, with the packet's side data.
  AVPacket *const Out = ReusablePacket(FCopyPacket);
  if (!Out || av_packet_ref(Out, APacket) < 0)
    FatalError("av_buffer_ref() failed");
  const TPacketUnref Release(Out);
  // A missing pts stays missing. It must not go through the subtraction, which would turn the
  // marker into an ordinary looking number.
  Out->pts = APacket->pts != NOPTS
                 ? av_rescale_q(APacket->pts, IstTb, ost.mux_timebase) - OstTbStart
                 : NOPTS;
  // A missing dts is replaced by the running ist.dts, which is in AV_TIME_BASE units and so needs
  // a different source time base.
  Out->dts = (APacket->dts == NOPTS ? av_rescale_q(ist.dts, AV_TIME_BASE_Q, ost.mux_timebase)
                                    : av_rescale_q(APacket->dts, IstTb, ost.mux_timebase)) -
             OstTbStart;
  // Replaces both timestamps set above. With 1024-sample frames at 44100 Hz in a 1/1000 input time
  // base, dts runs 0, 23, 46; rescaled one by one to 1/44100 this gives 0, 1014, 2029, while the
  // carried sample position gives 0, 1024, 2048.
  if (ist.st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && APacket->dts != NOPTS &&
      ist.dec_ctx->sample_rate > 0) {
    // Sample-exact: the remainder of each rescale carries to the next packet.
    int Duration = av_get_audio_frame_duration(ist.dec_ctx.get(), APacket->size);
    // A duration of 0 means it could not be derived from the packet size; the codec's fixed frame
    // size is the fallback.
    if (!Duration)
      Duration = ist.dec_ctx->frame_size;
    Out->dts = Out->pts =
        av_rescale_delta(IstTb, APacket->dts, AVRational{1, ist.dec_ctx->sample_rate}, Duration,
                         &ist.filter_in_rescale_delta_last, ost.mux_timebase) -
        OstTbStart;
  }
  Out->duration = av_rescale_q(APacket->duration, IstTb, ost.mux_timebase);
  Out->flags = APacket->flags;
  OutputPacket(of, Out, ost, false);
}

// ---- Bitstream filters and the muxer ------------------------------------------------------

void TCustomFFmpeg::OutputPacket(TOutputFile &of, AVPacket *APacket, TOutputStream &ost,
                                 bool AEof) {
  // Without filters nothing is held back, so the end mark needs no action and a packet goes
  // straight to WritePacket.
  if (ost.bsf_ctx.empty()) {
    if (!AEof)
      WritePacket(of, APacket, ost, false);
    return;
  }
  const size_t Count = ost.bsf_ctx.size();
  // A null packet tells the first filter that its input has ended. When the send succeeds, the
  // filter owns the reference and APacket is left blank.
  int Ret = av_bsf_send_packet(ost.bsf_ctx[0].get(), AEof ? nullptr : APacket);
  size_t Cursor = 0;
  TPacketPtr Filtered(av_packet_alloc());
  // The negative code skips the loop and goes to the error report below.
  if (!Filtered)
    Ret = AVERROR(ENOMEM);
  // Pull from the filter under the cursor; what it gives goes one filter
  // further, and a filter with nothing to give hands back to the previous.
  while (Ret >= 0) {
    // With two filters and one packet: filter 0 gives it, it is sent to filter 1 and the cursor
    // moves there; filter 1 gives it and it is written; filter 1 then returns EAGAIN and the
    // cursor steps back; filter 0 returns EAGAIN and the loop ends. Each filter is emptied before
    // it is sent more.
    Ret = av_bsf_receive_packet(ost.bsf_ctx[Cursor].get(), Filtered.get());
    bool Eof = false;
    if (Ret == AVERROR(EAGAIN)) {
      Ret = 0;
      // The first filter has nothing behind it to ask, so it wants a new packet from the caller.
      if (Cursor == 0)
        break;
      --Cursor;
      continue;
    }
    // The end is not an error: it travels down the chain as a null packet, so each later filter
    // gives up what it still holds. The loop stops once the last filter reports it.
    if (Ret == AVERROR_EOF) {
      Eof = true;
      Ret = 0;
    }
    if (Ret < 0)
      break;
    if (Cursor + 1 < Count) {
      Ret = av_bsf_send_packet(ost.bsf_ctx[Cursor + 1].get(), Eof ? nullptr : Filtered.get());
      ++Cursor;
      continue;
    }
    if (Eof)
      break;
    WritePacket(of, Filtered.get(), ost, false);
  }
  if (Ret < 0 && Ret != AVERROR_EOF) {
    const std::string Text =
        Format("Error applying bitstream filters to an output packet for stream #%d:%d.",
               ost.file_index, ost.index);
    // Without Fexit_on_error the packet's remaining output is lost but the stream goes on with its
    // next packet.
    if (Fexit_on_error)
      FatalError(Text);
    Log(llError, Text);
  }
  // A packet that the first filter refused still holds its reference and is released here. For one
  // that was taken, this does nothing.
  if (APacket)
    av_packet_unref(APacket);
}

// The limit is a number of packets derived from a byte budget, whatever the real payload sizes:
// 8800 bytes allow 100 packets, and anything below 704 still allows 8.
void TCustomFFmpeg::QueuePacket(TOutputStream &ost, AVPacket *APacket) {
  const size_t Limit = std::max<size_t>(
      InitialQueuePackets, static_cast<size_t>(ost.max_muxing_queue_size / QueuedPacketBytes));
  if (ost.muxing_queue.size() >= Limit)
    FatalErrorFmt("Too many packets buffered for output stream %d:%d.", ost.file_index, ost.index);
  TPacketPtr Queued(av_packet_alloc());
  if (!Queued)
    FatalError("Failed to malloc muxing queue.");
  // Moves the reference into the queue's own packet and leaves the caller's blank, so the caller
  // can reuse or release it at once.
  av_packet_move_ref(Queued.get(), APacket);
  ost.muxing_queue.push_back(std::move(Queued));
}

// Takes over the packet on each path: it is released, moved to the queue or given to the muxer.
// Packets before the header stop at the queue with their times still in mux_timebase;
// CheckInitOutputFile sends them through again with AFromQueue set, and then they get the rest of
// the treatment.
void TCustomFFmpeg::WritePacket(TOutputFile &of, AVPacket *APacket, TOutputStream &ost,
                                bool AFromQueue) {
  const AVMediaType Type = ost.st->codecpar->codec_type;
  // Queued packets were counted when they first came through and must not count twice against
  // max_frames. Encoded video is not counted here at all.
  if ((Type != AVMEDIA_TYPE_VIDEO || !ost.encoding_needed) && !AFromQueue) {
    if (ost.frame_number >= ost.max_frames) {
      av_packet_unref(APacket);
      return;
    }
    ost.frame_number++;
  }
  if (!of.header_written) {
    QueuePacket(ost, APacket);
    return;
  }
  // Bit 1 alone, as CloseOutputStream sets it, still lets packets already on their way reach the
  // file. Bit 2 shuts the muxer for the stream.
  if (ost.finished & 2) {
    // The file failed earlier: nothing more goes to its muxer.
    av_packet_unref(APacket);
    return;
  }
  // With both times missing, the rescaling below leaves them alone and FixMuxTimestamps returns
  // without a change.
  if ((Type == AVMEDIA_TYPE_VIDEO && ost.vsync_method == 255) ||
      (Type == AVMEDIA_TYPE_AUDIO && Faudio_sync_method < 0))
    APacket->pts = APacket->dts = NOPTS;

  if (Type == AVMEDIA_TYPE_VIDEO) {
    size_t Size = 0;
    const uint8_t *Stats = av_packet_get_side_data(APacket, AV_PKT_DATA_QUALITY_STATS, &Size);
    // Reset for each packet, so that values of the previous picture do not remain where this one
    // reports none.
    std::fill(std::begin(ost.error), std::end(ost.error), -1);
    // The side data holds a 32-bit little-endian quality, the picture type in byte 4, the number
    // of error values in byte 5 and 64-bit error values from byte 8 on. The size is checked per
    // value: 24 bytes yield at most two, even if byte 5 says more.
    if (Stats && Size >= 6) {
      ost.quality = static_cast<int32_t>(AV_RL32(Stats));
      ost.pict_type = Stats[4];
      for (int I = 0; I < std::min<int>(Stats[5], 4) && Size >= size_t(8 + 8 * (I + 1)); ++I)
        ost.error[I] = static_cast<int64_t>(AV_RL64(Stats + 8 + 8 * I));
    } else {
      ost.quality = -1;
      ost.pict_type = 0;
    }
    // At a constant rate each picture lasts one frame: 25 frames per second in a 1/1000 time base
    // give 40.
    if (ost.frame_rate.num && ost.is_cfr) {
      if (APacket->duration > 0)
        Log(llWarning, "Overriding packet duration by frame rate, this should not happen");
      APacket->duration =
          av_rescale_q(1, AVRational{ost.frame_rate.den, ost.frame_rate.num}, ost.mux_timebase);
    }
  }

  // Writing the header may change the stream's time base, so this conversion has to wait until
  // after it. From here on times are in the unit that last_mux_dts and the muxer use.
  av_packet_rescale_ts(APacket, ost.mux_timebase, ost.st->time_base);
  if (!(of.ctx->oformat->flags & AVFMT_NOTIMESTAMPS))
    FixMuxTimestamps(of, ost, APacket);

  // These fields are read before the write, because av_interleaved_write_frame takes the reference
  // and leaves the packet blank. last_mux_dts holds the repaired value, against which the next
  // packet is checked.
  ost.last_mux_dts = APacket->dts;
  ost.data_size += APacket->size;
  ost.packets_written++;
  APacket->stream_index = ost.index;
  if (Fdebug_ts)
    Log(llInfo,
        Format("muxer <- type:%s pkt_pts:%lld pkt_pts_time:%g pkt_dts:%lld "
               "pkt_dts_time:%g size:%d",
               av_get_media_type_string(Type), static_cast<long long>(APacket->pts),
               APacket->pts * av_q2d(ost.st->time_base), static_cast<long long>(APacket->dts),
               APacket->dts * av_q2d(ost.st->time_base), APacket->size));

  FLastWrite = MonotonicMicroseconds();
  const int Ret = av_interleaved_write_frame(of.ctx.get(), APacket);
  if (Ret < 0)
    FailOutputFile(ost.file_index,
                   GetErrorText(Ret, "av_interleaved_write_frame()") + ". " + LoggerHint);
  av_packet_unref(APacket);
}

// Works in two steps: first a dts after its own pts is replaced, then a dts that does not follow
// the previous one is raised. Both expect times in the output stream's time base.
void TCustomFFmpeg::FixMuxTimestamps(TOutputFile &of, TOutputStream &ost, AVPacket *APacket) {
  if (APacket->dts != NOPTS && APacket->pts != NOPTS && APacket->dts > APacket->pts) {
    av_log(of.ctx.get(), AV_LOG_WARNING,
           "Invalid DTS: %lld PTS: %lld in output stream %d:%d, replacing by guess\n",
           static_cast<long long>(APacket->dts), static_cast<long long>(APacket->pts),
           ost.file_index, ost.index);
    // With pts 100, dts 120 and a last dts of 109, the median of 100, 120 and 110 makes both 110.
    // Before the first packet, an unset last dts is a huge negative number and the median is the
    // pts.
    APacket->pts = APacket->dts = Median3(APacket->pts, APacket->dts, ost.last_mux_dts + 1);
  }
  const AVMediaType Type = ost.st->codecpar->codec_type;
  // Order is not enforced for other stream types, for a packet without dts, for the first packet
  // or for copied VP9.
  if ((Type != AVMEDIA_TYPE_AUDIO && Type != AVMEDIA_TYPE_VIDEO) || APacket->dts == NOPTS ||
      ost.last_mux_dts == NOPTS ||
      (ost.st->codecpar->codec_id == AV_CODEC_ID_VP9 && ost.stream_copy))
    return;
  // Max is the lowest dts accepted. After 100 it is 101, or 100 if the format allows equal
  // timestamps.
  const int64_t Max = ost.last_mux_dts + !(of.ctx->oformat->flags & AVFMT_TS_NONSTRICT);
  if (APacket->dts >= Max)
    return;
  // Audio that is off by one or two ticks is reported at debug level only.
  const int Level =
      (Type == AVMEDIA_TYPE_AUDIO && Max - APacket->dts <= 2) ? AV_LOG_DEBUG : AV_LOG_WARNING;
  av_log(of.ctx.get(), Level,
         "Non-monotonous DTS in output stream %d:%d; previous: %lld, current: %lld; ",
         ost.file_index, ost.index, static_cast<long long>(ost.last_mux_dts),
         static_cast<long long>(APacket->dts));
  if (Fexit_on_error) {
    av_log(nullptr, AV_LOG_FATAL, "aborting.\n");
    FatalErrorFmt("Non-monotonous DTS in output stream %d:%d; previous: %lld, current: %lld",
                  ost.file_index, ost.index, static_cast<long long>(ost.last_mux_dts),
                  static_cast<long long>(APacket->dts));
  }
  av_log(of.ctx.get(), Level,
         "changing to %lld. This may result in incorrect timestamps in the output file.\n",
         static_cast<long long>(Max));
  // Has to run before dts changes. After a last dts of 100, dts 98 with pts 99 becomes 101 and
  // 101, while pts 110 stays as it is. A missing pts compares below any dts and stays missing.
  if (APacket->pts >= APacket->dts)
    APacket->pts = std::max(APacket->pts, Max);
  APacket->dts = Max;
}

// ---- Ending streams and files ----------------------------------------------------------

void TCustomFFmpeg::CloseOutputStream(TOutputStream &ost) {
  TOutputFile &of = *Foutput_files[ost.file_index];
  // Sets the first bit only, so packets still held in bitstream filters can be written.
  ost.finished |= 1;
  // The stream's length becomes a limit for the whole file: 250 units of 1/25 s give 10000000. The
  // minimum keeps an earlier, shorter limit, and DoStreamcopy closes the other streams when they
  // reach it.
  if (of.shortest && ost.enc_ctx) {
    const int64_t End =
        av_rescale_q(ost.sync_opts - ost.first_pts, ost.enc_ctx->time_base, AV_TIME_BASE_Q);
    of.recording_time = std::min(of.recording_time, End);
  }
}

void TCustomFFmpeg::FinishOutputStream(TOutputStream &ost) {
  TOutputFile &of = *Foutput_files[ost.file_index];
  // What the encoders' threads still make of pictures sent before this
  // point belongs in the file, as it would be without the threads.
  for (auto &Other : Foutput_streams)
    if (Other->encoder_thread && Other->file_index == ost.file_index &&
        (Other.get() == &ost || of.shortest)) {
      // The wait comes before the collection, and both come before finished is set, since
      // WritePacket drops what arrives once bit 2 is on.
      Other->encoder_thread->WaitForQueued();
      WriteThreadedPackets(of, *Other, false);
    }
  ost.finished = 3;
  if (of.shortest)
    for (auto &Other : Foutput_streams)
      if (Other->file_index == ost.file_index)
        Other->finished = 3;
}

// One file's write error ends that file only; the run goes on with the
// others and reports the failure at its end.
void TCustomFFmpeg::FailOutputFile(int AFileIndex, const std::string &AMessage) {
  Log(llError, AMessage);
  FLastErrMsg = AMessage;
  // Later failures are often consequences of the first, so only that one is kept for the exception
  // FinishRun throws.
  if (FMuxState.FirstOutputFailure.empty())
    FMuxState.FirstOutputFailure = WithLibraryReasons(AMessage);
  if (AFileIndex < static_cast<int>(FMuxState.FailedOutputs.size()))
    FMuxState.FailedOutputs[AFileIndex] = true;
  // With both bits set, CheckOutputConstraints takes no more input for these streams and
  // WritePacket discards what is still on its way.
  for (auto &Ost : Foutput_streams)
    if (Ost->file_index == AFileIndex)
      Ost->finished = 3;
}

// ---- End of the run ----------------------------------------------------------------------

void TCustomFFmpeg::FinishRun(bool AFailed) {
  // The order matters: codecs give up their remaining packets, then the trailers close the files,
  // then codecs and the hardware device are released. The exceptions come last, so a failed run is
  // cleaned up as well.
  if (AFailed) {
    DrainOpenEncoders();
  } else {
    // Inputs stopped before their file ended have not had their end mark yet; the null packet
    // supplies it ahead of the encoder flush.
    for (auto &Ist : Finput_streams)
      if (!Finput_files[Ist->file_index]->eof_reached)
        ProcessInputPacket(*Ist, nullptr, false);
    FlushEncoders();
  }
  const int FailedTrailers = WriteTrailers();
  ReportProgress(true, FTimerStart, MonotonicMicroseconds());
  // Codecs may still use the hardware device, so they are closed before the reference to it is
  // dropped.
  CloseRegisteredCodecs();
  Fhw_device_ctx.reset();

  int FailedFiles = 0;
  for (bool Failed : FMuxState.FailedOutputs)
    FailedFiles += Failed;
  FFinished = !FBroken && FailedFiles == 0;
  TranscodeCleanup();
  // The first failure says which file and why.
  const std::string Why =
      FMuxState.FirstOutputFailure.empty() ? std::string() : ": " + FMuxState.FirstOutputFailure;
  // A failed trailer takes precedence; such a file is also marked in FailedOutputs and would
  // otherwise lead to the second message.
  if (FailedTrailers)
    throw FFmpegException("At least one output file failed to be written trailer" + Why);
  if (FailedFiles)
    throw FFmpegException("At least one output file failed to be written" + Why);
}

// After a failure nothing more is decoded or filtered (the failing stage
// would only fail again); what the opened encoders still hold is written, an
// encoder that fails here is left as it is.
void TCustomFFmpeg::DrainOpenEncoders() {
  for (auto &Ost : Foutput_streams) {
    // An encoder whose stream was not fully initialised has nothing to hand over.
    if (!Ost->encoding_needed || !Ost->initialized || !Ost->enc_ctx)
      continue;
    const AVMediaType Type = Ost->enc_ctx->codec_type;
    // Audio encoders without a fixed frame size, such as PCM, take samples as they come and hold
    // none back. Subtitles and other types are passed over too.
    if ((Type == AVMEDIA_TYPE_AUDIO && Ost->enc_ctx->frame_size <= 1) ||
        (Type != AVMEDIA_TYPE_AUDIO && Type != AVMEDIA_TYPE_VIDEO))
      continue;
    // Caught per stream, so one failing encoder does not keep the others from being drained or
    // FinishRun from writing the trailers.
    try {
      DrainEncoder(*Ost);
    } catch (const std::exception &E) {
      Log(llError, E.what());
    }
  }
}

// Returns the number of trailers that failed; a file without header counts
// as failed too, since nothing of it was written.
int TCustomFFmpeg::WriteTrailers() {
  int Failed = 0;
  // Keeps the marks already set and adds entries only where the list is shorter than the files,
  // which makes the indexing below valid.
  FMuxState.FailedOutputs.resize(Foutput_files.size(), false);
  for (int I = 0; I < Fnb_output_files(); ++I) {
    TOutputFile &of = *Foutput_files[I];
    AVFormatContext *Oc = of.ctx.get();
    FLastWrite = MonotonicMicroseconds();
    if (!of.header_written) {
      const std::string Text =
          Format("Nothing was written into output file %d (%s), because at least one of "
                 "its streams received no packets.",
                 I, Oc->url);
      Log(llError, Text);
      if (FMuxState.FirstOutputFailure.empty())
        FMuxState.FirstOutputFailure = Text;
      // Marked here but not added to the returned count, so such a file alone makes FinishRun
      // throw its second exception, not the one about trailers.
      FMuxState.FailedOutputs[I] = true;
      continue;
    }
    MarkLibraryErrors();
    // Also writes out the packets the muxer still holds for interleaving. A file marked as failed
    // earlier gets this call too, as long as its header was written.
    const int Ret = av_write_trailer(Oc);
    if (Ret < 0) {
      FLastErrMsg = GetErrorText(Ret, Format("Error writing trailer of %s", Oc->url).c_str());
      if (FMuxState.FirstOutputFailure.empty())
        FMuxState.FirstOutputFailure = WithLibraryReasons(FLastErrMsg);
      Log(llError, FLastErrMsg);
      if (Fexit_on_error)
        FatalError(FLastErrMsg);
      FMuxState.FailedOutputs[I] = true;
      ++Failed;
    }
  }
  return Failed;
}

int64_t TCustomFFmpeg::FirstOutputSize() {
  // A format that does its own output has no pb. The result of -1 makes the overhead show as
  // unknown.
  if (Foutput_files.empty() || !Foutput_files[0]->ctx->pb)
    return -1;
  AVIOContext *Pb = Foutput_files[0]->ctx->pb;
  int64_t Size = avio_size(Pb);
  // Where the size cannot be asked for, as with a pipe, the current position tells how much was
  // written.
  if (Size <= 0)
    Size = avio_seek(Pb, 0, SEEK_CUR);
  return Size;
}

void TCustomFFmpeg::PrintFinalStatistics() {
  int64_t Video = 0, Audio = 0, Subtitle = 0, Other = 0, Headers = 0, Total = 0;
  bool AnyEncoder = false, AllFirstPass = true;
  for (auto &Ost : Foutput_streams) {
    switch (Ost->st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      Video += Ost->data_size;
      break;
    case AVMEDIA_TYPE_AUDIO:
      Audio += Ost->data_size;
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      Subtitle += Ost->data_size;
      break;
    default:
      Other += Ost->data_size;
      break;
    }
    Total += Ost->data_size;
    if (Ost->encoding_needed && Ost->enc_ctx) {
      AnyEncoder = true;
      Headers += Ost->enc_ctx->extradata_size;
      // True unless exactly the first-pass flag is set, so a single ordinary or second-pass
      // encoder clears AllFirstPass.
      if ((Ost->enc_ctx->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)) !=
          AV_CODEC_FLAG_PASS1)
        AllFirstPass = false;
    }
  }
  // Without this a run of copies only would count as a first pass, as no encoder cleared the flag.
  AllFirstPass = AllFirstPass && AnyEncoder;
  const int64_t Size = FirstOutputSize();
  // A payload of 1000000 bytes in a file of 1020000 gives 2%. Total covers the streams of all
  // outputs but Size the first file alone, so with several outputs the payload can exceed it and
  // the result is unknown. The test for Total also prevents a division by zero.
  const std::string Overhead =
      (Total && Total <= Size && Size > 0)
          ? Format("%f%%", static_cast<double>(Size - Total) * 100.0 / Total)
          : std::string("unknown");
  Log(llInfo, Format("video:%1.0fkB audio:%1.0fkB subtitle:%1.0fkB other streams:%1.0fkB global "
                     "headers:%1.0fkB muxing overhead: %s",
                     Video / 1024.0, Audio / 1024.0, Subtitle / 1024.0, Other / 1024.0,
                     Headers / 1024.0, Overhead.c_str()));

  for (int I = 0; I < Fnb_input_files(); ++I) {
    const TInputFile &File = *Finput_files[I];
    Log(llVerbose, Format("Input file #%d (%s):", I, File.ctx->url));
    int64_t Packets = 0, Bytes = 0;
    for (int K = 0; K < File.nb_streams; ++K) {
      // The streams of one input file lie next to each other in Finput_streams, starting at
      // ist_index.
      const TInputStream &Ist = *Finput_streams[File.ist_index + K];
      std::string Line =
          Format("  Input stream #%d:%d (%s): %lld packets read (%lld bytes); ", I, K,
                 av_get_media_type_string(Ist.st->codecpar->codec_type),
                 static_cast<long long>(Ist.nb_packets), static_cast<long long>(Ist.data_size));
      if (Ist.decoding_needed) {
        Line += Format("%lld frames decoded", static_cast<long long>(Ist.frames_decoded));
        if (Ist.st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
          Line += Format(" (%lld samples)", static_cast<long long>(Ist.samples_decoded));
        Line += "; ";
      }
      Log(llVerbose, Line);
      Packets += Ist.nb_packets;
      Bytes += Ist.data_size;
    }
    Log(llVerbose, Format("  Total: %lld packets (%lld bytes) demuxed",
                          static_cast<long long>(Packets), static_cast<long long>(Bytes)));
  }
  for (int I = 0; I < Fnb_output_files(); ++I) {
    const TOutputFile &File = *Foutput_files[I];
    Log(llVerbose, Format("Output file #%d (%s):", I, File.ctx->url));
    int64_t Packets = 0, Bytes = 0;
    for (auto &Ost : Foutput_streams) {
      if (Ost->file_index != I)
        continue;
      std::string Line = Format("  Output stream #%d:%d (%s): ", I, Ost->index,
                                av_get_media_type_string(Ost->st->codecpar->codec_type));
      if (Ost->encoding_needed) {
        Line += Format("%lld frames encoded", static_cast<long long>(Ost->frames_encoded));
        if (Ost->st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
          Line += Format(" (%lld samples)", static_cast<long long>(Ost->samples_encoded));
        Line += "; ";
      }
      Line +=
          Format("%lld packets muxed (%lld bytes); ", static_cast<long long>(Ost->packets_written),
                 static_cast<long long>(Ost->data_size));
      Log(llVerbose, Line);
      Packets += Ost->packets_written;
      Bytes += Ost->data_size;
    }
    Log(llVerbose, Format("  Total: %lld packets (%lld bytes) muxed",
                          static_cast<long long>(Packets), static_cast<long long>(Bytes)));
  }
  if (!Total && !Headers) {
    std::string Text = "Output file is empty, nothing was encoded";
    // A first pass may produce statistics and no packets, so the hint about the range options
    // would mislead there.
    if (!AllFirstPass)
      Text += " (check -ss / -t / -frames parameters if used)";
    Log(llWarning, Text);
  }
  Log(llInfo, Format("%lld frames successfully decoded, %lld decoding errors",
                     static_cast<long long>(FDecodeState.decode_error_stat[0]),
                     static_cast<long long>(FDecodeState.decode_error_stat[1])));
}

// ---- Release of what the initialisation prepared ------------------------------------------

void TCustomFFmpeg::TranscodeCleanup() {
  // The codecs are closed before the per-stream options and files are released.
  CloseRegisteredCodecs();
  for (auto &Ost : Foutput_streams) {
    if (Ost->logfile) {
      // fclose writes out what is still buffered, so an error here can mean lost log lines.
      if (std::fclose(Ost->logfile) != 0)
        Log(llError, "Error closing logfile, loss of information possible");
      // Cleared so that another cleanup does not close the same file twice.
      Ost->logfile = nullptr;
    }
    Ost->forced_kf_pts.clear();
    Ost->apad.reset();
    Ost->disposition.reset();
    Ost->encoder_opts.Clear();
    Ost->sws_dict.Clear();
    Ost->swr_opts.Clear();
    Ost->resample_opts.Clear();
  }
  FTranscodeCleanuped = true;
}

} // namespace ostrelix
