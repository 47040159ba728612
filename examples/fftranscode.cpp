// Command-line transcoder on TFFEncoder. One task takes the ffmpeg tool's
// grammar: input options before each "-i INPUT", output options before each
// OUTPUT. Several tasks are separated by a lone "--" and run up to N at once
// with "-parallel N" (one at a time without it).
//
//   fftranscode [-parallel N] [OPTIONS] -i INPUT ... [OPTIONS] OUTPUT ... [-- TASK ...]
//
// Without arguments it encodes a 10-second test pattern and tone to
// sample.mp4. While it works it shows a progress line per task (size, time,
// speed). Exit code: 0 when every task finished, 1 when the arguments are
// wrong, a task cannot be set up, fails or does not finish. Ctrl-C stops the
// tasks, which still end their files.
//
// The log goes to standard error as the ffmpeg tool shows it: the media
// libraries' lines and the engine's at the level of -loglevel/-v (the tool's
// names and numbers; info by default), after a banner unless -hide_banner.
// The progress line is shown at info level or with -stats (never with
// -nostats) and stays the last line of a terminal; its final state is
// printed when the run ends, even with -v error (unless -nostats).
//
// Threads: the main thread builds the tasks, waits for the run and serves
// the encoder's events, which are delivered into it. Log lines are written
// by whichever thread logs them (the logger runs synchronously), under the
// console's lock.
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "encoder/FFEncode.h"
#include "foundation/MyUtils.h"
#include "logging/FFLog.h"
#include "platform/Threads.h"

