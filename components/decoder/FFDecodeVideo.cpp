// The decoder's pictures: the video filter graph, taking pictures from the
// decoder into the picture record, and turning them into bitmaps.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <strings.h>

#include "../foundation/AVCodecStubs.h"
#include "../foundation/AVFilterStubs.h"
#include "../foundation/AVFormatStubs.h"
#include "../foundation/AVUtilStubs.h"
#include "../foundation/MyUtils.h"
#include "../logging/FFLog.h"
#include "FFDecode.h"
#include "FFDecodePrivate.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace ostrelix {

using namespace decoder_detail;

// Builds the chain of buffer source, AFilters and buffer sink for the picture now in
// FDecodedFrame, so a picture must have been received before the call. Returns 0 or a negative
// AVERROR code. The graph grows in a local owner and reaches the members after the last step has
// succeeded; an error on the way leaves no graph and an empty Flast_vfilters.
int TFFDecoder::ConfigureDecoderVideoFilters(const std::string &AFilters, AVStream *AStream) {
  // ReceiveVideoFrame comes here for each picture it does not skip, so unchanged text returns
  // early and keeps the graph with whatever pictures it still holds.
  if (AFilters == Flast_vfilters) {
    if (AFilters.empty())
      FreeFilterGraph();
    return 0;
  }
  FreeFilterGraph();
  Flast_vfilters.clear();
  if (AFilters.empty())
    return 0;

  TFilterGraphPtr Graph(avfilter_graph_alloc());
  if (!Graph)
    return AVERROR(ENOMEM);
  const AVFrame *Frame = FDecodedFrame.get();
  AVRational SAR = Frame->sample_aspect_ratio;
  // An unset aspect ratio may come as 0/0; a denominator of 1 makes it 0/1, FFmpeg's form for
  // unknown.
  if (SAR.den < 1)
    SAR.den = 1;
  // A 1920x1080 picture of format 0 in a 1/90000 stream gives
  // "video_size=1920x1080:pix_fmt=0:time_base=1/90000:pixel_aspect=1/1". The graph thus counts
  // time in stream units, as the pictures fed to it do.
  std::string Args = Format("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d",
                            Frame->width, Frame->height, Frame->format, AStream->time_base.num,
                            AStream->time_base.den, SAR.num, SAR.den);
  const AVRational Rate = GuessFrameRate(FFileHandle, AStream);
  if (Rate.num != 0 && Rate.den != 0)
    Args += Format(":frame_rate=%d/%d", Rate.num, Rate.den);

  AVFilterContext *Source = nullptr;
  AVFilterContext *Sink = nullptr;
  int Ret = avfilter_graph_create_filter(&Source, avfilter_get_by_name("buffer"), "in",
                                         Args.c_str(), nullptr, Graph.get());
  if (Ret < 0) {
    Log(llError, "Cannot create buffer source");
    return Ret;
  }
  Ret = avfilter_graph_create_filter(&Sink, avfilter_get_by_name("buffersink"), "out", nullptr,
                                     nullptr, Graph.get());
  if (Ret < 0) {
    Log(llError, "Cannot create buffer sink");
    return Ret;
  }
  const AVPixelFormat PixFmts[] = {static_cast<AVPixelFormat>(Frame->format), AV_PIX_FMT_NONE};
  Ret = av_opt_set_int_list(Sink, "pix_fmts", PixFmts, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN);
  if (Ret < 0) {
    Log(llError, "Cannot set output pixel format");
    return Ret;
  }

  TFilterInOutPtr Outputs(avfilter_inout_alloc());
  TFilterInOutPtr Inputs(avfilter_inout_alloc());
  if (!Outputs || !Inputs)
    return AVERROR(ENOMEM);
  // The two lists are named from the caller's side: Outputs is the source's open pad, which feeds
  // the text's "in", and Inputs is the sink's open pad, which takes its "out". The names are
  // duplicated because freeing a list entry frees its name.
  Outputs->name = av_strdup("in");
  Outputs->filter_ctx = Source;
  Outputs->pad_idx = 0;
  Outputs->next = nullptr;
  Inputs->name = av_strdup("out");
  Inputs->filter_ctx = Sink;
  Inputs->pad_idx = 0;
  Inputs->next = nullptr;
  AVFilterInOut *InputsRaw = Inputs.release();
  AVFilterInOut *OutputsRaw = Outputs.release();
  Ret = avfilter_graph_parse_ptr(Graph.get(), AFilters.c_str(), &InputsRaw, &OutputsRaw, nullptr);
  // The parser leaves in the lists what it did not link; they stay ours.
  Inputs.reset(InputsRaw);
  Outputs.reset(OutputsRaw);
  if (Ret < 0)
    return Ret;
  Ret = avfilter_graph_config(Graph.get(), nullptr);
  if (Ret < 0)
    return Ret;

  // The source and sink belong to the graph, so these two pointers are valid just as long as
  // Ffilter_graph holds it; the three change together.
  Ffilter_graph = std::move(Graph);
  Fbuffersrc_ctx = Source;
  Fbuffersink_ctx = Sink;
  Flast_vfilters = AFilters;
  return 0;
}

