// Whole runs of the engine that decode, filter and encode: what the output
// files hold (read back by ffprobe and the ffmpeg tool), frame-rate
// conversion with its duplicate count, forced key frames, frame limits,
// subtitles, pausing in the middle and two engines encoding at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TranscoderFixtures.h"
#include "TranscoderTestSupport.h"
#include "Watchdog.h"

namespace ostrelix::test {
namespace {

// 5 s of Matroska: MPEG-4 video 320x240 at 25 fps (testsrc) and PCM 44.1 kHz
// stereo (a sine); both decode quickly and exactly.
std::string EncodeSourceFixture() {
  return MakeFixture("tr_encode_src.mkv",
                     {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=44100", "-t", "5", "-c:v", "mpeg4", "-q:v",
                      "5", "-c:a", "pcm_s16le", "-ac", "2"});
}

// 50 frames of MPEG-4 160x120 at 25 fps in Matroska whose timestamps jump
// by 20 s after the tenth frame.
std::string GapFixture() {
  return MakeFixture("tr_encode_gap.mkv",
                     {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-frames:v", "50", "-vf",
                      "setpts='if(gte(N,10),PTS+20/TB,PTS)'", "-c:v", "mpeg4", "-q:v", "5"});
}

// The source fixture with chapters starting at 0, 1.5 and 3.5 s.
std::string ChaptersFixture() {
  const std::string Metadata = TextFixture(
      "tr_encode_chapters.txt", ";FFMETADATA1\n"
                                "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1500\ntitle=one\n"
                                "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1500\nEND=3500\ntitle=two\n"
                                "[CHAPTER]\nTIMEBASE=1/1000\nSTART=3500\nEND=5000\ntitle=three\n");
  return MakeFixture("tr_encode_chapters.mkv", {"-i", EncodeSourceFixture(), "-i", Metadata,
                                                "-map", "0", "-map_chapters", "1", "-c", "copy"});
}

// 1 s of Matroska: H.264 160x120 at 25 fps with B-frames (its decoder
// gives the first picture only after several packets) and two subtitle cues
// in the first 40 ms, which come out of the file before that picture.
std::string EarlyCuesMkvFixture() {
  const std::string Cues = TextFixture(
      "tr_encode_early_cues.srt", "1\n00:00:00,000 --> 00:00:00,020\nfirst line\n\n"
                                  "2\n00:00:00,020 --> 00:00:00,040\nsecond line\n");
  return MakeFixture("tr_encode_early_cues.mkv",
                     {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-i", Cues, "-t", "1",
                      "-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-c:s", "srt"});
}

// 1 s of MPEG-2 video in a program stream, whose stream carries the coded
// buffer size of its encoder (1 Mbit) as side data.
std::string BufferSizeMpgFixture() {
  return MakeFixture("tr_encode_cpb.mpg",
                     {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "1", "-c:v",
                      "mpeg2video", "-b:v", "500k", "-maxrate", "500k", "-bufsize", "1M"});
}

// The decoder buffer size (bytes) that an MP4 file's first elementary
// stream descriptor declares, or -1.
long Mp4DecoderBufferSize(const std::string &APath) {
  const std::string Data = ReadFile(APath);
  size_t P = Data.find("esds");
  if (P == std::string::npos)
    return -1;
  auto Byte = [&](size_t AAt) { return AAt < Data.size() ? static_cast<uint8_t>(Data[AAt]) : 0; };
  P += 8; // box type, version and flags
  auto SkipDescriptorHead = [&](uint8_t ATag) {
    if (Byte(P++) != ATag)
      return false;
    while (Byte(P++) & 0x80) // size bytes
      ;
    return true;
  };
  if (!SkipDescriptorHead(0x03))
    return -1;
  P += 3; // stream id and flags
  if (!SkipDescriptorHead(0x04))
    return -1;
  P += 2; // object type and stream type
  return (long(Byte(P)) << 16) | (long(Byte(P + 1)) << 8) | Byte(P + 2);
}

// One value of a stream entry (ffprobe's default writer), "" when missing.
std::string ProbeStreamValue(const std::string &APath, const std::string &AStream,
                             const std::string &AEntry) {
  const TProcessResult R =
      RunProcess({"ffprobe", "-v", "error", "-count_packets", "-select_streams", AStream,
                  "-show_entries",
                  "stream=" + AEntry, "-of", "default=nw=1:nk=1", APath});
  std::string Value = R.Output;
  while (!Value.empty() && (Value.back() == '\n' || Value.back() == '\r'))
    Value.pop_back();
  return Value;
}

long CountVideoFrames(const std::string &APath) {
  const std::string Text = ProbeStreamValue(APath, "v:0", "nb_read_packets");
  return Text.empty() ? -1 : std::atol(Text.c_str());
}

double ProbeFormatDuration(const std::string &APath) {
  const TProcessResult R = RunProcess(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", APath});
  return R.Output.empty() ? -1 : std::atof(R.Output.c_str());
}

// Presentation times of the video key frames.
std::vector<double> KeyFrameTimes(const std::string &APath) {
  const TProcessResult R =
      RunProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                  "packet=pts_time,flags", "-of", "csv=p=0", APath});
  std::vector<double> Times;
  std::istringstream Lines(R.Output);
  for (std::string Line; std::getline(Lines, Line);) {
    const size_t Comma = Line.find(',');
    if (Comma != std::string::npos && Line.find('K', Comma) != std::string::npos)
      Times.push_back(std::atof(Line.substr(0, Comma).c_str()));
  }
  std::sort(Times.begin(), Times.end());
  return Times;
}

class EncodeTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { LoadEngineLibraries(); }
  void SetUp() override { Folder = MakeTempFolder("encode"); }