namespace ostrelix {
namespace {

const char *const Program = "fftranscode";

// One file group of a task: its option words and its name.
struct TFileGroup {
  std::vector<std::string> Options;
  std::string Name;
};

struct TTaskArgs {
  std::vector<TFileGroup> Inputs;
  std::vector<TFileGroup> Outputs;
};

struct TArguments {
  int Parallel = 1;
  std::vector<TTaskArgs> Tasks;
};

// Standard error, shared by the log (any thread) and the progress line (main
// thread). On a terminal the progress line is rewritten in place and a log
// line is written above it; elsewhere every progress report is a line.
class TConsole {
public:
  explicit TConsole(bool ATerminal) : FTerminal(ATerminal) {}
  void Line(const std::string &AText) {
    std::lock_guard<std::mutex> Guard(FLock);
    if (FTerminal && FShown)
      std::fputs("\r\033[K", stderr);
    std::fputs(AText.c_str(), stderr);
    std::fputc('\n', stderr);
    if (FTerminal && FShown)
      std::fputs(FProgress.c_str(), stderr);
    std::fflush(stderr);
  }
  void Progress(const std::string &AText) {
    std::lock_guard<std::mutex> Guard(FLock);
    FProgress = AText;
    if (FTerminal) {
      std::fprintf(stderr, "\r%s\033[K", AText.c_str());
      FShown = true;
    } else
      std::fprintf(stderr, "%s\n", AText.c_str());
    std::fflush(stderr);
  }
  // Ends a progress line left open on the terminal.
  void EndProgress() {
    std::lock_guard<std::mutex> Guard(FLock);
    if (FTerminal && FShown)
      std::fputc('\n', stderr);
    FShown = false;
    std::fflush(stderr);
  }

private:
  std::mutex FLock;
  const bool FTerminal;
  bool FShown = false;
  std::string FProgress;
};

// What the words say about the console, wherever they stand (the tool takes
// these as global options).
struct TConsoleOptions {
  std::string LogLevel; // the last -loglevel/-v value, empty when none
  bool HideBanner = false;
  int Stats = -1; // -stats 1, -nostats 0, neither -1
};

TConsoleOptions ScanConsoleOptions(const std::vector<std::string> &AWords) {
  TConsoleOptions Result;
  for (size_t I = 0; I < AWords.size(); ++I) {
    const std::string &Word = AWords[I];
    if ((Word == "-loglevel" || Word == "-v") && I + 1 < AWords.size())
      Result.LogLevel = AWords[++I];
    else if (Word == "-hide_banner")
      Result.HideBanner = true;
    else if (Word == "-stats")
      Result.Stats = 1;
    else if (Word == "-nostats")
      Result.Stats = 0;
  }
  return Result;
}

// A formatted log line without its time and thread stamps, and for lines of
// our components without the reporter: what the tool would print.
std::string ToolLogLine(const std::string &ALine, bool AComponentLine) {
  std::string Text = ALine;
  // "hh:nn:ss.zzz [XXXXXXXX]* " (the main thread) or "hh:nn:ss.zzz [XXXXXXXX] "
  const size_t Thread = Text.find(']', 13);
  if (Text.size() > 13 && Text[13] == '[' && Thread != std::string::npos) {
    size_t End = Thread + 1;
    if (End < Text.size() && Text[End] == '*')
      ++End;
    if (End < Text.size() && Text[End] == ' ')
      ++End;
    Text.erase(0, End);
  }
  if (AComponentLine && !Text.empty() && Text[0] == '[') {
    const size_t End = Text.find("] ");
    if (End != std::string::npos)
      Text.erase(0, End + 2);
  }
  std::string Result;
  for (size_t I = 0; I < Text.size(); ++I)
    if (Text[I] != '\r')
      Result += Text[I];
  while (!Result.empty() && Result.back() == '\n')
    Result.pop_back();
  return Result;
}

// The component's texts break lines with CR LF.
std::string MessageText(const std::string &AText) {
  std::string Result;
  for (char C : AText)
    if (C != '\r')
      Result += C;
  return Result;
}

std::string VersionText(unsigned AVersion) {
  return Format("%u.%u.%u", AVersion >> 16, (AVersion >> 8) & 0xFF, AVersion & 0xFF);
}

volatile std::sig_atomic_t GInterrupted = 0;
void OnInterrupt(int) {
  GInterrupted = 1;
}

void PrintUsage() {
  std::fprintf(stderr,
               "usage: %s [-parallel N] [OPTIONS] -i INPUT ... [OPTIONS] OUTPUT ... "
               "[-- TASK ...]\n",
               Program);
}

// Options of the transcoder's table that take no value, by name; a boolean
// one also in its "no" form. Any other option (the table's or a codec's,
// format's or filter's) takes the next word as its value.
class TOptionKinds {
public:
  explicit TOptionKinds(const TOptionDef *ATable) : FTable(ATable) {}
  bool TakesValue(const std::string &AWord) const {
    std::string Name = AWord.substr(1);
    Name = Name.substr(0, Name.find(':'));
    if (const TOptionDef *Row = Find(Name))
      return (Row->flags & ofHasArg) != 0;
    if (Name.rfind("no", 0) == 0)
      if (const TOptionDef *Row = Find(Name.substr(2)))
        return !(Row->flags & ofBool) && (Row->flags & ofHasArg);
    return true;
  }

private:
  const TOptionDef *Find(const std::string &AName) const {
    for (const TOptionDef *Row = FTable; Row->name; ++Row)
      if (AName == Row->name)
        return Row;
    return nullptr;
  }
  const TOptionDef *FTable;
};

// Splits the words into tasks and file groups; prints what is wrong and
// returns false on a mistake.
bool ParseArguments(const std::vector<std::string> &AWords, const TOptionKinds &AKinds,
                    TArguments &AArgs) {
  AArgs.Tasks.emplace_back();
  std::vector<std::string> Pending;
  for (size_t I = 0; I < AWords.size(); ++I) {
    const std::string &Word = AWords[I];
    TTaskArgs &Task = AArgs.Tasks.back();
    const bool HasNext = I + 1 < AWords.size();
    if (Word == "--") {
      if (!Pending.empty() || Task.Outputs.empty()) {
        std::fprintf(stderr, "%s: a task before \"--\" ends without an output file\n", Program);
        return false;
      }
      AArgs.Tasks.emplace_back();
    } else if (Word == "-parallel") {
      char *End = nullptr;
      const long N = HasNext ? std::strtol(AWords[I + 1].c_str(), &End, 10) : 0;
      if (!HasNext || *End != '\0' || N < 1 || N > 64) {
        std::fprintf(stderr, "%s: -parallel takes a number from 1 to 64\n", Program);
        return false;
      }
      AArgs.Parallel = static_cast<int>(N);
      ++I;
    } else if (Word == "-i") {
      if (!HasNext) {
        std::fprintf(stderr, "%s: missing input name after -i\n", Program);
        return false;
      }
      Task.Inputs.push_back({Pending, AWords[++I]});
      Pending.clear();
    } else if (Word.size() > 1 && Word[0] == '-') {
      Pending.push_back(Word);
      if (AKinds.TakesValue(Word)) {
        if (!HasNext) {
          std::fprintf(stderr, "%s: missing value for %s\n", Program, Word.c_str());
          return false;
        }
        Pending.push_back(AWords[++I]);
      }
    } else {
      if (Task.Inputs.empty()) {
        std::fprintf(stderr, "%s: output file %s comes before any input (-i)\n", Program,
                     Word.c_str());
        return false;
      }
      Task.Outputs.push_back({Pending, Word});
      Pending.clear();
    }
  }
  if (!Pending.empty() || AArgs.Tasks.back().Outputs.empty()) {
    std::fprintf(stderr, "%s: the last task ends without an output file\n", Program);
    PrintUsage();
    return false;
  }
  return true;
}

// One option string, each word quoted when it holds blanks or quotes, as
// the option parser splits a command line.
std::string OptionText(const std::vector<std::string> &AWords) {
  std::string Text;
  for (const std::string &Word : AWords) {
    if (!Text.empty())
      Text += ' ';
    if (Word.find_first_of(" \t\"") == std::string::npos && !Word.empty()) {
      Text += Word;
      continue;
    }
    // Backslashes are plain except in a run before a quote, which the
    // parser halves.
    Text += '"';
    size_t Slashes = 0;
    for (char C : Word) {
      if (C == '\\') {
        ++Slashes;
        continue;
      }
      Text.append(C == '"' ? Slashes * 2 + 1 : Slashes, '\\');
      Text += C;
      Slashes = 0;
    }
    Text.append(Slashes * 2, '\\');
    Text += '"';
  }
  return Text;
}

// The job of a run without arguments.
std::vector<std::string> SampleJob() {
  return {"-f",   "lavfi", "-i",   "testsrc=size=640x360:rate=25:duration=10",
          "-f",   "lavfi", "-i",   "sine=frequency=440:sample_rate=44100:duration=10",
          "-c:v", "mpeg4", "-q:v", "5",
          "-c:a", "aac",   "-y",   "sample.mp4"};
}

// Adds every task; false with the encoder's text printed.
bool BuildTasks(TFFEncoder &AEncoder, const TArguments &AArgs) {
  for (size_t T = 0; T < AArgs.Tasks.size(); ++T) {
    const TTaskArgs &Task = AArgs.Tasks[T];
    const TFileGroup &First = Task.Inputs.front();
    const int Index = AEncoder.AddTask(First.Name, OptionText(First.Options));
    bool Ok = Index >= 0;
    for (size_t I = 1; Ok && I < Task.Inputs.size(); ++I)
      Ok = AEncoder.AddInput(Index, Task.Inputs[I].Name, OptionText(Task.Inputs[I].Options)) >= 0;
    for (size_t O = 0; Ok && O < Task.Outputs.size(); ++O)
      Ok =
          AEncoder.SetOutput(Index, Task.Outputs[O].Name, OptionText(Task.Outputs[O].Options)) >= 0;
    if (!Ok) {
      std::fprintf(stderr, "%s: %s\n", Program, MessageText(AEncoder.LastErrMsg()).c_str());
      return false;
    }
  }
  return true;
}

std::string TimeText(int64_t AMicroseconds) {
  if (AMicroseconds < 0)
    return "N/A";
  const int64_t Seconds = AMicroseconds / 1000000;
  return Format("%02d:%02d:%02d.%02d", static_cast<int>(Seconds / 3600),
                static_cast<int>(Seconds / 60 % 60), static_cast<int>(Seconds % 60),
                static_cast<int>(AMicroseconds % 1000000 / 10000));
}

int Run(int argc, char **argv) {
  TFFEncoder Encoder;
  if (!Encoder.LoadAVLib(ProgramFolder() + "LibAV")) {
    std::fprintf(stderr, "%s: %s\n", Program, Encoder.LastErrMsg().c_str());
    return 1;
  }
  std::vector<std::string> Words(argv + 1, argv + argc);
  if (Words.empty())
    Words = SampleJob();

  // The log: synchronous, so that every line of a task is out when its end
  // is reported; written by the thread that logs it.
  const bool Terminal = isatty(STDERR_FILENO);
  TConsole Console(Terminal);
  const TConsoleOptions ConsoleOptions = ScanConsoleOptions(Words);
  TVERaveru *Logger = GetLogger();
  Logger->SetLogFlags(AV_LOG_SKIP_REPEATED);
  if (!ConsoleOptions.LogLevel.empty() &&
      set_loglevel_option(nullptr, "loglevel", ConsoleOptions.LogLevel.c_str()) < 0) {
    std::fprintf(stderr, "%s: %s\n", Program, LastOptionMessage.c_str());
    return 1;
  }
  Logger->SetSynchronous(true);
  Logger->SetTriggerEventInMainThread(false);
  Logger->SetOnLog([&Console, Logger](TObject *Sender, int, TLogLevel ALevel,
                                      const std::string &AMessage) {
    const bool Component = Sender != Logger;
    // A task's fatal text also comes at the quiet level; it is printed below
    // as the task's error line.
    if (Component && ALevel == llQuiet)
      return;
    // The engine names each option string it parses at info level; the tool
    // does not, so those lines wait for verbose.
    if (Component && Logger->LogLevel() < llVerbose && ALevel >= llInfo &&
        (AMessage.find("] ParseOptions for ") != std::string::npos ||
         AMessage.find("] ParsePresets for ") != std::string::npos))
      return;
    const std::string Line = ToolLogLine(AMessage, Component);
    if (!Line.empty())
      Console.Line(Line);
  });
  const bool AtInfo = Logger->LogLevel() >= llInfo;
  const bool ShowProgress = ConsoleOptions.Stats == 1 || (ConsoleOptions.Stats < 0 && AtInfo);
  const bool ShowFinalLine = ConsoleOptions.Stats != 0;
  if (!ConsoleOptions.HideBanner && AtInfo)
    Console.Line(Format("%s on libavutil %s, libavcodec %s, libavformat %s, libavfilter %s",
                        Program, VersionText(avutil_version()).c_str(),
                        VersionText(avcodec_version()).c_str(),
                        VersionText(avformat_version()).c_str(),
                        VersionText(avfilter_version()).c_str()));
  TArguments Args;
  {
    TCustomFFmpeg Table;
    Table.BuildOptionTable();
    if (!ParseArguments(Words, TOptionKinds(Table.OptionDef()), Args))
      return 1;
  }
  if (!BuildTasks(Encoder, Args))
    return 1;

  const int64_t Started = MonotonicMicroseconds();
  // The last report of each task, printed as the final line when it ends.
  std::vector<std::string> LastReport(Args.Tasks.size());
  Encoder.SetOnProgress([&](TObject *, TProgressInfo *AInfo) {
    const double Elapsed = (MonotonicMicroseconds() - Started) / 1000000.0;
    const bool Known = AInfo->CurrentDuration >= 0;
    const std::string Speed = Known && Elapsed > 0
                                  ? Format("%.3gx", AInfo->CurrentDuration / 1000000.0 / Elapsed)
                                  : std::string("N/A");
    const std::string Text =
        Format("task %d: size=%8.0fkB time=%s speed=%s", AInfo->TaskIndex,
               AInfo->CurrentSize / 1024.0, TimeText(Known ? AInfo->CurrentDuration : -1).c_str(),
               Speed.c_str());
    if (AInfo->TaskIndex >= 0 && AInfo->TaskIndex < static_cast<int>(LastReport.size()))
      LastReport[AInfo->TaskIndex] = Text;
    if (ShowProgress)
      Console.Progress(Text);
  });
  bool AllFinished = true;
  bool Done = false;
  Encoder.SetOnTerminate([&](TObject *, const TTerminateInfo &AInfo) {
    if (AInfo.TaskIndex < 0) {
      Done = true;
      return;
    }
    const bool Known =
        AInfo.TaskIndex >= 0 && AInfo.TaskIndex < static_cast<int>(LastReport.size());
    if (ShowFinalLine && Known && !LastReport[AInfo.TaskIndex].empty()) {
      if (ShowProgress)
        Console.EndProgress();
      else
        Console.Line(LastReport[AInfo.TaskIndex]);
    } else
      Console.EndProgress();
    if (AInfo.Exception)
      Console.Line(Format("%s: task %d: %s", Program, AInfo.TaskIndex,
                          MessageText(AInfo.ExceptionMsg).c_str()));
    else if (!AInfo.Finished)
      Console.Line(Format("%s: task %d did not finish", Program, AInfo.TaskIndex));
    AllFinished = AllFinished && AInfo.Finished && !AInfo.Exception;
  });
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  Encoder.Start(Args.Parallel);
  bool Stopping = false;
  while (!Done) {
    CheckSynchronize(20);
    if (GInterrupted && !Stopping) {
      Stopping = true;
      Encoder.Stop(false);
    }
  }
  return AllFinished && !Stopping ? 0 : 1;
}

} // namespace
} // namespace ostrelix

int main(int argc, char **argv) {
  // A conversion frees and grows large buffers (probe buffers, a muxer's
  // cluster) as it runs. glibc's adaptive mmap threshold would then serve them
  // from the heaps, which keep what they freed, the task thread's heap too.
  // The default threshold, held fixed, hands them back to the system: 0.7 MB
  // less at the peak of a stream copy, for about 1 % more time on it.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  try {
    return ostrelix::Run(argc, argv);
  } catch (const std::exception &E) {
    std::fprintf(stderr, "fftranscode: %s\n", E.what());
    return 1;
  }
}
