// The player's display: pictures entering the picture queue (with the video
// and frame hooks), the refresh that decides when each picture is shown,
// drawing pictures, subtitles and the audio visualisations into SDL
// textures, and the SDL window and renderer bound to the host's window or
// of the player's own.
#include "FFPlay.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace ostrelix {

namespace {

constexpr double RefreshSyncThresholdMax = SyncThresholdMax;

// Falls back to an empty string both when the SDL entry point itself is null and when it returns
// null, so callers can pass the result straight to a %s format.
const char *SDLErrorText() {
  const char *Text = SDL_GetError ? SDL_GetError() : nullptr;
  return Text ? Text : "";
}

// One pairing of a decoded pixel format with the SDL texture format that has the same memory
// layout, so rows can be copied without conversion.
struct TTextureFormat {
  AVPixelFormat PixFmt;
  Uint32 SDLFormat;
};

// Decoded formats SDL can take as they are; the rest is converted to bgra.
const TTextureFormat TextureFormats[] = {
    {AV_PIX_FMT_RGB8, SDL_PIXELFORMAT_RGB332},     {AV_PIX_FMT_RGB444LE, SDL_PIXELFORMAT_RGB444},
    {AV_PIX_FMT_RGB555LE, SDL_PIXELFORMAT_RGB555}, {AV_PIX_FMT_BGR555LE, SDL_PIXELFORMAT_BGR555},
    {AV_PIX_FMT_RGB565LE, SDL_PIXELFORMAT_RGB565}, {AV_PIX_FMT_BGR565LE, SDL_PIXELFORMAT_BGR565},
    {AV_PIX_FMT_RGB24, SDL_PIXELFORMAT_RGB24},     {AV_PIX_FMT_BGR24, SDL_PIXELFORMAT_BGR24},
    {AV_PIX_FMT_BGR0, SDL_PIXELFORMAT_RGB888},     {AV_PIX_FMT_RGB0, SDL_PIXELFORMAT_BGR888},
    {AV_PIX_FMT_0BGR, SDL_PIXELFORMAT_RGBX8888},   {AV_PIX_FMT_0RGB, SDL_PIXELFORMAT_BGRX8888},
    {AV_PIX_FMT_BGRA, SDL_PIXELFORMAT_ARGB8888},   {AV_PIX_FMT_ABGR, SDL_PIXELFORMAT_RGBA8888},
    {AV_PIX_FMT_RGBA, SDL_PIXELFORMAT_ABGR8888},   {AV_PIX_FMT_ARGB, SDL_PIXELFORMAT_BGRA8888},
    {AV_PIX_FMT_YUV420P, SDL_PIXELFORMAT_IYUV},    {AV_PIX_FMT_YUYV422, SDL_PIXELFORMAT_YUY2},
    {AV_PIX_FMT_UYVY422, SDL_PIXELFORMAT_UYVY},
};

// The blend mode follows from the pixel format alone: formats carrying alpha are blended, the
// others overwrite the background. A format missing from the table leaves AFormat at UNKNOWN,
// which UploadTexture takes as the order to convert. For example, YUV420P gives IYUV without
// blending, RGBA gives ABGR8888 with blending.
void TextureFormatOf(int APixFmt, Uint32 &AFormat, SDL_BlendMode &ABlendMode) {
  AFormat = SDL_PIXELFORMAT_UNKNOWN;
  ABlendMode = SDL_BLENDMODE_NONE;
  if (APixFmt == AV_PIX_FMT_ARGB || APixFmt == AV_PIX_FMT_RGBA || APixFmt == AV_PIX_FMT_ABGR ||
      APixFmt == AV_PIX_FMT_BGRA)
    ABlendMode = SDL_BLENDMODE_BLEND;
  for (const TTextureFormat &Entry : TextureFormats)
    if (Entry.PixFmt == APixFmt) {
      AFormat = Entry.SDLFormat;
      return;
    }
}

// Microseconds from the input's start of a time in seconds; NOPTS when unknown.
int64_t HookTime(double APts, int64_t AStartTime) {
  // NaN is the player's mark for a missing time and must be caught before rounding, since it has
  // no integer value. A picture at 2.5 s in an input starting at 500000 microseconds gives 2500000
  // - 500000 = 2000000.
  return std::isnan(APts) ? AV_NOPTS_VALUE : std::llround(APts * 1000000) - AStartTime;
}

// The C++ remainder keeps the sign of A, so B is added for a negative A: Modulo(-3, 10) gives -3 +
// 10 = 7. This lets the ring buffer arithmetic step back past index 0.
int Modulo(int A, int B) {
  return A < 0 ? A % B + B : A % B;
}

} // namespace

// ---- Pictures entering the queue (video decoding thread) ------------------------------

int TCustomPlayer::QueuePicture(TVideoState *AState, AVFrame *AFrame, double APts, double ADuration,
                                int64_t APos, int ASerial) {
  TVideoState *is = AState;
  // Without a writable slot the function returns -1 before touching AFrame, so the caller still
  // holds the picture's reference.
  TFFFrame *vp = is->pictq.PeekWritable();
  if (!vp)
    return -1;
  vp->sar = AFrame->sample_aspect_ratio;
  vp->uploaded = 0;
  // Clearing the lowest bit rounds odd sizes down to even ones, so 853 becomes 852. The frame
  // itself keeps its full size, and UploadTexture creates the texture from the frame's size, not
  // from these fields.
  vp->width = AFrame->width & ~1;
  vp->height = AFrame->height & ~1;
  vp->format = AFrame->format;
  FFrameWidth = vp->width;
  FFrameHeight = vp->height;

  // Set just for the duration of the two hooks. Both must run before av_frame_move_ref below,
  // which empties AFrame, and the frame hook comes second, so it sees what the video hook wrote
  // back.
  FHookingAVFrame = AFrame;
  const int64_t HookPts = HookTime(APts, is->StartTime);
  RunVideoHook(AFrame, HookPts);
  RunFrameHook(AFrame, HookPts);
  FHookingAVFrame = nullptr;

  vp->pts = APts;
  vp->duration = ADuration;
  vp->pos = APos;
  vp->serial = ASerial;
  if (vp->width > 0 && vp->height > 0) {
    // Works out the window size used when the application gave none. The width limit of 32767 is
    // practically no limit, so the picture's own height governs and the sample aspect ratio can
    // widen the result.
    const TDisplayRect Rect =
        CalculateDisplayRect(0, 0, 32767, vp->height, vp->width, vp->height, vp->sar, 0);
    Fdefault_width = Rect.w & ~1;
    Fdefault_height = Rect.h & ~1;
  }
  {
    // The queue slot takes over the buffers without copying. VideoDisplay takes its own reference
    // to a slot's frame under the same lock.
    std::lock_guard<std::mutex> Guard(FAVFrameLock);
    av_frame_move_ref(vp->frame, AFrame);
  }
  // Push hands the slot to the refresh, so each field has to be filled in before it. Writing to vp
  // afterwards would race with the play thread.
  is->pictq.Push();
  ++is->pictq_total_size;
  return 0;
}

