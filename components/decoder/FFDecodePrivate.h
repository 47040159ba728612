// Helpers shared by the decoder's implementation files (FFDecode.cpp,
// FFDecodeInfo.cpp); not part of the component's face.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "../foundation/AVFormatStubs.h"
#include "../foundation/AVUtilStubs.h"

namespace ostrelix::decoder_detail {

inline constexpr AVRational MicroBase{1, 1000000};
inline constexpr int LevelError = 16;
inline constexpr int LevelWarning = 24;
inline constexpr int LevelInfo = 32;

// ReceiveVideoFrame's answer for a picture that could not be stored.
inline constexpr int PictureNotStored = FFERRTAG('P', 'N', 'S', 'T');

inline std::string DictText(const AVDictionary *ADict, const char *AKey) {
  const AVDictionaryEntry *E = av_dict_get(ADict, AKey, nullptr, 0);
  return E && E->value ? E->value : std::string();
}

// Metadata numbers such as "year" count only when the whole text is one
// decimal integer; "2019-05-01" or "3/12" give 0.
inline int32_t DictInt(const AVDictionary *ADict, const char *AKey) {
  const std::string Text = DictText(ADict, AKey);
  if (Text.empty())
    return 0;
  char *End = nullptr;
  errno = 0;
  const long Value = std::strtol(Text.c_str(), &End, 10);
  if (errno != 0 || End == Text.c_str() || *End != '\0' || Value < INT32_MIN || Value > INT32_MAX)
    return 0;
  return static_cast<int32_t>(Value);
}

inline std::string SampleFormatName(int AFormat) {
  const char *Name =
      AFormat >= 0 ? av_get_sample_fmt_name(static_cast<AVSampleFormat>(AFormat)) : nullptr;
  return Name ? Name : "none";
}

// avio_tell of the headers is an inline function over the global symbol.
inline int64_t IOPosition(AVIOContext *APb) {
  return avio_seek(APb, 0, SEEK_CUR);
}

// Some demuxers leave a time base of 0/0 or n/0; every later conversion
// would divide by zero, so the stream gets a usable one once.
inline void FixTimeBase(AVStream *AStream) {
  if (AStream->time_base.den == 0) {
    AStream->time_base.den = AStream->time_base.num;
    if (AStream->time_base.den == 0)
      AStream->time_base.den = 1;
  }
}

inline bool ValidRate(AVRational ARate) {
  return ARate.num != 0 && ARate.den != 0;
}

} // namespace ostrelix::decoder_detail
