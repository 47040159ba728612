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

// The program runs as a separate process from the build's binary folder, so the tests judge it by
// its exit code, its printed text and the files it leaves.
const std::string Transcoder = std::string(OSTRELIX_BINARY_DIR) + "/fftranscode";

// Takes the list by value because the program's path is put in front of it, and the caller's
// arguments must stay as they were.
TProcessResult RunTranscoder(std::vector<std::string> AArgs) {
  AArgs.insert(AArgs.begin(), Transcoder);
  return RunProcess(AArgs);
}

// GoogleTest makes a new fixture object and calls SetUp before each test, so Dir is set by the
// time a body builds its paths. Inputs come from the shared fixture functions and outputs go below
// Dir.
class FFTranscodeTest : public ::testing::Test {
protected:
  void SetUp() override { Dir = MakeTempFolder("fftranscode"); }

  // Runs both tools on AArgs with AOutput replaced by a path of each and
  // expects the same streams, packet counts and durations.
  void ExpectSameAsTool(std::vector<std::string> AArgs, const std::string &AOutput) {
    // AOutput is matched as a whole word. With "copy.mkv" the two tools get Dir/ours_copy.mkv and
    // Dir/theirs_copy.mkv. The prefix goes in front so that the extension, from which the
    // container is chosen, stays the same.
    std::vector<std::string> Ours = AArgs, Theirs = AArgs;
    for (auto &Word : Ours)
      if (Word == AOutput)
        Word = Dir + "/ours_" + AOutput;
    for (auto &Word : Theirs)
      if (Word == AOutput)
        Word = Dir + "/theirs_" + AOutput;
    const TProcessResult R = RunTranscoder(Ours);
    // A failed ASSERT leaves only this helper, not the calling test, so the loops over the cases
    // go on with the next one.
    ASSERT_EQ(R.ExitCode, 0) << R.Errors;
    // These words go to the reference run only. With -nostdin the tool can't stop to wait for an
    // answer on the terminal.
    Theirs.insert(Theirs.begin(), {"ffmpeg", "-v", "error", "-nostdin"});
    ASSERT_EQ(RunProcess(Theirs).ExitCode, 0);
    const TProbe Our = Probe(Dir + "/ours_" + AOutput);
    const TProbe Their = Probe(Dir + "/theirs_" + AOutput);
    // Checking our file alone is enough: Readable means at least one stream was listed, so an
    // unreadable file of the tool has empty Types and fails the next comparison.
    ASSERT_TRUE(Our.Readable);
    EXPECT_EQ(Our.Types, Their.Types);
    EXPECT_EQ(Our.Codecs, Their.Codecs);
    EXPECT_EQ(Our.Packets, Their.Packets);
    // The tolerance is shorter than one frame at 25 fps (0.04 s), while small rounding differences
    // between the two files still pass.
    EXPECT_NEAR(Our.Duration, Their.Duration, 0.03);
    // Same encoder settings give about the same size (a bit rate meant for
    // another stream, say, would not).
    const double OurSize = static_cast<double>(std::filesystem::file_size(Dir + "/ours_" + AOutput));
    const double TheirSize =
        static_cast<double>(std::filesystem::file_size(Dir + "/theirs_" + AOutput));
    // A ratio makes the limit independent of the clip's length: 95,000 bytes against 100,000 gives
    // 0.95 and passes, 85,000 gives 0.85 and fails.
    EXPECT_NEAR(OurSize / TheirSize, 1.0, 0.1);
  }
  std::string Dir;
};

TEST_F(FFTranscodeTest, StreamCopy_GivesSameOutputAsTool_ForTheSameArguments) {
  // Output has to repeat the last word of Args exactly, or ExpectSameAsTool would not redirect it
  // into Dir. The cases pick streams with -map, cut with a seek placed before -i, and take video
  // and audio from two different inputs.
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
    // The helper's failures carry its own line numbers, the same for each case; the trace adds
    // which output was being compared.
    SCOPED_TRACE(Case.Output);
    ExpectSameAsTool(Case.Args, Case.Output);
  }
}