// Converts the picture to an RGB bitmap, lets the handler draw on it, and converts the bitmap back
// into the frame. The write back is skipped when the handler clears Update or throws a standard
// exception, and the picture is then queued unchanged.
void TCustomPlayer::RunVideoHook(AVFrame *AFrame, int64_t APTS) {
  if (!FVideoHook)
    return;
  auto Call = FOnVideoHook.Acquire();
  if (!Call)
    return;
  TFormatConverter &Converter = *FHookConverter;
  const auto PixFmt = static_cast<AVPixelFormat>(AFrame->format);
  if (!Converter.PictureToRGB(AFrame->data, AFrame->linesize, PixFmt, AFrame->width, AFrame->height,
                              true)) {
    Log(llError, Converter.LastErrMsg());
    return;
  }
  TBitmap *Bitmap = Converter.Bitmap();
  bool Update = true;
  // The canvas stays locked for just the handler call. The standard exceptions are caught inside
  // this stretch so that the Unlock below is still reached.
  Bitmap->Canvas().Lock();
  try {
    Call(this, Bitmap, APTS, Update);
  } catch (const std::exception &E) {
    Log(llError, std::string("Error occurs OnVideoHook: ") + E.what());
    Update = false;
  }
  Bitmap->Canvas().Unlock();
  if (!Update)
    return;
  // The decoder may still share the picture's buffers (a reference frame).
  if (av_frame_make_writable(AFrame) < 0) {
    Log(llError, "Cannot write the hooked picture back: no writable frame.");
    return;
  }
  Converter.BitmapToRGB();
  if (!Converter.RGBToPicture(AFrame->data, AFrame->linesize, PixFmt, AFrame->width,
                              AFrame->height))
    Log(llError, Converter.LastErrMsg());
}

// Gives the handler the decoded planes themselves rather than a converted copy, so whatever it
// writes is what gets queued. There is no step that could undo partial changes if it throws.
void TCustomPlayer::RunFrameHook(AVFrame *AFrame, int64_t APTS) {
  if (!FFrameHook)
    return;
  auto Call = FOnFrameHook.Acquire();
  if (!Call)
    return;
  // The handler may write into the planes, and the decoder can still be using the same buffers for
  // prediction, so a shared frame is copied first. If that fails the handler is not called at all.
  if (av_frame_make_writable(AFrame) < 0) {
    Log(llError, "Error occurs OnFrameHook: no writable frame.");
    return;
  }
  try {
    Call(this, AFrame->data, AFrame->linesize, static_cast<AVPixelFormat>(AFrame->format),
         AFrame->width, AFrame->height, APTS);
  } catch (const std::exception &E) {
    Log(llError, std::string("Error occurs OnFrameHook: ") + E.what());
  }
}

// ---- The refresh (play thread, under the data lock) -----------------------------------

void TCustomPlayer::VideoRefresh(TVideoState *AState, double &ARemainingTime) {
  TVideoState *is = AState;
  if (FHandleChanging)
    return;
  if (!is->paused && is->GetMasterSyncType() == AV_SYNC_EXTERNAL_CLOCK && is->realtime)
    is->CheckExternalClockSpeed();
  // Visualisations are redrawn on a timer of their own instead of by picture times. With
  // Frdftspeed at 0.02, a last drawing at 10.000 and a current time of 10.015, nothing is drawn
  // and the wait is cut to at most 0.005 s.
  if (!Fdisplay_disable && is->show_mode != SHOW_MODE_VIDEO && is->audio_st) {
    const double Now = NowSeconds();
    if (is->force_refresh || is->last_vis_time + Frdftspeed < Now) {
      VideoDisplay(is);
      // If the player no longer points at this state after the drawing, the state is not touched
      // again.
      if (FVideoState != is)
        return;
      is->last_vis_time = Now;
    }
    ARemainingTime = std::min(ARemainingTime, is->last_vis_time + Frdftspeed - Now);
  }
  if (is->video_st)
    RefreshPicture(is, ARemainingTime);
  ReportPosition(is);
  // Cleared after both drawing paths have seen it; clearing it earlier would lose redraws
  // requested by TryScreenHandle.
  is->force_refresh = 0;
}

