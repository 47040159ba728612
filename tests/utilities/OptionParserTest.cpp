// The option parser against the installed libraries: words from option
// strings, rows of a small table of our own, the media libraries' real option
// classes for everything else, and stream specifiers on a real MPEG-TS file.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "foundation/AVCodecStubs.h"
#include "foundation/AVFormatStubs.h"
#include "foundation/AVUtilStubs.h"
#include "foundation/FFLoad.h"
#include "foundation/MyUtils.h"
#include "logging/FFLog.h"
#include "utilities/FFDeleters.h"
#include "utilities/FFUtils.h"

namespace ostrelix {
namespace {

// ---- Log capture -----------------------------------------------------------

std::mutex CapturedLock;
// Text of the log messages that reached CaptureLog since SetUp last cleared it, whatever their
// level. The tests look for a piece of it with find, so unrelated library messages in between do
// no harm.
std::string Captured;

// Callback for av_log. vsnprintf cuts a message at 4095 characters plus the terminator. The append
// may throw when memory runs out, and the exception ends here because the callers are C libraries
// that cannot pass it on. CapturedLock is needed since codec threads may log at the same time as
// the test.
void CaptureLog(void *, int, const char *AFormat, va_list AArgs) {
  char Buffer[4096];
  std::vsnprintf(Buffer, sizeof(Buffer), AFormat, AArgs);
  try {
    std::lock_guard<std::mutex> Guard(CapturedLock);
    Captured += Buffer;
  } catch (...) {
  }
}

// Returns a copy taken under the lock, so a caller can search it while other threads go on
// appending.
std::string CapturedLog() {
  std::lock_guard<std::mutex> Guard(CapturedLock);
  return Captured;
}

// ---- Words -----------------------------------------------------------------

// One split option string in the block layout callers use: the pointers
// first, the characters behind them.
struct TWords {
  // Argv points into the heap buffer of Block. Moving a TWords hands that buffer over and keeps
  // the pointers valid; a copy would get a new Block while its Argv still pointed into the old
  // one.
  std::vector<char> Block;
  char **Argv = nullptr;
  int Count = 0; // with the closing empty word
  int Chars = 0;
  // Leaves out the closing empty word, so a block with two real words has Count 3 and Argc 2.
  // After a split Count is at least 1, even for an empty text.
  int Argc() const { return Count - 1; }
  std::vector<std::string> List() const { return {Argv, Argv + Argc()}; }
};

// Splits in two passes: the first gets null buffers and only counts, the second writes into a
// block of exactly that size. For "-ar 8000" the counts are 3 words and 10 characters (4 + 5 + 1
// with the terminators), so with 8-byte pointers the block takes 3 * 8 + 10 = 34 bytes.
TWords SplitWords(const char *AText) {
  TWords W;
  split_option_words(AText, nullptr, nullptr, W.Count, W.Chars);
  W.Block.resize(W.Count * sizeof(char *) + W.Chars);
  W.Argv = reinterpret_cast<char **>(W.Block.data());
  int Count = 0, Chars = 0;
  split_option_words(AText, W.Argv, W.Block.data() + W.Count * sizeof(char *), Count, Chars);
  // The block was sized from the first pass, so a second pass that counted differently would have
  // written past its end or left part of it unused.
  EXPECT_EQ(Count, W.Count);
  EXPECT_EQ(Chars, W.Chars);
  return W;
}

// ---- A small table ---------------------------------------------------------

// A per-file record in the layout the table's offsets describe.
struct TTestFileOptions {
  // A list pointer and its count stand next to each other on purpose: a table row gives the offset
  // of the pointer alone, and the count has no row of its own. Keep the pairs together when adding
  // a field.
  char *format;
  TSpecifierValue *codec_names;
  int32_t nb_codec_names;
  TSpecifierValue *audio_sample_rate;
  int32_t nb_audio_sample_rate;
  TSpecifierValue *audio_channels;
  int32_t nb_audio_channels;
  TSpecifierValue *sample_fmts;
  int32_t nb_sample_fmts;
  TSpecifierValue *qscale;
  int32_t nb_qscale;
  int32_t audio_disable;
  int64_t recording_time;
  int64_t limit_filesize;
  float mux_max_delay;
};

// Global targets of the table.
int32_t GOverwrite;
// Holds a string allocated by the option code. TearDown releases it with av_freep, which also sets
// it back to null, so the next test starts without a title.
char *GTitle;

// A handler object as the transcoder's engine will be: it records calls and
// can fail like a real handler.
struct TRecorder {
  std::vector<std::string> Calls;
  void *LastRecord = nullptr;
  // Records the call before deciding on the result, so a refused value shows up in Calls as well.
  // On "bad" it leaves its own text in LastOptionMessage, to which the caller then appends the
  // general failure text. The argument must not be null; the "map" row ensures that with ofHasArg.
  int opt_map(void *o, const char *opt, const char *arg) {
    LastRecord = o;
    Calls.push_back(std::string(opt) + "=" + arg);
    if (std::string(arg) == "bad") {
      LastOptionMessage = "Invalid stream map";
      return AVERROR(EINVAL);
    }
    return 0;
  }
};
// Global because the "map" row binds the address of this object. SetUp assigns a fresh value to it
// instead of making a new object, so the address in the table stays right.
TRecorder Recorder;

constexpr uint32_t ofFileIO = ofPerFile | ofInput | ofOutput;

// Rows with ofOffset or ofSpec store into the record passed at apply time, at the given offset;
// "y" and "title" write to a fixed address, and "map", "loglevel" and "v" call a handler.
// ofPerFile decides whether an option lands in the file group or the global one. The last row,
// with a null name, ends the table, so new rows go before it.
std::vector<TOptionDef> TestTable() {
  using F = TTestFileOptions;
  // clang-format off
  return {
      {"f", ofHasArg | ofString | ofOffset | ofFileIO, {.off = offsetof(F, format)}, "force format", "fmt"},
      {"c", ofHasArg | ofString | ofSpec | ofFileIO, {.off = offsetof(F, codec_names)}, "codec name", "codec"},
      {"ar", ofHasArg | ofInt | ofSpec | ofAudio | ofFileIO, {.off = offsetof(F, audio_sample_rate)}, "audio sampling rate", "rate"},
      {"ac", ofHasArg | ofInt | ofSpec | ofAudio | ofFileIO, {.off = offsetof(F, audio_channels)}, "audio channels", "number"},
      {"sample_fmt", ofHasArg | ofString | ofSpec | ofAudio | ofFileIO, {.off = offsetof(F, sample_fmts)}, "sample format", "format"},
      {"q", ofHasArg | ofDouble | ofSpec | ofPerFile | ofOutput, {.off = offsetof(F, qscale)}, "quality", "q"},
      {"an", ofBool | ofOffset | ofAudio | ofPerFile | ofOutput, {.off = offsetof(F, audio_disable)}, "disable audio", nullptr},
      {"t", ofHasArg | ofTime | ofOffset | ofFileIO, {.off = offsetof(F, recording_time)}, "duration", "duration"},
      {"fs", ofHasArg | ofInt64 | ofOffset | ofPerFile | ofOutput, {.off = offsetof(F, limit_filesize)}, "size limit", "limit"},
      {"muxdelay", ofHasArg | ofFloat | ofOffset | ofPerFile | ofOutput, {.off = offsetof(F, mux_max_delay)}, "max delay", "seconds"},
      {"ss_in", ofHasArg | ofTime | ofOffset | ofPerFile | ofInput, {.off = offsetof(F, recording_time)}, "input-only", "time"},
      {"y", ofBool, {.dst_ptr = &GOverwrite}, "overwrite", nullptr},
      {"title", ofHasArg | ofString, {.dst_ptr = &GTitle}, "title", "text"},
      {"map", ofHasArg | ofPerFile | ofOutput, {.func_arg = OptionMethod<&TRecorder::opt_map>(&Recorder)}, "map", "spec"},
      {"loglevel", ofHasArg, {.func_arg = OptionProc<&set_loglevel_option>()}, "set logging level", "loglevel"},
      {"v", ofHasArg, {.func_arg = OptionProc<&set_loglevel_option>()}, "set logging level", "loglevel"},
      {nullptr, 0, {.dst_ptr = nullptr}, nullptr, nullptr},
  };
  // clang-format on
}

// Frees the specifiers and the list itself. AStrings must be true only for lists of string rows:
// in the others the union holds a number, and freeing it as u.str would treat that number as a
// pointer. The list ends up null with count 0, so an unused or already freed list passes through
// without effect.
void FreeValues(TSpecifierValue *&AList, int32_t &ACount, bool AStrings) {
  for (int32_t I = 0; I < ACount; ++I) {
    av_free(AList[I].specifier);
    if (AStrings)
      av_free(AList[I].u.str);
  }
  av_freep(&AList);
  ACount = 0;
}

// Parser, table and record of one test; frees what the options allocated.
class OptionParserTest : public ::testing::Test {
protected:
  // The libraries come first, since av_log_set_callback and init_parse_context call into them. The
  // globals the options write to are then reset, because they outlive the fixture object. The
  // context comes last and starts with a single scaler entry, "flags" set to "bicubic", on which
  // several tests rely.
  void SetUp() override {
    ASSERT_TRUE(FFLoader.Load(DecoderLibraries)) << FFLoader.LastErrMsg();
    test::PinLoadedLibraries();
    av_log_set_callback(CaptureLog);
    {
      std::lock_guard<std::mutex> Guard(CapturedLock);
      Captured.clear();
    }
    LastOptionMessage.clear();
    Table = TestTable();
    Record = TTestFileOptions{};
    GOverwrite = 0;
    Recorder = TRecorder{};
    Options.init_parse_context();
  }