  static std::unique_ptr<TCustomFFmpeg> MakeEngine(const std::vector<std::string> &AInputs,
                                                   const std::string &AInputOptions,
                                                   const std::string &AOutputOptions,
                                                   const std::string &AOutput) {
    auto Engine = std::make_unique<TCustomFFmpeg>();
    TPerFileOptions o;
    for (const std::string &Input : AInputs) {
      Engine->InitPerFileOptions(o);
      const int In = Engine->OpenInputFile(o, AInputOptions, "", Input);
      Engine->FreePerFileOptions(o);
      EXPECT_GE(In, 0) << Engine->LastErrMsg();
    }
    Engine->InitPerFileOptions(o);
    const int Out = Engine->OpenOutputFile(o, AOutputOptions, "", AOutput);
    Engine->FreePerFileOptions(o);
    EXPECT_GE(Out, 0) << Engine->LastErrMsg();
    return Engine;
  }
  std::unique_ptr<TCustomFFmpeg> Run(const std::string &AOutputOptions,
                                     const std::string &AOutput) {
    auto Engine = MakeEngine({EncodeSourceFixture()}, "", AOutputOptions, AOutput);
    Engine->StartConvert(false);
    EXPECT_TRUE(Engine->Finished()) << Engine->FatalMessage();
    EXPECT_FALSE(Engine->FatalException()) << Engine->FatalMessage();
    return Engine;
  }
  std::string Out(const std::string &AName) const { return Folder + "/" + AName; }

  // The H.264/AAC file of the first case: every frame, 44.1 kHz stereo, 5 s.
  static void ExpectWholeH264AacFile(const std::string &APath) {
    EXPECT_EQ(ProbeStreamValue(APath, "v:0", "codec_name"), "h264");
    EXPECT_EQ(CountVideoFrames(APath), 125);
    EXPECT_EQ(ProbeStreamValue(APath, "a:0", "codec_name"), "aac");
    EXPECT_EQ(ProbeStreamValue(APath, "a:0", "sample_rate"), "44100");
    EXPECT_EQ(ProbeStreamValue(APath, "a:0", "channels"), "2");
    EXPECT_NEAR(ProbeFormatDuration(APath), 5.0, 0.05);
  }

