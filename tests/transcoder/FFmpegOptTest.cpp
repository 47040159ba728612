// The transcoder's option table against the installed libraries: option
// strings and presets parsed into one file's record and the engine's fields,
// handlers, preset files, per-stream lookups on a real file, and the
// behaviour with and without HaltOnInvalidOption.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TranscoderTestSupport.h"
#include "utilities/FFDeleters.h"

namespace ostrelix {
namespace {

using test::TLogRecorder;

// AVERROR(EINVAL) is the negated errno, and EINVAL is 22 on Linux. The number is written out, so
// the tests pin the code that callers receive.
constexpr int EINVAL_RESULT = -22;

// Copies the specifiers in list order, so one comparison checks content, order and count together.
// A count of 0 gives an empty vector without reading AList.
std::vector<std::string> Specifiers(const TSpecifierValue *AList, int32_t ACount) {
  std::vector<std::string> Result;
  for (int32_t I = 0; I < ACount; ++I)
    Result.push_back(AList[I].specifier);
  return Result;
}

// Reads the str member of the value union, so it fits lists whose rows store text, such as codec
// names, filters or metadata. On a numeric list it would take the number for a pointer.
std::vector<std::string> Strings(const TSpecifierValue *AList, int32_t ACount) {
  std::vector<std::string> Result;
  for (int32_t I = 0; I < ACount; ++I)
    Result.push_back(AList[I].u.str);
  return Result;
}

std::string DictEntry(const AVDictionary *ADict, const char *AKey) {
  const AVDictionaryEntry *E = av_dict_get(ADict, AKey, nullptr, 0);
  return E ? E->value : "<none>";
}

// Each test gets its own engine and one per-file record. The record's g points into the engine's
// parse context, which ties the record's lifetime to the engine's.
class FFmpegOptTest : public ::testing::Test {
protected:
  // The order matters: the libraries are loaded before the engine is made, and the option table is
  // built before a test parses against it. LastOptionMessage lives outside the fixture, so text
  // from an earlier test is cleared here.
  void SetUp() override {
    test::LoadEngineLibraries();
    Engine = std::make_unique<test::TSteppingEngine>();
    Engine->BuildOptionTable();
    Engine->InitPerFileOptions(o);
    LastOptionMessage.clear();
  }
  void TearDown() override {
    // The record goes first, because its g refers to data inside the engine that the next line
    // destroys.
    Engine->FreePerFileOptions(o);
    Engine.reset();
  }

  // Parses as an output file and returns 0 or a negative code. Presets are applied before
  // AOptions, so a halting preset error leaves the file options unapplied. The name "out.mp4"
  // turns up in messages about rows that do not fit the file kind.
  int ParseOutput(const std::string &AOptions, const std::string &APresets = "") {
    return Engine->ParseFileOptions(o, AOptions, APresets, "output file", "out.mp4",
                                    PerFileOutputFlags);
  }
  // Differs from ParseOutput in the file kind and its flags, which decide the rows that are
  // accepted: -re passes here and is refused there.
  int ParseInput(const std::string &AOptions, const std::string &APresets = "") {
    return Engine->ParseFileOptions(o, AOptions, APresets, "input file", "in.mp4",
                                    PerFileInputFlags);
  }
  // A fresh record for the next case of a table.
  void Renew() {
    // Replaces the record and leaves the engine alone. Values that options store in the engine,
    // such as Fvideo_sync_method or the hook bit depth, carry over to the next case unless the
    // test resets them.
    Engine->FreePerFileOptions(o);
    Engine->InitPerFileOptions(o);
  }

