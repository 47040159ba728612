#include "FFLog.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../foundation/AVUtilStubs.h"
#include "../foundation/MyUtilStubs.h"
#include "../foundation/MyUtils.h"
#include "../platform/Classes.h"
#include "../platform/Dialogs.h"
#include "../platform/Threads.h"

// MyUtilStubs.h makes the unqualified C string and stdio names of this
// namespace refer to entry-point variables that are null until the C run-time
// library is loaded: everything here spells std:: or :: explicitly, except the
// bound formatters, which are meant.

namespace ostrelix {

namespace {

constexpr int InitialCallbackLevel = 32; // AV_LOG_INFO
constexpr int InitialLogFlags = LogFlagSkipRepeated | LogFlagPrintLevel;
constexpr const char *MessageCaption = "Information";

// Delivers the items of OutputQueue; the only thread that uses the queue's
// FLogItem and FLogMsg. Owned by the module and joined at shutdown.
class TLogThread : public TThread {
public:
  explicit TLogThread(TLogQueue &AQueue) : TThread("fflog"), FQueue(AQueue) {}
  ~TLogThread() override { TerminateAndWait(); }

protected:
  void Execute() override {
    while (!Terminated()) {
      FQueue.ProcessOne();
      while (!Terminated() && FQueue.Event().WaitFor(10) != TWaitResult::wrSignaled) {
      }
    }
  }

private:
  TLogQueue &FQueue; // the module's OutputQueue; outlives this thread
};

// State shared by the callback, the logger instance and the log thread.
// Never destroyed (see Module()): a log call that arrives while static
// destructors run still finds valid locks, sees Finalized and returns.
struct TLogModule {
  TCriticalSection CallbackLock; // serialises AVLogCallback completely
  TCriticalSection LoggerLock;   // Log, property setters, the log file

  // Read without a lock on the logging paths.
  std::atomic<int> CallbackLevel{InitialCallbackLevel};
  std::atomic<int> LogFlags{InitialLogFlags};
  std::atomic<bool> Synchronous{false};
  std::atomic<bool> Finalized{false};         // set under both locks
  std::atomic<TVERaveru *> Instance{nullptr}; // written under both locks

  // Guarded by LoggerLock.
  std::vector<TVERaveru *> Retired; // replaced auto-created loggers, freed at exit
  std::string LogFile;
  bool LogToFile = false;
  int LogFd = -1;

  // Guarded by CallbackLock.
  TLogItem LastLine{};

  // The rings; their own FLock guards their contents. Destroyed at shutdown
  // (under both locks, after the log thread has been joined).
  std::unique_ptr<TLogQueue> PendingQueue = std::make_unique<TLogQueue>();
  std::unique_ptr<TLogQueue> OutputQueue = std::make_unique<TLogQueue>();

