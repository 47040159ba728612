// Opening the inputs of a task: format lookup (own registry first), the
// records of files and streams against what ffprobe reports, start, offset
// and loop settings, decoder choice, demuxer and decoder options, damaged
// and missing inputs, and attachments written out on request.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TranscoderFixtures.h"
#include "TranscoderTestSupport.h"

namespace ostrelix::test {
namespace {

// Value that OpenInputFile returns, without raising, when the options themselves are refused, for
// instance by an unknown format name or a -to that lies before -ss.
constexpr int EINVAL_RESULT = -22;

// One stream as ffprobe reports it (compact output, key=value pairs).
struct TProbedStream {
  // Values stay as text because ffprobe prints text; tests turn their own numbers into strings
  // before comparing.
  std::map<std::string, std::string> Values;
  // Looks the key up without inserting it, so it works on const records. A key that ffprobe left
  // out, such as width on an audio stream, gives an empty string.
  std::string operator[](const std::string &AKey) const {
    const auto It = Values.find(AKey);
    return It == Values.end() ? std::string() : It->second;
  }
};

std::vector<TProbedStream> ProbeStreams(const std::string &APath) {
  const TProcessResult R = RunProcess({"ffprobe", "-v", "error", "-show_entries",
                                       "stream=index,codec_name,codec_type,width,height,channels",
                                       "-of", "compact=p=0", APath});
  std::vector<TProbedStream> Streams;
  std::istringstream Lines(R.Output);
  for (std::string Line; std::getline(Lines, Line);) {
    TProbedStream S;
    std::istringstream Fields(Line);
    for (std::string Field; std::getline(Fields, Field, '|');) {
      // Cuts at the first '=' so that a value may contain further ones: in "codec_type=video" the
      // sign is at position 10, which gives the key "codec_type" and the value "video". A field
      // without the sign is skipped.
      const size_t Equal = Field.find('=');
      if (Equal != std::string::npos)
        S.Values[Field.substr(0, Equal)] = Field.substr(Equal + 1);
    }
    Streams.push_back(S);
  }
  return Streams;
}

// Container duration in microseconds as ffprobe reports it.
int64_t ProbeDuration(const std::string &APath) {
  const TProcessResult R = RunProcess({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                       "-of", "default=nw=1:nk=1", APath});
  // Adding 0.5 before the cast rounds to the nearest microsecond, as the cast alone would cut off:
  // 1.5 s gives 1500000.5 and then 1500000. std::stod throws if ffprobe printed no number, which
  // ends the calling test.
  return static_cast<int64_t>(std::stod(R.Output) * 1000000 + 0.5);
}

// Two channels of 16-bit PCM are what the format tests check for, and the second channel also
// shows that "-ac 1" did not change what the WAV demuxer reads.
std::string ToneWavFixture() {
  return MakeFixture("tr_tone.wav",
                     {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-ac",
                      "2", "-c:a", "pcm_s16le"});
}

// 1 s of 44.1 kHz stereo s16 without any header: the channel count must be
// given and no layout is known.
std::string RawPcmFixture() {
  return MakeFixture("tr_tone.pcm",
                     {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-ac",
                      "2", "-f", "s16le"});
}

// Gives each test its own engine and log. Expected indexes such as 0 and 1 therefore count from an
// empty engine, and loops that need index 0 again replace Engine by hand.
class InputFileTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { LoadEngineLibraries(); }
  // The engine is made here rather than in a member initializer, after SetUpTestSuite has loaded
  // the libraries.
  void SetUp() override { Engine = std::make_unique<TCustomFFmpeg>(); }

  // OpenInputFile with a fresh per-file record, freed afterwards.
  int Open(const std::string &AFileName, const std::string &AOptions = "") {
    // On success the result is the index of the new input file. Failures come back either as a
    // negative code or as an FFmpegException, and the tests tell the two apart.
    TPerFileOptions o;
    Engine->InitPerFileOptions(o);
    // A destructor frees the record because OpenInputFile may throw; a plain call after the return
    // would be skipped then.
    struct TFree {
      TCustomFFmpeg &E;
      TPerFileOptions &O;
      ~TFree() { E.FreePerFileOptions(O); }
    } Free{*Engine, o};
    return Engine->OpenInputFile(o, AOptions, "", AFileName);
  }
  // The reference points into the current Engine and must not be used after a test has replaced
  // it.
  TInputFile &File(int AIndex) { return *Engine->Finput_files.at(AIndex); }
  TInputStream &Stream(int AIndex) { return *Engine->Finput_streams.at(AIndex); }