  TLogRecorder Log;
  std::string Folder;
};

// ---- Whole files --------------------------------------------------------------------------

TEST_F(EncodeTest, StartConvert_WritesEveryFrameAndStereoAac_WhenEncodingToH264Mp4) {
  const std::string Output = Out("x264.mp4");
  Run("-c:v libx264 -preset ultrafast -c:a aac", Output);
  ExpectWholeH264AacFile(Output);
}

struct TFrameCountCase {
  const char *Name;
  const char *Options;
  const char *Codec;
  long Frames;
};

class EncodeFrameCountTest : public EncodeTest,
                             public ::testing::WithParamInterface<TFrameCountCase> {};

TEST_P(EncodeFrameCountTest, StartConvert_WritesExpectedVideoFrames) {
  const TFrameCountCase &Case = GetParam();
  const std::string Output = Out(std::string(Case.Name) + ".mp4");
  Run(Case.Options, Output);
  EXPECT_EQ(ProbeStreamValue(Output, "v:0", "codec_name"), Case.Codec);
  EXPECT_EQ(CountVideoFrames(Output), Case.Frames);
}

INSTANTIATE_TEST_SUITE_P(
    Options, EncodeFrameCountTest,
    ::testing::Values(TFrameCountCase{"Mpeg4Aac", "-c:v mpeg4 -c:a aac", "mpeg4", 125},
                      TFrameCountCase{"DoubleRate", "-c:v mpeg4 -r 50 -an", "mpeg4", 250},
                      TFrameCountCase{"FrameLimit", "-c:v libx264 -preset ultrafast -frames:v 10",
                                      "h264", 10},
                      TFrameCountCase{"Length", "-t 2 -c:v mpeg4 -c:a aac", "mpeg4", 50},
                      // Without constant rate a faster output rate adds no frames.
                      TFrameCountCase{"VariableRate", "-c:v mpeg4 -vsync vfr -r 50 -an", "mpeg4",
                                      125},
                      TFrameCountCase{"Passthrough", "-c:v mpeg4 -vsync passthrough -an", "mpeg4",
                                      125}),
    [](const auto &AInfo) { return std::string(AInfo.param.Name); });

TEST_F(EncodeTest, StartConvert_CountsDuplicatesInFinalStatistics_WhenRateIsDoubled) {
  Run("-c:v mpeg4 -r 50 -an", Out("dup.mp4"));
  // Every input frame is written twice; the final report shows the count.
  EXPECT_GE(Log.Count("dup=125 drop=0"), 1);
  EXPECT_EQ(Log.Count("More than 1000 frames duplicated"), 0);
}

TEST_F(EncodeTest, StartConvert_WarnsOnceAtAThousandDuplicates_WhenRateIsTenfold) {
  Run("-c:v mpeg4 -r 250 -an", Out("dup_many.mp4"));
  EXPECT_EQ(CountVideoFrames(Out("dup_many.mp4")), 1250);
  EXPECT_EQ(Log.Count("More than 1000 frames duplicated", llWarning), 1);
  EXPECT_EQ(Log.Count("More than 10000 frames duplicated"), 0);
}

struct TForcedKeyFramesCase {
  const char *Value; // of -force_key_frames
  std::vector<double> Times; // of the key frames in the output
};

class EncodeForcedKeyFramesTest : public EncodeTest,
                                  public ::testing::WithParamInterface<TForcedKeyFramesCase> {};

TEST_P(EncodeForcedKeyFramesTest, StartConvert_PutsKeyFramesAtTheGivenTimes) {
  const std::string Output = Out("keys.mp4");
  auto Engine = MakeEngine({ChaptersFixture()}, "",
                           std::string("-c:v libx264 -preset ultrafast -g 1000 -sc_threshold 0 "
                                       "-an -force_key_frames ") +
                               GetParam().Value,
                           Output);
  Engine->StartConvert(false);
  EXPECT_TRUE(Engine->Finished()) << Engine->FatalMessage();
  EXPECT_EQ(KeyFrameTimes(Output), GetParam().Times);
}