// Walks the queue until a picture is due, the queue is empty or the next picture lies in the
// future. Stale and late pictures are skipped within the same call, so a backlog does not cost one
// refresh round per picture. ARemainingTime is only ever lowered here, to the time left until the
// next picture.
void TCustomPlayer::RefreshPicture(TVideoState *AState, double &ARemainingTime) {
  TVideoState *is = AState;
  TFrameQueue &Pictures = is->pictq;
  // A seek was served: pictures older than its first one are not waited for.
  bool CatchUp = false;
  bool Advanced = false;
  for (;;) {
    if (is->seek_done)
      CatchUp = true;
    if (Pictures.NbRemaining() == 0)
      break;
    TFFFrame *LastVp = Pictures.PeekLast();
    TFFFrame *Vp = Pictures.Peek();
    // Forces the serial test below to fail, so that pictures still queued while the paused seek is
    // in this state are thrown away and not shown.
    if (is->seek_paused == 1)
      Vp->serial = -1;
    // The serial tells which run of packets a picture was decoded from. One that differs from the
    // packet queue's current serial is outdated, for instance from before a seek, and is dropped
    // without any timing.
    if (Vp->serial != is->videoq.serial) {
      Pictures.Next();
      continue;
    }
    // The first picture of a new run restarts the frame timer. The old timer belongs to the
    // earlier run and would make this picture look far too late or too early.
    if (LastVp->serial != Vp->serial)
      is->frame_timer = NowSeconds();
    // While paused the picture stays in the queue and only the video clock is set to it. A paused
    // open or a paused seek goes on instead, so that one picture can reach the screen.
    if (is->paused && !is->open_paused && !is->seek_paused) {
      TSDLLock Guard(Pictures.mutex);
      is->UpdateVideoPts(Vp->pts, Vp->serial);
      break;
    }
    // frame_timer is the moment the last picture was due, and Delay is its duration corrected for
    // the clocks. With a timer of 100.00, a delay of 0.04 and a current time of 100.03, the
    // picture waits and the remaining time becomes at most 0.01.
    const double Delay = is->ComputeTargetDelay(is->VpDuration(*LastVp, *Vp));
    const double Now = NowSeconds();
    if (Now < is->frame_timer + Delay) {
      ARemainingTime = std::min(is->frame_timer + Delay - Now, ARemainingTime);
      break;
    }
    // Adding the delay rather than taking the current time keeps small lateness from accumulating.
    // Only when the timer has fallen further behind than the threshold is it set to now; otherwise
    // many pictures would rush by to make up for a long stall.
    is->frame_timer += Delay;
    if (Delay > 0 && Now - is->frame_timer > RefreshSyncThresholdMax)
      is->frame_timer = Now;
    {
      TSDLLock Guard(Pictures.mutex);
      // The clock is updated before the drop test, so it moves on even when this picture is
      // skipped. A picture without a time leaves the clock as it was.
      if (!std::isnan(Vp->pts))
        is->UpdateVideoPts(Vp->pts, Vp->serial);
    }
    // A picture is dropped only if another one waits behind it and no single step is running, so
    // there is something left to show.
    if (Pictures.NbRemaining() > 1 && !is->step) {
      const TFFFrame *NextVp = Pictures.PeekNext();
      const double Duration = is->VpDuration(*Vp, *NextVp);
      // A positive Fframedrop allows dropping in any sync mode, zero forbids it, and a negative
      // value allows it unless video is the master clock.
      const bool MayDrop =
          Fframedrop > 0 || (Fframedrop != 0 && is->GetMasterSyncType() != AV_SYNC_VIDEO_MASTER);
      // Late means that the following picture is due too: with the timer at 100.04, a duration of
      // 0.04 and the time at 100.09, the limit of 100.08 has passed. Devices are exempt from this
      // test, but catching up after a seek drops regardless of both lateness and settings.
      if ((MayDrop && Now > is->frame_timer + Duration && !is->IsDevice) || CatchUp) {
        ++is->frame_drops_late;
        Pictures.Next();
        continue;
      }
    }
    // Runs after the clock update, because expiry is judged against vidclk.
    DropExpiredSubtitles(is);
    // Moves the due picture to the position PeekLast reads, which is where PrepareImageDisplay
    // picks up what it draws.
    Pictures.Next();
    Advanced = true;
    if (is->step && !is->paused && !is->force_refresh)
      StreamTogglePauseLocked(is); // a single step ends after this picture
    is->force_refresh = 1;
    break;
  }
  // A paused open or seek is over once a picture of its own was shown; the
  // picture kept from before does not count, or a paused seek would stop
  // refreshing before its first picture came.
  if (Advanced && Pictures.rindex_shown) {
    is->seek_paused = 0;
    is->open_paused = 0;
  }
  if (!Fdisplay_disable && is->force_refresh && is->show_mode == SHOW_MODE_VIDEO &&
      Pictures.rindex_shown)
    VideoDisplay(is);
}

// Removes subtitles from the front of the queue until it meets one still valid. A subtitle ends
// when its serial is outdated, when its own end time has passed, or when the next one has begun.
// With pts 10.0 and an end_display_time of 3000 ms it expires once the clock is beyond 13.0.
void TCustomPlayer::DropExpiredSubtitles(TVideoState *AState) {
  TVideoState *is = AState;
  if (!is->subtitle_st)
    return;
  while (is->subpq.NbRemaining() > 0) {
    TFFFrame *Sp = is->subpq.Peek();
    TFFFrame *Sp2 = is->subpq.NbRemaining() > 1 ? is->subpq.PeekNext() : nullptr;
    const double Clock = is->vidclk.pts;
    const bool Expired = Sp->serial != is->subtitleq.serial ||
                         Clock > Sp->pts + double(Sp->sub.end_display_time) / 1000 ||
                         (Sp2 && Clock > Sp2->pts + double(Sp2->sub.start_display_time) / 1000);
    if (!Expired)
      return;
    if (Sp->uploaded && is->sub_texture) {
      std::lock_guard<TCriticalSection> Window(FwindowLock);
      SDLLoader().RunInVideoThread([is, Sp] {
        // The texture is tested again because the first test was made before the window lock was
        // taken, and the window may have been torn down in between.
        if (!is->sub_texture)
          return;
        for (unsigned I = 0; I < Sp->sub.num_rects; ++I) {
          const AVSubtitleRect *Rect = Sp->sub.rects[I];
          const SDL_Rect Area{Rect->x, Rect->y, Rect->w, Rect->h};
          uint8_t *Pixels = nullptr;
          int Pitch = 0;
          // Each rectangle of the old subtitle is erased to transparent at four bytes a pixel.
          // ReallocTexture keeps a texture of matching size with its contents, so without this the
          // old text would show through under the next subtitle.
          if (SDL_LockTexture(is->sub_texture, &Area, reinterpret_cast<void **>(&Pixels), &Pitch))
            continue;
          for (int Y = 0; Y < Rect->h; ++Y, Pixels += Pitch)
            std::memset(Pixels, 0, size_t(Rect->w) << 2);
          SDL_UnlockTexture(is->sub_texture);
        }
      });
    }
    is->subpq.Next();
  }
}

// ---- Drawing (play thread) ----------------------------------------------------------------

void TCustomPlayer::SetDrawColor(TColor AColor) {
  SDL_SetRenderDrawColor(FRenderer, GetRValue(AColor), GetGValue(AColor), GetBValue(AColor), 255);
}

