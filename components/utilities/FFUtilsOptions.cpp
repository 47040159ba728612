// The option parser: word splitting, option tables, sorting of the media
// libraries' options into their dictionaries, error texts.

#include "FFUtils.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <limits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../foundation/AVCodecStubs.h"
#include "../foundation/AVUtilStubs.h"
#include "../foundation/SwResampleStubs.h"
#include "../foundation/SwScaleStubs.h"
#include "../logging/FFLog.h"
#include "FFDeleters.h"

namespace ostrelix {

// Holds the last option error for display to the user. Each thread has its own, so parsing on one
// thread does not overwrite the message of another. It is not cleared on success in general, so
// read it only after a failure.
thread_local std::string LastOptionMessage;

namespace {

// Option messages go to the media libraries' log, and from there to the
// logger, like the libraries' own lines.
void OptLog(int ALevel, const char *AFormat, ...) __attribute__((format(printf, 2, 3)));
// The line is formatted here and passed on through "%s", so a percent sign in an option's text is
// not taken as a format a second time.
void OptLog(int ALevel, const char *AFormat, ...) {
  if (!av_log)
    return;
  va_list Args;
  va_start(Args, AFormat);
  const std::string Text = VFormat(AFormat, Args);
  va_end(Args);
  av_log(nullptr, ALevel, "%s", Text.c_str());
}

// Checks a scaler or resampler value by setting it on a scratch object of
// that class; a refused value leaves the option message.
int CheckValueOnScratch(void *AScratch, const char *opt, const char *arg) {
  // A null scratch object means its allocation failed, and is reported as ENOMEM through the same
  // message path as a refused value.
  const int Ret = AScratch ? av_opt_set(AScratch, opt, arg, 0) : AVERROR(ENOMEM);
  if (Ret < 0) {
    LastOptionMessage = Format("Error setting option \"%s\"", opt);
    OptLog(AV_LOG_ERROR, "%s\n", LastOptionMessage.c_str());
  }
  return Ret;
}

const char *Safe(const char *AText) {
  return AText ? AText : "";
}

// Looks AName up in the class behind AClass (a fake object). An option
// without flags is a placeholder and does not count.
const AVOption *FindKnownOption(const AVClass *AClass, const char *AName, int ASearchFlags) {
  if (!AClass || !av_opt_find)
    return nullptr;
  // AV_OPT_SEARCH_FAKE_OBJ lets the search work on a pointer to a class pointer, with no real
  // object behind it. Options can thus be recognised before any context exists.
  const AVOption *O =
      av_opt_find(&AClass, AName, nullptr, 0, ASearchFlags | AV_OPT_SEARCH_FAKE_OBJ);
  return (O && O->flags) ? O : nullptr;
}

// "+flag" and "-flag" on a flags option add to what is already set.
int DictSetFlags(const AVOption *AOption, const char *AValue) {
  // With AV_DICT_APPEND a second "+flag" is joined to the stored text instead of replacing it:
  // "+a" followed by "+b" is kept as "+a+b". A value without a sign replaces what was there.
  return (AOption->type == AV_OPT_TYPE_FLAGS && (AValue[0] == '-' || AValue[0] == '+'))
             ? AV_DICT_APPEND
             : 0;
}

// The option class of the formats this system registers itself, consulted
// after the media library's format class: their private options are format
// options too.
const AVClass *OwnFormatContextClass() {
  return &FormatContextClass;
}

// Frees the array and the four dictionaries but not the words, since key and val point to text the
// group does not own. The pointers are null afterwards, so a second call does no harm.
void FreeGroup(TOptionGroup &AGroup) {
  if (av_freep)
    av_freep(&AGroup.opts);
  AGroup.nb_opts = 0;
  if (av_dict_free) {
    av_dict_free(&AGroup.codec_opts);
    av_dict_free(&AGroup.format_opts);
    av_dict_free(&AGroup.sws_dict);
    av_dict_free(&AGroup.swr_opts);
  }
}

// An option goes to the file group if it is per file, has a stream specifier or is stored at an
// offset in a record; anything else is global. Only the pointers to key and value are kept, so the
// argument words must outlive the group.
void queue_option(TOptionParseContext &AContext, const TOptionDef *po, const char *key,
                  const char *val) {
  TOptionGroup &G =
      (po->flags & (ofPerFile | ofSpec | ofOffset)) ? AContext.file_opts : AContext.global_opts;
  // enlarge_array raises nb_opts through its reference parameter, which is why the new entry is at
  // nb_opts - 1 afterwards.
  G.opts = static_cast<TOption *>(enlarge_array(G.opts, sizeof(TOption), G.nb_opts, G.nb_opts + 1));
  G.opts[G.nb_opts - 1] = TOption{po, key, val};
}

bool ParseInt32(const char *AText, int32_t &AValue) {
  if (!AText || !*AText)
    return false;
  errno = 0;
  char *End = nullptr;
  const long long V = std::strtoll(AText, &End, 10);
  // The whole text has to be a decimal number that fits 32 bits; "12x" and an empty text are
  // refused, and AValue then keeps its old content.
  if (errno != 0 || *End != '\0' || V < INT32_MIN || V > INT32_MAX)
    return false;
  AValue = static_cast<int32_t>(V);
  return true;
}

const char *TypeWord(uint32_t ATypeFlag) {
  if (ATypeFlag & ofInt64)
    return "int64";
  if (ATypeFlag & ofFloat)
    return "float";
  if (ATypeFlag & ofDouble)
    return "double";
  return "integer";
}

// The bounds of a row: its own, or those of its type.
void TypeRange(uint32_t ATypeFlag, double &AMin, double &AMax) {
  // A row with both bounds zero counts as having none and gets the limits of its type. A range of
  // exactly 0 to 0 therefore cannot be expressed in a table.
  if (AMin != 0 || AMax != 0)
    return;
  if (ATypeFlag & ofInt64) {
    AMin = -9223372036854775808.0;
    AMax = 9223372036854775807.0; // 2^63 as a double: checked below
  } else if (ATypeFlag & (ofFloat | ofDouble)) {
    AMin = -std::numeric_limits<double>::infinity();
    AMax = std::numeric_limits<double>::infinity();
  } else {
    AMin = INT32_MIN;
    AMax = INT32_MAX;
  }
}

std::string BoundText(double AValue, bool AInteger) {
  if (std::isinf(AValue))
    return AValue < 0 ? "-inf" : "inf";
  return AInteger ? Format("%.0f", AValue) : Format("%g", AValue);
}

} // namespace

TFFOptions::TFFOptions()
    : Fsws_flags(SWS_BICUBIC), Fsws_dict(nullptr), Fswr_opts(nullptr), Fformat_opts(nullptr),
      Fcodec_opts(nullptr), Foctx{} {}

// The parse context's arrays and dictionaries are ours too, not only the
// dictionaries being filled.
TFFOptions::~TFFOptions() {
  uninit_parse_context();
}

// Starts from empty dictionaries, apart from the scaler's default entry. It frees the old ones
// first, so whoever wants to keep them must move them out beforehand, as close_option_group does.
void TFFOptions::init_opts() {
  uninit_opts();
  if (av_dict_set)
    av_dict_set(&Fsws_dict, "flags", "bicubic", 0);
}

void TFFOptions::uninit_opts() {
  if (!av_dict_free)
    return;
  av_dict_free(&Fswr_opts);
  av_dict_free(&Fsws_dict);
  av_dict_free(&Fformat_opts);
  av_dict_free(&Fcodec_opts);
}

// Offers an option to the libraries in a fixed order: codec, format, scaler, resampler. Codec and
// format may both take it, while the other two are asked only if nobody has. Returns 0 when it was
// stored, OPTION_NOT_FOUND when no class knows it, or an error for a refused value.
int TFFOptions::opt_default(const char *opt, const char *arg) {
  if (!opt)
    return OPTION_NOT_FOUND;
  arg = Safe(arg);
  if (std::strcmp(opt, "debug") == 0 || std::strcmp(opt, "fdebug") == 0)
    GetLogger()->SetLogLevel(llDebug);

  char Stripped[128];
  // The codec lookup needs the bare name, so "b:v" is searched as "b". The dictionary keeps the
  // full "b:v", because codec_opts_for_stream later reads the specifier from it. Names beyond 127
  // characters are cut to fit the buffer.
  size_t Len = std::strcspn(opt, ":");
  if (Len > sizeof(Stripped) - 1)
    Len = sizeof(Stripped) - 1;
  std::memcpy(Stripped, opt, Len);
  Stripped[Len] = '\0';

  bool Consumed = false;
  const AVClass *CodecClass = avcodec_get_class ? avcodec_get_class() : nullptr;
  const AVOption *O = FindKnownOption(CodecClass, Stripped, AV_OPT_SEARCH_CHILDREN);
  // "-vb", "-ab", ...: a codec option for one kind of stream.
  if (!O && (opt[0] == 'v' || opt[0] == 'a' || opt[0] == 's'))
    O = FindKnownOption(CodecClass, opt + 1, 0);
  if (O) {
    av_dict_set(&Fcodec_opts, opt, arg, DictSetFlags(O, arg));
    Consumed = true;
  }

  const AVClass *FormatClass = avformat_get_class ? avformat_get_class() : nullptr;
  O = FindKnownOption(FormatClass, opt, AV_OPT_SEARCH_CHILDREN);
  if (!O)
    O = FindKnownOption(OwnFormatContextClass(), opt, AV_OPT_SEARCH_CHILDREN);
  if (O) {
    av_dict_set(&Fformat_opts, opt, arg, DictSetFlags(O, arg));
    if (Consumed)
      OptLog(AV_LOG_VERBOSE, "Routing option \"%s\" to both codec and muxer layer\n", opt);
    Consumed = true;
  }

  const AVClass *ScalerClass = sws_get_class ? sws_get_class() : nullptr;
  if (!Consumed && (O = FindKnownOption(ScalerClass, opt, AV_OPT_SEARCH_CHILDREN))) {
    static const char *const Refused[] = {"srcw", "srch",       "dstw",
                                          "dsth", "src_format", "dst_format"};
    // Picture sizes and pixel formats are refused before the value check, with a message that
    // names the options to use instead.
    for (const char *Name : Refused)
      if (std::strcmp(opt, Name) == 0) {
        LastOptionMessage = "Directly using swscale dimensions/format options is not supported, "
                            "please use the -s or -pix_fmt options";
        OptLog(AV_LOG_ERROR, "%s\n", LastOptionMessage.c_str());
        return AVERROR(EINVAL);
      }
    // The value is tried on a temporary scaler context, so a bad one is reported while parsing and
    // not only when the real scaler is set up.
    TSwsContextPtr Scratch(sws_alloc_context());
    if (const int Ret = CheckValueOnScratch(Scratch.get(), opt, arg); Ret < 0)
      return Ret;
    av_dict_set(&Fsws_dict, opt, arg, DictSetFlags(O, arg));
    Consumed = true;
  }

  const AVClass *ResamplerClass = swr_get_class ? swr_get_class() : nullptr;
  if (!Consumed && (O = FindKnownOption(ResamplerClass, opt, AV_OPT_SEARCH_CHILDREN))) {
    TSwrContextPtr Scratch(swr_alloc());
    if (const int Ret = CheckValueOnScratch(Scratch.get(), opt, arg); Ret < 0)
      return Ret;
    av_dict_set(&Fswr_opts, opt, arg, DictSetFlags(O, arg));
    Consumed = true;
  }
  return Consumed ? 0 : OPTION_NOT_FOUND;
}

int TFFOptions::opt_default(const std::string &opt, const std::string &arg) {
  return opt_default(opt.c_str(), arg.c_str());
}

// Has to run before each parse_options: it frees the results of the former parse, and
// close_option_group asserts that the file group has no dictionaries yet.
void TFFOptions::init_parse_context() {
  uninit_parse_context();
  Foctx = TOptionParseContext{};
  init_opts();
}

void TFFOptions::uninit_parse_context() {
  FreeGroup(Foctx.global_opts);
  FreeGroup(Foctx.file_opts);
  uninit_opts();
}

void TFFOptions::close_option_group() {
  TOptionGroup &G = Foctx.file_opts;
  OSTRELIX_ASSERT(!G.codec_opts && !G.format_opts && !G.sws_dict && !G.swr_opts);
  // Ownership of the four dictionaries passes to the file group. The members are set to null
  // before init_opts, which would otherwise free the dictionaries just handed over.
  G.codec_opts = Fcodec_opts;
  G.format_opts = Fformat_opts;
  G.sws_dict = Fsws_dict;
  G.swr_opts = Fswr_opts;
  Fcodec_opts = nullptr;
  Fformat_opts = nullptr;
  Fsws_dict = nullptr;
  Fswr_opts = nullptr;
  init_opts();
}

// Each word is tried as a table option, then as a library option, then as "no" plus a switch from
// the table. With AReturnOnInvalidOption false, unknown words are logged and skipped. Refused
// library values end the parse in either case, and close_option_group runs only when the loop
// reaches its end.
int TFFOptions::parse_options(void *optctx, int argc, char **argv, const TOptionDef *AOptions,
                              const char *inout, bool AReturnOnInvalidOption) {
  // The words are only sorted here; values are stored when a group is applied.
  (void)optctx;
  (void)inout;
  OptLog(AV_LOG_DEBUG, "Parsing the options.\n");
  int I = 0;
  while (I < argc) {
    const char *Word = Safe(argv[I++]);
    OptLog(AV_LOG_DEBUG, "Reading option \"%s\" ... ", Word);
    // A word without a leading dash, or a dash alone, is no option here: file names must have been
    // taken out of the list before.
    if (Word[0] != '-' || Word[1] == '\0') {
      if (AReturnOnInvalidOption) {
        LastOptionMessage = Word[0] ? Format("Failed to parse options on \"%s\"", Word)
                                    : std::string("Failed to parse options");
        OptLog(AV_LOG_ERROR, "%s\n", LastOptionMessage.c_str());
        return AVERROR(EINVAL);
      }
      if (Word[0])
        OptLog(AV_LOG_ERROR, "Invalid option \"%s\" found while parsing options, ignore\n", Word);
      else
        OptLog(AV_LOG_ERROR, "Invalid option found while parsing options, ignore\n");
      continue;
    }
    const char *Name = Word + 1;
    // A value-taking option in last place gets the closing empty word.
    const char *Next = I < argc ? Safe(argv[I]) : "";
    const TOptionDef *Po = lookup_option(AOptions, Name);
    if (Po->name) {
      // A switch takes no word from the list and is queued with the value "1", which
      // store_option_value parses like any number.
      const char *Value = "1";
      if (Po->flags & ofHasArg) {
        Value = Next;
        if (I < argc)
          ++I;
      }
      queue_option(Foctx, Po, Name, Value);
      OptLog(AV_LOG_DEBUG, "matched as option \"%s\" (%s) with argument \"%s\".\n", Po->name,
             Safe(Po->help), Value);
      continue;
    }
    // The next word is offered as the value but is consumed only on success. After an unknown
    // option it is read again as a word of its own.
    const int Ret = opt_default(Name, Next);
    if (Ret >= 0) {
      OptLog(AV_LOG_DEBUG, "matched as AVOption \"%s\" with argument \"%s\".\n", Name, Next);
      if (I < argc)
        ++I;
      continue;
    }
    if (Ret != OPTION_NOT_FOUND) {
      OptLog(AV_LOG_ERROR, "Error parsing option \"%s\" with argument \"%s\".\n", Name, Next);
      return Ret;
    }
    // This comes after the library lookup, so a library option that itself begins with "no" is not
    // mistaken for a negated switch. "noautorotate", for a switch called "autorotate", would be
    // queued under its full key with the value "0".
    if (Name[0] == 'n' && Name[1] == 'o') {
      Po = lookup_option(AOptions, Name + 2);
      if (Po->name && (Po->flags & ofBool)) {
        queue_option(Foctx, Po, Name, "0");
        OptLog(AV_LOG_DEBUG, "matched as option \"%s\" (%s) with argument 0.\n", Po->name,
               Safe(Po->help));
        continue;
      }
    }
    OptLog(AV_LOG_ERROR, "Unrecognized option \"%s\".\n", Name);
    if (AReturnOnInvalidOption) {
      LastOptionMessage = Format("Unrecognized option \"%s\"", Name);
      return OPTION_NOT_FOUND;
    }
  }
  close_option_group();
  OptLog(AV_LOG_DEBUG, "Finished parsing the options.\n");
  return 0;
}

// Evaluates the "sws_flags" entry into Fsws_flags. Without such an entry it returns 0 and the
// flags keep their value, SWS_BICUBIC from the constructor.
int TFFOptions::FetchSwsFlags() {
  const AVDictionaryEntry *E = av_dict_get(Fsws_dict, "sws_flags", nullptr, 0);
  if (!E)
    return 0;
  const AVClass *ScalerClass = sws_get_class();
  const AVOption *O = av_opt_find(&ScalerClass, "sws_flags", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
  const int Ret =
      O ? av_opt_eval_flags(&ScalerClass, O, E->value, &Fsws_flags) : AVERROR_OPTION_NOT_FOUND;
  if (Ret < 0) {
    OptLog(AV_LOG_ERROR, "av_opt_eval_flags() failed\n");
    return Ret;
  }
  return 0;
}

// Compares the name up to a colon, so "c:v" finds the row "c" while "co" does not. The result is
// never null: a miss returns the closing row, whose name is null, and callers test Po->name. The
// table must end with such a row.
const TOptionDef *lookup_option(const TOptionDef *AOptions, const char *AName) {
  const size_t Len = std::strcspn(AName, ":");
  const TOptionDef *Po = AOptions;
  for (; Po->name; ++Po)
    if (std::strlen(Po->name) == Len && std::strncmp(Po->name, AName, Len) == 0)
      break;
  return Po;
}

// Returns the index of the option word, or -1. Negated switches are found under their plain name,
// and an option missing from the table is compared as written.
int scan_for_option(int argc, char **argv, const TOptionDef *AOptions, const char *AName) {
  for (int I = 0; I < argc; ++I) {
    const char *Word = Safe(argv[I]);
    if (Word[0] != '-')
      continue;
    const char *Name = Word + 1;
    const TOptionDef *Po = lookup_option(AOptions, Name);
    if (!Po->name && Name[0] == 'n' && Name[1] == 'o')
      Po = lookup_option(AOptions, Name + 2);
    if ((Po->name && std::strcmp(Po->name, AName) == 0) ||
        (!Po->name && std::strcmp(Name, AName) == 0))
      return I;
    // The value word is stepped over so that a value such as "-v" is not mistaken for an option.
    // Unknown options are assumed to take a value as well.
    if (!Po->name || (Po->flags & ofHasArg))
      ++I;
  }
  return -1;
}

// A per-file option must say whether it belongs to inputs, outputs or both, as apply_option_group
// filters by these flags.
void verify_option_table(const TOptionDef *AOptions) {
  for (const TOptionDef *Po = AOptions; Po->name; ++Po)
    OSTRELIX_ASSERT(!(Po->flags & ofPerFile) || (Po->flags & (ofInput | ofOutput)));
}

// "loglevel" is preferred, and "v" is looked for only if it is absent. An option in last place has
// no value and is ignored here.
void early_loglevel(int argc, char **argv, const TOptionDef *AOptions) {
  int Index = scan_for_option(argc, argv, AOptions, "loglevel");
  verify_option_table(AOptions);
  if (Index < 0)
    Index = scan_for_option(argc, argv, AOptions, "v");
  if (Index >= 0 && Index + 1 < argc)
    set_loglevel_option(nullptr, "loglevel", argv[Index + 1]);
}

// Accepts flag words followed by a level. "repeat+level+debug" starts from zero flags, because its
// first word has no sign, then clears AV_LOG_SKIP_REPEATED, sets AV_LOG_PRINT_LEVEL and selects
// the debug level. Without a level word, the current level is kept.
int set_loglevel_option(void *o, const char *opt, const char *arg) {
  (void)o;
  (void)opt;
  static const struct {
    const char *Name;
    int Level;
  } Levels[] = {{"quiet", AV_LOG_QUIET},     {"panic", AV_LOG_PANIC},     {"fatal", AV_LOG_FATAL},
                {"error", AV_LOG_ERROR},     {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
                {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG},     {"trace", AV_LOG_TRACE}};
  // The media library's current settings are the starting point if it is loaded, else those of the
  // logger.
  int Flags = av_log_get_flags ? av_log_get_flags() : GetLogger()->LogFlags();
  int Level = av_log_get_level ? av_log_get_level() : LogLevelToAVLevel(GetLogger()->LogLevel());
  const char *P = Safe(arg);
  int FlagWords = 0;
  // Leading flag words: "repeat", "level", each with an optional sign. An
  // unsigned first word gives absolute flags instead of changes.
  while (*P) {
    const char *Token = P;
    char Sign = 0;
    if (*Token == '+' || *Token == '-')
      Sign = *Token++;
    if (FlagWords == 0 && Sign == 0)
      Flags = 0;
    if (std::strncmp(Token, "repeat", 6) == 0) {
      if (Sign == '-')
        Flags |= AV_LOG_SKIP_REPEATED;
      else
        Flags &= ~AV_LOG_SKIP_REPEATED;
      P = Token + 6;
    } else if (std::strncmp(Token, "level", 5) == 0) {
      if (Sign == '-')
        Flags &= ~AV_LOG_PRINT_LEVEL;
      else
        Flags |= AV_LOG_PRINT_LEVEL;
      P = Token + 5;
    } else
      break;
    ++FlagWords;
  }
  if (*P) {
    if (*P == '+')
      ++P;
    // A plain level such as "debug" also passed through the loop, which set Flags to 0 before
    // finding that it is no flag word. The current flags are read again so that they survive.
    if (FlagWords == 0)
      Flags = av_log_get_flags ? av_log_get_flags() : GetLogger()->LogFlags();
    bool Known = false;
    for (const auto &L : Levels)
      if (std::strcmp(P, L.Name) == 0) {
        Level = L.Level;
        Known = true;
        break;
      }
    // Anything that is not a known name may still be a number, negative ones included, since only
    // a plus sign was skipped above.
    if (!Known && !ParseInt32(P, Level)) {
      std::string Message =
          Format("Invalid loglevel \"%s\". Possible levels are numbers or:\r\n", P);
      for (const auto &L : Levels)
        Message += Format("\"%s\"\r\n", L.Name);
      LastOptionMessage = Message;
      // The stored message uses "\r\n" for display, whereas the log line gets plain line feeds.
      std::string LogText;
      for (char C : Message)
        if (C != '\r')
          LogText += C;
      OptLog(AV_LOG_ERROR, "%s", LogText.c_str());
      return AVERROR(EINVAL);
    }
  }
  GetLogger()->SetLogFlags(Flags);
  GetLogger()->OptLogLevel(std::to_string(Level));
  return 0;
}

// Stores the queued options in the order they were given, so a repeated plain option ends with its
// last value. It stops at the first failure, and values stored before that remain in place.
int apply_option_group(void *optctx, const TOptionGroup *g, const char *inout,
                       const char *AFileName, uint32_t AFlagFilter) {
  OptLog(AV_LOG_DEBUG, "Parsing a group of options: %s.\n", Safe(inout));
  for (int I = 0; I < g->nb_opts; ++I) {
    const TOption &O = g->opts[I];
    // A filter of 0 lets everything through; otherwise the option must share at least one flag
    // with it, for example input or output.
    if (AFlagFilter && !(O.opt->flags & AFlagFilter)) {
      LastOptionMessage =
          Format("Option %s (%s) cannot be applied to %s %s -- you are trying to apply an input "
                 "option to an output file or vice versa. Move this option before the file it "
                 "belongs to.",
                 O.key, Safe(O.opt->help), Safe(inout), Safe(AFileName));
      OptLog(AV_LOG_ERROR, "%s\n", LastOptionMessage.c_str());
      return AVERROR(EINVAL);
    }
    OptLog(AV_LOG_DEBUG, "Applying option %s (%s) with argument %s.\n", O.key, Safe(O.opt->help),
           Safe(O.val));
    const int Ret = store_option_value(optctx, O.opt, O.key, O.val);
    if (Ret < 0)
      return Ret;
  }
  OptLog(AV_LOG_DEBUG, "Successfully parsed a group of options.\n");
  return 0;
}

// Applies one option at once, without queueing. Returns 1 when the option takes an argument, 0
// when it does not, so the caller knows how many words to step over, or a negative code.
int apply_single_option(void *optctx, const char *opt, const char *arg,
                        const TOptionDef *AOptions) {
  const TOptionDef *Po = lookup_option(AOptions, opt);
  if (!Po->name && opt[0] == 'n' && opt[1] == 'o') {
    Po = lookup_option(AOptions, opt + 2);
    if (Po->name && (Po->flags & ofBool))
      arg = "0";
  } else if (Po->flags & ofBool)
    arg = "1";
  // A row called "default" catches what the table does not list; its handler receives the option
  // under the name that was typed.
  if (!Po->name)
    Po = lookup_option(AOptions, "default");
  if (!Po->name) {
    LastOptionMessage = Format("Unrecognized option \"%s\"", opt);
    OptLog(AV_LOG_ERROR, "%s\n", LastOptionMessage.c_str());
    return AVERROR(EINVAL);
  }
  if ((Po->flags & ofHasArg) && !arg) {
    LastOptionMessage = Format("Missing argument for option \"%s\"", opt);
    OptLog(AV_LOG_ERROR, "%s\n", LastOptionMessage.c_str());
    return AVERROR(EINVAL);
  }
  const int Ret = store_option_value(optctx, Po, opt, arg);
  if (Ret < 0)
    return Ret;
  return (Po->flags & ofHasArg) ? 1 : 0;
}

// Writes the value to where the row points: into the record at optctx for offset and specifier
// rows, else to a fixed address or through a handler. Handler failures come back as negative
// codes, while malformed numbers, bad durations and failed allocations throw, so callers must be
// ready for both.
int store_option_value(void *optctx, const TOptionDef *po, const char *opt, const char *arg) {
  void *Dst;
  if (po->flags & (ofOffset | ofSpec)) {
    OSTRELIX_ASSERT(optctx);
    Dst = static_cast<uint8_t *>(optctx) + po->u.off;
  } else
    Dst = po->u.dst_ptr;

  if (po->flags & ofSpec) {
    // The record holds the list pointer with its 32-bit count right behind it.
    auto **List = static_cast<TSpecifierValue **>(Dst);
    auto *Count = reinterpret_cast<int32_t *>(List + 1);
    // The text behind the colon is kept with each entry, so "c:v" adds one with the specifier "v"
    // and a plain "c" adds one with an empty specifier. Repeated options lengthen the list, they
    // do not replace earlier entries.
    const char *Colon = std::strchr(opt, ':');
    *List = static_cast<TSpecifierValue *>(
        enlarge_array(*List, sizeof(TSpecifierValue), *Count, *Count + 1));
    TSpecifierValue &Entry = (*List)[*Count - 1];
    Entry.specifier = av_strdup(Colon ? Colon + 1 : "");
    if (!Entry.specifier)
      throw Exception("Could not alloc buffer.");
    // From here the value is written into the new list entry by the same branches as for a plain
    // option. The entry starts zeroed, so the string branch finds a null pointer to free.
    Dst = &Entry.u;
  }

  if (po->flags & ofString) {
    // The copy is made before the old string is freed, so a failed allocation leaves the former
    // value intact. The target has to be null or a string from the av_malloc family, as av_freep
    // releases it.
    char *Copy = av_strdup(Safe(arg));
    if (!Copy)
      throw Exception("Could not alloc buffer.");
    char **Target = static_cast<char **>(Dst);
    av_freep(Target);
    *Target = Copy;
  } else if (po->flags & (ofBool | ofInt)) {
    *static_cast<int32_t *>(Dst) =
        static_cast<int32_t>(parse_option_number(opt, arg, ofInt, po->min, po->max));
  } else if (po->flags & ofInt64) {
    *static_cast<int64_t *>(Dst) =
        static_cast<int64_t>(parse_option_number(opt, arg, ofInt64, po->min, po->max));
  } else if (po->flags & ofTime) {
    int64_t V = 0;
    // The last argument of 1 makes av_parse_time read a duration in microseconds, so "1:30" is
    // stored as 90000000.
    if (!arg || av_parse_time(&V, arg, 1) < 0)
      throw Exception(
          Format("Invalid %s specification for \"%s\": \"%s\"", "duration", opt, Safe(arg)));
    *static_cast<int64_t *>(Dst) = V;
  } else if (po->flags & ofFloat) {
    *static_cast<float *>(Dst) =
        static_cast<float>(parse_option_number(opt, arg, ofFloat, po->min, po->max));
  } else if (po->flags & ofDouble) {
    *static_cast<double *>(Dst) = parse_option_number(opt, arg, ofDouble, po->min, po->max);
  } else if (po->u.func_arg.Code) {
    // Cleared first so that a message found afterwards is known to come from this handler. The
    // general text is then added below it, and the user sees the cause before the summary.
    LastOptionMessage.clear();
    const int Ret = po->u.func_arg.Code(po->u.func_arg.Object, optctx, opt, arg);
    if (Ret < 0) {
      const std::string Message = Format("Failed to set value \"%s\" for option \"%s\": %s",
                                         Safe(arg), opt, GetErrorText(Ret).c_str());
      LastOptionMessage =
          LastOptionMessage.empty() ? Message : LastOptionMessage + "\r\n" + Message;
      OptLog(AV_LOG_ERROR, "%s\n", Message.c_str());
      return Ret;
    }
  }
  // Informational rows end with their handler.
  return 0;
}

// Returns the number as a double that the caller can cast to its type without loss of range, or
// throws with a text that quotes the option and its value.
double parse_option_number(const char *opt, const char *arg, uint32_t ATypeFlag, double AMin,
                           double AMax) {
  if (ATypeFlag & ofBool)
    ATypeFlag = ofInt;
  const char *Text = Safe(arg);
  char *Tail = nullptr;
  // av_strtod reads the suffixes; the process's number format gives the
  // decimal separator, as for every decimal conversion here.
  const double Value = av_strtod ? av_strtod(Text, &Tail) : std::strtod(Text, &Tail);
  const bool Integer = !(ATypeFlag & (ofFloat | ofDouble));
  // The whole text must be used up: "12abc" and an empty text are refused, while "1k" is read as
  // 1000 if av_strtod is available.
  if (!*Text || !Tail || Tail == Text || *Tail != '\0' || std::isnan(Value))
    throw Exception(Format("Expected %s for \"%s\" but found \"%s\"", TypeWord(ATypeFlag),
                           Safe(opt), Text));
  TypeRange(ATypeFlag, AMin, AMax);
  // A float holds infinity but no finite value beyond its largest.
  constexpr double FloatMax = std::numeric_limits<float>::max();
  // Bounds are tightened only for a finite value that a float cannot hold. "1e39" then fails the
  // range test below with the real float limits in its message, while "inf" still passes if the
  // row's own bounds allow it.
  if ((ATypeFlag & ofFloat) && std::isfinite(Value) && std::fabs(Value) > FloatMax) {
    AMin = std::max(AMin, -FloatMax);
    AMax = std::min(AMax, FloatMax);
  }
  // Written as a negated test so that a value for which either comparison is false is refused.
  if (!(Value >= AMin && Value <= AMax))
    throw Exception(Format("The value for \"%s\" was \"%s\" which is not within %s - %s",
                           Safe(opt), Text, BoundText(AMin, Integer).c_str(),
                           BoundText(AMax, Integer).c_str()));
  // A whole number, and for int64 one below 2^63 (the largest value a
  // double holds there rounds up to it).
  if (Integer && (Value != std::floor(Value) || Value >= 9223372036854775808.0))
    throw Exception(Format("Expected %s for \"%s\" but found \"%s\"", TypeWord(ATypeFlag),
                           Safe(opt), Text));
  return Value;
}

// Grows an array to ANewSize elements, updates ASize and returns the possibly moved block, which
// the caller must store. New elements are zeroed. It throws on failure, and the old block then
// remains valid and still belongs to the caller.
void *enlarge_array(void *AArray, int AElemSize, int32_t &ASize, int ANewSize) {
  // Keeps the byte count below INT_MAX: elements of 24 bytes are refused from 89478485 on, since
  // 2147483647 / 24 rounds down to that number.
  if (AElemSize <= 0 || ANewSize >= INT_MAX / AElemSize)
    throw Exception("Array too big.");
  if (ASize >= ANewSize)
    return AArray;
  auto *Grown = static_cast<uint8_t *>(
      av_realloc(AArray, static_cast<size_t>(ANewSize) * static_cast<size_t>(AElemSize)));
  if (!Grown)
    throw Exception("Could not alloc buffer.");
  std::memset(Grown + static_cast<size_t>(ASize) * AElemSize, 0,
              static_cast<size_t>(ANewSize - ASize) * AElemSize);
  ASize = ANewSize;
  return Grown;
}

// A positive result means the stream matches, 0 that it does not, and a negative one that the
// specifier is malformed.
int check_stream_specifier(AVFormatContext *s, AVStream *st, const char *spec) {
  return avformat_match_stream_specifier(s, st, spec);
}

// Builds the dictionary for one stream out of the options for all of them, with specifiers and
// type prefixes removed. The caller owns the result, which is null when nothing applies; opts
// itself stays unchanged. A malformed specifier throws.
AVDictionary *codec_opts_for_stream(AVDictionary *opts, AVCodecID codec_id, AVFormatContext *s,
                                    AVStream *st, const AVCodec *codec) {
  // An output format in the context means encoding, so only options marked for that direction, and
  // for the stream's media type, are accepted.
  int Flags = s->oformat ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
  char Prefix = 0;
  if (!codec)
    codec = s->oformat ? avcodec_find_encoder(codec_id) : avcodec_find_decoder(codec_id);
  switch (st->codecpar->codec_type) {
  case AVMEDIA_TYPE_VIDEO:
    Prefix = 'v';
    Flags |= AV_OPT_FLAG_VIDEO_PARAM;
    break;
  case AVMEDIA_TYPE_AUDIO:
    Prefix = 'a';
    Flags |= AV_OPT_FLAG_AUDIO_PARAM;
    break;
  case AVMEDIA_TYPE_SUBTITLE:
    Prefix = 's';
    Flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
    break;
  default:
    break;
  }
  const AVClass *CodecClass = avcodec_get_class();
  auto Knows = [Flags](const AVClass *AClass, const char *AName) {
    return av_opt_find(&AClass, AName, nullptr, Flags, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
  };
  AVDictionary *Raw = nullptr;
  const AVDictionaryEntry *E = nullptr;
  while ((E = av_dict_get(opts, "", E, AV_DICT_IGNORE_SUFFIX))) {
    std::string Key = E->key;
    const size_t Colon = Key.find(':');
    if (Colon != std::string::npos) {
      // For "b:v" this asks whether the stream matches "v". If so, the option goes on as "b"; if
      // not, it is left out for this stream.
      const int Match = check_stream_specifier(s, st, E->key + Colon + 1);
      if (Match == 0)
        continue;
      if (Match < 0) {
        av_dict_free(&Raw);
        throw Exception("invalid stream specification");
      }
      Key.resize(Colon);
    }
    // Without any codec there is nothing to check against, so the option is passed on as it is.
    // Otherwise the general codec class or the codec's private class must know it.
    if (Knows(CodecClass, Key.c_str()) || !codec ||
        (codec->priv_class && Knows(codec->priv_class, Key.c_str())))
      av_dict_set(&Raw, Key.c_str(), E->value, 0);
    else if (Prefix && Key[0] == Prefix && Knows(CodecClass, Key.c_str() + 1))
      av_dict_set(&Raw, Key.c_str() + 1, E->value, 0);
  }
  return Raw;
}

// Returns one dictionary per stream, in stream order. The caller frees each of them and then the
// array. Null means either that there are no streams or that memory ran out, and only the latter
// is logged.
AVDictionary **stream_probe_opts(AVFormatContext *s, AVDictionary *codec_opts) {
  if (!s->nb_streams)
    return nullptr;
  auto **Opts = static_cast<AVDictionary **>(av_mallocz(s->nb_streams * sizeof(AVDictionary *)));
  if (!Opts) {
    OptLog(AV_LOG_ERROR, "Could not alloc memory for stream options.\n");
    return nullptr;
  }
  try {
    for (unsigned I = 0; I < s->nb_streams; ++I)
      Opts[I] = codec_opts_for_stream(codec_opts, s->streams[I]->codecpar->codec_id, s,
                                      s->streams[I], nullptr);
  } catch (...) {
    // The array came zeroed from av_mallocz, so entries not yet filled are null and can go through
    // av_dict_free as well.
    for (unsigned I = 0; I < s->nb_streams; ++I)
      av_dict_free(&Opts[I]);
    av_freep(&Opts);
    throw;
  }
  return Opts;
}

// Gives "prefix: text", or the text alone when the prefix is null. Without av_strerror the number
// itself is put into the message.
void GetErrorText(std::string &AText, const char *APrefix, int ACode) {
  char Buffer[256] = {};
  if (av_strerror)
    av_strerror(ACode, Buffer, sizeof(Buffer));
  else
    std::snprintf(Buffer, sizeof(Buffer), "Error number %d occurred", ACode);
  AText = APrefix ? std::string(APrefix) + ": " + Buffer : std::string(Buffer);
}

std::string GetErrorText(int ACode, const char *APrefix) {
  std::string Text;
  GetErrorText(Text, APrefix, ACode);
  return Text;
}

// Text is UTF-8 here: no byte of a multi-byte sequence is a blank, a tab, a
// quote or a backslash, so copying byte by byte keeps every character whole.
void split_option_words(const char *AText, char **AArgv, char *AArgs, int &ANumArgs,
                        int &ANumChars) {
  ANumArgs = 0;
  ANumChars = 0;
  const char *P = AText ? AText : "";
  // Counts each character and writes it only when a buffer was given. The same code thus serves a
  // measuring pass and a filling pass, and the two cannot disagree about sizes.
  auto Emit = [&](char C) {
    if (AArgs)
      *AArgs++ = C;
    ++ANumChars;
  };
  // Each round handles one word. For the text a "b c" the result is the words a, b c and the
  // closing empty one, so ANumArgs is 3 and ANumChars is 2 + 4 + 1 = 7 with the terminators.
  for (;;) {
    while (*P == ' ' || *P == '\t')
      ++P;
    if (*P == '\0')
      break;
    if (AArgv)
      *AArgv++ = AArgs;
    ++ANumArgs;
    bool InQuote = false;
    for (;;) {
      bool CopyChar = true;
      unsigned Slashes = 0;
      // Backslashes are special only in front of a quote. There each pair gives one backslash, and
      // an odd one left over makes the quote literal; anywhere else they are all kept, so C:\dir
      // needs no doubling.
      while (*P == '\\') {
        ++P;
        ++Slashes;
      }
      if (*P == '"') {
        if (Slashes % 2 == 0) {
          if (InQuote && P[1] == '"')
            ++P; // "" inside quotes: the second one is taken literally
          else {
            CopyChar = false;
            InQuote = !InQuote;
          }
        }
        Slashes /= 2;
      }
      while (Slashes-- > 0)
        Emit('\\');
      // A blank ends the word only outside quotes. The end of the text always does, so a quote
      // left open simply runs to the end.
      if (*P == '\0' || (!InQuote && (*P == ' ' || *P == '\t')))
        break;
      if (CopyChar)
        Emit(*P);
      ++P;
    }
    Emit('\0');
  }
  // The closing empty word lives in the same block as the others.
  if (AArgv)
    *AArgv = AArgs;
  ++ANumArgs;
  Emit('\0');
}

} // namespace ostrelix

namespace ostrelix {

// Splits the text and hands out pairs of name, without its dash, and value. The pointers lead into
// a local block, so the callbacks must copy what they want to keep. A refused option makes the
// result false but does not stop the walk.
bool WalkDefaultOptions(const std::string &AOptions,
                        const std::function<bool(const char *AName, const char *AValue)> &AApply,
                        const std::function<void(const char *AWord)> &AInvalidWord) {
  int WordCount = 0, CharCount = 0;
  // Called first without buffers, only to learn the sizes. The block then holds the word pointers
  // at its start and the characters right behind them.
  split_option_words(AOptions.c_str(), nullptr, nullptr, WordCount, CharCount);
  std::vector<char> Block(static_cast<size_t>(WordCount) * sizeof(char *) +
                          static_cast<size_t>(CharCount) + 1);
  char **Words = reinterpret_cast<char **>(Block.data());
  split_option_words(AOptions.c_str(), Words, Block.data() + WordCount * sizeof(char *), WordCount,
                     CharCount);
  // The list closes with an empty word that is not part of the text.
  const int Count = WordCount - 1;
  bool Result = true;
  for (int I = 0; I < Count;) {
    const char *Word = Words[I];
    if (Word[0] == '-' && Word[1] != '\0') {
      // An option that ends the text has no value word: give it an empty one
      // rather than reading past the list.
      if (!AApply(Word + 1, I + 1 < Count ? Words[I + 1] : ""))
        Result = false;
      // The word after an option is taken as its value even if it begins with a dash. A word that
      // is no option is reported and steps on by one only.
      I += 2;
    } else {
      AInvalidWord(Word);
      ++I;
    }
  }
  return Result;
}

} // namespace ostrelix