  // Declared before Engine, so it is destroyed after it and still exists while the engine shuts
  // down. It is not reset when a test replaces Engine, so its counts run on over all engines of
  // one test.
  TLogRecorder Log;
  std::unique_ptr<TCustomFFmpeg> Engine;
};

// ---- Formats -----------------------------------------------------------------------

// A copy of the libraries' WAV demuxer under another name, kept for the
// process's life as the registry requires.
const AVInputFormat *WavDemuxerNamed(const std::string &AName) {
  static std::map<std::string, std::unique_ptr<AVInputFormat>> Records;
  auto &Record = Records[AName];
  // Built once per name: a second call with "waveinput", which two tests make, returns the same
  // pointer, so the registered address stays valid and unchanged.
  if (!Record) {
    Record = std::make_unique<AVInputFormat>(*av_find_input_format("wav"));
    // AVInputFormat holds a bare pointer to its name, so the characters need a fixed address. Each
    // string sits in its own allocation; in a plain vector of strings, growth would move the short
    // ones, which are stored inside the string object, and leave earlier records dangling.
    static std::vector<std::unique_ptr<std::string>> Names;
    Names.push_back(std::make_unique<std::string>(AName));
    Record->name = Names.back()->c_str();
  }
  return Record.get();
}

TEST_F(InputFileTest, OpenInputFile_ReadsThroughTheRegisteredRecord_WhenItsNameIsForced) {
  // "sln" is also a demuxer of the libraries: the registry is asked first.
  for (const char *Name : {"waveinput", "sln"}) {
    SCOPED_TRACE(Name);
    const AVInputFormat *Record = WavDemuxerNamed(Name);
    RegisterInputFormat(Record);
    // The engine is kept between the two names, so the second pass gets index 1. File(Index) and
    // its ist_index find the right records in both passes.
    const int Index = Open(ToneWavFixture(), std::string("-f ") + Name);
    ASSERT_GE(Index, 0) << Engine->LastErrMsg();
    AVFormatContext *Context = File(Index).ctx.get();
    // Comparing addresses, not names, proves the order of lookup: the libraries' own "sln" record
    // has the same name but another address.
    EXPECT_EQ(Context->iformat, Record);
    ASSERT_EQ(Context->nb_streams, 1u);
    EXPECT_EQ(Context->streams[0]->codecpar->ch_layout.nb_channels, 2);
    EXPECT_STREQ(Stream(File(Index).ist_index).avdec->name, "pcm_s16le");
  }
}

TEST_F(InputFileTest, OpenInputFile_GivesTheRegisteredFormatItsOwnOptions_WhenTheyAreGiven) {
  RegisterInputFormat(WavDemuxerNamed("waveinput"));
  ASSERT_EQ(Open(ToneWavFixture(), "-f waveinput -ignore_length 1"), 0) << Engine->LastErrMsg();
  double IgnoreLength = 0;
  // Reads the option back from the demuxer's private data, which shows that it arrived there and
  // was not just accepted by the parser.
  ASSERT_GE(av_opt_get_double(File(0).ctx->priv_data, "ignore_length", 0, &IgnoreLength), 0);
  EXPECT_EQ(IgnoreLength, 1.0);
  EXPECT_EQ(Log.Count("Option ignore_length not found"), 0);

  // The WAV demuxer has no "channels" option: -ac is not handed to it (it
  // would be refused as unused), while -ar always is.
  ASSERT_EQ(Open(ToneWavFixture(), "-f waveinput -ac 1"), 1) << Engine->LastErrMsg();
  EXPECT_EQ(File(1).ctx->streams[0]->codecpar->ch_layout.nb_channels, 2);
  // Here the option is handed over as sample_rate, the WAV demuxer leaves it unused, and the open
  // raises an exception instead of returning a code.
  EXPECT_THROW(Open(ToneWavFixture(), "-f waveinput -ar 8000"), FFmpegException);
  EXPECT_EQ(Engine->LastErrMsg(), "Option sample_rate not found.");
}

// A raw picture stream: the demuxer knows size, format and rate only from
// the options.
std::string RawVideoFixture() {
  // One gray frame takes 64 * 48 = 3072 bytes, and ten frames make a file of 30720 bytes.
  return MakeFixture("tr_gray.yuv", {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10", "-t", "1",
                                     "-pix_fmt", "gray", "-f", "rawvideo"});
}

// The duration check ties all the options together: 30720 bytes / 3072 bytes per frame / 10 frames
// per second = 1 s. A wrong size, pixel format or rate would give another length.
TEST_F(InputFileTest, OpenInputFile_HandsSizeFormatAndRateToTheDemuxer_WhenItIsForced) {
  ASSERT_EQ(Open(RawVideoFixture(), "-f rawvideo -s 64x48 -pix_fmt gray -r 10"), 0)
      << Engine->LastErrMsg();
  const AVStream *St = File(0).ctx->streams[0];
  EXPECT_EQ(St->codecpar->width, 64);
  EXPECT_EQ(St->codecpar->height, 48);
  EXPECT_EQ(St->codecpar->format, AV_PIX_FMT_GRAY8);
  // av_cmp_q compares the values of the fractions, so 20/2 would pass as well as 10/1.
  EXPECT_EQ(av_cmp_q(St->r_frame_rate, AVRational{10, 1}), 0);
  EXPECT_EQ(av_cmp_q(Stream(0).framerate, AVRational{10, 1}), 0);
  EXPECT_EQ(File(0).ctx->duration, 1000000) << "ten frames of 64x48 at 10 per second";
}

TEST_F(InputFileTest, OpenInputFile_FailsWithUnknownFormat_WhenNoRegistryKnowsTheName) {
  // An unknown format is reported by the return code, unlike an unused demuxer option, which
  // raises. The message has to reach both LastErrMsg and the log, there once and at the fatal
  // level.
  EXPECT_EQ(Open(ToneWavFixture(), "-f nosuchformat"), EINVAL_RESULT);
  EXPECT_EQ(Engine->LastErrMsg(), "Unknown input format: \"nosuchformat\"");
  EXPECT_EQ(Log.Count("Unknown input format: \"nosuchformat\"", llFatal), 1);
  EXPECT_EQ(Engine->Fnb_input_files(), 0);
}

// ---- Missing and damaged inputs ------------------------------------------------------------

TEST_F(InputFileTest, OpenInputFile_NamesTheFileAndTheSystemError_WhenTheFileIsMissing) {
  // The folder exists and just the file is absent, so the system error is certain to be ENOENT.
  const std::string Name = MakeTempFolder("inputs") + "/absent.mp4";
  EXPECT_EQ(Open(Name), AVERROR(ENOENT));
  EXPECT_EQ(Engine->LastErrMsg(), Name + ": No such file or directory");
  EXPECT_EQ(Engine->Fnb_input_files(), 0);
  EXPECT_EQ(Engine->Fnb_input_streams(), 0);
}

TEST_F(InputFileTest, OpenInputFile_SuggestsTheFileProtocol_WhenTheProtocolIsUnknown) {
  // The text before "://" is taken for a protocol. The extra log line offers the "file:" prefix
  // for a local name that happens to look like an address.
  EXPECT_EQ(Open("nosuchprotocol://x/y.mp4"), AVERROR_PROTOCOL_NOT_FOUND);
  EXPECT_EQ(Engine->LastErrMsg(),
            "nosuchprotocol://x/y.mp4: " + GetErrorText(AVERROR_PROTOCOL_NOT_FOUND));
  EXPECT_EQ(Log.Count("Did you mean file:nosuchprotocol://x/y.mp4?", llError), 1);
}

// Make writes the damaged file into the folder it is given and returns its path. It is a plain
// function pointer, so the cases can be listed as constants.
struct TDamage {
  const char *Name;
  std::string (*Make)(const std::string &AFolder);
  const char *Reason; // the demuxer's own line
};

std::string TruncatedMp4(const std::string &AFolder) {
  // The index of this file sits at its end: half of it has none.
  const std::string Whole = ReadFile(ShortMp4Fixture());
  const std::string Path = AFolder + "/truncated.mp4";
  WriteFile(Path, Whole.substr(0, Whole.size() / 2));
  return Path;
}

std::string RandomBytes(const std::string &AFolder) {
  std::string Bytes(64 * 1024, '\0');
  // The fixed start value yields the same bytes in each run, so the expected message cannot vary.
  // The unsigned arithmetic wraps at 32 bits by definition, and the top byte is taken because the
  // low bits of such a generator repeat after short periods.
  uint32_t State = 12345;
  for (char &C : Bytes) {
    State = State * 1664525u + 1013904223u;
    C = static_cast<char>(State >> 24);
  }
  const std::string Path = AFolder + "/random.mp4";
  WriteFile(Path, Bytes);
  return Path;
}

std::string EmptyFile(const std::string &AFolder) {
  const std::string Path = AFolder + "/empty.mkv";
  WriteFile(Path, "");
  return Path;
}

class DamagedInputTest : public InputFileTest, public ::testing::WithParamInterface<TDamage> {};

TEST_P(DamagedInputTest, OpenInputFile_FailsWithTheLibrariesText_WhenTheInputIsDamaged) {
  const std::string Path = GetParam().Make(MakeTempFolder("damaged"));
  // The code is kept because the expected text is built from it: path, error text for this code,
  // then the demuxer's reason on a line of its own after "\r\n".
  const int Ret = Open(Path);
  ASSERT_LT(Ret, 0);
  // The file and the error first, then why the demuxer gave up.
  EXPECT_EQ(Engine->LastErrMsg(), Path + ": " + GetErrorText(Ret) + "\r\n" + GetParam().Reason);
  EXPECT_EQ(Engine->Fnb_input_files(), 0);
  EXPECT_EQ(Engine->Fnb_input_streams(), 0);
  // The engine stays usable for a sound input.
  EXPECT_EQ(Open(ShortMp4Fixture()), 0) << Engine->LastErrMsg();
}

// The last argument turns the Name field into the test's suffix. GoogleTest accepts only letters,
// digits and underscores there, so new cases need names without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Inputs, DamagedInputTest,
                         ::testing::Values(TDamage{"TruncatedMp4", TruncatedMp4,
                                                   "[mov,mp4,m4a,3gp,3g2,mj2] moov atom not found"},
                                           TDamage{"RandomBytes", RandomBytes,
                                                   "[mov,mp4,m4a,3gp,3g2,mj2] moov atom not found"},
                                           TDamage{"Empty", EmptyFile,
                                                   "[matroska,webm] EBML header parsing failed"}),
                         [](const auto &AInfo) { return std::string(AInfo.param.Name); });

