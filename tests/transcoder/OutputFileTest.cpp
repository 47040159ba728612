// Opening the outputs of a task over real inputs: automatic stream choice,
// -map and -map_channel, stream copy with filters, stream ids, targets,
// codec tags, two-pass logs, attachments, metadata (written out and read
// back by ffprobe where the muxer is involved), and what a failed open
// leaves behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "TranscoderFixtures.h"
#include "TranscoderTestSupport.h"

namespace ostrelix::test {
namespace {

// FFmpeg reports system errors as negated errno values, and EINVAL is 22 on Linux. The tests of
// unparsable option values expect this exact number, which keeps them apart from the -1 and
// INT_MIN of other failed opens.
constexpr int EINVAL_RESULT = -22;

// 1 s of MPEG-4 video 160x120 at 25 fps in AVI, whose stream time base is
// the frame rate (1/25).
std::string PalAviFixture() {
  // The VCD target test depends on the 25 fps rate: it is what makes the engine assume PAL.
  return MakeFixture("tr_pal.avi", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-t", "1",
                                    "-c:v", "mpeg4"});
}

// 1 s of MP3 with the cover picture as its only video stream.
std::string CoverOnlyMp3Fixture() {
  // The attached_pic disposition marks the copied picture as cover art. The cover test reads that
  // flag back from the input stream, so dropping it here would turn the picture into ordinary
  // video.
  const std::string Cover = CoverImageFixture();
  return MakeFixture("tr_cover_only.mp3",
                     {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-i",
                      Cover, "-map", "0:a", "-map", "1:v", "-c:a", "libmp3lame", "-c:v", "copy",
                      "-disposition:v", "attached_pic"});
}

// The index of the stream of AType that ffprobe shows with the largest
// value of AMeasure (first one on ties).
// The stream of the type that automatic choice should take: a default
// stream before any other, then the largest.
int ProbedLargest(const std::string &APath, const std::string &AType,
                  const std::function<long(std::map<std::string, std::string> &)> &AMeasure) {
  // With compact=p=0 ffprobe prints one line per stream without a section name, as fields parted
  // by '|', for example index=0|codec_type=video|width=320|height=240|disposition:default=1.
  const TProcessResult R = RunProcess({"ffprobe", "-v", "error", "-show_entries",
                                       "stream=index,codec_type,width,height,channels:stream_"
                                       "disposition=default",
                                       "-of", "compact=p=0", APath});
  // -1 stays the result when the file has no stream of the wanted type.
  int Best = -1;
  long Largest = -1;
  std::istringstream Lines(R.Output);
  for (std::string Line; std::getline(Lines, Line);) {
    std::map<std::string, std::string> Values;
    std::istringstream Fields(Line);
    for (std::string Field; std::getline(Fields, Field, '|');)
      if (const size_t Equal = Field.find('='); Equal != std::string::npos)
        Values[Field.substr(0, Equal)] = Field.substr(Equal + 1);
    // This has to come before AMeasure is called: a sound stream has no width field, so the map
    // would yield an empty string and std::stol would throw.
    if (Values["codec_type"] != AType)
      continue;
    // The bonus lifts a default stream above bigger ones: 320x240 gives 76800 + 5000000 = 5076800,
    // more than the 2073600 of a 1920x1080 stream that is not default. This works as long as the
    // measured values differ by less than the bonus.
    const long Bonus = Values["disposition:default"] == "1" ? 5000000 : 0;
    // The strict comparison keeps the earlier stream when two have the same value.
    if (const long Value = AMeasure(Values) + Bonus; Value > Largest) {
      Largest = Value;
      Best = std::stoi(Values["index"]);
    }
  }
  return Best;
}

// Takes the map by non-const reference because operator[] may insert. Both fields must be present,
// since std::stol throws on the empty string that a missing key yields.
long Area(std::map<std::string, std::string> &AValues) {
  return std::stol(AValues["width"]) * std::stol(AValues["height"]);
}
long Channels(std::map<std::string, std::string> &AValues) {
  return std::stol(AValues["channels"]);
}

std::string DictEntry(const AVDictionary *ADict, const char *AKey) {
  const AVDictionaryEntry *E = av_dict_get(ADict, AKey, nullptr, 0);
  return E ? E->value : "<none>";
}

// Adds no members of its own; all that the tests call and inspect on it comes from TCustomFFmpeg.
class TOutputEngine : public TCustomFFmpeg {};

// Gives each test its own engine and temporary folder. A test first opens its inputs, because
// stream choice and the -map indexes refer to inputs that are already open, then opens an output
// and inspects the engine's lists and FFmpeg contexts. Opening does not write the streams, so a
// test that needs a readable file has to write the header and trailer itself.
class OutputFileTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { LoadEngineLibraries(); }
  void SetUp() override {
    Engine = std::make_unique<TOutputEngine>();
    Folder = MakeTempFolder("outputs");
  }

  // A failed ASSERT leaves just this helper, not the calling test. The test goes on, but it is
  // already marked as failed.
  void OpenInput(const std::string &APath, const std::string &AOptions = "") {
    TPerFileOptions o;
    Engine->InitPerFileOptions(o);
    const int Ret = Engine->OpenInputFile(o, AOptions, "", APath);
    // Freed before the assertion, because a failing ASSERT_GE returns at once and would skip it.
    Engine->FreePerFileOptions(o);
    ASSERT_GE(Ret, 0) << Engine->LastErrMsg();
  }
  // The open's result; Fatal tells whether it ended with FFmpegException.
  int OpenOutput(const std::string &AOptions, const std::string &AName) {
    TPerFileOptions o;
    Engine->InitPerFileOptions(o);
    // Reset on each call, since some tests open several outputs and must not see the flag of an
    // earlier one.
    Fatal = false;
    int Ret;
    // An open can fail in two ways: by returning a negative code or by throwing FFmpegException.
    // Catching the exception here lets tests check both through one result and still reach the
    // release of the options below.
    try {
      Ret = Engine->OpenOutputFile(o, AOptions, "", AName);
    } catch (const FFmpegException &) {
      Fatal = true;
      // INT_MIN cannot be mistaken for -1 or EINVAL_RESULT, so comparing the result alone already
      // shows which way the open failed.
      Ret = INT_MIN;
    }
    Engine->FreePerFileOptions(o);
    return Ret;
  }
  // Builds the path without creating anything, so tests can check whether the engine made or
  // removed the file.
  std::string Out(const std::string &AName) const { return Folder + "/" + AName; }

