// The command-line transcoder against the ffmpeg tool of the same libraries:
// each row of the table is one argument list, run through fftranscode and
// through the tool on small fixtures, each into a folder of its own. The
// outputs must agree as ffprobe reads them (streams, codecs, sizes, rates,
// layouts, packet counts, field order, default flags, durations within one
// frame) and, for deterministic encoders, frame by frame (decoded-frame
// hashes of `-f framemd5`, after two runs of the tool showed the same
// hashes). Rows the tool refuses must be refused by ours too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace ostrelix::test {
namespace {

const std::string Transcoder = std::string(OSTRELIX_BINARY_DIR) + "/fftranscode";

// ---- Fixtures (made once per build tree) ---------------------------------------------

// 2 s: H.264 160x120 at 25 fps (a key frame every 5), AAC 44.1 kHz mono.
std::string AvMp4() {
  return MakeFixture("par_av.mp4",
                     {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=44100", "-t", "2", "-c:v", "libx264",
                      "-preset", "ultrafast", "-g", "5", "-pix_fmt", "yuv420p", "-c:a", "aac",
                      "-ac", "1"});
}

// The same as MPEG-TS (MPEG-2 video, MP2) starting at about 2.8 s.
std::string AvTs() {
  return MakeFixture("par_av.ts", {"-i", AvMp4(), "-c:v", "mpeg2video", "-c:a", "mp2",
                                   "-output_ts_offset", "1.4"});
}

// 2 s of MPEG-2 in MPEG-TS whose pictures shrink after 1 s (160x120, then
// 96x72): a graph fed from it is built again mid-stream.
std::string SizeChangeTs() {
  const std::string Large =
      MakeFixture("par_size1.ts", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-t",
                                   "1", "-c:v", "mpeg2video"});
  const std::string Small =
      MakeFixture("par_size2.ts", {"-f", "lavfi", "-i", "testsrc2=size=96x72:rate=25", "-t", "1",
                                   "-c:v", "mpeg2video", "-output_ts_offset", "1"});
  return MakeFixture("par_sizes.ts", {"-i", "concat:" + Large + "|" + Small, "-c", "copy"});
}

// 1 s of interlaced MPEG-2 (top field first), 64x48 at 25 fps.
std::string InterlacedTs() {
  return MakeFixture("par_il.ts", {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-t", "1",
                                   "-vf", "setfield=tff", "-flags", "+ildct+ilme", "-c:v",
                                   "mpeg2video", "-top", "1"});
}

// 0.5 s of Matroska: a default 640x480 video and a non-default 1280x720
// one, a default mono audio and a non-default 5.1 one.
std::string DispositionMkv() {
  return MakeFixture("par_disp.mkv",
                     {"-f", "lavfi", "-i", "testsrc2=size=640x480:rate=10", "-f", "lavfi", "-i",
                      "testsrc2=size=1280x720:rate=10", "-f", "lavfi", "-i", "sine=sample_rate=8000",
                      "-f", "lavfi", "-i", "sine=sample_rate=8000,aformat=channel_layouts=5.1", "-t",
                      "0.5", "-map", "0", "-map", "1", "-map", "2", "-map", "3", "-c:v", "mpeg4",
                      "-c:a", "pcm_s16le", "-disposition:v:0", "default", "-disposition:v:1", "0",
                      "-disposition:a:0", "default", "-disposition:a:1", "0"});
}

// Three pictures a second apart.
std::string OneFpsMkv() {
  return MakeFixture("par_1fps.mkv", {"-f", "lavfi", "-i", "testsrc2=size=32x24:rate=1", "-t", "3",
                                      "-c:v", "ffv1"});
}

std::string SubtitleSrt() {
  const std::string Path = FixturePath("par_subs.srt");
  if (access(Path.c_str(), R_OK) != 0) {
    const std::string Temp = FixturePath(".tmp-" + std::to_string(getpid()) + "-par_subs.srt");
    WriteFile(Temp, "1\n00:00:00,000 --> 00:00:00,800\nfirst line\n\n"
                    "2\n00:00:01,000 --> 00:00:01,900\nsecond line\n");
    std::rename(Temp.c_str(), Path.c_str());
  }
  return Path;
}

std::string ConcatList() {
  const std::string Path = FixturePath("par_concat.txt");
  if (access(Path.c_str(), R_OK) != 0) {
    const std::string Temp = FixturePath(".tmp-" + std::to_string(getpid()) + "-par_concat.txt");
    WriteFile(Temp, "file '" + AvMp4() + "'\nfile '" + AvMp4() + "'\n");
    std::rename(Temp.c_str(), Path.c_str());
  }
  return Path;
}

