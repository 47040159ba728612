// Media information helpers: file names, texts for people, and the guesses
// of aspect ratio, frame rate and rotation.

#include "FFUtils.h"

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "../foundation/AVUtilStubs.h"

namespace ostrelix {

// ---- File names ------------------------------------------------------------

namespace {

// One row links a file extension, without its dot, to a codec. Several rows may name the same
// codec, and an extension may occur twice, so the order of the rows matters to the search.
struct TImageExtension {
  AVCodecID CodecID;
  const char *Extension;
};

// The image2 format's extension table, in its order.
constexpr TImageExtension ImageExtensions[] = {
    {AV_CODEC_ID_MJPEG, "jpeg"},
    {AV_CODEC_ID_MJPEG, "jpg"},
    {AV_CODEC_ID_MJPEG, "jps"},
    {AV_CODEC_ID_MJPEG, "mpo"},
    {AV_CODEC_ID_LJPEG, "ljpg"},
    {AV_CODEC_ID_JPEGLS, "jls"},
    {AV_CODEC_ID_PNG, "png"},
    {AV_CODEC_ID_PNG, "pns"},
    {AV_CODEC_ID_PNG, "mng"},
    {AV_CODEC_ID_PPM, "ppm"},
    {AV_CODEC_ID_PPM, "pnm"},
    {AV_CODEC_ID_PGM, "pgm"},
    {AV_CODEC_ID_PGMYUV, "pgmyuv"},
    {AV_CODEC_ID_PBM, "pbm"},
    {AV_CODEC_ID_PAM, "pam"},
    {AV_CODEC_ID_ALIAS_PIX, "pix"},
    {AV_CODEC_ID_DDS, "dds"},
    {AV_CODEC_ID_MPEG1VIDEO, "mpg1-img"},
    {AV_CODEC_ID_MPEG2VIDEO, "mpg2-img"},
    {AV_CODEC_ID_MPEG4, "mpg4-img"},
    {AV_CODEC_ID_FFV1, "ffv1-img"},
    {AV_CODEC_ID_RAWVIDEO, "y"},
    {AV_CODEC_ID_RAWVIDEO, "raw"},
    {AV_CODEC_ID_BMP, "bmp"},
    {AV_CODEC_ID_TARGA, "tga"},
    {AV_CODEC_ID_TIFF, "tiff"},
    {AV_CODEC_ID_TIFF, "tif"},
    {AV_CODEC_ID_SGI, "sgi"},
    {AV_CODEC_ID_PTX, "ptx"},
    {AV_CODEC_ID_PCX, "pcx"},
    {AV_CODEC_ID_QDRAW, "pic"},
    {AV_CODEC_ID_QDRAW, "pct"},
    {AV_CODEC_ID_QDRAW, "pict"},
    {AV_CODEC_ID_SUNRAST, "sun"},
    {AV_CODEC_ID_SUNRAST, "ras"},
    {AV_CODEC_ID_SUNRAST, "rs"},
    {AV_CODEC_ID_SUNRAST, "im1"},
    {AV_CODEC_ID_SUNRAST, "im8"},
    {AV_CODEC_ID_SUNRAST, "im24"},
    {AV_CODEC_ID_SUNRAST, "im32"},
    {AV_CODEC_ID_SUNRAST, "sunras"},
    {AV_CODEC_ID_SVG, "svg"},
    {AV_CODEC_ID_SVG, "svgz"},
    {AV_CODEC_ID_JPEG2000, "j2c"},
    {AV_CODEC_ID_JPEG2000, "jp2"},
    {AV_CODEC_ID_JPEG2000, "jpc"},
    {AV_CODEC_ID_JPEG2000, "j2k"},
    {AV_CODEC_ID_DPX, "dpx"},
    {AV_CODEC_ID_EXR, "exr"},
    {AV_CODEC_ID_PICTOR, "pic"},
    {AV_CODEC_ID_V210X, "yuv10"},
    {AV_CODEC_ID_WEBP, "webp"},
    {AV_CODEC_ID_XBM, "xbm"},
    {AV_CODEC_ID_XFACE, "xface"},
    {AV_CODEC_ID_XWD, "xwd"},
};
// Fails the build when a row is added or lost without this count being changed as well.
static_assert(std::size(ImageExtensions) == 55);

constexpr size_t MaxMediaFileName = 2047;

} // namespace

// Returns the codec id for an image file name, or AV_CODEC_ID_NONE for a null name, a name without
// a dot or an unlisted extension.
int IsImageSequenceName(const char *AFileName) {
  if (!AFileName)
    return AV_CODEC_ID_NONE;
  // ff_guess_image2_codec is internal to avformat and not exported by 5.1;
  // a build that has it answers for itself.
  if (ff_guess_image2_codec)
    return ff_guess_image2_codec(AFileName);
  // Only the text after the last dot counts, and letter case does not: "shot.0001.PNG" is looked
  // up as "PNG" and matches "png".
  const char *Dot = std::strrchr(AFileName, '.');
  if (!Dot)
    return AV_CODEC_ID_NONE;
  // The first matching row wins. "pic" is listed twice and therefore gives AV_CODEC_ID_QDRAW, not
  // AV_CODEC_ID_PICTOR.
  for (const TImageExtension &Row : ImageExtensions)
    if (strcasecmp(Dot + 1, Row.Extension) == 0)
      return Row.CodecID;
  return AV_CODEC_ID_NONE;
}

std::string FileNameToMedia(const std::string &AFileName) {
  // Text is UTF-8 and the "ANSI code page" is UTF-8 too, so image names and
  // other names come out the same.
  return AFileName.substr(0, MaxMediaFileName);
}

// A null pointer becomes an empty string, because constructing a std::string from null is not
// allowed.
std::string FileNameFromMedia(const char *AFileName) {
  return AFileName ? AFileName : "";
}

// ---- Texts -------------------------------------------------------------------

namespace {

// Cuts blanks, tabs and line ends from both sides. A null text and one made of blanks alone both
// come out empty, which lets NameText leave out the brackets.
std::string Trimmed(const char *AText) {
  if (!AText)
    return std::string();
  std::string Result(AText);
  const size_t First = Result.find_first_not_of(" \t\r\n");
  if (First == std::string::npos)
    return std::string();
  const size_t Last = Result.find_last_not_of(" \t\r\n");
  return Result.substr(First, Last - First + 1);
}

// Gives "name" or "name(long name)". The long form is used only when it is asked for and has
// visible text.
std::string NameText(const char *AName, const char *ALongName, bool ALong) {
  std::string Result = AName ? AName : "";
  const std::string LongName = ALong ? Trimmed(ALongName) : std::string();
  if (!LongName.empty())
    Result = Format("%s(%s)", Result.c_str(), LongName.c_str());
  return Result;
}

// Rescales to microseconds: 45000 in a time base of 1/90000 becomes 500000. AV_NOPTS_VALUE must
// pass through untouched, since it is a marker and rescaling would turn it into an ordinary
// looking time.
int64_t ToMicroseconds(int64_t AValue, AVRational ATimeBase) {
  if (AValue == AV_NOPTS_VALUE || (ATimeBase.num == 1 && ATimeBase.den == AV_TIME_BASE))
    return AValue;
  return av_rescale_q(AValue, ATimeBase, AVRational{1, AV_TIME_BASE});
}

// Offset of local time from UTC at ATime, in seconds (east positive).
long LocalUtcOffset(time_t ATime) {
  tm Local{};
  localtime_r(&ATime, &Local);
  return Local.tm_gmtoff;
}

} // namespace

std::string CodecNameText(AVCodecID ACodecID, bool AEncoder, bool ALong) {
  if (ACodecID == AV_CODEC_ID_NONE)
    return "none";
  // The descriptor list knows codecs even when the library was built without a coder for them, so
  // it is asked first. Only an id missing there is logged and looked up among the encoders or
  // decoders, as AEncoder says; "unknown_codec" is the last resort.
  if (const AVCodecDescriptor *Desc = avcodec_descriptor_get(ACodecID))
    return NameText(Desc->name, Desc->long_name, ALong);
  av_log(nullptr, AV_LOG_WARNING, "Codec 0x%x is not in the full list.\n",
         static_cast<unsigned>(ACodecID));
  const AVCodec *Codec = AEncoder ? avcodec_find_encoder(ACodecID) : avcodec_find_decoder(ACodecID);
  if (Codec)
    return NameText(Codec->name, Codec->long_name, ALong);
  return "unknown_codec";
}

// A null context is treated like AV_CODEC_ID_NONE and gives "none".
std::string CodecNameText(const AVCodecContext *AContext, bool AEncoder, bool ALong) {
  return CodecNameText(AContext ? AContext->codec_id : AV_CODEC_ID_NONE, AEncoder, ALong);
}

std::string CodecNameText(const AVCodecParameters *AParams, bool AEncoder, bool ALong) {
  return CodecNameText(AParams ? AParams->codec_id : AV_CODEC_ID_NONE, AEncoder, ALong);
}

std::string MediaTypeText(AVMediaType AType) {
  switch (AType) {
  case AVMEDIA_TYPE_VIDEO:
    return "Video";
  case AVMEDIA_TYPE_AUDIO:
    return "Audio";
  case AVMEDIA_TYPE_DATA:
    return "Data";
  case AVMEDIA_TYPE_SUBTITLE:
    return "Subtitle";
  case AVMEDIA_TYPE_ATTACHMENT:
    return "Attachment";
  default:
    return "Unknown";
  }
}

std::string PictureTypeText(AVPictureType AType) {
  switch (AType) {
  case AV_PICTURE_TYPE_I:
    return "Intra";
  case AV_PICTURE_TYPE_P:
    return "Predicted";
  case AV_PICTURE_TYPE_B:
    return "Bi-dir predicted";
  case AV_PICTURE_TYPE_S:
    return "S(GMC)-VOP MPEG4";
  case AV_PICTURE_TYPE_SI:
    return "Switching Intra";
  case AV_PICTURE_TYPE_SP:
    return "Switching Predicted";
  case AV_PICTURE_TYPE_BI:
    return "BI type";
  default:
    return "Unknown";
  }
}

// Formats as hours, minutes, seconds and milliseconds. 3723004567 becomes 3723004 ms and then
// "01:02:03.004"; the rest below a millisecond is cut off, not rounded. Hours have at least two
// digits and are not wrapped at 24.
std::string TimeText(int64_t AMicroseconds) {
  if (AMicroseconds == AV_NOPTS_VALUE)
    return "N/A";
  // A negative time (a stream starting before zero) gets one leading "-"
  // instead of a sign on every field.
  const bool Negative = AMicroseconds < 0;
  // Negating in unsigned arithmetic is defined for every value, whereas negating the smallest
  // int64_t as a signed number would overflow.
  const uint64_t T =
      Negative ? 0 - static_cast<uint64_t>(AMicroseconds) : static_cast<uint64_t>(AMicroseconds);
  const uint64_t Ms = T / 1000;
  return Format("%s%.2" PRIu64 ":%.2d:%.2d.%.3d", Negative ? "-" : "", Ms / 3600000,
                static_cast<int>(Ms / 60000 % 60), static_cast<int>(Ms / 1000 % 60),
                static_cast<int>(Ms % 1000));
}

std::string TimeBaseTimeText(int64_t AValue, AVRational ATimeBase) {
  return TimeText(ToMicroseconds(AValue, ATimeBase));
}

// Gives seconds with six decimals, so -1500000 microseconds become "-1.500000". An unset time
// gives an empty text here, where TimeText gives "N/A".
std::string StartTimeText(int64_t AValue, AVRational ATimeBase) {
  if (AValue == AV_NOPTS_VALUE)
    return std::string();
  const int64_t Us = ToMicroseconds(AValue, ATimeBase);
  const uint64_t Abs = Us < 0 ? 0 - static_cast<uint64_t>(Us) : static_cast<uint64_t>(Us);
  return Format("%s%" PRIu64 ".%.6d", Us < 0 ? "-" : "", Abs / 1000000,
                static_cast<int>(Abs % 1000000));
}

// Picks the shortest form that still shows the value, judging by hundredths. 0.004 rounds to 0 and
// prints as "0.0040", 23.976 gives 2398 and prints "23.98", 25 prints "25", and 90000 is a whole
// number of thousands and prints "90k". 1500 is not, so it stays "1500".
std::string RateText(double AValue, const std::string &AUnit) {
  const long long V = std::llround(AValue * 100);
  if (V == 0)
    return Format("%1.4f %s", AValue, AUnit.c_str());
  if (V % 100 != 0)
    return Format("%3.2f %s", AValue, AUnit.c_str());
  if (V % 100000 != 0)
    return Format("%1.0f %s", AValue, AUnit.c_str());
  return Format("%1.0fk %s", AValue / 1000, AUnit.c_str());
}

// Describes the offset in force now. 19800 seconds give "UTC+05:30" and -12600 give "UTC-03:30";
// the sign is written apart, so both fields are computed from the absolute value.
std::string UtcOffsetText() {
  const long Offset = LocalUtcOffset(std::time(nullptr));
  if (Offset == 0)
    return "UTC";
  const long Abs = Offset < 0 ? -Offset : Offset;
  return Format("%s%s%.2d:%.2d", "UTC", Offset < 0 ? "-" : "+", static_cast<int>(Abs / 3600),
                static_cast<int>(Abs / 60 % 60));
}

// The result counts days with the time of day as the fraction. At an offset of zero, 0 seconds
// give 25569.0 and 43200 seconds give 25569.5. The offset is looked up for ASeconds itself, so
// daylight saving follows the date being converted.
double UnixTimeToLocal(int64_t ASeconds) {
  const long Offset = LocalUtcOffset(static_cast<time_t>(ASeconds));
  return static_cast<double>(ASeconds + Offset) / 86400.0 + 25569.0;
}

// A unit is used only above its size, not at it: 1024 prints "1024 Byte", 1536 prints "1.50 KB",
// and exactly 1048576 prints "1024.00 KB".
std::string SizeText(int64_t ABytes) {
  if (ABytes > 1073741824)
    return Format("%.2f GB", static_cast<double>(ABytes) / 1073741824.0);
  if (ABytes > 1048576)
    return Format("%.2f MB", static_cast<double>(ABytes) / 1048576.0);
  if (ABytes <= 1024)
    return Format("%" PRId64 " Byte", ABytes);
  return Format("%.2f KB", static_cast<double>(ABytes) / 1024.0);
}

// ---- Other helpers ---------------------------------------------------------

std::string DictValue(const AVDictionary *ADict, const char *AKey, const std::string &ADefault) {
  // With flags of 0 the whole key must match, but letter case is ignored. An entry that is present
  // with an empty value returns that empty value, not the default.
  const AVDictionaryEntry *Entry = av_dict_get(ADict, AKey, nullptr, 0);
  return Entry && Entry->value ? std::string(Entry->value) : ADefault;
}

namespace {
// Brings a ratio to lowest terms, so 32/22 becomes 16/11. Anything not positive, including an
// unset 0/1, becomes 0/1, which lets the caller test the numerator alone.
AVRational ReducedRatio(AVRational ARatio) {
  int Num = 0, Den = 0;
  av_reduce(&Num, &Den, ARatio.num, ARatio.den, INT_MAX);
  if (Num <= 0 || Den <= 0)
    return AVRational{0, 1};
  return AVRational{Num, Den};
}
} // namespace

AVRational GuessSampleAspectRatio(AVFormatContext * /*AFormat*/, AVStream *AStream,
                                  AVFrame *AFrame) {
  const AVRational StreamRatio = ReducedRatio(AStream->sample_aspect_ratio);
  const AVRational FrameRatio =
      ReducedRatio(AFrame ? AFrame->sample_aspect_ratio : AStream->codecpar->sample_aspect_ratio);
  // The container's ratio takes precedence over the one from the frame or, without a frame, from
  // the codec parameters. When neither is set the result is 0/1.
  return StreamRatio.num ? StreamRatio : FrameRatio;
}

AVRational GuessFrameRate(AVFormatContext *AFormat, AVStream *AStream) {
  // The rule needs the stream's codec context (ticks per frame, codec frame
  // rate), which 5.1 keeps inside avformat; av_guess_frame_rate applies the
  // same rule there, starting from the base rate and the average rate.
  return av_guess_frame_rate(AFormat, AStream, nullptr);
}

// Returns the clockwise turn in degrees needed for display, or 0 without a display matrix. The
// library reports counterclockwise angles, hence the minus sign.
double StreamRotation(const AVStream *AStream) {
  const uint8_t *Matrix = av_stream_get_side_data(AStream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (!Matrix)
    return 0;
  double Theta = -av_display_rotation_get(reinterpret_cast<const int32_t *>(Matrix));
  // Brings the angle into the range from -0.9 up to 359.1: -90 becomes 270. The added 0.0025 is
  // 0.9 degrees out of 360, so a tiny rounding error such as -0.5 stays near 0 instead of jumping
  // to 359.5.
  Theta -= 360 * std::floor(Theta / 360 + 0.0025);
  // An angle more than 2 degrees from a multiple of 90 is logged, yet still returned unchanged; 45
  // is such a case, 91 is not.
  if (std::fabs(Theta - 90 * std::round(Theta / 90)) > 2)
    av_log(nullptr, AV_LOG_WARNING,
           "Odd rotation angle.\nThe picture is shown as it is stored in the file.\n");
  return Theta;
}

} // namespace ostrelix