// ---- Records -----------------------------------------------------------------------

TEST_F(InputFileTest, OpenInputFile_RecordsEveryStreamWithItsDecoder_WhenTheFileHasSixStreams) {
  const std::string Path = MultiStreamMkvFixture();
  const std::vector<TProbedStream> Probed = ProbeStreams(Path);
  // Must stop the test on a mismatch, as the loop below indexes Probed by stream number and would
  // read past its end.
  ASSERT_EQ(Probed.size(), size_t(TMkvStreams::Count));

  ASSERT_EQ(Open(Path), 0) << Engine->LastErrMsg();
  const TInputFile &F = File(0);
  EXPECT_EQ(F.ist_index, 0);
  EXPECT_EQ(F.nb_streams, TMkvStreams::Count);
  EXPECT_EQ(F.last_pts, NOPTS);
  // Another stopping check: the loop uses the fixed count for the engine's streams too.
  ASSERT_EQ(Engine->Fnb_input_streams(), TMkvStreams::Count);
  for (int I = 0; I < TMkvStreams::Count; ++I) {
    SCOPED_TRACE(I);
    const TInputStream &S = Stream(I);
    EXPECT_EQ(S.st, F.ctx->streams[I]);
    EXPECT_EQ(S.file_index, 0);
    EXPECT_EQ(S.discard, 1);
    EXPECT_EQ(S.st->discard, AVDISCARD_ALL) << "nothing is read before a mapping selects it";
    // The range starts inverted, with the minimum at the top and the maximum at the bottom, so
    // that any ordinary first timestamp lowers one and raises the other.
    EXPECT_EQ(S.min_pts, INT64_MAX);
    EXPECT_EQ(S.max_pts, INT64_MIN);
    // The right side is a std::string, so this compares characters and not pointers; the same
    // holds for the codec name below.
    EXPECT_EQ(av_get_media_type_string(S.st->codecpar->codec_type), Probed[I]["codec_type"]);
    ASSERT_NE(S.avdec, nullptr);
    EXPECT_EQ(avcodec_get_name(S.avdec->id), Probed[I]["codec_name"]);
    ASSERT_NE(S.dec_ctx, nullptr);
    if (S.st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      EXPECT_EQ(std::to_string(S.dec_ctx->width), Probed[I]["width"]);
      EXPECT_EQ(std::to_string(S.dec_ctx->height), Probed[I]["height"]);
    }
    if (S.st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      EXPECT_EQ(std::to_string(S.dec_ctx->ch_layout.nb_channels), Probed[I]["channels"]);
    }
  }
  // Fixed values follow the comparison with ffprobe, so that the stream constants themselves are
  // checked: the fixture must really have its large video and its surround track at these places.
  EXPECT_EQ(Stream(TMkvStreams::LargeVideo).dec_ctx->width, 1280);
  EXPECT_EQ(Stream(TMkvStreams::SurroundAudio).dec_ctx->ch_layout.nb_channels, 6);
  EXPECT_TRUE(Stream(TMkvStreams::Cover).st->disposition & AV_DISPOSITION_ATTACHED_PIC);
  EXPECT_EQ(Engine->Finput_stream_potentially_available, 1);
}

