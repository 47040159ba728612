// Option-string fuzzer of the encoder component. Cases are built from the
// transcoder's option table: an option name (with or without a stream
// specifier) and a bad, extreme or malformed value of the row's type, on the
// input or the output side. Each case opens a short generated input (lavfi,
// no file), sets a null output (no file), initialises the task and, when it
// initialises, runs it. A case passes when the component answers: a result
// with a text for what it refuses, no crash, no sanitizer report, no hang.
//
//   option_fuzz --corpus FILE          run every case of FILE (one per line)
//   option_fuzz --random N [--seed S]  run N generated cases
//   option_fuzz --seconds T [--seed S] [--log FILE]
//                                      generate cases for T seconds; each is
//                                      written to FILE before it runs, so
//                                      the last line names a case that
//                                      killed the process
//
// A case line is "INPUT OPTIONS | OUTPUT OPTIONS" (either side may be
// empty); lines starting with "#" are comments.
//
// Threads: the main thread builds and waits; each run has its worker.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "encoder/FFEncode.h"
#include "foundation/MyUtils.h"
#include "platform/Threads.h"

namespace ostrelix {
namespace {

const char *const InputName = "testsrc2=size=48x32:rate=10:duration=0.3";
const char *const InputAudio = "sine=frequency=300:sample_rate=8000:duration=0.3";

struct TCase {
  std::string InputOptions;
  std::string OutputOptions;
  std::string Text() const { return InputOptions + " | " + OutputOptions; }
};

// Rows that would touch files, devices or process-wide settings (the
// allocation limit, CPU flags, the log level) stay out of the cases.
bool Excluded(const char *AName) {
  static const char *const Names[] = {
      "progress",    "vstats",  "vstats_file",   "sdp_file", "filter_complex_script",
      "attach",      "dump_attachment", "passlogfile", "pass",  "fpre",
      "apre",        "vpre",    "spre",          "max_alloc", "cpuflags",
      "loglevel",    "v",       "init_hw_device", "filter_hw_device", "hwaccel",
      "hwaccel_device", "hwaccel_output_format", "qsv_device", "filter_script",
      "stream_loop", "dump",    "hex",           "debug_ts", "i"};
  for (const char *Name : Names)
    if (std::strcmp(AName, Name) == 0)
      return true;
  return false;
}

const std::vector<std::string> IntValues = {
    "-1",   "0",          "1",           "2",          "3",         "-2147483648", "2147483647",
    "2147483648", "1e1",  "1k",          "1Ki",        "1KiB",      "0x10",        "-0x10",
    "1.5",  "abc",        "",            "1e400",      "nan",       "inf",         "-inf",
    " 5",   "5 ",         "99999999999", "-5",         "1M",        "1G",          "0x",
    "1e-3", "+7",         "--1",         "9223372036854775807", "-9223372036854775808"};
const std::vector<std::string> TimeValues = {
    "-1", "0", "1.5", "00:00:01", "-00:00:01", "99999999999", "abc", "", "1e10", "0.000001",
    "-9223372036854775808", "9223372036854775807", "1:2:3:4", "12:61"};
const std::vector<std::string> TextValues = {
    "",        "abc",   "copy",   "-1",   "0",           "1:1",     ":",        "x",
    "%s%n%x",  "null",  "0:v",    "a:b:c", "scale=16:16", "anull",   "split",    "0/0",
    "1/0",     "-1/1",  "64x0",   "0x0",  "99999x99999", "yuv420p", "none",     "s16",
    "rgb24",   "aac",   "mpeg4",  "pcm_s16le", "rawvideo", "nosuch", "title=x", "1,2",
    "[in]",    "\"\"",  "25",     "1e9",  "-25",         "ntsc",    "stereo",   "5.1",
    "cfr",     "vfr",   "drop",   "passthrough", "auto", "0:a:9", "m:x:y",    "p:99"};
const std::vector<std::string> Specifiers = {"", "", ":v", ":a", ":0", ":1", ":x", ":v:0",
                                             ":a:7", ":p:1", ":#1", ":m:title"};

std::string LongText() {
  return std::string(300, 'a');
}

template <typename T> const T &Pick(std::mt19937 &ARandom, const std::vector<T> &AList) {
  return AList[std::uniform_int_distribution<size_t>(0, AList.size() - 1)(ARandom)];
}

std::string Quoted(const std::string &AWord) {
  if (!AWord.empty() && AWord.find_first_of(" \t\"") == std::string::npos)
    return AWord;
  std::string Text = "\"";
  for (char C : AWord)
    Text += C == '"' ? std::string("\\\"") : std::string(1, C);
  return Text + "\"";
}

// One option of a row with a value of its kind.
std::string RandomOption(std::mt19937 &ARandom, const TOptionDef &ARow) {
  std::string Word = std::string("-") + ARow.name;
  if (ARow.flags & ofSpec)
    Word += Pick(ARandom, Specifiers);
  if (ARow.flags & ofBool) {
    if (std::uniform_int_distribution<int>(0, 3)(ARandom) == 0)
      Word = std::string("-no") + ARow.name;
    return Word;
  }
  if (!(ARow.flags & ofHasArg))
    return Word;
  std::string Value;
  const int Kind = std::uniform_int_distribution<int>(0, 9)(ARandom);
  if (Kind == 0)
    Value = LongText();
  else if (Kind == 1)
    Value = Pick(ARandom, TextValues);
  else if (ARow.flags & ofTime)
    Value = Pick(ARandom, TimeValues);
  else if (ARow.flags & (ofInt | ofInt64 | ofFloat | ofDouble))
    Value = Pick(ARandom, IntValues);
  else
    Value = Pick(ARandom, Kind < 5 ? TextValues : IntValues);
  return Word + " " + Quoted(Value);
}

class TFuzzer {
public:
  TFuzzer() {
    FTable.BuildOptionTable();
    for (const TOptionDef *Row = FTable.OptionDef(); Row->name; ++Row)
      if (!Excluded(Row->name))
        FRows.push_back(Row);
    FEncoder.SetTriggerEventInMainThread(false);
    FEncoder.SetOnTerminate([this](TObject *, const TTerminateInfo &AInfo) {
      if (AInfo.TaskIndex < 0) {
        FDone = true;
        return;
      }
      if (AInfo.Exception && AInfo.ExceptionMsg.empty())
        FSilentFailure = true;
    });
  }

