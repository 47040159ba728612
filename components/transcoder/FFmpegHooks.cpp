// The application's hooks into a run: decoded audio and video on the way to
// the filters, frames on the way to the encoders, and the preview bitmap.
//
// A hooked video frame is first made to own its picture: a decoded frame's
// planes are copied into a fresh reference-counted buffer unless it holds the
// only reference to them; a frame about to be encoded always gets a copy, so
// that a repeated frame can be hooked again from its source. The hooks then
// draw into that picture, and every frame that leaves them keeps its own
// data, also when a filter or an encoder holds frames back (frame-rate
// conversion, B-frames, look-ahead).
#include "FFmpeg.h"

namespace ostrelix {

namespace {

// Microseconds of a timestamp in ATimeBase; an unknown one stays unknown.
int64_t ToMicroseconds(int64_t ATimestamp, AVRational ATimeBase) {
  if (ATimestamp == AV_NOPTS_VALUE)
    return AV_NOPTS_VALUE;
  return av_rescale_q(ATimestamp, ATimeBase, AV_TIME_BASE_Q);
}

// The byte size of an audio frame's first plane, rows packed.
int FirstPlaneSize(const AVFrame *AFrame) {
  int LineSize = 0;
  if (av_samples_get_buffer_size(&LineSize, AFrame->ch_layout.nb_channels, AFrame->nb_samples,
                                 static_cast<AVSampleFormat>(AFrame->format), 1) < 0)
    return 0;
  return LineSize;
}

// The frame's planes as the frame hooks see them.
TAVPicture PictureOf(const AVFrame *AFrame) {
  TAVPicture Picture{};
  for (int I = 0; I < 4; ++I) {
    Picture.data[I] = AFrame->data[I];
    Picture.linesize[I] = AFrame->linesize[I];
  }
  return Picture;
}

AVPixelFormat PixFmtOf(const AVFrame *AFrame) {
  return static_cast<AVPixelFormat>(AFrame->format);
}

// The picture of ASource in a new buffer of ADest (an empty frame).
bool CopyPicture(AVFrame *ADest, const AVFrame *ASource) {
  ADest->format = ASource->format;
  ADest->width = ASource->width;
  ADest->height = ASource->height;
  return av_frame_get_buffer(ADest, 0) >= 0 && av_frame_copy(ADest, ASource) >= 0;
}

} // namespace

// ---- Audio ------------------------------------------------------------------------------------

void TCustomFFmpeg::InputAudioHook(TInputStream &ist, AVFrame *AFrame) {
  if (!FOnInputAudioHook.Assigned() || !TakeOwnSamples(AFrame))
    return;
  const AVCodecContext *Dec = ist.dec_ctx.get();
  FOnInputAudioHook.Invoke(this, ist.pts, AFrame, FirstPlaneSize(AFrame), Dec->sample_rate,
                    Dec->ch_layout.nb_channels, Dec->sample_fmt);
}

void TCustomFFmpeg::OutputAudioHook(TOutputStream &ost, AVFrame *AFrame) {
  if (!FOnOutputAudioHook.Assigned() || !TakeOwnSamples(AFrame))
    return;
  const AVCodecContext *Enc = ost.enc_ctx.get();
  FOnOutputAudioHook.Invoke(this, ToMicroseconds(AFrame->pts, Enc->time_base), AFrame,
                     FirstPlaneSize(AFrame), Enc->sample_rate, Enc->ch_layout.nb_channels,
                     Enc->sample_fmt);
}

// The handler may change the samples in place: samples that a filter shares
// with another output (asplit) are copied first.
bool TCustomFFmpeg::TakeOwnSamples(AVFrame *AFrame) {
  const int Ret = av_frame_make_writable(AFrame);
  if (Ret < 0)
    Log(llError, GetErrorText(Ret, "Cannot copy the audio frame for its hook"));
  return Ret >= 0;
}

// ---- Video ------------------------------------------------------------------------------------

void TCustomFFmpeg::InputVideoHooks(TInputStream &ist, AVFrame *AFrame) {
  ++ist.frame_number;
  if (!FOnInputFrameHook.Assigned() && !FOnInputVideoHook.Assigned())
    return;
  if (!HookablePicture(AFrame) || !TakeOwnInputPicture(AFrame))
    return;
  CallFrameHook(FOnInputFrameHook, AFrame, ist.frame_number, ist.pts);
  CallVideoHook(FOnInputVideoHook, *FInputVideoHook, AFrame, ist.frame_number, ist.pts);
}

void TCustomFFmpeg::OutputVideoHooks(TOutputStream &ost, AVFrame *AFrame) {
  const int FrameNumber = ost.frame_number + 1;
  const int64_t PTS = ToMicroseconds(AFrame->pts, ost.enc_ctx->time_base);
  bool BitmapHoldsFrame = false;
  if ((FOnOutputVideoHook.Assigned() || FOnOutputFrameHook.Assigned()) &&
      HookablePicture(AFrame) && TakeOutputHookPicture(ost, AFrame)) {
    BitmapHoldsFrame = CallVideoHook(FOnOutputVideoHook, *FOutputVideoHook.Converter, AFrame,
                                     FrameNumber, PTS);
    // The frame hook may change the picture after the bitmap was made.
    if (FOnOutputFrameHook.Assigned()) {
      CallFrameHook(FOnOutputFrameHook, AFrame, FrameNumber, PTS);
      BitmapHoldsFrame = false;
    }
  }
  PreviewFrame(AFrame, FrameNumber, PTS, BitmapHoldsFrame);
}

bool TCustomFFmpeg::HookablePicture(const AVFrame *AFrame) {
  if (av_image_get_buffer_size(PixFmtOf(AFrame), AFrame->width, AFrame->height, 1) >= 0)
    return true;
  Log(llError, "avpicture_get_size() returns error.");
  return false;
}

bool TCustomFFmpeg::TakeOwnInputPicture(AVFrame *AFrame) {
  if (av_frame_make_writable(AFrame) >= 0)
    return true;
  Log(llError, "memory malloc error in pre_process_video_frame().");
  return false;
}

// A frame that the encoding stage repeats (frame-rate conversion) comes back
// still holding the picture the hooks made of it; its copy is then made from
// the remembered source picture, so that the hooks never draw over their own
// drawing.
bool TCustomFFmpeg::TakeOutputHookPicture(TOutputStream &ost, AVFrame *AFrame) {
  THookedPicture &Last = FHookedPictures[&ost];
  const bool Repeated = Last.Hooked && AFrame->data[0] == Last.Hooked->data[0];
  TFramePtr Source(av_frame_clone(Repeated ? Last.Source.get() : AFrame));
  TFramePtr Copy(av_frame_alloc());
  if (!Source || !Copy || !CopyPicture(Copy.get(), Source.get()) ||
      av_frame_copy_props(Copy.get(), AFrame) < 0) {
    Log(llError, "hook buf malloc error.");
    return false;
  }
  av_frame_unref(AFrame);
  av_frame_move_ref(AFrame, Copy.get());
  Last.Source = std::move(Source);
  Last.Hooked.reset(av_frame_clone(AFrame));
  return true;
}

void TCustomFFmpeg::CallFrameHook(TEventSlotOf<TFFFrameHookEvent> &AHook, AVFrame *AFrame,
                                  int AFrameNumber, int64_t APTS) {
  const auto Call = AHook.Acquire();
  if (!Call)
    return;
  TAVPicture Picture = PictureOf(AFrame);
  Call(this, &Picture, PixFmtOf(AFrame), AFrameNumber, AFrame->width, AFrame->height, APTS);
}

bool TCustomFFmpeg::CallVideoHook(TEventSlotOf<TFFVideoHookEvent> &AHook,
                                  TFormatConverter &AConverter, AVFrame *AFrame, int AFrameNumber,
                                  int64_t APTS) {
  auto Call = AHook.Acquire();
  if (!Call)
    return false;
  const AVPixelFormat PixFmt = PixFmtOf(AFrame);
  if (!AConverter.PictureToRGB(AFrame->data, AFrame->linesize, PixFmt, AFrame->width,
                               AFrame->height)) {
    Log(llError, AConverter.LastErrMsg());
    Call = {};
    AHook.Clear();
    return false;
  }
  bool Update = true;
  bool StopHook = false;
  try {
    Call(this, AConverter.Bitmap(), AFrameNumber, APTS, Update, StopHook);
  } catch (const std::exception &E) {
    Log(llError, std::string("Error occurs VideoHook event: ") + E.what());
    Update = false;
  } catch (...) {
    Log(llError, "Error occurs VideoHook event: unknown exception");
    Update = false;
  }
  // Without an update the handler's drawing stays in the bitmap only.
  bool BitmapHoldsFrame = Update;
  if (Update) {
    AConverter.BitmapToRGB();
    if (!AConverter.RGBToPicture(AFrame->data, AFrame->linesize, PixFmt, AFrame->width,
                                 AFrame->height)) {
      Log(llError, AConverter.LastErrMsg());
      StopHook = true;
      BitmapHoldsFrame = false;
    }
  }
  if (StopHook) {
    Call = {};
    AHook.Clear();
  }
  return BitmapHoldsFrame;
}

// ---- Preview ----------------------------------------------------------------------------------

void TCustomFFmpeg::PreviewFrame(const AVFrame *AFrame, int AFrameNumber, int64_t APTS,
                                 bool ABitmapHoldsFrame) {
  TBitmap *Bitmap = nullptr;
  std::shared_ptr<TPreviewer> Previewer;
  std::shared_ptr<TPreviewer> Retired; // a dropped window, freed outside the lock
  {
    std::lock_guard<TCriticalSection> Guard(FHookLock);
    if (FPostHooks == 0)
      return;
    if (HasPostHook(FPostHooks, phBitmap) && FOnPreviewBitmap.Assigned()) {
      Bitmap = PreviewBitmapLocked(AFrame, ABitmapHoldsFrame, phBitmap, Retired);
    } else if (HasPostHook(FPostHooks, phPreview)) {
      if (!PreviewWindowAvailable()) {
        if (!FPreviewWindowMissingLogged)
          Log(llWarning, "The preview window is not available: no window toolkit integration "
                         "is installed (the Qt integration provides it).");
        FPreviewWindowMissingLogged = true;
      } else {
        Bitmap = PreviewBitmapLocked(AFrame, ABitmapHoldsFrame, phPreview, Retired);
        if (Bitmap) {
          if (!FOutputVideoHook.Previewer)
            FOutputVideoHook.Previewer = std::make_shared<TPreviewer>();
          Previewer = FOutputVideoHook.Previewer;
        }
      }
    }
    FPostHooksChanged = false;
  }
  // Called without FHookLock: the event and the paint wait for the main
  // thread, which may be switching the post hooks at that moment. The
  // converter's bitmap is the running thread's while a run goes on (its
  // depth is set before).
  if (Previewer) {
    if (!Previewer->PaintFrame(Bitmap, AFrameNumber, APTS)) {
      // Closed by the user: the window preview ends for this run.
      std::lock_guard<TCriticalSection> Guard(FHookLock);
      if (FOutputVideoHook.Previewer == Previewer)
        Retired = ApplyPostHooksLocked(
            static_cast<TPostHooks>(FPostHooks & ~PostHookSet({phPreview})));
    }
    return;
  }
  if (Bitmap)
    FOnPreviewBitmap.Invoke(this, Bitmap, AFrameNumber, APTS);
}

TBitmap *TCustomFFmpeg::PreviewBitmapLocked(const AVFrame *AFrame, bool ABitmapHoldsFrame,
                                            TPostHook AHook,
                                            std::shared_ptr<TPreviewer> &ARetired) {
  TPostHookContext &Context = FOutputVideoHook;
  Context.preview_cur_time = av_gettime_relative();
  if (Context.preview_cur_time - Context.preview_last_time <= FPreviewInterval)
    return nullptr;
  Context.preview_last_time = Context.preview_cur_time;
  TFormatConverter &Converter = *Context.Converter;
  if ((!ABitmapHoldsFrame || FPostHooksChanged) &&
      !Converter.PictureToRGB(AFrame->data, AFrame->linesize, PixFmtOf(AFrame), AFrame->width,
                              AFrame->height)) {
    Log(llError, Converter.LastErrMsg());
    ARetired = ApplyPostHooksLocked(static_cast<TPostHooks>(FPostHooks & ~PostHookSet({AHook})));
    return nullptr;
  }
  return Converter.Bitmap();
}

} // namespace ostrelix