TEST_F(InputFileTest, OpenInputFile_AppendsAfterTheEarlierInputs_WhenASecondFileIsOpened) {
  ASSERT_EQ(Open(MultiStreamMkvFixture()), 0) << Engine->LastErrMsg();
  ASSERT_EQ(Open(ShortMp4Fixture()), 1) << Engine->LastErrMsg();
  // Stream records of all inputs share one list. The second file's streams start where the first
  // one's end, and taking off that start gives the index inside its own context: with six streams
  // before it, record 6 is stream 0 of file 1.
  EXPECT_EQ(File(1).ist_index, TMkvStreams::Count);
  EXPECT_EQ(File(1).nb_streams, 2);
  ASSERT_EQ(Engine->Fnb_input_streams(), TMkvStreams::Count + 2);
  for (int I = TMkvStreams::Count; I < Engine->Fnb_input_streams(); ++I) {
    EXPECT_EQ(Stream(I).file_index, 1);
    EXPECT_EQ(Stream(I).st, File(1).ctx->streams[I - TMkvStreams::Count]);
  }
}

// Times are in microseconds, as the engine stores them: "-ss 0.5" is 500000 and "-itsoffset -0.25"
// is -250000.
struct TTimingCase {
  const char *Name;
  const char *Options;
  int64_t Start;   // -ss, NOPTS without
  int64_t Offset;  // -itsoffset
  int32_t Loop;    // -stream_loop
  int32_t RateEmu; // -re
  int32_t CopyTs;  // -copyts
};

class InputTimingTest : public InputFileTest, public ::testing::WithParamInterface<TTimingCase> {};

TEST_P(InputTimingTest, OpenInputFile_StoresStartOffsetAndLoop_WhenTheOptionsGiveThem) {
  const TTimingCase &C = GetParam();
  // This is a setting of the engine and not of one file, and the open already uses it to work out
  // ts_offset, so it has to be set first.
  Engine->Fcopy_ts = C.CopyTs;
  ASSERT_EQ(Open(ShortMp4Fixture(), C.Options), 0) << Engine->LastErrMsg();
  const TInputFile &F = File(0);
  // A context without a known start counts as starting at zero; using NOPTS in the sums would give
  // a huge negative offset.
  const int64_t ContextStart = F.ctx->start_time == NOPTS ? 0 : F.ctx->start_time;
  const int64_t Seek = C.Start == NOPTS ? 0 : C.Start;
  EXPECT_EQ(F.start_time, C.Start);
  EXPECT_EQ(F.input_ts_offset, C.Offset);
  // Without -copyts the offset also moves the seek point to zero. For StartOffsetLoop and a
  // context start of 0 this is 2500000 - (1000000 + 0) = 1500000. With -copyts the original
  // timestamps stay and just the given offset remains, 1000000 in the CopyTs case.
  EXPECT_EQ(F.ts_offset, C.CopyTs ? C.Offset : C.Offset - (Seek + ContextStart));
  EXPECT_EQ(F.loop, C.Loop);
  EXPECT_EQ(F.rate_emu, C.RateEmu);
  EXPECT_EQ(Engine->Frate_emu, C.RateEmu);
  // No -t or -to is among the options, so the recording time has no limit.
  EXPECT_EQ(F.recording_time, INT64_MAX);
  EXPECT_EQ(F.duration, 0);
  EXPECT_EQ(F.time_base.num, 1);
  EXPECT_EQ(F.time_base.den, 1);
  // What counts is the part left after the start: a 2 s file opened with "-ss 0.5" contributes
  // 1500000.
  EXPECT_EQ(Engine->FInputDuration, F.ctx->duration - Seek);
}

INSTANTIATE_TEST_SUITE_P(
    Options, InputTimingTest,
    ::testing::Values(TTimingCase{"None", "", NOPTS, 0, 0, 0, 0},
                      TTimingCase{"Start", "-ss 0.5", 500000, 0, 0, 0, 0},
                      TTimingCase{"StartOffsetLoop", "-ss 1 -itsoffset 2.5 -stream_loop 3", 1000000,
                                  2500000, 3, 0, 0},
                      TTimingCase{"NegativeOffsetForever", "-itsoffset -0.25 -stream_loop -1",
                                  NOPTS, -250000, -1, 0, 0},
                      TTimingCase{"RateEmulation", "-re", NOPTS, 0, 0, 1, 0},
                      TTimingCase{"CopyTs", "-ss 0.5 -itsoffset 1", 500000, 1000000, 0, 0, 1}),
    [](const auto &AInfo) { return std::string(AInfo.param.Name); });

TEST_F(InputFileTest, OpenInputFile_StartsBeforeTheEnd_WhenSseofIsGiven) {
  const std::string Path = ShortMp4Fixture();
  ASSERT_EQ(Open(Path, "-sseof -0.5"), 0) << Engine->LastErrMsg();
  // The negative value is added to the duration, so a file of 2 s would start at 1500000.
  EXPECT_EQ(File(0).start_time, File(0).ctx->duration - 500000);
  // Checks the same start against ffprobe, which measures independently of the engine. The
  // tolerance is 1000 microseconds, as the two may round differently.
  EXPECT_NEAR(double(File(0).start_time), double(ProbeDuration(Path) - 500000), 1000.0);
}

TEST_F(InputFileTest, OpenInputFile_KeepsTheLongestDurationAfterItsStart_WhenInputsDiffer) {
  const std::string Long = MultiStreamMkvFixture();
  const std::string Short = AudioOnlyFixture();
  ASSERT_EQ(Open(Short), 0) << Engine->LastErrMsg();
  EXPECT_EQ(Engine->FInputDuration, File(0).ctx->duration);
  ASSERT_EQ(Open(Long, "-ss 0.75"), 1) << Engine->LastErrMsg();
  // The second input counts with what is left after its start. The engine keeps the larger value,
  // so neither the order of opening nor the later file alone decides.
  const int64_t Expected = std::max(File(0).ctx->duration, File(1).ctx->duration - 750000);
  EXPECT_EQ(Engine->FInputDuration, Expected);
  EXPECT_NEAR(double(Engine->FInputDuration),
              double(std::max(ProbeDuration(Short), ProbeDuration(Long) - 750000)), 1000.0);
}

