// Whole runs of the engine that copy streams without decoding: what the
// output files hold (read back by ffprobe), trimming, looping, the automatic
// bitstream filter of MPEG-TS, the mapping dump and final statistics in the
// log, stopping in the middle, damaged inputs, failing outputs and two
// engines running at once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TranscoderFixtures.h"
#include "TranscoderTestSupport.h"
#include "platform/Streams.h"

namespace ostrelix::test {
namespace {

// 4 s of Matroska: H.264 320x240 at 25 fps with a key frame every second,
// AAC 44.1 kHz stereo.
std::string CopyMkvFixture() {
  // At 25 fps, "-g 25" puts key frames at 0, 1, 2 and 3 s, and 4 s of video make 100 packets. The
  // trimming test needs the key frame at 1 s, because a copy cannot start a decodable picture
  // anywhere else. Changing the length or the key frame distance shifts what the tests below
  // expect.
  return MakeFixture("tr_copy.mkv",
                     {"-f",       "lavfi",     "-i",   "testsrc2=size=320x240:rate=25",
                      "-f",       "lavfi",     "-i",   "sine=frequency=440:sample_rate=44100",
                      "-t",       "4",         "-c:v", "libx264",
                      "-preset",  "ultrafast", "-g",   "25",
                      "-pix_fmt", "yuv420p",   "-c:a", "aac",
                      "-ac",      "2"});
}

// The fixture cut in the middle of its data.
std::string TruncatedMkvFixture() {
  const std::string Path = FixturePath("tr_copy_cut.mkv");
  if (access(Path.c_str(), R_OK) != 0) {
    const std::string Whole = ReadFile(CopyMkvFixture());
    // The cut is by bytes, so the Matroska header and the first clusters at the front survive and
    // the file still opens. The half goes to another name first: if the process dies while
    // writing, no short file is left at Path for the access check to accept in later runs.
    WriteFile(Path + ".tmp", Whole.substr(0, Whole.size() / 2));
    std::rename((Path + ".tmp").c_str(), Path.c_str());
  }
  return Path;
}

// One stream as ffprobe lists it. Packets is -1 when ffprobe printed no count, which keeps
// "unknown" apart from a stream that really holds 0 packets.
struct TProbedStream {
  std::string Type;
  std::string Codec;
  long Packets = 0;
};

// Returns one entry per stream in file order, or an empty vector when ffprobe prints nothing.
// "-count_packets" makes ffprobe read the file to its end, so the counts come from the packets
// present and not from header fields.
std::vector<TProbedStream> ProbeStreams(const std::string &APath) {
  const TProcessResult R = RunProcess({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                       "stream=codec_type,codec_name,nb_read_packets", "-of",
                                       "compact=p=0:nk=1", APath});
  std::vector<TProbedStream> Result;
  std::istringstream Lines(R.Output);
  for (std::string Line; std::getline(Lines, Line);) {
    std::istringstream Fields(Line);
    TProbedStream S;
    std::string Packets;
    // ffprobe prints the fields in its own order, codec name before codec type, whatever order
    // "-show_entries" asks for. With "nk=1" the keys are dropped, so position alone tells the
    // fields apart: "h264|video|100" gives Codec "h264", Type "video", Packets 100.
    std::getline(Fields, S.Codec, '|');
    std::getline(Fields, S.Type, '|');
    std::getline(Fields, Packets, '|');
    S.Packets = Packets.empty() ? -1 : std::stol(Packets);
    Result.push_back(S);
  }
  return Result;
}

// Gives the container's duration in seconds, or -1 when ffprobe printed nothing. Text that is not
// a number becomes 0 through std::atof, so a check for a duration above 0 catches both cases.
double ProbeDuration(const std::string &APath) {
  const TProcessResult R = RunProcess(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", APath});
  return R.Output.empty() ? -1 : std::atof(R.Output.c_str());
}

// Presentation times of the video packets in file order.
std::vector<double> ProbeVideoPacketTimes(const std::string &APath) {
  // The field read is dts_time, the decoding time. Decoding times rise in file order even where
  // B-frames make presentation times jump back and forth, which is what the strict order check of
  // the looping test relies on.
  const TProcessResult R =
      RunProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                  "packet=dts_time", "-of", "csv=p=0", APath});
  std::vector<double> Times;
  std::istringstream Lines(R.Output);
  for (std::string Line; std::getline(Lines, Line);)
    if (!Line.empty())
      Times.push_back(std::atof(Line.c_str()));
  return Times;
}

// A stream that accepts ALimit bytes and then refuses every write.
class TFailingStream : public TMemoryStream {
public:
  explicit TFailingStream(int64_t ALimit) : FLimit(ALimit) {}
  int64_t Write(const void *ABuffer, int64_t ACount) override {
    // A write is taken whole or not at all, never in part. With a limit of 8192 and 8000 bytes
    // held, 188 more are accepted (8188), and the next 188 are refused because 8376 is over the
    // limit.
    if (Size() + ACount > FLimit)
      return 0;
    return TMemoryStream::Write(ABuffer, ACount);
  }

private:
  int64_t FLimit;
};

// Adds nothing to TCustomFFmpeg, so these tests go through the base class's own transcoding,
// unlike TSteppingEngine, which replaces TranscodeInit and Transcode.
class TCopyEngine : public TCustomFFmpeg {};

// Engines are locals of the test bodies while Log is a member, so Log is listening before an
// engine exists and resets the logger only after the engine is gone. Keep that order when moving
// an engine into the fixture.
class StreamCopyTest : public ::testing::Test {
protected:
  // GoogleTest calls this once per suite, and CopyRefusalTest inherits it, so one process running
  // both suites loads the libraries twice in a row.
  static void SetUpTestSuite() { LoadEngineLibraries(); }
  void SetUp() override { Folder = MakeTempFolder("copy"); }

