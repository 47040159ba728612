// The progress report of a run: the text line, the key=value block written
// to the -progress destination and the OnProgress event, at most once per
// report interval and once more at the end, when the final statistics
// follow. Runs in the thread that runs the conversion.
#include <cmath>
#include <cstdlib>

#include "FFmpeg.h"

namespace ostrelix {

namespace {

// Rounds halves to even (the default rounding mode).
int RoundToInt(double AValue) {
  return static_cast<int>(std::nearbyint(AValue));
}

// The most negative 64-bit value plus one: no stream has told its end yet.
constexpr int64_t UnknownDuration = NOPTS + 1;

// What one report says, in both of its forms.
struct TReport {
  std::string Line;  // the progress line
  std::string Block; // the key=value block
  int FrameNumber = -1;
  double FPS = -1;
  float Quality = -1;
  int64_t Duration = UnknownDuration;
};

// " PSNR=Y:.. U:.. V:.. *:.." of an encoder that computes it.
void AppendPSNR(TReport &AReport, const TOutputStream &ost, bool ALast) {
  const AVCodecContext *Enc = ost.enc_ctx.get();
  if (!Enc || !(Enc->flags & AV_CODEC_FLAG_PSNR) || (!ost.pict_type && !ALast))
    return;
  const char *const Planes = "YUV";
  double ErrorSum = 0, ScaleSum = 0;
  AReport.Line += "PSNR=";
  for (int J = 0; J < 3; ++J) {
    double Error = static_cast<double>(ost.error[J]);
    double Scale = static_cast<double>(Enc->width) * Enc->height * 255.0 * 255.0;
    if (J)
      Scale /= 4;
    ErrorSum += Error;
    ScaleSum += Scale;
    if (ALast)
      Error /= std::max(ost.frame_number, 1);
    const double P = -10.0 * std::log10(Error / Scale);
    AReport.Line += Format("%c:%2.2f ", Planes[J], P);
    AReport.Block += Format("stream_%d_%d_psnr_%c=%2.2f\n", ost.file_index, ost.index,
                            Planes[J] + ('a' - 'A'), P);
  }
  if (ALast)
    ErrorSum /= std::max(ost.frame_number, 1);
  const double All = -10.0 * std::log10(ErrorSum / ScaleSum);
  AReport.Line += Format("*:%2.2f ", All);
  AReport.Block += Format("stream_%d_%d_psnr_all=%2.2f\n", ost.file_index, ost.index, All);
}

// "HH:MM:SS." of a duration's absolute value; the fraction is the caller's.
std::string ClockText(int64_t AAbsMicroseconds) {
  const int64_t Seconds = AAbsMicroseconds / AV_TIME_BASE;
  return Format("%02d:%02d:%02d.", static_cast<int>(Seconds / 3600),
                static_cast<int>(Seconds / 60 % 60), static_cast<int>(Seconds % 60));
}

} // namespace

void TCustomFFmpeg::ReportProgress(bool ALast, int64_t AStartTime, int64_t ACurrentTime) {
  if (!Fprint_stats && !ALast && !Fprogress_avio && !FOnProgress.Assigned())
    return;
  if (!ALast) {
    if (Flast_time == -1) {
      Flast_time = ACurrentTime;
      return;
    }
    if (ACurrentTime - Flast_time < FReportInterval)
      return;
    Flast_time = ACurrentTime;
  }
  const double T = (ACurrentTime - AStartTime) / 1000000.0;
  const int64_t Size = FirstOutputSize();

  TReport R;
  bool VideoReported = false;
  for (auto &Ost : Foutput_streams) {
    const bool Video = Ost->st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    R.Quality = Ost->stream_copy ? -1.0f : static_cast<float>(Ost->quality / 118.0);
    if (VideoReported && Video) {
      R.Line += Format("q=%2.1f ", R.Quality);
      R.Block += Format("stream_%d_%d_q=%.1f\n", Ost->file_index, Ost->index, R.Quality);
    }
    if (!VideoReported && Video) {
      // A video stream counts once it has written a frame.
      if (Ost->frame_number < 1)
        continue;
      R.FrameNumber = Ost->frame_number;
      R.FPS = T > 1 ? R.FrameNumber / T : 0;
      R.Line +=
          Format("frame=%5d fps=%3.*f q=%3.1f ", R.FrameNumber, R.FPS < 9.95, R.FPS, R.Quality);
      R.Block += Format("frame=%d\nfps=%.2f\nstream_%d_%d_q=%.1f\n", R.FrameNumber, R.FPS,
                        Ost->file_index, Ost->index, R.Quality);
      if (ALast)
        R.Line += "L";
      if (Fqp_hist) {
        const int Qp = RoundToInt(R.Quality);
        if (Qp >= 0 && Qp < 52)
          Fqp_histogram[Qp]++;
        for (int J = 0; J < 32; ++J)
          R.Line += Format("%X", static_cast<int>(std::lrint(std::log2(Fqp_histogram[J] + 1))));
      }
      AppendPSNR(R, *Ost, ALast);
      VideoReported = true;
    }
    const int64_t End = av_stream_get_end_pts(Ost->st);
    if (End != NOPTS)
      R.Duration = std::max(R.Duration, av_rescale_q(End, Ost->st->time_base, AV_TIME_BASE_Q));
    if (ALast)
      Fnb_frames_drop += Ost->last_dropped;
  }

  // Nothing known of the end yet reads as unknown rather than as a time of
  // some 292,000 years before zero.
  const bool Known = R.Duration != UnknownDuration && R.Duration != NOPTS;
  const int64_t Abs = Known ? std::llabs(R.Duration) : 0;
  const double BitRate = Known && R.Duration && Size >= 0 ? Size * 8 / (R.Duration / 1000.0) : -1;
  const double Speed = Known && T != 0.0 ? R.Duration / 1000000.0 / T : -1;

  R.Line += Size < 0 ? std::string("size=N/A time=") : Format("size=%8.0fkB time=", Size / 1024.0);
  if (!Known)
    R.Line += "N/A ";
  else
    R.Line += std::string(R.Duration < 0 ? "-" : "") + ClockText(Abs) +
              Format("%03d ", static_cast<int>(Abs % AV_TIME_BASE / 1000));
  R.Line += BitRate < 0 ? std::string("bitrate=N/A") : Format("bitrate=%6.1fkbits/s", BitRate);
  R.Block += BitRate < 0 ? std::string("bitrate=N/A\n") : Format("bitrate=%6.1fkbits/s\n", BitRate);
  R.Block += Size < 0 ? std::string("total_size=N/A\n")
                      : Format("total_size=%lld\n", static_cast<long long>(Size));
  if (!Known) {
    R.Block += "out_time_us=N/A\nout_time_ms=N/A\nout_time=N/A\n";
  } else {
    // out_time_ms has always carried microseconds; out_time_us says so.
    R.Block += Format("out_time_us=%lld\n", static_cast<long long>(R.Duration));
    R.Block += Format("out_time_ms=%lld\n", static_cast<long long>(R.Duration));
    R.Block += std::string("out_time=") + (R.Duration < 0 ? "-" : "") + ClockText(Abs) +
               Format("%06d\n", static_cast<int>(Abs % AV_TIME_BASE));
  }
  if (Fnb_frames_dup || Fnb_frames_drop)
    R.Line += Format(" dup=%d drop=%d", Fnb_frames_dup, Fnb_frames_drop);
  R.Block += Format("dup_frames=%d\ndrop_frames=%d\n", Fnb_frames_dup, Fnb_frames_drop);
  R.Line += Speed < 0 ? std::string(" speed=N/A") : Format(" speed=%4.3gx", Speed);
  R.Block += Speed < 0 ? std::string("speed=N/A\n") : Format("speed=%4.3gx\n", Speed);

  // A dup or drop is logged once even when reports go to the event.
  if ((Fnb_frames_dup || Fnb_frames_drop) && FOnProgress.Assigned() && FShowDupOrDrop) {
    FShowDupOrDrop = false;
    Log(llInfo, R.Line);
  }
  if (FOnProgress.Assigned()) {
    FOnProgress.Invoke(this, -1, R.FrameNumber, VideoReported ? RoundToInt(R.FPS) : -1, R.Quality,
                static_cast<float>(BitRate), Size < 0 ? 0 : Size, R.Duration, FOutputDuration);
  }
  if ((Fprint_stats && !FOnProgress.Assigned()) || ALast)
    Log(llInfo, R.Line);
  if (Fprogress_avio)
    WriteProgressBlock(R.Block, ALast);
  if (ALast)
    PrintFinalStatistics();
}

void TCustomFFmpeg::WriteProgressBlock(std::string ABlock, bool ALast) {
  ABlock += Format("progress=%s\n", ALast ? "end" : "continue");
  FLastWrite = MonotonicMicroseconds();
  avio_write(Fprogress_avio.get(), reinterpret_cast<const unsigned char *>(ABlock.data()),
             static_cast<int>(ABlock.size()));
  avio_flush(Fprogress_avio.get());
  if (!ALast)
    return;
  AVIOContext *Context = Fprogress_avio.release();
  const int Ret = avio_closep(&Context);
  if (Ret < 0)
    Log(llError, GetErrorText(Ret, "Error closing progress log, loss of information possible"));
}

} // namespace ostrelix
