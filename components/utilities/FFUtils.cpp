#include "FFUtils.h"

#include <cerrno>   // option parser
#include <charconv> // option parser
#include <climits>  // option parser
#include <cstdarg>  // option parser
#include <cstdio>   // option parser
#include <cstdlib>  // option parser
#include <cstring>  // option parser
#include <algorithm> // converter, registry
#include <cinttypes> // texts
#include <cmath>     // texts, rotation
#include <ctime>     // time-zone texts
#include <mutex>     // registry
#include <strings.h> // file names: strcasecmp
#include <vector>    // registry

#include "../foundation/AVCodecStubs.h"     // option parser
#include "../foundation/AVUtilStubs.h"      // option parser
#include "../foundation/SwResampleStubs.h"  // option parser
#include "../foundation/SwScaleStubs.h"     // option parser
#include "../logging/FFLog.h"               // option parser
#include "FFDeleters.h"                     // option parser
#include "../foundation/MyUtils.h"          // converter: CallInMainThread

namespace ostrelix {

// ==== Option parser ========================================================

thread_local std::string LastOptionMessage;

namespace {

// Option messages go to the media libraries' log, and from there to the
// logger, like the libraries' own lines.
void OptLog(int ALevel, const char *AFormat, ...) __attribute__((format(printf, 2, 3)));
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
  const AVOption *O =
      av_opt_find(&AClass, AName, nullptr, 0, ASearchFlags | AV_OPT_SEARCH_FAKE_OBJ);
  return (O && O->flags) ? O : nullptr;
}

// "+flag" and "-flag" on a flags option add to what is already set.
int DictSetFlags(const AVOption *AOption, const char *AValue) {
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

void queue_option(TOptionParseContext &AContext, const TOptionDef *po, const char *key,
                  const char *val) {
  TOptionGroup &G =
      (po->flags & (ofPerFile | ofSpec | ofOffset)) ? AContext.file_opts : AContext.global_opts;
  G.opts = static_cast<TOption *>(enlarge_array(G.opts, sizeof(TOption), G.nb_opts, G.nb_opts + 1));
  G.opts[G.nb_opts - 1] = TOption{po, key, val};
}

bool ParseInt32(const char *AText, int32_t &AValue) {
  if (!AText || !*AText)
    return false;
  errno = 0;
  char *End = nullptr;
  const long long V = std::strtoll(AText, &End, 10);
  if (errno != 0 || *End != '\0' || V < INT32_MIN || V > INT32_MAX)
    return false;
  AValue = static_cast<int32_t>(V);
  return true;
}

bool ParseUInt64(const char *AText, int64_t &AValue) {
  if (!AText)
    return false;
  const char *P = AText[0] == '+' ? AText + 1 : AText;
  const char *End = P + std::strlen(P);
  uint64_t V = 0;
  const auto R = std::from_chars(P, End, V, 10);
  if (P == End || R.ec != std::errc() || R.ptr != End)
    return false;
  AValue = static_cast<int64_t>(V);
  return true;
}

// The process's current number format decides the decimal separator.
bool ParseDouble(const char *AText, double &AValue) {
  if (!AText || !*AText)
    return false;
  char *End = nullptr;
  const double V = std::strtod(AText, &End);
  if (*End != '\0')
    return false;
  AValue = V;
  return true;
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

int TFFOptions::opt_default(const char *opt, const char *arg) {
  if (!opt)
    return OPTION_NOT_FOUND;
  arg = Safe(arg);
  if (std::strcmp(opt, "debug") == 0 || std::strcmp(opt, "fdebug") == 0)
    GetLogger()->SetLogLevel(llDebug);

  char Stripped[128];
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
    for (const char *Name : Refused)
      if (std::strcmp(opt, Name) == 0) {
        LastOptionMessage = "Directly using swscale dimensions/format options is not supported, "
                            "please use the -s or -pix_fmt options";
        OptLog(AV_LOG_ERROR, "%s\n", LastOptionMessage.c_str());
        return AVERROR(EINVAL);
      }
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

const TOptionDef *lookup_option(const TOptionDef *AOptions, const char *AName) {
  const size_t Len = std::strcspn(AName, ":");
  const TOptionDef *Po = AOptions;
  for (; Po->name; ++Po)
    if (std::strlen(Po->name) == Len && std::strncmp(Po->name, AName, Len) == 0)
      break;
  return Po;
}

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
    if (!Po->name || (Po->flags & ofHasArg))
      ++I;
  }
  return -1;
}

void verify_option_table(const TOptionDef *AOptions) {
  for (const TOptionDef *Po = AOptions; Po->name; ++Po)
    OSTRELIX_ASSERT(!(Po->flags & ofPerFile) || (Po->flags & (ofInput | ofOutput)));
}

void early_loglevel(int argc, char **argv, const TOptionDef *AOptions) {
  int Index = scan_for_option(argc, argv, AOptions, "loglevel");
  verify_option_table(AOptions);
  if (Index < 0)
    Index = scan_for_option(argc, argv, AOptions, "v");
  if (Index >= 0 && Index + 1 < argc)
    set_loglevel_option(nullptr, "loglevel", argv[Index + 1]);
}

int set_loglevel_option(void *o, const char *opt, const char *arg) {
  (void)o;
  (void)opt;
  static const struct {
    const char *Name;
    int Level;
  } Levels[] = {{"quiet", AV_LOG_QUIET},     {"panic", AV_LOG_PANIC},     {"fatal", AV_LOG_FATAL},
                {"error", AV_LOG_ERROR},     {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
                {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG},     {"trace", AV_LOG_TRACE}};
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
    if (FlagWords == 0)
      Flags = av_log_get_flags ? av_log_get_flags() : GetLogger()->LogFlags();
    bool Known = false;
    for (const auto &L : Levels)
      if (std::strcmp(P, L.Name) == 0) {
        Level = L.Level;
        Known = true;
        break;
      }
    if (!Known && !ParseInt32(P, Level)) {
      std::string Message =
          Format("Invalid loglevel \"%s\". Possible levels are numbers or:\r\n", P);
      for (const auto &L : Levels)
        Message += Format("\"%s\"\r\n", L.Name);
      LastOptionMessage = Message;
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

int apply_option_group(void *optctx, const TOptionGroup *g, const char *inout,
                       const char *AFileName, uint32_t AFlagFilter) {
  OptLog(AV_LOG_DEBUG, "Parsing a group of options: %s.\n", Safe(inout));
  for (int I = 0; I < g->nb_opts; ++I) {
    const TOption &O = g->opts[I];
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

int apply_single_option(void *optctx, const char *opt, const char *arg,
                        const TOptionDef *AOptions) {
  const TOptionDef *Po = lookup_option(AOptions, opt);
  if (!Po->name && opt[0] == 'n' && opt[1] == 'o') {
    Po = lookup_option(AOptions, opt + 2);
    if (Po->name && (Po->flags & ofBool))
      arg = "0";
  } else if (Po->flags & ofBool)
    arg = "1";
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
    const char *Colon = std::strchr(opt, ':');
    *List = static_cast<TSpecifierValue *>(
        enlarge_array(*List, sizeof(TSpecifierValue), *Count, *Count + 1));
    TSpecifierValue &Entry = (*List)[*Count - 1];
    Entry.specifier = av_strdup(Colon ? Colon + 1 : "");
    if (!Entry.specifier)
      throw Exception("Could not alloc buffer.");
    Dst = &Entry.u;
  }

  if (po->flags & ofString) {
    char *Copy = av_strdup(Safe(arg));
    if (!Copy)
      throw Exception("Could not alloc buffer.");
    char **Target = static_cast<char **>(Dst);
    av_freep(Target);
    *Target = Copy;
  } else if (po->flags & (ofBool | ofInt)) {
    int32_t V = 0;
    if (!ParseInt32(arg, V))
      throw Exception(Format("Expected integer for \"%s\" but found \"%s\"", opt, Safe(arg)));
    *static_cast<int32_t *>(Dst) = V;
  } else if (po->flags & ofInt64) {
    int64_t V = 0;
    if (!ParseUInt64(arg, V))
      throw Exception(Format("Expected int64 for \"%s\" but found \"%s\"", opt, Safe(arg)));
    *static_cast<int64_t *>(Dst) = V;
  } else if (po->flags & ofTime) {
    int64_t V = 0;
    if (!arg || av_parse_time(&V, arg, 1) < 0)
      throw Exception(Format("Invalid %s value for \"%s\": \"%s\"", "duration", opt, Safe(arg)));
    *static_cast<int64_t *>(Dst) = V;
  } else if (po->flags & ofFloat) {
    double V = 0;
    if (!ParseDouble(arg, V))
      throw Exception(Format("Expected float for \"%s\" but found \"%s\"", opt, Safe(arg)));
    *static_cast<float *>(Dst) = static_cast<float>(V);
  } else if (po->flags & ofDouble) {
    double V = 0;
    if (!ParseDouble(arg, V))
      throw Exception(Format("Expected double for \"%s\" but found \"%s\"", opt, Safe(arg)));
    *static_cast<double *>(Dst) = V;
  } else if (po->u.func_arg.Code) {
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

void *enlarge_array(void *AArray, int AElemSize, int32_t &ASize, int ANewSize) {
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

int check_stream_specifier(AVFormatContext *s, AVStream *st, const char *spec) {
  return avformat_match_stream_specifier(s, st, spec);
}

AVDictionary *codec_opts_for_stream(AVDictionary *opts, AVCodecID codec_id, AVFormatContext *s,
                                    AVStream *st, const AVCodec *codec) {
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
      const int Match = check_stream_specifier(s, st, E->key + Colon + 1);
      if (Match == 0)
        continue;
      if (Match < 0) {
        av_dict_free(&Raw);
        throw Exception("invalid stream specifier");
      }
      Key.resize(Colon);
    }
    if (Knows(CodecClass, Key.c_str()) || !codec ||
        (codec->priv_class && Knows(codec->priv_class, Key.c_str())))
      av_dict_set(&Raw, Key.c_str(), E->value, 0);
    else if (Prefix && Key[0] == Prefix && Knows(CodecClass, Key.c_str() + 1))
      av_dict_set(&Raw, Key.c_str() + 1, E->value, 0);
  }
  return Raw;
}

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
    for (unsigned I = 0; I < s->nb_streams; ++I)
      av_dict_free(&Opts[I]);
    av_freep(&Opts);
    throw;
  }
  return Opts;
}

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

void MixSamples16(const void *ASource, void *ADestination, int ASize, int AVolume) {
  if (AVolume == 0 || ASize < 2)
    return;
  const auto *Src = static_cast<const uint8_t *>(ASource);
  auto *Dst = static_cast<uint8_t *>(ADestination);
  for (int I = 0; I < ASize / 2; ++I) {
    int16_t S, D;
    // Buffers need not be 2-byte aligned.
    std::memcpy(&S, Src + 2 * I, 2);
    std::memcpy(&D, Dst + 2 * I, 2);
    const int Scaled = AVolume == 128 ? S : S * AVolume / 128;
    int Sum = Scaled + D;
    if (Sum > 32767)
      Sum = 32767;
    else if (Sum < -32768)
      Sum = -32768;
    D = static_cast<int16_t>(Sum);
    std::memcpy(Dst + 2 * I, &D, 2);
  }
}

// ==== End of option parser =================================================

// ==== Format converter, media utilities, format registry ===================

// ---- Picture format converter ----------------------------------------------

namespace {

struct TDepthRow {
  TBMPPixelFormat BMPPixFmt;
  int BitsPixel;
  AVPixelFormat PixFmt;
};

// The 15- and 16-bit rows use the RGB formats whose bit layout is the
// bitmap's (blue in the low bits); the BGR ones would swap red and blue.
constexpr TDepthRow DepthTable[] = {
    {pf8bit, 8, AV_PIX_FMT_BGR8},          {pf15bit, 16, AV_PIX_FMT_RGB555LE},
    {pf16bit, 16, AV_PIX_FMT_RGB565LE},    {pf24bit, 24, AV_PIX_FMT_BGR24},
    {pf32bit, 32, AV_PIX_FMT_BGRA},
};

const TDepthRow &DepthRowOf(TBMPPixelFormat AFormat) {
  return DepthTable[static_cast<int>(AFormat) - static_cast<int>(pf8bit)];
}

} // namespace

TFormatConverter::TFormatConverter() : FBitmap(std::make_unique<TBitmap>()) {
  FBitmap->Canvas().SetBrushStyle(bsClear);
  FBMPPixFmt = pf32bit;
  ApplyDepth();
  Fsws_flags = SWS_BICUBIC;
}

TFormatConverter::~TFormatConverter() = default;

void TFormatConverter::ApplyDepth() {
  FDIB = TDIB{};
  FRGBPicture = TAVPicture{};
  FRGBPictureRef = nullptr;
  const TDepthRow &Row = DepthRowOf(FBMPPixFmt);
  FBitsPixel = Row.BitsPixel;
  FAVPixFmt = Row.PixFmt;
  FBitmap->SetPixelFormat(FBMPPixFmt);
  if (FBitsPixel == 32)
    FBitmap->SetAlphaFormat(afDefined);
}

void TFormatConverter::SetBitsPixel(int AValue) {
  TBMPPixelFormat Depth;
  switch (AValue) {
  case 8:
    Depth = pf8bit;
    break;
  case 15:
    Depth = pf15bit;
    break;
  case 16:
    Depth = pf16bit;
    break;
  case 24:
    Depth = pf24bit;
    break;
  case 32:
    Depth = pf32bit;
    break;
  default:
    throw Exception(Format("Invalid BitsPixel %d", AValue));
  }
  SetBMPPixFmt(Depth);
}

void TFormatConverter::SetBMPPixFmt(TBMPPixelFormat AValue) {
  if (AValue < pf8bit || AValue > pf32bit)
    throw Exception(Format("Invalid PixelFormat %d", static_cast<int>(AValue)));
  if (AValue == FBMPPixFmt)
    return;
  FBMPPixFmt = AValue;
  ApplyDepth();
}

bool TFormatConverter::PictureToRGB(const uint8_t *const AData[], const int ALinesize[],
                                    AVPixelFormat APixFmt, int AWidth, int AHeight,
                                    bool AToBitmap) {
  FBitmap->SetSize(AWidth, AHeight);

  const int Size = av_image_get_buffer_size(FAVPixFmt, AWidth, AHeight, 1);
  if (Size <= 0) {
    FRGBPictureRef = nullptr;
    FLastErrMsg = Format("Invalid picture size %dx%d", AWidth, AHeight);
    return false;
  }
  if (!FRGBBuffer || FRGBBufSize < Size) {
    // The scaler's vector code writes whole blocks of pixels and runs past
    // the end of a row whose width is not a multiple of its block; within the
    // picture the next row overwrites that, after the last row it would hit
    // the heap. The slack takes it.
    constexpr size_t ScalerOverrunSlack = 256;
    FRGBBuffer.reset(
        static_cast<uint8_t *>(av_mallocz(static_cast<size_t>(Size) + ScalerOverrunSlack)));
    FRGBBufSize = FRGBBuffer ? Size : 0;
    if (!FRGBBuffer) {
      FRGBPictureRef = nullptr;
      FLastErrMsg = "Out of memory for the RGB picture";
      return false;
    }
  }
  FRGBPicture = TAVPicture{};
  av_image_fill_arrays(FRGBPicture.data, FRGBPicture.linesize, FRGBBuffer.get(), FAVPixFmt, AWidth,
                       AHeight, 1);

  // sws_getCachedContext frees the context it is given when it cannot reuse it.
  FtoRGB_convert_ctx.reset(sws_getCachedContext(FtoRGB_convert_ctx.release(), AWidth, AHeight,
                                                APixFmt, AWidth, AHeight, FAVPixFmt, Fsws_flags,
                                                nullptr, nullptr, nullptr));
  if (!FtoRGB_convert_ctx) {
    FRGBPictureRef = nullptr;
    FLastErrMsg = "Cannot initialize the toRGB conversion context";
    return false;
  }
  sws_scale(FtoRGB_convert_ctx.get(), AData, ALinesize, 0, AHeight, FRGBPicture.data,
            FRGBPicture.linesize);
  FRGBPictureRef = &FRGBPicture;
  FDIB.bmType = 0;
  FDIB.bmWidth = AWidth;
  FDIB.bmHeight = AHeight;
  FDIB.bmWidthBytes = FRGBPicture.linesize[0];
  FDIB.bmPlanes = 1;
  FDIB.bmBitsPixel = static_cast<uint16_t>(FBitsPixel);
  FDIB.bmBits = FRGBBuffer.get();

  if (AToBitmap)
    RGBToBitmap();
  return true;
}

void TFormatConverter::RGBToBitmap() { CopyRows(true); }

void TFormatConverter::BitmapToRGB() { CopyRows(false); }

// The application may resize the bitmap between conversions, so the copy
// covers only the rows and bytes that the bitmap and the RGB picture share.
void TFormatConverter::CopyRows(bool AToBitmap) {
  OSTRELIX_ASSERT(FRGBPictureRef != nullptr);
  if (FBitmap->Empty())
    return;
  CallInMainThread([this] { FScanLine = FBitmap->ScanLine(0); });
  const int Line = FRGBPicture.linesize[0];
  const int Rows = std::min(FBitmap->Height(), FDIB.bmHeight);
  const auto Bytes = static_cast<size_t>(std::min(Line, FBitmap->BytesPerLine()));
  for (int Y = 0; Y < Rows; ++Y) {
    uint8_t *RGBRow = FRGBPicture.data[0] + static_cast<size_t>(Y) * Line;
    if (AToBitmap)
      std::memcpy(FBitmap->ScanLine(Y), RGBRow, Bytes);
    else
      std::memcpy(RGBRow, FBitmap->ScanLine(Y), Bytes);
  }
}

bool TFormatConverter::RGBToPicture(uint8_t *const AData[], const int ALinesize[],
                                    AVPixelFormat APixFmt, int AWidth, int AHeight) {
  OSTRELIX_ASSERT(FRGBPictureRef != nullptr);
  FfromRGB_convert_ctx.reset(sws_getCachedContext(FfromRGB_convert_ctx.release(), AWidth, AHeight,
                                                  FAVPixFmt, AWidth, AHeight, APixFmt, Fsws_flags,
                                                  nullptr, nullptr, nullptr));
  if (!FfromRGB_convert_ctx) {
    FLastErrMsg = "Cannot initialize the fromRGB conversion context";
    return false;
  }
  sws_scale(FfromRGB_convert_ctx.get(), FRGBPicture.data, FRGBPicture.linesize, 0, AHeight, AData,
            ALinesize);
  return true;
}

// ---- Own format registry ---------------------------------------------------

namespace {

// 5.1's format records have no public "next" field, so the lists are our own.
std::mutex RegistryLock;
std::vector<const AVInputFormat *> InputFormats;   // guarded by RegistryLock
std::vector<const AVOutputFormat *> OutputFormats; // guarded by RegistryLock

template <typename T> const T *FindFormat(const std::vector<const T *> &AList, const char *AName) {
  if (!AName)
    return nullptr;
  std::lock_guard<std::mutex> Guard(RegistryLock);
  for (const T *Format : AList)
    if (Format->name && std::strcmp(Format->name, AName) == 0)
      return Format;
  return nullptr;
}

// The AVClass routines run inside the media libraries: no exception may leave.
const char *FormatContextItemName(void *AContext) {
  const auto *S = static_cast<const AVFormatContext *>(AContext);
  if (S->iformat)
    return S->iformat->name;
  if (S->oformat)
    return S->oformat->name;
  return "NULL";
}

void *FormatContextChildNext(void *AObject, void *APrev) {
  auto *S = static_cast<AVFormatContext *>(AObject);
  if (!APrev && S->priv_data &&
      ((S->iformat && S->iformat->priv_class) || (S->oformat && S->oformat->priv_class)))
    return S->priv_data;
  if (S->pb && S->pb->av_class && APrev != S->pb)
    return S->pb;
  return nullptr;
}

// *AIter counts the classes handed out so far: input formats first, then
// output formats; formats without a private class are skipped.
const AVClass *FormatContextChildClassIterate(void **AIter) {
  std::lock_guard<std::mutex> Guard(RegistryLock);
  auto Index = reinterpret_cast<uintptr_t>(*AIter);
  const AVClass *Result = nullptr;
  while (!Result && Index < InputFormats.size() + OutputFormats.size()) {
    Result = Index < InputFormats.size() ? InputFormats[Index]->priv_class
                                         : OutputFormats[Index - InputFormats.size()]->priv_class;
    ++Index;
  }
  *AIter = reinterpret_cast<void *>(Index);
  return Result;
}

AVClassCategory FormatContextGetCategory(void *AContext) {
  return static_cast<const AVFormatContext *>(AContext)->iformat ? AV_CLASS_CATEGORY_DEMUXER
                                                                 : AV_CLASS_CATEGORY_MUXER;
}

const AVOption FormatContextOptions[] = {{}};

} // namespace

void RegisterInputFormat(const AVInputFormat *AFormat) {
  if (!AFormat)
    return;
  std::lock_guard<std::mutex> Guard(RegistryLock);
  if (std::find(InputFormats.begin(), InputFormats.end(), AFormat) == InputFormats.end())
    InputFormats.push_back(AFormat);
}

void RegisterOutputFormat(const AVOutputFormat *AFormat) {
  if (!AFormat)
    return;
  std::lock_guard<std::mutex> Guard(RegistryLock);
  if (std::find(OutputFormats.begin(), OutputFormats.end(), AFormat) == OutputFormats.end())
    OutputFormats.push_back(AFormat);
}

const AVInputFormat *FindInputFormat(const char *AName) { return FindFormat(InputFormats, AName); }

const AVOutputFormat *FindOutputFormat(const char *AName) {
  return FindFormat(OutputFormats, AName);
}

// avutil 56.14.100, as the class was first declared.
const AVClass FormatContextClass = {
    /* class_name */ "FFFormatContext",
    /* item_name */ FormatContextItemName,
    /* option */ FormatContextOptions,
    /* version */ 3673700,
    /* log_level_offset_offset */ 0,
    /* parent_log_context_offset */ 0,
    /* category */ AV_CLASS_CATEGORY_MUXER,
    /* get_category */ FormatContextGetCategory,
    /* query_ranges */ nullptr,
    /* child_next */ FormatContextChildNext,
    /* child_class_iterate */ FormatContextChildClassIterate,
};

// ---- File names ------------------------------------------------------------

namespace {

struct TImageExtension {
  AVCodecID CodecID;
  const char *Extension;
};

// The image2 format's extension table, in its order.
constexpr TImageExtension ImageExtensions[] = {
    {AV_CODEC_ID_MJPEG, "jpeg"},         {AV_CODEC_ID_MJPEG, "jpg"},
    {AV_CODEC_ID_MJPEG, "jps"},          {AV_CODEC_ID_MJPEG, "mpo"},
    {AV_CODEC_ID_LJPEG, "ljpg"},         {AV_CODEC_ID_JPEGLS, "jls"},
    {AV_CODEC_ID_PNG, "png"},            {AV_CODEC_ID_PNG, "pns"},
    {AV_CODEC_ID_PNG, "mng"},            {AV_CODEC_ID_PPM, "ppm"},
    {AV_CODEC_ID_PPM, "pnm"},            {AV_CODEC_ID_PGM, "pgm"},
    {AV_CODEC_ID_PGMYUV, "pgmyuv"},      {AV_CODEC_ID_PBM, "pbm"},
    {AV_CODEC_ID_PAM, "pam"},            {AV_CODEC_ID_ALIAS_PIX, "pix"},
    {AV_CODEC_ID_DDS, "dds"},            {AV_CODEC_ID_MPEG1VIDEO, "mpg1-img"},
    {AV_CODEC_ID_MPEG2VIDEO, "mpg2-img"}, {AV_CODEC_ID_MPEG4, "mpg4-img"},
    {AV_CODEC_ID_FFV1, "ffv1-img"},      {AV_CODEC_ID_RAWVIDEO, "y"},
    {AV_CODEC_ID_RAWVIDEO, "raw"},       {AV_CODEC_ID_BMP, "bmp"},
    {AV_CODEC_ID_TARGA, "tga"},          {AV_CODEC_ID_TIFF, "tiff"},
    {AV_CODEC_ID_TIFF, "tif"},           {AV_CODEC_ID_SGI, "sgi"},
    {AV_CODEC_ID_PTX, "ptx"},            {AV_CODEC_ID_PCX, "pcx"},
    {AV_CODEC_ID_QDRAW, "pic"},          {AV_CODEC_ID_QDRAW, "pct"},
    {AV_CODEC_ID_QDRAW, "pict"},         {AV_CODEC_ID_SUNRAST, "sun"},
    {AV_CODEC_ID_SUNRAST, "ras"},        {AV_CODEC_ID_SUNRAST, "rs"},
    {AV_CODEC_ID_SUNRAST, "im1"},        {AV_CODEC_ID_SUNRAST, "im8"},
    {AV_CODEC_ID_SUNRAST, "im24"},       {AV_CODEC_ID_SUNRAST, "im32"},
    {AV_CODEC_ID_SUNRAST, "sunras"},     {AV_CODEC_ID_SVG, "svg"},
    {AV_CODEC_ID_SVG, "svgz"},           {AV_CODEC_ID_JPEG2000, "j2c"},
    {AV_CODEC_ID_JPEG2000, "jp2"},       {AV_CODEC_ID_JPEG2000, "jpc"},
    {AV_CODEC_ID_JPEG2000, "j2k"},       {AV_CODEC_ID_DPX, "dpx"},
    {AV_CODEC_ID_EXR, "exr"},            {AV_CODEC_ID_PICTOR, "pic"},
    {AV_CODEC_ID_V210X, "yuv10"},        {AV_CODEC_ID_WEBP, "webp"},
    {AV_CODEC_ID_XBM, "xbm"},            {AV_CODEC_ID_XFACE, "xface"},
    {AV_CODEC_ID_XWD, "xwd"},
};
static_assert(std::size(ImageExtensions) == 55);

constexpr size_t MaxMediaFileName = 2047;

} // namespace

int IsImageSequenceName(const char *AFileName) {
  if (!AFileName)
    return AV_CODEC_ID_NONE;
  // ff_guess_image2_codec is internal to avformat and not exported by 5.1;
  // a build that has it answers for itself.
  if (ff_guess_image2_codec)
    return ff_guess_image2_codec(AFileName);
  const char *Dot = std::strrchr(AFileName, '.');
  if (!Dot)
    return AV_CODEC_ID_NONE;
  for (const TImageExtension &Row : ImageExtensions)
    if (strcasecmp(Dot + 1, Row.Extension) == 0)
      return Row.CodecID;
  return AV_CODEC_ID_NONE;
}

std::string FileNameToMedia(const std::string &AFileName) {
  // Text is UTF-8 and the "ANSI code page" is UTF-8 too, so image names and
  // other names come out the same.
  return AFileName.substr(0, MaxMediaFileName);
}

std::string FileNameFromMedia(const char *AFileName) { return AFileName ? AFileName : ""; }

// ---- Texts -------------------------------------------------------------------

namespace {

std::string Trimmed(const char *AText) {
  if (!AText)
    return std::string();
  std::string Result(AText);
  const size_t First = Result.find_first_not_of(" \t\r\n");
  if (First == std::string::npos)
    return std::string();
  const size_t Last = Result.find_last_not_of(" \t\r\n");
  return Result.substr(First, Last - First + 1);
}

std::string NameText(const char *AName, const char *ALongName, bool ALong) {
  std::string Result = AName ? AName : "";
  const std::string LongName = ALong ? Trimmed(ALongName) : std::string();
  if (!LongName.empty())
    Result = Format("%s(%s)", Result.c_str(), LongName.c_str());
  return Result;
}

int64_t ToMicroseconds(int64_t AValue, AVRational ATimeBase) {
  if (AValue == AV_NOPTS_VALUE || (ATimeBase.num == 1 && ATimeBase.den == AV_TIME_BASE))
    return AValue;
  return av_rescale_q(AValue, ATimeBase, AVRational{1, AV_TIME_BASE});
}

// Offset of local time from UTC at ATime, in seconds (east positive).
long LocalUtcOffset(time_t ATime) {
  tm Local{};
  localtime_r(&ATime, &Local);
  return Local.tm_gmtoff;
}

} // namespace

std::string CodecNameText(AVCodecID ACodecID, bool AEncoder, bool ALong) {
  if (ACodecID == AV_CODEC_ID_NONE)
    return "none";
  if (const AVCodecDescriptor *Desc = avcodec_descriptor_get(ACodecID))
    return NameText(Desc->name, Desc->long_name, ALong);
  av_log(nullptr, AV_LOG_WARNING, "Codec 0x%x is not in the full list.\n",
         static_cast<unsigned>(ACodecID));
  const AVCodec *Codec = AEncoder ? avcodec_find_encoder(ACodecID) : avcodec_find_decoder(ACodecID);
  if (Codec)
    return NameText(Codec->name, Codec->long_name, ALong);
  return "unknown_codec";
}

std::string CodecNameText(const AVCodecContext *AContext, bool AEncoder, bool ALong) {
  return CodecNameText(AContext ? AContext->codec_id : AV_CODEC_ID_NONE, AEncoder, ALong);
}

std::string CodecNameText(const AVCodecParameters *AParams, bool AEncoder, bool ALong) {
  return CodecNameText(AParams ? AParams->codec_id : AV_CODEC_ID_NONE, AEncoder, ALong);
}

std::string MediaTypeText(AVMediaType AType) {
  switch (AType) {
  case AVMEDIA_TYPE_VIDEO:
    return "Video";
  case AVMEDIA_TYPE_AUDIO:
    return "Audio";
  case AVMEDIA_TYPE_DATA:
    return "Data";
  case AVMEDIA_TYPE_SUBTITLE:
    return "Subtitle";
  case AVMEDIA_TYPE_ATTACHMENT:
    return "Attachment";
  default:
    return "Unknown";
  }
}

std::string PictureTypeText(AVPictureType AType) {
  switch (AType) {
  case AV_PICTURE_TYPE_I:
    return "Intra";
  case AV_PICTURE_TYPE_P:
    return "Predicted";
  case AV_PICTURE_TYPE_B:
    return "Bi-dir predicted";
  case AV_PICTURE_TYPE_S:
    return "S(GMC)-VOP MPEG4";
  case AV_PICTURE_TYPE_SI:
    return "Switching Intra";
  case AV_PICTURE_TYPE_SP:
    return "Switching Predicted";
  case AV_PICTURE_TYPE_BI:
    return "BI type";
  default:
    return "Unknown";
  }
}

std::string TimeText(int64_t AMicroseconds) {
  if (AMicroseconds == AV_NOPTS_VALUE)
    return "N/A";
  // A negative time (a stream starting before zero) gets one leading "-"
  // instead of a sign on every field.
  const bool Negative = AMicroseconds < 0;
  const uint64_t T = Negative ? 0 - static_cast<uint64_t>(AMicroseconds)
                              : static_cast<uint64_t>(AMicroseconds);
  const uint64_t Ms = T / 1000;
  return Format("%s%.2" PRIu64 ":%.2d:%.2d.%.3d", Negative ? "-" : "", Ms / 3600000,
                static_cast<int>(Ms / 60000 % 60), static_cast<int>(Ms / 1000 % 60),
                static_cast<int>(Ms % 1000));
}

std::string TimeBaseTimeText(int64_t AValue, AVRational ATimeBase) {
  return TimeText(ToMicroseconds(AValue, ATimeBase));
}

std::string StartTimeText(int64_t AValue, AVRational ATimeBase) {
  if (AValue == AV_NOPTS_VALUE)
    return std::string();
  const int64_t Us = ToMicroseconds(AValue, ATimeBase);
  const uint64_t Abs = Us < 0 ? 0 - static_cast<uint64_t>(Us) : static_cast<uint64_t>(Us);
  return Format("%s%" PRIu64 ".%.6d", Us < 0 ? "-" : "", Abs / 1000000,
                static_cast<int>(Abs % 1000000));
}

std::string RateText(double AValue, const std::string &AUnit) {
  const long long V = std::llround(AValue * 100);
  if (V == 0)
    return Format("%1.4f %s", AValue, AUnit.c_str());
  if (V % 100 != 0)
    return Format("%3.2f %s", AValue, AUnit.c_str());
  if (V % 100000 != 0)
    return Format("%1.0f %s", AValue, AUnit.c_str());
  return Format("%1.0fk %s", AValue / 1000, AUnit.c_str());
}

std::string UtcOffsetText() {
  const long Offset = LocalUtcOffset(std::time(nullptr));
  if (Offset == 0)
    return "UTC";
  const long Abs = Offset < 0 ? -Offset : Offset;
  return Format("%s%s%.2d:%.2d", "UTC", Offset < 0 ? "-" : "+", static_cast<int>(Abs / 3600),
                static_cast<int>(Abs / 60 % 60));
}

double UnixTimeToLocal(int64_t ASeconds) {
  const long Offset = LocalUtcOffset(static_cast<time_t>(ASeconds));
  return static_cast<double>(ASeconds + Offset) / 86400.0 + 25569.0;
}

// ---- Other helpers ---------------------------------------------------------

std::string DictValue(const AVDictionary *ADict, const char *AKey, const std::string &ADefault) {
  const AVDictionaryEntry *Entry = av_dict_get(ADict, AKey, nullptr, 0);
  return Entry && Entry->value ? std::string(Entry->value) : ADefault;
}

namespace {
AVRational ReducedRatio(AVRational ARatio) {
  int Num = 0, Den = 0;
  av_reduce(&Num, &Den, ARatio.num, ARatio.den, INT_MAX);
  if (Num <= 0 || Den <= 0)
    return AVRational{0, 1};
  return AVRational{Num, Den};
}
} // namespace

AVRational GuessSampleAspectRatio(AVFormatContext * /*AFormat*/, AVStream *AStream,
                                  AVFrame *AFrame) {
  const AVRational StreamRatio = ReducedRatio(AStream->sample_aspect_ratio);
  const AVRational FrameRatio = ReducedRatio(
      AFrame ? AFrame->sample_aspect_ratio : AStream->codecpar->sample_aspect_ratio);
  return StreamRatio.num ? StreamRatio : FrameRatio;
}

AVRational GuessFrameRate(AVFormatContext *AFormat, AVStream *AStream) {
  // The rule needs the stream's codec context (ticks per frame, codec frame
  // rate), which 5.1 keeps inside avformat; av_guess_frame_rate applies the
  // same rule there, starting from the base rate and the average rate.
  return av_guess_frame_rate(AFormat, AStream, nullptr);
}

double StreamRotation(const AVStream *AStream) {
  const uint8_t *Matrix =
      av_stream_get_side_data(AStream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (!Matrix)
    return 0;
  double Theta = -av_display_rotation_get(reinterpret_cast<const int32_t *>(Matrix));
  Theta -= 360 * std::floor(Theta / 360 + 0.0025);
  if (std::fabs(Theta - 90 * std::round(Theta / 90)) > 2)
    av_log(nullptr, AV_LOG_WARNING,
           "Odd rotation angle.\nThe picture is shown as it is stored in the file.\n");
  return Theta;
}

// ==== End of format converter, media utilities, format registry ============

} // namespace ostrelix