  // The third argument of FreeValues follows the row type: true for codec_names and sample_fmts,
  // false for the numeric lists. The logger's own callback is put back at the end, so messages
  // from the cleanup still go to the capture and later tests do not log into it.
  void TearDown() override {
    FreeValues(Record.codec_names, Record.nb_codec_names, true);
    FreeValues(Record.audio_sample_rate, Record.nb_audio_sample_rate, false);
    FreeValues(Record.audio_channels, Record.nb_audio_channels, false);
    FreeValues(Record.sample_fmts, Record.nb_sample_fmts, true);
    FreeValues(Record.qscale, Record.nb_qscale, false);
    av_freep(&Record.format);
    av_freep(&GTitle);
    Options.uninit_parse_context();
    GetLogger()->InstallAVLogCallback();
  }

  // Splits and parses AText into the parse context (words kept alive).
  int Parse(const char *AText, bool AReturnOnInvalid = true) {
    // Replacing Words frees the block of an earlier split, so keys and values from a previous
    // parse must not be read after this line. Tests that parse twice start the context over in
    // between.
    Words = SplitWords(AText);
    return Options.parse_options(&Record, Words.Argc(), Words.Argv, Table.data(), "output",
                                 AReturnOnInvalid);
  }

  // Parses and applies both groups as the transcoder does for an output.
  int ParseAndApply(const char *AText) {
    int Ret = Parse(AText);
    if (Ret < 0)
      return Ret;
    // Global options are applied first, with required flags 0, so no direction is checked for
    // them. The file group is applied with ofOutput and refuses rows that lack this flag. The
    // first negative result ends the run, and options applied before it keep their effect on the
    // record.
    TOptionParseContext *Ctx = Options.OptionParseContext();
    Ret = apply_option_group(&Record, &Ctx->global_opts, "global", nullptr, 0);
    if (Ret < 0)
      return Ret;
    return apply_option_group(&Record, &Ctx->file_opts, "output", "out.mp3", ofOutput);
  }