// The picture's time in microseconds from the start of its stream, or AV_NOPTS_VALUE when the
// frame carries none of the three times. The start is taken off before rescaling because both are
// in stream units: with a 1/90000 time base and start 9000, a raw 99000 becomes 90000 and then
// 1000000.
int64_t TFFDecoder::PictureTime(const AVFrame *AFrame) {
  // The decoder holds pictures back (B-frames, frame threads), so the time of
  // the packet just sent is not this picture's; the frame carries its own.
  int64_t Raw = AFrame->best_effort_timestamp;
  if (Raw == AV_NOPTS_VALUE)
    Raw = AFrame->pts;
  if (Raw == AV_NOPTS_VALUE)
    Raw = AFrame->pkt_dts;
  if (Raw == AV_NOPTS_VALUE)
    return AV_NOPTS_VALUE;
  AVStream *Stream = FFileHandle->streams[FDesireVideoIndex];
  FixTimeBase(Stream);
  if (Stream->start_time != AV_NOPTS_VALUE)
    Raw -= Stream->start_time;
  return av_rescale_q(Raw, Stream->time_base, MicroBase);
}

// False when the picture cannot be stored; FPicture then holds none.
bool TFFDecoder::FillFrameInfo(AVFrame *AFrame) {
  const int Size = av_image_get_buffer_size(static_cast<AVPixelFormat>(AFrame->format),
                                            AFrame->width, AFrame->height, 1);
  if (Size <= 0)
    return false;
  // The buffer grows but never shrinks, so a smaller picture reuses it. The recorded size drops to
  // 0 before allocating, which keeps it true when av_malloc fails and the next picture has to try
  // again.
  if (Size > FPictureBufSize) {
    FPictureBufSize = 0;
    FPictureBuffer.reset(static_cast<uint8_t *>(av_malloc(static_cast<size_t>(Size))));
    if (!FPictureBuffer)
      return false;
    FPictureBufSize = Size;
  }

  FPicture.PixFmt = AFrame->format;
  FPicture.Width = AFrame->width;
  FPicture.Height = AFrame->height;
  FPicture.IsKeyFrame = AFrame->key_frame != 0;
  FPicture.IsInterlaced = AFrame->interlaced_frame != 0;
  FPicture.IsTopFieldFirst = AFrame->top_field_first != 0;
  FPicture.PictureType = AFrame->pict_type;
  FPicture.Frame = AFrame;

  const int64_t Time = PictureTime(AFrame);
  // Both earlier times are read before either member changes, since the step is their difference.
  // While draining, with 40000 in FLastPTS and 80000 in FPicture.PTS, an untimed picture gets
  // 120000 and FLastPTS becomes 80000, so the next one gets 160000.
  const int64_t Previous = FPicture.PTS;
  const int64_t BeforePrevious = FLastPTS;
  if (Previous != AV_NOPTS_VALUE)
    FLastPTS = Previous;
  if (Time == AV_NOPTS_VALUE) {
    // Drained pictures may come without times; continue the last step.
    if (FEOFpkt && BeforePrevious != AV_NOPTS_VALUE && Previous != AV_NOPTS_VALUE)
      FPicture.PTS = Previous + (Previous - BeforePrevious);
    else
      FPicture.PTS = AV_NOPTS_VALUE;
  } else {
    FPicture.PTS = Time;
    GetLogger()->Log(this, llDebug, "decode PTS: %0.3f", FPicture.PTS / 1000000.0);
  }

  FPicture.OriginalDTS = AFrame->pkt_dts;
  FPicture.OriginalPTS = AFrame->pts;
  FPicture.StreamIndex = FDesireVideoIndex;
  FPicture.Position = AFrame->pkt_pos;
  FPicture.Picture = TPicture();
  FPicture.Buffer = FPictureBuffer.get();
  FPicture.Size = Size;
  // Points the planes into FPictureBuffer with the same alignment of 1 that Size was computed
  // with. For 640x480 yuv420p they start at 0, 307200 and 384000. The copy is needed because the
  // frame's rows may be padded and the frame itself is reused.
  av_image_fill_arrays(FPicture.Picture.data, FPicture.Picture.linesize, FPictureBuffer.get(),
                       static_cast<AVPixelFormat>(AFrame->format), AFrame->width, AFrame->height,
                       1);
  av_image_copy(FPicture.Picture.data, FPicture.Picture.linesize,
                const_cast<const uint8_t **>(AFrame->data), AFrame->linesize,
                static_cast<AVPixelFormat>(AFrame->format), AFrame->width, AFrame->height);
  FPicture.Ready = true;
  return true;
}