  // Opens the files but does not start the run, which leaves room to install hooks or to choose a
  // background start. AOutputOptions applies to each output alike. Being static, it knows nothing
  // of Folder, so outputs must be full paths or stream names.
  static std::unique_ptr<TCopyEngine> MakeEngine(const std::string &AInput,
                                                 const std::string &AInputOptions,
                                                 const std::string &AOutputOptions,
                                                 const std::vector<std::string> &AOutputs) {
    auto Engine = std::make_unique<TCopyEngine>();
    TPerFileOptions o;
    Engine->InitPerFileOptions(o);
    const int In = Engine->OpenInputFile(o, AInputOptions, "", AInput);
    // The options are released before the result is checked, so this happens after a failed open
    // too, and the same variable can then be initialised again for the next file.
    Engine->FreePerFileOptions(o);
    // EXPECT and not ASSERT, because ASSERT macros need a function that returns void. After a
    // failed open the test therefore goes on with an engine that lacks the file.
    EXPECT_GE(In, 0) << Engine->LastErrMsg();
    for (const std::string &Output : AOutputs) {
      Engine->InitPerFileOptions(o);
      const int Out = Engine->OpenOutputFile(o, AOutputOptions, "", Output);
      Engine->FreePerFileOptions(o);
      EXPECT_GE(Out, 0) << Engine->LastErrMsg();
    }
    return Engine;
  }
  // Runs in the foreground: the tests read the output file as soon as this returns. Use MakeEngine
  // with StartConvert(true) where something must happen during the run.
  std::unique_ptr<TCopyEngine> Run(const std::string &AInput, const std::string &AInputOptions,
                                   const std::string &AOutputOptions, const std::string &AOutput) {
    auto Engine = MakeEngine(AInput, AInputOptions, AOutputOptions, {AOutput});
    Engine->StartConvert(false);
    return Engine;
  }
  std::string Out(const std::string &AName) const { return Folder + "/" + AName; }