  // The input stream index of each stream of output file AFile (-1: none).
  std::vector<int> Sources(int AFile = 0) {
    // Keeps the order of Foutput_streams, so a comparison with an expected list checks both which
    // input streams were taken and in what order.
    std::vector<int> Result;
    for (auto &Ost : Engine->Foutput_streams)
      if (Ost->file_index == AFile)
        Result.push_back(Ost->source_index);
    return Result;
  }
  // The index runs over the streams of all outputs together and is not checked. Use it after an
  // ASSERT on a successful open, or the access may go past the end of the list.
  TOutputStream &Stream(int AIndex) { return *Engine->Foutput_streams[AIndex]; }

  // Declared before Engine and therefore destroyed after it, so the recorder still exists while
  // the engine is being torn down.
  TLogRecorder Log;
  std::unique_ptr<TOutputEngine> Engine;
  std::string Folder;
  // Describes the most recent OpenOutput call: true when it ended in an exception, false for
  // success or a returned error code.
  bool Fatal = false;
};

// ---- Automatic stream choice --------------------------------------------------------

TEST_F(OutputFileTest, OpenOutputFile_PicksDefaultThenLargestVideoAndMostChannels_WhenNoMapIsGiven) {
  const std::string Input = MultiStreamMkvFixture();
  OpenInput(Input);
  ASSERT_EQ(OpenOutput("", Out("auto.mkv")), 0) << Engine->LastErrMsg();
  // The expected streams are worked out from ffprobe's view of the file, independently of the
  // engine's own choice.
  const int Video = ProbedLargest(Input, "video", Area);
  const int Audio = ProbedLargest(Input, "audio", Channels);
  ASSERT_NE(Video, TMkvStreams::Cover);
  // The fixture's default streams are the small picture and the stereo
  // sound: the file's own choice wins over size.
  EXPECT_EQ(Video, TMkvStreams::SmallVideo);
  EXPECT_EQ(Audio, TMkvStreams::StereoAudio);
  // One stream per type, in the order video, sound, subtitle. The large video, the surround sound
  // and the cover stay out.
  EXPECT_EQ(Sources(), (std::vector<int>{Video, Audio, TMkvStreams::Subtitle}));
  EXPECT_EQ(Engine->GetOutputContext(0)->nb_streams, 3u);
}