// Clears, prepares, calls the application, then copies and presents. The window lock is held
// throughout, so the renderer and textures chosen in the first part are still there in the second.
// If the window cannot be opened, nothing is presented.
void TCustomPlayer::VideoDisplay(TVideoState *AState) {
  TVideoState *is = AState;
  if (FHandleChanging)
    return;
  // Somebody re-binds the window: this picture is skipped.
  std::unique_lock<TCriticalSection> Window(FwindowLock, std::try_to_lock);
  if (!Window.owns_lock())
    return;
  // The SDL work runs on the SDL loader's video thread in two parts; the
  // application's OnVideoRender runs here between them, in the play thread.
  bool Ready = false;
  TPicturePlacement Placement;
  SDLLoader().RunInVideoThread([&] {
    if ((!FWindow || !FRenderer) && OpenVideoWindowLocked(is) < 0)
      return;
    Ready = true;
    SetDrawColor(FBackColor);
    SDL_RenderClear(FRenderer);
    if (is->audio_st && is->show_mode != SHOW_MODE_VIDEO)
      VideoAudioDisplay(is);
    else if (is->video_st)
      PrepareImageDisplay(is, Placement);
  });
  if (!Ready)
    return;
  TFFFrame *Shown = Placement.Picture;
  if (Shown) {
    {
      const TDisplayRect &Rect = Placement.Rect;
      const TRect Drawn{Rect.x, Rect.y, Rect.x + Rect.w, Rect.y + Rect.h};
      // Stored before the handler runs and released again at once, so DisplayRect called inside
      // OnVideoRender gives the new rectangle without blocking.
      std::lock_guard<std::mutex> Guard(FDisplayRectLock);
      FDisplayRect = Drawn;
    }
    try {
      FOnVideoRender.Invoke(this);
    } catch (const std::exception &E) {
      Log(llError, std::string("Error occurs OnVideoRender: ") + E.what());
    }
  }

  // Keeps the copy and present from mixing with FillDisplayArea or the final clear in
  // CloseDisplayInVideoThread, which take the same lock.
  std::lock_guard<std::mutex> Update(FUpdateRectLock);
  {
    std::lock_guard<std::mutex> Guard(FAVFrameLock);
    if (!FCurrentAVFrame)
      FCurrentAVFrame.reset(av_frame_alloc());
    if (FCurrentAVFrame) {
      // av_frame_ref expects an empty target, so the previous reference is released first.
      // Resetting the time and the uploaded mark as well leaves CurrentFrame with a black bitmap
      // and a time of -1 if no picture follows, as during a visualisation.
      av_frame_unref(FCurrentAVFrame.get());
      FCurrentFramePts = NAN;
      FCurrentUploaded = false;
      // A reference of our own: the queue slot is released outside this lock.
      if (Shown && av_frame_ref(FCurrentAVFrame.get(), Shown->frame) >= 0) {
        FCurrentFramePts = Shown->pts;
        FCurrentUploaded = Shown->uploaded != 0;
        FCurrentFrameStart = is->StartTime;
      }
    }
  }
  SDLLoader().RunInVideoThread([&] {
    if (Shown) {
      const SDL_Rect Target{Placement.Rect.x, Placement.Rect.y, Placement.Rect.w,
                            Placement.Rect.h};
      SDL_RenderCopyEx(FRenderer, is->vid_texture, nullptr, &Target, 0, nullptr,
                       Shown->flip_v ? SDL_FLIP_VERTICAL : SDL_FLIP_NONE);
      if (Placement.Subtitle && is->sub_texture)
        SDL_RenderCopy(FRenderer, is->sub_texture, nullptr, &Target);
    }
    SDL_RenderPresent(FRenderer);
  });
}

// Fills APlacement only at the very end. Each early return therefore leaves Picture null, and
// VideoDisplay then presents just the cleared background.
void TCustomPlayer::PrepareImageDisplay(TVideoState *AState, TPicturePlacement &APlacement) {
  TVideoState *is = AState;
  TFFFrame *Vp = is->pictq.PeekLast();
  // Nothing was shown yet: the slot holds no picture.
  if (!is->pictq.rindex_shown || !Vp->frame || !Vp->frame->data[0])
    return;
  TFFFrame *Sp = nullptr;
  if (is->subtitle_st && is->subpq.NbRemaining() > 0) {
    Sp = is->subpq.Peek();
    // A subtitle at 10.0 with a start_display_time of 500 ms is first drawn with the picture at
    // 10.5. The pixels are uploaded once and stay in the texture for later pictures. If the
    // picture has no time the comparison fails and no subtitle is drawn.
    if (Vp->pts >= Sp->pts + double(Sp->sub.start_display_time) / 1000) {
      if (!Sp->uploaded && !UploadSubtitle(is, *Sp, *Vp))
        return;
    } else {
      Sp = nullptr;
    }
  }
  const float Override = FAspectRatio;
  float Aspect = 0;
  // A negative setting takes the window's own shape, so 1280x720 gives about 1.78 and the picture
  // fills the window. A positive setting is used as the ratio itself, and zero is passed on
  // unchanged.
  if (Override < 0 && is->width > 0 && is->height > 0)
    Aspect = float(is->width) / float(is->height);
  else if (Override > 0)
    Aspect = Override;
  const TDisplayRect Rect = CalculateDisplayRect(is->xleft, is->ytop, is->width, is->height,
                                                 Vp->width, Vp->height, Vp->sar, Aspect);
  // A redraw of the same picture reuses the texture. DestroyWindowInVideoThread resets the mark,
  // since the texture goes away with its renderer.
  if (!Vp->uploaded) {
    if (UploadTexture(&is->vid_texture, Vp->frame, &is->img_convert_ctx) < 0)
      return;
    Vp->uploaded = 1;
    Vp->flip_v = Vp->frame->linesize[0] < 0;
  }
  APlacement.Picture = Vp;
  APlacement.Subtitle = Sp;
  APlacement.Rect = Rect;
}

bool TCustomPlayer::UploadSubtitle(TVideoState *AState, TFFFrame &ASub, const TFFFrame &APicture) {
  TVideoState *is = AState;
  // A subtitle without a canvas size of its own is taken to be laid out on the picture.
  if (!ASub.width || !ASub.height) {
    ASub.width = APicture.width;
    ASub.height = APicture.height;
  }
  if (ReallocTexture(&is->sub_texture, SDL_PIXELFORMAT_ARGB8888, ASub.width, ASub.height,
                     SDL_BLENDMODE_BLEND, true) < 0)
    return false;
  for (unsigned I = 0; I < ASub.sub.num_rects; ++I) {
    AVSubtitleRect *Rect = ASub.sub.rects[I];
    // Position is limited first because the size limit depends on it: on a canvas 1920 wide, x
    // 1900 with w 50 becomes w 20. The limited values are written back, so DropExpiredSubtitles
    // later clears exactly the area drawn here and never locks outside the texture.
    Rect->x = std::clamp(Rect->x, 0, ASub.width);
    Rect->y = std::clamp(Rect->y, 0, ASub.height);
    Rect->w = std::clamp(Rect->w, 0, ASub.width - Rect->x);
    Rect->h = std::clamp(Rect->h, 0, ASub.height - Rect->y);
    if (Rect->w == 0 || Rect->h == 0)
      continue;
    // The bitmap holds palette indices, with the palette in its second plane, and is expanded to
    // BGRA. The cached context is rebuilt only when the rectangle's size changes.
    is->sub_convert_ctx =
        sws_getCachedContext(is->sub_convert_ctx, Rect->w, Rect->h, AV_PIX_FMT_PAL8, Rect->w,
                             Rect->h, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!is->sub_convert_ctx) {
      Log(llFatal, "Cannot initialize the conversion context");
      return false;
    }
    const SDL_Rect Area{Rect->x, Rect->y, Rect->w, Rect->h};
    uint8_t *Pixels[4] = {};
    int Pitch[4] = {};
    if (!SDL_LockTexture(is->sub_texture, &Area, reinterpret_cast<void **>(Pixels), Pitch)) {
      sws_scale(is->sub_convert_ctx, Rect->data, Rect->linesize, 0, Rect->h, Pixels, Pitch);
      SDL_UnlockTexture(is->sub_texture);
    }
  }
  ASub.uploaded = 1;
  return true;
}