  TLogRecorder Log;
  std::string Folder;
};

// Looks at the first stream of the type only. A missing type gives -1, so it does not pass for a
// stream with 0 packets.
long PacketsOfType(const std::vector<TProbedStream> &AStreams, const std::string &AType) {
  for (const auto &S : AStreams)
    if (S.Type == AType)
      return S.Packets;
  return -1;
}

// ---- Whole files ------------------------------------------------------------------------

TEST_F(StreamCopyTest, StartConvert_KeepsStreamsPacketsAndDuration_WhenCopyingMkvToMp4) {
  const std::string Input = CopyMkvFixture();
  auto Engine = Run(Input, "", "-c copy", Out("copy.mp4"));
  EXPECT_TRUE(Engine->Finished()) << Engine->FatalMessage();
  EXPECT_FALSE(Engine->FatalException());
  const auto In = ProbeStreams(Input);
  const auto Copy = ProbeStreams(Out("copy.mp4"));
  // Stops the test here if a stream was lost or added, since the counts below would then compare
  // unrelated streams.
  ASSERT_EQ(Copy.size(), In.size());
  EXPECT_EQ(PacketsOfType(Copy, "video"), PacketsOfType(In, "video"));
  EXPECT_EQ(PacketsOfType(Copy, "audio"), PacketsOfType(In, "audio"));
  EXPECT_NEAR(ProbeDuration(Out("copy.mp4")), ProbeDuration(Input), 0.1);
}

TEST_F(StreamCopyTest, StartConvert_WritesAboutTwoSeconds_WhenStartAndLengthAreGiven) {
  // "-ss" and "-t" are passed as output options, so they trim what is written and not where
  // reading begins. The range is 1 to 3 s of the 4 s fixture, and its start falls on a key frame.
  auto Engine = Run(CopyMkvFixture(), "", "-ss 1 -t 2 -c copy", Out("cut.mp4"));
  EXPECT_TRUE(Engine->Finished()) << Engine->FatalMessage();
  EXPECT_NEAR(ProbeDuration(Out("cut.mp4")), 2.0, 0.15);
  const auto Times = ProbeVideoPacketTimes(Out("cut.mp4"));
  ASSERT_FALSE(Times.empty());
  EXPECT_NEAR(Times.front(), 0.0, 0.1); // shifted to the cut's start
}

TEST_F(StreamCopyTest, StartConvert_WritesThreePassesWithRisingTimes_WhenInputLoopsTwice) {
  const std::string Input = CopyMkvFixture();
  // "-stream_loop 2" asks for two passes more than the first, hence the factor 3 below: 100 video
  // packets become 300. It is an input option and so goes in the second argument.
  auto Engine = Run(Input, "-stream_loop 2", "-c copy", Out("loop.mkv"));
  EXPECT_TRUE(Engine->Finished()) << Engine->FatalMessage();
  EXPECT_NEAR(ProbeDuration(Out("loop.mkv")), 3 * ProbeDuration(Input), 0.2);
  const auto Times = ProbeVideoPacketTimes(Out("loop.mkv"));
  EXPECT_EQ(static_cast<long>(Times.size()), 3 * PacketsOfType(ProbeStreams(Input), "video"));
  // The times of a later pass must be moved on by the length of the passes before it. Without
  // that, packet 100 would fall back to about 0 s after packet 99 at about 3.96 s, and this loop
  // would stop there.
  for (size_t I = 1; I < Times.size(); ++I)
    ASSERT_GT(Times[I], Times[I - 1]) << "packet " << I;
}

TEST_F(StreamCopyTest, StartConvert_WritesAudioOnly_WhenAudioIsMappedToM4a) {
  const std::string Input = CopyMkvFixture();
  auto Engine = Run(Input, "", "-map 0:a -c copy", Out("audio.m4a"));
  EXPECT_TRUE(Engine->Finished()) << Engine->FatalMessage();
  const auto Copy = ProbeStreams(Out("audio.m4a"));
  // Must be an ASSERT: Copy[0] is read next and would not exist if ffprobe found no stream.
  ASSERT_EQ(Copy.size(), 1u);
  EXPECT_EQ(Copy[0].Codec, "aac");
  EXPECT_EQ(Copy[0].Packets, PacketsOfType(ProbeStreams(Input), "audio"));
}

TEST_F(StreamCopyTest, StartConvert_WritesAnnexBThatDecodes_WhenMp4H264GoesToMpegts) {
  const std::string Input = ShortMp4Fixture();
  // MP4 keeps H.264 as length-prefixed units while MPEG-TS needs start codes. No bitstream filter
  // is named in the options, so the engine has to add the conversion by itself.
  auto Engine = Run(Input, "", "-c copy", Out("out.ts"));
  EXPECT_TRUE(Engine->Finished()) << Engine->FatalMessage();
  EXPECT_EQ(PacketsOfType(ProbeStreams(Out("out.ts")), "video"),
            PacketsOfType(ProbeStreams(Input), "video"));
  // Length-prefixed H.264 would make the decoder complain on every frame.
  const TProcessResult Decode =
      RunProcess({"ffmpeg", "-v", "error", "-i", Out("out.ts"), "-f", "null", "-"});
  EXPECT_EQ(Decode.ExitCode, 0);
  EXPECT_EQ(Decode.Errors, "");
  // "%+#1" limits reading to a single packet. ffprobe dumps its data as hex in groups of two
  // bytes, so the four-byte start code 00 00 00 01 appears as "0000 0001".
  const TProcessResult First = RunProcess(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1",
       "-show_entries", "packet=data", "-show_data", "-of", "compact=p=0", Out("out.ts")});
  EXPECT_NE(First.Output.find("0000 0001"), std::string::npos) << First.Output;
}

