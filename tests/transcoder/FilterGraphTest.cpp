// Whole runs through the engine's filter graphs, read back by ffprobe: the
// simple graphs of -vf, -s, -ac and -ar, the rotation of a rotated input,
// complex graphs over two inputs and over a subtitle canvas, channel mapping
// checked sample by sample, a graph rebuilt when the decoded picture size
// changes, and the options that are forwarded to filters with their log
// lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TranscoderFixtures.h"
#include "TranscoderTestSupport.h"

namespace ostrelix::test {
namespace {

// 2 s of stereo PCM at 48 kHz: 440 Hz on the left, 1000 Hz on the right.
std::string LeftRightWavFixture() {
  return MakeFixture("tr_leftright.wav",
                     {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2",
                      "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=2",
                      "-filter_complex", "[0][1]amerge=inputs=2", "-c:a", "pcm_s16le"});
}

// 2 s of 6-channel PCM at 48 kHz.
std::string SixChannelWavFixture() {
  return MakeFixture("tr_six.wav", {"-f", "lavfi", "-i",
                                    "sine=frequency=440:sample_rate=48000:duration=2", "-ac", "6",
                                    "-c:a", "pcm_s16le"});
}

// ShortMp4Fixture with a display matrix that turns it by 90 degrees.
std::string RotatedMp4Fixture() {
  return MakeFixture("tr_rot90.mp4",
                     {"-i", ShortMp4Fixture(), "-c", "copy", "-metadata:s:v", "rotate=90"});
}

// 2 s of 64x48 video at 25 fps.
std::string SmallVideoFixture() {
  return MakeFixture("tr_small.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-t", "2",
                                      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                      "yuv420p"});
}

// MPEG-TS whose picture is 320x240 for 1 s and then 160x120 for 1 s.
std::string SizeChangeTsFixture() {
  const std::string Path = FixturePath("tr_sizechange.ts");
  if (access(Path.c_str(), R_OK) == 0)
    return Path;
  std::string Whole;
  for (const char *Size : {"320x240", "160x120"})
    Whole += ReadFile(MakeFixture(std::string("tr_part_") + Size + ".ts",
                                  {"-f", "lavfi", "-i",
                                   std::string("testsrc2=size=") + Size + ":rate=25", "-t", "1",
                                   "-c:v", "mpeg2video"}));
  const std::string Temp = Path + ".tmp-" + std::to_string(getpid());
  WriteFile(Temp, Whole);
  std::rename(Temp.c_str(), Path.c_str());
  return Path;
}

// The entries of each stream that ffprobe shows, by key.
using TProbedStream = std::map<std::string, std::string>;

std::vector<TProbedStream> ProbeStreams(const std::string &APath, const std::string &AEntries) {
  const TProcessResult R = RunProcess({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                       "stream=" + AEntries, "-of", "compact=p=0", APath});
  std::vector<TProbedStream> Streams;
  std::istringstream Lines(R.Output);
  for (std::string Line; std::getline(Lines, Line);) {
    if (Line.empty())
      continue;
    TProbedStream Stream;
    std::istringstream Fields(Line);
    for (std::string Field; std::getline(Fields, Field, '|');) {
      const auto Equal = Field.find('=');
      if (Equal != std::string::npos)
        Stream[Field.substr(0, Equal)] = Field.substr(Equal + 1);
    }
    Streams.push_back(Stream);
  }
  return Streams;
}

// The interleaved 16-bit samples of a file's first audio stream.
std::vector<int16_t> DecodeSamples(const std::string &APath) {
  const TProcessResult R =
      RunProcess({"ffmpeg", "-v", "error", "-i", APath, "-map", "0:a:0", "-f", "s16le", "-"});
  std::vector<int16_t> Samples(R.Output.size() / 2);
  std::memcpy(Samples.data(), R.Output.data(), Samples.size() * 2);
  return Samples;
}

struct TInput {
  std::string Options;
  std::string Path;
};

class FilterGraphTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { LoadEngineLibraries(); }
  void SetUp() override { Folder = MakeTempFolder("filter"); }