// Keeps a texture whose format and size already match, leaving its pixels alone, and otherwise
// replaces it. AInit zeroes just a newly made texture, whose memory has no defined content. When
// creation fails the pointer is left null, so no destroyed texture remains behind it.
int TCustomPlayer::ReallocTexture(SDL_Texture **ATexture, Uint32 AFormat, int AWidth, int AHeight,
                                  SDL_BlendMode ABlendMode, bool AInit) {
  Uint32 Existing = 0;
  int Access = 0, Width = 0, Height = 0;
  if (*ATexture && SDL_QueryTexture(*ATexture, &Existing, &Access, &Width, &Height) == 0 &&
      Existing == AFormat && Width == AWidth && Height == AHeight)
    return 0;
  if (*ATexture)
    SDL_DestroyTexture(*ATexture);
  *ATexture = SDL_CreateTexture(FRenderer, AFormat, SDL_TEXTUREACCESS_STREAMING, AWidth, AHeight);
  if (!*ATexture)
    return -1;
  if (SDL_SetTextureBlendMode(*ATexture, ABlendMode) < 0)
    return -1;
  if (AInit) {
    void *Pixels = nullptr;
    int Pitch = 0;
    if (SDL_LockTexture(*ATexture, nullptr, &Pixels, &Pitch) < 0)
      return -1;
    std::memset(Pixels, 0, size_t(Pitch) * size_t(AHeight));
    SDL_UnlockTexture(*ATexture);
  }
  Log(llVerbose,
      Format("Created %dx%d texture with %s.", AWidth, AHeight, SDL_GetPixelFormatName(AFormat)));
  return 0;
}

// Takes one of three ways: conversion to BGRA for formats SDL lacks, the three-plane update for
// IYUV, and a plain copy for packed formats. The result is negative on failure, and the caller
// then does not mark the picture as uploaded.
int TCustomPlayer::UploadTexture(SDL_Texture **ATexture, AVFrame *AFrame,
                                 SwsContext **AConvertCtx) {
  Uint32 SDLFormat;
  SDL_BlendMode BlendMode;
  TextureFormatOf(AFrame->format, SDLFormat, BlendMode);
  // Converted pictures go into ARGB8888, whose bytes on a little-endian machine lie in the order
  // B, G, R, A that the converter writes.
  const Uint32 Allocated =
      SDLFormat == SDL_PIXELFORMAT_UNKNOWN ? Uint32(SDL_PIXELFORMAT_ARGB8888) : SDLFormat;
  if (ReallocTexture(ATexture, Allocated, AFrame->width, AFrame->height, BlendMode, false) < 0)
    return -1;
  const int *Line = AFrame->linesize;
  if (SDLFormat == SDL_PIXELFORMAT_UNKNOWN) {
    *AConvertCtx = sws_getCachedContext(
        *AConvertCtx, AFrame->width, AFrame->height, static_cast<AVPixelFormat>(AFrame->format),
        AFrame->width, AFrame->height, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!*AConvertCtx) {
      Log(llFatal, "Cannot initialize the conversion context");
      return -1;
    }
    uint8_t *Pixels[4] = {};
    int Pitch[4] = {};
    if (!SDL_LockTexture(*ATexture, nullptr, reinterpret_cast<void **>(Pixels), Pitch)) {
      sws_scale(*AConvertCtx, AFrame->data, Line, 0, AFrame->height, Pixels, Pitch);
      SDL_UnlockTexture(*ATexture);
    }
    return 0;
  }
  if (SDLFormat == SDL_PIXELFORMAT_IYUV) {
    const int H = AFrame->height;
    // Chroma has half the rows, rounded up, so a height of 721 has 361 chroma rows and not 360.
    const int ChromaRows = AV_CEIL_RSHIFT(H, 1);
    if (Line[0] > 0 && Line[1] > 0 && Line[2] > 0)
      return SDL_UpdateYUVTexture(*ATexture, nullptr, AFrame->data[0], Line[0], AFrame->data[1],
                                  Line[1], AFrame->data[2], Line[2]);
    // Negative line sizes mean that row 0 is last in memory. SDL needs a positive pitch, so
    // reading starts at the picture's last row: with H 1080 and a line size of -1920, that is
    // data[0] - 1920 * 1079. The texture is then upside down, and flip_v turns it back when it is
    // drawn.
    if (Line[0] < 0 && Line[1] < 0 && Line[2] < 0)
      return SDL_UpdateYUVTexture(*ATexture, nullptr, AFrame->data[0] + Line[0] * (H - 1), -Line[0],
                                  AFrame->data[1] + Line[1] * (ChromaRows - 1), -Line[1],
                                  AFrame->data[2] + Line[2] * (ChromaRows - 1), -Line[2]);
    Log(llError, "Mixed negative and positive linesizes are not supported.");
    return -1;
  }
  if (Line[0] < 0)
    return SDL_UpdateTexture(*ATexture, nullptr, AFrame->data[0] + Line[0] * (AFrame->height - 1),
                             -Line[0]);
  return SDL_UpdateTexture(*ATexture, nullptr, AFrame->data[0], Line[0]);
}

// ---- Audio visualisations ----------------------------------------------------------------

int TCustomPlayer::AudioDisplayStart(TVideoState *AState, int AChannels, int ANf) {
  TVideoState *is = AState;
  if (is->paused)
    return is->last_i_start;
  const std::vector<int16_t> &S = is->sample_array;
  const int Used = is->show_mode == SHOW_MODE_WAVES ? is->width : 2 * ANf;
  // Counted in samples per channel of two bytes each. With 8192 bytes in stereo this is 2048; 10
  // ms since the callback at 48000 Hz takes off 480, leaving 1568. For a wave display 800 wide,
  // 1600 is added, giving 3168. The lower limit of Used keeps the drawn stretch from running past
  // the newest sample.
  int Delay = is->audio_write_buf_size / (2 * AChannels);
  const int64_t CallbackTime = AudioCallbackTime();
  if (CallbackTime > 0 && is->audio_tgt.freq > 0)
    Delay -= int((av_gettime_relative() - CallbackTime) * is->audio_tgt.freq / 1000000);
  Delay += 2 * Used;
  Delay = std::max(Delay, Used);
  int Start = Modulo(is->sample_array_index - Delay * AChannels, SampleArraySize);
  if (is->show_mode == SHOW_MODE_WAVES) {
    // Start at a rising zero crossing so that a steady tone stands still.
    const int X = Start;
    // Starting from the lowest integer lets the first sign change win whatever its score. If none
    // is found, Start keeps the position computed from the delay.
    int Best = INT_MIN;
    for (int I = 0; I < 1000; I += AChannels) {
      const int Idx = Modulo(X - I, SampleArraySize);
      const int A = S[Idx];
      const int B = S[(Idx + 4 * AChannels) % SampleArraySize];
      const int C = S[(Idx + 5 * AChannels) % SampleArraySize];
      const int D = S[(Idx + 9 * AChannels) % SampleArraySize];
      // Looks back over up to 1000 values for a sign change between B and C, preferring the
      // largest drop from A to D. Values of 500, 100, -100 and -500 score 1000. DrawWaves puts
      // positive samples below the centre line, so a falling value is seen as a rise on the
      // screen.
      const int Score = A - D;
      if (Best < Score && (B ^ C) < 0) {
        Best = Score;
        Start = Idx;
      }
    }
  }
  is->last_i_start = Start;
  return Start;
}