// ---- Log lines ----------------------------------------------------------------------------

TEST_F(StreamCopyTest, StartConvert_LogsMappingAndFinalLines_WhenCopying) {
  auto Engine = Run(CopyMkvFixture(), "", "-c copy", Out("logged.mkv"));
  EXPECT_TRUE(Engine->Finished()) << Engine->FatalMessage();
  EXPECT_EQ(Log.Count("Stream mapping:", llInfo), 1);
  EXPECT_EQ(Log.Count("  Stream #0:0 -> #0:0 (copy) (Video)", llInfo), 1);
  EXPECT_EQ(Log.Count("  Stream #0:1 -> #0:1 (copy) (Audio)", llInfo), 1);
  EXPECT_EQ(Log.Count("muxing overhead: ", llInfo), 1);
  // Both words must be in the same line. If no line has "video:", Find returns an empty string,
  // the inner search gives npos, and the check fails as well.
  EXPECT_NE(Log.Find("video:").find(" audio:"), std::string::npos);
  // Zero decoded frames shows that the packets were passed on without going through a decoder.
  EXPECT_EQ(Log.Count("0 frames successfully decoded, 0 decoding errors", llInfo), 1);
  EXPECT_EQ(Log.Count("Output file is empty"), 0);
}

TEST_F(StreamCopyTest, StartConvert_LogsEmptyOutput_WhenStartIsBeyondTheInput) {
  // The start lies 6 s past the end of the 4 s input, so no packet is late enough to be written.
  auto Engine = Run(CopyMkvFixture(), "", "-ss 10 -c copy", Out("empty.mkv"));
  EXPECT_EQ(Log.Count("Output file is empty, nothing was encoded (check -ss / -t / -frames "
                      "parameters if used)",
                      llWarning),
            1);
}

// ---- Interrupted and damaged runs ------------------------------------------------------------

