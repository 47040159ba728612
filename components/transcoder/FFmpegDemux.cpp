// The main loop of a run: the pause gate, the choice of the output stream
// that most needs data, reading its input (paced with -re, restarted with
// -stream_loop), repairing packet timestamps and handing packets to the
// stream-copy outputs.
//
// Threads: the thread that runs the conversion only; FTotalPauseTime grows
// from the application thread by whole pause intervals.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "FFmpeg.h"
#include "FFmpegFilterThread.h"

namespace ostrelix {

namespace {

// GetInputPacket returns this while pacing holds a file back, and ProcessInput also returns it
// when a file has ended. File.eagain tells the two apart, since it is set for the wait but not for
// the end.
const int AGAIN_LATER = AVERROR(EAGAIN);

// Nearest integer, halves to even.
int64_t RoundHalfEven(double AValue) {
  // In the default rounding mode 2.5 gives 2 and 3.5 gives 4, so halves do not push timestamps
  // steadily upwards.
  return static_cast<int64_t>(std::nearbyint(AValue));
}

// av_get_media_type_string gives null for a type it does not know, and the results here go
// straight into %s.
const char *LibraryMediaTypeName(AVMediaType AType) {
  const char *Name = av_get_media_type_string(AType);
  return Name ? Name : "unknown";
}

} // namespace

// ---- The loop -----------------------------------------------------------------------

int TCustomFFmpeg::Transcode() {
  const int64_t Start = MonotonicMicroseconds();
  FTimerStart = Start;
  FRunFailure.clear();
  // GetInputPacket measures elapsed time from each stream's start, so all streams must share this
  // moment before the first read.
  for (auto &File : Finput_files)
    for (int I = 0; I < File->nb_streams; ++I)
      Finput_streams[File->ist_index + I]->start = Start;

  int Ret = 0;
  try {
    // A false result from the pause gate leaves the loop without an error, so the run still takes
    // the normal ending below.
    while (WaitWhilePaused()) {
      if (!NeedOutput()) {
        Log(llVerbose, "No more output streams to write to, finishing.");
        break;
      }
      Ret = TranscodeStep();
      // TranscodeStep turns the again-later of ProcessInput into 0. If one got through to here,
      // the check for negative codes would end the run as a failure.
      OSTRELIX_ASSERT(Ret != AGAIN_LATER);
      // The step reports the end of the file when no output is left to feed. That is a normal end,
      // which the failure branch below leaves out.
      if (Ret == AVERROR_EOF)
        break;
      if (Ret < 0) {
        FilteringFailed(Ret);
        break;
      }
      ReportProgress(false, Start, MonotonicMicroseconds());
    }
  } catch (const std::exception &E) {
    // A stage that failed after a filter did reports the filter's reason.
    if (FRunFailure.empty())
      FRunFailure = E.what();
    // Ret may still hold 0 from the last good step, so an exception has to set a negative code to
    // reach the failure branch.
    Ret = AVERROR_EXTERNAL;
  }
  CloseCommands();
  if (Ret < 0 && Ret != AVERROR_EOF) {
    // The files opened so far still get their trailers, so that what was
    // written before the failure stays readable; the failure is the run's
    // result, whatever the end of the run reports besides.
    try {
      FinishRun(true);
    } catch (const std::exception &E) {
      Log(llError, E.what());
    }
    // Set after FinishRun, so a failed run ends with false here whatever that call left in the
    // field.
    FFinished = false;
    FLastErrMsg = FRunFailure.empty() ? GetErrorText(Ret) : FRunFailure;
    return Ret;
  }
  // Must come before FinishRun: the frames reaped here still have to reach the outputs before
  // these are closed.
  ReapThreadedGraphs();
  FinishRun(false);
  CheckDecodeErrorRate();
  return 0;
}

// A graph run in this thread gives out what a frame makes in the step that
// sends the frame; a stopped run keeps that for the frames the graphs'
// threads have taken in.
void TCustomFFmpeg::ReapThreadedGraphs() {
  bool Threaded = false;
  // All the graph threads are waited for first and then one reap collects from all graphs. Without
  // a threaded graph there is nothing held back and the reap is skipped.
  for (auto &Graph : Ffiltergraphs)
    if (Graph->thread) {
      Graph->thread->WaitIdle();
      Threaded = true;
    }
  if (Threaded)
    ReapFilters(false);
}

void TCustomFFmpeg::FilteringFailed(int ACode) {
  const std::string Text = GetErrorText(ACode, "Error while filtering");
  Log(llError, Text);
  // The first reason is kept. Later failures are often consequences of it, and Transcode reports
  // this text in place of the plain text of the code.
  if (FRunFailure.empty())
    FRunFailure = Text;
}

// Returns true at the first stream that still wants frames, so streams after it are not looked at
// in that call. Reaching the end of the list means that no output needs data and the run can
// finish.
bool TCustomFFmpeg::NeedOutput() {
  for (auto &Ost : Foutput_streams) {
    TOutputFile &of = *Foutput_files[Ost->file_index];
    AVFormatContext *Oc = of.ctx.get();
    // Seeking by 0 from the current position just asks how much has been written. A limit of 0
    // means no limit, and pb is null for formats that do their own output. With a limit of
    // 1000000, a file at position 1000000 gets no more data.
    if (Ost->finished ||
        (Oc->pb && of.limit_filesize > 0 && avio_seek(Oc->pb, 0, SEEK_CUR) >= of.limit_filesize))
      continue;
    if (Ost->frame_number < Ost->max_frames)
      return true;
    // One stream at its frame limit closes all streams of the same file, so the file does not go
    // on growing with the others.
    for (auto &Other : Foutput_streams)
      if (Other->file_index == Ost->file_index)
        CloseOutputStream(*Other);
  }
  return false;
}

// The muxer's current position of a stream is the last dts written to it.
TOutputStream *TCustomFFmpeg::ChooseOutput() {
  int64_t Smallest = INT64_MAX;
  TOutputStream *Chosen = nullptr;
  for (auto &Ost : Foutput_streams) {
    int64_t Position = INT64_MIN;
    if (Ost->last_mux_dts != NOPTS)
      Position = av_rescale_q(Ost->last_mux_dts, Ost->st->time_base, AVRational{1, AV_TIME_BASE});
    else
      Log(llDebug,
          "cur_dts is invalid (this is harmless if it occurs once at the start per stream)");
    // Frames still on other threads count as written, so that the inputs are
    // read in the order a run without those threads reads them.
    if (Ost->sent_position != NOPTS)
      Position = std::max(Position, Ost->sent_position);
    // A stream that is not set up yet is served before positions are compared, even if it is
    // marked unavailable.
    if (!Ost->initialized && !Ost->inputs_done)
      return Ost.get();
    if (!Ost->finished && Position < Smallest) {
      Smallest = Position;
      // If the furthest behind is unavailable the result is null, not the next best stream.
      // TranscodeStep then waits, so the others do not run ahead of it.
      Chosen = Ost->unavailable ? nullptr : Ost.get();
    }
  }
  return Chosen;
}

// Both kinds of mark are cleared together because an output's mark comes from its file's. This
// happens when a packet has been read, and before a wait so that the next step tries the inputs
// again.
void TCustomFFmpeg::ResetAgainLaterMarks() {
  for (auto &File : Finput_files)
    File->eagain = 0;
  for (auto &Ost : Foutput_streams)
    Ost->unavailable = 0;
}

int TCustomFFmpeg::TranscodeStep() {
  TOutputStream *Ost = ChooseOutput();
  if (!Ost) {
    // ChooseOutput gives null both for a stalled stream and when all are finished. A mark on some
    // output shows that it is the first case, so the step waits a little and returns 0 instead of
    // ending the run.
    for (auto &Other : Foutput_streams)
      if (Other->unavailable) {
        ResetAgainLaterMarks();
        WaitForCommands(10);
        return 0;
      }
    Log(llVerbose, "No more inputs to read from, finishing.");
    return AVERROR_EOF;
  }
  TInputStream *Ist = nullptr;
  int Ret = 0;
  if (Ost->filter) {
    Ret = ChooseFilteredInput(*Ost, Ist);
    // With no input named, the step is over: either the graph call did its work or no input of an
    // unbuilt graph can still be read.
    if (Ret < 0 || !Ist)
      return Ret;
  } else {
    OSTRELIX_ASSERT(Ost->source_index >= 0);
    Ist = Finput_streams[Ost->source_index].get();
  }
  // This reads the next packet of the whole file, which may belong to another stream than the
  // chosen one. Repeated steps bring the chosen stream its data.
  Ret = ProcessInput(Ist->file_index);
  if (Ret == AGAIN_LATER) {
    // Without eagain the file has ended, and the output must not be marked, because waiting would
    // bring it nothing.
    if (Finput_files[Ist->file_index]->eagain)
      Ost->unavailable = 1;
    return 0;
  }
  // The end of one input must not look like the end of the run to Transcode, so it becomes 0.
  if (Ret < 0)
    return Ret == AVERROR_EOF ? 0 : Ret;
  // A run without filter graphs has no frames to reap.
  return Ffiltergraphs.empty() ? 0 : ReapFilters(false);
}

// A graph is built as soon as all its inputs know their frames; a built one
// names the input it needs next, an unbuilt one the first input that has
// given no frame yet.
int TCustomFFmpeg::ChooseFilteredInput(TOutputStream &ost, TInputStream *&AIst) {
  AIst = nullptr;
  TFilterGraph &Graph = *ost.filter->graph;
  if (!Graph.graph && IfilterHasAllInputFormats(Graph)) {
    const int Ret = ConfigureFilterGraph(Graph);
    if (Ret < 0) {
      Log(llError, "Error reinitializing filters!");
      return Ret;
    }
  }
  if (Graph.graph) {
    // Outputs that take their parameters from the first frame are left out here and set up later.
    if (!ost.initialized && !InitsOnFirstFrame(ost))
      InitOutputStreamOrDie(ost);
    return TranscodeFromFilter(Graph, &AIst);
  }
  for (auto &Input : Graph.inputs)
    if (!Input->ist->got_output && !Finput_files[Input->ist->file_index]->eof_reached) {
      AIst = Input->ist;
      return 0;
    }
  // From here ChooseOutput no longer returns this output ahead of the others just for being
  // uninitialised; it is compared by position like them.
  ost.inputs_done = 1;
  return 0;
}

// ---- Reading ----------------------------------------------------------------------------

int TCustomFFmpeg::GetInputPacket(TInputFile &AFile, AVPacket *APacket) {
  // Pacing looks at all streams of the file, and a single one ahead of the clock holds back the
  // whole read. Streams whose dts is not known yet do not take part.
  if (AFile.rate_emu) {
    for (int I = 0; I < AFile.nb_streams; ++I) {
      TInputStream &Ist = *Finput_streams[AFile.ist_index + I];
      const int64_t Position = Ist.dts; // microseconds
      if (Position == NOPTS)
        continue;
      if (AFile.last_pts == NOPTS)
        AFile.last_pts = Position;
      // Paused time is taken off, otherwise the input would be read in a burst after a pause to
      // catch up.
      const int64_t Now = MonotonicMicroseconds() - Ist.start - FTotalPauseTime;
      const double Speed = AFile.readrate > 0 ? AFile.readrate : 1.0;
      // With a dts of 5000000 and 4000000 microseconds elapsed, a rate of 1 has to wait, while a
      // rate of 2 allows up to 8000000 and reads on.
      if (static_cast<double>(Position) > static_cast<double>(Now) * Speed)
        return AGAIN_LATER;
    }
  } else if (AFile.last_pts == NOPTS) {
    for (int I = 0; I < AFile.nb_streams; ++I)
      if (Finput_streams[AFile.ist_index + I]->dts != NOPTS) {
        AFile.last_pts = Finput_streams[AFile.ist_index + I]->dts;
        break;
      }
  }
  return av_read_frame(AFile.ctx.get(), APacket);
}

// Rewinds the file for another pass and works out AFile.duration, the shift that
// RepairTimestampDiscontinuity adds to the timestamps of that pass.
int TCustomFFmpeg::SeekToStart(TInputFile &AFile) {
  AVFormatContext *Ic = AFile.ctx.get();
  // The target is also the upper bound, so the seek lands at or before the start and skips no
  // packet. Stream -1 means that the times are in AV_TIME_BASE units.
  const int Ret = avformat_seek_file(Ic, -1, INT64_MIN, Ic->start_time, Ic->start_time, 0);
  if (Ret < 0)
    return Ret;

  bool HasAudio = false;
  for (int I = 0; I < AFile.nb_streams; ++I) {
    const TInputStream &Ist = *Finput_streams[AFile.ist_index + I];
    if (Ist.st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && Ist.nb_samples)
      HasAudio = true;
  }
  for (int I = 0; I < AFile.nb_streams; ++I) {
    const TInputStream &Ist = *Finput_streams[AFile.ist_index + I];
    const AVRational Tb = Ist.st->time_base;
    int64_t Duration;
    // Where an audio stream has samples, audio alone decides the length and other streams are
    // passed over.
    if (HasAudio) {
      if (Ist.st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO || !Ist.nb_samples)
        continue;
      Duration = av_rescale_q(Ist.nb_samples, AVRational{1, Ist.dec_ctx->sample_rate}, Tb);
    } else if (Ist.framerate.num) {
      // At least one tick, because a frame shorter than half a tick of a coarse time base would
      // round to 0.
      Duration = std::max<int64_t>(
          av_rescale_q(1, AVRational{Ist.framerate.den, Ist.framerate.num}, Tb), 1);
    } else if (Ist.st->avg_frame_rate.num) {
      Duration =
          av_rescale_q(1, AVRational{Ist.st->avg_frame_rate.den, Ist.st->avg_frame_rate.num}, Tb);
    } else {
      Duration = 1;
    }
    // The span runs from first to last pts, so one frame is added for the last one's length. At 25
    // fps in 1/90000, pts 0 to 356400 plus 3600 gives 360000, or 4 seconds. The extremes are not
    // reset here and already include the loop shift, so after the second pass the sum is 720000,
    // covering both passes.
    if (Ist.max_pts != INT64_MIN && Ist.min_pts != INT64_MAX)
      Duration += Ist.max_pts - Ist.min_pts;
    // The longest pass of any stream; the first one sets the time base.
    if (!AFile.duration || av_compare_ts(AFile.duration, AFile.time_base, Duration, Tb) < 0) {
      AFile.duration = Duration;
      AFile.time_base = Tb;
    }
  }
  // A negative count is never lowered and so loops without end. A count of 2 gives two rewinds,
  // hence three passes.
  if (AFile.loop > 0)
    --AFile.loop;
  return 0;
}

int TCustomFFmpeg::ProcessInput(int AFileIndex) {
  TInputFile &File = *Finput_files[AFileIndex];
  AVPacket *const Packet = ReusablePacket(FReadPacket);
  if (!Packet)
    return AVERROR(ENOMEM);
  const TPacketUnref Release(Packet);
  FLastRead = MonotonicMicroseconds();
  int Ret = GetInputPacket(File, Packet);
  if (Ret == AGAIN_LATER) {
    File.eagain = 1;
    return Ret;
  }
  // Any read failure starts the next pass while loops remain, not just the end of the file.
  if (Ret < 0 && File.loop) {
    // Decoders give out what they hold before the input starts again.
    bool StillDraining = false;
    for (int I = 0; I < File.nb_streams; ++I) {
      TInputStream &Ist = *Finput_streams[File.ist_index + I];
      // The last argument keeps the decoder's end from the filters, which must stay open for the
      // next pass. All decoders get a turn here, and the rewind waits until none has more to give.
      if (Ist.decoding_needed && ProcessInputPacket(Ist, nullptr, true))
        StillDraining = true;
    }
    if (StillDraining)
      return 0;
    for (int I = 0; I < File.nb_streams; ++I) {
      TInputStream &Ist = *Finput_streams[File.ist_index + I];
      // A drained decoder accepts no new packets until its buffers are flushed.
      if (Ist.decoding_needed)
        avcodec_flush_buffers(Ist.dec_ctx.get());
    }
    Ret = SeekToStart(File);
    // After a failed seek Ret stays negative, so the code falls through to the ending of the file
    // below.
    if (Ret < 0) {
      Log(llWarning, "Seek to start failed.");
    } else {
      FLastRead = MonotonicMicroseconds();
      Ret = GetInputPacket(File, Packet);
    }
    if (Ret == AGAIN_LATER) {
      File.eagain = 1;
      return Ret;
    }
  }
  if (Ret < 0) {
    // A read error is treated as the end of the input unless the run is set to stop on errors.
    if (Ret != AVERROR_EOF) {
      const std::string Text = GetErrorText(Ret, File.ctx->url);
      if (Fexit_on_error)
        FatalError(Text);
      Log(llError, Text);
    }
    // Each decoder drains one frame per step until it reports its end.
    for (int I = 0; I < File.nb_streams; ++I) {
      TInputStream &Ist = *Finput_streams[File.ist_index + I];
      // Returning after one decoder's turn lets TranscodeStep reap the filters between drained
      // frames. This time the decoder's end is passed on to the filters.
      if (Ist.decoding_needed && ProcessInputPacket(Ist, nullptr, false))
        return 0;
    }
    // These outputs are fed directly and not through a filter graph, so no graph would tell them
    // that the input is over.
    for (auto &Ost : Foutput_streams)
      if (Ost->source_index >= File.ist_index &&
          Ost->source_index < File.ist_index + File.nb_streams &&
          (Ost->stream_copy || (Ost->enc_ctx && Ost->enc_ctx->codec_type == AVMEDIA_TYPE_SUBTITLE)))
        FinishOutputStream(*Ost);
    File.eof_reached = 1;
    return AGAIN_LATER;
  }

  ResetAgainLaterMarks();
  if (Fdo_pkt_dump)
    av_pkt_dump_log2(nullptr, AV_LOG_INFO, Packet, Fdo_hex_dump,
                     File.ctx->streams[Packet->stream_index]);
  // A refused packet still counts as a successful step, and the loop simply goes on to the next
  // one.
  if (!AcceptInputPacket(File, AFileIndex, Packet))
    return 0;
  TInputStream &Ist = *Finput_streams[File.ist_index + Packet->stream_index];
  Sub2videoHeartbeat(Ist, Packet->pts);
  ProcessInputPacket(Ist, Packet, false);
  return 0;
}

// ---- Timestamp repair ---------------------------------------------------------------------

bool TCustomFFmpeg::AcceptInputPacket(TInputFile &AFile, int AFileIndex, AVPacket *APacket) {
  AVFormatContext *Ic = AFile.ctx.get();
  // Streams found after opening have no record, and their index would run past this file's part of
  // Finput_streams.
  if (APacket->stream_index >= AFile.nb_streams) {
    if (APacket->stream_index >= AFile.nb_streams_warn) {
      const AVStream *St = Ic->streams[APacket->stream_index];
      av_log(nullptr, AV_LOG_WARNING, "New %s stream %d:%d at pos:%lld and DTS:%ss\n",
             LibraryMediaTypeName(St->codecpar->codec_type), AFileIndex, APacket->stream_index,
             static_cast<long long>(APacket->pos),
             DebugTimeText(APacket->dts, St->time_base).c_str());
      // Warns once per new stream: after a warning for stream 3 the value is 4, and lower indexes
      // stay silent too.
      AFile.nb_streams_warn = APacket->stream_index + 1;
    }
    return false;
  }
  TInputStream &Ist = *Finput_streams[AFile.ist_index + APacket->stream_index];
  // Counted before the discard check, so the totals include packets that are thrown away.
  Ist.data_size += APacket->size;
  Ist.nb_packets++;
  if (Ist.discard)
    return false;
  if ((APacket->flags & AV_PKT_FLAG_CORRUPT) && Fexit_on_error)
    FatalErrorFmt("%s: corrupt input packet in stream %d", Ic->url, APacket->stream_index);

  const AVRational Tb = Ist.st->time_base;
  if (Fdebug_ts)
    Log(llInfo,
        Format("demuxer -> ist_index:%d type:%s next_dts:%s next_dts_time:%s next_pts:%s "
               "next_pts_time:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s off:%s "
               "off_time:%s",
               AFile.ist_index + APacket->stream_index,
               LibraryMediaTypeName(Ist.dec_ctx->codec_type), DebugTsText(Ist.next_dts).c_str(),
               DebugTimeText(Ist.next_dts, AV_TIME_BASE_Q).c_str(),
               DebugTsText(Ist.next_pts).c_str(),
               DebugTimeText(Ist.next_pts, AV_TIME_BASE_Q).c_str(),
               DebugTsText(APacket->pts).c_str(), DebugTimeText(APacket->pts, Tb).c_str(),
               DebugTsText(APacket->dts).c_str(), DebugTimeText(APacket->dts, Tb).c_str(),
               DebugTsText(AFile.ts_offset).c_str(),
               DebugTimeText(AFile.ts_offset, AV_TIME_BASE_Q).c_str()));

  // Has to run before the offset and scale are applied, since it compares raw timestamps with the
  // container's start time. Timestamps of 64 bits have no wrap to correct.
  if (!Ist.wrap_correction_done && Ic->start_time != NOPTS && Ist.st->pts_wrap_bits < 64)
    CorrectTimestampWrap(AFile, Ist, APacket);

  // The stream's own side data goes with its first packet.
  if (Ist.nb_packets == 1)
    for (int I = 0; I < Ist.st->nb_side_data; ++I) {
      const AVPacketSideData &Side = Ist.st->side_data[I];
      if (Side.type == AV_PKT_DATA_DISPLAYMATRIX ||
          av_packet_get_side_data(APacket, Side.type, nullptr))
        continue;
      uint8_t *Data = av_packet_new_side_data(APacket, Side.type, Side.size);
      if (!Data)
        FatalError("av_packet_new_side_data() failed");
      std::memcpy(Data, Side.data, Side.size);
    }

  // The offset is added before scaling. With ts_offset -1000000, a 1/90000 time base and a scale
  // of 2, a dts of 93600 becomes 3600 and then 7200.
  const int64_t Offset = av_rescale_q(AFile.ts_offset, AV_TIME_BASE_Q, Tb);
  if (APacket->dts != NOPTS)
    APacket->dts = RoundHalfEven(static_cast<double>(APacket->dts + Offset) * Ist.ts_scale);
  if (APacket->pts != NOPTS)
    APacket->pts = RoundHalfEven(static_cast<double>(APacket->pts + Offset) * Ist.ts_scale);

  RepairTimestampDiscontinuity(AFile, Ist, APacket);

  // Kept after all repairs, as the place against which the first packet of another stream is
  // measured.
  if (APacket->dts != NOPTS)
    AFile.last_ts = av_rescale_q(APacket->dts, Tb, AV_TIME_BASE_Q);
  if (Fdebug_ts)
    Log(llInfo,
        Format("demuxer+ffencoder -> ist_index:%d type:%s pkt_pts:%s pkt_pts_time:%s "
               "pkt_dts:%s pkt_dts_time:%s off:%s off_time:%s",
               AFile.ist_index + APacket->stream_index,
               LibraryMediaTypeName(Ist.dec_ctx->codec_type), DebugTsText(APacket->pts).c_str(),
               DebugTimeText(APacket->pts, Tb).c_str(), DebugTsText(APacket->dts).c_str(),
               DebugTimeText(APacket->dts, Tb).c_str(), DebugTsText(AFile.ts_offset).c_str(),
               DebugTimeText(AFile.ts_offset, AV_TIME_BASE_Q).c_str()));
  return true;
}

void TCustomFFmpeg::CorrectTimestampWrap(TInputFile &AFile, TInputStream &Ist, AVPacket *APacket) {
  AVFormatContext *Ic = AFile.ctx.get();
  // The start is revised just while the stream has no clock and the offset is still the plain
  // negative start time. Ignoring discarded streams can give a later start, never an earlier one.
  if (Ist.next_dts == NOPTS && AFile.ts_offset == -Ic->start_time &&
      (Ic->iformat->flags & AVFMT_TS_DISCONT)) {
    int64_t NewStart = INT64_MAX;
    for (unsigned I = 0; I < Ic->nb_streams; ++I) {
      const AVStream *St = Ic->streams[I];
      if (St->discard == AVDISCARD_ALL || St->start_time == NOPTS)
        continue;
      NewStart = std::min(NewStart, av_rescale_q(St->start_time, St->time_base, AV_TIME_BASE_Q));
    }
    if (NewStart != INT64_MAX && NewStart > Ic->start_time) {
      av_log(Ic, AV_LOG_VERBOSE, "Correcting start time by %lld\n",
             static_cast<long long>(NewStart - Ic->start_time));
      AFile.ts_offset = -NewStart;
    }
  }
  const int Bits = Ist.st->pts_wrap_bits;
  const int64_t Start = av_rescale_q(Ic->start_time, AV_TIME_BASE_Q, Ist.st->time_base);
  // Assumed done, but set back whenever a value is moved, so checking goes on until a packet needs
  // no correction.
  Ist.wrap_correction_done = 1;
  const int64_t Period = int64_t(1) << Bits;
  if (Start + Period <= Start)
    return;
  const int64_t Half = int64_t(1) << (Bits - 1);
  // A value more than half a period past the start is taken as coming from before the wrap. With
  // 33 bits the period is 8589934592, so for a start of 1000 a dts of 8589934000 becomes -592.
  if (APacket->dts != NOPTS && APacket->dts > Start + Half) {
    APacket->dts -= Period;
    Ist.wrap_correction_done = 0;
  }
  if (APacket->pts != NOPTS && APacket->pts > Start + Half) {
    APacket->pts -= Period;
    Ist.wrap_correction_done = 0;
  }
}

void TCustomFFmpeg::RepairTimestampDiscontinuity(TInputFile &AFile, TInputStream &Ist,
                                                 AVPacket *APacket) {
  const AVRational Tb = Ist.st->time_base;
  const AVMediaType Type = Ist.st->codecpar->codec_type;
  const bool AudioVideo = Type == AVMEDIA_TYPE_AUDIO || Type == AVMEDIA_TYPE_VIDEO;
  const bool Discontinuous = AFile.ctx->iformat->flags & AVFMT_TS_DISCONT;
  // Moves this packet and, through ts_offset, the later packets of all streams in the file. The
  // dts is changed without a check, so callers must make sure it is set.
  auto Shift = [&](int64_t ADelta) {
    AFile.ts_offset -= ADelta;
    const int64_t Ticks = av_rescale_q(ADelta, AV_TIME_BASE_Q, Tb);
    APacket->dts -= Ticks;
    if (APacket->pts != NOPTS)
      APacket->pts -= Ticks;
  };

  // Between streams: a stream that starts far from where the file is.
  if (AudioVideo && APacket->dts != NOPTS && Ist.next_dts == NOPTS && !Fcopy_ts && Discontinuous &&
      AFile.last_ts != NOPTS) {
    const int64_t Delta =
        av_rescale_q_rnd(APacket->dts, Tb, AV_TIME_BASE_Q,
                         static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX)) -
        AFile.last_ts;
    // The threshold is in seconds. With 10, a last_ts of 2000000 and a first dts at 50000000, the
    // difference of 48000000 is taken out and the stream begins at 2000000.
    if (std::llabs(Delta) > static_cast<int64_t>(Fdts_delta_threshold * AV_TIME_BASE)) {
      Shift(Delta);
      Log(llDebug, Format("Inter stream timestamp discontinuity %lld, new offset= %lld",
                          static_cast<long long>(Delta), static_cast<long long>(AFile.ts_offset)));
    }
  }