void TCustomPlayer::DrawWaves(TVideoState *AState, int AStart, int AChannels) {
  TVideoState *is = AState;
  const std::vector<int16_t> &S = is->sample_array;
  SetDrawColor(FWaveColor);
  const int BandHeight = is->height / AChannels;
  // A full-scale sample reaches 45 percent of the band, which leaves a margin to the neighbouring
  // channel. In a band of 200 rows Scale is 90, and a sample of 16384 gives a bar of 16384 * 90 /
  // 32768 = 45.
  const int Scale = BandHeight * 9 / 20;
  for (int Ch = 0; Ch < AChannels; ++Ch) {
    int I = (AStart + Ch) % SampleArraySize;
    const int Centre = is->ytop + Ch * BandHeight + BandHeight / 2;
    for (int X = 0; X < is->width; ++X) {
      int Y = (S[I] * Scale) >> 15;
      int Top = Centre;
      // SDL rectangles need a positive height, so a bar for a negative sample is turned round to
      // start above the centre and end on it.
      if (Y < 0) {
        Y = -Y;
        Top = Centre - Y;
      }
      const SDL_Rect Bar{is->xleft + X, Top, 1, Y};
      SDL_RenderFillRect(FRenderer, &Bar);
      // Samples of all channels alternate in the ring, so the next one of this channel lies
      // AChannels further, wrapping at the end.
      I += AChannels;
      if (I >= SampleArraySize)
        I -= SampleArraySize;
    }
  }
  SetDrawColor(FLineColor);
  for (int Ch = 1; Ch < AChannels; ++Ch) {
    const SDL_Rect Line{is->xleft, is->ytop + Ch * BandHeight, is->width, 1};
    SDL_RenderFillRect(FRenderer, &Line);
  }
}

// Adds one column to a scrolling spectrum. The texture keeps the earlier columns between calls,
// and only the one at xpos is rewritten before the whole texture is drawn. The caller must hold
// sample_lock and pass an ABits for which Nf is at least the height, since each row reads its own
// frequency bin.
void TCustomPlayer::DrawSpectrumColumn(TVideoState *AState, int AStart, int AChannels, int ABits) {
  TVideoState *is = AState;
  const int Nf = 1 << (ABits - 1);
  const int Channels = std::min(AChannels, 2);
  if (ReallocTexture(&is->vis_texture, SDL_PIXELFORMAT_ARGB8888, is->width, is->height,
                     SDL_BLENDMODE_NONE, true) < 0)
    return;
  // The transform has a fixed length, so it is rebuilt together with its buffer when a new window
  // height calls for another power of two. The buffer has 4 * Nf values, enough for two channels
  // of 2 * Nf each.
  if (ABits != is->rdft_bits) {
    if (is->rdft)
      av_rdft_end(is->rdft);
    av_freep(&is->rdft_data);
    is->rdft = av_rdft_init(ABits, DFT_R2C);
    is->rdft_bits = ABits;
    is->rdft_data = static_cast<FFTSample *>(av_malloc_array(Nf, 4 * sizeof(FFTSample)));
  }
  // The switch of mode makes the next refresh draw waves, so playback goes on without the
  // spectrum.
  if (!is->rdft || !is->rdft_data) {
    Log(llError, "Failed to allocate buffers for RDFT, switching to waves display");
    is->show_mode = SHOW_MODE_WAVES;
    return;
  }
  const std::vector<int16_t> &S = is->sample_array;
  FFTSample *Data[2];
  for (int Ch = 0; Ch < Channels; ++Ch) {
    Data[Ch] = is->rdft_data + 2 * Nf * Ch;
    int I = (AStart + Ch) % SampleArraySize;
    for (int X = 0; X < 2 * Nf; ++X) {
      // A parabolic window fades the block towards its ends, so that cutting it out of the sound
      // does not smear the spectrum. The factor is 0 at X = 0, 1 in the middle at X = Nf, and
      // falls again towards the end.
      const double W = (X - Nf) * (1.0 / Nf);
      Data[Ch][X] = FFTSample(S[I] * (1.0 - W * W));
      I += AChannels;
      if (I >= SampleArraySize)
        I -= SampleArraySize;
    }
    av_rdft_calc(is->rdft, Data[Ch]);
  }
  const SDL_Rect Column{is->xpos, 0, 1, is->height};
  uint32_t *Pixels = nullptr;
  int Pitch = 0;
  if (!SDL_LockTexture(is->vis_texture, &Column, reinterpret_cast<void **>(&Pixels), &Pitch)) {
    // The pitch comes in bytes and is turned into pixels. Writing then starts just past the last
    // row and moves upwards, which puts the low frequencies at the bottom.
    Pitch >>= 2;
    Pixels += Pitch * is->height;
    const double Norm = 1.0 / std::sqrt(double(Nf));
    for (int Y = 0; Y < is->height; ++Y) {
      const auto Magnitude = [&](const FFTSample *AData) {
        const double Re = AData[2 * Y], Im = AData[2 * Y + 1];
        // The outer square root lifts quiet tones. With Nf 1024, Norm is 1/32, so an amplitude of
        // 320000 becomes 10000 and then 100. Loud ones stop at 255, so they cannot spill into the
        // next colour.
        return std::min(255, int(std::sqrt(Norm * std::sqrt(Re * Re + Im * Im))));
      };
      // The first channel goes to red, the second to green and their mean to blue. With one
      // channel B equals A, and the column is grey. Alpha stays 0, which does no harm because this
      // texture is made without blending.
      const int A = Magnitude(Data[0]);
      const int B = Channels == 2 ? Magnitude(Data[1]) : A;
      Pixels -= Pitch;
      *Pixels = uint32_t((A << 16) + (B << 8) + ((A + B) >> 1));
    }
    SDL_UnlockTexture(is->vis_texture);
  }
  SDL_RenderCopy(FRenderer, is->vis_texture, nullptr, nullptr);
}