TEST_F(InputFileTest, OpenInputFile_FailsWithTheToMessage_WhenToIsNotAfterTheStart) {
  EXPECT_EQ(Open(ShortMp4Fixture(), "-ss 1 -to 0.5"), EINVAL_RESULT);
  EXPECT_EQ(Engine->LastErrMsg(), "-to value smaller than -ss; aborting.");
  // With both options the limit is the distance between them, 1.5 s - 0.5 s = 1000000. The index 0
  // also shows that the refused open before it left no record.
  ASSERT_EQ(Open(ShortMp4Fixture(), "-ss 0.5 -to 1.5"), 0) << Engine->LastErrMsg();
  EXPECT_EQ(File(0).recording_time, 1000000);
}

// ---- Decoders ----------------------------------------------------------------------

TEST_F(InputFileTest, OpenInputFile_UsesTheNamedDecoder_WhenOneIsForcedForAType) {
  // "a" without a number covers both audio streams, while the video stream keeps the decoder
  // chosen for its codec.
  ASSERT_EQ(Open(MultiStreamMkvFixture(), "-c:a aac_fixed"), 0) << Engine->LastErrMsg();
  EXPECT_STREQ(Stream(TMkvStreams::StereoAudio).avdec->name, "aac_fixed");
  EXPECT_STREQ(Stream(TMkvStreams::SurroundAudio).avdec->name, "aac_fixed");
  EXPECT_STREQ(Stream(TMkvStreams::SmallVideo).avdec->name, "h264");
  // The choice is also set on the demuxer context, which libavformat consults for a forced decoder
  // when it probes streams.
  EXPECT_EQ(File(0).ctx->audio_codec_id, AV_CODEC_ID_AAC);
  EXPECT_STREQ(File(0).ctx->audio_codec->name, "aac_fixed");
}

struct TFatalCase {
  const char *Name;
  const char *Options;
  const char *Message;
  const char *Reasons = ""; // the libraries' lines that follow the message
};

class InputFatalTest : public InputFileTest, public ::testing::WithParamInterface<TFatalCase> {};

// Each failure comes at another step: before the open, after it, or while
// stream records are being made; none leaves a record behind.
TEST_P(InputFatalTest, OpenInputFile_RaisesAndLeavesNoRecord_WhenAStreamSettingIsWrong) {
  const TFatalCase &C = GetParam();
  // A try block takes the place of EXPECT_THROW because the text of the exception is compared too.
  // An open that just returns an error code reaches ADD_FAILURE and fails the test.
  try {
    Open(MultiStreamMkvFixture(), C.Options);
    ADD_FAILURE() << "no exception";
  } catch (const FFmpegException &E) {
    EXPECT_EQ(std::string(E.what()), std::string(C.Message) + C.Reasons);
  }
  // The engine must keep the same full text as the exception carries, for callers that look at
  // LastErrMsg later.
  EXPECT_EQ(Engine->LastErrMsg(), std::string(C.Message) + C.Reasons);
  EXPECT_EQ(Engine->Fnb_input_files(), 0);
  EXPECT_EQ(Engine->Fnb_input_streams(), 0);
  EXPECT_EQ(Open(ShortMp4Fixture()), 0) << "the engine stays usable";
}

// Specifiers ending in ":1" put the bad value on the second stream of a type, so the first one of
// that type has nothing wrong with it. Records made before the bad stream is reached have to be
// taken back as well.
INSTANTIATE_TEST_SUITE_P(
    Settings, InputFatalTest,
    ::testing::Values(
        TFatalCase{"UnknownDecoder", "-c:v nosuchcodec", "Unknown decoder \"nosuchcodec\""},
        TFatalCase{"WrongTypeDecoder", "-c:v:1 aac", "Invalid decoder type \"aac\""},
        TFatalCase{"BadDiscard", "-discard:a:1 sometimes", "Error parsing discard sometimes.",
                   "\r\n[Eval] Undefined constant or missing '(' in 'sometimes'"
                   "\r\n[NULL] Unable to parse option value \"sometimes\""},
        TFatalCase{"BadFrameRate", "-r:v:1 fast", "Error parsing framerate fast."},
        TFatalCase{"BadCanvas", "-canvas_size huge", "Invalid canvas size: huge."},
        TFatalCase{"UnknownHWAccel", "-hwaccel warp",
                   "Unrecognized hwaccel: warp.\r\nSupported hwaccels: qsv cuvid"}),
    [](const auto &AInfo) { return std::string(AInfo.param.Name); });

struct THWAccelCase {
  const char *Option;
  THWAccelID Id;
  AVHWDeviceType DeviceType;
};