  TCase Generate(std::mt19937 &ARandom) {
    TCase Case;
    const int Count = std::uniform_int_distribution<int>(1, 3)(ARandom);
    for (int I = 0; I < Count; ++I) {
      const TOptionDef &Row = *Pick(ARandom, FRows);
      // Input rows go before the input, output rows after it; rows of both
      // kinds (and global ones) either side.
      bool Input = (Row.flags & ofInput) && !(Row.flags & ofOutput);
      if (!(Row.flags & (ofInput | ofOutput)) || ((Row.flags & ofInput) && (Row.flags & ofOutput)))
        Input = std::uniform_int_distribution<int>(0, 1)(ARandom) == 0;
      std::string &Side = Input ? Case.InputOptions : Case.OutputOptions;
      Side += (Side.empty() ? "" : " ") + RandomOption(ARandom, Row);
    }
    return Case;
  }

  long Refused = 0, Runs = 0;

  // False when the component failed without saying why, or hung.
  bool Run(const TCase &ACase, std::string &AProblem) {
    FEncoder.ClearTasks();
    const int Task = FEncoder.AddTask(InputName, "-f lavfi " + ACase.InputOptions);
    if (Task < 0)
      return Explained("AddTask", AProblem);
    if (FEncoder.AddInput(Task, InputAudio, "-f lavfi") < 0)
      return Explained("AddInput", AProblem);
    if (FEncoder.SetOutput(Task, "-", "-f null " + ACase.OutputOptions) < 0)
      return Explained("SetOutput", AProblem);
    if (!FEncoder.InitTask(Task)) {
      TFFmpeg *Engine = FEncoder.FFmpegs(Task);
      if (Engine && Engine->LastErrMsg().empty()) {
        AProblem = "InitTask failed without a text";
        return false;
      }
      ++Refused;
      FEncoder.ClearTasks();
      return true;
    }
    FDone = false;
    FSilentFailure = false;
    ++Runs;
    FEncoder.Start(1);
    // Slow reading (-re, -readrate) may take long: a stop ends it.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    bool Stopped = false;
    while (!FDone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      CheckSynchronize(0);
      if (!Stopped && std::chrono::steady_clock::now() > Deadline) {
        Stopped = true;
        FEncoder.Stop(false);
      }
      if (std::chrono::steady_clock::now() > Deadline + std::chrono::seconds(20)) {
        AProblem = "the run did not end after a stop";
        std::fflush(stdout);
        std::_Exit(3); // a hang cannot be cleaned up; the case is in the log
      }
    }
    FEncoder.ClearTasks();
    if (FSilentFailure) {
      AProblem = "a run failed without a text";
      return false;
    }
    return true;
  }

private:
  bool Explained(const char *AStep, std::string &AProblem) {
    ++Refused;
    if (!FEncoder.LastErrMsg().empty()) {
      FEncoder.ClearTasks();
      return true;
    }
    AProblem = std::string(AStep) + " failed without a text";
    FEncoder.ClearTasks();
    return false;
  }