  // Opens the inputs and one output, runs the engine in this thread.
  std::unique_ptr<TCustomFFmpeg> Run(const std::vector<TInput> &AInputs,
                                     const std::string &AOutputOptions,
                                     const std::string &AOutput) {
    auto Engine = std::make_unique<TCustomFFmpeg>();
    TPerFileOptions o;
    for (const TInput &Input : AInputs) {
      Engine->InitPerFileOptions(o);
      EXPECT_GE(Engine->OpenInputFile(o, Input.Options, "", Input.Path), 0)
          << Engine->LastErrMsg();
      Engine->FreePerFileOptions(o);
    }
    Engine->InitPerFileOptions(o);
    EXPECT_GE(Engine->OpenOutputFile(o, AOutputOptions, "", AOutput), 0) << Engine->LastErrMsg();
    Engine->FreePerFileOptions(o);
    Engine->StartConvert(false);
    EXPECT_TRUE(Engine->Finished()) << Engine->FatalMessage();
    EXPECT_FALSE(Engine->FatalException()) << Engine->FatalMessage();
    return Engine;
  }

  std::string Folder;
};

// ---- Simple graphs -------------------------------------------------------------------

struct TShapeCase {
  const char *Name;
  std::string (*Fixture)();
  const char *InputOptions;
  const char *OutputOptions;
  const char *Output;
  TProbedStream Expected; // of the output's first stream
};
void PrintTo(const TShapeCase &ACase, std::ostream *AStream) {
  *AStream << ACase.Name;
}

class FilterShapeTest : public FilterGraphTest,
                        public ::testing::WithParamInterface<TShapeCase> {};

TEST_P(FilterShapeTest, Run_GivesTheFilteredShape_WhenOutputIsFiltered) {
  const TShapeCase &Case = GetParam();
  const std::string Output = Folder + "/" + Case.Output;
  Run({{Case.InputOptions, Case.Fixture()}}, Case.OutputOptions, Output);
  std::string Entries;
  for (const auto &[Key, Value] : Case.Expected)
    Entries += (Entries.empty() ? "" : ",") + Key;
  const std::vector<TProbedStream> Streams = ProbeStreams(Output, Entries);
  ASSERT_EQ(Streams.size(), 1u);
  for (const auto &[Key, Value] : Case.Expected)
    EXPECT_EQ(Streams[0].at(Key), Value) << Key;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, FilterShapeTest,
    ::testing::Values(
        TShapeCase{"VfScale", ShortMp4Fixture, "", "-an -vf scale=160:120 -c:v libx264",
                   "scaled.mp4", {{"width", "160"}, {"height", "120"}, {"nb_read_frames", "50"}}},
        // No filter text: the pass-through graph still gets the size.
        TShapeCase{"SizeOption", ShortMp4Fixture, "", "-an -s 96x64 -c:v mpeg4", "sized.mp4",
                   {{"width", "96"}, {"height", "64"}}},
        TShapeCase{"Autorotate", RotatedMp4Fixture, "", "-an -c:v mpeg4", "turned.mp4",
                   {{"width", "240"}, {"height", "320"}}},
        TShapeCase{"AutorotateOff", RotatedMp4Fixture, "-autorotate 0", "-an -c:v mpeg4",
                   "unturned.mp4", {{"width", "320"}, {"height", "240"}}},
        TShapeCase{"SixChannelsToTwo", SixChannelWavFixture, "", "-ac 2 -c:a pcm_s16le",
                   "stereo.wav", {{"channels", "2"}, {"sample_rate", "48000"}}},
        TShapeCase{"Resample", LeftRightWavFixture, "", "-ar 44100 -c:a pcm_s16le",
                   "resampled.wav", {{"sample_rate", "44100"}, {"channels", "2"}}}),
    [](const auto &AInfo) { return std::string(AInfo.param.Name); });