TEST_F(OutputFileTest, OpenOutputFile_TakesCoverArt_OnlyWhenNoOtherVideoExists) {
  OpenInput(CoverOnlyMp3Fixture());
  ASSERT_EQ(OpenOutput("-c:v mjpeg", Out("cover.mkv")), 0) << Engine->LastErrMsg();
  // An ASSERT, because the next line indexes the list and would read past its end if nothing had
  // been chosen.
  ASSERT_EQ(Sources().size(), 2u);
  EXPECT_TRUE(Engine->Finput_streams[Sources()[0]]->st->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

TEST_F(OutputFileTest, OpenOutputFile_LeavesOutTypes_WhenDisabled) {
  OpenInput(MultiStreamMkvFixture());
  ASSERT_EQ(OpenOutput("-an -sn", Out("video_only.mkv")), 0) << Engine->LastErrMsg();
  // Without options this input gives three streams, as the first test shows; -an and -sn take away
  // the sound and the subtitle, which leaves the video.
  ASSERT_EQ(Sources().size(), 1u);
  EXPECT_EQ(Stream(0).st->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
}

// ---- -map -----------------------------------------------------------------------------

struct TMapCase {
  // A set of -map options with the input stream indexes expected in the output, in output order.
  const char *Options;
  std::vector<int> Expected;
};
// GoogleTest finds this overload through the namespace of the type and prints the options when a
// case fails, instead of the raw bytes of the struct.
void PrintTo(const TMapCase &ACase, std::ostream *AStream) {
  *AStream << ACase.Options;
}

class MapTest : public OutputFileTest, public ::testing::WithParamInterface<TMapCase> {};

TEST_P(MapTest, OpenOutputFile_CreatesStreamsInMapOrder_ForMapEntries) {
  OpenInput(MultiStreamMkvFixture());
  // The blank at the end of the first literal parts the encoder option from the options of the
  // case.
  ASSERT_EQ(OpenOutput(std::string("-c:v mpeg4 ") + GetParam().Options, Out("map.mkv")), 0)
      << Engine->LastErrMsg();
  EXPECT_EQ(Sources(), GetParam().Expected);
}

using S = TMkvStreams;
// The cases cover map order winning over input order, a negative map that takes both sound streams
// out of what "-map 0" added, an optional map that does match, and -vn, which drops video even
// though it was mapped explicitly.
INSTANTIATE_TEST_SUITE_P(
    Maps, MapTest,
    ::testing::Values(TMapCase{"-map 0:a:1 -map 0:v:0", {S::SurroundAudio, S::SmallVideo}},
                      TMapCase{"-map 0 -map -0:a",
                               {S::SmallVideo, S::LargeVideo, S::Subtitle, S::Cover}},
                      TMapCase{"-map 0:s? -map 0:a:0", {S::Subtitle, S::StereoAudio}},
                      TMapCase{"-map 0:v -vn -map 0:a:0", {S::StereoAudio}}));

TEST_F(OutputFileTest, OpenOutputFile_SetsSyncStream_WhenMapNamesOne) {
  OpenInput(MultiStreamMkvFixture());
  // The part after the comma names the stream to synchronise with: 0:v:1 is the second video of
  // input 0, which is the large one.
  ASSERT_EQ(OpenOutput("-map 0:a:0,0:v:1", Out("sync.mkv")), 0) << Engine->LastErrMsg();
  EXPECT_EQ(Stream(0).source_index, S::StereoAudio);
  // Compares addresses, so the output must refer to the engine's own input stream object and not
  // to an equal copy.
  EXPECT_EQ(Stream(0).sync_ist, Engine->Finput_streams[S::LargeVideo].get());
}

TEST_F(OutputFileTest, OpenOutputFile_FailsWithMatchesNoStreams_WhenMapMatchesNothing) {
  OpenInput(AudioOnlyFixture());
  const std::string Name = Out("nosubs.mkv");
  // The input has no subtitles and the map has no trailing "?", so the open ends with an exception
  // instead of a returned code.
  EXPECT_EQ(OpenOutput("-map 0:s", Name), INT_MIN);
  EXPECT_TRUE(Fatal);
  EXPECT_EQ(Engine->LastErrMsg(), "Stream map \"0:s\" matches no streams.\r\nTo ignore this, add "
                                  "a trailing \"?\" to the map.");
  // A failed open must leave no trace: no entry in the engine's list of outputs and no file on
  // disk.
  EXPECT_EQ(Engine->Fnb_output_files(), 0);
  EXPECT_FALSE(std::filesystem::exists(Name));
}

TEST_F(OutputFileTest, OpenOutputFile_OnlyLogs_WhenOptionalMapMatchesNothing) {
  OpenInput(AudioOnlyFixture());
  ASSERT_EQ(OpenOutput("-map 0:s? -map 0:a", Out("optional.mkv")), 0) << Engine->LastErrMsg();
  // The "?" turns the error of the previous test into one verbose message, and the sound map after
  // it still takes effect.
  EXPECT_EQ(Log.Count("Stream map \"0:s?\" matches no streams; ignoring.", llVerbose), 1);
  EXPECT_EQ(Sources(), (std::vector<int>{0}));
}

// An invalid set of options and a part of the error message it must cause.
struct TMapFailure {
  const char *Options;
  const char *Message;
};
void PrintTo(const TMapFailure &ACase, std::ostream *AStream) {
  *AStream << ACase.Options;
}

class MapFailureTest : public OutputFileTest, public ::testing::WithParamInterface<TMapFailure> {};

TEST_P(MapFailureTest, OpenOutputFile_FailsWithMessage_WhenMapIsInvalid) {
  OpenInput(MultiStreamMkvFixture());
  // Accepts both ways of failing, since INT_MIN from an exception is negative too; the message is
  // what tells the cases apart.
  EXPECT_LT(OpenOutput(GetParam().Options, Out("bad.mkv")), 0);
  EXPECT_NE(Engine->LastErrMsg().find(GetParam().Message), std::string::npos)
      << Engine->LastErrMsg();
  // Streams created before the bad map was reached must be gone again, along with the output that
  // held them.
  EXPECT_EQ(Engine->Fnb_output_files(), 0);
  EXPECT_EQ(Engine->Fnb_output_streams(), 0);
}

// One input is open, so file indexes 2, 3 and 4 are all out of range. The negative map fails
// because no earlier map has added anything it could remove. In the channel cases stream 2 is the
// stereo sound, so channel 7 does not exist, while 0.0 is a video stream and 0.9 is past the last
// stream.
INSTANTIATE_TEST_SUITE_P(
    Failures, MapFailureTest,
    ::testing::Values(
        TMapFailure{"-map 3:v", "Invalid input file index: 3."},
        TMapFailure{"-map 0:v,2", "Invalid sync file index: 2."},
        TMapFailure{"-map 0:v,0:d", "Sync stream specification in map 0:v,0:d does not match"},
        TMapFailure{"-map [out", "Invalid output link label: [out."},
        TMapFailure{"-map [out]", "Output with label \"out\" does not exist in any defined filter "
                                  "graph, or was already used elsewhere."},
        TMapFailure{"-map -0:a", "Stream map \"-0:a\" matches no streams."},
        TMapFailure{"-map_channel 0.0.0", "mapchan: stream #0.0 is not an audio stream."},
        TMapFailure{"-map_channel 0.2.7", "mapchan: invalid audio channel #0.2.7"},
        TMapFailure{"-map_channel 4.0.0", "mapchan: invalid input file index: 4"},
        TMapFailure{"-map_channel 0.9.0", "mapchan: invalid input file stream index #0.9"},
        TMapFailure{"-map_channel x", "Syntax error, mapchan usage"}));

// ---- -map_channel ------------------------------------------------------------------

TEST_F(OutputFileTest, OpenOutputFile_BuildsChannelSwap_FromTwoChannelMaps) {
  OpenInput(MultiStreamMkvFixture());
  // A channel map reads file.stream.channel, so 0.2.1 followed by 0.2.0 asks for the right channel
  // of stream 2 first and its left channel second.
  ASSERT_EQ(
      OpenOutput("-map 0:a:0 -map 0:a:1 -map_channel 0.2.1 -map_channel 0.2.0", Out("swap.mkv")), 0)
      << Engine->LastErrMsg();
  // The position in the list is the output channel and the value is the input channel: output 0
  // takes input 1 and output 1 takes input 0.
  EXPECT_EQ(Stream(0).audio_channels_map, (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(Stream(0).audio_channels_mapped, 2);
  // The maps name input stream 2: the 6-channel stream gets none of them.
  EXPECT_EQ(Stream(1).audio_channels_mapped, 0);
}

TEST_F(OutputFileTest, OpenOutputFile_KeepsMutedAndOptionalChannels_InChannelMap) {
  OpenInput(MultiStreamMkvFixture());
  ASSERT_EQ(OpenOutput("-map 0:a:0 -map_channel -1 -map_channel 0.2.9?", Out("mute.mkv")), 0)
      << Engine->LastErrMsg();
  // The muted channel keeps its place as -1. Channel 9 does not exist in a stereo stream, but with
  // the "?" it is logged and still recorded, so the positions of the channels do not shift.
  EXPECT_EQ(Stream(0).audio_channels_map, (std::vector<int32_t>{-1, 9}));
  EXPECT_EQ(Log.Count("mapchan: invalid audio channel #0.2.9", llVerbose), 1);
}

// ---- Filters and stream copy ---------------------------------------------------------

TEST_F(OutputFileTest, OpenOutputFile_RefusesFilters_WhenVideoIsCopied) {
  OpenInput(ShortMp4Fixture());
  // A copied stream is not decoded, so there are no frames a filter could work on. The engine
  // refuses the pair instead of dropping one of the two options.
  EXPECT_EQ(OpenOutput("-c:v copy -vf scale=160:120", Out("copy.mp4")), INT_MIN);
  EXPECT_TRUE(Fatal);
  EXPECT_EQ(Engine->LastErrMsg(),
            "Filtergraph \"scale=160:120\" was defined for video output stream 0:0 but codec "
            "copy was selected.\r\nFiltering and streamcopy cannot be used together.");
  EXPECT_EQ(Engine->Fnb_output_streams(), 0);
}

// ---- Stream settings ------------------------------------------------------------------

TEST_F(OutputFileTest, OpenOutputFile_SetsStreamIdAndCodecTags_FromOptions) {
  OpenInput(ShortMp4Fixture());
  // Each -streamid is index:value, so output stream 0 gets id 33 and stream 1 gets id 2.
  ASSERT_EQ(OpenOutput("-streamid 0:33 -streamid 1:2 -c:v mpeg4 -tag:v mp4 -tag:a 0x1234",
                       Out("ids.avi")),
            0)
      << Engine->LastErrMsg();
  EXPECT_EQ(Stream(0).st->id, 33);
  EXPECT_EQ(Stream(1).st->id, 2);
  // A short tag is filled up with blanks.
  EXPECT_EQ(Stream(0).enc_ctx->codec_tag, MakeTag('m', 'p', '4', ' '));
  EXPECT_EQ(Stream(0).st->codecpar->codec_tag, MakeTag('m', 'p', '4', ' '));
  // A tag that reads as a number is stored as that number, unlike the letters of "mp4" above.
  EXPECT_EQ(Stream(1).enc_ctx->codec_tag, 0x1234u);
}

// Options with the message they must cause. Two suites use it: one looks for the message as a part
// of the error text, the other compares the whole text.
struct TOptionFailure {
  const char *Options;
  const char *Message;
};
void PrintTo(const TOptionFailure &ACase, std::ostream *AStream) {
  *AStream << ACase.Options;
}

class OutputOptionFailureTest : public OutputFileTest,
                                public ::testing::WithParamInterface<TOptionFailure> {};

TEST_P(OutputOptionFailureTest, OpenOutputFile_ReturnsParseError_WhenOptionValueIsInvalid) {
  OpenInput(ShortMp4Fixture());
  // These values are rejected by a returned code and not by an exception, which would show up as
  // INT_MIN.
  EXPECT_EQ(OpenOutput(GetParam().Options, Out("opt.mp4")), EINVAL_RESULT);
  EXPECT_NE(Engine->LastErrMsg().find(GetParam().Message), std::string::npos)
      << Engine->LastErrMsg();
}

// 1024 is the first index above the limit, -5 lies below the lowest id, and "7" lacks the colon.
// In "pal-foo" the norm prefix is split off first, so the message names just "foo".
INSTANTIATE_TEST_SUITE_P(
    Options, OutputOptionFailureTest,
    ::testing::Values(
        TOptionFailure{"-streamid 1024:1",
                       "The value for \"streamid\" was \"1024\" which is not within 0 - 1023"},
        TOptionFailure{"-streamid 0:-5",
                       "The value for \"streamid\" was \"-5\" which is not within 0 - 2147483647"},
        TOptionFailure{"-streamid 7",
                       "Invalid value \"7\" for option \"streamid\", required syntax is "
                       "\"index:value\""},
        TOptionFailure{"-target pal-foo", "Unknown target: foo"}));

TEST_F(OutputFileTest, OpenOutputFile_AppliesVideoStreamSettings_FromOptions) {
  OpenInput(ShortMp4Fixture());
  std::string Matrix;
  // Builds "1,2,...,64": a matrix needs 64 coefficients, and the last one has no comma after it.
  // With distinct values the checks below can recognise the first and the last place.
  for (int I = 1; I <= 64; ++I)
    Matrix += std::to_string(I) + (I < 64 ? "," : "");
  ASSERT_EQ(OpenOutput("-c:v mpeg4 -r 30 -aspect 16:9 -pix_fmt +yuv420p -q:v 3 -intra_matrix " +
                           Matrix +
                           " -rc_override 0,10,3/20,30,-50 -bsf:v dump_extra=k -frames 7 "
                           "-frames:v 5 -time_base:v 1:90000",
                       Out("video.mkv")),
            0)
      << Engine->LastErrMsg();
  TOutputStream &Video = Stream(0);
  AVCodecContext *Enc = Video.enc_ctx.get();
  EXPECT_EQ(av_cmp_q(Video.frame_rate, AVRational{30, 1}), 0);
  EXPECT_EQ(av_cmp_q(Video.frame_aspect_ratio, AVRational{16, 9}), 0);
  // The plus sign before the format name sets this flag and is not part of the name, as the pixel
  // format on the next line shows.
  EXPECT_EQ(Video.keep_pix_fmt, 1);
  EXPECT_EQ(Enc->pix_fmt, AV_PIX_FMT_YUV420P);
  EXPECT_TRUE(Enc->flags & AV_CODEC_FLAG_QSCALE);
  // FFmpeg keeps a fixed quantiser in lambda units, so -q:v 3 becomes 3 * 118 = 354, and it counts
  // together with the QSCALE flag.
  EXPECT_EQ(Enc->global_quality, 3 * FF_QP2LAMBDA);
  ASSERT_NE(Enc->intra_matrix, nullptr);
  EXPECT_EQ(Enc->intra_matrix[0], 1);
  EXPECT_EQ(Enc->intra_matrix[63], 64);
  // Overrides are parted by '/' and read start,end,quality. A positive quality is a quantiser, so
  // 0,10,3 gives qscale 3. A negative one is a percentage, so 20,30,-50 gives qscale 0 and a
  // factor of 50 / 100 = 0.5.
  ASSERT_EQ(Enc->rc_override_count, 2);
  EXPECT_EQ(Enc->rc_override[0].qscale, 3);
  EXPECT_EQ(Enc->rc_override[1].start_frame, 20);
  EXPECT_EQ(Enc->rc_override[1].qscale, 0);
  EXPECT_FLOAT_EQ(Enc->rc_override[1].quality_factor, 0.5f);
  ASSERT_EQ(Video.bsf_ctx.size(), 1u);
  // The text after '=' is an option of the filter and must not end up in its name.
  EXPECT_STREQ(Video.bsf_ctx[0]->filter->name, "dump_extra");
  // The video stream matches both -frames 7 and the later -frames:v 5, and ends up with 5.
  EXPECT_EQ(Video.max_frames, 5);
  EXPECT_EQ(av_cmp_q(Video.st->time_base, AVRational{1, 90000}), 0);
  // The unspecific -frames reaches the audio stream too, with a warning.
  EXPECT_EQ(Stream(1).max_frames, 7);
  EXPECT_EQ(Log.Count("Applying unspecific -frames to non video streams, maybe you meant "
                      "-vframes ?",
                      llWarning),
            1);
  EXPECT_EQ(Video.max_muxing_queue_size, 128 * 88);
}

class StreamSettingFailureTest : public OutputFileTest,
                                 public ::testing::WithParamInterface<TOptionFailure> {};

// Unlike the parse errors above, a bad setting of a single stream ends the open with an exception.
// The message must match in full, and neither engine entries nor a file may remain.
TEST_P(StreamSettingFailureTest, OpenOutputFile_RaisesWithMessage_WhenStreamSettingIsInvalid) {
  OpenInput(ShortMp4Fixture());
  const std::string Name = Out("setting.mkv");
  EXPECT_EQ(OpenOutput(GetParam().Options, Name), INT_MIN);
  EXPECT_TRUE(Fatal);
  EXPECT_EQ(Engine->LastErrMsg(), GetParam().Message);
  EXPECT_EQ(Engine->Fnb_output_files(), 0);
  EXPECT_EQ(Engine->Fnb_output_streams(), 0);
  EXPECT_FALSE(std::filesystem::exists(Name));
}

// Some cases are wrong in form, such as "12" without a height or a matrix that ends at coefficient
// 2, counted from 0. Others parse but make no sense: a zero aspect ratio or time base, a video
// encoder asked for on a sound stream, or two sources for one filter graph.
INSTANTIATE_TEST_SUITE_P(
    Settings, StreamSettingFailureTest,
    ::testing::Values(
        TOptionFailure{"-c:v mpeg4 -r abc", "Invalid framerate value: abc"},
        TOptionFailure{"-c:v mpeg4 -pix_fmt nosuch", "Unknown pixel format requested: nosuch."},
        TOptionFailure{"-c:v mpeg4 -s 12", "Invalid frame size: 12."},
        TOptionFailure{"-c:v mpeg4 -aspect 0", "Invalid aspect ratio: 0"},
        TOptionFailure{"-time_base 0:1", "Invalid time base: 0:1"},
        TOptionFailure{"-bsf:v nosuch", "Unknown bitstream filter nosuch"},
        TOptionFailure{"-bsf:v ,", "Failed to parse bitstream filters: ,"},
        TOptionFailure{"-c:a mpeg4", "Invalid encoder type \"mpeg4\""},
        TOptionFailure{"-c:v mpeg4 -intra_matrix 1,2,3",
                       "Syntax error in matrix \"1,2,3\" at coeff 2"},
        TOptionFailure{"-c:v mpeg4 -rc_override x", "error parsing rc_override"},
        TOptionFailure{"-c:a aac -sample_fmt nosuch", "Invalid sample format \"nosuch\""},
        TOptionFailure{"-c:v mpeg4 -filter:v hflip -filter_script:v f.txt",
                       "Both -filter and -filter_script set for output stream #1:0."}));

TEST_F(OutputFileTest, OpenOutputFile_Fails_WhenStopTimeIsBeforeStart) {
  OpenInput(ShortMp4Fixture());
  EXPECT_EQ(OpenOutput("-ss 2 -to 1", Out("early.mkv")), -1);
  EXPECT_EQ(Engine->LastErrMsg(), "-to value smaller than -ss; aborting.");
  // The text is handed over through LastErrMsg and must not appear in the log as well.
  EXPECT_EQ(Log.Count("-to value smaller than -ss; aborting."), 0);
}

TEST_F(OutputFileTest, OpenOutputFile_KeepsRecordingTime_AsOutputDuration) {
  OpenInput(ShortMp4Fixture());
  ASSERT_EQ(OpenOutput("-ss 0.5 -to 1.5 -c copy", Out("cut.mkv")), 0) << Engine->LastErrMsg();
  // Times are in microseconds: from 0.5 s to 1.5 s is 1 s, or 1000000. The same value must reach
  // the output file, the FFmpeg context and the engine's total.
  EXPECT_EQ(Engine->Foutput_files[0]->recording_time, 1000000);
  EXPECT_EQ(Engine->GetOutputContext(0)->duration, 1000000);
  EXPECT_EQ(Engine->FOutputDuration, 1000000);
}

// Pass logs are numbered by output stream, so two video streams keep apart.
TEST_F(OutputFileTest, OpenOutputFile_WritesOneLogPerStream_ForFirstPassOfTwoVideos) {
  OpenInput(MultiStreamMkvFixture());
  const std::string Prefix = Out("twopass");
  ASSERT_EQ(OpenOutput("-map 0:v:0 -map 0:v:1 -c:v mpeg4 -pass 1 -passlogfile " + Prefix,
                       Out("pass1.mkv")),
            0)
      << Engine->LastErrMsg();
  EXPECT_TRUE(Stream(0).enc_ctx->flags & AV_CODEC_FLAG_PASS1);
  // The pass is set twice, as a flag on the context and as text in the encoder's options. The plus
  // sign adds the flag to others instead of replacing them.
  EXPECT_EQ(DictEntry(Stream(0).encoder_opts.Get(), "flags"), "+pass1");
  // Both streams need a log of their own; with a shared one their statistics would mix.
  ASSERT_NE(Stream(0).logfile, nullptr);
  ASSERT_NE(Stream(1).logfile, nullptr);
  EXPECT_TRUE(std::filesystem::exists(Prefix + "-0.log"));
  EXPECT_TRUE(std::filesystem::exists(Prefix + "-1.log"));
}

TEST_F(OutputFileTest, OpenOutputFile_OnlySetsStatsOption_ForLibx264) {
  OpenInput(MultiStreamMkvFixture());
  ASSERT_EQ(
      OpenOutput("-map 0:v:0 -map 0:v:1 -c:v libx264 -pass 1 -passlogfile mylog", Out("x264.mkv")),
      0)
      << Engine->LastErrMsg();
  // For libx264 the log name is passed on as the encoder's own "stats" option, numbered by output
  // stream as before, and the engine opens no log itself.
  EXPECT_EQ(DictEntry(Stream(0).encoder_opts.Get(), "stats"), "mylog-0.log");
  EXPECT_EQ(DictEntry(Stream(1).encoder_opts.Get(), "stats"), "mylog-1.log");
  EXPECT_EQ(Stream(0).logfile, nullptr);
  // The prefix has no folder, so the name is looked up in the working directory of the test.
  EXPECT_FALSE(std::filesystem::exists("mylog-0.log"));
}

TEST_F(OutputFileTest, OpenOutputFile_ReadsPassOneLog_ForSecondPass) {
  OpenInput(ShortMp4Fixture());
  const std::string Prefix = Out("second");
  // Stands in for a first pass: the name must be the prefix plus "-0.log" because the video is
  // output stream 0.
  WriteFile(Prefix + "-0.log", "stats of the first pass");
  ASSERT_EQ(OpenOutput("-an -c:v mpeg4 -pass 2 -passlogfile " + Prefix, Out("pass2.mp4")), 0)
      << Engine->LastErrMsg();
  ASSERT_NE(Stream(0).enc_ctx->stats_in, nullptr);
  // Compares as a C string, so the text read from the file must also be terminated by a zero.
  EXPECT_STREQ(Stream(0).enc_ctx->stats_in, "stats of the first pass");
}

// ---- Targets --------------------------------------------------------------------------

TEST_F(OutputFileTest, OpenOutputFile_AssumesPal_ForVcdTargetOn25FpsInput) {
  OpenInput(PalAviFixture());
  ASSERT_EQ(OpenOutput("-target vcd", Out("vcd.mpg")), 0) << Engine->LastErrMsg();
  // The target names no norm, so it is derived from the frame rate of the open input, and the
  // choice is logged once.
  EXPECT_EQ(Log.Count("Assuming PAL for target.", llInfo), 1);
  AVCodecContext *Enc = Stream(0).enc_ctx.get();
  EXPECT_STREQ(Stream(0).enc->name, "mpeg1video");
  // 352x288 is the PAL picture size. The source is 160x120, so these numbers can come from nothing
  // but the target.
  EXPECT_EQ(Enc->width, 352);
  EXPECT_EQ(Enc->height, 288);
  EXPECT_EQ(DictEntry(Stream(0).encoder_opts.Get(), "g"), "15");
  // The target chooses the muxer as well as the encoder settings.
  EXPECT_EQ(std::string(Engine->GetOutputContext(0)->oformat->name), "vcd");
}

// Tests what -target writes into the options themselves, without opening an output. The options
// live as long as the test, so that the values can be read after parsing.
class TargetParseTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { LoadEngineLibraries(); }
  void SetUp() override {
    Engine = std::make_unique<TOutputEngine>();
    Engine->InitPerFileOptions(o);
  }
  void TearDown() override {
    // The options are released through the engine, so this has to happen before the engine is
    // destroyed.
    Engine->FreePerFileOptions(o);
    Engine.reset();
  }
  std::string Value(const TSpecifierValue *AList, int32_t ACount) {
    return ACount ? AList[ACount - 1].u.str : "<none>";
  }
  TPerFileOptions o;
  std::unique_ptr<TOutputEngine> Engine;
};

TEST_F(TargetParseTest, ParseFileOptions_SetsNtscDvd_WithoutInputs) {
  // The prefix "ntsc-" states the norm, so no input is needed to find it out.
  ASSERT_EQ(Engine->ParseFileOptions(o, "-target ntsc-dvd", "", "output file", "o.vob",
                                     PerFileOutputFlags),
            0);
  EXPECT_EQ(Value(o.frame_sizes, o.nb_frame_sizes), "720x480");
  EXPECT_EQ(Value(o.frame_rates, o.nb_frame_rates), "30000/1001");
  EXPECT_EQ(Value(o.codec_names, o.nb_codec_names), "ac3");
  EXPECT_STREQ(o.format, "dvd");
  EXPECT_EQ(DictEntry(o.g->codec_opts, "g"), "18");
  EXPECT_EQ(DictEntry(o.g->codec_opts, "b:v"), "6000000");
  EXPECT_EQ(DictEntry(o.g->format_opts, "muxrate"), "10080000");
}

TEST_F(TargetParseTest, ParseFileOptions_KeepsUserCodecOption_OverTargetValue) {
  // The user's bit rate comes before the target on the command line and still wins. The pixel
  // format, which the user did not give, is filled in by the target.
  ASSERT_EQ(Engine->ParseFileOptions(o, "-b:v 1000000 -target pal-dv50", "", "output file", "o.dv",
                                     PerFileOutputFlags),
            0);
  EXPECT_EQ(Value(o.frame_pix_fmts, o.nb_frame_pix_fmts), "yuv422p");
  EXPECT_EQ(DictEntry(o.g->codec_opts, "b:v"), "1000000");
}

TEST_F(TargetParseTest, ParseFileOptions_Fails_WhenNormCannotBeDetermined) {
  // There is neither a norm prefix nor an open input whose frame rate could decide. The parser is
  // called directly here, so the exception is expected as it is.
  EXPECT_THROW(
      Engine->ParseFileOptions(o, "-target vcd", "", "output file", "o.mpg", PerFileOutputFlags),
      FFmpegException);
  EXPECT_NE(Engine->LastErrMsg().find("Could not determine norm (PAL/NTSC/NTSC-Film) for target."),
            std::string::npos);
}

// ---- Metadata ------------------------------------------------------------------------

TEST_F(OutputFileTest, OpenOutputFile_SetsGlobalStreamAndRotationMetadata) {
  OpenInput(ShortMp4Fixture());
  // Without a specifier the tag goes to the file, with s:a:0 to the first sound stream, and with
  // s:v to the video streams.
  ASSERT_EQ(OpenOutput("-metadata title=Demo -metadata:s:a:0 language=eng "
                       "-metadata:s:v rotate=90 -metadata:s:v rotate=left",
                       Out("meta.mp4")),
            0)
      << Engine->LastErrMsg();
  AVFormatContext *Context = Engine->GetOutputContext(0);
  EXPECT_EQ(DictEntry(Context->metadata, "title"), "Demo");
  EXPECT_EQ(DictEntry(Stream(1).st->metadata, "language"), "eng");
  // The later "left" does not undo the override by 90: both stay, one as a number on the stream
  // and one as a tag.
  EXPECT_EQ(Stream(0).rotate_overridden, 1);
  EXPECT_EQ(Stream(0).rotate_override_value, 90.0);
  // Only a whole number overrides the rotation; other text is a tag.
  EXPECT_EQ(DictEntry(Stream(0).st->metadata, "rotate"), "left");
  EXPECT_EQ(DictEntry(Context->metadata, "creation_time"), "<none>");
}

TEST_F(OutputFileTest, OpenOutputFile_FailsWithMessage_WhenMetadataTextIsInvalid) {
  struct TCase {
    const char *Options;
    const char *Message;
  };
  // The messages are compared in full. In the program case the fields are split at ':' first, so
  // just the field "st" is reported as lacking its '='.
  for (const TCase &C :
       {TCase{"-metadata title", "No \"=\" character in metadata string title."},
        TCase{"-metadata:c:3 title=x", "Invalid chapter index 3 in metadata specifier."},
        TCase{"-metadata:x title=x", "Invalid metadata type x."},
        TCase{"-map_metadata 4", "Invalid input file index 4 while processing metadata maps"},
        TCase{"-map_chapters 4", "Invalid input file index 4 in chapter mapping."},
        TCase{"-program title=P:st", "No \"=\" character in program string st."},
        TCase{"-program bogus=1", "Unknown program key bogus."}}) {
    // Each case starts with a new engine; otherwise the inputs of earlier cases would add up and
    // index 4 would in the end be valid.
    Engine = std::make_unique<TOutputEngine>();
    OpenInput(ShortMp4Fixture());
    EXPECT_EQ(OpenOutput(C.Options, Out("bad_meta.mp4")), -1) << C.Options;
    EXPECT_EQ(Engine->LastErrMsg(), C.Message) << C.Options;
  }
}

TEST_F(OutputFileTest, OpenOutputFile_AddsProgramWithTitleAndStreams) {
  OpenInput(ShortMp4Fixture());
  // The fields are parted by ':'. program_num becomes the program's id, title becomes a tag, and
  // each st adds one output stream by its index.
  ASSERT_EQ(OpenOutput("-program program_num=7:title=Main:st=0:st=1", Out("prog.ts")), 0)
      << Engine->LastErrMsg();
  AVFormatContext *Context = Engine->GetOutputContext(0);
  ASSERT_EQ(Context->nb_programs, 1u);
  EXPECT_EQ(Context->programs[0]->id, 7);
  EXPECT_EQ(DictEntry(Context->programs[0]->metadata, "title"), "Main");
  EXPECT_EQ(Context->programs[0]->nb_stream_indexes, 2u);
}

// Writes the header and trailer of output 0 with every stream a copy of its
// source, so that ffprobe can read back what the muxer made of the context.
void WriteCopiedStreams(TCustomFFmpeg &AEngine) {
  // Needs an output that was opened successfully. The function returns void because the ASSERT
  // macros return without a value, and a failure in it does not stop the caller.
  AVFormatContext *Context = AEngine.GetOutputContext(0);
  for (auto &Ost : AEngine.Foutput_streams) {
    const AVStream *Source = AEngine.Finput_streams[Ost->source_index]->st;
    ASSERT_GE(avcodec_parameters_copy(Ost->st->codecpar, Source->codecpar), 0);
    // A codec tag belongs to the container it came from; with 0 the muxer picks one that is valid
    // for its own format.
    Ost->st->codecpar->codec_tag = 0;
    Ost->st->time_base = Source->time_base;
  }
  AVDictionary *Options = nullptr;
  // avformat_write_header replaces the dictionary with the options it did not use. Working on a
  // copy leaves the engine's own options as they are, and what remains in the copy is freed below.
  av_dict_copy(&Options, AEngine.Foutput_files[0]->opts.Get(), 0);
  ASSERT_GE(avformat_write_header(Context, &Options), 0);
  av_dict_free(&Options);
  // May follow a successful header only. No packets are written in between, so the file carries
  // metadata but no media data.
  ASSERT_GE(av_write_trailer(Context), 0);
}

// The creation time goes out in the ISO form that the MP4 muxer parses.
TEST_F(OutputFileTest, OpenOutputFile_WritesCreationTime_ThatMp4MuxerKeeps) {
  OpenInput(ShortMp4Fixture());
  const std::string Name = Out("stamped.mp4");
  ASSERT_EQ(OpenOutput("-c copy -timestamp 2020-01-02T03:04:05Z", Name), 0) << Engine->LastErrMsg();
  EXPECT_EQ(Log.Count("timestamp is deprecated, set the \"creation_time\" metadata tag instead.",
                      llWarning),
            1);
  WriteCopiedStreams(*Engine);
  // Closes the output first, so that all buffered bytes are on disk when ffprobe reads the file.
  Engine->Cleanup();
  const std::string Json = ProbeJson(Name, {"-show_format"});
  // The muxer stores a parsed time and not the text, which is why ffprobe shows it with added
  // microseconds.
  EXPECT_NE(Json.find("\"creation_time\": \"2020-01-02T03:04:05.000000Z\""), std::string::npos)
      << Json;
}

TEST_F(OutputFileTest, OpenOutputFile_CopiesInputTags_ExceptCreationTime) {
  const std::string Tagged =
      MakeFixture("tr_tagged.mkv", {"-f", "lavfi", "-i", "sine=duration=1", "-metadata",
                                    "artist=Someone", "-metadata", "creation_time=2019-01-01"});
  OpenInput(Tagged);
  ASSERT_EQ(OpenOutput("-c copy", Out("tags.mkv")), 0) << Engine->LastErrMsg();
  AVFormatContext *Context = Engine->GetOutputContext(0);
  // The lookup ignores case, so the tag is found whether it is spelled "artist" or "ARTIST".
  EXPECT_EQ(DictEntry(Context->metadata, "ARTIST"), "Someone");
  // The input's creation time describes the old file, so it is left out while the other global
  // tags are copied.
  EXPECT_EQ(DictEntry(Context->metadata, "creation_time"), "<none>");
}

// ---- Attachments ---------------------------------------------------------------------

TEST_F(OutputFileTest, OpenOutputFile_AddsAttachmentWithPaddedData) {
  OpenInput(AudioOnlyFixture());
  const std::string Path = Out("notes.txt");
  WriteFile(Path, "attached text");
  ASSERT_EQ(OpenOutput("-attach " + Path, Out("attach.mkv")), 0) << Engine->LastErrMsg();
  // The sound is output stream 0, and the attachment comes after it.
  TOutputStream &Attachment = Stream(1);
  EXPECT_EQ(Attachment.st->codecpar->codec_type, AVMEDIA_TYPE_ATTACHMENT);
  EXPECT_EQ(Attachment.stream_copy, 0);
  EXPECT_STREQ(Attachment.attachment_filename.get(), Path.c_str());
  // "attached text" has 13 characters; the size counts the file's content without the padding.
  ASSERT_EQ(Attachment.enc_ctx->extradata_size, 13);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(Attachment.enc_ctx->extradata), 13),
            "attached text");
  // FFmpeg parsers may read past the end of the data, so the buffer must be larger than its stated
  // size and end in zeros.
  for (int I = 0; I < AV_INPUT_BUFFER_PADDING_SIZE; ++I)
    EXPECT_EQ(Attachment.enc_ctx->extradata[13 + I], 0);
  // The tag holds the bare file name, without the folder it was read from.
  EXPECT_EQ(DictEntry(Attachment.st->metadata, "filename"), "notes.txt");
}

TEST_F(OutputFileTest, OpenOutputFile_Fails_WhenAttachmentIsMissingOrEmpty) {
  OpenInput(AudioOnlyFixture());
  const std::string Missing = Out("missing.bin");
  EXPECT_EQ(OpenOutput("-attach " + Missing, Out("a1.mkv")), -1);
  EXPECT_EQ(Engine->LastErrMsg(), "Could not open attachment file " + Missing + ".");
  const std::string Empty = Out("empty.bin");
  WriteFile(Empty, "");
  // An empty file can be opened but has nothing to attach, so it fails at the size check with a
  // different message. The same engine is used again, so the first failure must have left it
  // usable.
  EXPECT_EQ(OpenOutput("-attach " + Empty, Out("a2.mkv")), -1);
  EXPECT_EQ(Engine->LastErrMsg(), "Could not get size of the attachment " + Empty + ".");
}

// ---- Failed opens ----------------------------------------------------------------------

TEST_F(OutputFileTest, OpenOutputFile_RemovesOnlyTheFileItCreated_WhenALaterStepFails) {
  OpenInput(ShortMp4Fixture());
  const std::string Created = Out("created.mp4");
  // There is one input, so index 3 is invalid, and this comes to light after the output file has
  // been created.
  EXPECT_EQ(OpenOutput("-map_metadata 3", Created), -1);
  EXPECT_FALSE(std::filesystem::exists(Created));

  const std::string Existing = Out("existing.mp4");
  WriteFile(Existing, "older content");
  EXPECT_EQ(OpenOutput("-map_metadata 3", Existing), -1);
  // Checks that the file is still there, not what it contains.
  EXPECT_TRUE(std::filesystem::is_regular_file(Existing));
  EXPECT_EQ(Engine->Fnb_output_files(), 0);
  EXPECT_EQ(Engine->Fnb_output_streams(), 0);
}

TEST_F(OutputFileTest, OpenOutputFile_OverwritesExistingFile_WithoutAsking) {
  OpenInput(ShortMp4Fixture());
  const std::string Existing = Out("again.mp4");
  WriteFile(Existing, "older content");
  ASSERT_EQ(OpenOutput("-c copy", Existing), 0) << Engine->LastErrMsg();
  // Opening truncates the 13 bytes of older content at once, and since the header is not written
  // yet, the size is 0.
  EXPECT_EQ(std::filesystem::file_size(Existing), 0u);
}

// Overwriting stops at the task's own files: an output may not truncate a
// file the task reads or one of its earlier outputs, however it is spelled.
TEST_F(OutputFileTest, OpenOutputFile_RefusesAndKeepsTheFile_WhenItIsAnInputOrAnEarlierOutput) {
  const std::string Input = Out("source.mp4");
  // Works on a copy in the temporary folder, so a mistake in the engine cannot damage the fixture
  // that other tests share.
  WriteFile(Input, ReadFile(ShortMp4Fixture()));
  const std::string First = Out("first.mkv");
  // Three spellings are tried: the same path, the path with a "/./" in it, and a "file:" prefix.
  // The check therefore has to compare the files themselves and not the text of their names.
  const struct {
    std::string Name;
    std::string Message;
  } Cases[] = {
      {First, "Output file #1 (" + First + ") is already output file #0 of this task"},
      {Folder + "/./first.mkv",
       "Output file #1 (" + Folder + "/./first.mkv) is already output file #0 of this task"},
      {"file:" + Input, "Output file #1 (" + Input +
                            ") is input file #0: a file cannot be rewritten while it is read"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    // A new engine per case keeps the numbers in the messages at input #0, output #0 and refused
    // output #1.
    Engine = std::make_unique<TOutputEngine>();
    OpenInput(Input);
    ASSERT_EQ(OpenOutput("-c copy", First), 0) << Engine->LastErrMsg();
    const uintmax_t FirstSize = std::filesystem::file_size(First);
    EXPECT_EQ(OpenOutput("-c copy", C.Name), -1);
    EXPECT_EQ(Engine->LastErrMsg(), C.Message);
    // The refused output is gone, while the one opened before it stays in place.
    EXPECT_EQ(Engine->Fnb_output_files(), 1);
    // Neither file was truncated or removed.
    EXPECT_EQ(ReadFile(Input), ReadFile(ShortMp4Fixture()));
    EXPECT_EQ(std::filesystem::file_size(First), FirstSize);
  }
}

TEST_F(OutputFileTest, OpenOutputFile_Fails_WhenOutputHasNoStream) {
  OpenInput(AudioOnlyFixture());
  // The input's sole kind of stream is switched off, so there is nothing left to write.
  EXPECT_EQ(OpenOutput("-an", Out("nothing.mkv")), -1);
  EXPECT_EQ(Engine->LastErrMsg(), "Output file #0 does not contain any stream");
}

TEST_F(OutputFileTest, OpenOutputFile_Fails_WhenEncoderOptionIsNotForEncoding) {
  OpenInput(AudioOnlyFixture());
  // skip_frame exists as a codec option but applies to decoding, so on an output it is an error
  // and not just a warning.
  EXPECT_EQ(OpenOutput("-skip_frame all", Out("decopt.mkv")), -1);
  EXPECT_NE(Engine->LastErrMsg().find("Codec AVOption skip_frame"), std::string::npos);
  EXPECT_NE(Engine->LastErrMsg().find("is not an encoding option."), std::string::npos);
}

TEST_F(OutputFileTest, OpenOutputFile_WarnsOnce_WhenEncoderOptionIsUnused) {
  OpenInput(AudioOnlyFixture());
  // A quality factor for video encoders finds no video stream here. That does not stop the open,
  // but the user is told.
  ASSERT_EQ(OpenOutput("-crf 20", Out("unused.mkv")), 0) << Engine->LastErrMsg();
  EXPECT_EQ(Log.Count("Codec AVOption crf", llWarning), 1);
}

TEST_F(OutputFileTest, OpenOutputFile_OpensTheApplicationStream_WhenItsMemoryNameIsGiven) {
  TMemoryStream Source;
  const std::string Clip = ReadFile(ShortMp4Fixture());
  Source.Write(Clip.data(), static_cast<int64_t>(Clip.size()));
  // Writing leaves the position at the end; without going back, the engine would start reading
  // there and find no data.
  Source.SetPosition(0);
  OpenInput(ApplicationStreamName(&Source, "clip.mp4"));
  TFileStream Target(Out("app.mkv"), fmCreate);
  ASSERT_EQ(OpenOutput("-c copy", ApplicationStreamName(&Target, "app.mkv")), 0)
      << Engine->LastErrMsg();
  AVFormatContext *Context = Engine->GetOutputContext(0);
  ASSERT_NE(Context, nullptr);
  EXPECT_STREQ(Context->oformat->name, "matroska"); // chosen from the name's suffix
  // With this flag FFmpeg leaves the I/O context to its creator, so the engine has to close it.
  EXPECT_TRUE(Context->flags & AVFMT_FLAG_CUSTOM_IO);
  EXPECT_NE(Context->pb, nullptr);
  EXPECT_EQ(Context->nb_streams, 2u);
  // Source and Target are locals and die before the fixture's engine does, so the engine has to
  // let go of them here.
  Engine->Cleanup(); // closes the engine's I/O context; the stream stays the application's
  // A successful write shows that the cleanup did not close the application's stream.
  EXPECT_EQ(Target.Write("x", 1), 1);
}

} // namespace
} // namespace ostrelix::test