TEST_F(FFTranscodeTest, Encode_GivesSameOutputAsTool_ForTheSameArguments) {
  const std::string Clip = ShortMp4Fixture();
  // Between them the cases change the bit rate, frame rate, picture size, sample rate and channel
  // count, so equal packet counts also depend on the conversions before the encoder. -an and -vn
  // leave a single stream to compare.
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
  // The sample goes to the current folder, so a shell changes to Dir first. exec replaces the
  // shell with the program, whose exit code then comes back directly; the single quotes keep
  // blanks in the paths together.
  const TProcessResult R =
      RunProcess({"sh", "-c", "cd '" + Dir + "' && exec '" + Transcoder + "'"});
  ASSERT_EQ(R.ExitCode, 0) << R.Errors;
  const TProbe Sample = Probe(Dir + "/sample.mp4");
  // Probe keeps ffprobe's stream order, so this also requires video to come before audio.
  EXPECT_EQ(Sample.Types, (std::vector<std::string>{"video", "audio"}));
  EXPECT_NEAR(Sample.Duration, 10.0, 0.1);
}

TEST_F(FFTranscodeTest, Parallel_RunsEveryTaskToItsOutput_WithTasksSeparatedByDashes) {
  const std::string Input = TestMp4Fixture(1);
  // Three tasks are given against a limit of two. Only the first has -re, which holds its copy to
  // about the clip's one second, and each task keeps a different set of streams so that a mixed-up
  // output would show.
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
  // Searches for the text instead of comparing the whole output, because csv also encloses such a
  // field in quotes and ends the line.
  EXPECT_NE(Tag.Output.find("a \"\"quoted\"\" title with \\ blanks\\"), std::string::npos)
      << Tag.Output; // csv doubles the quotes
}