  std::unique_ptr<test::TSteppingEngine> Engine;
  TPerFileOptions o{};
};

// ---- Table and record ------------------------------------------------------

// The older tool's 190 rows and the newer tool's -fps_mode and -readrate.
TEST_F(FFmpegOptTest, BuildOptionTable_Has192RowsEndedByEmptyRow_WhenBuilt) {
  const TOptionDef *Table = Engine->OptionDef();
  int Rows = 0;
  // The table carries no count; a row with a null name ends it. Without that row this loop would
  // run past the array.
  while (Table[Rows].name)
    ++Rows;
  // Adding or removing a table row has to be matched here. The two checks below pin the first and
  // last names, so a row put at either end shows up too.
  EXPECT_EQ(Rows, 192);
  EXPECT_STREQ(Table[0].name, "L");
  EXPECT_STREQ(Table[Rows - 1].name, "FrameOutputHook");
  verify_option_table(Table); // every per-file row names a file kind
}

// Numbers as the ffmpeg tool reads them (suffixes, exponents, hexadecimal,
// signs), each row's bounds, and the rows of the newer tool.
TEST_F(FFmpegOptTest, ParseFileOptions_ReadsNumbersAsTheTool_WhenValuesUseItsForms) {
  // Each case pairs an option string with a reader for the field it sets, widened to double so one
  // comparison serves every type. Suffixes multiply: 1Mi is 1024 * 1024 = 1048576, 1KB is 1000 * 8
  // = 8000, 1KiB is 1024 * 8 = 8192, and 22.05k is 22050.
  struct TCase {
    const char *Options;
    std::function<double(const TPerFileOptions &)> Field;
    double Expected;
  } Cases[] = {
      {"-fs 60k", [](auto &F) { return double(F.limit_filesize); }, 60000},
      {"-fs -1", [](auto &F) { return double(F.limit_filesize); }, -1},
      {"-fs 1Mi", [](auto &F) { return double(F.limit_filesize); }, 1048576},
      {"-fs 1KB", [](auto &F) { return double(F.limit_filesize); }, 8000}, // B: times 8
      {"-frames:v 1e1", [](auto &F) { return double(F.max_frames[0].u.i64); }, 10},
      {"-frames -5", [](auto &F) { return double(F.max_frames[0].u.i64); }, -5},
      {"-vframes -1", [](auto &F) { return double(F.max_frames[0].u.i64); }, -1},
      {"-frames:v 0x10", [](auto &F) { return double(F.max_frames[0].u.i64); }, 16},
      {"-frames:v 1KiB", [](auto &F) { return double(F.max_frames[0].u.i64); }, 8192},
      {"-ar 22.05k", [](auto &F) { return double(F.audio_sample_rate[0].u.i); }, 22050},
      {"-ac 0x2", [](auto &F) { return double(F.audio_channels[0].u.i); }, 2},
      {"-max_muxing_queue_size 1M", [](auto &F) { return double(F.max_muxing_queue_size[0].u.i); },
       1000000},
      {"-muxdelay 1.5e-1", [](auto &F) { return double(F.mux_max_delay); }, 0.15},
      {"-q:v 2k", [](auto &F) { return F.qscale[0].u.dbl; }, 2000},
  };
  for (const TCase &C : Cases) {
    // Per-stream options append to their list and the readers look at entry 0. Without a new
    // record, the second -frames case would still see the value of the first.
    Renew();
    // ASSERT rather than EXPECT: after a failed parse the list may be empty, and the reader below
    // would index into nothing.
    ASSERT_EQ(ParseOutput(C.Options), 0) << C.Options << ": " << Engine->LastErrMsg();
    // The tolerance is for fractions such as 0.15, which a float holds with an error of about
    // 6e-9. The whole numbers in the table are exact in a double.
    EXPECT_NEAR(C.Field(o), C.Expected, 1e-6) << C.Options;
  }
  // The newer tool's rows: -fps_mode per stream, -readrate on inputs,
  // -stdin and -nostdin as no-ops.
  Renew();
  ASSERT_EQ(ParseOutput("-fps_mode:v cfr -fps_mode drop -nostdin -stdin"), 0)
      << Engine->LastErrMsg();
  // An option given without a specifier is stored with an empty string, not a null pointer, and
  // keeps its place in the order of the command line.
  EXPECT_EQ(Specifiers(o.fps_modes, o.nb_fps_modes), (std::vector<std::string>{"v", ""}));
  EXPECT_EQ(Strings(o.fps_modes, o.nb_fps_modes), (std::vector<std::string>{"cfr", "drop"}));
  Renew();
  ASSERT_EQ(ParseInput("-readrate 1.5 -re"), 0) << Engine->LastErrMsg();
  EXPECT_FLOAT_EQ(o.readrate, 1.5f);
}

TEST_F(FFmpegOptTest, ParseFileOptions_RefusesWithText_WhenValueIsOutOfItsRowsRange) {
  // Two checks are at work here. 1e20 fails the row's bounds, while 1.5 lies within them but is no
  // whole number. The largest int64, 9223372036854775807, becomes 2^63 as a double, one beyond the
  // type. NaN compares false with both bounds, so the whole-number check is what refuses it.
  const struct {
    const char *Options;
    const char *Text;
  } Cases[] = {
      {"-filter_threads -1", "The value for \"filter_threads\" was \"-1\" which is not within 0 - 1024"},
      {"-filter_complex_threads -1",
       "The value for \"filter_complex_threads\" was \"-1\" which is not within 0 - 1024"},
      {"-max_error_rate -1", "The value for \"max_error_rate\" was \"-1\" which is not within 0 - inf"},
      {"-ac 513", "The value for \"ac\" was \"513\" which is not within 0 - 512"},
      {"-async 3000000000",
       "The value for \"async\" was \"3000000000\" which is not within -2147483648 - 2147483647"},
      {"-frames:v 1e20", "The value for \"frames:v\" was \"1e20\" which is not within"},
      {"-frames:v 1.5", "Expected int64 for \"frames:v\" but found \"1.5\""},
      {"-fs 9223372036854775807", "Expected int64 for \"fs\" but found \"9223372036854775807\""},
      {"-ar 44.1", "Expected integer for \"ar\" but found \"44.1\""},
      {"-ar nan", "Expected integer for \"ar\" but found \"nan\""},
      {"-q:v 1e300", "The value for \"q:v\" was \"1e300\" which is not within"},
      {"-muxdelay 1e300", "The value for \"muxdelay\" was \"1e300\" which is not within"},
  };
  for (const auto &C : Cases) {
    Renew();
    std::string Text;
    // A refusal may arrive as a negative result with the text in LastErrMsg, or as a thrown
    // Exception. Both paths fill Text, so the wording is checked either way.
    try {
      EXPECT_LT(ParseOutput(C.Options), 0) << C.Options;
      Text = Engine->LastErrMsg();
    } catch (const Exception &E) {
      Text = E.Message();
    }
    // rfind with position 0 tests for a prefix. Some cases stop after "within", which leaves the
    // printed form of the bounds open.
    EXPECT_EQ(Text.rfind(C.Text, 0), 0u) << C.Options << ": " << Text;
  }
  Renew();
  std::string Text;
  try {
    EXPECT_LT(ParseInput("-readrate -1"), 0);
  } catch (const Exception &E) {
    Text = E.Message();
  }
  EXPECT_EQ(Text, "The value for \"readrate\" was \"-1\" which is not within 0 - inf");
}

TEST_F(FFmpegOptTest, InitPerFileOptions_SetsDefaults_WhenRecordIsNew) {
  // NOPTS marks a start time that was not given, which keeps it apart from an explicit 0.
  EXPECT_EQ(o.start_time, NOPTS);
  EXPECT_EQ(o.start_time_eof, NOPTS);
  EXPECT_EQ(o.accurate_seek, 1);
  EXPECT_EQ(o.chapters_input_file, INT32_MAX);
  // The largest int64 stands for no limit here and in the two fields below. ResolveRecordingTime
  // puts stop_time back to it when -t overrides -to.
  EXPECT_EQ(o.recording_time, INT64_MAX);
  EXPECT_EQ(o.stop_time, INT64_MAX);
  EXPECT_EQ(o.limit_filesize, INT64_MAX);
  EXPECT_FLOAT_EQ(o.mux_max_delay, 0.7f);
  // g is a pointer into the engine's parse context, not a copy. The tests below read the codec
  // options of a parse through it.
  EXPECT_EQ(o.g, &Engine->Options().OptionParseContext()->file_opts);
}

TEST_F(FFmpegOptTest, ParseFileOptions_StoresMicroseconds_ForTimeRows) {
  // -t and -t_microsecond write the same field, so the later one wins: 5000000 in the first case,
  // 10 s = 10000000 in the second. The clock form 1:00.5 is 60.5 s, or 60500000. The value
  // 0.0000025 s is 2.5 microseconds, a tie that goes to 2.
  struct TCase {
    const char *Options;
    std::function<int64_t(const TPerFileOptions &)> Field;
    int64_t Expected;
  } Cases[] = {
      {"-t 10 -t_microsecond 5000000", [](auto &F) { return F.recording_time; }, 5000000},
      {"-t_microsecond 5000000 -t 10", [](auto &F) { return F.recording_time; }, 10000000},
      {"-TimeStart 1.5", [](auto &F) { return F.start_time; }, 1500000},
      {"-timestart 0.25", [](auto &F) { return F.start_time; }, 250000},
      {"-TimeLength 2.000001", [](auto &F) { return F.recording_time; }, 2000001},
      {"-timelength 0.0000025", [](auto &F) { return F.recording_time; }, 2}, // half to even
      {"-ss 1:00.5", [](auto &F) { return F.start_time; }, 60500000},
      {"-to 3", [](auto &F) { return F.stop_time; }, 3000000},
  };
  for (const TCase &C : Cases) {
    Renew();
    ASSERT_EQ(ParseOutput(C.Options), 0) << C.Options << ": " << Engine->LastErrMsg();
    EXPECT_EQ(C.Field(o), C.Expected) << C.Options;
  }
}

TEST_F(FFmpegOptTest, ParseFileOptions_FailsWithConversionMessage_WhenTimeStartIsNoNumber) {
  EXPECT_EQ(ParseOutput("-TimeStart abc"), EINVAL_RESULT);
  EXPECT_NE(Engine->LastErrMsg().find("'abc' is not a valid floating point value"),
            std::string::npos)
      << Engine->LastErrMsg();
  // The conversion fails before anything is stored, so the field still holds its default.
  EXPECT_EQ(o.start_time, NOPTS);
}

TEST_F(FFmpegOptTest, ResolveRecordingTime_RefusesStopBeforeStart_WhenToIsSmallerThanSs) {
  TLogRecorder Log;
  // Parsing accepts both values, since neither is wrong alone. The conflict is found when
  // ResolveRecordingTime compares them.
  ASSERT_EQ(ParseInput("-ss 10 -to 5"), 0) << Engine->LastErrMsg();
  EXPECT_EQ(Engine->ResolveRecordingTime(o, true), EINVAL_RESULT);
  EXPECT_EQ(Engine->LastErrMsg(), "-to value smaller than -ss; aborting.");
  EXPECT_EQ(Log.Count("-to value smaller than -ss; aborting.", llError), 1);

  Renew();
  ASSERT_EQ(ParseInput("-ss 2 -to 8"), 0);
  ASSERT_EQ(Engine->ResolveRecordingTime(o, true), 0);
  // The stop time is turned into a length relative to the start: 8 s - 2 s = 6 s.
  EXPECT_EQ(o.recording_time, 6000000);

  Renew();
  ASSERT_EQ(ParseOutput("-t 3 -to 8"), 0);
  ASSERT_EQ(Engine->ResolveRecordingTime(o, false), 0);
  EXPECT_EQ(o.recording_time, 3000000);
  // -t takes precedence, and stop_time returns to its no-limit default so that the ignored -to has
  // no later effect.
  EXPECT_EQ(o.stop_time, INT64_MAX);
  EXPECT_EQ(Log.Count("-t and -to cannot be used together; using -t.", llWarning), 1);
}

// ---- Global options and handlers ---------------------------------------------

TEST_F(FFmpegOptTest, ParseFileOptions_SetsVideoSyncMethod_ForKeywordsAndNumbers) {
  // Keywords match in any case, and numbers are accepted when they name a known method: "drop" and
  // "255" both give 255, while 3 is refused. Refused values expect -1, the value set before the
  // parse.
  struct TCase {
    const char *Value;
    int Result;
    int32_t Method;
  } Cases[] = {
      {"drop", 0, 255},
      {"255", 0, 255},
      {"CFR", 0, 1},
      {"vfr", 0, 2},
      {"passthrough", 0, 0},
      {"-1", 0, -1},
      {"3", EINVAL_RESULT, -1},
      {"x", EINVAL_RESULT, -1},
  };
  for (const TCase &C : Cases) {
    // The method is an engine field that Renew does not touch. Without this reset, a refused value
    // would show the method of the case before it.
    Engine->Fvideo_sync_method = -1;
    Renew();
    EXPECT_EQ(ParseOutput(std::string("-vsync ") + C.Value), C.Result) << C.Value;
    EXPECT_EQ(Engine->Fvideo_sync_method, C.Method) << C.Value;
    if (C.Result < 0) {
      EXPECT_NE(Engine->LastErrMsg().find(
                    Format("The value for \"vsync\" was \"%s\" which is invalid", C.Value)),
                std::string::npos)
          << Engine->LastErrMsg();
    }
  }
}

TEST_F(FFmpegOptTest, ParseFileOptions_StoresEngineFields_ForGlobalOptions) {
  // These options land in the engine rather than in the record. A "no" prefix on a switch stores
  // 0, so of -stats and -nostats the later one decides.
  ASSERT_EQ(ParseOutput("-y -async 1 -stats -nostats -dts_delta_threshold 5 -copytb 1 "
                        "-filter_threads 3 -vol 512 -vstats_file v.log -sdp_file s.sdp"),
            0)
      << Engine->LastErrMsg();
  EXPECT_EQ(Engine->Ffile_overwrite, 1);
  EXPECT_EQ(Engine->Faudio_sync_method, 1);
  EXPECT_EQ(Engine->Fprint_stats, 0); // -nostats comes last
  EXPECT_FLOAT_EQ(Engine->Fdts_delta_threshold, 5.0f);
  EXPECT_EQ(Engine->Fcopy_tb, 1);
  EXPECT_EQ(Engine->Ffilter_nbthreads, 3);
  EXPECT_EQ(Engine->Faudio_volume, 512);
  EXPECT_STREQ(Engine->Fvstats_filename, "v.log");
  EXPECT_STREQ(Engine->Fsdp_filename, "s.sdp");
}

TEST_F(FFmpegOptTest, ParseFileOptions_AnswersUnsupportedRows_AsTheirKindSays) {
  TLogRecorder Log;
  // Three kinds of row: ignored ones warn and return 0, unsupported ones log an error and fail,
  // and the removed one fails although its message is logged as a warning. For -abort_on the
  // argument is consumed as well.
  struct TCase {
    const char *Options;
    int Result;
    const char *Message;
    TLogLevel Level;
  } Cases[] = {
      {"-version", 0, "options \"version\" not supported, ignore", llWarning},
      {"-abort_on empty_output", 0, "options \"abort_on\" not supported, ignore", llWarning},
      {"-benchmark", EINVAL_RESULT, "options \"benchmark\" not supported", llError},
      {"-report", EINVAL_RESULT, "options \"report\" not supported", llError},
      {"-sameq", EINVAL_RESULT, "Option \"sameq\" was removed.", llWarning},
  };
  for (const TCase &C : Cases) {
    Renew();
    EXPECT_EQ(ParseOutput(C.Options), C.Result) << C.Options;
    EXPECT_GE(Log.Count(C.Message, C.Level), 1) << C.Options;
    if (C.Result < 0) {
      EXPECT_NE(Engine->LastErrMsg().find(C.Message), std::string::npos) << Engine->LastErrMsg();
    }
  }
}

TEST_F(FFmpegOptTest, ParseFileOptions_ChangesNothing_ForHookWords) {
  // The copy is shallow, so the comparison covers counts and pointer values, not what the pointers
  // refer to. An appended entry would still show, because it changes its list's count.
  TPerFileOptions Before = o;
  ASSERT_EQ(ParseOutput("-AudioInputHook -VideoOutputHook -FrameInputHook"), 0);
  EXPECT_EQ(std::memcmp(&Before, &o, sizeof(o)), 0);
}

TEST_F(FFmpegOptTest, ParseFileOptions_AppendsSpecifierEntriesInOrder_ForPerStreamOptions) {
  // The specifier is whatever follows the first colon, so -codec:s:0 gives "s:0". -c and -codec
  // are two names for one list and keep their common order.
  ASSERT_EQ(ParseOutput("-c:a libmp3lame -c:v copy -codec:s:0 mov_text -ar:a:0 44100 "
                        "-ar 22050 -q:v 3.5 -metadata title=x -metadata:s:a:0 language=eng"),
            0)
      << Engine->LastErrMsg();
  EXPECT_EQ(Specifiers(o.codec_names, o.nb_codec_names),
            (std::vector<std::string>{"a", "v", "s:0"}));
  EXPECT_EQ(Strings(o.codec_names, o.nb_codec_names),
            (std::vector<std::string>{"libmp3lame", "copy", "mov_text"}));
  ASSERT_EQ(o.nb_audio_sample_rate, 2);
  EXPECT_STREQ(o.audio_sample_rate[0].specifier, "a:0");
  EXPECT_EQ(o.audio_sample_rate[0].u.i, 44100);
  EXPECT_STREQ(o.audio_sample_rate[1].specifier, "");
  EXPECT_EQ(o.audio_sample_rate[1].u.i, 22050);
  ASSERT_EQ(o.nb_qscale, 1);
  EXPECT_DOUBLE_EQ(o.qscale[0].u.dbl, 3.5);
  EXPECT_EQ(Strings(o.metadata, o.nb_metadata),
            (std::vector<std::string>{"title=x", "language=eng"}));
}

TEST_F(FFmpegOptTest, ParseFileOptions_ReentersTargetRow_ForAliasRows) {
  TLogRecorder Log;
  // Codec aliases.
  ASSERT_EQ(ParseOutput("-vcodec mpeg4 -acodec aac -scodec copy -dcodec copy"), 0);
  // Each alias supplies the specifier itself: -vcodec mpeg4 is stored just as -c:v mpeg4 would be.
  EXPECT_EQ(Specifiers(o.codec_names, o.nb_codec_names),
            (std::vector<std::string>{"v", "a", "s", "d"}));
  EXPECT_EQ(Strings(o.codec_names, o.nb_codec_names),
            (std::vector<std::string>{"mpeg4", "aac", "copy", "copy"}));
  // Letter aliases: the name without its first letter, ":" and that letter.
  Renew();
  ASSERT_EQ(ParseOutput("-vtag xvid -atag mp4a -stag tx3g -absf aac_adtstoasc "
                        "-vbsf h264_mp4toannexb"),
            0);
  EXPECT_EQ(Specifiers(o.codec_tags, o.nb_codec_tags), (std::vector<std::string>{"v", "a", "s"}));
  EXPECT_EQ(Strings(o.codec_tags, o.nb_codec_tags),
            (std::vector<std::string>{"xvid", "mp4a", "tx3g"}));
  EXPECT_EQ(Specifiers(o.bitstream_filters, o.nb_bitstream_filters),
            (std::vector<std::string>{"a", "v"}));
  // Frames, filters and quality aliases.
  Renew();
  ASSERT_EQ(ParseOutput("-vframes 5 -aframes 7 -dframes 1 -vf scale=2:2 -af volume=2 -aq 4 "
                        "-qscale:a 3 -qscale 2"),
            0)
      << Engine->LastErrMsg();
  ASSERT_EQ(o.nb_max_frames, 3);
  EXPECT_EQ(Specifiers(o.max_frames, o.nb_max_frames), (std::vector<std::string>{"v", "a", "d"}));
  EXPECT_EQ(o.max_frames[0].u.i64, 5);
  EXPECT_EQ(o.max_frames[1].u.i64, 7);
  EXPECT_EQ(Strings(o.filters, o.nb_filters), (std::vector<std::string>{"scale=2:2", "volume=2"}));
  // -aq 4 and -qscale:a 3 both become entries for "a", and a plain -qscale falls back to "v".
  // Earlier entries are not replaced; the lookup picks among them later.
  EXPECT_EQ(Specifiers(o.qscale, o.nb_qscale), (std::vector<std::string>{"a", "a", "v"}));
  EXPECT_DOUBLE_EQ(o.qscale[2].u.dbl, 2.0);
  // A count of exactly 1 shows that -qscale:a, which names its stream type, draws no warning.
  EXPECT_EQ(Log.Count("Please use -q:a or -q:v, -qscale is ambiguous", llWarning), 1);
}

TEST_F(FFmpegOptTest, ParseFileOptions_SetsCodecOptions_ForBitrateProfileAndTimecode) {
  TLogRecorder Log;
  ASSERT_EQ(ParseOutput("-b 128k -ab 64k -profile:v high -profile main "
                        "-timecode 01:00:00:00"),
            0)
      << Engine->LastErrMsg();
  // A plain -b is taken as video and -ab as audio. The value stays text in the dictionary, so
  // "128k" is not expanded to 128000 at this stage.
  EXPECT_EQ(DictEntry(o.g->codec_opts, "b:v"), "128k");
  EXPECT_EQ(DictEntry(o.g->codec_opts, "b:a"), "64k");
  EXPECT_EQ(DictEntry(o.g->codec_opts, "profile:v"), "main"); // the plain row came last
  // -timecode writes to two places: the codec option here, and a metadata entry under specifier
  // "g", which addresses the file as a whole.
  EXPECT_EQ(DictEntry(o.g->codec_opts, "gop_timecode"), "01:00:00:00");
  EXPECT_EQ(Strings(o.metadata, o.nb_metadata), (std::vector<std::string>{"timecode=01:00:00:00"}));
  EXPECT_EQ(Specifiers(o.metadata, o.nb_metadata), (std::vector<std::string>{"g"}));
  EXPECT_EQ(Log.Count("Please use -b:a or -b:v, -b is ambiguous", llWarning), 1);
  EXPECT_EQ(Log.Count("Please use -profile:a or -profile:v, -profile is ambiguous", llWarning), 1);
}

TEST_F(FFmpegOptTest, ParseFileOptions_KeepsStreamSpecifier_ForBitrateWithOne) {
  TLogRecorder Log;
  ASSERT_EQ(ParseOutput("-b:a 96k -b:v:1 2M"), 0) << Engine->LastErrMsg();
  EXPECT_EQ(DictEntry(o.g->codec_opts, "b:a"), "96k");
  EXPECT_EQ(DictEntry(o.g->codec_opts, "b:v:1"), "2M");
  // This holds because the key keeps its full specifier: the entry for "b:v:1" must not widen to
  // every video stream.
  EXPECT_EQ(DictEntry(o.g->codec_opts, "b:v"), "<none>");
  EXPECT_EQ(Log.Count("Please use -b:a or -b:v, -b is ambiguous", llWarning), 0);
}

TEST_F(FFmpegOptTest, ParseFileOptions_StoresLayoutAndChannels_ForChannelLayout) {
  ASSERT_EQ(ParseOutput("-channel_layout:a stereo"), 0) << Engine->LastErrMsg();
  // The layout name is resolved to its channel mask and stored as decimal text; stereo is front
  // left plus front right, 1 + 2 = 3. The option also appends a channel count of 2 under the same
  // specifier.
  EXPECT_EQ(DictEntry(o.g->codec_opts, "channel_layout:a"), std::to_string(AV_CH_LAYOUT_STEREO));
  ASSERT_EQ(o.nb_audio_channels, 1);
  EXPECT_STREQ(o.audio_channels[0].specifier, "a");
  EXPECT_EQ(o.audio_channels[0].u.i, 2);

  Renew();
  EXPECT_EQ(ParseOutput("-channel_layout:a nonsense"), EINVAL_RESULT);
  EXPECT_NE(Engine->LastErrMsg().find("Unknown channel layout: nonsense"), std::string::npos);
}

TEST_F(FFmpegOptTest, ParseFileOptions_ChecksConverterDepth_ForVideoHookBitsPixel) {
  ASSERT_EQ(ParseOutput("-VideoHookBitsPixel 24"), 0) << Engine->LastErrMsg();
  EXPECT_EQ(Engine->BitsPixelOfHooks(), 24);
  Renew();
  EXPECT_EQ(ParseOutput("-VideoHookBitsPixel 12"), EINVAL_RESULT);
  EXPECT_NE(Engine->LastErrMsg().find("Invalid BitsPixel 12"), std::string::npos);
  // 12 is a number but not an accepted depth. The check comes before the store, so the engine
  // keeps the 24 from the first parse, which Renew leaves in place.
  EXPECT_EQ(Engine->BitsPixelOfHooks(), 24);
  Renew();
  EXPECT_EQ(ParseOutput("-VideoHookBitsPixel deep"), EINVAL_RESULT);
}

TEST_F(FFmpegOptTest, ParseFileOptions_AppendsFilterGraph_ForFilterComplexAndScript) {
  const std::string Dir = test::MakeTempFolder("opt_script");
  test::WriteFile(Dir + "/graph.txt", "[0:a]volume=0.5[out]");
  // The quotes keep the graph together as one word. The script path is inserted without quotes, so
  // the temporary folder's path must not contain blanks.
  ASSERT_EQ(ParseOutput("-filter_complex \"[0:v]scale=320:240[v]\" -filter_complex_script " + Dir +
                        "/graph.txt"),
            0)
      << Engine->LastErrMsg();
  // Inline graphs and script files feed the same list in command-line order, and each graph's
  // index equals its position there.
  ASSERT_EQ(Engine->Fnb_filtergraphs(), 2);
  EXPECT_EQ(Engine->Ffiltergraphs[0]->index, 0);
  EXPECT_STREQ(Engine->Ffiltergraphs[0]->graph_desc.get(), "[0:v]scale=320:240[v]");
  EXPECT_EQ(Engine->Ffiltergraphs[1]->index, 1);
  EXPECT_STREQ(Engine->Ffiltergraphs[1]->graph_desc.get(), "[0:a]volume=0.5[out]");
  EXPECT_EQ(Engine->Finput_stream_potentially_available, 1);

  Renew();
  EXPECT_EQ(ParseOutput("-filter_complex_script " + Dir + "/missing.txt"), EINVAL_RESULT);
  EXPECT_NE(Engine->LastErrMsg().find("Error opening file " + Dir + "/missing.txt."),
            std::string::npos);
}

TEST_F(FFmpegOptTest, ParseFileOptions_OpensProgressDestination_OrReportsWhyNot) {
  const std::string Dir = test::MakeTempFolder("opt_progress");
  ASSERT_EQ(ParseOutput("-progress " + Dir + "/progress.txt"), 0) << Engine->LastErrMsg();
  EXPECT_NE(Engine->Fprogress_avio, nullptr);
  // The destination is opened during the parse itself, so the file exists before any progress has
  // been written.
  EXPECT_TRUE(FileExists(Dir + "/progress.txt"));

  Renew();
  // The code is kept because the message must carry the error text of that same code.
  const int Ret = ParseOutput("-progress " + Dir + "/no/such/dir/p.txt");
  EXPECT_LT(Ret, 0);
  EXPECT_NE(Engine->LastErrMsg().find("Failed to open progress URL \"" + Dir +
                                      "/no/such/dir/p.txt\": " + GetErrorText(Ret)),
            std::string::npos)
      << Engine->LastErrMsg();
}

// The words of a parse are freed when it ends; the attachments stay readable
// (AddressSanitizer would report a pointer into the freed words).
TEST_F(FFmpegOptTest, ParseFileOptions_KeepsAttachmentCopies_AfterTheParseEnds) {
  // The quotes let the path hold a blank without being split; they are not part of the stored
  // name.
  ASSERT_EQ(ParseOutput("-attach \"/tmp/a font.ttf\" -attach cover.jpg"), 0);
  ASSERT_EQ(o.nb_attachments, 2);
  EXPECT_STREQ(o.attachments[0], "/tmp/a font.ttf");
  EXPECT_STREQ(o.attachments[1], "cover.jpg");
}

TEST_F(FFmpegOptTest, ParseFileOptions_RefusesOption_WhenAppliedToWrongFileKind) {
  TLogRecorder Log;
  EXPECT_EQ(ParseOutput("-re"), EINVAL_RESULT);
  EXPECT_GE(Log.Count("cannot be applied to output file out.mp4"), 1);
  Renew();
  EXPECT_EQ(ParseInput("-re"), 0);
  EXPECT_EQ(o.rate_emu, 1);
}

// No VA-API device exists on a machine without a GPU: the creation code is
// the option's result and the message reaches LastErrMsg.
TEST_F(FFmpegOptTest, ParseFileOptions_FailsWithCreationCode_WhenDeviceRowCannotCreateDevice) {
  const int Ret = ParseOutput("-init_hw_device vaapi");
  EXPECT_LT(Ret, 0);
  // The number in the message has to be the one returned, so the test compares against Ret instead
  // of a fixed code.
  EXPECT_NE(Engine->LastErrMsg().find(Format("Device creation failed: %d.", Ret)),
            std::string::npos)
      << Engine->LastErrMsg();
  // A failed creation must not leave an entry behind in the device list.
  EXPECT_EQ(Engine->HwDeviceCount(), 0);
}

// ---- Unknown options -------------------------------------------------------------

TEST_F(FFmpegOptTest, ParseFileOptions_Fails_WhenHaltingOnUnknownOption) {
  TLogRecorder Log;
  EXPECT_EQ(ParseOutput("-nonsense 1 -ar 22050"), OPTION_NOT_FOUND);
  EXPECT_EQ(Engine->LastErrMsg(),
            std::string("Unrecognized option \"nonsense\"\r\n") + GetErrorText(OPTION_NOT_FOUND));
  // The unknown option ends the parse before -ar reaches the record, so a halted parse does not
  // apply the options after it.
  EXPECT_EQ(o.nb_audio_sample_rate, 0);
  EXPECT_EQ(Log.Count(GetErrorText(OPTION_NOT_FOUND), llFatal), 1);
}

TEST_F(FFmpegOptTest, ParseFileOptions_LogsAndSkips_WhenNotHaltingOnUnknownOption) {
  TLogRecorder Log;
  Engine->SetHaltOnInvalidOption(false);
  // The unknown word is dropped on its own and parsing resumes at -ar.
  EXPECT_EQ(ParseOutput("-nonsense -ar 22050"), 0);
  EXPECT_GE(Log.Count("Unrecognized option \"nonsense\""), 1);
  ASSERT_EQ(o.nb_audio_sample_rate, 1);
  EXPECT_EQ(o.audio_sample_rate[0].u.i, 22050);
  // A skipped option goes to the log alone. LastErrMsg stays empty, so it still tells a failed
  // parse from a successful one.
  EXPECT_EQ(Engine->LastErrMsg(), "");
}

// ---- Presets ---------------------------------------------------------------------

TEST_F(FFmpegOptTest, ApplyPresetText_AppliesCodecOptions_ForLinesAndCommentsInAnyBreakStyle) {
  // The same preset in several line-break forms: CR LF, the literal marker <CRLF>, and a mix of LF
  // and a lone CR. Blank lines, comment lines and blanks around the text must leave no trace.
  for (const char *Presets : {"b=128k\r\n#x\r\npreset=fast", "b=128k<CRLF>#x<CRLF>preset=fast",
                              "  b=128k\n\n# comment\rpreset=fast  "}) {
    Renew();
    ASSERT_EQ(ParseOutput("", Presets), 0) << Presets << ": " << Engine->LastErrMsg();
    // A preset key is stored as written, so "b" stays "b". The -b option row, in contrast, files
    // its value under "b:v".
    EXPECT_EQ(DictEntry(o.g->codec_opts, "b"), "128k") << Presets;
    EXPECT_EQ(DictEntry(o.g->codec_opts, "preset"), "fast") << Presets;
    // Counting the entries catches a comment or blank line that was stored as an option.
    EXPECT_EQ(av_dict_count(o.g->codec_opts), 2) << Presets;
  }
}

TEST_F(FFmpegOptTest, ApplyPresetText_RefusesLineWithoutEqualSign_WhenHalting) {
  TLogRecorder Log;
  EXPECT_EQ(ParseOutput("-ar 22050", "b=128k\r\nnovalue\r\npreset=fast"), EINVAL_RESULT);
  EXPECT_EQ(Engine->LastErrMsg(),
            std::string("Invalid syntax: \"novalue\"\r\n") + GetErrorText(EINVAL_RESULT));
  // Lines are applied one by one and not rolled back: b from before the bad line stays, while
  // preset after it is never reached.
  EXPECT_EQ(DictEntry(o.g->codec_opts, "b"), "128k");
  EXPECT_EQ(DictEntry(o.g->codec_opts, "preset"), "<none>");
  EXPECT_EQ(o.nb_audio_sample_rate, 0); // file options come after the presets

  Renew();
  // The same text now passes: the bad line is logged and skipped, and the lines after it still
  // apply.
  Engine->SetHaltOnInvalidOption(false);
  EXPECT_EQ(ParseOutput("", "b=128k\r\nnovalue\r\npreset=fast"), 0);
  EXPECT_EQ(DictEntry(o.g->codec_opts, "preset"), "fast");
  EXPECT_GE(Log.Count("Invalid syntax: \"novalue\"", llError), 1);
}

TEST_F(FFmpegOptTest, ApplyPresetText_ReportsParsedKeyAndValue_WhenOptionIsUnknown) {
  EXPECT_EQ(ParseOutput("", "nosuchoption=1"), OPTION_NOT_FOUND);
  EXPECT_NE(Engine->LastErrMsg().find("Invalid option or argument: \"nosuchoption=1\", parsed "
                                      "as \"nosuchoption\" = \"1\""),
            std::string::npos)
      << Engine->LastErrMsg();
}

TEST_F(FFmpegOptTest, ApplyPresetText_HandlesCodecKeysLikeTableRows) {
  ASSERT_EQ(ParseOutput("", "ACodec=aac\nvcodec=mpeg4"), 0) << Engine->LastErrMsg();
  // These keys match in any case and are routed to the codec name list with the specifiers "a" and
  // "v", instead of becoming plain codec options.
  EXPECT_EQ(Strings(o.codec_names, o.nb_codec_names), (std::vector<std::string>{"aac", "mpeg4"}));
  EXPECT_EQ(Specifiers(o.codec_names, o.nb_codec_names), (std::vector<std::string>{"a", "v"}));
}

TEST_F(FFmpegOptTest, PresetFileRows_ApplyOrRefuseFile_ByItsContents) {
  const std::string Dir = test::MakeTempFolder("opt_preset");
  test::WriteFile(Dir + "/good.ffpreset", "# audio\nb=96k\n\nar=22050\n");
  test::WriteFile(Dir + "/bad.ffpreset", "b=96k\njunk\n");
  ASSERT_EQ(ParseOutput("-fpre " + Dir + "/good.ffpreset"), 0) << Engine->LastErrMsg();
  EXPECT_EQ(DictEntry(o.g->codec_opts, "b"), "96k");
  // Inside a preset file, ar is a codec option like any other key, unlike the -ar row, which fills
  // audio_sample_rate.
  EXPECT_EQ(DictEntry(o.g->codec_opts, "ar"), "22050");

  Renew();
  EXPECT_EQ(ParseOutput("-apre " + Dir + "/bad.ffpreset"), EINVAL_RESULT);
  // Errors in a preset file carry its path in front of the usual syntax message, which tells them
  // apart from errors in preset text.
  EXPECT_NE(Engine->LastErrMsg().find(Dir + "/bad.ffpreset: Invalid syntax: \"junk\""),
            std::string::npos)
      << Engine->LastErrMsg();

  Renew();
  EXPECT_EQ(ParseOutput("-vpre " + Dir + "/missing.ffpreset"), EINVAL_RESULT);
  EXPECT_NE(Engine->LastErrMsg().find("Preset file \"" + Dir + "/missing.ffpreset\" not found"),
            std::string::npos);
}

// ---- Lookups on a real file --------------------------------------------------------

TEST_F(FFmpegOptTest, MatchPerStreamOption_TakesLastMatchingEntry_ForEachStream) {
  // One second of generated video and audio gives a file with one video stream at index 0 and one
  // audio stream at index 1.
  const std::string Path = test::MakeFixture(
      "opt_av.mkv", {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=5", "-f", "lavfi", "-i",
                     "sine=sample_rate=8000", "-t", "1", "-c:v", "mpeg4", "-c:a", "pcm_s16le"});
  AVFormatContext *Raw = nullptr;
  ASSERT_EQ(avformat_open_input(&Raw, Path.c_str(), nullptr, nullptr), 0);
  // The owner takes the context right after opening, so a failing ASSERT below still closes the
  // file.
  TFormatInputPtr Context(Raw);
  ASSERT_GE(avformat_find_stream_info(Raw, nullptr), 0);
  ASSERT_EQ(Raw->nb_streams, 2u);

  // For the audio stream "", "a" and "a:0" all match, and the last, libmp3lame, wins. Video
  // matches just "", which gives copy. -ar:v 1 comes after -ar 8000 but does not match audio, so
  // the rate stays 8000.
  ASSERT_EQ(ParseOutput("-c copy -c:a aac -c:a:0 libmp3lame -ar 8000 -ar:v 1 -q:a:1 3"), 0);
  // The lookup writes its last argument when an entry matches and otherwise leaves it, so the
  // caller's starting value serves as the default.
  const char *VideoCodec = "none", *AudioCodec = "none";
  Engine->MatchPerStreamOption(Raw, Raw->streams[0], o.codec_names, o.nb_codec_names, VideoCodec);
  Engine->MatchPerStreamOption(Raw, Raw->streams[1], o.codec_names, o.nb_codec_names, AudioCodec);
  EXPECT_STREQ(VideoCodec, "copy");
  EXPECT_STREQ(AudioCodec, "libmp3lame");
  int32_t Rate = -1;
  Engine->MatchPerStreamOption(Raw, Raw->streams[1], o.audio_sample_rate, o.nb_audio_sample_rate,
                               Rate);
  EXPECT_EQ(Rate, 8000);
  double Quality = -7;
  Engine->MatchPerStreamOption(Raw, Raw->streams[1], o.qscale, o.nb_qscale, Quality);
  EXPECT_DOUBLE_EQ(Quality, -7); // a:1 names no stream: the value is kept

  Renew();
  ASSERT_EQ(ParseOutput("-c:x copy"), 0);
  // "x" is not a valid stream specifier. That is an error and throws, unlike a valid specifier
  // that happens to match no stream.
  EXPECT_THROW(Engine->MatchPerStreamOption(Raw, Raw->streams[0], o.codec_names, o.nb_codec_names,
                                            VideoCodec),
               FFmpegException);
  EXPECT_EQ(Engine->LastErrMsg().rfind("check_stream_specifier", 0), 0u);
}

TEST_F(FFmpegOptTest, StripSpecifiers_CutsKeysAtColon_LaterEntriesWinning) {
  AVDictionary *Raw = nullptr;
  av_dict_set(&Raw, "b:a", "64k", 0);
  av_dict_set(&Raw, "b:v", "1M", 0);
  av_dict_set(&Raw, "preset", "fast", 0);
  TDictionary Source;
  // Raw is handed over after the last av_dict_set, because that call can change the pointer it is
  // given.
  Source.Reset(Raw);
  TDictionary Stripped;
  Stripped.Reset(TCustomFFmpegOpt::StripSpecifiers(Source.Get()));
  // "b:a" and "b:v" both shorten to "b", so three entries become two and 1M replaces 64k. The
  // result therefore depends on the order of the source entries.
  EXPECT_EQ(av_dict_count(Stripped.Get()), 2);
  EXPECT_EQ(DictEntry(Stripped.Get(), "b"), "1M");
  EXPECT_EQ(DictEntry(Stripped.Get(), "preset"), "fast");
}

// ---- Logging ------------------------------------------------------------------------

TEST_F(FFmpegOptTest, ParseFileOptions_LogsUnderOwnerName_WhenEngineHasLogOwner) {
  TLogRecorder Log;
  TComponent Owner;
  Owner.SetName("Encoder7");
  Engine->SetLogOwner(&Owner);
  ASSERT_EQ(ParseOutput("-ar 8000"), 0);
  const std::string Line = Log.Find("ParseOptions for output file: -ar 8000");
  EXPECT_NE(Line.find("[TComponent.Encoder7]"), std::string::npos) << Line;
  // Owner is a local and dies when this body ends, while the engine lives until TearDown.
  // Detaching it keeps the engine from holding a dangling pointer.
  Engine->SetLogOwner(nullptr);
}

} // namespace
} // namespace ostrelix
