// The command-line transcoder: its copies and encodes against the ffmpeg
// tool's for the same arguments (ffprobe compares streams, packet counts and
// durations), the sample it makes without arguments,
// several tasks with -parallel, option values with blanks, and the error
// texts and exit codes of bad options, missing files and wrong arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../transcoder/TranscoderFixtures.h"
#include "EncoderTestSupport.h"

namespace ostrelix::test {
namespace {

const std::string Transcoder = std::string(OSTRELIX_BINARY_DIR) + "/fftranscode";

TProcessResult RunTranscoder(std::vector<std::string> AArgs) {
  AArgs.insert(AArgs.begin(), Transcoder);
  return RunProcess(AArgs);
}

class FFTranscodeTest : public ::testing::Test {
protected:
  void SetUp() override { Dir = MakeTempFolder("fftranscode"); }

  // Runs both tools on AArgs with AOutput replaced by a path of each and
  // expects the same streams, packet counts and durations.
  void ExpectSameAsTool(std::vector<std::string> AArgs, const std::string &AOutput) {
    std::vector<std::string> Ours = AArgs, Theirs = AArgs;
    for (auto &Word : Ours)
      if (Word == AOutput)
        Word = Dir + "/ours_" + AOutput;
    for (auto &Word : Theirs)
      if (Word == AOutput)
        Word = Dir + "/theirs_" + AOutput;
    const TProcessResult R = RunTranscoder(Ours);
    ASSERT_EQ(R.ExitCode, 0) << R.Errors;
    Theirs.insert(Theirs.begin(), {"ffmpeg", "-v", "error", "-nostdin"});
    ASSERT_EQ(RunProcess(Theirs).ExitCode, 0);
    const TProbe Our = Probe(Dir + "/ours_" + AOutput);
    const TProbe Their = Probe(Dir + "/theirs_" + AOutput);
    ASSERT_TRUE(Our.Readable);
    EXPECT_EQ(Our.Types, Their.Types);
    EXPECT_EQ(Our.Codecs, Their.Codecs);
    EXPECT_EQ(Our.Packets, Their.Packets);
    EXPECT_NEAR(Our.Duration, Their.Duration, 0.03);
    // Same encoder settings give about the same size (a bit rate meant for
    // another stream, say, would not).
    const double OurSize = static_cast<double>(std::filesystem::file_size(Dir + "/ours_" + AOutput));
    const double TheirSize =
        static_cast<double>(std::filesystem::file_size(Dir + "/theirs_" + AOutput));
    EXPECT_NEAR(OurSize / TheirSize, 1.0, 0.1);
  }
  std::string Dir;
};

TEST_F(FFTranscodeTest, StreamCopy_GivesSameOutputAsTool_ForTheSameArguments) {
  const struct {
    std::vector<std::string> Args;
    const char *Output;
  } Cases[] = {
      {{"-i", MultiStreamMkvFixture(), "-map", "0:v:0", "-map", "0:a:1", "-c", "copy", "copy.mkv"},
       "copy.mkv"},
      {{"-ss", "0.5", "-i", ShortMp4Fixture(), "-t", "1", "-c", "copy", "cut.mp4"}, "cut.mp4"},
      {{"-i", AudioOnlyFixture(), "-i", ShortMp4Fixture(), "-map", "1:v", "-map", "0:a", "-c",
        "copy", "joined.mkv"},
       "joined.mkv"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Output);
    ExpectSameAsTool(Case.Args, Case.Output);
  }
}

TEST_F(FFTranscodeTest, Encode_GivesSameOutputAsTool_ForTheSameArguments) {
  const std::string Clip = ShortMp4Fixture();
  const struct {
    std::vector<std::string> Args;
    const char *Output;
  } Cases[] = {
      {{"-i", Clip, "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-b:a", "96k",
        "x264.mp4"},
       "x264.mp4"},
      {{"-i", Clip, "-r", "50", "-vf", "scale=160:120", "-c:v", "mpeg4", "-an", "r50.mkv"},
       "r50.mkv"},
      {{"-i", Clip, "-vn", "-c:a", "libmp3lame", "-b:a", "128k", "-ar", "44100", "tone.mp3"},
       "tone.mp3"},
      {{"-i", MultiStreamMkvFixture(), "-map", "0:a:1", "-ac", "2", "-ar", "22050", "-c:a",
        "pcm_s16le", "down.wav"},
       "down.wav"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Output);
    ExpectSameAsTool(Case.Args, Case.Output);
  }
}

TEST_F(FFTranscodeTest, NoArguments_EncodesTenSecondSampleIntoCurrentFolder) {
  const TProcessResult R =
      RunProcess({"sh", "-c", "cd '" + Dir + "' && exec '" + Transcoder + "'"});
  ASSERT_EQ(R.ExitCode, 0) << R.Errors;
  const TProbe Sample = Probe(Dir + "/sample.mp4");
  EXPECT_EQ(Sample.Types, (std::vector<std::string>{"video", "audio"}));
  EXPECT_NEAR(Sample.Duration, 10.0, 0.1);
}

TEST_F(FFTranscodeTest, Parallel_RunsEveryTaskToItsOutput_WithTasksSeparatedByDashes) {
  const std::string Input = TestMp4Fixture(1);
  const TProcessResult R = RunTranscoder({"-parallel",    "2",  "-re", "-i",  Input, "-c", "copy",
                                          Dir + "/a.mp4", "--", "-i",  Input, "-vn", "-c", "copy",
                                          Dir + "/b.m4a", "--", "-i",  Input, "-an", "-c", "copy",
                                          Dir + "/c.mkv"});
  ASSERT_EQ(R.ExitCode, 0) << R.Errors;
  EXPECT_EQ(Probe(Dir + "/a.mp4").Types, (std::vector<std::string>{"video", "audio"}));
  EXPECT_EQ(Probe(Dir + "/b.m4a").Types, (std::vector<std::string>{"audio"}));
  EXPECT_EQ(Probe(Dir + "/c.mkv").Types, (std::vector<std::string>{"video"}));
  // Each task showed its progress line.
  for (const char *Task : {"task 0: size=", "task 1: size=", "task 2: size="})
    EXPECT_NE(R.Errors.find(Task), std::string::npos) << Task << "\n" << R.Errors;
}

TEST_F(FFTranscodeTest, OptionValue_KeepsBlanksAndQuotes_WhenPassedAsOneArgument) {
  const std::string Title = "a \"quoted\" title with \\ blanks\\";
  const TProcessResult R = RunTranscoder(
      {"-i", TestMp4Fixture(1), "-c", "copy", "-metadata", "title=" + Title, Dir + "/t.mkv"});
  ASSERT_EQ(R.ExitCode, 0) << R.Errors;
  const TProcessResult Tag = RunProcess({"ffprobe", "-v", "error", "-show_entries",
                                         "format_tags=title", "-of", "csv=p=0", Dir + "/t.mkv"});
  EXPECT_NE(Tag.Output.find("a \"\"quoted\"\" title with \\ blanks\\"), std::string::npos)
      << Tag.Output; // csv doubles the quotes
}

TEST_F(FFTranscodeTest, Failure_GivesErrorTextAndNonZeroExit) {
  const std::string Input = TestMp4Fixture(1);
  const struct {
    std::vector<std::string> Args;
    const char *Text;
  } Cases[] = {
      {{"-i", Input, "-no_such_option", "1", Dir + "/x.mp4"}, "no_such_option"},
      {{"-i", Dir + "/missing.mp4", "-c", "copy", Dir + "/y.mp4"}, "missing.mp4"},
      {{"-i", Input, "-c", "copy"}, "without an output file"},
      {{"-parallel", "0", "-i", Input, Dir + "/z.mp4"}, "-parallel takes a number"},
      {{"-i", Input, "-c:v", "no_such_encoder", Dir + "/w.mp4"}, "no_such_encoder"},
  };
  for (const auto &Case : Cases) {
    const TProcessResult R = RunTranscoder(Case.Args);
    EXPECT_NE(R.ExitCode, 0) << Case.Text;
    EXPECT_NE(R.Errors.find(Case.Text), std::string::npos) << Case.Text << "\n" << R.Errors;
  }
}

} // namespace
} // namespace ostrelix::test