// Four names have an identifier of their own and no device type. "nvdec" and "vaapi" share
// HWACCEL_GENERIC and are told apart by the device type alone, CUDA for nvdec.
TEST_F(InputFileTest, OpenInputFile_ChoosesTheAcceleration_WhenHwaccelNamesOne) {
  const THWAccelCase Cases[] = {
      {"none", HWACCEL_NONE, AV_HWDEVICE_TYPE_NONE},
      {"auto", HWACCEL_AUTO, AV_HWDEVICE_TYPE_NONE},
      {"cuvid", HWACCEL_CUVID, AV_HWDEVICE_TYPE_NONE},
      {"qsv", HWACCEL_QSV, AV_HWDEVICE_TYPE_NONE},
      {"nvdec", HWACCEL_GENERIC, AV_HWDEVICE_TYPE_CUDA},
      {"vaapi", HWACCEL_GENERIC, AV_HWDEVICE_TYPE_VAAPI},
  };
  for (const THWAccelCase &C : Cases) {
    SCOPED_TRACE(C.Option);
    // A new engine for each name makes the file index 0 again, which the open below and Stream(0)
    // rely on.
    Engine = std::make_unique<TCustomFFmpeg>();
    ASSERT_EQ(Open(ShortMp4Fixture(), std::string("-hwaccel ") + C.Option +
                                          " -hwaccel_device dev0 -hwaccel_output_format nv12"),
              0)
        << Engine->LastErrMsg();
    const TInputStream &Video = Stream(0);
    ASSERT_EQ(Video.st->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(Video.hwaccel_id, C.Id);
    EXPECT_EQ(Video.hwaccel_device_type, C.DeviceType);
    // The device is held as a C string, so its characters are compared and not its address.
    EXPECT_STREQ(Video.hwaccel_device.get(), "dev0");
    EXPECT_EQ(Video.hwaccel_output_format, AV_PIX_FMT_NV12);
    EXPECT_EQ(Video.hwaccel_pix_fmt, AV_PIX_FMT_NONE);
    EXPECT_EQ(Stream(1).hwaccel_id, HWACCEL_NONE) << "audio has no acceleration";
  }
}

// Tags are stored with the first character in the lowest byte: 'a' 0x61, 'v' 0x76, 'c' 0x63, '1'
// 0x31 give 0x31637661, so the first two cases mean the same tag written in two ways. "ab" gives
// 0x6261 with two zero bytes above it.
TEST_F(InputFileTest, OpenInputFile_SetsTheCodecTag_WhenTagGivesANumberOrCharacters) {
  const struct {
    const char *Tag;
    uint32_t Expected;
  } Cases[] = {
      {"0x31637661", 0x31637661u},
      {"avc1", MakeTag('a', 'v', 'c', '1')},
      {"ab", MakeTag('a', 'b', 0, 0)}, // shorter texts are padded, never read past
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Tag);
    Engine = std::make_unique<TCustomFFmpeg>();
    ASSERT_EQ(Open(ShortMp4Fixture(), std::string("-tag:v ") + C.Tag), 0) << Engine->LastErrMsg();
    EXPECT_EQ(Stream(0).st->codecpar->codec_tag, C.Expected);
  }
}

TEST_F(InputFileTest, OpenInputFile_GuessesTheStereoLayout_WhenTwoChannelsComeWithoutLayout) {
  ASSERT_EQ(Open(RawPcmFixture(), "-f s16le -ar 44100 -ac 2"), 0) << Engine->LastErrMsg();
  const AVChannelLayout Stereo = AV_CHANNEL_LAYOUT_STEREO;
  // The comparison returns 0 for equal layouts, 1 for different ones and a negative value on
  // error, so just 0 will do. Decoder and stream parameters are both checked, since both have to
  // receive the guess.
  EXPECT_EQ(av_channel_layout_compare(&Stream(0).dec_ctx->ch_layout, &Stereo), 0);
  EXPECT_EQ(av_channel_layout_compare(&Stream(0).st->codecpar->ch_layout, &Stereo), 0);
  EXPECT_EQ(Log.Count("Guessed Channel Layout for Input Stream #0.0 : stereo", llWarning), 1);

  Engine = std::make_unique<TCustomFFmpeg>();
  // Two channels exceed the limit of 1, so no layout is guessed: the order stays unspecified while
  // the channel count is still known.
  ASSERT_EQ(Open(RawPcmFixture(), "-f s16le -ar 44100 -ac 2 -guess_layout_max 1"), 0);
  EXPECT_EQ(Stream(0).dec_ctx->ch_layout.order, AV_CHANNEL_ORDER_UNSPEC);
  EXPECT_EQ(Stream(0).dec_ctx->ch_layout.nb_channels, 2);
  // Still 1, the line from the first engine, as the log is shared by both; a second guess would
  // have made it 2.
  EXPECT_EQ(Log.Count("Guessed Channel Layout"), 1);
}

// ---- Demuxer and decoder options -------------------------------------------------------------

TEST_F(InputFileTest, OpenInputFile_ReportsAnUnusedDemuxerOption_AsHaltOnInvalidOptionSays) {
  // -s always goes to the demuxer as video_size; the MP4 demuxer has no use
  // for it.
  EXPECT_THROW(Open(ShortMp4Fixture(), "-s 320x240"), FFmpegException);
  EXPECT_EQ(Engine->LastErrMsg(), "Option video_size not found.");
  EXPECT_EQ(Engine->Fnb_input_files(), 0);

  // The same option then lets the open go through but is still recorded as a message. Result 0
  // shows that the raised attempt before it left no record.
  Engine->SetHaltOnInvalidOption(false);
  EXPECT_EQ(Open(ShortMp4Fixture(), "-s 320x240"), 0);
  EXPECT_EQ(Engine->LastErrMsg(), "Option video_size not found.");
}

TEST_F(InputFileTest, OpenInputFile_KeepsTheFrameRateFromTheDemuxer_WhenNoFormatIsForced) {
  // Without -f, -r is no demuxer option: it only becomes the stream's rate.
  ASSERT_EQ(Open(ShortMp4Fixture(), "-r 15"), 0) << Engine->LastErrMsg();
  EXPECT_EQ(av_cmp_q(Stream(0).framerate, AVRational{15, 1}), 0);
}

TEST_F(InputFileTest, OpenInputFile_WarnsOrFails_WhenACodecOptionIsUnusedOrNotForDecoding) {
  // A decoding option that only video decoders know, on a file without video.
  const std::string Audio = AudioOnlyFixture();
  ASSERT_EQ(Open(Audio, "-skip_loop_filter all"), 0) << Engine->LastErrMsg();
  const std::string Warning = Log.Find("Codec AVOption skip_loop_filter (");
  // The text between the brackets is the libraries' own description of the option and may differ
  // between their versions, so just the parts around it are compared.
  EXPECT_NE(Warning.find(") specified for input file #0 (" + Audio +
                         ") has not been used for any stream."),
            std::string::npos)
      << Warning;

  const std::string Path = ShortMp4Fixture();
  // The option exists but belongs to encoding, which is an error and not a warning. The message
  // names file #1, the index the input would have received, although it gets no record.
  EXPECT_EQ(Open(Path, "-g 12"), EINVAL_RESULT);
  const std::string Error = Engine->LastErrMsg();
  // rfind with position 0 can match only at the start, so this tests that the message begins with
  // the text.
  EXPECT_EQ(Error.rfind("Codec AVOption g (", 0), 0u) << Error;
  EXPECT_NE(Error.find(") specified for input file #1 (" + Path + ") is not a decoding option."),
            std::string::npos)
      << Error;
  EXPECT_EQ(Engine->Fnb_input_files(), 1) << "the failed input left no record";
  EXPECT_EQ(Engine->Fnb_input_streams(), 1);
}

