// Runs over inputs damaged in the middle: decoding goes on past the damage
// with the decoder's errors logged and counted in the final statistics, or
// the run fails with the error-rate message when -max_error_rate allows
// fewer errors than there were; -xerror on a stream without pictures;
// empty packets that must not end decoding.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "TranscoderFixtures.h"
#include "TranscoderTestSupport.h"

namespace ostrelix::test {
namespace {

// ASource with every fifth byte of 2000 bytes from its middle inverted.
std::string DamagedFixture(const std::string &ASource, const std::string &AName) {
  const std::string Path = FixturePath(AName);
  if (access(Path.c_str(), R_OK) == 0)
    return Path;
  std::string Data = ReadFile(ASource);
  for (size_t I = Data.size() / 2; I < Data.size() / 2 + 2000 && I < Data.size(); I += 5)
    Data[I] = static_cast<char>(~Data[I]);
  const std::string Temp = Path + ".tmp-" + std::to_string(getpid());
  WriteFile(Temp, Data);
  std::rename(Temp.c_str(), Path.c_str());
  return Path;
}

std::string DamagedAudioFixture() {
  return DamagedFixture(AudioOnlyFixture(), "tr_damaged_audio.m4a");
}

std::string DamagedMp4Fixture() {
  return DamagedFixture(ShortMp4Fixture(), "tr_damaged_av.mp4");
}

double ProbeDuration(const std::string &APath) {
  const TProcessResult R = RunProcess(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", APath});
  return R.Output.empty() ? -1 : std::atof(R.Output.c_str());
}

// Opens AInput and the output AOutput with its options on AEngine.
void OpenFiles(TCustomFFmpeg &AEngine, const std::string &AInput, const std::string &AOutputOptions,
               const std::string &AOutput) {
  TPerFileOptions o;
  AEngine.InitPerFileOptions(o);
  EXPECT_GE(AEngine.OpenInputFile(o, "", "", AInput), 0) << AEngine.LastErrMsg();
  AEngine.FreePerFileOptions(o);
  AEngine.InitPerFileOptions(o);
  EXPECT_GE(AEngine.OpenOutputFile(o, AOutputOptions, "", AOutput), 0) << AEngine.LastErrMsg();
  AEngine.FreePerFileOptions(o);
}

struct TDamageCase {
  const char *Name;
  std::string (*Fixture)();
  const char *OutputOptions;
  const char *Output;
  bool Finishes;
  // Finishing runs: the shortest output that shows decoding went on.
  double MinDuration;
};
void PrintTo(const TDamageCase &ACase, std::ostream *AStream) {
  *AStream << ACase.Name;
}

class DecodeErrorTest : public ::testing::TestWithParam<TDamageCase> {
protected:
  static void SetUpTestSuite() { LoadEngineLibraries(); }
};

TEST_P(DecodeErrorTest, Run_DecodesPastTheDamageOrFailsOnTheRate_WhenInputIsDamaged) {
  const TDamageCase &Case = GetParam();
  TLogRecorder Log;
  const std::string Output = MakeTempFolder("damage") + "/" + Case.Output;
  TCustomFFmpeg Engine;
  OpenFiles(Engine, Case.Fixture(), Case.OutputOptions, Output);
  Engine.StartConvert(false);

  EXPECT_GE(Log.Count("Error while decoding stream #0:", llError), 1);
  const std::string Statistics = Log.Find("frames successfully decoded, ");
  EXPECT_NE(Statistics, "");
  EXPECT_EQ(Statistics.find(", 0 decoding errors"), std::string::npos) << Statistics;
  if (Case.Finishes) {
    EXPECT_TRUE(Engine.Finished()) << Engine.FatalMessage();
    EXPECT_FALSE(Engine.FatalException()) << Engine.FatalMessage();
    EXPECT_GE(ProbeDuration(Output), Case.MinDuration);
  } else {
    EXPECT_FALSE(Engine.Finished());
    EXPECT_TRUE(Engine.FatalException());
    EXPECT_EQ(Engine.FatalMessage().rfind("Decoding error rate ", 0), 0u) << Engine.FatalMessage();
    EXPECT_NE(Engine.FatalMessage().find("is above -max_error_rate 0.00"), std::string::npos)
        << Engine.FatalMessage();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DecodeErrorTest,
    ::testing::Values(
        TDamageCase{"Audio", DamagedAudioFixture, "-c:a pcm_s16le", "audio.wav", true, 1.8},
        TDamageCase{"VideoAndAudio", DamagedMp4Fixture, "-c:v mpeg4 -c:a aac", "av.mp4", true,
                    1.8},
        TDamageCase{"AudioBeyondRate", DamagedAudioFixture, "-max_error_rate 0 -c:a pcm_s16le",
                    "strict.wav", false, 0}),
    [](const auto &AInfo) { return std::string(AInfo.param.Name); });

// An engine whose packets the test hands over itself.
class TFeedingEngine : public TCustomFFmpeg {
public:
  using TCustomFFmpeg::PrepareTranscode;
  using TCustomFFmpeg::ProcessInputPacket;
};

// Feeds every packet of ShortMp4Fixture to its decoder, each tenth packet of
// a stream followed by an empty one when AWithEmpty; the frames decoded per
// stream after the drain.
std::vector<int64_t> DecodeWithEmptyPackets(bool AWithEmpty) {
  const std::string Output = MakeTempFolder("empty") + "/out.mkv";
  TFeedingEngine Engine;
  OpenFiles(Engine, ShortMp4Fixture(), "-c:v mpeg4 -c:a aac", Output);
  EXPECT_TRUE(Engine.PrepareTranscode()) << Engine.LastErrMsg();

  int64_t Packets[2] = {0, 0};
  TPacketPtr Packet(av_packet_alloc());
  TPacketPtr Empty(av_packet_alloc());
  while (av_read_frame(Engine.Finput_files[0]->ctx.get(), Packet.get()) >= 0) {
    TInputStream &Stream = *Engine.Finput_streams[Packet->stream_index];
    Engine.ProcessInputPacket(Stream, Packet.get(), false);
    if (AWithEmpty && ++Packets[Packet->stream_index] % 10 == 0)
      Engine.ProcessInputPacket(Stream, Empty.get(), false);
    av_packet_unref(Packet.get());
  }
  std::vector<int64_t> Frames;
  for (int I = 0; I < 2; ++I) {
    TInputStream &Stream = *Engine.Finput_streams[I];
    while (Engine.ProcessInputPacket(Stream, nullptr, false)) {
    }
    Frames.push_back(Stream.frames_decoded);
  }
  Engine.Cleanup();
  return Frames;
}

// An application's demuxer may deliver a packet without data; the decoders
// must not take it for the end of the input and stop taking packets.
TEST(EmptyPacketTest, ProcessInputPacket_KeepsDecoding_WhenAPacketIsEmpty) {
  LoadEngineLibraries();
  const std::vector<int64_t> Plain = DecodeWithEmptyPackets(false);
  EXPECT_EQ(Plain[0], 50);
  EXPECT_GT(Plain[1], 80);
  EXPECT_EQ(DecodeWithEmptyPackets(true), Plain);
}

class ExitOnErrorTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { LoadEngineLibraries(); }
};

// -xerror checks decoded pictures for damage; subtitles have none to check.
TEST_F(ExitOnErrorTest, Run_EncodesTheSubtitles_WhenExitOnErrorIsSet) {
  const std::string Output = MakeTempFolder("xerror") + "/subs.mp4";
  TCustomFFmpeg Engine;
  OpenFiles(Engine, SubtitleTextFixture(), "-xerror -c:s mov_text", Output);
  Engine.StartConvert(false);
  EXPECT_TRUE(Engine.Finished()) << Engine.FatalMessage();
  const TProcessResult Probe =
      RunProcess({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                  "stream=codec_name,nb_read_packets", "-of", "csv=p=0", Output});
  EXPECT_EQ(Probe.Output, "mov_text,2\n");
}

} // namespace
} // namespace ostrelix::test