TEST_F(StreamCopyTest, Stop_LeavesReadableFileAndNotFinished_WhenCopyIsUnderWay) {
  // MPEG-TS reaches the file as it muxes; paced reading takes 4 s.
  const std::string Output = Out("stopped.ts");
  auto Engine = MakeEngine(CopyMkvFixture(), "-re", "-c copy", {Output});
  // Started in the background, so that this thread can watch the file grow and stop the run
  // halfway.
  Engine->StartConvert(true);
  // Waits at most about 4 s (400 steps of 10 ms) and leaves early once more than 50000 bytes are
  // on disk. Stopping before that could leave too little for ffprobe to read.
  for (int I = 0; I < 400; ++I) {
    struct stat St {};
    if (stat(Output.c_str(), &St) == 0 && St.st_size > 50000)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Engine->Stop(true);
  // The three flags tell the endings apart: a stopped run is terminated, but it is neither
  // finished nor failed.
  EXPECT_TRUE(Engine->Terminated());
  EXPECT_FALSE(Engine->Finished());
  EXPECT_FALSE(Engine->FatalException()) << Engine->FatalMessage();
  const double Duration = ProbeDuration(Output);
  EXPECT_GT(Duration, 0.0);
  // The input lasts 4 s, so a duration under 3.5 s proves that the stop cut the copy short.
  EXPECT_LT(Duration, 3.5);
  EXPECT_GT(PacketsOfType(ProbeStreams(Output), "video"), 0);
}

TEST_F(StreamCopyTest, StartConvert_WritesUpToTheDamage_WhenInputIsTruncated) {
  const std::string Output = Out("cut_input.mkv");
  auto Engine = Run(TruncatedMkvFixture(), "", "-c copy", Output);
  // Checks only that the run ended. Whether a cut input counts as finished is left open here; the
  // packet counts below carry the test.
  EXPECT_TRUE(Engine->Terminated());
  const long Packets = PacketsOfType(ProbeStreams(Output), "video");
  EXPECT_GT(Packets, 0);
  EXPECT_LT(Packets, PacketsOfType(ProbeStreams(CopyMkvFixture()), "video"));
}

TEST_F(StreamCopyTest, StartConvert_WritesEqualFiles_WhenTwoEnginesRunToTheEndAtOnce) {
  const std::string Mkv = CopyMkvFixture();
  const std::string Mp4 = ShortMp4Fixture();
  // The engines get different inputs and opposite containers, so state leaking from one to the
  // other would show up as wrong packet counts.
  auto First = MakeEngine(Mkv, "", "-c copy", {Out("whole_first.mp4")});
  auto Second = MakeEngine(Mp4, "", "-c copy", {Out("whole_second.mkv")});
  First->StartConvert(true);
  Second->StartConvert(true);
  while (!First->Terminated() || !Second->Terminated())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(First->Finished()) << First->FatalMessage();
  EXPECT_TRUE(Second->Finished()) << Second->FatalMessage();
  // The first element spells out std::pair so that the list's element type can be deduced; the
  // second is then converted to it.
  for (const auto &[Output, Input] :
       {std::pair{Out("whole_first.mp4"), Mkv}, {Out("whole_second.mkv"), Mp4}}) {
    const auto In = ProbeStreams(Input);
    const auto Copy = ProbeStreams(Output);
    EXPECT_EQ(PacketsOfType(Copy, "video"), PacketsOfType(In, "video")) << Output;
    EXPECT_EQ(PacketsOfType(Copy, "audio"), PacketsOfType(In, "audio")) << Output;
  }
}

// ---- Failing outputs ----------------------------------------------------------------------------

TEST_F(StreamCopyTest, StartConvert_FailsWithMuxersReason_WhenAHeaderCannotBeWritten) {
  // WAVE holds exactly one audio stream: its header refuses video.
  auto Engine =
      MakeEngine(ShortMp4Fixture(), "", "-map 0:v -c copy", {Out("refused.wav"), Out("kept.mkv")});
  Engine->StartConvert(false);
  EXPECT_FALSE(Engine->Finished());
  EXPECT_TRUE(Engine->FatalException());
  // "#0" is the position in the list given to MakeEngine, so the refused file has to stay first.
  // Its header failure fails the whole run, although the other output is Matroska, which can hold
  // H.264.
  EXPECT_EQ(Log.Count("Could not write header for output file #0", llError), 1);
  // The message joins two parts with "\r\n": the engine's own line, ending in the system text for
  // ENOSYS, and the line the WAVE muxer logged. The comparison is exact, so new wording in the
  // FFmpeg libraries would break it.
  EXPECT_EQ(Engine->FatalMessage(),
            "Could not write header for output file #0 (incorrect codec parameters ?): Function "
            "not implemented\r\n[wav] Codec h264 not supported in WAVE format");
}

TEST_F(StreamCopyTest, StartConvert_CompletesOtherFiles_WhenOneOutputFailsToWrite) {
  // MPEG-TS goes to its I/O as it muxes, so the refusal reaches a packet write.
  TFailingStream Failing(8192);
  // Failing is declared before Engine and so is destroyed after it; the engine writes through this
  // stream and must not outlive it. "-f mpegts" below sets the format without relying on the
  // stream's name.
  const std::string Broken = ApplicationStreamName(&Failing, "broken.ts");
  auto Engine = MakeEngine(CopyMkvFixture(), "", "-c copy -f mpegts", {Broken, Out("whole.ts")});
  Engine->StartConvert(false);
  EXPECT_FALSE(Engine->Finished());
  EXPECT_TRUE(Engine->FatalException());
  // At least one, because the failure may be logged for more than one packet.
  EXPECT_GE(Log.Count("av_interleaved_write_frame()", llError), 1);
  // The healthy output must hold the full packet counts: a write error in one file marks the run
  // as failed but does not end the copying to the other.
  const auto In = ProbeStreams(CopyMkvFixture());
  const auto Whole = ProbeStreams(Out("whole.ts"));
  EXPECT_EQ(PacketsOfType(Whole, "video"), PacketsOfType(In, "video"));
  EXPECT_EQ(PacketsOfType(Whole, "audio"), PacketsOfType(In, "audio"));
}

// A file whose header failed takes no packets: the run ends at the header
// instead of filling the muxing queue until it overflows.
TEST_F(StreamCopyTest, StartConvert_EndsAtTheHeader_WhenHeaderlessQueueWouldOverflow) {
  // 2 s at 25 fps give 50 video packets, well above the queue limit of 16, so a run that kept
  // queueing for the headerless file would overflow.
  auto Engine = MakeEngine(ShortMp4Fixture(), "", "-map 0:v -c copy -max_muxing_queue_size 16",
                           {Out("overflow.wav")});
  Engine->StartConvert(false);
  EXPECT_FALSE(Engine->Finished());
  // rfind with position 0 can match only at the very start, which makes this a prefix test. The
  // muxer's reason that follows is left out of the comparison.
  EXPECT_EQ(Engine->FatalMessage().rfind("Could not write header for output file #0", 0), 0u)
      << Engine->FatalMessage();
  EXPECT_EQ(Log.Count("Too many packets buffered", llFatal), 0);
}

// ---- Copy refused where frames are needed ------------------------------------------------------

struct TRefusalCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char *Name;
  const char *Map;
  // Called after the files are open and before the run starts.
  std::function<void(TCopyEngine &)> Install;
  // The full expected FatalMessage. An empty string means that the run must succeed.
  const char *Message;
};