TEST_F(InputFileTest, OpenInputFile_GivesEachStreamItsDecoderOptions_WhenTheyAreForItsType) {
  // "v" reaches the video streams, and "a:1" just the second audio stream, which is the surround
  // track here.
  ASSERT_EQ(Open(MultiStreamMkvFixture(), "-threads:v 1 -dual_mono_mode:a:1 main"), 0)
      << Engine->LastErrMsg();
  auto Value = [](const TInputStream &S, const char *AKey) {
    const AVDictionaryEntry *E = av_dict_get(S.decoder_opts.Get(), AKey, nullptr, 0);
    return E ? std::string(E->value) : std::string("<none>");
  };
  EXPECT_EQ(Value(Stream(TMkvStreams::LargeVideo), "threads"), "1");
  EXPECT_EQ(Value(Stream(TMkvStreams::StereoAudio), "threads"), "<none>");
  EXPECT_EQ(Value(Stream(TMkvStreams::SurroundAudio), "dual_mono_mode"), "main");
  EXPECT_EQ(Value(Stream(TMkvStreams::StereoAudio), "dual_mono_mode"), "<none>");
  EXPECT_EQ(Value(Stream(TMkvStreams::SmallVideo), "dual_mono_mode"), "<none>");
}

TEST_F(InputFileTest, OpenInputFile_SkipsProbing_WhenFindStreamInfoIsOff) {
  int Calls = 0;
  // The event comes just before the probe, so its count tells whether a probe was started. Both
  // streams exist by then, as the MP4 header alone declares them.
  Engine->FOnBeforeFindStreamInfo.Set([&](TObject *Sender, AVFormatContext *AContext) {
    EXPECT_EQ(Sender, Engine.get());
    EXPECT_EQ(AContext->nb_streams, 2u);
    ++Calls;
  });
  ASSERT_EQ(Open(ShortMp4Fixture()), 0);
  EXPECT_EQ(Calls, 1);
  // The second open succeeds as file 1, but the count stays at 1 because the probe and its event
  // were skipped.
  ASSERT_EQ(Open(ShortMp4Fixture(), "-nofind_stream_info"), 1);
  EXPECT_EQ(Calls, 1);
}

TEST_F(InputFileTest, OpenInputFile_RestampsTheReadClockBeforeProbing_WhenItWasLeftStale) {
  // A clock left far in the past would end the probe at its first check,
  // had the probe not stamped it anew.
  Engine->SetReadTimeout(1000);
  // The event is the last moment before the probe at which a test can disturb the clock. Setting
  // it earlier would prove less, as opening the file reads data too and may stamp the clock
  // itself.
  Engine->FOnBeforeFindStreamInfo.Set([&](TObject *, AVFormatContext *) { Engine->FLastRead = 1; });
  ASSERT_EQ(Open(MultiStreamMkvFixture()), 0) << Engine->LastErrMsg();
  EXPECT_EQ(Log.Count("could not find codec parameters"), 0);
  EXPECT_EQ(Log.Count("connecting/reading timeout"), 0);
  EXPECT_EQ(Stream(TMkvStreams::LargeVideo).dec_ctx->width, 1280);
}

// ---- Attachments ---------------------------------------------------------------------

const char NoteText[] = "a note carried as an attachment\n";

// Half a second of audio and NoteText attached with AFileNameTag as its
// "filename" tag.
std::string NoteAttachedAs(const std::string &AFileNameTag, int ANumber) {
  // The tag is set explicitly so that it can hold any text, and not the name of the attached file.
  // The number goes into the fixture's name, so inputs with different tags need different numbers.
  // The Matroska muxer needs the mimetype tag for a text attachment.
  const std::string Note = TextFixture("tr_note.txt", NoteText);
  return MakeFixture("tr_note" + std::to_string(ANumber) + ".mkv",
                     {"-f", "lavfi", "-i", "sine=duration=0.5", "-attach", Note, "-metadata:s:t:0",
                      "mimetype=text/plain", "-metadata:s:t:0", "filename=" + AFileNameTag, "-c:a",
                      "aac"});
}

// Runs the test body in a fresh current folder, the one a tag's name is
// written to.
class TCurrentFolder {
public:
  // The old folder is saved in the initializer, before the body changes it. The current folder
  // belongs to the whole process, so nothing else in it may depend on relative paths while such an
  // object lives.
  explicit TCurrentFolder(const std::string &APath) : FSaved(std::filesystem::current_path()) {
    std::filesystem::current_path(APath);
  }
  // Runs also when an ASSERT leaves the test early, so later tests start from the usual folder.
  ~TCurrentFolder() { std::filesystem::current_path(FSaved); }

private:
  std::filesystem::path FSaved;
};

TEST_F(InputFileTest, DumpAttachment_WritesTheExtradata_WhenANameIsGiven) {
  const std::string Target = MakeTempFolder("dump") + "/out.txt";
  // With a name in the option, the file goes exactly there and the attachment's own "note.txt" is
  // not used.
  ASSERT_EQ(Open(NoteAttachedAs("note.txt", 0), "-dump_attachment:t " + Target), 0)
      << Engine->LastErrMsg();
  EXPECT_EQ(ReadFile(Target), NoteText);
}

struct TTagCase {
  const char *Tag;
  const char *Written; // "" when nothing may be written
};