// Chapters start at 0, 1.5 and 3.5 s; frames come every 0.04 s.
INSTANTIATE_TEST_SUITE_P(
    Values, EncodeForcedKeyFramesTest,
    ::testing::Values(TForcedKeyFramesCase{"0,2,4", {0.0, 2.0, 4.0}},
                      TForcedKeyFramesCase{"expr:gte(t,n_forced*2)", {0.0, 2.0, 4.0}},
                      TForcedKeyFramesCase{"chapters", {0.0, 1.52, 3.52}},
                      TForcedKeyFramesCase{"chapters-0.5,2.5", {0.0, 1.0, 2.52, 3.0}}));

TEST_F(EncodeTest, StartConvert_WritesMp3ReadAs128k_WhenBitRateIsGiven) {
  const std::string Output = Out("audio.mp3");
  Run("-vn -c:a libmp3lame -b:a 128k -ar 44100", Output);
  EXPECT_EQ(ProbeStreamValue(Output, "a:0", "codec_name"), "mp3");
  EXPECT_EQ(ProbeStreamValue(Output, "a:0", "bit_rate"), "128000");
  EXPECT_EQ(ProbeStreamValue(Output, "a:0", "sample_rate"), "44100");
  EXPECT_NEAR(ProbeFormatDuration(Output), 5.0, 0.1);
}

TEST_F(EncodeTest, StartConvert_KeepsCueTextsAndTimes_WhenSrtBecomesMovText) {
  // Alone, and beside video whose encoder opens only with the first frame.
  const struct {
    const char *Name;
    std::vector<std::string> Inputs;
    const char *Options;
  } Cases[] = {
      {"alone.mp4", {SubtitleTextFixture()}, "-c:s mov_text"},
      {"with_video.mp4",
       {EncodeSourceFixture(), SubtitleTextFixture()},
       "-map 0:v -map 1:s -c:v mpeg4 -c:s mov_text"},
  };
  for (const auto &Case : Cases) {
    const std::string Output = Out(Case.Name);
    auto Engine = MakeEngine(Case.Inputs, "", Case.Options, Output);
    Engine->StartConvert(false);
    EXPECT_TRUE(Engine->Finished()) << Case.Name << ": " << Engine->FatalMessage();
    EXPECT_EQ(ProbeStreamValue(Output, "s:0", "codec_name"), "mov_text") << Case.Name;
    const TProcessResult Back =
        RunProcess({"ffmpeg", "-v", "error", "-i", Output, "-map", "0:s", "-f", "srt", "-"});
    EXPECT_NE(Back.Output.find("00:00:00,000 --> 00:00:01,000\nfirst line"), std::string::npos)
        << Case.Name << ": " << Back.Output;
    EXPECT_NE(Back.Output.find("00:00:01,000 --> 00:00:02,000\nsecond line"), std::string::npos)
        << Case.Name << ": " << Back.Output;
  }
}

TEST_F(EncodeTest, StartConvert_KeepsEachCueItsText_WhenCuesWaitForTheHeader) {
  // Both cues are encoded while the video encoder is not open yet, so they
  // wait in the muxing queue; each must keep its own text.
  const std::string Output = Out("early_cues.mp4");
  auto Engine = MakeEngine({EarlyCuesMkvFixture()}, "",
                           "-map 0:v -map 0:s -c:v mpeg4 -c:s mov_text", Output);
  Engine->StartConvert(false);
  EXPECT_TRUE(Engine->Finished()) << Engine->FatalMessage();
  const std::string Back =
      RunProcess({"ffmpeg", "-v", "error", "-i", Output, "-map", "0:s", "-f", "srt", "-"}).Output;
  const size_t First = Back.find("first line");
  ASSERT_NE(First, std::string::npos) << Back;
  EXPECT_NE(Back.find("second line", First), std::string::npos) << Back;
}