  TCustomFFmpeg FTable;
  std::vector<const TOptionDef *> FRows;
  TFFEncoder FEncoder;
  std::atomic<bool> FDone{false};
  std::atomic<bool> FSilentFailure{false};
};

bool ParseCaseLine(const std::string &ALine, TCase &ACase) {
  if (ALine.empty() || ALine[0] == '#')
    return false;
  const size_t Bar = ALine.find(" | ");
  if (Bar == std::string::npos) {
    ACase.InputOptions.clear();
    ACase.OutputOptions = ALine;
  } else {
    ACase.InputOptions = ALine.substr(0, Bar);
    ACase.OutputOptions = ALine.substr(Bar + 3);
  }
  return true;
}

int Main(int argc, char **argv) {
  std::string Corpus, LogFile;
  long Cases = -1, Seconds = -1;
  unsigned Seed = 1;
  for (int I = 1; I + 1 < argc; I += 2) {
    const std::string Flag = argv[I];
    if (Flag == "--corpus")
      Corpus = argv[I + 1];
    else if (Flag == "--random")
      Cases = std::atol(argv[I + 1]);
    else if (Flag == "--seconds")
      Seconds = std::atol(argv[I + 1]);
    else if (Flag == "--seed")
      Seed = static_cast<unsigned>(std::strtoul(argv[I + 1], nullptr, 10));
    else if (Flag == "--log")
      LogFile = argv[I + 1];
  }
  if (Corpus.empty() && Cases < 0 && Seconds < 0) {
    std::fprintf(stderr, "usage: option_fuzz --corpus FILE | --random N | --seconds T "
                         "[--seed S] [--log FILE]\n");
    return 2;
  }
  TFFEncoder Loader;
  if (!Loader.LoadAVLib(ProgramFolder() + "LibAV")) {
    std::fprintf(stderr, "%s\n", Loader.LastErrMsg().c_str());
    return 2;
  }
  TFuzzer Fuzzer;
  long Ran = 0, Failed = 0;
  auto RunOne = [&](const TCase &ACase) {
    std::string Problem;
    ++Ran;
    if (!Fuzzer.Run(ACase, Problem)) {
      ++Failed;
      std::printf("FAILED: %s\n  %s\n", ACase.Text().c_str(), Problem.c_str());
    }
  };
  if (!Corpus.empty()) {
    std::ifstream Stream(Corpus);
    if (!Stream) {
      std::fprintf(stderr, "cannot read %s\n", Corpus.c_str());
      return 2;
    }
    for (std::string Line; std::getline(Stream, Line);) {
      TCase Case;
      if (ParseCaseLine(Line, Case))
        RunOne(Case);
    }
  } else {
    std::mt19937 Random(Seed);
    std::FILE *Log = LogFile.empty() ? nullptr : std::fopen(LogFile.c_str(), "w");
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    while (Cases >= 0 ? Ran < Cases : std::chrono::steady_clock::now() < End) {
      const TCase Case = Fuzzer.Generate(Random);
      if (Log) {
        std::fprintf(Log, "%s\n", Case.Text().c_str());
        std::fflush(Log);
      }
      RunOne(Case);
    }
    if (Log)
      std::fclose(Log);
  }
  std::printf("%ld cases (%ld refused while set up, %ld run), %ld failed\n", Ran, Fuzzer.Refused,
              Fuzzer.Runs, Failed);
  return Failed ? 1 : 0;
}

} // namespace
} // namespace ostrelix

int main(int argc, char **argv) {
  try {
    return ostrelix::Main(argc, argv);
  } catch (const std::exception &E) {
    std::printf("FAILED: an exception left the component: %s\n", E.what());
    return 1;
  }
}