  // Taken after CallbackLock or LoggerLock.
  std::mutex ThreadLock;
  std::unique_ptr<TLogThread> LogThread; // guarded by ThreadLock
  std::atomic<bool> LogThreadStarted{false};
};

void FinalizeModule(TLogModule &M);

// Ends the log thread and frees the queues when the process exits. Created
// right after the module state, on its first use, so it is destroyed before
// the statics that existed when logging began (the thread layer's queue of
// main-thread calls among them) and after those created later.
struct TModuleShutdown {
  TLogModule *Module;
  ~TModuleShutdown() { FinalizeModule(*Module); }
};

TLogModule &Module() {
  static TLogModule *const M = new TLogModule();
  static TModuleShutdown Shutdown{M};
  return *M;
}

// --- time -----------------------------------------------------------------

// Local time as days since 1899-12-30, to the millisecond.
double NowLocalDateTime() {
  timespec Ts{};
  ::clock_gettime(CLOCK_REALTIME, &Ts);
  tm Local{};
  ::localtime_r(&Ts.tv_sec, &Local);
  const double Seconds =
      static_cast<double>(Ts.tv_sec + Local.tm_gmtoff) + (Ts.tv_nsec / 1000000) / 1000.0;
  return Seconds / 86400.0 + 25569.0;
}

// "hh:nn:ss.zzz " of a date-time.
std::string FormatLogTime(double ADateTime) {
  const double Fraction = ADateTime - std::floor(ADateTime);
  long long Ms = std::llround(Fraction * 86400000.0);
  if (Ms >= 86400000)
    Ms -= 86400000;
  char Buffer[32];
  std::snprintf(Buffer, sizeof(Buffer), "%02lld:%02lld:%02lld.%03lld ", Ms / 3600000,
                Ms / 60000 % 60, Ms / 1000 % 60, Ms % 1000);
  return Buffer;
}

// --- items ------------------------------------------------------------------

char *ItemBuffer(TLogItem &AItem) {
  return AItem.ExtraMsg ? AItem.ExtraMsg : AItem.LogMsg;
}
size_t ItemCapacity(const TLogItem &AItem) {
  return AItem.ExtraMsg ? static_cast<size_t>(AItem.ExtraSize) : static_cast<size_t>(LogMsgSize);
}

// Puts AText into the item: LogMsg when it fits, else a zeroed ExtraMsg of
// ASize bytes (ASize > length).
void SetItemText(TLogItem &AItem, const char *AText, size_t ALength, size_t AHeapSize) {
  if (ALength < static_cast<size_t>(LogMsgSize)) {
    std::memcpy(AItem.LogMsg, AText, ALength);
    AItem.LogMsg[ALength] = '\0';
    return;
  }
  AItem.ExtraMsg = static_cast<char *>(std::calloc(AHeapSize, 1));
  if (!AItem.ExtraMsg)
    throw std::bad_alloc();
  AItem.ExtraSize = static_cast<int32_t>(AHeapSize);
  std::memcpy(AItem.ExtraMsg, AText, ALength);
}

void AppendReporterInfo(TLogItem &AItem, const std::string &APiece) {
  const size_t Used = std::strlen(AItem.ReporterInfo);
  const size_t Room = ReporterInfoSize - 1 - Used;
  const size_t Take = APiece.size() < Room ? APiece.size() : Room;
  std::memcpy(AItem.ReporterInfo + Used, APiece.data(), Take);
  AItem.ReporterInfo[Used + Take] = '\0';
}

// "[name @ address] " in the C run-time's pointer form when it is loaded.
std::string AVContextPrefix(const char *AName, const void *AContext) {
  char Buffer[ReporterInfoSize];
  int Length;
  if (ostrelix::_snprintf)
    Length = ostrelix::_snprintf(Buffer, sizeof(Buffer), "[%s @ %p] ", AName, AContext);
  else
    Length = std::snprintf(Buffer, sizeof(Buffer), "[%s @ %.8lx] ", AName,
                           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(AContext)));
  return Length > 0 ? std::string(Buffer) : std::string();
}

const char *ContextItemName(const AVClass *AClass, void *AContext) {
  const char *Name = AClass->item_name ? AClass->item_name(AContext) : AClass->class_name;
  return Name ? Name : "";
}

void BuildAVReporterInfo(TLogItem &AItem, void *AContext) {
  // A media-library context starts with a pointer to its class description.
  const AVClass *Class = AContext ? *static_cast<AVClass **>(AContext) : nullptr;
  if (!Class)
    return;
  if (Class->parent_log_context_offset) {
    AVClass **Parent = *reinterpret_cast<AVClass ***>(static_cast<uint8_t *>(AContext) +
                                                      Class->parent_log_context_offset);
    if (Parent && *Parent)
      AppendReporterInfo(AItem, AVContextPrefix(ContextItemName(*Parent, Parent), Parent));
  }
  AppendReporterInfo(AItem, AVContextPrefix(ContextItemName(Class, AContext), AContext));
}

void BuildLoggerReporterInfo(TLogItem &AItem, const TObject *AReporter) {
  if (!AReporter)
    return;
  const TComponent *Component = nullptr;
  if (auto *Owned = dynamic_cast<const ILogOwnedReporter *>(AReporter))
    Component = Owned->LogOwnerComponent();
  if (!Component)
    Component = dynamic_cast<const TComponent *>(AReporter);
  if (Component)
    AppendReporterInfo(AItem, "[" + Component->ClassName() + "." + Component->Name() + "] ");
  else
    AppendReporterInfo(AItem, "[" + AReporter->ClassName() + "] ");
}

void StartItem(TLogItem &AItem, TLogType AType, void *AReporter, TLogLevel ALevel) {
  std::memset(&AItem, 0, sizeof(AItem));
  AItem.LogType = AType;
  AItem.Reporter = AReporter;
  AItem.LogLevel = ALevel;
  AItem.ThreadID = CurrentThreadID();
  AItem.LogTime = NowLocalDateTime();
  AItem.Repeats = 0;
}

// --- delivery ---------------------------------------------------------------

void AppendWithCRLF(std::string &AOut, const char *AText) {
  for (const char *P = AText; *P; ++P) {
    if (*P == '\r') {
      AOut += "\r\n";
      if (P[1] == '\n')
        ++P;
    } else if (*P == '\n') {
      AOut += "\r\n";
    } else {
      AOut += *P;
    }
  }
}

void CloseLogFileLocked(TLogModule &M) {
  if (M.LogFd >= 0) {
    ::close(M.LogFd);
    M.LogFd = -1;
  }
}

void WriteAllLocked(TLogModule &M, const std::string &AData) {
  size_t Done = 0;
  while (Done < AData.size()) {
    const ssize_t N = ::write(M.LogFd, AData.data() + Done, AData.size() - Done);
    if (N < 0 && errno == EINTR)
      continue;
    if (N <= 0)
      throw Exception(
          Format("Cannot write to log file \"%s\". %s", M.LogFile.c_str(), std::strerror(errno)));
    Done += static_cast<size_t>(N);
  }
}

// Appends the line to the log file when asked. A failure switches writing
// off and is reported once in a message box.
void WriteLogFile(TLogModule &M, const std::string &ALine) {
  std::string Error;
  {
    std::lock_guard<TCriticalSection> Guard(M.LoggerLock);
    if (!M.LogToFile || M.LogFile.empty() || M.Finalized)
      return;
    try {
      if (M.LogFd < 0) {
        M.LogFd = ::open(M.LogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (M.LogFd < 0)
          throw Exception(
              Format("Cannot open file \"%s\". %s", M.LogFile.c_str(), std::strerror(errno)));
      }
      WriteAllLocked(M, ALine + "\r\n");
    } catch (const std::exception &E) {
      Error = E.what();
      if (TVERaveru *Logger = M.Instance.load())
        Logger->SetLogToFile(false);
      else {
        CloseLogFileLocked(M);
        M.LogToFile = false;
      }
    }
  }
  // Shown without our locks: a dialog may wait for the main thread.
  if (!Error.empty())
    ShowMessageBox(Error, MessageCaption, TMsgIcon::Information);
}

// Raises OnLog of the process's logger, in the main thread when it asks so.
// The logger and the handler are looked up again where the call runs, and the
// call and the reporter are pinned under LoggerLock: a logger replaced or
// destroyed meanwhile is never called, and a destroyed reporter is passed as
// nullptr.
void RaiseOnLog(TLogModule &M, const TLogItem &AItem, const std::string &ALogMsg) {
  bool InMainThread;
  {
    std::lock_guard<TCriticalSection> Guard(M.LoggerLock);
    TVERaveru *Logger = M.Instance.load();
    if (!Logger || M.Finalized || !Logger->OnLog())
      return;
    InMainThread = Logger->TriggerEventInMainThread();
  }
  // The handler is acquired in the thread that runs it, with the sender
  // pinned in the same step.
  auto Call = [&M, &AItem, &ALogMsg] {
    TLogEventSlot::TCall Handler;
    TLiveObjectPin Reporter;
    TObject *Sender = nullptr;
    TVERaveru *Logger = nullptr;
    {
      std::lock_guard<TCriticalSection> Guard(M.LoggerLock);
      Logger = M.Instance.load();
      if (!Logger || M.Finalized)
        return;
      Handler = Logger->AcquireOnLog();
      if (!Handler)
        return;
      Sender =
          AItem.LogType == ltAVLog ? Logger : Reporter.Take(AItem.Reporter, AItem.ReporterSerial);
    }
    // The pinned call keeps the logger alive (its destructor waits for it).
    // A failure goes to a message box (FormatAndDeliver): logging it would
    // raise OnLog again.
    THandlerScope Scope(Logger);
    Handler(Sender, static_cast<int>(AItem.ThreadID), AItem.LogLevel, ALogMsg);
  };
  RunInMainThreadIf(InMainThread, Call);
}

// Formats the item into ALogMsg, writes it to the file and raises OnLog.
// Frees the item's heap text. Never throws: failures go to a message box.
void FormatAndDeliver(TLogItem &AItem, std::string &ALogMsg) {
  TLogModule &M = Module();
  try {
    ALogMsg.clear();
    ALogMsg += FormatLogTime(AItem.LogTime);
    const unsigned long ThreadID = static_cast<unsigned long>(AItem.ThreadID);
    ALogMsg += Format(ThreadID == MainThreadID() ? "[%.8lX]* " : "[%.8lX] ", ThreadID);
    ALogMsg += AItem.ReporterInfo;
    if (M.LogFlags.load() & LogFlagPrintLevel) {
      const int Level = AItem.LogLevel >= llQuiet && AItem.LogLevel <= llTrace ? AItem.LogLevel : 0;
      ALogMsg += "[";
      ALogMsg += LogLevelNames[Level];
      ALogMsg += "] ";
    }
    AppendWithCRLF(ALogMsg, LogItemText(AItem));
    FreeLogItemExtra(AItem);
    if (AItem.Repeats > 1)
      ALogMsg += Format(" (repeated %d times)", AItem.Repeats);
  } catch (const std::exception &E) {
    FreeLogItemExtra(AItem);
    ShowMessageBox(E.what(), MessageCaption, TMsgIcon::Information);
    return;
  }
  WriteLogFile(M, ALogMsg);
  try {
    RaiseOnLog(M, AItem, ALogMsg);
  } catch (const std::exception &E) {
    ShowMessageBox(E.what(), MessageCaption, TMsgIcon::Information);
  } catch (...) {
    ShowMessageBox("Unknown exception while delivering a log line", MessageCaption,
                   TMsgIcon::Information);
  }
}

// Lines finished in synchronous mode, delivered after the caller's lock is
// released so that a wait for the main thread holds no logger lock.
using TSyncBatch = std::vector<TLogItem>;

void DeliverBatch(TSyncBatch &ABatch) {
  std::string LogMsg;
  for (TLogItem &Item : ABatch)
    FormatAndDeliver(Item, LogMsg);
}

void EnsureLogThread(TLogModule &M) {
  if (M.LogThreadStarted.load(std::memory_order_acquire))
    return;
  std::lock_guard<std::mutex> Guard(M.ThreadLock);
  if (M.LogThread || M.Finalized)
    return;
  M.LogThread = std::make_unique<TLogThread>(*M.OutputQueue);
  M.LogThread->Start();
  M.LogThreadStarted.store(true, std::memory_order_release);
}

// Hands a finished line on: into ABatch in synchronous mode, else into
// OutputQueue for the log thread. Called under CallbackLock or LoggerLock.
void OutputLine(TLogModule &M, const TLogItem &AItem, TSyncBatch *ABatch) {
  if (ABatch) {
    ABatch->push_back(AItem);
    return;
  }
  EnsureLogThread(M);
  M.OutputQueue->Push(AItem);
}

// --- the media libraries' callback --------------------------------------------

bool IsReplacedControlByte(unsigned char AByte) {
  return AByte < 8 || (AByte >= 14 && AByte <= 31);
}

// Appends one formatted piece to the item's text, moving the text to the
// heap when it does not fit.
void AppendPiece(TLogItem &AItem, const char *AFormat, va_list AArgs) {
  if (!AFormat)
    return;
  if (std::strcmp(AFormat, "%s") == 0) {
    va_list Probe;
    va_copy(Probe, AArgs);
    const char *Arg = va_arg(Probe, const char *);
    va_end(Probe);
    if (!Arg || !*Arg)
      return;
  }
  auto Formatter = ostrelix::_vsnprintf ? ostrelix::_vsnprintf : &std::vsnprintf;
  for (;;) {
    char *Buffer = ItemBuffer(AItem);
    const size_t Capacity = ItemCapacity(AItem);
    const size_t Length = std::strlen(Buffer);
    const size_t Room = Capacity - Length;
    // The caller's va_list may be walked only once: each try uses a copy.
    va_list Args;
    va_copy(Args, AArgs);
    const int Written = Formatter(Buffer + Length, Room, AFormat, Args);
    va_end(Args);
    if (Written >= 0 && static_cast<size_t>(Written) < Room)
      return;
    Buffer[Length] = '\0';
    if (Written < 0)
      return; // an encoding error: a bigger buffer would not help
    const size_t Needed = Length + static_cast<size_t>(Written) + 1;
    size_t NewSize = AItem.ExtraMsg ? Capacity : 4096;
    while (NewSize < Needed)
      NewSize += LogMsgSize;
    char *Heap = static_cast<char *>(std::calloc(NewSize, 1));
    if (!Heap)
      throw std::bad_alloc();
    std::memcpy(Heap, Buffer, Length);
    if (AItem.ExtraMsg)
      std::free(AItem.ExtraMsg);
    else
      std::memset(AItem.LogMsg, 0, sizeof(AItem.LogMsg));
    AItem.ExtraMsg = Heap;
    AItem.ExtraSize = static_cast<int32_t>(NewSize);
  }
}

void ReplaceControlBytes(TLogItem &AItem) {
  for (char *P = ItemBuffer(AItem); *P; ++P)
    if (IsReplacedControlByte(static_cast<unsigned char>(*P)))
      *P = '?';
}

// Repeat collapsing and hand-over of one finished line. Under CallbackLock.
void FinishLine(TLogModule &M, TLogItem &AItem, TSyncBatch *ABatch) {
  const int Flags = M.LogFlags.load();
  TLogItem &Last = M.LastLine;
  if ((Flags & LogFlagSkipRepeated) && AItem.ThreadID == Last.ThreadID &&
      AItem.Reporter == Last.Reporter && std::strcmp(LogItemText(AItem), LogItemText(Last)) == 0) {
    ++Last.Repeats;
    Last.LogTime = NowLocalDateTime();
    FreeLogItemExtra(AItem);
    return;
  }
  if (Last.Repeats > 0) {
    // The queued copy takes over LastLine's heap text.
    OutputLine(M, Last, ABatch);
    std::memset(&Last, 0, sizeof(Last));
  }
  if (Flags & LogFlagSkipRepeated) {
    FreeLogItemExtra(Last);
    Last = AItem;
    if (AItem.ExtraMsg) {
      Last.ExtraMsg = static_cast<char *>(std::malloc(static_cast<size_t>(AItem.ExtraSize)));
      if (!Last.ExtraMsg) {
        std::memset(&Last, 0, sizeof(Last));
        throw std::bad_alloc();
      }
      std::memcpy(Last.ExtraMsg, AItem.ExtraMsg, static_cast<size_t>(AItem.ExtraSize));
    }
  }
  OutputLine(M, AItem, ABatch);
}

// Hands on every complete line of the item and keeps the unfinished rest
// for this thread. Under CallbackLock.
void SplitLines(TLogModule &M, TLogItem &AItem, TSyncBatch *ABatch) {
  for (;;) {
    char *Text = ItemBuffer(AItem);
    char *LineFeed = std::strchr(Text, '\n');
    if (!LineFeed) {
      M.PendingQueue->Push(AItem);
      return;
    }
    const char *Rest = LineFeed + 1;
    const size_t RestLength = std::strlen(Rest);
    TLogItem Next;
    if (RestLength > 0) {
      std::memset(&Next, 0, sizeof(Next));
      Next.LogType = ltAVLog;
      Next.Reporter = AItem.Reporter;
      Next.LogLevel = AItem.LogLevel;
      Next.ThreadID = AItem.ThreadID;
      Next.LogTime = NowLocalDateTime();
      std::memcpy(Next.ReporterInfo, AItem.ReporterInfo, sizeof(Next.ReporterInfo));
      SetItemText(Next, Rest, RestLength, (RestLength / LogMsgSize + 1) * LogMsgSize);
    }
    std::memset(LineFeed, 0, RestLength + 1);
    FinishLine(M, AItem, ABatch);
    if (RestLength == 0)
      return;
    // The rest may hold further complete lines.
    AItem = Next;
  }
}

} // namespace

namespace {

// This thread's error lines since the last mark, and the piece of a line
// still without its line feed.
struct TLibraryErrors {
  static constexpr size_t MaxLines = 4;
  std::vector<std::string> Lines;
  std::string Partial;
  void *PartialContext = nullptr;
};
thread_local TLibraryErrors ThreadLibraryErrors;

void KeepLibraryError(void *AAvcl, const char *AFormat, va_list AArgs) {
  TLibraryErrors &E = ThreadLibraryErrors;
  char Buffer[1024];
  va_list Copy;
  va_copy(Copy, AArgs);
  const int Length = std::vsnprintf(Buffer, sizeof(Buffer), AFormat, Copy);
  va_end(Copy);
  if (Length < 0)
    return;
  if (E.Partial.empty())
    E.PartialContext = AAvcl;
  E.Partial += Buffer;
  size_t Break;
  while ((Break = E.Partial.find('\n')) != std::string::npos) {
    std::string Line = E.Partial.substr(0, Break);
    E.Partial.erase(0, Break + 1);
    while (!Line.empty() && (Line.back() == '\r' || Line.back() == ' '))
      Line.pop_back();
    const AVClass *Class = E.PartialContext ? *static_cast<AVClass **>(E.PartialContext) : nullptr;
    if (!Line.empty() && E.Lines.size() < TLibraryErrors::MaxLines)
      E.Lines.push_back(Class ? "[" + std::string(ContextItemName(Class, E.PartialContext)) +
                                    "] " + Line
                              : Line);
    E.PartialContext = AAvcl;
  }
}

} // namespace

namespace {
thread_local int QuietLibraryLogDepth = 0;
} // namespace

TQuietLibraryLog::TQuietLibraryLog() { ++QuietLibraryLogDepth; }

TQuietLibraryLog::~TQuietLibraryLog() { --QuietLibraryLogDepth; }

void MarkLibraryErrors() {
  ThreadLibraryErrors.Lines.clear();
  ThreadLibraryErrors.Partial.clear();
}

std::vector<std::string> LibraryErrorsSinceMark() {
  return ThreadLibraryErrors.Lines;
}

std::string WithoutLibraryErrorsSinceMark(const std::string &AText) {
  const std::vector<std::string> &Kept = ThreadLibraryErrors.Lines;
  if (Kept.empty())
    return AText;
  std::string Rest;
  size_t Start = 0;
  for (;;) {
    const size_t End = AText.find("\r\n", Start);
    const std::string Line = AText.substr(Start, End == std::string::npos ? End : End - Start);
    if (std::find(Kept.begin(), Kept.end(), Line) == Kept.end())
      Rest += (Rest.empty() ? "" : "\r\n") + Line;
    if (End == std::string::npos)
      break;
    Start = End + 2;
  }
  // A text made only of the libraries' lines is still said once.
  return Rest.empty() ? AText : Rest;
}

void AVLogCallback(void *AAvcl, int ALevel, const char *AFormat, va_list AArgs) {
  // No exception may leave into the media libraries.
  try {
    if (QuietLibraryLogDepth > 0)
      return;
    TLogModule &M = Module();
    // The bits above the level carry a colour hint.
    const int Level = ALevel >= 0 ? (ALevel & 0xff) : ALevel;
    if (Level >= 0 && Level <= AV_LOG_ERROR && AFormat)
      KeepLibraryError(AAvcl, AFormat, AArgs);
    if (Level > M.CallbackLevel.load())
      return;
    TSyncBatch Batch;
    {
      std::lock_guard<TCriticalSection> Guard(M.CallbackLock);
      TVERaveru *Logger = M.Instance.load();
      if (M.Finalized || !Logger || Logger->Skip())
        return;
      TSyncBatch *Sync = M.Synchronous.load() ? &Batch : nullptr;
      TLogItem Item;
      if (!M.PendingQueue->TakeThreadItem(CurrentThreadID(), Item)) {
        StartItem(Item, ltAVLog, AAvcl, AVLevelToLogLevel(Level));
        BuildAVReporterInfo(Item, AAvcl);
      }
      try {
        AppendPiece(Item, AFormat, AArgs);
        ReplaceControlBytes(Item);
        SplitLines(M, Item, Sync);
      } catch (...) {
        FreeLogItemExtra(Item);
        throw;
      }
    }
    DeliverBatch(Batch);
  } catch (...) {
  }
}

// --- items and queues -----------------------------------------------------------

void FreeLogItemExtra(TLogItem &AItem) {
  if (AItem.ExtraMsg)
    std::free(AItem.ExtraMsg);
  AItem.ExtraMsg = nullptr;
  AItem.ExtraSize = 0;
}

const char *LogItemText(const TLogItem &AItem) {
  return AItem.ExtraMsg ? AItem.ExtraMsg : AItem.LogMsg;
}

// The slots are left as they are: only those between FHeader and FTailer are
// ever read, and slots never written stay out of resident memory.
TLogQueue::TLogQueue() { std::memset(&FLogItem, 0, sizeof(FLogItem)); }

TLogQueue::~TLogQueue() {
  std::lock_guard<std::mutex> Guard(FLock);
  for (int I = FHeader; I != FTailer; I = (I + 1) % Capacity)
    FreeLogItemExtra(FList[I]);
  FreeLogItemExtra(FLogItem);
  FHeader = FTailer = 0;
  FEvent.SetEvent();
}

void TLogQueue::Push(const TLogItem &AItem) {
  std::lock_guard<std::mutex> Guard(FLock);
  const int32_t Next = (FTailer + 1) % Capacity;
  if (Next == FHeader) {
    FreeLogItemExtra(FList[FHeader]);
    std::memset(&FList[FHeader], 0, sizeof(TLogItem));
    FHeader = (FHeader + 1) % Capacity;
  }
  FList[FTailer] = AItem;
  FTailer = Next;
  FEvent.SetEvent();
}

bool TLogQueue::Pop(TLogItem &AItem) {
  std::lock_guard<std::mutex> Guard(FLock);
  if (FHeader == FTailer)
    return false;
  AItem = FList[FHeader];
  std::memset(&FList[FHeader], 0, sizeof(TLogItem));
  FHeader = (FHeader + 1) % Capacity;
  if (FHeader == FTailer) {
    // An empty ring starts again at its first slot, so that it touches only
    // as many slots as it ever held at once.
    FHeader = FTailer = 0;
    FEvent.ResetEvent();
  }
  return true;
}

bool TLogQueue::TakeThreadItem(uintptr_t AThreadID, TLogItem &AItem) {
  std::lock_guard<std::mutex> Guard(FLock);
  for (int32_t I = FHeader; I != FTailer; I = (I + 1) % Capacity) {
    if (FList[I].ThreadID != AThreadID)
      continue;
    AItem = FList[I];
    const int32_t Last = (FTailer + Capacity - 1) % Capacity;
    if (I == FHeader) {
      std::memset(&FList[I], 0, sizeof(TLogItem));
      FHeader = (FHeader + 1) % Capacity;
    } else {
      for (int32_t J = I; J != Last; J = (J + 1) % Capacity)
        FList[J] = FList[(J + 1) % Capacity];
      std::memset(&FList[Last], 0, sizeof(TLogItem));
      FTailer = Last;
    }
    if (FHeader == FTailer) {
      FHeader = FTailer = 0; // as in Pop
      FEvent.ResetEvent();
    }
    return true;
  }
  return false;
}

int TLogQueue::Count() {
  std::lock_guard<std::mutex> Guard(FLock);
  return (FTailer - FHeader + Capacity) % Capacity;
}

bool TLogQueue::ProcessOne() {
  if (!Pop(FLogItem))
    return false;
  FormatAndDeliver(FLogItem, FLogMsg);
  return true;
}

// --- shutdown -------------------------------------------------------------------

namespace {

void FinalizeModule(TLogModule &M) {
  {
    std::lock_guard<TCriticalSection> Callback(M.CallbackLock);
    std::lock_guard<TCriticalSection> Logger(M.LoggerLock);
    if (M.Finalized)
      return;
    M.Finalized = true;
  }
  // From now on nothing is queued and no thread is started. The log thread
  // may be waiting for the main thread: WaitFor serves such calls when this
  // runs in the main thread (the usual exit path); the call then sees
  // Finalized and delivers nothing.
  std::unique_ptr<TLogThread> Thread;
  {
    std::lock_guard<std::mutex> Guard(M.ThreadLock);
    Thread = std::move(M.LogThread);
  }
  if (Thread) {
    Thread->Terminate();
    Thread->WaitFor();
    Thread.reset();
  }
  TVERaveru *AutoCreated = nullptr;
  {
    std::lock_guard<TCriticalSection> Callback(M.CallbackLock);
    std::lock_guard<TCriticalSection> Logger(M.LoggerLock);
    TVERaveru *Current = M.Instance.load();
    if (Current && Current->AutoCreated())
      AutoCreated = Current;
  }
  delete AutoCreated;
  std::vector<TVERaveru *> Retired;
  {
    std::lock_guard<TCriticalSection> Logger(M.LoggerLock);
    Retired.swap(M.Retired);
  }
  for (TVERaveru *Logger : Retired)
    delete Logger;
  std::lock_guard<TCriticalSection> Callback(M.CallbackLock);
  std::lock_guard<TCriticalSection> Logger(M.LoggerLock);
  M.OutputQueue.reset();
  M.PendingQueue.reset();
  FreeLogItemExtra(M.LastLine);
  std::memset(&M.LastLine, 0, sizeof(M.LastLine));
  CloseLogFileLocked(M);
  M.LogFile.clear();
}

} // namespace

// --- TVERaveru ----------------------------------------------------------------------

TVERaveru::TVERaveru(TComponent *AOwner) : TFFBaseComponent(AOwner) {
  TLogModule &M = Module();
  TVERaveru *Replaced = nullptr;
  {
    std::lock_guard<TCriticalSection> Callback(M.CallbackLock);
    std::lock_guard<TCriticalSection> Logger(M.LoggerLock);
    TVERaveru *Current = M.Instance.load();
    if (Current && Current->FAutoCreated) {
      // The application's own logger replaces the one made on demand. Other
      // threads may hold that one from GetLogger: it is retired, not freed.
      Replaced = Current;
      Replaced->FRetired = true;
      Replaced->FSkip = true;
      M.Retired.push_back(Replaced);
      M.Instance.store(nullptr);
      Current = nullptr;
    }
    OSTRELIX_ASSERT_MSG(Current == nullptr, "Allow creating only one instance of TVERaveru.");
    FTriggerEventInMainThread = true;
    FLogFlags = M.LogFlags.load();
    FLogLevel = AVLevelToLogLevel(M.CallbackLevel.load());
    M.Instance.store(this);
  }
  // As its destruction would: the replaced logger's OnLog ends here.
  if (Replaced)
    Replaced->FOnLog.Close();
}

TVERaveru::~TVERaveru() {
  TLogModule &M = Module();
  {
    std::lock_guard<TCriticalSection> Callback(M.CallbackLock);
    std::lock_guard<TCriticalSection> Logger(M.LoggerLock);
    FSkip = true;
    if (M.Instance.load() == this)
      M.Instance.store(nullptr);
    CloseLogFileLocked(M);
  }
  // No new call finds this logger now; wait (without our locks, which the
  // handler may take) for a call still running, and for pins of this object
  // as a reporter, before any field goes.
  FOnLog.Close();
  LeaveLiveObjects();
}

void TVERaveru::UpdateSkipLocked() {
  TLogModule &M = Module();
  FSkip = FRetired || !(FActive && (FOnLog.Assigned() || (M.LogToFile && !M.LogFile.empty())));
}

void TVERaveru::ApplyLevelLocked() {
  if (!ostrelix::av_log_set_level)
    return;
  const int Level = LogLevelToAVLevel(FLogLevel);
  Module().CallbackLevel = Level;
  ostrelix::av_log_set_level(Level);
}

void TVERaveru::ApplyFlagsLocked() {
  Module().LogFlags = FLogFlags;
  if (ostrelix::av_log_set_flags)
    ostrelix::av_log_set_flags(FLogFlags);
}

void TVERaveru::SetActive(bool AValue) {
  std::lock_guard<TCriticalSection> Guard(Module().LoggerLock);
  FActive = AValue;
  UpdateSkipLocked();
}

void TVERaveru::SetLogLevel(TLogLevel AValue) {
  std::lock_guard<TCriticalSection> Guard(Module().LoggerLock);
  if (FLogLevel == AValue)
    return;
  FLogLevel = AValue;
  ApplyLevelLocked();
}

std::string TVERaveru::LogFile() const {
  TLogModule &M = Module();
  std::lock_guard<TCriticalSection> Guard(M.LoggerLock);
  return M.LogFile;
}

void TVERaveru::SetLogFile(const std::string &AValue) {
  TLogModule &M = Module();
  std::lock_guard<TCriticalSection> Guard(M.LoggerLock);
  CloseLogFileLocked(M);
  M.LogFile = AValue;
  UpdateSkipLocked();
}

bool TVERaveru::LogToFile() const {
  TLogModule &M = Module();
  std::lock_guard<TCriticalSection> Guard(M.LoggerLock);
  return M.LogToFile;
}

void TVERaveru::SetLogToFile(bool AValue) {
  TLogModule &M = Module();
  std::lock_guard<TCriticalSection> Guard(M.LoggerLock);
  CloseLogFileLocked(M);
  M.LogToFile = AValue;
  UpdateSkipLocked();
}

void TVERaveru::SetTriggerEventInMainThread(bool AValue) {
  std::lock_guard<TCriticalSection> Guard(Module().LoggerLock);
  FTriggerEventInMainThread = AValue;
}

TLogEvent TVERaveru::OnLog() const {
  return FOnLog.Get();
}

void TVERaveru::SetOnLog(TLogEvent AValue) {
  FOnLog.Set(std::move(AValue));
  std::lock_guard<TCriticalSection> Guard(Module().LoggerLock);
  UpdateSkipLocked();
}

void TVERaveru::SetLogFlags(int AValue) {
  std::lock_guard<TCriticalSection> Guard(Module().LoggerLock);
  if (FLogFlags == AValue)
    return;
  FLogFlags = AValue;
  ApplyFlagsLocked();
}

bool TVERaveru::Synchronous() const {
  return Module().Synchronous.load();
}

void TVERaveru::SetSynchronous(bool AValue) {
  TLogModule &M = Module();
  std::lock_guard<TCriticalSection> Guard(M.LoggerLock);
  M.Synchronous = AValue;
}

void TVERaveru::InstallAVLogCallback() {
  OSTRELIX_ASSERT(ostrelix::av_log_set_callback != nullptr &&
                  ostrelix::av_log_set_level != nullptr);
  std::lock_guard<TCriticalSection> Guard(Module().LoggerLock);
  ostrelix::av_log_set_callback(&AVLogCallback);
  ApplyFlagsLocked();
  ApplyLevelLocked();
}

void TVERaveru::Log(TObject *Sender, TLogLevel ALogLevel, const std::string &ALogMsg) {
  if (!Consumes(ALogLevel))
    return;
  TLogModule &M = Module();
  TSyncBatch Batch;
  {
    std::lock_guard<TCriticalSection> Guard(M.LoggerLock);
    if (M.Finalized)
      return;
    // A retired logger hands the line to the current one (kept alive by
    // LoggerLock while we look at it).
    TVERaveru *Target = FRetired ? M.Instance.load() : this;
    if (!Target || Target->FRetired || !Target->Consumes(ALogLevel))
      return;
    TLogItem Item;
    StartItem(Item, ltLogger, Sender, ALogLevel);
    if (Sender)
      Item.ReporterSerial = TLiveObjects::Enter(Sender);
    BuildLoggerReporterInfo(Item, Sender);
    const size_t Length = ALogMsg.size();
    SetItemText(Item, ALogMsg.c_str(), Length, ((Length + 1) / 16 + 1) * 16);
    OutputLine(M, Item, M.Synchronous.load() ? &Batch : nullptr);
  }
  DeliverBatch(Batch);
}

void TVERaveru::OptLogLevel(const std::string &AArg) {
  static const char *const Words[] = {"quiet", "panic",   "fatal", "error", "warning",
                                      "info",  "verbose", "debug", "trace"};
  std::string Lower = AArg;
  for (char &C : Lower)
    if (C >= 'A' && C <= 'Z')
      C = static_cast<char>(C - 'A' + 'a');
  for (int I = 0; I <= llTrace; ++I)
    if (Lower == Words[I]) {
      SetLogLevel(static_cast<TLogLevel>(I));
      return;
    }
  const char *Text = AArg.c_str();
  char *End = nullptr;
  errno = 0;
  const long Value = std::strtol(Text, &End, 10);
  const bool Digits =
      End != Text && (Text[0] == '-' || Text[0] == '+' || (Text[0] >= '0' && Text[0] <= '9'));
  if (!Digits || *End != '\0' || errno == ERANGE || Value < INT32_MIN || Value > INT32_MAX)
    throw Exception(Format("'%s' is not a valid integer value", AArg.c_str()));
  SetLogLevel(AVLevelToLogLevel(static_cast<int>(Value)));
}

void TVERaveru::ClearLogFile() {
  TLogModule &M = Module();
  std::lock_guard<TCriticalSection> Guard(M.LoggerLock);
  if (M.LogFd >= 0) {
    if (::ftruncate(M.LogFd, 0) != 0)
      throw Exception(
          Format("Cannot clear log file \"%s\". %s", M.LogFile.c_str(), std::strerror(errno)));
  } else if (!M.LogFile.empty() && FileExists(M.LogFile)) {
    ::unlink(M.LogFile.c_str());
  }
}

TVERaveru *GetLogger() {
  TLogModule &M = Module();
  if (TVERaveru *Logger = M.Instance.load())
    return Logger;
  std::lock_guard<TCriticalSection> Callback(M.CallbackLock);
  std::lock_guard<TCriticalSection> Logger(M.LoggerLock);
  if (TVERaveru *Current = M.Instance.load())
    return Current;
  auto *Created = new TVERaveru();
  Created->FAutoCreated = true;
  return Created;
}

} // namespace ostrelix