TEST_F(EncodeTest, StartConvert_DeclaresTheEncodersBufferSize_WhenSourceDeclaresItsOwn) {
  const std::string Output = Out("buffer.mp4");
  auto Engine = MakeEngine({BufferSizeMpgFixture()}, "",
                           "-c:v mpeg4 -b:v 100k -maxrate 100k -bufsize 200k", Output);
  Engine->StartConvert(false);
  EXPECT_TRUE(Engine->Finished()) << Engine->FatalMessage();
  EXPECT_EQ(Mp4DecoderBufferSize(Output), 200000 / 8);
}

TEST_F(EncodeTest, StartConvert_EndsVideoWithTheAudio_WhenShortestIsGiven) {
  // The audio input lasts 2 s, the video 5 s.
  const std::string Output = Out("shortest.mp4");
  auto Engine = MakeEngine({EncodeSourceFixture(), AudioOnlyFixture()}, "",
                           "-map 0:v -map 1:a -c:v mpeg4 -c:a aac -shortest", Output);
  Engine->StartConvert(false);
  EXPECT_TRUE(Engine->Finished()) << Engine->FatalMessage();
  EXPECT_NEAR(ProbeFormatDuration(Output), 2.0, 0.1);
  EXPECT_NEAR(CountVideoFrames(Output), 50, 2);
}

TEST_F(EncodeTest, StartConvert_EndsWithTheToolsStreams_WhenTheVideoTrackHasNoFrames) {
  // 1 s of sine in NUT beside a raw video track that never gets a frame: the
  // video graph is built only when its input has ended. Runs used to go on
  // for ever: the loop chose the stream whose encoder waited for a first
  // frame, and a graph given a thread of its own (hflip) never saw the end
  // that was already in its source.
  const std::string Input = MakeFixture(
      "tr_encode_empty_video.nut", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=15:d=1",
                                    "-f", "lavfi", "-i", "sine=d=1", "-vf", "select=0", "-c:v",
                                    "rawvideo", "-c:a", "pcm_s16le"});
  // ffprobe counts no packets there ("N/A").
  ASSERT_EQ(std::atol(ProbeStreamValue(Input, "v:0", "nb_read_packets").c_str()), 0);
  const std::vector<std::vector<std::string>> Rows = {
      {"-c:v", "mpeg4", "-c:a", "mp2"}, {"-vf", "hflip", "-c:v", "mpeg4", "-c:a", "mp2"}};
  for (size_t Row = 0; Row < Rows.size(); ++Row) {
    std::string Options;
    for (const std::string &Word : Rows[Row])
      Options += (Options.empty() ? "" : " ") + Word;
    SCOPED_TRACE(Options);
    const std::string Output = Out("empty_video" + std::to_string(Row) + ".mkv");
    {
      TWatchdog Guard("a run over a video track without frames: " + Options, 60);
      auto Engine = MakeEngine({Input}, "", Options, Output);
      Engine->StartConvert(false);
      EXPECT_TRUE(Engine->Finished()) << Engine->FatalMessage();
    }
    const std::string Reference = Out("empty_video_tool" + std::to_string(Row) + ".mkv");
    std::vector<std::string> Tool = {"ffmpeg", "-v", "error", "-y", "-i", Input};
    Tool.insert(Tool.end(), Rows[Row].begin(), Rows[Row].end());
    Tool.push_back(Reference);
    ASSERT_EQ(RunProcess(Tool).ExitCode, 0);
    for (const char *Entry : {"codec_name", "width", "nb_read_packets"})
      EXPECT_EQ(ProbeStreamValue(Output, "v:0", Entry), ProbeStreamValue(Reference, "v:0", Entry))
          << Entry;
    for (const char *Entry : {"codec_name", "sample_rate", "nb_read_packets"})
      EXPECT_EQ(ProbeStreamValue(Output, "a:0", Entry), ProbeStreamValue(Reference, "a:0", Entry))
          << Entry;
  }
}