void TCustomPlayer::VideoAudioDisplay(TVideoState *AState) {
  TVideoState *is = AState;
  if (is->height <= 4 || is->show_mode == SHOW_MODE_NONE)
    return;
  // Picks the smallest power of two holding two samples per row: a height of 720 needs 1440, so
  // Bits becomes 11 and Nf 1024, which covers all 720 rows.
  int Bits = 1;
  while ((1 << Bits) < 2 * is->height)
    ++Bits;
  const int Nf = 1 << (Bits - 1);
  const int Channels = std::max(1, is->audio_tgt.channels);
  // The audio output waits while the samples are drawn (a short while).
  std::lock_guard<std::mutex> Samples(is->sample_lock);
  const int Start = AudioDisplayStart(is, Channels, Nf);
  if (is->show_mode == SHOW_MODE_WAVES) {
    DrawWaves(is, Start, Channels);
    return;
  }
  DrawSpectrumColumn(is, Start, Channels, Bits);
  // The column position moves on only while playing and returns to the left edge after the last
  // column, where new columns overwrite the oldest.
  if (!is->paused && ++is->xpos >= is->width)
    is->xpos = is->xleft;
}

// ---- The window ---------------------------------------------------------------------------

int TCustomPlayer::OpenVideoWindowLocked(TVideoState *AState) {
  if (FHandleChanging)
    return -1;
  int Width = Fdefault_width;
  int Height = Fdefault_height;
  if (Fscreen_width >= 1) {
    Width = Fscreen_width;
    if (Fscreen_height >= 1)
      Height = Fscreen_height;
  }
  if (!CreateWindowAndRendererLocked(Width, Height)) {
    // The playback closes in the play thread's next round.
    PostStreamAbort();
    return -1;
  }
  // The size is read back because a host's window, or the window manager, may not follow the
  // requested one. Later drawing relies on these values.
  SDL_GetWindowSize(FWindow, &Width, &Height);
  AState->width = Width;
  AState->height = Height;
  // A host window not sized by the application gives its own size.
  if (!FOwnWindow && (Fscreen_width == 0 || Fscreen_height == 0)) {
    Fscreen_width = Width;
    Fscreen_height = Height;
  }
  return 0;
}

