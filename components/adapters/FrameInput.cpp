// The "frameinput" demuxer and the adapter that feeds it.

#include "FrameInput.h"

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>

#include "../foundation/AVCodecStubs.h"
#include "../foundation/AVFormatStubs.h"
#include "../foundation/AVUtilStubs.h"
#include "../foundation/MyUtils.h"
#include "../utilities/FFUtils.h"
#include "AdapterFormats.h"

namespace ostrelix {

namespace {

enum TFrameInputMode : int32_t { fimYUV = 0, fimBMP = 1, fimCanvas = 2, fimDC = 3 };

// A palette of 256 entries of 4 bytes each.
constexpr int PALETTE_BYTES = 1024;

// What an input of canvas, bmp or dc mode draws on: the bitmap in
// device-independent layout and, in dc mode, the device context over it.
struct TFrameSurface {
  TBitmap Bitmap;
  // Declared after Bitmap and therefore destroyed before it, so the bitmap selected into it
  // outlives it.
  TDeviceContext DC;
};

} // namespace

// Private data of an open "frameinput" input; allocated zeroed by the media
// libraries, which also set and free the option texts. Used by the thread
// that opens, reads or closes the input (one at a time).
struct TFrameInputContext {
  // Has to stay the first member: the media libraries find the option table through the class
  // pointer at the start of the private data.
  const AVClass *Class;
  TInputFrameInfo Info;
  int32_t Mode;           // TFrameInputMode
  // A plain owning pointer, because this memory is zeroed and no constructor or destructor runs on
  // it. ReleaseSurface frees it.
  TFrameSurface *Surface; // canvas, bmp and dc mode, from the header to the close
  int32_t RateDen;        // the frame duration is RateDen / RateNum seconds
  int32_t RateNum;
  // Position of the next frame: 0 for the first and 1000000 more for each one read. Multiplied by
  // the frame duration in seconds it gives microseconds.
  int64_t FrameClock; // millionths of a frame
  char *input_type;
  char *pixel_format;
  char *video_size;
  char *framerate;
  uint64_t Adapter; // address, used only through a TAdapterPin
  uint64_t AdapterSerial;
};

// The reader routines run inside the media libraries: no exception leaves
// them (RunDemuxerStep).
struct TFrameInputDemuxer {
  static int ReadHeader(AVFormatContext *s) noexcept;
  static int ReadPacket(AVFormatContext *s, AVPacket *pkt) noexcept;
  static int ReadClose(AVFormatContext *s) noexcept;

private:
  // The routines from here on may throw or return a negative code. The three public ones wrap them
  // and keep exceptions inside.
  static int ReadHeaderOf(AVFormatContext *s, TFrameInputContext &c);
  static int ParseMode(AVFormatContext *s, TFrameInputContext &c);
  static int ParseRate(AVFormatContext *s, TFrameInputContext &c);
  static int ParseSize(AVFormatContext *s, TFrameInputContext &c);
  static int ParsePixelFormat(AVFormatContext *s, TFrameInputContext &c);
  static int CreateSurface(AVFormatContext *s, TFrameInputContext &c);
  static int CreateStream(AVFormatContext *s, TFrameInputContext &c);
  static int ReadPacketOf(AVFormatContext *s, TFrameInputContext &c, AVPacket *pkt);
  static int RaiseModeEvent(AVFormatContext *s, TFrameInputContext &c, AVPacket *pkt);
  static void CopySurfaceToPacket(TFrameInputContext &c, AVPacket *pkt);
  static void TakeHandlerTimeStamp(AVFormatContext *s, TFrameInputContext &c, AVPacket *pkt);
  static void ReleaseSurface(TFrameInputContext &c);
};

namespace {

// clang-format off
const AVOption FrameInputOptions[] = {
    {"input_type", "one of {canvas, bmp, dc, yuv}, default yuv",
     offsetof(TFrameInputContext, input_type), AV_OPT_TYPE_STRING, {.str = "yuv"}, 0, 0,
     AV_OPT_FLAG_DECODING_PARAM, nullptr},
    {"video_size", "A string describing frame size, such as 640x480 or hd720.",
     offsetof(TFrameInputContext, video_size), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0,
     AV_OPT_FLAG_DECODING_PARAM, nullptr},
    {"framerate", "", offsetof(TFrameInputContext, framerate), AV_OPT_TYPE_STRING,
     {.str = "ntsc"}, 0, 0, AV_OPT_FLAG_DECODING_PARAM, nullptr},
    {"pixel_format", "gray8/pal8/rgb555le/bgr24/bgra for canvas/bmp/dc",
     offsetof(TFrameInputContext, pixel_format), AV_OPT_TYPE_STRING, {.str = "yuv420p"}, 0, 0,
     AV_OPT_FLAG_DECODING_PARAM, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr}};
// clang-format on

const AVClass FrameInputClass = AdapterFormatClass("FrameInputFormat", FrameInputOptions);

// Registered by address in RegisterFrameInputFormat, so it has static lifetime, as have the class
// and option table it points to.
const AVInputFormat FrameInputFormat =
    AdapterInputFormat("frameinput", "Frame input", &FrameInputClass, sizeof(TFrameInputContext),
                       {TFrameInputDemuxer::ReadHeader, TFrameInputDemuxer::ReadPacket,
                        TFrameInputDemuxer::ReadClose});

bool IsEmpty(const char *AText) {
  return !AText || !*AText;
}

// Frame duration in seconds.
double FrameDuration(const TFrameInputContext &c) {
  return static_cast<double>(c.RateDen) / static_cast<double>(c.RateNum);
}

// Rounded to nearest, halves to even (the default rounding mode).
int64_t RoundEven(double AValue) {
  // 0.5 gives 0, 1.5 gives 2 and 2.5 gives 2.
  return static_cast<int64_t>(std::nearbyint(AValue));
}

// The bitmap layout holding each pixel format allowed in canvas, bmp and dc
// mode, byte for byte.
bool BitmapLayoutOf(AVPixelFormat AFormat, TPixelFormat &ALayout) {
  // GRAY8 and PAL8 share the 8-bit layout and differ only in their palette: CreateSurface sets a
  // gray one for GRAY8, while PAL8 gets its colours with each packet. ALayout is left untouched
  // when the result is false.
  switch (AFormat) {
  case AV_PIX_FMT_BGR24:
    ALayout = pf24bit;
    return true;
  case AV_PIX_FMT_GRAY8:
  case AV_PIX_FMT_PAL8:
    ALayout = pf8bit;
    return true;
  case AV_PIX_FMT_BGRA:
    ALayout = pf32bit;
    return true;
  case AV_PIX_FMT_RGB555LE:
    ALayout = pf15bit;
    return true;
  default:
    return false;
  }
}

// Each text must keep exactly one %d, since ReadPacketOf passes it to av_log as the format with
// the handler's result as the only argument.
const char *ReadingFrameMessage(int32_t AMode) {
  switch (AMode) {
  case fimBMP:
    return "reading frame (BMP) return %d\n";
  case fimCanvas:
    return "reading frame (Canvas) return %d\n";
  case fimDC:
    return "reading frame (DC) return %d\n";
  default:
    return "reading frame (YUV) return %d\n";
  }
}

// Holds a canvas lock for a scope, released also when a handler raises.
class TCanvasLockGuard {
public:
  // A null canvas means there is nothing to lock, which lets RaiseFrameEvent declare the guard
  // unconditionally.
  explicit TCanvasLockGuard(TCanvas *ACanvas) : FCanvas(ACanvas) {
    if (FCanvas)
      FCanvas->Lock();
  }
  ~TCanvasLockGuard() {
    if (FCanvas)
      FCanvas->Unlock();
  }
  // A copy would unlock the same canvas a second time.
  TCanvasLockGuard(const TCanvasLockGuard &) = delete;
  TCanvasLockGuard &operator=(const TCanvasLockGuard &) = delete;

private:
  TCanvas *FCanvas;
};

} // namespace

// ---- Adapter ----------------------------------------------------------------------------

TFrameInputAdapter::TFrameInputAdapter(TComponent *AOwner) : TFFBaseComponent(AOwner) {
  EnterAdapter(this, TAdapterKind::akFrame);
}

TFrameInputAdapter::~TFrameInputAdapter() {
  // Leaves the registry before anything is torn down, so an input opened from now on is refused
  // instead of finding a half-destroyed adapter. The slots are closed next, and only then does the
  // destructor wait for pinned calls.
  LeaveAdapter(this);
  FOnReadHeader.Close();
  FOnReadClose.Close();
  FOnReadFrameCanvas.Slot.Close();
  FOnReadFrameBMP.Slot.Close();
  FOnReadFrameDC.Slot.Close();
  FOnReadFrameYUV.Slot.Close();
  // A demuxer call in flight holds the adapter pinned: wait for it here,
  // while the fields it may read are still whole.
  LeaveLiveObjects();
}

template <typename THandler, typename TTarget>
void TFrameInputAdapter::TFrameEvent<THandler, TTarget>::Set(THandler AValue) {
  // Copied before AValue is moved into the wrapper below. The other way round, Handler would
  // receive a moved-from value.
  Handler = AValue;
  if (!AValue) {
    Slot.Clear();
    return;
  }
  // The wrapper hands the handler's return value out through AResult, which is where
  // RaiseFrameEvent picks it up.
  Slot.Set([Call = std::move(AValue)](TObject *ASender, TTarget ATarget, PInputFrameInfo AInfo,
                                      int &AResult) { AResult = Call(ASender, ATarget, AInfo); });
}

void TFrameInputAdapter::SetOnReadFrameCanvas(TReadFrameCanvasEvent AValue) {
  FOnReadFrameCanvas.Set(std::move(AValue));
}
void TFrameInputAdapter::SetOnReadFrameBMP(TReadFrameDataEvent AValue) {
  FOnReadFrameBMP.Set(std::move(AValue));
}
void TFrameInputAdapter::SetOnReadFrameDC(TReadFrameDCEvent AValue) {
  FOnReadFrameDC.Set(std::move(AValue));
}
void TFrameInputAdapter::SetOnReadFrameYUV(TReadFrameDataEvent AValue) {
  FOnReadFrameYUV.Set(std::move(AValue));
}

template <typename TEvent, typename TTarget>
int TFrameInputAdapter::RaiseFrameEvent(TEvent &AEvent, TTarget ATarget, PInputFrameInfo AInfo,
                                        TCanvas *ALock) {
  // Without a handler there is no source of frames, and -1 makes ReadPacketOf fail the read.
  if (!AEvent.Slot.Assigned())
    return -1;
  // Stays -1 if the event ends without the handler having stored a result, so a picture nobody
  // drew is not delivered as a frame.
  int Result = -1;
  // A handler in this thread draws with the canvas locked; one in the main
  // thread runs while this thread waits.
  TCanvasLockGuard Lock(FTriggerEventInMainThread ? nullptr : ALock);
  // A failed raise gets a library error code of its own, to be told from a negative value that the
  // handler chose to return.
  if (AEvent.Slot.Raise(this, ATarget, AInfo, Result) == TRaised::Failed)
    return AVERROR_EXTERNAL;
  return Result;
}

void TFrameInputAdapter::RaiseNotify(TEventSlot<void(TObject *)> &ASlot) {
  ASlot.Raise(this);
}

void RegisterFrameInputFormat() {
  // Needs the media libraries loaded first: the class record's item-name callback goes through
  // this function.
  OSTRELIX_ASSERT(av_default_item_name != nullptr);
  RegisterInputFormat(&FrameInputFormat);
}

// ---- Demuxer: boundaries ----------------------------------------------------------------

int TFrameInputDemuxer::ReadHeader(AVFormatContext *s) noexcept {
  // The reference is taken outside the guarded step because the surface must also be released
  // after an exception, which arrives here as a negative Ret.
  auto &c = *static_cast<TFrameInputContext *>(s->priv_data);
  const int Ret =
      RunDemuxerStep(s, nullptr, AVERROR_EXTERNAL, [s, &c] { return ReadHeaderOf(s, c); });
  // The media libraries do not close an input whose header failed.
  if (Ret < 0)
    ReleaseSurface(c);
  return Ret;
}

int TFrameInputDemuxer::ReadPacket(AVFormatContext *s, AVPacket *pkt) noexcept {
  return RunDemuxerStep(s, pkt, AVERROR_EXTERNAL, [s, pkt] {
    return ReadPacketOf(s, *static_cast<TFrameInputContext *>(s->priv_data), pkt);
  });
}

int TFrameInputDemuxer::ReadClose(AVFormatContext *s) noexcept {
  auto &c = *static_cast<TFrameInputContext *>(s->priv_data);
  // Released before the adapter is looked at, so the bitmap is freed even when the adapter has
  // gone or its close handler raises. Closing reports 0 in those cases too.
  ReleaseSurface(c);
  return RunDemuxerStep(s, nullptr, 0, [&c] {
    TAdapterPin<TFrameInputAdapter> Adapter(c.Adapter, c.AdapterSerial);
    if (Adapter)
      Adapter->RaiseNotify(Adapter->FOnReadClose);
    return 0;
  });
}

void TFrameInputDemuxer::ReleaseSurface(TFrameInputContext &c) {
  delete c.Surface;
  // Makes a second call harmless, since deleting a null pointer does nothing.
  c.Surface = nullptr;
}

// ---- Demuxer: header --------------------------------------------------------------------

int TFrameInputDemuxer::ReadHeaderOf(AVFormatContext *s, TFrameInputContext &c) {
  // Held in locals and stored in the context only after the other steps have succeeded.
  uint64_t Address = 0, Serial = 0;
  int Ret = FindInputAdapter(s, TAdapterKind::akFrame, "FrameInputAdapter", Address, Serial);
  if (Ret < 0)
    return Ret;
  // The adapter may be destroyed between the lookup and this pin, hence the second test. Once
  // held, the pin keeps it alive until the header handler has returned.
  TAdapterPin<TFrameInputAdapter> Adapter(Address, Serial);
  if (!Adapter) {
    av_log(s, AV_LOG_ERROR, "Invalid FrameInputAdapter\n");
    return AVERROR(EINVAL);
  }
  // The order matters. ParsePixelFormat needs the mode, CreateSurface needs mode, size and format,
  // and CreateStream needs the rate and the frame's byte count. The first negative code stops the
  // chain, and ReadHeader then releases a surface already made.
  if ((Ret = ParseMode(s, c)) < 0 || (Ret = ParseRate(s, c)) < 0 || (Ret = ParseSize(s, c)) < 0 ||
      (Ret = ParsePixelFormat(s, c)) < 0 || (Ret = CreateSurface(s, c)) < 0 ||
      (Ret = CreateStream(s, c)) < 0)
    return Ret;
  // AV_NOPTS_VALUE is the lowest 64-bit integer, so whatever other time stamp the first frame's
  // handler sets counts as later and is accepted.
  c.Info.LastTimeStamp = AV_NOPTS_VALUE;
  c.Info.FrameNumber = 1;
  c.Adapter = Address;
  c.AdapterSerial = Serial;
  // Set before the event is raised: the handler receives only the sender, so it reaches the size
  // and format of the input through the adapter. Both pointers lead into the input's private data,
  // not into memory the adapter owns.
  Adapter->FFrameInfo = &c.Info;
  Adapter->Fframe_input = &c;
  Adapter->RaiseNotify(Adapter->FOnReadHeader);
  return 0;
}

int TFrameInputDemuxer::ParseMode(AVFormatContext *s, TFrameInputContext &c) {
  static const struct {
    const char *Name;
    TFrameInputMode Mode;
  } Modes[] = {{"canvas", fimCanvas}, {"bmp", fimBMP}, {"yuv", fimYUV}, {"dc", fimDC}};
  // An option set to empty text means the same as the default.
  if (IsEmpty(c.input_type)) {
    c.Mode = fimYUV;
    return 0;
  }
  // The comparison is exact, so "BMP" in capitals is refused.
  for (const auto &M : Modes)
    if (std::strcmp(c.input_type, M.Name) == 0) {
      c.Mode = M.Mode;
      return 0;
    }
  av_log(s, AV_LOG_ERROR,
         "Invalid frame input type: \"%s\", it should be one of canvas/bmp/dc/yuv\n", c.input_type);
  return AVERROR(EINVAL);
}

int TFrameInputDemuxer::ParseRate(AVFormatContext *s, TFrameInputContext &c) {
  // The parser refuses a rate with a part of 0 or less itself, but leaves
  // the ratio it read behind: such a text is a rate, only an invalid one.
  const AVRational Unread{-1, -1};
  // The ratio -1/-1 marks "nothing read". "abc" leaves it in place and is reported as unparsable,
  // while "0" overwrites it with 0/1 and is reported as an invalid rate.
  AVRational Rate = Unread;
  const int Parsed = av_parse_video_rate(&Rate, c.framerate ? c.framerate : "");
  if (Parsed < 0 && Rate.num == Unread.num && Rate.den == Unread.den) {
    av_log(s, AV_LOG_ERROR, "Could not parse framerate \"%s\".\n", c.framerate ? c.framerate : "");
    return AVERROR(EINVAL);
  }
  // Both parts must be positive because FrameDuration divides by RateNum and CreateStream divides
  // by the duration. "25" gives 25/1 and "ntsc" gives 30000/1001.
  if (Parsed < 0 || Rate.num <= 0 || Rate.den <= 0) {
    av_log(s, AV_LOG_ERROR, "Invalid frame rate\n");
    return AVERROR(EINVAL);
  }
  c.RateNum = Rate.num;
  c.RateDen = Rate.den;
  return 0;
}

int TFrameInputDemuxer::ParseSize(AVFormatContext *s, TFrameInputContext &c) {
  // Without a size text, width and height keep the zeros of the fresh context and the range check
  // below refuses the input. video_size is therefore required in practice, although it has no
  // default that says so.
  if (!IsEmpty(c.video_size) &&
      av_parse_video_size(&c.Info.Width, &c.Info.Height, c.video_size) < 0) {
    av_log(s, AV_LOG_ERROR, "Couldn't parse video size.\n");
    return AVERROR(EINVAL);
  }
  if (c.Info.Width < 1 || c.Info.Height < 1) {
    av_log(s, AV_LOG_ERROR, "Invalid frame size\n");
    return AVERROR(EINVAL);
  }
  return 0;
}

int TFrameInputDemuxer::ParsePixelFormat(AVFormatContext *s, TFrameInputContext &c) {
  const AVPixelFormat Format =
      IsEmpty(c.pixel_format) ? AV_PIX_FMT_YUV420P : av_get_pix_fmt(c.pixel_format);
  if (Format == AV_PIX_FMT_NONE) {
    av_log(s, AV_LOG_ERROR, "Unknown pixel format requested\n");
    return AVERROR(EINVAL);
  }
  c.Info.PixelFormat = Format;
  // A yuv input may use whatever format the library knows, since its handler fills the packet
  // directly. BitsPerPixel and BytesPerLine then stay 0.
  if (c.Mode == fimYUV)
    return 0;
  TPixelFormat Layout;
  // The other modes draw on a bitmap whose bytes are copied unchanged, so only formats with a
  // matching bitmap layout will do. The default, yuv420p, is not among them, so these modes need
  // pixel_format to be given.
  if (!BitmapLayoutOf(Format, Layout)) {
    av_log(s, AV_LOG_ERROR,
           "Invalid pixel format for canvas/bmp/dc input, should be one of "
           "gray8/pal8/rgb555le/bgr24/bgra\n");
    return AVERROR(EINVAL);
  }
  c.Info.BitsPerPixel = TBitmap::BitsPerPixelOf(Layout);
  return 0;
}

int TFrameInputDemuxer::CreateSurface(AVFormatContext *s, TFrameInputContext &c) {
  const auto Format = static_cast<AVPixelFormat>(c.Info.PixelFormat);
  // The media libraries' own limit on picture sizes also keeps a frame's
  // byte count inside a packet's integer size.
  const int PlaneBytes = av_image_get_buffer_size(Format, c.Info.Width, c.Info.Height, 1);
  // With alignment 1 the planes are packed without row padding: 640x480 in yuv420p takes 460800
  // bytes.
  if (c.Mode == fimYUV) {
    if (PlaneBytes < 0) {
      av_log(s, AV_LOG_ERROR, "avpicture_get_size() failed\n");
      return AVERROR(EIO);
    }
    c.Info.BytesPerFrame = PlaneBytes;
    return 0;
  }
  // Bitmap rows are padded to 4 bytes, so this can exceed the packed width: 10 pixels of bgr24 are
  // 30 bytes but take 32.
  const int BytesPerLine = TBitmap::BytesPerLineOf(c.Info.Width, c.Info.BitsPerPixel);
  // The product is formed in 64 bits and limited here, so that the plain int multiplication for
  // BytesPerFrame further down cannot overflow.
  if (PlaneBytes < 0 || int64_t(BytesPerLine) * c.Info.Height > INT_MAX / 2) {
    av_log(s, AV_LOG_ERROR, "Invalid frame size\n");
    return AVERROR(EINVAL);
  }
  TPixelFormat Layout = pf24bit;
  // The result can be ignored, because ParsePixelFormat has already refused each format without a
  // layout.
  BitmapLayoutOf(Format, Layout);
  // Owned by the smart pointer until everything is set up, so an exception from the bitmap calls
  // does not leak it. Only the release below hands it to the context.
  auto Surface = std::make_unique<TFrameSurface>();
  Surface->Bitmap.SetWidth(c.Info.Width);
  Surface->Bitmap.SetHeight(c.Info.Height);
  Surface->Bitmap.SetPixelFormat(Layout);
  // Makes each 8-bit index stand for its own gray level, so what is drawn on the bitmap comes out
  // as GRAY8 samples.
  if (Format == AV_PIX_FMT_GRAY8)
    Surface->Bitmap.SetPalette(TBitmap::GrayPalette());
  if (c.Mode == fimDC)
    Surface->DC.SelectObject(&Surface->Bitmap);
  c.Info.BytesPerLine = BytesPerLine;
  c.Info.BytesPerFrame = BytesPerLine * c.Info.Height;
  c.Surface = Surface.release();
  return 0;
}

// Describes the frames as raw video, so the stream's parameters are complete without a frame
// having been read.
int TFrameInputDemuxer::CreateStream(AVFormatContext *s, TFrameInputContext &c) {
  AVStream *St = avformat_new_stream(s, nullptr);
  if (!St)
    return AVERROR(ENOMEM);
  AVCodecParameters *Par = St->codecpar;
  Par->codec_type = AVMEDIA_TYPE_VIDEO;
  Par->codec_id = AV_CODEC_ID_RAWVIDEO;
  Par->width = c.Info.Width;
  Par->height = c.Info.Height;
  Par->format = c.Info.PixelFormat;
  // Bytes per frame divided by seconds per frame, times 8: 460800 bytes at 25 frames per second
  // give 92160000 bits per second.
  Par->bit_rate = RoundEven(c.Info.BytesPerFrame / FrameDuration(c) * 8);
  // Sets a time base of one microsecond, the unit of Info.TimeStamp and of the packets' pts and
  // dts.
  avpriv_set_pts_info(St, 64, 1, 1000000);
  St->r_frame_rate = AVRational{c.RateNum, c.RateDen};
  St->avg_frame_rate = St->r_frame_rate;
  St->start_time = 0;
  // Each packet is one whole raw picture, so there is nothing for a parser to split or join.
  s->flags |= AVFMT_FLAG_NOPARSE;
  s->probesize = 0;
  return 0;
}

// ---- Demuxer: frames --------------------------------------------------------------------

int TFrameInputDemuxer::ReadPacketOf(AVFormatContext *s, TFrameInputContext &c, AVPacket *pkt) {
  // The library does not clear the new buffer. In yuv mode the handler writes straight into it and
  // so has to fill the whole frame.
  if (av_new_packet(pkt, c.Info.BytesPerFrame) < 0)
    return AVERROR(ENOMEM);
  // The pointer from the last read belonged to that packet's side data and must not be offered to
  // a handler again.
  c.Info.Palette = nullptr;
  if (c.Mode != fimYUV && c.Info.PixelFormat == AV_PIX_FMT_PAL8) {
    c.Info.Palette = av_packet_new_side_data(pkt, AV_PKT_DATA_PALETTE, PALETTE_BYTES);
    if (!c.Info.Palette) {
      av_packet_unref(pkt);
      return AVERROR(ENOMEM);
    }
    // Entries the handler leaves alone are then zero instead of leftover memory.
    std::memset(c.Info.Palette, 0, PALETTE_BYTES);
  }
  // Computed from the running clock rather than by adding up rounded durations, so errors do not
  // pile up. At 30000/1001 frames per second the first three frames get 0, 33367 and 66733.
  c.Info.TimeStamp = RoundEven(c.FrameClock * FrameDuration(c));
  // Stored before the event, so that TakeHandlerTimeStamp can see from a difference that the
  // handler changed Info.TimeStamp.
  pkt->pts = pkt->dts = c.Info.TimeStamp;
  pkt->stream_index = 0;
  const int Result = RaiseModeEvent(s, c, pkt);
  // A negative result is how a handler ends the input. Clock and frame number are left as they
  // were, so a further read would offer the same frame again.
  if (Result < 0) {
    av_log(s, c.Mode == fimBMP ? AV_LOG_ERROR : AV_LOG_INFO, ReadingFrameMessage(c.Mode), Result);
    // The unref below frees the side data this points to.
    c.Info.Palette = nullptr;
    av_packet_unref(pkt);
    return Result;
  }
  // In yuv mode the handler has already written into the packet, so there is nothing to copy.
  if (c.Mode != fimYUV) {
    CopySurfaceToPacket(c, pkt);
    pkt->flags |= AV_PKT_FLAG_KEY;
  }
  // Must come before the clock moves on: it may set the clock to the handler's time, and the step
  // below then counts one frame from there.
  TakeHandlerTimeStamp(s, c, pkt);
  c.FrameClock += 1000000;
  ++c.Info.FrameNumber;
  // The time actually delivered, which is the lower bound for what the next handler may set.
  c.Info.LastTimeStamp = pkt->pts;
  return c.Info.BytesPerFrame;
}

int TFrameInputDemuxer::RaiseModeEvent(AVFormatContext *, TFrameInputContext &c, AVPacket *pkt) {
  // An adapter destroyed since the header reads like one without a handler.
  TAdapterPin<TFrameInputAdapter> Adapter(c.Adapter, c.AdapterSerial);
  // The -1 is logged and passed on by ReadPacketOf like a handler's own refusal.
  if (!Adapter)
    return -1;
  TFrameInputAdapter &A = *Adapter.Get();
  switch (c.Mode) {
  case fimYUV:
    // The handler gets the packet's own memory, valid only for the length of the event.
    return A.RaiseFrameEvent(A.FOnReadFrameYUV, static_cast<void *>(pkt->data), &c.Info, nullptr);
  case fimBMP:
    return A.RaiseFrameEvent(A.FOnReadFrameBMP, static_cast<void *>(c.Surface->Bitmap.Bits()),
                             &c.Info, nullptr);
  case fimCanvas:
    // The canvas is passed twice, once as the handler's target and once as the object to lock
    // while the handler runs in this thread.
    return A.RaiseFrameEvent(A.FOnReadFrameCanvas, &c.Surface->Bitmap.Canvas(), &c.Info,
                             &c.Surface->Bitmap.Canvas());
  // ParseMode stores no value beyond the four modes, so this is the dc case.
  default:
    return A.RaiseFrameEvent(A.FOnReadFrameDC, &c.Surface->DC, &c.Info, nullptr);
  }
}

// The bitmap keeps its bottom row lowest in memory; the packet starts with
// the top row. Rows keep their padding to 4 bytes.
void TFrameInputDemuxer::CopySurfaceToPacket(TFrameInputContext &c, AVPacket *pkt) {
  const TBitmap &Bitmap = c.Surface->Bitmap;
  // Line times Height equals BytesPerFrame, the size the packet was allocated with, so the last
  // row ends exactly at its end.
  const size_t Line = static_cast<size_t>(c.Info.BytesPerLine);
  for (int Y = 0; Y < c.Info.Height; ++Y)
    std::memcpy(pkt->data + Y * Line, Bitmap.ScanLine(Y), Line);
}

void TFrameInputDemuxer::TakeHandlerTimeStamp(AVFormatContext *s, TFrameInputContext &c,
                                              AVPacket *pkt) {
  // The handler kept the proposed time, so the regular clock carries on.
  if (c.Info.TimeStamp == pkt->pts)
    return;
  // Only a time later than the last delivered packet is taken. An equal or earlier one is logged,
  // and the packet keeps the time computed from the clock.
  if (c.Info.TimeStamp > c.Info.LastTimeStamp) {
    pkt->pts = pkt->dts = c.Info.TimeStamp;
    // Converts the time back into millionths of a frame so that later frames follow from it. At 25
    // frames per second a handler time of 1000000 gives 25000000, the caller adds one frame, and
    // the next time stamp is 1040000.
    c.FrameClock = RoundEven(c.Info.TimeStamp / FrameDuration(c));
    return;
  }
  av_log(s, AV_LOG_WARNING, "invalid pts %" PRId64 "\n", c.Info.TimeStamp);
}

} // namespace ostrelix