TEST_F(EncodeTest, StartConvert_WritesOneStatisticsLinePerFrame_WhenVstatsFileIsGiven) {
  const std::string Stats = Out("vstats.log");
  Run("-c:v mpeg4 -an -vstats_file " + Stats, Out("vstats.mp4"));
  std::istringstream Lines(ReadFile(Stats));
  int Count = 0;
  for (std::string Line; std::getline(Lines, Line); ++Count) {
    ASSERT_EQ(Line.rfind("out=  0 st=  0 frame=", 0), 0u) << Line;
    EXPECT_NE(Line.find(" f_size= "), std::string::npos) << Line;
    EXPECT_NE(Line.find(" type= "), std::string::npos) << Line;
  }
  EXPECT_EQ(Count, 125);
}

TEST_F(EncodeTest, StartConvert_EncodesSecondPassFromFirstPassLog_WhenTwoPassesRun) {
  const std::string Prefix = Out("twopass");
  const std::string Options = "-c:v mpeg4 -b:v 300k -an -passlogfile " + Prefix + " -pass ";
  Run(Options + "1", Out("pass1.mp4"));
  const std::string LogText = ReadFile(Prefix + "-0.log");
  // The encoder's statistics: one line per frame.
  EXPECT_EQ(std::count(LogText.begin(), LogText.end(), '\n'), 125);
  Run(Options + "2", Out("pass2.mp4"));
  EXPECT_EQ(CountVideoFrames(Out("pass2.mp4")), 125);
  const double BitRate = std::atof(ProbeStreamValue(Out("pass2.mp4"), "v:0", "bit_rate").c_str());
  EXPECT_NEAR(BitRate, 300000, 60000);
}

TEST_F(EncodeTest, StartConvert_EndsWithEncoderOpenMessage_WhenEncoderRefusesThePixelFormat) {
  // Lossless JPEG takes limited-range 4:2:0 only when told to be
  // non-standard, though it lists the format.
  auto Engine = MakeEngine({EncodeSourceFixture()}, "", "-c:v ljpeg -pix_fmt yuv420p -an",
                           Out("refused.mkv"));
  Engine->StartConvert(false);
  EXPECT_FALSE(Engine->Finished());
  EXPECT_TRUE(Engine->FatalException());
  // The encoder's own reason replaces the pointer to the log.
  EXPECT_EQ(Engine->FatalMessage(),
            "Error initializing output stream 0:0 -- Error while opening encoder for output "
            "stream #0:0 (Video) - maybe incorrect parameters such as bit_rate, rate, width "
            "or height\r\n[ljpeg] Non full-range YUV is non-standard, set strict_std_compliance "
            "to at most unofficial to use it.\r\n[ljpeg] ff_frame_thread_encoder_init failed");
}

TEST_F(EncodeTest, StartConvert_DuplicatesAcrossTheGap_WhenBelowTheErrorThreshold) {
  // The cap on duplicates is the error threshold (108000) x 30, not the
  // delta threshold (10) x 30: the 20 s gap is filled with 500 copies, as
  // the ffmpeg tool does.
  const std::string Output = Out("filled.mp4");
  auto Engine = MakeEngine({GapFixture()}, "", "-c:v mpeg4", Output);
  Engine->StartConvert(false);
  EXPECT_TRUE(Engine->Finished()) << Engine->FatalMessage();
  EXPECT_EQ(Log.Count("frame duplication too large, skipping", llError), 0);
  EXPECT_EQ(CountVideoFrames(Output), 550);
  EXPECT_NEAR(ProbeFormatDuration(Output), 22.0, 0.1);
}

// ---- Runs on threads -------------------------------------------------------------------------