bool TCustomPlayer::CreateWindowAndRendererLocked(int AWidth, int AHeight) {
  // A window kept from an earlier playback but bound elsewhere is given up.
  if (FWindow && FBoundHandle != FScreenHandle)
    DestroyWindowLocked(nullptr);
  if (FWindow) {
    // The host decides the size of its own window.
    if (FOwnWindow)
      SDL_SetWindowSize(FWindow, AWidth, AHeight);
    // CloseDisplayInVideoThread can leave a window without a renderer. In that case control goes
    // on below and just the renderer is made anew.
    if (FRenderer)
      return true;
  } else if (FScreenHandle) {
    // SDL draws into the host's X11 window; OpenGL-capable for the renderers.
    SDL_SetHint(SDL_HINT_VIDEO_FOREIGN_WINDOW_OPENGL, "1");
    FWindow = SDL_CreateWindowFrom(reinterpret_cast<const void *>(FScreenHandle));
    FOwnWindow = false;
    FBoundHandle = FScreenHandle;
  } else {
    std::string Title = Fwindow_title;
    if (Title.empty())
      Title = Format("%s @ %s.%s", FileName().c_str(), ClassName().c_str(), Name().c_str());
    Uint32 Flags =
        SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_INPUT_FOCUS | SDL_WINDOW_ALLOW_HIGHDPI;
    if (Fis_full_screen)
      Flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    FWindow = SDL_CreateWindow(Title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                               AWidth, AHeight, Flags);
    FOwnWindow = true;
    FBoundHandle = 0;
  }
  if (!FWindow) {
    ReportError(Format("Could not create SDL window: %s", SDLErrorText()));
    return false;
  }
  FWindowID = SDL_GetWindowID(FWindow);
  // SDL reads this hint when a texture is created, so it has to be set before the first upload.
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
  FRenderer = SDL_CreateRenderer(FWindow, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
  // The second attempt drops the demands for acceleration and vertical sync, so any driver will
  // do, the software one included.
  if (!FRenderer) {
    Log(llWarning,
        Format("Failed to initialize a hardware accelerated renderer: %s", SDLErrorText()));
    FRenderer = SDL_CreateRenderer(FWindow, -1, 0);
  }
  if (!FRenderer) {
    ReportError(Format("Could not create SDL renderer: %s", SDLErrorText()));
    // A window without a renderer is of no use here, so it is given up and a later attempt starts
    // from nothing.
    DestroyWindowLocked(nullptr);
    return false;
  }
  SDL_RendererInfo Info{};
  if (SDL_GetRendererInfo(FRenderer, &Info) == 0) {
    Log(llInfo,
        Format("Current render driver: %s, flags: %d, formats num: %d, formats: %d, "
               "width: %d, heigth: %d",
               Info.name, int(Info.flags), int(Info.num_texture_formats),
               int(Info.texture_formats[0]), Info.max_texture_width, Info.max_texture_height));
    std::lock_guard<std::mutex> Guard(FRenderDriverLock);
    FRenderDriver = Info.name ? Info.name : "";
  }
  return true;
}

void TCustomPlayer::DestroyWindowLocked(TVideoState *AState) {
  SDLLoader().RunInVideoThread([&] { DestroyWindowInVideoThread(AState); });
}

// With a state, its textures are destroyed and cleared before the renderer. Destroying the
// renderer frees its textures as well, so pointers kept beyond that would dangle. With null, only
// the window and renderer go.
void TCustomPlayer::DestroyWindowInVideoThread(TVideoState *AState) {
  if (AState) {
    for (SDL_Texture **Texture : {&AState->vis_texture, &AState->sub_texture, &AState->vid_texture})
      if (*Texture) {
        SDL_DestroyTexture(*Texture);
        *Texture = nullptr;
      }
    // The shown picture has to reach the next renderer's texture.
    AState->pictq.PeekLast()->uploaded = 0;
  }
  if (FRenderer)
    SDL_DestroyRenderer(FRenderer);
  FRenderer = nullptr;
  if (FWindow)
    SDL_DestroyWindow(FWindow);
  FWindow = nullptr;
  FWindowID = 0;
  FOwnWindow = false;
  FBoundHandle = 0;
}

void TCustomPlayer::CloseDisplay() {
  std::lock_guard<TCriticalSection> Window(FwindowLock);
  SDLLoader().RunInVideoThread([this] { CloseDisplayInVideoThread(); });
}

// Destroys the renderer but normally keeps the window, so the next playback can draw into it
// without a new one appearing.
void TCustomPlayer::CloseDisplayInVideoThread() {
  if (FRenderer) {
    const int Clear = FClearScreenAfterStop;
    // A positive setting clears the screen at each stop, zero leaves the last picture standing,
    // and a negative one clears unless the stop only makes way for another open.
    if (Clear > 0 || (Clear < 0 && !FStoppingForOpen)) {
      std::lock_guard<std::mutex> Update(FUpdateRectLock);
      SetDrawColor(FBackColor);
      SDL_RenderClear(FRenderer);
      SDL_RenderPresent(FRenderer);
    }
    SDL_DestroyRenderer(FRenderer);
    FRenderer = nullptr;
  }
  // The software renderer's surface belongs to the window: keep neither.
  if (RenderDriver() == "software" && FWindow) {
    SDL_DestroyWindow(FWindow);
    FWindow = nullptr;
    FWindowID = 0;
    FOwnWindow = false;
    FBoundHandle = 0;
    FScreenHandle = 0;
  }
}

// Takes the window lock before the update lock, the same order as VideoDisplay; the opposite order
// could deadlock with it. The fill uses the draw colour set last.
void TCustomPlayer::FillDisplayArea(TVideoState *AState) {
  std::lock_guard<TCriticalSection> Window(FwindowLock);
  if (!FRenderer || Fdisplay_disable)
    return;
  std::lock_guard<std::mutex> Update(FUpdateRectLock);
  const SDL_Rect Area{AState->xleft, AState->ytop, AState->width, AState->height};
  SDLLoader().RunInVideoThread([&] { SDL_RenderFillRect(FRenderer, &Area); });
}

// Makes one attempt to bind another window and returns false if the window is in use. Both locks
// are released on that return, so the thread holding the window can finish. An unchanged handle
// counts as done unless a rebuild was asked for.
bool TCustomPlayer::TryScreenHandle(uintptr_t AScreenHandle) {
  if (AScreenHandle == FScreenHandle && !FRecreateScreen)
    return true;
  auto Data = LockData();
  std::unique_lock<TCriticalSection> Window(FwindowLock, std::try_to_lock);
  if (!Window.owns_lock())
    return false;
  if (FWindow) {
    // While this is set, VideoRefresh, VideoDisplay and OpenVideoWindowLocked return at once, so
    // nothing is drawn or reopened during the teardown.
    FHandleChanging = true;
    DestroyWindowLocked(FVideoState);
    FHandleChanging = false;
  }
  FScreenHandle = AScreenHandle;
  // Has the shown picture drawn again in the new window even when playback is paused. The teardown
  // has already marked it for a fresh upload.
  if (TVideoState *is = FVideoState)
    is->force_refresh = 1;
  return true;
}

// Returns only once the new handle is in place, pausing between attempts with no locks held by
// TryScreenHandle.
void TCustomPlayer::SetScreenHandle(uintptr_t AValue) {
  while (!TryScreenHandle(AValue))
    WaitStep(10);
}

// The flag gets past the shortcut for an equal handle in TryScreenHandle. It must stay set across
// all the retries and be cleared afterwards, or each later call with the same handle would rebuild
// the window.
void TCustomPlayer::RecreateScreen() {
  FRecreateScreen = true;
  SetScreenHandle(FScreenHandle);
  FRecreateScreen = false;
}

// ---- The picture as the application sees it ----------------------------------------------

TBitmap *TCustomPlayer::CurrentFrame(int64_t &APTS) {
  APTS = -1;
  TBitmap *Bitmap = FRGBConverter->Bitmap();
  try {
    auto Data = LockData();
    TVideoState *is = FVideoState;
    const AVCodecParameters *Par = is && is->video_st ? is->video_st->codecpar : nullptr;
    Bitmap->SetSize(Par ? Par->width : 0, Par ? Par->height : 0);
    Bitmap->Fill(RGBColor(0, 0, 0));
    if (!Par)
      return Bitmap;
    std::lock_guard<std::mutex> Guard(FAVFrameLock);
    const AVFrame *Frame = FCurrentAVFrame.get();
    // A frame that was released holds no buffer, so this also covers the time between pictures of
    // different playbacks.
    if (!Frame || !Frame->buf[0])
      return Bitmap;
    APTS = HookTime(FCurrentFramePts, FCurrentFrameStart);
    if (APTS == AV_NOPTS_VALUE)
      APTS = -1;
    if (FCurrentUploaded && !FRGBConverter->PictureToRGB(Frame->data, Frame->linesize,
                                                         static_cast<AVPixelFormat>(Frame->format),
                                                         Frame->width, Frame->height, true)) {
      ReportError(FRGBConverter->LastErrMsg());
      // An empty bitmap tells the caller that the conversion failed, as opposed to the black one
      // for a missing picture.
      Bitmap->SetSize(0, 0);
    }
  } catch (const std::exception &E) {
    ReportError(std::string("CurrentFrame: ") + E.what());
    Bitmap->SetSize(0, 0);
  }
  return Bitmap;
}

TBitmap *TCustomPlayer::CurrentFrame() {
  int64_t Ignored;
  return CurrentFrame(Ignored);
}

TRect TCustomPlayer::DisplayRect() {
  std::lock_guard<std::mutex> Guard(FDisplayRectLock);
  return FDisplayRect;
}

// Maps a rectangle in window coordinates, such as a selection drawn with the mouse, to pixels of
// the decoded picture. Parts outside the shown picture are cut off, and without a playback the
// result is empty.
TRect TCustomPlayer::DisplayToActualRect(TRect ADisplayRect) {
  if (!FVideoState)
    return TRect{};
  TRect R = ADisplayRect;
  // The edges are put in order first, so a rectangle drawn from right to left or upwards works
  // too.
  if (R.Left > R.Right)
    std::swap(R.Left, R.Right);
  if (R.Top > R.Bottom)
    std::swap(R.Top, R.Bottom);
  const TRect Shown = DisplayRect();
  R.Left = std::clamp(R.Left, Shown.Left, Shown.Right) - Shown.Left;
  R.Right = std::clamp(R.Right, Shown.Left, Shown.Right) - Shown.Left;
  R.Top = std::clamp(R.Top, Shown.Top, Shown.Bottom) - Shown.Top;
  R.Bottom = std::clamp(R.Bottom, Shown.Top, Shown.Bottom) - Shown.Top;
  const int FrameW = FFrameWidth, FrameH = FFrameHeight;
  if (FrameW > 0 && Shown.Width() > 0) {
    // Multiplying before dividing keeps the integer precision. With a 1920 wide frame shown from x
    // 100 to 1060, a left edge of 340 is 240 into the picture and becomes 240 * 1920 / 960 = 480.
    // Without known sizes the offsets stay unscaled.
    R.Left = R.Left * FrameW / Shown.Width();
    R.Right = R.Right * FrameW / Shown.Width();
  }
  if (FrameH > 0 && Shown.Height() > 0) {
    R.Top = R.Top * FrameH / Shown.Height();
    R.Bottom = R.Bottom * FrameH / Shown.Height();
  }
  return R;
}

} // namespace ostrelix
