// The ffinfo tool run as a process: information text, raw PCM, a picture as
// a .bmp file, and its errors. The tool is built by the examples (the full
// build); the tests say so when it is missing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "DecoderFixtures.h"
#include "TestSupport.h"

namespace ostrelix {
namespace {

using test::AVFixture;
using test::FixturePath;
using test::Psnr;
using test::ReadFile;
using test::RunProcess;
using test::ToolOutput;
using test::WavFixture;

const std::string Tool = std::string(OSTRELIX_BINARY_DIR) + "/ffinfo";

// The argument list is taken by value, so the program path can be put in front without changing
// the caller's list; the process helper gets the program as its first element.
test::TProcessResult RunTool(std::vector<std::string> AArgs) {
  AArgs.insert(AArgs.begin(), Tool);
  return RunProcess(AArgs);
}

class FFInfoTest : public ::testing::Test {
protected:
  // A fatal assertion in SetUp makes gtest skip the test body, so a missing tool gives this one
  // message instead of a string of misleading failures.
  void SetUp() override {
    ASSERT_FALSE(ReadFile(Tool).empty()) << Tool << " is missing: build the ffinfo target";
  }
};

// Reads a little-endian number from its highest byte down. Width 320 is stored as 40 01 00 00 in
// hex: V becomes 0, 0, 1, then 1 * 256 + 64 = 320. The cast stops a signed char of 0x80 or more
// from setting the upper bits. Nothing checks the range, so callers test the size first; ABytes is
// at most 4.
uint32_t LE(const std::string &AData, size_t AOffset, int ABytes) {
  uint32_t V = 0;
  for (int I = ABytes - 1; I >= 0; --I)
    V = (V << 8) | static_cast<uint8_t>(AData[AOffset + I]);
  return V;
}

TEST_F(FFInfoTest, Run_PrintsInformationText_WhenGivenAFile) {
  const test::TProcessResult R = RunTool({AVFixture()});
  EXPECT_EQ(R.ExitCode, 0) << R.Errors;
  EXPECT_NE(R.Output.find("Duration: 00:00:03.00"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("Stream #0"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("Stream #1"), std::string::npos) << R.Output;
}

TEST_F(FFInfoTest, Run_FailsWithMessage_WhenArgumentsOrInputAreWrong) {
  const std::string Missing = FixturePath("ffinfo_missing.mp4");
  const struct {
    std::vector<std::string> Args;
    std::string Message;
  } Cases[] = {
      {{}, "usage: ffinfo"},
      {{Missing}, Missing + ": No such file or directory"},
      {{AVFixture(), "-f", "no_such_format"}, "Unknown input format: no_such_format"},
      {{AVFixture(), "-frame", "1000"}, "-frame and -bmp go together"},
      {{AVFixture(), "-pcm"}, "missing value for -pcm"},
      {{AVFixture(), "-pcm", "/dev/null", "-ar", "fast"}, "invalid value \"fast\" for -ar"},
      {{AVFixture(), "-pcm", "/dev/null", "-ac", "1000000"},
       "Invalid audio channel count 1000000: 1 to 64 channels can be converted."},
      {{AVFixture(), "-pcm", FixturePath("no_such_folder/out.pcm")}, "No such file or directory"},
      {{WavFixture(), "-frame", "0", "-bmp", FixturePath("ffinfo_novideo.bmp")},
       "no video stream."},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Message);
    const test::TProcessResult R = RunTool(C.Args);
    EXPECT_EQ(R.ExitCode, 1) << R.Errors;
    EXPECT_NE(R.Errors.find(C.Message), std::string::npos) << R.Errors;
    // A sanitizer ends the process with 1 too: a refusal shows no report.
    EXPECT_EQ(R.Errors.find("Sanitizer"), std::string::npos) << R.Errors;
  }
}

TEST_F(FFInfoTest, Run_WritesPcm_InTheRequestedLayout) {
  const std::string Out = test::MakeTempFolder("ffinfo_pcm") + "/out.pcm";
  // Already 44100 Hz s16 stereo: the very samples of the source.
  test::TProcessResult R = RunTool({WavFixture(), "-pcm", Out});
  ASSERT_EQ(R.ExitCode, 0) << R.Errors;
  // Stream copy hands over the WAV's samples undecoded, so equality here means the tool changed no
  // byte.
  EXPECT_TRUE(ReadFile(Out) == ToolOutput({"-i", WavFixture(), "-c:a", "copy", "-f", "s16le"}));

  R = RunTool({WavFixture(), "-pcm", Out, "-ar", "22050", "-ac", "1"});
  ASSERT_EQ(R.ExitCode, 0) << R.Errors;
  const size_t Expected =
      ToolOutput({"-i", WavFixture(), "-ar", "22050", "-ac", "1", "-f", "s16le"}).size();
  // Only the length is compared after resampling. 2048 bytes are 1024 mono samples, about 46 ms at
  // 22050 Hz.
  EXPECT_NEAR(double(ReadFile(Out).size()), double(Expected), 2048.0);
  EXPECT_EQ(ReadFile(Out).size() % 2, 0u);
}

TEST_F(FFInfoTest, Run_WritesBitmapOfThePicture_WhenFrameTimeIsGiven) {
  const std::string Out = test::MakeTempFolder("ffinfo_bmp") + "/frame.bmp";
  // Between two key frames: the tool decodes on to the picture at the time.
  const test::TProcessResult R = RunTool({AVFixture(), "-frame", "2400000", "-bmp", Out});
  ASSERT_EQ(R.ExitCode, 0) << R.Errors;
  const std::string Bmp = ReadFile(Out);
  // 54 bytes are the 14-byte file header and the 40-byte info header, which the reads below rely
  // on.
  ASSERT_GT(Bmp.size(), 54u);
  ASSERT_EQ(Bmp.substr(0, 2), "BM");
  ASSERT_EQ(LE(Bmp, 18, 4), 320u);
  // A positive height also means bottom-up rows; a top-down bitmap stores it negative and would
  // fail here.
  ASSERT_EQ(LE(Bmp, 22, 4), 240u);
  ASSERT_EQ(LE(Bmp, 28, 2), 24u);
  const size_t Offset = LE(Bmp, 10, 4);
  // 960 bytes is already a multiple of 4, so the rows have no padding. Another width could need
  // some.
  const size_t Row = 320 * 3;
  ASSERT_GE(Bmp.size(), Offset + Row * 240);

  // The same moment in seconds: 2.4 here, 2400000 microseconds for the tool.
  const std::string Expected = ToolOutput(
      {"-ss", "2.4", "-i", AVFixture(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgr24"});
  // The comparison below gets a single length, so both pictures must have the same size.
  ASSERT_EQ(Expected.size(), Row * 240);
  std::vector<uint8_t> Ours;
  // Builds a top-down copy to match ffmpeg's raw output: row 0 comes from file row 239, at Offset
  // + 229440.
  for (int Y = 0; Y < 240; ++Y) {
    // Bottom-up rows.
    const size_t Start = Offset + (239 - Y) * Row;
    Ours.insert(Ours.end(), Bmp.begin() + Start, Bmp.begin() + Start + Row);
  }
  // Above 40 dB the mean squared error is below about 6.5, which leaves room for rounding in the
  // colour conversion but not for another picture or swapped channels.
  EXPECT_GT(Psnr(Ours.data(), reinterpret_cast<const uint8_t *>(Expected.data()), Ours.size()),
            40.0);
}

} // namespace
} // namespace ostrelix