  // Looping: each pass follows the previous one.
  const int64_t LoopOffset = av_rescale_q(AFile.duration, AFile.time_base, Tb);
  if (APacket->pts != NOPTS) {
    // The extremes are taken after the shift, which SeekToStart relies on to measure all passes
    // together.
    APacket->pts += LoopOffset;
    Ist.max_pts = std::max(APacket->pts, Ist.max_pts);
    Ist.min_pts = std::min(APacket->pts, Ist.min_pts);
  }
  if (APacket->dts != NOPTS)
    APacket->dts += LoopOffset;

  // Within a stream: a jump away from where the stream should be.
  if (!AudioVideo || APacket->dts == NOPTS || Ist.next_dts == NOPTS || Fcopy_ts)
    return;
  const int64_t Dts = av_rescale_q(APacket->dts, Tb, AV_TIME_BASE_Q);
  const int64_t Delta = Dts - Ist.next_dts;
  if (Discontinuous) {
    // A step back of over 0.1 seconds counts even below the threshold. With Ist.dts at 5000000 and
    // next_dts at 5040000, a packet at 4850000 is shifted by 190000 to 5040000.
    if (std::llabs(Delta) > static_cast<int64_t>(Fdts_delta_threshold * AV_TIME_BASE) ||
        Dts + AV_TIME_BASE / 10 < std::max(Ist.pts, Ist.dts)) {
      Shift(Delta);
      Log(llDebug, Format("timestamp discontinuity %lld, new offset= %lld",
                          static_cast<long long>(Delta), static_cast<long long>(AFile.ts_offset)));
    }
    return;
  }
  const double Threshold = static_cast<double>(Fdts_error_threshold) * AV_TIME_BASE;
  // Formats without the discontinuity flag get no shift. Just the bad timestamp is dropped; the
  // packet goes on, and the stream's predicted clock stands in for its dts.
  if (std::llabs(Delta) > Threshold) {
    Log(llWarning,
        Format("DTS %lld, next:%lld st:%d invalid dropping", static_cast<long long>(APacket->dts),
               static_cast<long long>(Ist.next_dts), APacket->stream_index));
    APacket->dts = NOPTS;
  }
  if (APacket->pts != NOPTS) {
    const int64_t Pts = av_rescale_q(APacket->pts, Tb, AV_TIME_BASE_Q);
    if (std::llabs(Pts - Ist.next_dts) > Threshold) {
      Log(llWarning,
          Format("PTS %lld, next:%lld invalid dropping st:%d", static_cast<long long>(APacket->pts),
                 static_cast<long long>(Ist.next_dts), APacket->stream_index));
      APacket->pts = NOPTS;
    }
  }
}

