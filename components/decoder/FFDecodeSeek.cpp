// The decoder's seeking and stepping: by time or byte position, to the next
// key frame, back by a key frame or by one picture.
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

bool TFFDecoder::Seek(int64_t APTS, TSeekFlags ASeekFlags) {
  if (!CheckSeekable())
    return false;
  return Guarded(MethodName("Seek()"), false, [&] { return SeekUnguarded(APTS, ASeekFlags); });
}

bool TFFDecoder::SeekUnguarded(int64_t APTS, TSeekFlags ASeekFlags) {
  const std::string Where = MethodName("Seek()");
  if (FFileHandle->iformat && strcasecmp(FFileHandle->iformat->name, "image2") == 0) {
    ReportError(LevelInfo, "\"image2\" format cannot to be seeked.");
    return false;
  }
  if (FFileHandle->pb)
    Log(llDebug, Format("%s: current position %" PRId64 " bytes", Where.c_str(),
                        IOPosition(FFileHandle->pb)));

  int64_t Target = APTS;
  const bool VideoSeek =
      FSeekIndex >= 0 &&
      FFileHandle->streams[FSeekIndex]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
  // A first picture that starts a little before zero must still be found.
  if (APTS == 0 && FFrameRate.den != 0 && VideoSeek)
    Target -= FrameDuration() / 2;
  if (!ASeekFlags.Contains(sfByte)) {
    if (FSeekIndex >= 0) {
      AVStream *Stream = FFileHandle->streams[FSeekIndex];
      FixTimeBase(Stream);
      Target = av_rescale_q(Target, MicroBase, Stream->time_base);
      if (Stream->start_time != AV_NOPTS_VALUE)
        Target += Stream->start_time;
    } else if (FFileHandle->start_time != AV_NOPTS_VALUE) {
      Target += FFileHandle->start_time;
    }
  }

  RestartDecoders();
  // Samples the resampler holds from before the seek do not belong after it.
  FAudioConv.DropResampler();
  // Seeking reads every stream's timestamps in some formats; the next read
  // decides again which streams it skips.
  for (unsigned I = 0; I < FFileHandle->nb_streams; ++I)
    FFileHandle->streams[I]->discard = AVDISCARD_DEFAULT;
  FEOF = false;
  FEOFpkt = false;
  ResetFrameInfo();
  ResetWaveInfo();

  auto DoSeek = [&](TSeekFlags AFlags) {
    TouchLastRead();
    if (FFileHandle->iformat && FFileHandle->iformat->read_seek2)
      return avformat_seek_file(FFileHandle, FSeekIndex, INT64_MIN, Target, INT64_MAX,
                                AFlags.Bits());
    return av_seek_frame(FFileHandle, FSeekIndex, Target, AFlags.Bits());
  };
  int Ret = DoSeek(ASeekFlags);
  if (Ret < 0)
    Ret = DoSeek(ASeekFlags.Toggled(sfBackward));
  if (Ret < 0) {
    if (ASeekFlags.Contains(sfByte))
      ReportErrorFmt(LevelError, "%s: could not seek to position %" PRId64 " bytes", Where.c_str(),
                     APTS);
    else
      ReportErrorFmt(LevelError, "%s: could not seek to position %0.3f seconds", Where.c_str(),
                     APTS / 1000000.0);
    return false;
  }
  if (FFileHandle->pb)
    Log(llDebug, Format("%s: seek to position %" PRId64 " bytes", Where.c_str(),
                        IOPosition(FFileHandle->pb)));
  return true;
}

bool TFFDecoder::DecodeAt(int64_t APTS, int AStreamIndex) {
  if (!CheckSeekable())
    return false;
  return Guarded(MethodName("DecodeAt()"), false, [&] {
    if (!SelectVideoStream(AStreamIndex))
      return false;
    return DecodeAtUnguarded(APTS);
  });
}

void TFFDecoder::SkipPicturesUpTo(int64_t ALast) {
  FSkipPicturesUpTo = ALast;
  if (ALast == AV_NOPTS_VALUE) {
    FVideoDecoder.SkipNonReferenceBefore(AV_NOPTS_VALUE);
    return;
  }
  AVStream *Stream = FFileHandle->streams[FDesireVideoIndex];
  FixTimeBase(Stream);
  // Rounded down: a packet on the boundary is decoded whole.
  int64_t Limit = av_rescale_q_rnd(ALast, MicroBase, Stream->time_base, AV_ROUND_DOWN);
  if (Stream->start_time != AV_NOPTS_VALUE)
    Limit += Stream->start_time;
  FVideoDecoder.SkipNonReferenceBefore(Limit);
}