TEST_F(InputFileTest, DumpAttachment_WritesOnlyAPlainNameInTheCurrentFolder_WhenTheTagNamesAPath) {
  const std::string Escape = MakeTempFolder("escape");
  // Kept in a variable of its own because the table below stores just a pointer to its characters.
  const std::string AbsoluteTag = Escape + "/absolute.txt";
  const TTagCase Cases[] = {
      {"note.txt", "note.txt"},  {"sub/dir/name.txt", "name.txt"},
      {"pipe:1", "pipe:1"}, // a file of that name, not the standard output
      {"../escape.txt", ""},     {"sub/../../escape.txt", ""},
      {AbsoluteTag.c_str(), ""}, {"dir/", ""},
  };
  // Starts at 1 because the other attachment tests use number 0 for their input.
  int Number = 1;
  for (const TTagCase &C : Cases) {
    SCOPED_TRACE(C.Tag);
    const std::string Input = NoteAttachedAs(C.Tag, Number++);
    // The test works one level down, in "inner", so that a name with ".." would land in Folder,
    // where the search still finds it. Both "../escape.txt" and "sub/../../escape.txt" would end
    // up there.
    const std::string Folder = MakeTempFolder("dumptag");
    const std::string Inner = Folder + "/inner";
    std::filesystem::create_directory(Inner);
    // Has to come before the open, since the attachment is written during it, relative to the
    // current folder. Each pass restores the old folder at its end.
    TCurrentFolder Current(Inner);
    Engine = std::make_unique<TCustomFFmpeg>();
    ASSERT_EQ(Open(Input, "-dump_attachment:t \"\""), 0) << Engine->LastErrMsg();
    std::vector<std::string> Found;
    // Searches from Folder but lists paths relative to Inner: a proper file appears as "name.txt",
    // one that got out as "../escape.txt". Comparing the whole list also catches a second,
    // unexpected file.
    for (const auto &Entry : std::filesystem::recursive_directory_iterator(Folder))
      if (Entry.is_regular_file())
        Found.push_back(std::filesystem::relative(Entry.path(), Inner).string());
    if (*C.Written) {
      EXPECT_EQ(Found, std::vector<std::string>{C.Written});
      EXPECT_EQ(ReadFile(Inner + "/" + C.Written), NoteText);
    } else {
      // front() is evaluated just when the check fails, and then the list has an element to show.
      EXPECT_TRUE(Found.empty()) << Found.front();
      EXPECT_GE(Log.Count("Refusing the \"filename\" tag", llError), 1);
    }
  }
  // The absolute tag points outside the searched folder, so it needs a check of its own after all
  // cases have run.
  EXPECT_FALSE(std::filesystem::exists(AbsoluteTag));
  EXPECT_TRUE(std::filesystem::is_empty(Escape));
}

TEST_F(InputFileTest, DumpAttachment_KeepsAnExistingFile_UnlessOverwritingIsAllowed) {
  const std::string Target = MakeTempFolder("dump") + "/kept.txt";
  WriteFile(Target, "older");
  const std::string Input = NoteAttachedAs("note.txt", 0);
  // Keeping the old file is no failure of the input: the open still returns 0 and leaves a
  // message. The content "older" differs from the note, so an overwrite would show.
  ASSERT_EQ(Open(Input, "-dump_attachment:t " + Target), 0);
  EXPECT_EQ(ReadFile(Target), "older");
  EXPECT_EQ(Engine->LastErrMsg(), "File \"" + Target + "\" already exists. Ignore.");
  // The input opens a second time as file 1, and -y lets the dump replace the same target.
  ASSERT_EQ(Open(Input, "-y -dump_attachment:t " + Target), 1);
  EXPECT_EQ(ReadFile(Target), NoteText);
}

TEST_F(InputFileTest, DumpAttachment_OnlyWarns_WhenTheStreamHasNothingToDump) {
  const std::string Folder = MakeTempFolder("dump");
  // A subtitle stream without extradata has nothing to write. The open succeeds, the warning names
  // the stream by file and index, and no empty file is left behind.
  ASSERT_EQ(Open(MultiStreamMkvFixture(), "-dump_attachment:s " + Folder + "/subs.bin"), 0);
  EXPECT_EQ(
      Log.Count(Format("No extradata to dump in stream #0:%d.", TMkvStreams::Subtitle), llWarning),
      1);
  EXPECT_TRUE(std::filesystem::is_empty(Folder));
}

// ---- Application streams -------------------------------------------------------------

// A memory stream that only goes forward, as a pipe does.
class TForwardOnlyStream : public TMemoryStream {
public:
  // Removes the stream from the registry before the base class releases its memory, since a
  // derived destructor runs first.
  ~TForwardOnlyStream() override { UnregisterStream(this); }
  bool CanSeek() const override { return false; }
};

TEST_F(InputFileTest, OpenInputFile_ReadsAnApplicationStream_WhenItsMemoryNameIsGiven) {
  const std::string Path = ShortMp4Fixture();
  TMemoryStream Memory;
  Memory.LoadFromFile(Path);
  // The file name in the stream's name is just a label; the bytes come from memory. The start at
  // 0.5 s makes the open seek, which this stream allows, hence no "could not seek" in the log.
  ASSERT_EQ(Open(ApplicationStreamName(&Memory, "clip.mp4"), "-ss 0.5"), 0) << Engine->LastErrMsg();
  EXPECT_EQ(File(0).nb_streams, int32_t(ProbeStreams(Path).size()));
  EXPECT_EQ(File(0).start_time, 500000);
  EXPECT_NEAR(double(File(0).ctx->duration), double(ProbeDuration(Path)), 1000.0);
  EXPECT_EQ(Log.Count("could not seek"), 0);
}

TEST_F(InputFileTest, OpenInputFile_WarnsAndStartsAtTheBeginning_WhenSseofMeetsAnUnknownDuration) {
  // This local object hides the fixture's Stream() method for the rest of the test.
  TForwardOnlyStream Stream;
  Stream.LoadFromFile(
      MakeFixture("tr_short.ts", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-t", "1",
                                  "-c:v", "mpeg2video", "-f", "mpegts"}));
  const std::string Name = ApplicationStreamName(&Stream, "live.ts");
  ASSERT_EQ(Open(Name, "-sseof -0.5"), 0) << Engine->LastErrMsg();
  // MPEG-TS carries no total length in a header, and libavformat estimates it by looking at the
  // end of the file, which needs seeking. Without that, -sseof has nothing to count back from.
  ASSERT_EQ(File(0).ctx->duration, NOPTS) << "a stream that only goes forward has no length";
  // The option is dropped with a warning, and the start is left unset just as if no start had been
  // asked for.
  EXPECT_EQ(File(0).start_time, NOPTS);
  EXPECT_EQ(Log.Count("Cannot use -sseof, duration of " + Name + " not known", llWarning), 1);
}

} // namespace
} // namespace ostrelix::test