void WaitTerminated(const std::vector<TCustomFFmpeg *> &AEngines) {
  for (TCustomFFmpeg *Engine : AEngines)
    while (!Engine->Terminated())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST_F(EncodeTest, PauseAndResume_LeaveACompleteFile_WhenPausedMidEncode) {
  // Paced reading makes the run take about 5 s; the pause comes after 1 s.
  const std::string Output = Out("paused.mp4");
  auto Engine = MakeEngine({EncodeSourceFixture()}, "-re",
                           "-c:v libx264 -preset ultrafast -c:a aac", Output);
  Engine->StartConvert(true);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Engine->Pause();
  EXPECT_EQ(Engine->Suspended(), 1);
  EXPECT_FALSE(Engine->Terminated());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Engine->Resume();
  WaitTerminated({Engine.get()});
  EXPECT_TRUE(Engine->Finished()) << Engine->FatalMessage();
  ExpectWholeH264AacFile(Output);
}

TEST_F(EncodeTest, Stop_FlushesAndWritesReadableFile_WhenEncodeIsUnderWay) {
  const std::string Output = Out("stopped.mp4");
  auto Engine = MakeEngine({EncodeSourceFixture()}, "-re",
                           "-c:v libx264 -preset ultrafast -c:a aac", Output);
  Engine->StartConvert(true);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Engine->Stop(true);
  EXPECT_TRUE(Engine->Terminated());
  EXPECT_FALSE(Engine->Finished());
  EXPECT_FALSE(Engine->FatalException()) << Engine->FatalMessage();
  // The encoders were drained and the trailer written: every frame that
  // went in is in the file, which ffprobe reads to its end.
  const long Frames = CountVideoFrames(Output);
  EXPECT_GT(Frames, 0);
  EXPECT_LT(Frames, 125);
  EXPECT_NEAR(ProbeFormatDuration(Output), Frames / 25.0, 0.2);
}

TEST_F(EncodeTest, Stop_CutsARunOfDuplicatesAfterElevenFrames_WhenRequestedDuringIt) {
  // At 500 fps every input frame is written 20 times; the stop comes with
  // the fifth frame of the first run, from the run's own thread.
  const std::string Output = Out("cut_run.mp4");
  auto Engine = MakeEngine({EncodeSourceFixture()}, "", "-c:v mpeg4 -r 500 -an", Output);
  TCustomFFmpeg *Running = Engine.get();
  Engine->SetOnOutputFrameHook(
      [Running](TObject *, TAVPicture *, AVPixelFormat, int AFrameNumber, int, int, int64_t) {
        if (AFrameNumber == 5)
          Running->Stop(false);
      });
  Engine->StartConvert(false);
  EXPECT_FALSE(Engine->Finished());
  EXPECT_FALSE(Engine->FatalException()) << Engine->FatalMessage();
  EXPECT_GE(Log.Count("break in do_video_out()", llInfo), 1);
  const long Frames = CountVideoFrames(Output);
  EXPECT_GE(Frames, 11);
  EXPECT_EQ(Frames % 11, 0) << "every run was cut after 11 frames";
}

TEST_F(EncodeTest, StartConvert_WritesCorrectFiles_WhenTwoEnginesEncodeAtOnce) {
  auto First = MakeEngine({EncodeSourceFixture()}, "", "-c:v libx264 -preset ultrafast -c:a aac",
                          Out("first.mp4"));
  auto Second = MakeEngine({EncodeSourceFixture()}, "", "-c:v mpeg4 -c:a libmp3lame -b:a 128k",
                           Out("second.mkv"));
  First->StartConvert(true);
  Second->StartConvert(true);
  WaitTerminated({First.get(), Second.get()});
  EXPECT_TRUE(First->Finished()) << First->FatalMessage();
  EXPECT_TRUE(Second->Finished()) << Second->FatalMessage();
  ExpectWholeH264AacFile(Out("first.mp4"));
  EXPECT_EQ(ProbeStreamValue(Out("second.mkv"), "v:0", "codec_name"), "mpeg4");
  EXPECT_EQ(CountVideoFrames(Out("second.mkv")), 125);
  EXPECT_EQ(ProbeStreamValue(Out("second.mkv"), "a:0", "codec_name"), "mp3");
  EXPECT_NEAR(ProbeFormatDuration(Out("second.mkv")), 5.0, 0.1);
}

} // namespace
} // namespace ostrelix::test