// Ten PNG pictures 64x48, img001.png to img010.png; the pattern is returned.
std::string ImageSequence() {
  const std::string Folder = FixturePath("par_images");
  if (access((Folder + "/img010.png").c_str(), R_OK) != 0) {
    const std::string Temp = FixturePath(".tmp-" + std::to_string(getpid()) + "-par_images");
    std::filesystem::create_directories(Temp);
    const TProcessResult R =
        RunProcess({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=64x48:rate=5", "-frames:v", "10", Temp + "/img%03d.png"});
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    std::error_code Ignored;
    std::filesystem::rename(Temp, Folder, Ignored);
    std::filesystem::remove_all(Temp, Ignored); // another process was first
  }
  return Folder + "/img%03d.png";
}

// "%name" in a row stands for a fixture, "@name" for a file in the run's
// own folder.
std::string Fixture(const std::string &AName) {
  static const std::map<std::string, std::string (*)()> Makers = {
      {"av.mp4", AvMp4},     {"av.ts", AvTs},           {"il.ts", InterlacedTs},
      {"disp.mkv", DispositionMkv}, {"1fps.mkv", OneFpsMkv}, {"subs.srt", SubtitleSrt},
      {"concat.txt", ConcatList},   {"images", ImageSequence},  {"sizes.ts", SizeChangeTs}};
  const auto It = Makers.find(AName);
  if (It == Makers.end()) {
    ADD_FAILURE() << "no fixture " << AName;
    return AName;
  }
  return It->second();
}

std::vector<std::string> Resolve(const std::vector<std::string> &AArgs, const std::string &ADir) {
  std::vector<std::string> Out;
  for (const std::string &Word : AArgs)
    if (Word.size() > 1 && Word[0] == '%')
      Out.push_back(Fixture(Word.substr(1)));
    else if (Word.size() > 1 && Word[0] == '@')
      Out.push_back(ADir + "/" + Word.substr(1));
    else
      Out.push_back(Word);
  return Out;
}

// ---- What is compared -------------------------------------------------------------------

struct TProbed {
  std::vector<std::string> Streams; // one line of fields per stream
  double Duration = -1;
  double StartTime = 0;
  double FrameTime = 0.05; // one frame of the first video stream, or 50 ms
};

double Rate(const std::string &AText) {
  int Num = 0, Den = 0;
  if (std::sscanf(AText.c_str(), "%d/%d", &Num, &Den) == 2 && Num > 0 && Den > 0)
    return static_cast<double>(Num) / Den;
  return 0;
}

TProbed Probe(const std::string &APath) {
  TProbed Result;
  const TProcessResult R = RunProcess(
      {"ffprobe", "-v", "error", "-count_packets", "-show_entries",
       "stream=codec_type,codec_name,width,height,pix_fmt,sample_rate,channels,channel_layout,"
       "field_order,avg_frame_rate,nb_read_packets:stream_disposition=default:stream_tags="
       "timecode:format=duration,start_time",
       "-of", "compact=p=0", APath});
  EXPECT_EQ(R.ExitCode, 0) << APath << ": " << R.Errors;
  std::istringstream Lines(R.Output);
  for (std::string Line; std::getline(Lines, Line);) {
    if (Line.rfind("start_time=", 0) == 0 || Line.rfind("duration=", 0) == 0) {
      std::istringstream Fields(Line);
      for (std::string Field; std::getline(Fields, Field, '|');) {
        const size_t Eq = Field.find('=');
        const std::string Key = Field.substr(0, Eq), Value = Field.substr(Eq + 1);
        if (Key == "duration")
          Result.Duration = std::atof(Value.c_str());
        else if (Key == "start_time")
          Result.StartTime = std::atof(Value.c_str());
      }
      continue;
    }
    if (Line.find("codec_type=video") != std::string::npos && Result.FrameTime == 0.05) {
      const size_t At = Line.find("avg_frame_rate=");
      const double Fps = At == std::string::npos ? 0 : Rate(Line.substr(At + 15));
      if (Fps > 0)
        Result.FrameTime = 1 / Fps;
    }
    Result.Streams.push_back(Line);
  }
  return Result;
}

std::string FrameHashes(const std::string &APath) {
  const TProcessResult R =
      RunProcess({"ffmpeg", "-v", "error", "-i", APath, "-map", "0", "-f", "framemd5", "-"});
  EXPECT_EQ(R.ExitCode, 0) << APath << ": " << R.Errors;
  return R.Output;
}

// The keys of the last block of a -progress file, in order.
std::vector<std::string> LastProgressKeys(const std::string &APath) {
  std::vector<std::string> Block;
  std::istringstream Lines(ReadFile(APath));
  for (std::string Line; std::getline(Lines, Line);) {
    Block.push_back(Line.substr(0, Line.find('=')));
    if (Line.rfind("progress=", 0) == 0 && Line != "progress=end")
      Block.clear();
  }
  return Block;
}

std::set<std::string> FolderListing(const std::string &ADir) {
  std::set<std::string> Names;
  for (const auto &Entry : std::filesystem::directory_iterator(ADir))
    Names.insert(Entry.path().filename().string());
  return Names;
}

// ---- The table ----------------------------------------------------------------------------

enum TCheck {
  ckProbe = 0,     // ffprobe fields and durations
  ckHash = 1,      // and decoded-frame hashes
  ckRefused = 2,   // both refuse
  ckProgress = 4,  // and the keys of the last -progress block in @prog.txt
  ckText = 8       // and the first output compared as text (playlists)
};

struct TCase {
  TCase(const char *AName, std::vector<std::string> AArgs, std::vector<std::string> AOutputs,
        int AChecks = ckProbe, std::vector<std::string> AFirstPass = {})
      : Name(AName), Args(std::move(AArgs)), Outputs(std::move(AOutputs)), Checks(AChecks),
        FirstPass(std::move(AFirstPass)) {}
  const char *Name;
  std::vector<std::string> Args;
  std::vector<std::string> Outputs; // files of the run folder to compare
  int Checks;
  std::vector<std::string> FirstPass; // run before Args (two-pass encodes)
};

std::ostream &operator<<(std::ostream &AStream, const TCase &ACase) {
  return AStream << ACase.Name;
}

const std::vector<TCase> &Cases() {
  static const std::vector<TCase> Table = {
      // Common jobs.
      {"Remux", {"-i", "%av.mp4", "-c", "copy", "@o.mkv"}, {"o.mkv"}},
      {"SeekInputEncode",
       {"-ss", "0.5", "-i", "%av.mp4", "-t", "1", "-c:v", "ffv1", "-c:a", "pcm_s16le", "@o.mkv"},
       {"o.mkv"},
       ckHash},
      {"SeekOutput", {"-i", "%av.mp4", "-ss", "0.6", "-c:v", "ffv1", "-an", "@o.mkv"}, {"o.mkv"},
       ckHash},
      {"SeekFromEnd", {"-sseof", "-0.5", "-i", "%av.mp4", "-c", "copy", "@o.mkv"}, {"o.mkv"}},
      {"FilterChains",
       {"-i", "%av.mp4", "-vf", "scale=80:60,hflip", "-af", "volume=0.5,aresample=22050", "-c:v",
        "rawvideo", "-c:a", "pcm_s16le", "@o.nut"},
       {"o.nut"},
       ckHash},
      {"FilterChainRebuiltOnSizeChange",
       {"-i", "%sizes.ts", "-vf", "scale=80:60,hue=s=0", "-c:v", "rawvideo", "@o.nut"},
       {"o.nut"},
       ckHash},
      // Chains with two filters that work on pictures run as two graphs:
      // a conversion before the cut, a chain that ends in a format other
      // than the encoder's first, filters that retime the frames on either
      // side of the cut, and the end's time handed from one graph to the
      // next (fps and tpad make frames up to it).
      {"ChainConvertedBeforeCut",
       {"-i", "%av.mp4", "-vf", "hflip,format=rgb24,negate,format=yuv420p", "-c:v", "ffv1",
        "-an", "@o.mkv"},
       {"o.mkv"},
       ckHash},
      {"ChainEndsInEncodersLaterFormat",
       {"-i", "%av.mp4", "-vf", "hflip,format=rgb24,negate", "-c:v", "ffv1", "-an", "@o.mkv"},
       {"o.mkv"},
       ckHash},
      {"ChainRetimedInFirstGraph",
       {"-i", "%av.mp4", "-vf", "fps=7,hflip,tpad=stop=3", "-c:v", "ffv1", "-an", "@o.mkv"},
       {"o.mkv"},
       ckHash},
      {"ChainRetimedInSecondGraph",
       {"-i", "%av.mp4", "-vf", "vflip,fps=50", "-c:v", "ffv1", "-an", "@o.mkv"},
       {"o.mkv"},
       ckHash},
      // A graph output alone of its type in its file is made the default
      // stream here, where the 5.1 tool leaves it unmarked: the dispositions
      // are given.
      {"ComplexGraphTwoOutputs",
       {"-i", "%av.mp4", "-filter_complex", "[0:v]split[a][b];[a]scale=32:24[s];[b]vflip[f]",
        "-map", "[s]", "-c:v", "ffv1", "-disposition:v", "default", "@s.mkv", "-map", "[f]",
        "-map", "0:a", "-c:v", "png", "-c:a", "flac", "-disposition:v", "default", "@f.mkv"},
       {"s.mkv", "f.mkv"},
       ckHash},
      {"ImageSequenceOut", {"-i", "%av.mp4", "-vf", "fps=5,scale=32:24", "@img%02d.png"},
       {"img%02d.png"},
       ckHash},
      {"Concat", {"-f", "concat", "-safe", "0", "-i", "%concat.txt", "-c", "copy", "@o.mkv"},
       {"o.mkv"}},
      {"Segments",
       {"-i", "%av.mp4", "-c", "copy", "-f", "segment", "-segment_time", "0.5", "@seg%02d.ts"},
       {"seg00.ts", "seg01.ts"}},
      {"Hls", {"-i", "%av.mp4", "-c", "copy", "-f", "hls", "-hls_time", "0.5", "@pl.m3u8"},
       {"pl.m3u8"},
       ckText},
      {"SubtitlesIn",
       {"-i", "%av.mp4", "-i", "%subs.srt", "-map", "0", "-map", "1", "-c:v", "copy", "-c:a",
        "copy", "-c:s", "ass", "@o.mkv"},
       {"o.mkv"}},
      {"SubtitlesToMovText",
       {"-i", "%av.mp4", "-i", "%subs.srt", "-c:v", "copy", "-c:a", "copy", "-c:s", "mov_text",
        "@o.mp4"},
       {"o.mp4"}},
      {"TwoPass",
       {"-i", "%av.mp4", "-c:v", "libx264", "-threads", "1", "-b:v", "100k", "-pass", "2",
        "-passlogfile", "@log", "-an", "@o.mp4"},
       {"o.mp4"},
       ckHash,
       {"-i", "%av.mp4", "-c:v", "libx264", "-threads", "1", "-b:v", "100k", "-pass", "1",
        "-passlogfile", "@log", "-an", "-f", "null", "/dev/null"}},
      // 1. An input's -t/-to counts from the input's start without -copyts.
      {"InputLimitCopyFromTs", {"-t", "1", "-i", "%av.ts", "-c", "copy", "@o.mkv"}, {"o.mkv"}},
      {"InputToCopyFromTs", {"-to", "1.5", "-i", "%av.ts", "-c", "copy", "@o.mkv"}, {"o.mkv"}},
      {"InputLimitCopyTs",
       {"-ss", "0.5", "-t", "1", "-copyts", "-i", "%av.ts", "-c", "copy", "@o.mkv"},
       {"o.mkv"}},
      // 2. A global option after -i applies to the input before it.
      {"CopyTsAfterInput", {"-i", "%av.ts", "-copyts", "-c", "copy", "@o.mkv"}, {"o.mkv"}},
      {"StartAtZeroAfterInput",
       {"-ss", "0.5", "-i", "%av.ts", "-copyts", "-start_at_zero", "-c", "copy", "@o.mkv"},
       {"o.mkv"}},
      // 3. Encoded video declares its frame rate.
      {"ImageSequenceFrameRate", {"-framerate", "5", "-i", "%images", "-c:v", "ffv1", "@o.mkv"},
       {"o.mkv"},
       ckHash},
      {"FpsFilterFrameRate", {"-i", "%av.mp4", "-vf", "fps=10", "-an", "-c:v", "mpeg4", "@o.mkv"},
       {"o.mkv"}},
      {"LavfiVfrFrameRate",
       {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-t", "1", "-vsync", "vfr", "-c:v",
        "ffv1", "@o.mkv"},
       {"o.mkv"},
       ckHash},
      // 4. Field order from the first frame, or from -top.
      {"FieldOrderAfterYadif", {"-i", "%il.ts", "-vf", "yadif", "-c:v", "ffv1", "@o.mkv"},
       {"o.mkv"},
       ckHash},
      {"FieldOrderInterlaced", {"-i", "%il.ts", "-c:v", "mpeg4", "@o.mkv"}, {"o.mkv"}},
      {"FieldOrderTop", {"-i", "%il.ts", "-top", "0", "-c:v", "mpeg4", "@o.mkv"}, {"o.mkv"}},
      {"FieldOrderPng", {"-framerate", "5", "-i", "%images", "-c:v", "mpeg4", "@o.mkv"},
       {"o.mkv"}},
      // 5. Of several graph outputs of one type the first is the default.
      {"SplitDefaultMkv",
       {"-i", "%disp.mkv", "-filter_complex", "[0:v:0]split[x][y]", "-map", "[x]", "-map", "[y]",
        "-c:v", "ffv1", "@o.mkv"},
       {"o.mkv"},
       ckHash},
      {"SplitDefaultMp4",
       {"-i", "%disp.mkv", "-filter_complex", "[0:v:0]split[x][y]", "-map", "[x]", "-map", "[y]",
        "-c:v", "mpeg4", "@o.mp4"},
       {"o.mp4"}},
      {"SplitDefaultNut",
       {"-i", "%disp.mkv", "-filter_complex", "[0:v:0]split[x][y]", "-map", "[x]", "-map", "[y]",
        "-c:v", "ffv1", "@o.nut"},
       {"o.nut"}},
      // 6. Automatic choice prefers the default streams.
      {"AutoChoiceDefault", {"-i", "%disp.mkv", "-c", "copy", "@o.mkv"}, {"o.mkv"}},
      // 7. MJPEG gets a full-range format under normal compliance.
      {"Thumbnail", {"-i", "%av.mp4", "-frames:v", "1", "@o.jpg"}, {"o.jpg"}, ckHash},
      {"MjpegUnofficial",
       {"-i", "%av.mp4", "-t", "0.2", "-an", "-c:v", "mjpeg", "-strict", "unofficial", "@o.mkv"},
       {"o.mkv"},
       ckHash},
      // 8. Long runs of duplicated frames are kept.
      {"DuplicateManyFrames",
       {"-i", "%1fps.mkv", "-r", "400", "-c:v", "libx264", "-threads", "1", "-preset",
        "ultrafast", "@o.mp4"},
       {"o.mp4"},
       ckHash},
      // 9. Streams switched off before -i are never chosen.
      {"DiscardAllMapped",
       {"-discard:v", "all", "-i", "%av.mp4", "-map", "0:v", "-c", "copy", "@o.mkv"},
       {},
       ckRefused},
      {"DiscardAllAutomatic", {"-discard:v", "all", "-i", "%av.mp4", "-c", "copy", "@o.mkv"},
       {"o.mkv"}},
      {"VideoOffBeforeInput", {"-vn", "-i", "%av.mp4", "-c", "copy", "@o.mkv"}, {"o.mkv"}},
      {"VideoOffMapAll", {"-vn", "-i", "%av.mp4", "-map", "0", "-c", "copy", "@o.mkv"}, {"o.mkv"}},
      {"AudioOffMapped", {"-an", "-i", "%av.mp4", "-map", "0:a", "-c", "copy", "@o.mkv"}, {},
       ckRefused},
      {"VideoOffGraph",
       {"-vn", "-i", "%av.mp4", "-filter_complex", "[0:v]null[x]", "-map", "[x]", "@o.mkv"},
       {},
       ckRefused},
      // 10. Channel counts without a standard layout.
      {"ChannelsNoLayout9",
       {"-i", "%av.mp4", "-vn", "-ac", "9", "-c:a", "pcm_s16le", "@o.wav"},
       {},
       ckRefused},
      {"ChannelsNoLayout65",
       {"-i", "%av.mp4", "-vn", "-ac", "65", "-c:a", "pcm_s16le", "@o.wav"},
       {},
       ckRefused},
      {"ChannelsStandard3",
       {"-i", "%av.mp4", "-vn", "-ac", "3", "-c:a", "pcm_s16le", "@o.wav"},
       {"o.wav"},
       ckHash},
      // 11. Timecode track in MP4; an SDP file with nothing to describe.
      {"TimecodeMp4",
       {"-i", "%av.mp4", "-timecode", "01:02:03:04", "-c:v", "mpeg4", "-an", "@o.mp4"},
       {"o.mp4"}},
      {"SdpWithoutRtp", {"-i", "%av.mp4", "-sdp_file", "@x.sdp", "-c", "copy", "@o.mkv"}, {},
       ckRefused},
      // 12. The -progress output's keys.
      {"ProgressKeys",
       {"-i", "%av.mp4", "-progress", "@prog.txt", "-c:v", "ffv1", "-c:a", "flac", "@o.mkv"},
       {"o.mkv"},
       ckHash | ckProgress},
  };
  return Table;
}

// ---- Running a row -------------------------------------------------------------------------

struct TRun {
  int ExitCode = -1;
  std::string Errors;
};

TRun RunOne(bool AOurs, const TCase &ACase, const std::string &ADir) {
  std::filesystem::create_directories(ADir);
  std::vector<std::string> Head;
  if (AOurs)
    Head = {Transcoder};
  else
    Head = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  if (!ACase.FirstPass.empty()) {
    std::vector<std::string> Args = Head;
    const std::vector<std::string> Pass = Resolve(ACase.FirstPass, ADir);
    Args.insert(Args.end(), Pass.begin(), Pass.end());
    const TProcessResult R = RunProcess(Args);
    if (R.ExitCode != 0)
      return {R.ExitCode, R.Errors};
  }
  std::vector<std::string> Args = Head;
  const std::vector<std::string> Rest = Resolve(ACase.Args, ADir);
  Args.insert(Args.end(), Rest.begin(), Rest.end());
  const TProcessResult R = RunProcess(Args);
  return {R.ExitCode, R.Errors};
}

class ToolParityTest : public ::testing::TestWithParam<TCase> {};

TEST_P(ToolParityTest, SameOutputAsTool_ForSameArguments) {
  const TCase &Case = GetParam();
  const std::string Dir = MakeTempFolder(std::string("parity_") + Case.Name);
  const std::string Ours = Dir + "/ours", Tool = Dir + "/tool", Again = Dir + "/again";

  const TRun TheirRun = RunOne(false, Case, Tool);
  const TRun OurRun = RunOne(true, Case, Ours);
  if (Case.Checks & ckRefused) {
    ASSERT_NE(TheirRun.ExitCode, 0) << "the tool took it";
    EXPECT_NE(OurRun.ExitCode, 0) << "the tool refuses this";
    return;
  }
  ASSERT_EQ(TheirRun.ExitCode, 0) << TheirRun.Errors;
  ASSERT_EQ(OurRun.ExitCode, 0) << OurRun.Errors;

  if (Case.Outputs.size() > 1 || Case.Outputs[0].find('%') != std::string::npos) {
    EXPECT_EQ(FolderListing(Ours), FolderListing(Tool));
  }
  for (const std::string &Output : Case.Outputs) {
    SCOPED_TRACE(Output);
    const TProbed Our = Probe(Ours + "/" + Output);
    const TProbed Their = Probe(Tool + "/" + Output);
    ASSERT_FALSE(Their.Streams.empty());
    EXPECT_EQ(Our.Streams, Their.Streams);
    EXPECT_NEAR(Our.Duration, Their.Duration, Their.FrameTime + 1e-6);
    EXPECT_NEAR(Our.StartTime, Their.StartTime, Their.FrameTime + 1e-6);
    if (Case.Checks & ckText) {
      EXPECT_EQ(ReadFile(Ours + "/" + Output), ReadFile(Tool + "/" + Output));
    }
  }
  if (Case.Checks & ckProgress) {
    EXPECT_EQ(LastProgressKeys(Ours + "/prog.txt"), LastProgressKeys(Tool + "/prog.txt"));
  }
  if (Case.Checks & ckHash) {
    // The hashes mean something only when the tool repeats itself.
    ASSERT_EQ(RunOne(false, Case, Again).ExitCode, 0);
    for (const std::string &Output : Case.Outputs) {
      SCOPED_TRACE(Output);
      const std::string Reference = FrameHashes(Tool + "/" + Output);
      // Identical files decode identically; else the pictures must agree.
      if (Output.find('%') != std::string::npos ||
          ReadFile(Again + "/" + Output) != ReadFile(Tool + "/" + Output)) {
        ASSERT_EQ(FrameHashes(Again + "/" + Output), Reference) << "not deterministic";
      }
      EXPECT_EQ(FrameHashes(Ours + "/" + Output), Reference);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ToolParityTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<TCase> &AInfo) {
                           return std::string(AInfo.param.Name);
                         });

} // namespace
} // namespace ostrelix::test