// Takes the next picture the decoder (and the filter graph) can give without
// more input: 1 a picture is in FPicture, 0 more input is needed,
// AVERROR_EOF the decoder is drained, PictureNotStored when the picture
// could not be copied, another negative code a decode error.
int TFFDecoder::ReceiveVideoFrame() {
  if (!FDecodedFrame)
    FDecodedFrame.reset(av_frame_alloc());
  if (!FFilteredFrame)
    FFilteredFrame.reset(av_frame_alloc());
  if (!FDecodedFrame || !FFilteredFrame)
    return AVERROR(ENOMEM);
  AVStream *Stream = FFileHandle->streams[FDesireVideoIndex];
  auto Deliver = [this](AVFrame *AFrame) { return FillFrameInfo(AFrame) ? 1 : PictureNotStored; };
  for (;;) {
    // The sink is asked before the decoder because one picture fed in may yield several. A
    // negative answer just means going on to the decoder for the next picture.
    if (Ffilter_graph) {
      av_frame_unref(FFilteredFrame.get());
      const int Ret = av_buffersink_get_frame(Fbuffersink_ctx, FFilteredFrame.get());
      if (Ret >= 0)
        return Deliver(FFilteredFrame.get());
    }
    av_frame_unref(FDecodedFrame.get());
    const int Ret = FVideoDecoder.ReceiveFrame(FDecodedFrame.get());
    if (Ret == AVERROR_EOF) {
      // Pictures a graph still holds (e.g. rate changing filters) come out
      // once its source is closed.
      if (Ffilter_graph && av_buffersrc_add_frame_flags(Fbuffersrc_ctx, nullptr, 0) >= 0) {
        // One picture is handed out per call; what else the closed graph holds comes out at the
        // top of the loop in later calls, before the decoder reports its end again.
        av_frame_unref(FFilteredFrame.get());
        if (av_buffersink_get_frame(Fbuffersink_ctx, FFilteredFrame.get()) >= 0)
          return Deliver(FFilteredFrame.get());
      }
      return AVERROR_EOF;
    }
    if (Ret <= 0)
      return Ret;

    AVFrame *Frame = FDecodedFrame.get();
    // Formatted only when the logger keeps debug lines: this runs per picture.
    GetLogger()->Log(this, llDebug,
                     "pkt.st_idx=%d, dts=%" PRId64 ", pts=%" PRId64 ", flags=%d, pict_type=%d(%s)",
                     FDesireVideoIndex, Frame->pkt_dts, Frame->pts, Frame->flags,
                     static_cast<int>(Frame->pict_type), PictureTypeText(Frame->pict_type).c_str());
    // The graph works by pts, so the best estimate has to be there before the picture is fed in.
    Frame->pts = Frame->best_effort_timestamp;
    // With a limit of 2000000, pictures at 1960000 and 2000000 are dropped and one at 2040000 goes
    // on. Pictures without a time are kept. Once a graph exists nothing is skipped here.
    if (FSkipPicturesUpTo != AV_NOPTS_VALUE && !Ffilter_graph) {
      const int64_t Time = PictureTime(Frame);
      if (Time != AV_NOPTS_VALUE && Time <= FSkipPicturesUpTo)
        continue;
    }

    if (ConfigureDecoderVideoFilters(Fvfilters, Stream) < 0) {
      // A filter text that cannot be built is dropped after being logged, so this picture and the
      // following ones are delivered unfiltered instead of failing each time.
      Log(llError, "Error while configuring the filtergraph: " + Fvfilters);
      Fvfilters.clear();
      FreeFilterGraph();
      Flast_vfilters.clear();
    }
    if (!Ffilter_graph)
      return Deliver(Frame);
    // Keeping our reference leaves Frame intact after the call, which the fallback below relies on
    // when the graph refuses it.
    if (av_buffersrc_add_frame_flags(Fbuffersrc_ctx, Frame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) {
      Log(llError, "Error while feeding the filtergraph");
      return Deliver(Frame);
    }
    // Loop: the sink may now have a picture, or the graph wants more.
  }
}

bool TFFDecoder::CopyToBitmap(TBitmap &ABitmap) {
  return Guarded(MethodName("CopyToBitmap()"), false, [&] {
    if (!FPicture.Ready) {
      ReportError(LevelError, "picture not ready, please decode first");
      return false;
    }
    // The last argument goes with the accessor read afterwards: true with Bitmap() here, false
    // with DIB() in GetBitmapPtr.
    if (FFormatConv->PictureToRGB(FPicture.Picture.data, FPicture.Picture.linesize,
                                  static_cast<AVPixelFormat>(FPicture.PixFmt), FPicture.Width,
                                  FPicture.Height, true)) {
      ABitmap.Assign(*FFormatConv->Bitmap());
      return true;
    }
    // A failed conversion still leaves the caller a black bitmap of the picture's size, beside the
    // false result. When no picture is ready, ABitmap is left untouched.
    ABitmap.SetSize(FPicture.Width, FPicture.Height);
    ABitmap.Fill(RGBColor(0, 0, 0));
    ReportError(LevelError, FFormatConv->LastErrMsg());
    return false;
  });
}

// Hands out the converter's own DIB rather than a copy as CopyToBitmap does, so the caller must
// not free it. Null means that no picture is ready or the conversion failed, with the reason
// reported.
const TDIB *TFFDecoder::GetBitmapPtr() {
  return Guarded(MethodName("GetBitmapPtr()"), static_cast<const TDIB *>(nullptr),
                 [&]() -> const TDIB * {
                   if (!FPicture.Ready) {
                     ReportError(LevelError, "picture not ready, please decode first");
                     return nullptr;
                   }
                   if (!FFormatConv->PictureToRGB(FPicture.Picture.data, FPicture.Picture.linesize,
                                                  static_cast<AVPixelFormat>(FPicture.PixFmt),
                                                  FPicture.Width, FPicture.Height, false)) {
                     ReportError(LevelError, FFormatConv->LastErrMsg());
                     return nullptr;
                   }
                   return FFormatConv->DIB();
                 });
}

} // namespace ostrelix