  std::string Dict(AVDictionary *ADict, const char *AKey) {
    const AVDictionaryEntry *E = av_dict_get(ADict, AKey, nullptr, 0);
    return E ? E->value : "<none>";
  }

  TFFOptions Options;
  // Parsed options point at rows of this table (opts[i].opt), so it has to stay unchanged for as
  // long as the groups are in use.
  std::vector<TOptionDef> Table;
  TTestFileOptions Record{};
  TWords Words;
};

// ---- Splitting -------------------------------------------------------------

TEST(SplitOptionWordsTest, SplitOptionWords_FollowsQuotingRules_ForTableOfTexts) {
  // Backslashes count only in front of a quote: each pair gives one backslash, and an odd one left
  // over makes the quote literal. With two, the quote opens a quoted part, so the blank in a\\"b
  // c" stays inside the word; with three, the result is one backslash and a plain quote character.
  struct TCase {
    const char *Text;
    std::vector<std::string> Words;
  } Cases[] = {
      {"-c:a libmp3lame -b:a 128k", {"-c:a", "libmp3lame", "-b:a", "128k"}},
      {"  -ar\t44100  ", {"-ar", "44100"}},
      {"-i \"/tmp/my dir/a b.wav\" -f wav", {"-i", "/tmp/my dir/a b.wav", "-f", "wav"}},
      {"C:\\dir\\file.wav", {"C:\\dir\\file.wav"}}, // backslashes not before a quote
      {"a\\\\\"b c\"", {"a\\b c"}},                 // a\\"b c" -> a\b c
      {"a\\\"b", {"a\"b"}},                         // a\"b -> a"b
      {"a\\\\\\\"b", {"a\\\"b"}},                   // a\\\"b -> a\"b
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},       // "" inside quotes
      {"a\"\"b", {"ab"}},                           // "" outside quotes is empty
      {"\"\" x", {"", "x"}},                        // an empty quoted word
      {"\"open to the end", {"open to the end"}},
      {"n\xC3\xA4me \"\xE6\x97\xA5 \xE6\x9C\xAC\"", {"n\xC3\xA4me", "\xE6\x97\xA5 \xE6\x9C\xAC"}},
      {"", {}},
      {" \t ", {}},
  };
  for (const TCase &C : Cases) {
    const TWords W = SplitWords(C.Text);
    EXPECT_EQ(W.List(), C.Words) << C.Text;
    // The closing empty word is counted and lives in the same block.
    ASSERT_GE(W.Count, 1);
    EXPECT_STREQ(W.Argv[W.Count - 1], "") << C.Text;
    // Starts at 1 for the terminator of the closing empty word, then adds a terminator for each
    // real word. "-ar" and "44100" give 1 + 4 + 6 = 11; an empty text gives 1.
    size_t Chars = 1;
    for (const auto &Word : C.Words)
      Chars += Word.size() + 1;
    EXPECT_EQ(static_cast<size_t>(W.Chars), Chars) << C.Text;
  }
}

// ---- Parsing into rows and dictionaries -----------------------------------

TEST_F(OptionParserTest, ParseOptions_FillsRowsAndCodecDictionary_ForMp3OutputString) {
  ASSERT_EQ(ParseAndApply("-c:a libmp3lame -b:a 128k -ar 44100"), 0) << LastOptionMessage;
  TOptionParseContext *Ctx = Options.OptionParseContext();
  // Three options were given but two are counted: -b:a has no row in the table and goes to the
  // codec dictionary instead. The key keeps the specifier as typed ("c:a"), while the row's name
  // is without it.
  ASSERT_EQ(Ctx->file_opts.nb_opts, 2);
  EXPECT_STREQ(Ctx->file_opts.opts[0].key, "c:a");
  EXPECT_STREQ(Ctx->file_opts.opts[0].val, "libmp3lame");
  EXPECT_STREQ(Ctx->file_opts.opts[1].opt->name, "ar");
  EXPECT_EQ(Ctx->global_opts.nb_opts, 0);

  ASSERT_EQ(Record.nb_codec_names, 1);
  EXPECT_STREQ(Record.codec_names[0].specifier, "a");
  EXPECT_STREQ(Record.codec_names[0].u.str, "libmp3lame");
  ASSERT_EQ(Record.nb_audio_sample_rate, 1);
  // An option without a specifier gets an empty string, not null, so code that reads the list can
  // compare it directly.
  EXPECT_STREQ(Record.audio_sample_rate[0].specifier, "");
  EXPECT_EQ(Record.audio_sample_rate[0].u.i, 44100);

  // Unknown to the table, known to the codec class: kept as written.
  EXPECT_EQ(Dict(Ctx->file_opts.codec_opts, "b:a"), "128k");
  EXPECT_EQ(av_dict_count(Ctx->file_opts.codec_opts), 1);
  EXPECT_EQ(av_dict_count(Ctx->file_opts.format_opts), 0);
  // The parser starts over with fresh dictionaries.
  EXPECT_EQ(av_dict_count(Options.codec_opts()), 0);
  EXPECT_EQ(Dict(Options.sws_dict(), "flags"), "bicubic");
  EXPECT_NE(CapturedLog().find("matched as AVOption \"b:a\" with argument \"128k\"."),
            std::string::npos);
}

TEST_F(OptionParserTest, ParseOptions_FillsRecord_ForWaveInputString) {
  // ParseAndApply treats this string as output too. That works because the four rows carry
  // ofFileIO, which holds both directions.
  ASSERT_EQ(ParseAndApply("-f waveinput -ar 44100 -ac 2 -sample_fmt s16"), 0) << LastOptionMessage;
  EXPECT_STREQ(Record.format, "waveinput");
  ASSERT_EQ(Record.nb_audio_sample_rate, 1);
  EXPECT_EQ(Record.audio_sample_rate[0].u.i, 44100);
  ASSERT_EQ(Record.nb_audio_channels, 1);
  EXPECT_EQ(Record.audio_channels[0].u.i, 2);
  ASSERT_EQ(Record.nb_sample_fmts, 1);
  EXPECT_STREQ(Record.sample_fmts[0].u.str, "s16");
  // "ar" and "ac" are codec options as well, but the table is asked first and keeps them. The next
  // test, with no rows, sends the same names to the codec dictionary.
  EXPECT_EQ(av_dict_count(Options.OptionParseContext()->file_opts.codec_opts), 0);
}

TEST_F(OptionParserTest, ParseOptions_SortsIntoLibraryDictionaries_WhenTableLacksTheRows) {
  // Only the closing row: everything goes through the libraries' classes.
  const TOptionDef Empty[] = {{nullptr, 0, {.dst_ptr = nullptr}, nullptr, nullptr}};
  // The word after -strict begins with a dash and is still taken as its value, since an option
  // that needs a value takes the next word whatever it looks like.
  Words = SplitWords("-ar 44100 -ac 2 -probesize 5000000 -sws_flags lanczos -dither_method "
                     "triangular -strict -2 -vb 1M");
  ASSERT_EQ(Options.parse_options(nullptr, Words.Argc(), Words.Argv, Empty, "input", true), 0)
      << LastOptionMessage;
  const TOptionGroup &G = Options.OptionParseContext()->file_opts;
  EXPECT_EQ(Dict(G.codec_opts, "ar"), "44100");
  EXPECT_EQ(Dict(G.codec_opts, "ac"), "2");
  EXPECT_EQ(Dict(G.codec_opts, "vb"), "1M"); // "b" for video streams
  EXPECT_EQ(Dict(G.format_opts, "probesize"), "5000000");
  // The user's value is kept under "sws_flags", prefix included, beside the initial "flags" entry.
  // Neither overwrites the other at this stage; FetchSwsFlags settles which one counts.
  EXPECT_EQ(Dict(G.sws_dict, "sws_flags"), "lanczos");
  EXPECT_EQ(Dict(G.sws_dict, "flags"), "bicubic");
  EXPECT_EQ(Dict(G.swr_opts, "dither_method"), "triangular");
  // Known to codec and format layers alike: both get it.
  EXPECT_EQ(Dict(G.codec_opts, "strict"), "-2");
  EXPECT_EQ(Dict(G.format_opts, "strict"), "-2");
  EXPECT_NE(CapturedLog().find("Routing option \"strict\" to both codec and muxer layer"),
            std::string::npos);
}

TEST_F(OptionParserTest, ParseOptions_KeepsQuotedWordWhole_WhenValueHasBlanks) {
  ASSERT_EQ(ParseAndApply("-title \"My Song  (live)\" -f \"wave input\" -y"), 0)
      << LastOptionMessage;
  EXPECT_STREQ(GTitle, "My Song  (live)");
  EXPECT_STREQ(Record.format, "wave input");
  EXPECT_EQ(GOverwrite, 1);
  // -title and -y are global rows, -f belongs to the file.
  EXPECT_EQ(Options.OptionParseContext()->global_opts.nb_opts, 2);
  EXPECT_EQ(Options.OptionParseContext()->file_opts.nb_opts, 1);
}

TEST_F(OptionParserTest, ParseOptions_StoresBooleans_WithAndWithoutNoPrefix) {
  ASSERT_EQ(ParseAndApply("-an"), 0);
  EXPECT_EQ(Record.audio_disable, 1);
  Options.init_parse_context();
  // The record still holds 1 from the parse above, so the 0 below proves that -noan writes the
  // field and does not merely leave it alone.
  ASSERT_EQ(ParseAndApply("-noan"), 0);
  EXPECT_EQ(Record.audio_disable, 0);
  EXPECT_STREQ(Options.OptionParseContext()->file_opts.opts[0].key, "noan");

  // "no" before a row that is not boolean is just an unknown name.
  Options.init_parse_context();
  EXPECT_EQ(Parse("-nof wav"), OPTION_NOT_FOUND);
  EXPECT_EQ(LastOptionMessage, "Unrecognized option \"nof\"");
}

TEST_F(OptionParserTest, ParseOptions_AppendsValueListEntries_WithStreamSpecifiers) {
  // A second use of -c adds an entry instead of replacing the first. The specifier is everything
  // after the first colon, so -ar:a:1 gives "a:1".
  ASSERT_EQ(ParseAndApply("-c:a libmp3lame -c:v copy -ar:a:1 22050 -q:v 2.5"), 0)
      << LastOptionMessage;
  ASSERT_EQ(Record.nb_codec_names, 2);
  EXPECT_STREQ(Record.codec_names[0].specifier, "a");
  EXPECT_STREQ(Record.codec_names[0].u.str, "libmp3lame");
  EXPECT_STREQ(Record.codec_names[1].specifier, "v");
  EXPECT_STREQ(Record.codec_names[1].u.str, "copy");
  ASSERT_EQ(Record.nb_audio_sample_rate, 1);
  EXPECT_STREQ(Record.audio_sample_rate[0].specifier, "a:1");
  EXPECT_EQ(Record.audio_sample_rate[0].u.i, 22050);
  ASSERT_EQ(Record.nb_qscale, 1);
  EXPECT_DOUBLE_EQ(Record.qscale[0].u.dbl, 2.5);
}

TEST_F(OptionParserTest, ParseOptions_StoresTypedValues_ForTimeInt64AndFloatRows) {
  ASSERT_EQ(ParseAndApply("-t 1:02.5 -fs 5000000000 -muxdelay 0.25"), 0) << LastOptionMessage;
  // Times are stored in microseconds: 1:02.5 is 62.5 seconds, hence 62500000. The size on the next
  // line is above 2147483647 and would not fit a 32-bit field.
  EXPECT_EQ(Record.recording_time, 62500000);
  EXPECT_EQ(Record.limit_filesize, 5000000000LL);
  EXPECT_FLOAT_EQ(Record.mux_max_delay, 0.25f);
}

TEST_F(OptionParserTest, ParseOptions_GivesEmptyValue_WhenValueOptionIsLastWord) {
  // No word follows -f, and Argc excludes the closing empty word, so Argv[Argc] is "". The option
  // gets an empty value and no error, unlike apply_single_option, which reports a null argument as
  // missing.
  ASSERT_EQ(ParseAndApply("-ar 8000 -f"), 0);
  EXPECT_STREQ(Record.format, "");
}

// ---- Failures --------------------------------------------------------------

TEST_F(OptionParserTest, ParseOptions_ReportsUnrecognizedOption_WhenNameIsUnknown) {
  EXPECT_EQ(Parse("-ar 44100 -bogus 1"), OPTION_NOT_FOUND);
  EXPECT_EQ(LastOptionMessage, "Unrecognized option \"bogus\"");
  EXPECT_NE(CapturedLog().find("Unrecognized option \"bogus\".\n"), std::string::npos);

  // Not returning: the option is skipped and its value read as a stray word.
  Options.init_parse_context();
  // With false, parsing goes on past "-bogus". The parser cannot know whether an unknown option
  // takes a value, so "1" is met as a stray word and ignored too, and only -ar reaches the group.
  EXPECT_EQ(Parse("-bogus 1 -ar 8000", false), 0);
  EXPECT_NE(CapturedLog().find("Invalid option \"1\" found while parsing options, ignore\n"),
            std::string::npos);
  EXPECT_EQ(Options.OptionParseContext()->file_opts.nb_opts, 1);
}

TEST_F(OptionParserTest, ParseOptions_FailsOnStrayWord_WhenReturningOnInvalidOptions) {
  EXPECT_EQ(Parse("-ar 44100 waveinput"), AVERROR(EINVAL));
  EXPECT_EQ(LastOptionMessage, "Failed to parse options on \"waveinput\"");
  EXPECT_NE(CapturedLog().find("Failed to parse options on \"waveinput\"\n"), std::string::npos);
  Options.init_parse_context();
  // A quoted empty word is a stray word like any other, but it has no text to quote, so the
  // message ends without the 'on "..."' part.
  EXPECT_EQ(Parse("\"\""), AVERROR(EINVAL));
  EXPECT_EQ(LastOptionMessage, "Failed to parse options");
}

TEST_F(OptionParserTest, ApplySingleOption_ReportsUnknownAndMissingArgument) {
  // An unknown name gives AVERROR(EINVAL) here, whereas parse_options answers OPTION_NOT_FOUND for
  // it. Callers that tell the two apart must know which function they called.
  EXPECT_EQ(apply_single_option(&Record, "bogus", "1", Table.data()), AVERROR(EINVAL));
  EXPECT_EQ(LastOptionMessage, "Unrecognized option \"bogus\"");
  EXPECT_NE(CapturedLog().find("Unrecognized option \"bogus\"\n"), std::string::npos);

  EXPECT_EQ(apply_single_option(&Record, "f", nullptr, Table.data()), AVERROR(EINVAL));
  EXPECT_EQ(LastOptionMessage, "Missing argument for option \"f\"");
  EXPECT_NE(CapturedLog().find("Missing argument for option \"f\"\n"), std::string::npos);

  // Handlers alias rows through it: 1 when the value was taken, 0 when not.
  EXPECT_EQ(apply_single_option(&Record, "f", "mp3", Table.data()), 1);
  EXPECT_STREQ(Record.format, "mp3");
  EXPECT_EQ(apply_single_option(&Record, "noan", nullptr, Table.data()), 0);
  EXPECT_EQ(Record.audio_disable, 0);
  EXPECT_EQ(apply_single_option(&Record, "an", nullptr, Table.data()), 0);
  EXPECT_EQ(Record.audio_disable, 1);
}

TEST_F(OptionParserTest, StoreOptionValue_RaisesConversionMessages_ForBadValues) {
  struct TCase {
    const char *Opt, *Arg, *Message;
  } Cases[] = {
      {"ar", "44.1", "Expected integer for \"ar\" but found \"44.1\""},
      {"ac", "", "Expected integer for \"ac\" but found \"\""},
      {"fs", "5.5", "Expected int64 for \"fs\" but found \"5.5\""},
      {"t", "soon", "Invalid duration specification for \"t\": \"soon\""},
      {"muxdelay", "0,5", "Expected float for \"muxdelay\" but found \"0,5\""},
      {"q:v", "high", "Expected double for \"q:v\" but found \"high\""},
  };
  for (const TCase &C : Cases) {
    // lookup_option ignores the specifier, so "q:v" finds the row "q", while the message still
    // shows the name as typed. A failed lookup returns the closing row rather than null, which is
    // why the name is checked.
    const TOptionDef *Row = lookup_option(Table.data(), C.Opt);
    ASSERT_NE(Row->name, nullptr) << C.Opt;
    try {
      // Conversion errors leave this function as exceptions, not as return codes. The next line is
      // reached only if the bad value was accepted.
      store_option_value(&Record, Row, C.Opt, C.Arg);
      ADD_FAILURE() << "no exception for " << C.Opt << " " << C.Arg;
    } catch (const Exception &E) {
      EXPECT_EQ(E.Message(), C.Message);
    }
  }
}

TEST_F(OptionParserTest, StoreOptionValue_CallsHandlerAndReportsItsFailure) {
  ASSERT_EQ(ParseAndApply("-map 0:a -map bad"), AVERROR(EINVAL));
  EXPECT_EQ(Recorder.Calls, (std::vector<std::string>{"map=0:a", "map=bad"}));
  EXPECT_EQ(Recorder.LastRecord, &Record);
  // The handler's text comes first and the general text follows after "\r\n". The log is searched
  // only for the general line, which ends in "\n".
  EXPECT_EQ(
      LastOptionMessage,
      "Invalid stream map\r\nFailed to set value \"bad\" for option \"map\": Invalid argument");
  EXPECT_NE(
      CapturedLog().find("Failed to set value \"bad\" for option \"map\": Invalid argument\n"),
      std::string::npos);
}

TEST_F(OptionParserTest, ApplyOptionGroup_RefusesInputOption_WhenAppliedToOutput) {
  // Parsing does not look at the direction; apply_option_group does. The refused group stays
  // intact, so the same options can be applied again below as input, and 5 seconds arrive as
  // 5000000 microseconds.
  ASSERT_EQ(Parse("-ss_in 5"), 0);
  EXPECT_EQ(apply_option_group(&Record, &Options.OptionParseContext()->file_opts, "output",
                               "out.mp3", ofOutput),
            AVERROR(EINVAL));
  EXPECT_NE(CapturedLog().find("Option ss_in (input-only) cannot be applied to output out.mp3 -- "
                               "you are trying to apply an input option to an output file or "
                               "vice versa. Move this option before the file it belongs to.\n"),
            std::string::npos);
  EXPECT_EQ(apply_option_group(&Record, &Options.OptionParseContext()->file_opts, "input", "in.wav",
                               ofInput),
            0);
  EXPECT_EQ(Record.recording_time, 5000000);
}

TEST_F(OptionParserTest, OptDefault_RefusesOrAppends_ForScalerAndFlagsOptions) {
  EXPECT_EQ(Options.opt_default("srcw", "100"), AVERROR(EINVAL));
  EXPECT_EQ(LastOptionMessage, "Directly using swscale dimensions/format options is not "
                               "supported, please use the -s or -pix_fmt options");
  EXPECT_EQ(av_dict_count(Options.sws_dict()), 1); // only the initial "flags"

  // The value is checked against the library as soon as it is given, so a bad flag name fails here
  // and not later, when a scaler is created.
  EXPECT_LT(Options.opt_default("sws_flags", "nosuchflag"), 0);
  EXPECT_EQ(LastOptionMessage, "Error setting option \"sws_flags\"");
  EXPECT_LT(Options.opt_default("dither_method", "nosuchmethod"), 0);
  EXPECT_EQ(LastOptionMessage, "Error setting option \"dither_method\"");

  // "flags" takes flag names, so a value starting with "+" is joined to the one already stored.
  // "b" is a plain number, and its second value replaces the first.
  EXPECT_EQ(Options.opt_default("flags", "+global_header"), 0);
  EXPECT_EQ(Options.opt_default("flags", "+bitexact"), 0);
  EXPECT_EQ(Dict(Options.codec_opts(), "flags"), "+global_header+bitexact");
  EXPECT_EQ(Options.opt_default(std::string("b"), std::string("64k")), 0);
  EXPECT_EQ(Options.opt_default("b", "96k"), 0); // not flags: replaced
  EXPECT_EQ(Dict(Options.codec_opts(), "b"), "96k");
  EXPECT_EQ(Options.opt_default("nosuchoption", "1"), OPTION_NOT_FOUND);

  EXPECT_EQ(Options.opt_default("sws_flags", "lanczos"), 0);
  // Must run before sws_flags() is read, as it turns the dictionary text into the number. The
  // "sws_flags" entry wins over the initial "flags" entry, giving Lanczos instead of bicubic.
  EXPECT_EQ(Options.FetchSwsFlags(), 0);
  EXPECT_EQ(Options.sws_flags(), SWS_LANCZOS);
}

// A demuxer of our own with one private option, as the input adapters have.
const char *TestDemuxerItemName(void *) {
  return "optiontestdemux";
}
// clang-format off
const AVOption TestDemuxerOptions[] = {
    {"opttest_block_ms", "block length", 0, AV_OPT_TYPE_INT, {.i64 = 20}, 1, 1000,
     AV_OPT_FLAG_DECODING_PARAM, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr}};
// clang-format on
const AVClass *TestDemuxerClass() {
  // Built once, on the first call, and kept until the process ends, because the registered format
  // refers to it by pointer.
  static const AVClass Class = [] {
    AVClass C{};
    C.class_name = "optiontestdemux";
    C.item_name = TestDemuxerItemName;
    C.option = TestDemuxerOptions;
    C.version = LIBAVUTIL_VERSION_INT;
    return C;
  }();
  return &Class;
}

TEST_F(OptionParserTest, OptDefault_TakesPrivateOptionOfOwnFormat_OnceRegistered) {
  // Shows that the name is unknown to the libraries themselves. It has to come before the
  // registration, which is not undone at the end of the test.
  EXPECT_EQ(Options.opt_default("opttest_block_ms", "40"), OPTION_NOT_FOUND);
  // Static because its address goes to RegisterInputFormat and nothing here takes it back, so the
  // object must outlive the test body.
  static AVInputFormat Demuxer{};
  Demuxer.name = "optiontestdemux";
  Demuxer.priv_class = TestDemuxerClass();
  RegisterInputFormat(&Demuxer);
  EXPECT_EQ(Options.opt_default("opttest_block_ms", "40"), 0);
  EXPECT_EQ(Dict(Options.format_opts(), "opttest_block_ms"), "40");
  EXPECT_EQ(av_dict_count(Options.codec_opts()), 0);
}

// ---- Log level -------------------------------------------------------------

TEST_F(OptionParserTest, ParseOptions_ChangesLoggerLevel_ForLoglevelOption) {
  GetLogger()->SetLogLevel(llInfo);
  // "loglevel" has no ofPerFile, so it sits in the global group and takes effect when that group
  // is applied, before the file options.
  ASSERT_EQ(ParseAndApply("-loglevel warning -ar 44100"), 0) << LastOptionMessage;
  EXPECT_EQ(GetLogger()->LogLevel(), llWarning);

  // The pre-scan finds "-v" (or "-loglevel") before the real parse.
  const TWords W = SplitWords("-f wav -v debug");
  early_loglevel(W.Argc(), W.Argv, Table.data());
  EXPECT_EQ(GetLogger()->LogLevel(), llDebug);
  // The result is the index of the option word itself: "-f" is 0, "wav" 1, "-v" 2. The scan
  // matches the given row name only, so "loglevel" is not found although both rows share one
  // handler, and -1 says so.
  EXPECT_EQ(scan_for_option(W.Argc(), W.Argv, Table.data(), "v"), 2);
  EXPECT_EQ(scan_for_option(W.Argc(), W.Argv, Table.data(), "loglevel"), -1);
}

TEST_F(OptionParserTest, SetLoglevelOption_SetsFlagsAndLevel_ForTableOfValues) {
  // As the rows show, "level" sets bit 2, "repeat" clears bit 1 and "-repeat" sets it. So 3
  // becomes 2 for "repeat+level+debug", and 1 becomes 3 for "+level+error". A number between two
  // levels takes the more severe one: 20 lies between error (16) and warning (24) and gives error.
  // Numbers above the scale end at trace.
  struct TCase {
    const char *Arg;
    int StartFlags;
    int Result;
    int Flags;
    TLogLevel Level;
  } Cases[] = {
      {"repeat+level+debug", 3, 0, 2, llDebug},
      {"warning", 1, 0, 1, llWarning},
      {"+level+error", 1, 0, 3, llError},
      {"-repeat", 0, 0, 1, llInfo}, // flags only: the level stays
      {"99", 3, 0, 3, llTrace},
      {"20", 3, 0, 3, llError},
      {"loud", 3, AVERROR(EINVAL), 3, llInfo},
  };
  for (const TCase &C : Cases) {
    // Level and flags are set anew for each row, so no row depends on the one before, and the
    // rejected "loud" can be seen to change neither.
    GetLogger()->SetLogLevel(llInfo);
    GetLogger()->SetLogFlags(C.StartFlags);
    EXPECT_EQ(set_loglevel_option(nullptr, "loglevel", C.Arg), C.Result) << C.Arg;
    EXPECT_EQ(GetLogger()->LogFlags(), C.Flags) << C.Arg;
    EXPECT_EQ(GetLogger()->LogLevel(), C.Level) << C.Arg;
  }
  // rfind with position 0 gives 0 only when the message starts with this text. Lines are separated
  // by "\r\n" in LastOptionMessage but by "\n" in the log.
  EXPECT_EQ(LastOptionMessage.rfind("Invalid loglevel \"loud\". Possible levels are numbers or:\r\n"
                                    "\"quiet\"\r\n\"panic\"\r\n",
                                    0),
            0u);
  EXPECT_NE(LastOptionMessage.find("\"trace\"\r\n"), std::string::npos);
  EXPECT_NE(CapturedLog().find("Invalid loglevel \"loud\". Possible levels are numbers or:\n"
                               "\"quiet\"\n"),
            std::string::npos);
}

// ---- Arrays and error texts ------------------------------------------------

TEST_F(OptionParserTest, EnlargeArray_GrowsWithZeros_AndRefusesHugeCounts) {
  int32_t Count = 0;
  auto *A = static_cast<int64_t *>(enlarge_array(nullptr, sizeof(int64_t), Count, 2));
  ASSERT_NE(A, nullptr);
  EXPECT_EQ(Count, 2);
  A[0] = 7;
  // Growing may move the memory, so the returned pointer has to replace the old one. Old elements
  // are kept and the added ones are zero.
  A = static_cast<int64_t *>(enlarge_array(A, sizeof(int64_t), Count, 5));
  EXPECT_EQ(Count, 5);
  EXPECT_EQ(A[0], 7);
  EXPECT_EQ(A[4], 0);
  EXPECT_EQ(enlarge_array(A, sizeof(int64_t), Count, 3), A); // never shrinks
  EXPECT_EQ(Count, 5);
  try {
    // INT_MAX / 8 is 268435455, and 8 bytes times that is 2147483640, still just below INT_MAX:
    // the limit itself is already refused. The exception leaves both array and Count as they were,
    // so A can still be freed below.
    enlarge_array(A, sizeof(int64_t), Count, INT_MAX / 8);
    ADD_FAILURE() << "no exception";
  } catch (const Exception &E) {
    EXPECT_EQ(E.Message(), "Array too big.");
  }
  EXPECT_EQ(Count, 5);
  av_free(A);
}

TEST_F(OptionParserTest, GetErrorText_GivesLibraryText_ForRealErrorCodes) {
  struct TCase {
    int Code;
    const char *Prefix;
    std::string Text;
  } Cases[] = {
      {AVERROR(ENOENT), nullptr, "No such file or directory"},
      {AVERROR_EOF, nullptr, "End of file"},
      {AVERROR(EINVAL), nullptr, "Invalid argument"},
      {AVERROR_OPTION_NOT_FOUND, nullptr, "Option not found"},
      {AVERROR_DECODER_NOT_FOUND, "open", "open: Decoder not found"},
      {FFERRTAG('X', 'Y', 'Z', 'W'), nullptr,
       "Error number " + std::to_string(FFERRTAG('X', 'Y', 'Z', 'W')) + " occurred"},
  };
  for (const TCase &C : Cases) {
    EXPECT_EQ(GetErrorText(C.Code, C.Prefix), C.Text) << C.Code;
    std::string Out;
    // The two forms take prefix and code in opposite order. A null prefix adds nothing, and a code
    // the library does not know falls back to its number.
    GetErrorText(Out, C.Prefix, C.Code);
    EXPECT_EQ(Out, C.Text);
  }
}

// ---- Streams of a real file ------------------------------------------------

// An MPEG-TS file with one program (service id 1), a video stream and two
// audio streams tagged eng and fra; the muxer numbers the PIDs from 0x100.
std::string TwoAudioTs() {
  // clang-format off
  return test::MakeFixture("options-two-audio.ts",
      {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1",
       "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
       "-f", "lavfi", "-i", "sine=frequency=880:duration=1",
       "-map", "0:v", "-map", "1:a", "-map", "2:a", "-c:v", "mpeg2video", "-c:a", "mp2",
       "-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=fra"});
  // clang-format on
}

TFormatInputPtr OpenInput(const std::string &APath) {
  AVFormatContext *Raw = nullptr;
  if (avformat_open_input(&Raw, APath.c_str(), nullptr, nullptr) < 0)
    return nullptr;
  // Ownership passes to the smart pointer right after opening, so a failure in
  // avformat_find_stream_info closes the file too. When opening itself fails, the library has
  // already freed the context.
  TFormatInputPtr Ctx(Raw);
  if (avformat_find_stream_info(Ctx.get(), nullptr) < 0)
    return nullptr;
  return Ctx;
}

TEST_F(OptionParserTest, CheckStreamSpecifier_MatchesStreams_OfTwoAudioTransportStream) {
  const std::string Path = TwoAudioTs();
  const std::string Probe = test::ProbeJson(Path, {"-show_streams", "-show_programs"});
  // The specifiers "#0x101" and "i:0x102" below depend on the numbers the muxer chose, so this is
  // confirmed first and the probe output printed if it differs.
  ASSERT_NE(Probe.find("\"id\": \"0x101\""), std::string::npos) << Probe;
  TFormatInputPtr Ctx = OpenInput(Path);
  ASSERT_TRUE(Ctx);
  ASSERT_EQ(Ctx->nb_streams, 3u);

  // Indexes count from 0, so "a:1" is the second audio stream (fra), while a bare "1" is stream 1
  // of the file (eng). "p:1:a:0" narrows to program 1 first and then takes its first audio stream.
  // "m:language" without a value matches streams that have the tag at all, which leaves out the
  // video.
  struct TCase {
    const char *Spec;
    int Video, Eng, Fra; // expected match of streams 0, 1, 2
  } Cases[] = {
      {"v", 1, 0, 0},          {"a", 0, 1, 1},
      {"a:1", 0, 0, 1},        {"1", 0, 1, 0},
      {"p:1", 1, 1, 1},        {"p:2", 0, 0, 0},
      {"p:1:a:0", 0, 1, 0},    {"#0x101", 0, 1, 0},
      {"i:0x102", 0, 0, 1},    {"m:language:eng", 0, 1, 0},
      {"m:language", 0, 1, 1},
  };
  for (const TCase &C : Cases) {
    const int Expected[3] = {C.Video, C.Eng, C.Fra};
    for (unsigned I = 0; I < 3; ++I)
      EXPECT_EQ(check_stream_specifier(Ctx.get(), Ctx->streams[I], C.Spec) > 0, Expected[I] == 1)
          << C.Spec << " on stream " << I;
  }
  // A malformed specifier gives a negative result. The "> 0" test in the loop would take that for
  // no match, so it is checked on its own.
  EXPECT_LT(check_stream_specifier(Ctx.get(), Ctx->streams[0], "x:y"), 0);
}

TEST_F(OptionParserTest, StreamProbeOpts_FiltersCodecOptionsPerStream_OfTransportStream) {
  TFormatInputPtr Ctx = OpenInput(TwoAudioTs());
  ASSERT_TRUE(Ctx);
  AVDictionary *Opts = nullptr;
  av_dict_set(&Opts, "threads:v", "2", 0);         // video only, specifier removed
  av_dict_set(&Opts, "flags:a:1", "+bitexact", 0); // second audio stream only
  av_dict_set(&Opts, "ec", "favor_inter", 0);      // a video decoding option
  av_dict_set(&Opts, "vlowres", "1", 0);           // prefixed: "lowres" for video
  av_dict_set(&Opts, "b", "128k", 0);              // encoding only: never for decoders
  // Returns an array with one dictionary per stream, in stream order. The video stream gets
  // threads, ec and lowres; the first audio stream gets nothing, since "flags:a:1" names the
  // second one.
  AVDictionary **PerStream = stream_probe_opts(Ctx.get(), Opts);
  ASSERT_NE(PerStream, nullptr);
  EXPECT_EQ(Dict(PerStream[0], "threads"), "2");
  EXPECT_EQ(Dict(PerStream[0], "ec"), "favor_inter");
  EXPECT_EQ(Dict(PerStream[0], "lowres"), "1");
  EXPECT_EQ(av_dict_count(PerStream[0]), 3);
  EXPECT_EQ(av_dict_count(PerStream[1]), 0);
  EXPECT_EQ(Dict(PerStream[2], "flags"), "+bitexact");
  EXPECT_EQ(av_dict_count(PerStream[2]), 1);
  // The caller owns both levels: first the dictionaries, then the array that holds them.
  for (unsigned I = 0; I < Ctx->nb_streams; ++I)
    av_dict_free(&PerStream[I]);
  av_freep(&PerStream);

  // A key whose specifier cannot be read is an error of the whole call.
  av_dict_set(&Opts, "threads:x:y", "2", 0);
  try {
    AVDictionary *Bad =
        codec_opts_for_stream(Opts, AV_CODEC_ID_MP2, Ctx.get(), Ctx->streams[1], nullptr);
    av_dict_free(&Bad);
    ADD_FAILURE() << "no exception";
  } catch (const Exception &E) {
    EXPECT_EQ(E.Message(), "invalid stream specification");
  }
  // Stands after the try block so that the dictionary is freed whether or not the call threw.
  av_dict_free(&Opts);
}

} // namespace
} // namespace ostrelix