TEST_F(FFTranscodeTest, Failure_GivesErrorTextAndNonZeroExit) {
  const std::string Input = TestMp4Fixture(1);
  // The cases fail at different points: an unknown option, an input that can't be opened, a
  // missing output, a bad value of the program's own option and an unknown encoder. Text is only a
  // fragment that the message must contain.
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

// The task's error line names the cause as the tool does: the filter, the
// option and value, the codec the container refuses, the reason of a graph.
TEST_F(FFTranscodeTest, Failure_NamesTheCause_InItsErrorLine) {
  const std::string Input = ShortMp4Fixture();
  // Several texts in one case stand for the general line and the reason below it; all must appear.
  // Cases that write to "-f null -" need no output file.
  const struct {
    std::vector<std::string> Args;
    std::vector<std::string> Texts;
  } Cases[] = {
      {{"-i", Input, "-vf", "nosuchfilter", "-f", "null", "-"},
       {"No such filter: 'nosuchfilter'"}},
      {{"-i", Input, "-c:v", "libx264", "-crf", "abc", "-f", "null", "-"},
       {"Error setting option crf to value abc"}},
      {{"-i", Input, "-c:a", "pcm_s16le", Dir + "/pcm.mp4"},
       {"Could not write header for output file #0",
        "codec pcm_s16le in stream #1, codec not currently supported in container"}},
      {{"-i", Input, "-vf", "split", "-f", "null", "-"},
       {"Error initializing a simple filtergraph between streams 0:0->0:0",
        "was expected to have exactly 1 input and 1 output"}},
      {{"-i", Input, "-vf", "crop=10000:10000", "-f", "null", "-"},
       {"Error configuring filter graph #0 \"crop=10000:10000\"",
        "Invalid too big or non positive size for width '10000' or height '10000'"}},
      {{"-sseof", "1", "-i", Input, "-f", "null", "-"}, {"-sseof value must be negative"}},
      {{"-i", Input, "-copyinkf:x", "-f", "null", "-"},
       {"Invalid stream specifier \"x\" in option -copyinkf:x"}},
      {{"-i", Input, "-fps_mode", "bogus", "-f", "null", "-"},
       {"Invalid value bogus specified for fps_mode of #0:0."}},
      {{"-i", Input, "-filter_threads", "-1", "-f", "null", "-"},
       {"The value for \"filter_threads\" was \"-1\" which is not within 0 - 1024"}},
      {{"-i", Input, "-c", "copy", Dir + "/twice.mkv", "-c", "copy", Dir + "/twice.mkv"},
       {"Output file #1 (" + Dir + "/twice.mkv) is already output file #0 of this task"}},
  };
  for (const auto &Case : Cases) {
    // Quiet: only the program's own error line and what follows it.
    std::vector<std::string> Args = {"-v", "quiet"};
    // The quiet level goes in front, as a global option ahead of the first input.
    Args.insert(Args.end(), Case.Args.begin(), Case.Args.end());
    const TProcessResult R = RunTranscoder(Args);
    EXPECT_EQ(R.ExitCode, 1) << R.Errors;
    const size_t Line = R.Errors.find("fftranscode: ");
    // Must stop here: Line is the start of the searches below, and from npos each of them would
    // fail and hide the real cause.
    ASSERT_NE(Line, std::string::npos) << R.Errors;
    for (const std::string &Text : Case.Texts)
      EXPECT_NE(R.Errors.find(Text, Line), std::string::npos) << Text << "\n" << R.Errors;
  }
}

// The log as the tool shows it: the libraries' lines at the chosen level,
// the summaries at info, nothing but the final line with -v error.
TEST_F(FFTranscodeTest, Log_FollowsLogLevel_LikeTheTool) {
  const std::string Input = ShortMp4Fixture();
  const std::vector<std::string> Job = {"-i", Input, "-c:v", "mpeg4", "-c:a", "aac",
                                        Dir + "/log.mkv"};
  // Puts the options under test before the same job and returns the error text. It uses EXPECT
  // because ASSERT can't be used in a function that returns a value. Each call writes the same
  // log.mkv, so later runs also need an existing output to be accepted.
  auto Run = [&](std::vector<std::string> AFront) {
    AFront.insert(AFront.end(), Job.begin(), Job.end());
    const TProcessResult R = RunTranscoder(AFront);
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    return R.Errors;
  };
  const std::string Info = Run({});
  for (const char *Text : {"fftranscode on libavutil", "Input #0, ", "Output #0, matroska",
                           "Stream mapping:", "video:", "muxing overhead", "task 0: size="})
    EXPECT_NE(Info.find(Text), std::string::npos) << Text << "\n" << Info;
  // No time stamps or thread ids of the logger.
  EXPECT_EQ(Info.find("]* "), std::string::npos) << Info;

  const std::string Hidden = Run({"-hide_banner", "-nostats"});
  EXPECT_EQ(Hidden.find("fftranscode on libavutil"), std::string::npos) << Hidden;
  EXPECT_EQ(Hidden.find("task 0: size="), std::string::npos) << Hidden;
  // The mapping summary must survive: the two options hide the banner and the progress line
  // without lowering the log level.
  EXPECT_NE(Hidden.find("Stream mapping:"), std::string::npos) << Hidden;

  // Verbose lines of the libraries (the decoder's, the filters') show only
  // at verbose.
  const std::string Verbose = Run({"-loglevel", "verbose"});
  const char *VerboseLine = "Reinit context to";
  // This check gives the next one its meaning: the job does produce the line, so its absence at
  // the default level is due to the level.
  EXPECT_NE(Verbose.find(VerboseLine), std::string::npos) << Verbose;
  EXPECT_EQ(Info.find(VerboseLine), std::string::npos) << Info;

  const std::string Errors = Run({"-v", "error"});
  // rfind with position 0 tests only the beginning of the text, so nothing may come before the
  // final progress line.
  EXPECT_EQ(Errors.rfind("task 0: size=", 0), 0u) << Errors;
  // The first line break being the last character means exactly one line. For empty text both
  // sides would be npos, since 0 - 1 wraps around, so the check above is needed too.
  EXPECT_EQ(Errors.find('\n'), Errors.size() - 1) << Errors;
}

} // namespace
} // namespace ostrelix::test
