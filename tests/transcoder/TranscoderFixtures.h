// Media fixtures of the transcoder tests, made once per build tree by the
// ffmpeg tool (see MakeFixture; safe when several test processes ask at once).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "TestSupport.h"

namespace ostrelix::test {

// Writes AText as fixture AName unless it exists; a private name first, then
// a rename, so a concurrent reader never sees half a file.
inline std::string TextFixture(const std::string &AName, const std::string &AText) {
  const std::string Path = FixturePath(AName);
  if (access(Path.c_str(), R_OK) == 0)
    return Path;
  const std::string Temp = FixturePath(".tmp-" + std::to_string(getpid()) + "-" + AName);
  WriteFile(Temp, AText);
  std::rename(Temp.c_str(), Path.c_str());
  return Path;
}

// Two cues, "first line" from 0 to 1 s and "second line" from 1 to 2 s.
inline std::string SubtitleTextFixture() {
  return TextFixture("tr_subs.srt", "1\n00:00:00,000 --> 00:00:01,000\nfirst line\n\n"
                                    "2\n00:00:01,000 --> 00:00:02,000\nsecond line\n");
}

// A 96x96 JPEG picture.
inline std::string CoverImageFixture() {
  return MakeFixture("tr_cover.jpg",
                     {"-f", "lavfi", "-i", "testsrc2=size=96x96", "-frames:v", "1"});
}

// Stream order of MultiStreamMkvFixture.
struct TMkvStreams {
  static constexpr int SmallVideo = 0; // 640x480
  static constexpr int LargeVideo = 1; // 1280x720
  static constexpr int StereoAudio = 2;
  static constexpr int SurroundAudio = 3; // 6 channels
  static constexpr int Subtitle = 4;
  static constexpr int Cover = 5;
  static constexpr int Count = 6;
};

// 2 s of Matroska: H.264 video 640x480 and 1280x720 at 25 fps (no B-frames),
// AAC 48 kHz in 2 and 6 channels, a subrip subtitle (SubtitleTextFixture)
// and the cover picture attached as "tr_cover.jpg" (image/jpeg). The
// Matroska demuxer shows an image attachment as a video stream (MJPEG) with
// the attached-picture disposition, last in stream order (TMkvStreams).
inline std::string MultiStreamMkvFixture() {
  const std::string Subtitles = SubtitleTextFixture();
  const std::string Cover = CoverImageFixture();
  // clang-format off
  return MakeFixture("tr_multi.mkv", {
      "-f", "lavfi", "-i", "testsrc2=size=640x480:rate=25",
      "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
      "-f", "lavfi", "-i", "sine=frequency=220:sample_rate=48000",
      "-i", Subtitles,
      "-attach", Cover, "-metadata:s:t:0", "mimetype=image/jpeg",
      "-map", "0:v", "-map", "1:v", "-map", "2:a", "-map", "3:a", "-map", "4:s",
      "-t", "2",
      "-c:v", "libx264", "-preset", "ultrafast", "-crf", "40", "-pix_fmt", "yuv420p",
      "-c:a", "aac", "-ac:a:0", "2", "-ac:a:1", "6",
      "-c:s", "srt"});
  // clang-format on
}

// 2 s of MP4: H.264 320x240 at 25 fps with B-frames, AAC 44.1 kHz stereo.
inline std::string ShortMp4Fixture() {
  return MakeFixture("tr_short.mp4",
                     {"-f",       "lavfi",    "-i",   "testsrc2=size=320x240:rate=25",
                      "-f",       "lavfi",    "-i",   "sine=frequency=440:sample_rate=44100",
                      "-t",       "2",        "-c:v", "libx264",
                      "-preset",  "veryfast", "-bf",  "2",
                      "-pix_fmt", "yuv420p",  "-c:a", "aac",
                      "-ac",      "2"});
}

// 2 s of AAC 44.1 kHz stereo in an .m4a file: no video, no subtitles.
inline std::string AudioOnlyFixture() {
  return MakeFixture("tr_audio.m4a",
                     {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2",
                      "-c:a", "aac", "-ac", "2"});
}

} // namespace ostrelix::test
