// The process's one logger, TVERaveru: it merges the media libraries' log
// (received through the callback installed in avutil) with the components' own
// messages, stamps every line with time, thread and reporter, collapses
// repeats, writes the log file and raises OnLog, by default in the main thread.
//
// Threads: AVLogCallback runs on whichever thread the media libraries log from
// and Log on any thread; both only copy fixed-size items into a ring, never
// waiting for the application. The "fflog" thread formats and delivers the
// items. Properties are set from the thread that owns the component (normally
// the main one) under LoggerLock.
//
// Lock order: CallbackLock before LoggerLock; either of them before a queue's
// FLock, the log-thread lock, OnLog's slot lock or the live-object registry's
// lock. No lock of this module is held while a line waits for the main thread
// (CallInMainThread) or while OnLog runs.
//
// Lifetimes: OnLog is a TEventSlot: once SetOnLog or the logger's destructor
// has returned, the old handler neither starts nor runs in another thread.
// A component line carries its reporter's name text; OnLog gets the reporter
// as Sender only while it is alive (TLiveObjects: it is pinned for the call,
// and nullptr is passed for a reporter that has been destroyed). GetLogger's
// pointer stays valid when an application logger replaces an auto-created
// one: the replaced logger is retired, not freed, until the process ends, and
// forwards the lines logged through it to the current logger.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include <type_traits>

#include "../foundation/FFBaseComponent.h"
#include "../platform/Events.h"
#include "../platform/SyncObjs.h"

namespace ostrelix {

enum TLogLevel {
  llQuiet,
  llPanic,
  llFatal,
  llError,
  llWarning,
  llInfo,
  llVerbose,
  llDebug,
  llTrace
};

inline constexpr const char *LogLevelNames[] = {"Quiet", "Panic",   "Fatal", "Error", "Warning",
                                                "Info",  "Verbose", "Debug", "Trace"};

// The media libraries' numeric level of ALogLevel: (ordinal - 1) * 8.
constexpr int LogLevelToAVLevel(TLogLevel ALogLevel) {
  return (static_cast<int>(ALogLevel) - 1) * 8;
}
// The numeric level divided by 8 (toward zero) plus 1, limited to llQuiet..llTrace.
constexpr TLogLevel AVLevelToLogLevel(int AAVLevel) {
  const int Ordinal = AAVLevel / 8 + 1;
  return static_cast<TLogLevel>(
      Ordinal < 0 ? 0 : (Ordinal > llTrace ? static_cast<int>(llTrace) : Ordinal));
}

enum TLogType { ltAVLog, ltLogger };

// The media libraries' log flags as the logger uses them.
constexpr int LogFlagSkipRepeated = 1;
constexpr int LogFlagPrintLevel = 2;

constexpr int LogMsgSize = 2048;
constexpr int ReporterInfoSize = 256;

// One log line. Fixed size and copied by value (memcpy-able) so that a
// logging thread needs no heap memory for lines up to 2,047 bytes. ExtraMsg,
// when set, replaces LogMsg and is owned by whichever copy currently sits in
// a queue or in LastLine: moving an item moves that ownership, and the code
// that drops an item frees it with FreeLogItemExtra.
struct TLogItem {
  double LogTime; // local time in days since 1899-12-30
  TLogType LogType;
  void *Reporter;          // media-library context (ltAVLog) or reporting TObject (ltLogger);
                           // for ltLogger only compared and looked up, never read
  uint64_t ReporterSerial; // TLiveObjects serial of an ltLogger reporter
  uintptr_t ThreadID;      // kernel thread id of the logging thread
  TLogLevel LogLevel;
  int32_t Repeats;   // how often the line repeated (ltAVLog only)
  char *ExtraMsg;    // heap text used instead of LogMsg; NUL-terminated
  int32_t ExtraSize; // size of ExtraMsg in bytes
  char LogMsg[LogMsgSize];
  char ReporterInfo[ReporterInfoSize];
};
static_assert(std::is_trivially_copyable_v<TLogItem>);

// Frees the item's heap text and clears the pointer.
void FreeLogItemExtra(TLogItem &AItem);
// The item's text: ExtraMsg when present, else LogMsg.
const char *LogItemText(const TLogItem &AItem);

// A fixed ring of 128 items (127 usable). Pushing into a full ring drops the
// oldest item. Push, Pop and TakeThreadItem may be called from any thread;
// ProcessOne and the FLogItem/FLogMsg pair belong to the one thread that
// delivers this queue's lines (the log thread).
class TLogQueue {
public:
  static constexpr int Capacity = 128;

  TLogQueue();
  // Frees the heap text of every item still queued and signals the event.
  ~TLogQueue();
  TLogQueue(const TLogQueue &) = delete;
  TLogQueue &operator=(const TLogQueue &) = delete;