TEST_F(FilterGraphTest, Run_KeepsTheDuration_WhenAudioIsResampled) {
  const std::string Output = Folder + "/resampled.wav";
  Run({{"", LeftRightWavFixture()}}, "-ar 44100 -c:a pcm_s16le", Output);
  const double In = std::atof(ProbeStreams(LeftRightWavFixture(), "duration")[0]["duration"].c_str());
  const double Out = std::atof(ProbeStreams(Output, "duration")[0]["duration"].c_str());
  EXPECT_NEAR(Out, In, 1024.0 / 44100);
}

// Two -map_channel options swap left and right, sample for sample.
TEST_F(FilterGraphTest, Run_SwapsTheChannels_WhenMapChannelNamesThemCrosswise) {
  TLogRecorder Log;
  const std::string Output = Folder + "/swapped.wav";
  Run({{"", LeftRightWavFixture()}}, "-map_channel 0.0.1 -map_channel 0.0.0 -c:a pcm_s16le",
      Output);
  EXPECT_EQ(Log.Count("-map_channel is forwarded to lavfi similarly to -af pan=0x3|c0=c1|c1=c0.",
                      llInfo),
            1);
  const std::vector<int16_t> In = DecodeSamples(LeftRightWavFixture());
  const std::vector<int16_t> Out = DecodeSamples(Output);
  ASSERT_EQ(Out.size(), In.size());
  ASSERT_GT(In.size(), 2u * 48000);
  size_t Mismatches = 0, DifferentPairs = 0;
  for (size_t I = 0; I + 1 < In.size(); I += 2) {
    Mismatches += Out[I] != In[I + 1] || Out[I + 1] != In[I];
    DifferentPairs += In[I] != In[I + 1];
  }
  EXPECT_EQ(Mismatches, 0u);
  EXPECT_GT(DifferentPairs, In.size() / 4) << "the fixture's channels differ";
}

// ---- Complex graphs and rebuilding ---------------------------------------------------------

TEST_F(FilterGraphTest, Run_GivesOneVideo_WhenAComplexGraphOverlaysTwoInputs) {
  const std::string Output = Folder + "/overlay.mp4";
  Run({{"", ShortMp4Fixture()}, {"", SmallVideoFixture()}},
      "-filter_complex [0:v][1:v]overlay=10:10 -c:v libx264 -an", Output);
  const std::vector<TProbedStream> Streams =
      ProbeStreams(Output, "codec_type,width,height,nb_read_frames");
  ASSERT_EQ(Streams.size(), 1u);
  EXPECT_EQ(Streams[0].at("codec_type"), "video");
  EXPECT_EQ(Streams[0].at("width"), "320");
  EXPECT_EQ(Streams[0].at("height"), "240");
  EXPECT_EQ(Streams[0].at("nb_read_frames"), "50");
}

// A subtitle stream on a video pad is drawn on a canvas (720x576: its file
// has no video); text cues cannot be drawn, the blank canvas still keeps
// the overlay going to the end.
TEST_F(FilterGraphTest, Run_OverlaysTheSubtitleCanvas_WhenSubtitlesFeedAVideoPad) {
  TLogRecorder Log;
  const std::string Output = Folder + "/subtitled.mp4";
  Run({{"", ShortMp4Fixture()}, {"", SubtitleTextFixture()}},
      "-filter_complex [0:v][1:s]overlay -c:v libx264 -an", Output);
  EXPECT_EQ(Log.Count("sub2video: using 720x576 canvas"), 1);
  EXPECT_EQ(Log.Count("sub2video: non-bitmap subtitle"), 2);
  // The overlay repeats the last picture up to the end of the last cue, as
  // the ffmpeg tool's run of the same graph does.
  const std::string Reference = Folder + "/reference.mp4";
  ASSERT_EQ(RunProcess({"ffmpeg", "-v", "error", "-i", ShortMp4Fixture(), "-i",
                        SubtitleTextFixture(), "-filter_complex", "[0:v][1:s]overlay", "-c:v",
                        "libx264", "-an", Reference})
                .ExitCode,
            0);
  const std::string Entries = "width,height,nb_read_frames";
  const std::vector<TProbedStream> Streams = ProbeStreams(Output, Entries);
  ASSERT_EQ(Streams.size(), 1u);
  EXPECT_EQ(Streams[0].at("width"), "320");
  EXPECT_EQ(Streams[0].at("height"), "240");
  EXPECT_EQ(Streams, ProbeStreams(Reference, Entries));
}