// Lets GoogleTest print the case by name in its messages instead of dumping the bytes of the
// struct.
std::ostream &operator<<(std::ostream &AOut, const TRefusalCase &ACase) {
  return AOut << ACase.Name;
}

class CopyRefusalTest : public StreamCopyTest,
                        public ::testing::WithParamInterface<TRefusalCase> {};

TEST_P(CopyRefusalTest, StartConvert_FailsWithMessage_WhenCopiedStreamNeedsFrames) {
  auto Engine = MakeEngine(CopyMkvFixture(), "", std::string(GetParam().Map) + " -c copy",
                           {Out("refused.mkv")});
  // MakeEngine already expects the files to open, so the conflict between hook and copy has to be
  // reported by StartConvert.
  GetParam().Install(*Engine);
  Engine->StartConvert(false);
  // The checks go by stream type: a hook of the other type leaves the copy alone.
  const std::string Expected = GetParam().Message;
  // The single Message field decides all three checks: with text the run must fail with exactly
  // that text, and when empty it must finish with no message.
  EXPECT_EQ(Engine->FatalException(), !Expected.empty());
  EXPECT_EQ(Engine->Finished(), Expected.empty());
  EXPECT_EQ(Engine->FatalMessage(), Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Hooks, CopyRefusalTest,
    ::testing::Values(
        TRefusalCase{
            "AudioHook", "-map 0:a",
            [](TCopyEngine &E) {
              // The body is empty on purpose: being installed is enough for the refusal, and a
              // copied stream has no frames to hand over.
              E.SetOnOutputAudioHook(
                  [](TObject *, int64_t, AVFrame *, int, int, int, AVSampleFormat) {});
            },
            "-acodec/-c:audio copy and AudioHook are incompatible (frames are not decoded)"},
        TRefusalCase{
            "VideoHook", "-map 0:v",
            [](TCopyEngine &E) {
              E.SetOnInputVideoHook([](TObject *, TBitmap *, int, int64_t, bool &, bool &) {});
            },
            "-vcodec/-c:video copy and VideoHook are incompatible (frames are not decoded)"},
        TRefusalCase{"Preview", "-map 0:v",
                     [](TCopyEngine &E) { E.SetPostHooks(PostHookSet({phBitmap})); },
                     "-vcodec/-c:video copy and Preview are incompatible (frames are not decoded)"},
        TRefusalCase{"AudioWithVideoHook", "-map 0:a",
                     [](TCopyEngine &E) {
                       // The same hook as in the VideoHook case, but with audio alone mapped, so
                       // the copy must go through.
                       E.SetOnInputVideoHook(
                           [](TObject *, TBitmap *, int, int64_t, bool &, bool &) {});
                     },
                     ""}),
    [](const ::testing::TestParamInfo<TRefusalCase> &AInfo) { return AInfo.param.Name; });

} // namespace
} // namespace ostrelix::test