// ---- Packets to the outputs -----------------------------------------------------------------

bool TCustomFFmpeg::ProcessInputPacket(TInputStream &Ist, const AVPacket *APacket, bool ANoEof) {
  const AVRational Tb = Ist.st->time_base;
  if (!Ist.saw_first_ts) {
    const AVRational Fr = Ist.st->avg_frame_rate;
    // The clock starts early by the reordering delay: two B-frames at 25 fps give -80000
    // microseconds.
    Ist.dts =
        Fr.num ? -static_cast<int64_t>(std::llround(static_cast<double>(Ist.dec_ctx->has_b_frames) *
                                                    AV_TIME_BASE * Fr.den / Fr.num))
               : 0;
    Ist.pts = 0;
    if (APacket && APacket->pts != NOPTS && !Ist.decoding_needed) {
      Ist.dts += av_rescale_q(APacket->pts, Tb, AV_TIME_BASE_Q);
      Ist.pts = Ist.dts;
    }
    Ist.saw_first_ts = 1;
  }
  if (Ist.next_dts == NOPTS)
    Ist.next_dts = Ist.dts;
  if (Ist.next_pts == NOPTS)
    Ist.next_pts = Ist.pts;
  // A real dts replaces the prediction. Decoded video keeps its pts clock, because its packets
  // arrive in decoding order and their dts is not the display time.
  if (APacket && APacket->dts != NOPTS) {
    Ist.next_dts = Ist.dts = av_rescale_q(APacket->dts, Tb, AV_TIME_BASE_Q);
    if (Ist.st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || !Ist.decoding_needed)
      Ist.next_pts = Ist.pts = Ist.dts;
  }

  bool EofReached = false;
  // An empty packet (an application's demuxer may deliver one) is no end of
  // the input: the decoder does not see it.
  if (Ist.decoding_needed && !(APacket && APacket->size == 0))
    EofReached = DecodePacketRounds(Ist, APacket);
  if (!APacket && Ist.decoding_needed && EofReached && !ANoEof && SendFilterEof(Ist) < 0)
    FatalError("Error marking filters as finished");

  if (!Ist.decoding_needed && APacket)
    AdvanceCopiedStreamClock(Ist, APacket);

  // While draining, an output that copies a stream which is also decoded is handed the null
  // packet.
  for (auto &Ost : Foutput_streams)
    if (Ost->stream_copy && CheckOutputConstraints(Ist, *Ost))
      DoStreamcopy(Ist, *Ost, APacket);
  return !EofReached;
}