// The graph is rebuilt for the smaller pictures, whose sink keeps the
// first size: every frame reaches the output at 320x240.
TEST_F(FilterGraphTest, Run_RebuildsTheGraph_WhenTheDecodedSizeChanges) {
  const std::string Output = Folder + "/resized.mp4";
  Run({{"", SizeChangeTsFixture()}}, "-c:v mpeg4", Output);
  const std::vector<TProbedStream> Streams = ProbeStreams(Output, "width,height,nb_read_frames");
  ASSERT_EQ(Streams.size(), 1u);
  EXPECT_EQ(Streams[0].at("width"), "320");
  EXPECT_EQ(Streams[0].at("height"), "240");
  EXPECT_GE(std::atoi(Streams[0].at("nb_read_frames").c_str()), 49);
}

// ---- Options forwarded to filters ----------------------------------------------------------

struct TForwardCase {
  const char *Name;
  const char *Options;
  const char *Line;
};
void PrintTo(const TForwardCase &ACase, std::ostream *AStream) {
  *AStream << ACase.Name;
}

class ForwardedOptionTest : public FilterGraphTest,
                            public ::testing::WithParamInterface<TForwardCase> {};

TEST_P(ForwardedOptionTest, Run_LogsTheFilterItInserts_WhenOptionIsGiven) {
  TLogRecorder Log;
  const std::string Output = Folder + "/forwarded.wav";
  Run({{"", LeftRightWavFixture()}}, std::string(GetParam().Options) + " -c:a pcm_s16le", Output);
  EXPECT_EQ(Log.Count(GetParam().Line, llInfo), 1) << GetParam().Line;
  EXPECT_EQ(ProbeStreams(Output, "sample_rate")[0].at("sample_rate"), "48000");
}

INSTANTIATE_TEST_SUITE_P(
    Options, ForwardedOptionTest,
    ::testing::Values(
        TForwardCase{"Volume", "-vol 512",
                     "-vol is forwarded to lavfi similarly to -af volume=2.000000"},
        TForwardCase{"Async", "-async 1",
                     "-async is forwarded to lavfi similarly to -af aresample=async=1:first_pts=0."}),
    [](const auto &AInfo) { return std::string(AInfo.param.Name); });

// -vol doubles the amplitude of a quiet source.
TEST_F(FilterGraphTest, Run_ScalesTheSamples_WhenVolumeIsGiven) {
  TLogRecorder Log;
  const std::string Output = Folder + "/louder.wav";
  Run({{"", LeftRightWavFixture()}}, "-vol 512 -c:a pcm_s16le", Output);
  EXPECT_EQ(Log.Count("-vol has been deprecated. Use the volume audio filter instead.", llWarning),
            1);
  const std::vector<int16_t> In = DecodeSamples(LeftRightWavFixture());
  const std::vector<int16_t> Out = DecodeSamples(Output);
  ASSERT_EQ(Out.size(), In.size());
  size_t Off = 0;
  for (size_t I = 0; I < In.size(); ++I)
    Off += std::abs(Out[I] - 2 * In[I]) > 1;
  EXPECT_EQ(Off, 0u);
}

} // namespace
} // namespace ostrelix::test