  // Takes over AItem (and its ExtraMsg).
  void Push(const TLogItem &AItem);
  // Moves the oldest item into AItem; false when the ring is empty.
  bool Pop(TLogItem &AItem);
  // Moves the oldest item of thread AThreadID into AItem and closes the gap.
  bool TakeThreadItem(uintptr_t AThreadID, TLogItem &AItem);
  int Count();
  // Set while the ring holds items.
  TEvent &Event() { return FEvent; }
  // Pops one item and formats and delivers it; false when there was none.
  bool ProcessOne();

private:
  std::mutex FLock;
  TEvent FEvent{true, false};
  // Guarded by FLock.
  TLogItem FList[Capacity];
  int32_t FHeader = 0;
  int32_t FTailer = 0;
  // Used only by the delivering thread.
  TLogItem FLogItem;
  std::string FLogMsg;
};

// Objects that log on behalf of a component (a transcoding task of the
// encoder) implement this, so their lines carry the owning component's class
// name and name.
class ILogOwnedReporter {
public:
  virtual ~ILogOwnedReporter() = default;
  virtual TComponent *LogOwnerComponent() const = 0;
};

using TLogEvent = std::function<void(TObject *Sender, int AThreadID, TLogLevel ALogLevel,
                                     const std::string &ALogMsg)>;
using TLogEventSlot = TEventSlot<void(TObject *Sender, int AThreadID, TLogLevel ALogLevel,
                                      const std::string &ALogMsg)>;

// The logger component. There is one per process: GetLogger creates one when
// there is none (auto-created); an instance created by the application
// replaces an auto-created one, and any other second instance fails.
class TVERaveru : public TFFBaseComponent {
public:
  explicit TVERaveru(TComponent *AOwner = nullptr);
  ~TVERaveru() override;

  std::string ClassName() const override { return "TVERaveru"; }

  bool Active() const { return FActive; }
  void SetActive(bool AValue);
  TLogLevel LogLevel() const { return FLogLevel; }
  void SetLogLevel(TLogLevel AValue);
  // The log file and whether lines go there are shared by the process.
  std::string LogFile() const;
  void SetLogFile(const std::string &AValue);
  bool LogToFile() const;
  void SetLogToFile(bool AValue);
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool AValue);
  TLogEvent OnLog() const;
  // Waits for a call of the old handler running in another thread (see
  // TEventSlot); call it without holding a lock the handler may need.
  void SetOnLog(TLogEvent AValue);
  int LogFlags() const { return FLogFlags; }
  void SetLogFlags(int AValue);
  // Run-time, process-wide: deliver each line in the logging thread before
  // the logging call returns.
  bool Synchronous() const;
  void SetSynchronous(bool AValue);
  bool AutoCreated() const { return FAutoCreated; }
  // Replaced by an application's logger: lines logged through this instance
  // go to the current one.
  bool Retired() const { return FRetired; }

  // Installs the log callback in avutil and applies the flags and the level.
  void InstallAVLogCallback();
  // Logs one component line; Sender is the reporting object.
  void Log(TObject *Sender, TLogLevel ALogLevel, const std::string &ALogMsg);
  // printf-style form; the arguments must be scalars or C strings.
  template <typename... TArgs>
    requires(sizeof...(TArgs) > 0)
  void Log(TObject *Sender, TLogLevel ALogLevel, const char *AFormat, TArgs... AArgs) {
    static_assert((std::is_scalar_v<TArgs> && ...), "pass C strings and numbers only");
    if (!Consumes(ALogLevel))
      return;
    Log(Sender, ALogLevel, Format(AFormat, AArgs...));
  }
  // Sets LogLevel from a level word ("warning", any case) or a numeric level.
  // Raises Exception for other text and leaves LogLevel unchanged.
  void OptLogLevel(const std::string &AArg);
  // Empties the open log file, or deletes LogFile when it is not open.
  void ClearLogFile();

  // True while nothing consumes lines (inactive, or neither OnLog nor a log
  // file): the callback and Log then return before formatting anything.
  bool Skip() const { return FSkip; }

  // For the delivering thread: pins a call of OnLog. Call it under the lock
  // that keeps this instance alive (the module's LoggerLock).
  TLogEventSlot::TCall AcquireOnLog() { return FOnLog.Acquire(); }

private:
  friend TVERaveru *GetLogger();

  bool Consumes(TLogLevel ALogLevel) const {
    return FRetired || (!FSkip && ALogLevel <= FLogLevel);
  }
  void UpdateSkipLocked();
  void ApplyLevelLocked();
  void ApplyFlagsLocked();

  // Written under LoggerLock (FAutoCreated by GetLogger before publishing);
  // FSkip, FLogLevel and FRetired are read without it by the logging threads.
  bool FAutoCreated = false;
  std::atomic<bool> FRetired{false};
  std::atomic<bool> FSkip{true};
  bool FActive = true;
  bool FTriggerEventInMainThread = true;
  int FLogFlags = 3;
  std::atomic<TLogLevel> FLogLevel{llInfo};
  TLogEventSlot FOnLog;
};

// The log callback installed in avutil.
void AVLogCallback(void *AAvcl, int ALevel, const char *AFormat, va_list AArgs);

// The media libraries' error lines of the calling thread: every line at
// error level or more severe that they log in this thread is kept (the first
// few since the last mark, each as "[context] text"), whatever the logger's
// level and consumers, so that a failing operation can say why the library
// refused. Each thread has its own; nothing is shared.
void MarkLibraryErrors();
// The kept lines since the last mark, oldest first.
std::vector<std::string> LibraryErrorsSinceMark();
// AText without its lines that are among the kept ones: a failure text that
// carries the libraries' reasons is logged without saying them a second
// time (the libraries' own lines went to the log when they were written).
std::string WithoutLibraryErrorsSinceMark(const std::string &AText);

// While one lives, what the media libraries log in the thread that made it
// is dropped, error lines included: for work that would repeat what they
// said already, such as starting copies of filters that started before.
class TQuietLibraryLog {
public:
  TQuietLibraryLog();
  ~TQuietLibraryLog();
  TQuietLibraryLog(const TQuietLibraryLog &) = delete;
  TQuietLibraryLog &operator=(const TQuietLibraryLog &) = delete;
};

// The process's logger, created (auto-created) when there is none. The
// pointer stays valid while the logger it names is the current one or a
// retired auto-created one; an application's own logger is valid until the
// application destroys it.
TVERaveru *GetLogger();

} // namespace ostrelix