bool TFFDecoder::DecodeAtUnguarded(int64_t APTS) {
  const std::string Method = "Decode() for video";
  const int64_t Last = APTS - FrameDuration() / 2;
  if (!SeekUnguarded(APTS, TSeekFlags{sfBackward}))
    return false;
  // A video filter graph sees every picture, as it would in playing order.
  if (Fvfilters.empty()) {
    if (!OpenVideoDecoder(FDesireVideoIndex))
      return false;
    SkipPicturesUpTo(Last);
    const TReadResult Result = ReadLoop(Method, true, false, false);
    SkipPicturesUpTo(AV_NOPTS_VALUE);
    if (Result == rrVideo)
      return true;
    if (!FEOF)
      return false;
    // The stream ends before APTS: its last picture is wanted, which the
    // skipping may have passed by; go again the plain way.
    if (!SeekUnguarded(APTS, TSeekFlags{sfBackward}))
      return false;
  }
  if (ReadLoop(Method, true, false, false) != rrVideo)
    return false;
  while (FPicture.PTS != AV_NOPTS_VALUE && FPicture.PTS <= Last)
    if (ReadLoop(Method, true, false, false) != rrVideo)
      break;
  return FPicture.Ready;
}

bool TFFDecoder::DecodeNextKeyFrame(int AStreamIndex) {
  if (!CheckSeekable())
    return false;
  return Guarded(MethodName("DecodeNextKeyFrame()"), false, [&] {
    if (!SelectVideoStream(AStreamIndex))
      return false;
    int64_t Target = FrameDuration();
    if (FPicture.PTS != AV_NOPTS_VALUE && FPicture.PTS > 0)
      Target += FPicture.PTS;
    return Seek(Target, TSeekFlags()) && Decode(AStreamIndex);
  });
}

bool TFFDecoder::DecodePreviousKeyFrame(int AStreamIndex) {
  if (!CheckSeekable())
    return false;
  return Guarded(MethodName("DecodePreviousKeyFrame()"), false, [&] {
    if (!SelectVideoStream(AStreamIndex))
      return false;
    const int64_t FD = FrameDuration();
    int64_t R = 0;
    if (FPicture.PTS != AV_NOPTS_VALUE)
      R = FPicture.PTS;
    else if (FLastPTS != AV_NOPTS_VALUE)
      R = FLastPTS;
    else if (FFileHandle->duration != AV_NOPTS_VALUE)
      R = FFileHandle->duration;
    AVIOContext *Pb = FFileHandle->pb;
    const int64_t S = Pb ? IOPosition(Pb) : -1;

    // The limit on byte positions: not yet in use, armed to take the position
    // of the next seek, or that position.
    enum { lsUnset, lsArmed, lsPosition } LimitState = lsUnset;
    int64_t Limit = 0;

    for (int64_t N = 1;; ++N) {
      const int64_t P0 = Pb ? IOPosition(Pb) : -1;
      const bool BeforeStart = R < N * FD;
      if (!Seek(R - N * FD, TSeekFlags{sfBackward}))
        break;
      const int64_t P1 = Pb ? IOPosition(Pb) : -1;
      if (Pb) {
        // The seek moved but did not land before where the search started:
        // the key frame found is the current one; try further back.
        if (!BeforeStart && S >= 1 && P1 >= S && P1 != P0)
          continue;
        if (LimitState == lsArmed) {
          LimitState = lsPosition;
          Limit = P1;
        } else if (LimitState == lsPosition && Limit > 0 && P1 >= Limit && !BeforeStart) {
          continue;
        }
      }
      if (LimitState == lsUnset)
        LimitState = lsArmed;

      if (Decode(AStreamIndex)) {
        const int64_t T = FPicture.PTS;
        if (T < R || T < 1 || (T == R && BeforeStart))
          return true;
        // A seek before the start gives the first picture of the stream; when
        // even that comes after the reference, no earlier key frame exists and
        // further passes would only repeat it.
        if (BeforeStart)
          break;
        if (T >= R && LimitState == lsPosition && Limit > P1)
          LimitState = lsArmed;
      } else if (BeforeStart || FEOF) {
        break;
      }
    }
    FLastErrMsg = "Could not seek to the previous key-frame. " + FLastErrMsg;
    return false;
  });
}

bool TFFDecoder::DecodePreviousFrame(int AStreamIndex) {
  if (!CheckSeekable())
    return false;
  return Guarded(MethodName("DecodePreviousFrame()"), false, [&] {
    if (!SelectVideoStream(AStreamIndex))
      return false;
    int64_t R = 0;
    if (FPicture.PTS != AV_NOPTS_VALUE)
      R = FPicture.PTS;
    else if (FLastPTS != AV_NOPTS_VALUE)
      R = FLastPTS;
    const int64_t G = R - 2 * FrameDuration();
    int64_t M = AV_NOPTS_VALUE;

    if (!DecodePreviousKeyFrame(AStreamIndex))
      return false;
    for (;;) {
      if (FPicture.PTS != AV_NOPTS_VALUE && G < FPicture.PTS)
        return true;
      if (!Decode(AStreamIndex))
        return false;
      if (FPicture.PTS < R)
        M = FPicture.PTS;
      else if (FPicture.PTS == R && DecodePreviousKeyFrame(AStreamIndex))
        break;
    }
    if (M != AV_NOPTS_VALUE)
      while (Decode(AStreamIndex) && FPicture.PTS < M) {
      }
    return true;
  });
}

} // namespace ostrelix
