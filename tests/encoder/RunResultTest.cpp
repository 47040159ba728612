// What a run reports when it ends: a run whose filter fails part-way is not
// finished, carries the filter's error text to the terminate event and to
// fftranscode's exit, and still ends its output, so the frames written
// before the failure are in a readable file; a run ended by a limit is
// finished.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EncoderTestSupport.h"

namespace ostrelix::test {
namespace {

const std::string Transcoder = std::string(OSTRELIX_BINARY_DIR) + "/fftranscode";

// Frames of the first video stream, counted by decoding (-1: unreadable).
long CountVideoFrames(const std::string &APath) {
  const TProcessResult R =
      RunProcess({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                  "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", APath});
  if (R.ExitCode != 0 || R.Output.empty())
    return -1;
  return std::atol(R.Output.c_str());
}

// A size that scale can never allocate from frame 20 on (64x64 before).
const char *const GrowAtFrame20 = "scale=w='if(gte(n\\,20)\\,70000\\,64)':"
                                  "h='if(gte(n\\,20)\\,70000\\,64)':eval=frame";

struct TRunCase {
  const char *Name;
  std::string InputOptions;
  std::string Input;
  std::string OutputOptions;
  const char *Output;
  bool Finished;
  long Frames;
};

std::vector<TRunCase> RunCases() {
  const std::string Red = "color=c=red:s=64x64:r=25:d=3";
  return {
      // The colour source inside the complex graph fails in the main loop.
      {"complex_graph_fails", "-f lavfi", "color=c=blue:s=64x64:r=25:d=3",
       std::string("-filter_complex \"") + Red + "," + GrowAtFrame20 +
           "[v]\" -map [v] -c:v mpeg4",
       "complex.mp4", false, 20},
      // A simple graph fails while decoded frames are pushed into it.
      {"simple_graph_fails", "-f lavfi", Red,
       std::string("-vf \"") + GrowAtFrame20 + "\" -c:v mpeg4", "simple.mp4", false, 20},
      // A limit ends a run normally.
      {"frame_limit", "-f lavfi", Red, "-frames:v 30 -c:v mpeg4", "limit.mp4", true, 30},
  };
}

class RunResultTest : public ::testing::Test {
protected:
  void SetUp() override {
    LoadEncoderLibraries();
    Dir = MakeTempFolder("run_result");
  }
  std::string Dir;
};

TEST_F(RunResultTest, Terminate_ReportsFilterFailureAndEndsFile_WhenFilterFailsPartWay) {
  for (const TRunCase &Case : RunCases()) {
    SCOPED_TRACE(Case.Name);
    const std::string Path = Dir + "/enc_" + Case.Output;
    TFFEncoder Encoder;
    TRunRecorder Run;
    Run.Attach(Encoder);
    ASSERT_EQ(Encoder.AddTask(Case.Input, Case.InputOptions), 0) << Encoder.LastErrMsg();
    ASSERT_EQ(Encoder.SetOutput(0, Path, Case.OutputOptions), 0) << Encoder.LastErrMsg();
    Encoder.Start(1);
    Run.WaitForFinal();
    const std::vector<TTerminateInfo> List = Run.TerminateList();
    ASSERT_EQ(List.size(), 2u);
    EXPECT_EQ(List[0].Finished, Case.Finished);
    EXPECT_EQ(List[0].Exception, !Case.Finished);
    if (!Case.Finished) {
      EXPECT_EQ(List[0].ExceptionMsg, "Error while filtering: Cannot allocate memory");
    }
    EXPECT_EQ(CountVideoFrames(Path), Case.Frames);
  }
}

TEST_F(RunResultTest, FFTranscode_ExitsWithFilterText_WhenFilterFailsPartWay) {
  for (const TRunCase &Case : RunCases()) {
    SCOPED_TRACE(Case.Name);
    const std::string Path = Dir + "/tool_" + Case.Output;
    // The shell splits the option texts as the option parser does (no
    // globbing: "[v]" is a pad label).
    const std::string Command = "set -f; " + Transcoder + " " + Case.InputOptions + " -i " + Case.Input + " " +
                                Case.OutputOptions + " -y " + Path;
    const TProcessResult R = RunProcess({"sh", "-c", Command});
    EXPECT_EQ(R.ExitCode, Case.Finished ? 0 : 1) << R.Errors;
    if (!Case.Finished) {
      EXPECT_NE(R.Errors.find("task 0: Error while filtering: Cannot allocate memory"),
                std::string::npos)
          << R.Errors;
    }
    EXPECT_EQ(CountVideoFrames(Path), Case.Frames);
  }
}

} // namespace
} // namespace ostrelix::test