void TCustomFFmpeg::AdvanceCopiedStreamClock(TInputStream &Ist, const AVPacket *APacket) {
  const AVRational Tb = Ist.st->time_base;
  const AVCodecContext *Dec = Ist.dec_ctx.get();
  // The current clock takes the predicted value, and next_dts moves on by the packet's length.
  // RepairTimestampDiscontinuity measures the next packet against it.
  Ist.dts = Ist.next_dts;
  switch (Ist.st->codecpar->codec_type) {
  case AVMEDIA_TYPE_AUDIO:
    // A frame of 1024 samples at 48000 Hz advances the clock by 21333 microseconds. Without a
    // sample rate the packet's own duration is used, which also avoids dividing by 0.
    if (Dec->sample_rate)
      Ist.next_dts += static_cast<int64_t>(AV_TIME_BASE) * Dec->frame_size / Dec->sample_rate;
    else
      Ist.next_dts += av_rescale_q(APacket->duration, Tb, AV_TIME_BASE_Q);
    break;
  case AVMEDIA_TYPE_VIDEO:
    if (Ist.framerate.num) {
      const AVRational FrameTb{Ist.framerate.den, Ist.framerate.num};
      // Counting in whole frames keeps rounding errors from adding up: at 30 fps 33333 is frame 1,
      // and frame 2 gives 66667.
      const int64_t Next = av_rescale_q(Ist.next_dts, AV_TIME_BASE_Q, FrameTb) + 1;
      Ist.next_dts = av_rescale_q(Next, FrameTb, AV_TIME_BASE_Q);
    } else if (APacket->duration) {
      Ist.next_dts += av_rescale_q(APacket->duration, Tb, AV_TIME_BASE_Q);
    } else if (Dec->framerate.num != 0) {
      const AVCodecParserContext *Parser = av_stream_get_parser(Ist.st);
      // Repeated fields lengthen the frame. At 25 fps with two ticks per frame, a repeat_pict of 1
      // gives two ticks, or 40000 microseconds.
      const int Ticks = Parser ? Parser->repeat_pict + 1 : Dec->ticks_per_frame;
      Ist.next_dts += static_cast<int64_t>(AV_TIME_BASE) * Dec->framerate.den * Ticks /
                      Dec->framerate.num / Dec->ticks_per_frame;
    }
    break;
  default:
    break;
  }
  Ist.pts = Ist.dts;
  Ist.next_pts = Ist.next_dts;
}

} // namespace ostrelix
