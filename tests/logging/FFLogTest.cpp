// Logger tests against the installed media libraries: lines logged by avutil
// (through the installed callback) and by components, their stamping, joining,
// collapsing, the log file, main-thread delivery and the bounded queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TestSupport.h"
#include "foundation/AVFormatStubs.h"
#include "foundation/AVUtilStubs.h"
#include "foundation/FFLoad.h"
#include "logging/FFLog.h"
#include "platform/Dialogs.h"
#include "platform/Threads.h"
#include "utilities/FFDeleters.h"

namespace ostrelix {
namespace {

using ::testing::HasSubstr;
using TFormatContextPtr = std::unique_ptr<AVFormatContext, TFormatContextDeleter>;

// One OnLog call as the handler saw it. ThreadID names the thread that logged the line,
// DeliveredIn the thread in which the handler ran; the two differ when a worker's line is handed
// over to the main thread. Sender is kept for comparing addresses, since the object behind it may
// be gone by the time a test looks.
struct TRecordedLine {
  TObject *Sender;
  int ThreadID;
  TLogLevel Level;
  std::string Msg;
  TThreadID DeliveredIn;
};

// Records OnLog calls from any thread.
class TLogRecorder {
public:
  // The handler captures this recorder by address, so it has to be taken off the logger, or the
  // logger destroyed, before the recorder goes away. The delivering thread is read inside the
  // handler, as nothing passed to it tells where it runs.
  TLogEvent Handler() {
    return [this](TObject *ASender, int AThreadID, TLogLevel ALevel, const std::string &AMsg) {
      std::lock_guard<std::mutex> Guard(FLock);
      FLines.push_back({ASender, AThreadID, ALevel, AMsg, CurrentThreadID()});
    };
  }
  // Returns a copy taken under the lock, so that a test can walk the lines while other threads
  // still add to them.
  std::vector<TRecordedLine> Lines() {
    std::lock_guard<std::mutex> Guard(FLock);
    return FLines;
  }
  size_t Count() {
    std::lock_guard<std::mutex> Guard(FLock);
    return FLines.size();
  }
  // Serves main-thread calls until APredicate holds; false when it still
  // does not after a long while (a hang guard, not a timing check).
  template <typename TPred> bool PumpUntil(TPred APredicate) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The predicate is tested before the first wait, so a condition that already holds returns
    // without serving anything. The lock is not held here, which lets handlers record while this
    // loop runs.
    while (!APredicate()) {
      if (std::chrono::steady_clock::now() > Deadline)
        return false;
      CheckSynchronize(10);
    }
    return true;
  }
  // Matches AText anywhere in a recorded line, including lines that came before the call; a text
  // to wait for must therefore differ from earlier ones.
  bool PumpUntilText(const std::string &AText) {
    return PumpUntil([&] {
      for (const auto &L : Lines())
        if (L.Msg.find(AText) != std::string::npos)
          return true;
      return false;
    });
  }

private:
  std::mutex FLock;
  std::vector<TRecordedLine> FLines;
};

// The line without "hh:nn:ss.zzz [thread]* ".
std::string Body(const std::string &AMsg) {
  // Matches for example "12:34:56.789 [0001F2A3]* ". The thread number has at least eight hex
  // digits and the star, which marks the main thread, is optional. A message without such a stamp
  // comes back unchanged.
  static const std::regex Stamp(R"(^\d\d:\d\d:\d\d\.\d{3} \[[0-9A-F]{8,}\]\*? )");
  return std::regex_replace(AMsg, Stamp, "", std::regex_constants::format_first_only);
}

std::vector<std::string> Bodies(const std::vector<TRecordedLine> &ALines) {
  std::vector<std::string> Result;
  for (const auto &L : ALines)
    Result.push_back(Body(L.Msg));
  return Result;
}

// A media-library context that can be logged has a pointer to its AVClass as its first member, so
// the context address is read as the address of that pointer. AContext must not be null.
std::string ItemName(void *AContext) {
  const AVClass *Class = *static_cast<AVClass **>(AContext);
  return Class->item_name(AContext);
}

// The reporter prefix of a media-library context without a parent.
std::string Reporter(void *AContext) {
  return Format("[%s @ %p] ", ItemName(AContext).c_str(), AContext);
}

// Runs steps in one long-lived thread, so that its partial lines stay its own.
class TStepThread {
public:
  TStepThread() : FThread([this] { Loop(); }) {}
  // Stops the thread through the same lock and condition that Run uses. Loop looks at the queue
  // before it ends, so steps already queued are still carried out before the join returns.
  ~TStepThread() {
    {
      std::lock_guard<std::mutex> Guard(FLock);
      FStop = true;
    }
    FChanged.notify_all();
    FThread.join();
  }
  // Blocks until the step has finished, so a step may capture the caller's locals by reference,
  // and consecutive calls fix the order of events between the two threads.
  void Run(std::function<void()> AStep) {
    std::unique_lock<std::mutex> Guard(FLock);
    FSteps.push_back(std::move(AStep));
    // Loop and the callers of Run wait on the same condition, so all are woken; waking a single
    // waiter could pick one whose predicate does not hold.
    FChanged.notify_all();
    // An empty queue is not enough: Loop removes a step before running it, and FBusy covers the
    // time in between.
    FChanged.wait(Guard, [this] { return FSteps.empty() && !FBusy; });
  }

private:
  void Loop() {
    std::unique_lock<std::mutex> Guard(FLock);
    for (;;) {
      FChanged.wait(Guard, [this] { return FStop || !FSteps.empty(); });
      // The wait ended with nothing queued, so FStop must be set.
      if (FSteps.empty())
        return;
      auto Step = std::move(FSteps.front());
      FSteps.pop_front();
      FBusy = true;
      // The step runs without the lock, so that Run can queue and wait meanwhile. FBusy was set
      // before the unlock, which leaves no moment in which an unfinished step looks finished.
      Guard.unlock();
      Step();
      Guard.lock();
      FBusy = false;
      FChanged.notify_all();
    }
  }

  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<std::function<void()>> FSteps;
  bool FBusy = false;
  bool FStop = false;
  // Declared last on purpose of construction order: the thread starts in Loop at once and uses the
  // lock, the condition, the queue and both flags, which must exist by then.
  std::thread FThread;
};

// Puts back the settings that the tests change, with one exception: the logger's name is not
// touched, so a test that sets it clears it itself. OnLog ends up empty, so callers that want
// lines attach their handler after this call.
void ResetLogger(TVERaveru *ALogger) {
  ALogger->SetActive(true);
  ALogger->SetLogLevel(llInfo);
  ALogger->SetLogFlags(3);
  ALogger->SetSynchronous(false);
  ALogger->SetTriggerEventInMainThread(true);
  ALogger->SetLogToFile(false);
  ALogger->SetLogFile("");
  ALogger->SetOnLog(nullptr);
}

// Every test starts from the defaults with a recorder on OnLog, and leaves no
// line in flight for the next one: tests of one process share the logger.
class LoggerTest : public ::testing::Test {
protected:
  // Loads the libraries once for the whole suite. A test that unloads one has to load it again
  // before it ends, as the following tests rely on it.
  static void SetUpTestSuite() {
    ASSERT_TRUE(FFLoader.Load(DecoderLibraries)) << FFLoader.LastErrMsg();
  }

  void SetUp() override {
    ASSERT_TRUE(FFLoader.Loaded(DecoderLibraries));
    ResetLogger(GetLogger());
    // Has to follow ResetLogger, which clears OnLog.
    GetLogger()->SetOnLog(Recorder.Handler());
    Context.reset(avformat_alloc_context());
    ASSERT_TRUE(Context);
  }

  // Lines may still be queued when a test body ends. After a return to asynchronous main-thread
  // delivery a marker is logged behind them; once it has been recorded, the lines queued before it
  // have been delivered too. Only then is the handler removed, because it points into the
  // fixture's recorder, which is destroyed with the fixture.
  void TearDown() override {
    TVERaveru *Logger = GetLogger();
    ResetLogger(Logger);
    Logger->SetOnLog(Recorder.Handler());
    const std::string Marker = "drain " + std::to_string(++DrainCount);
    Logger->Log(nullptr, llInfo, Marker);
    EXPECT_TRUE(Recorder.PumpUntilText(Marker));
    Logger->SetOnLog(nullptr);
    Context.reset();
  }

  // Synchronous delivery in the logging thread: lines arrive before the
  // logging call returns.
  void DeliverDirectly() {
    // After this a test can read the recorder straight after a logging call, without pumping.
    GetLogger()->SetSynchronous(true);
    GetLogger()->SetTriggerEventInMainThread(false);
  }

  TLogRecorder Recorder;
  TFormatContextPtr Context;
  // Static, because a new fixture object is made for each test while the count has to go on across
  // them, giving each marker its own number.
  static inline int DrainCount = 0;
};

// The worker is joined before the main thread logs, which fixes the order of the two lines.
// Neither can reach the recorder until the main thread pumps, and the size check then shows that
// each came exactly once.
TEST_F(LoggerTest, OnLog_DeliversLibraryLineOnceInMainThread_WhenWorkerThreadLogs) {
  void *Ctx = Context.get();
  std::atomic<TThreadID> WorkerID{0};
  std::thread Worker([&] {
    WorkerID = CurrentThreadID();
    av_log(Ctx, AV_LOG_ERROR, "worker line %d\n", 42);
  });
  Worker.join();
  av_log(Ctx, AV_LOG_WARNING, "main line\n");
  ASSERT_TRUE(Recorder.PumpUntilText("main line"));

  const auto Lines = Recorder.Lines();
  ASSERT_EQ(Lines.size(), 2u);
  const TRecordedLine &W = Lines[0];
  EXPECT_EQ(W.DeliveredIn, MainThreadID());
  EXPECT_EQ(W.Sender, GetLogger());
  EXPECT_EQ(W.ThreadID, static_cast<int>(WorkerID.load()));
  EXPECT_EQ(W.Level, llError);
  // Builds the whole expected message: the worker's number padded to eight hex digits, no star
  // after the bracket, then the reporter. The replacement puts a backslash before each square
  // bracket of the reporter, since "[name @ address]" would otherwise be read as a character
  // class. regex_match covers the full text, so a line feed left at the end would fail.
  const std::regex Expected(R"(\d\d:\d\d:\d\d\.\d{3} \[)" + Format("%.8X", WorkerID.load()) +
                            R"(\] )" +
                            std::regex_replace(Reporter(Ctx), std::regex(R"([\[\]])"), R"(\$&)") +
                            R"(\[Error\] worker line 42)");
  EXPECT_TRUE(std::regex_match(W.Msg, Expected)) << W.Msg;

  const TRecordedLine &M = Lines[1];
  EXPECT_EQ(M.Level, llWarning);
  EXPECT_THAT(
      M.Msg, HasSubstr(Format("[%.8X]* ", MainThreadID()) + Reporter(Ctx) + "[Warning] main line"));
}

TEST_F(LoggerTest, LogTime_IsLocalTimeOfDayInMilliseconds_WhenZoneIsAheadOfUTC) {
  DeliverDirectly();
  const char *OldTZ = std::getenv("TZ");
  // Copied, because setenv may invalidate the text getenv returned. OldTZ itself is used later
  // just to tell an unset variable from an empty one.
  const std::string Saved = OldTZ ? OldTZ : "";
  ::setenv("TZ", "XYZ-05:30", 1); // 5 h 30 min ahead of UTC
  ::tzset();
  auto UtcMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The two readings enclose the logging call, so the stamp can be checked against the time that
  // really passed instead of a fixed tolerance.
  const long long Before = UtcMs();
  av_log(Context.get(), AV_LOG_INFO, "stamped\n");
  const long long After = UtcMs();
  if (OldTZ)
    ::setenv("TZ", Saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();

  const auto Lines = Recorder.Lines();
  ASSERT_EQ(Lines.size(), 1u);
  int H, N, S, Z;
  ASSERT_EQ(std::sscanf(Lines[0].Msg.c_str(), "%2d:%2d:%2d.%3d ", &H, &N, &S, &Z), 4);
  // Both in milliseconds: the offset is (5 * 60 + 30) * 60 * 1000 = 19800000.
  constexpr long long Day = 86400000, Offset = 19800000;
  // Milliseconds since local midnight, for example 01:02:03.004 gives ((1 * 60 + 2) * 60 + 3) *
  // 1000 + 4 = 3723004.
  const long long Stamp = ((H * 60LL + N) * 60 + S) * 1000 + Z;
  // Distance from Before to the stamp, correct across midnight as well. With a stamp of 5 and a
  // local start of 86399990 the inner remainder is -86399985; adding a day gives 15. The outer
  // remainder brings a result that was not negative back below one day.
  const long long SinceBefore = ((Stamp - (Before + Offset) % Day) % Day + Day) % Day;
  EXPECT_LE(SinceBefore, After - Before) << Lines[0].Msg;
}

// Two threads build their lines piece by piece in turn. TStepThread keeps one worker alive for
// both of its pieces, since a partial line belongs to the thread that logged it.
TEST_F(LoggerTest, AVLogCallback_JoinsPiecesPerThread_WhenNoLineFeedYet) {
  DeliverDirectly();
  TFormatContextPtr Other(avformat_alloc_context());
  void *A = Context.get();
  void *B = Other.get();
  TStepThread Worker;

  av_log(A, AV_LOG_INFO, "A1 ");
  Worker.Run([&] { av_log(B, AV_LOG_WARNING, "B1 "); });
  av_log(A, AV_LOG_ERROR, "A2\nA3"); // completes the main thread's line only
  // A's line is complete and delivered; "A3" and the worker's "B1 " are still held.
  EXPECT_EQ(Recorder.Count(), 1u);
  Worker.Run([&] { av_log(B, AV_LOG_WARNING, "B2\n"); });
  // An empty text and a null text add nothing to the held "A3" and do not end it.
  av_log(A, AV_LOG_INFO, "%s", "");
  av_log(A, AV_LOG_INFO, "%s", static_cast<const char *>(nullptr));
  // The line feed comes without a context, yet the held text still goes out under A's reporter and
  // level.
  av_log(nullptr, AV_LOG_INFO, "\n");

  // A line keeps the level and reporter of its first piece; the text after a
  // line feed starts the next line with them.
  EXPECT_THAT(Bodies(Recorder.Lines()),
              ::testing::ElementsAre(Reporter(A) + "[Info] A1 A2", Reporter(B) + "[Warning] B1 B2",
                                     Reporter(A) + "[Info] A3"));
}

TEST_F(LoggerTest, AVLogCallback_CollapsesRepeatedLines_PerLogFlags) {
  DeliverDirectly();
  TFormatContextPtr Other(avformat_alloc_context());
  void *A = Context.get();
  const std::string RA = Reporter(A), RB = Reporter(Other.get());
  struct TCase {
    int Flags;
    std::vector<std::pair<int, std::string>> Logged; // context (0: A, 1: B), text
    std::vector<std::string> Expected;
  };
  // With flags 3, three equal lines become the line and one "(repeated 2 times)", with the level
  // name. With 0 each line comes as it is, without a level name. With 1 the level name is missing
  // too, and a single repeat is delivered as the plain line again, without a counter. The last
  // case shows that the same text from another context is a line of its own. The differing last
  // text ends each run of repeats, and the c0 to c3 prefixes keep one case from repeating the one
  // before.
  const std::vector<TCase> Cases = {
      {3,
       {{0, "c0 x"}, {0, "c0 x"}, {0, "c0 x"}, {0, "c0 y"}},
       {RA + "[Info] c0 x", RA + "[Info] c0 x (repeated 2 times)", RA + "[Info] c0 y"}},
      {0,
       {{0, "c1 x"}, {0, "c1 x"}, {0, "c1 x"}, {0, "c1 y"}},
       {RA + "c1 x", RA + "c1 x", RA + "c1 x", RA + "c1 y"}},
      {1, {{0, "c2 x"}, {0, "c2 x"}, {0, "c2 y"}}, {RA + "c2 x", RA + "c2 x", RA + "c2 y"}},
      {1, {{0, "c3 x"}, {1, "c3 x"}, {1, "c3 y"}}, {RA + "c3 x", RB + "c3 x", RB + "c3 y"}},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Logged.front().second);
    GetLogger()->SetLogFlags(Case.Flags);
    // The recorder collects over all cases, so each case compares just the lines added after this
    // point.
    const size_t Start = Recorder.Count();
    for (const auto &[Which, Text] : Case.Logged)
      av_log(Which == 0 ? A : Other.get(), AV_LOG_INFO, "%s\n", Text.c_str());
    const auto All = Bodies(Recorder.Lines());
    EXPECT_EQ(std::vector<std::string>(All.begin() + static_cast<long>(Start), All.end()),
              Case.Expected);
  }
}

TEST_F(LoggerTest, Lines_ArriveWhole_WhenLongerThanTheFixedBuffer) {
  DeliverDirectly();
  // Leaves out the level name, so that the expected lines are the reporter and the text alone.
  GetLogger()->SetLogFlags(0);
  void *A = Context.get();
  const std::string RA = Reporter(A);
  // Different letters and lengths show up a mixed, cut or doubled piece. The two 1500-character
  // pieces join to one line of 3000.
  const std::string Long5000(5000, 'x'), As(1500, 'a'), Bs(1500, 'b'), Rs(3000, 'r'), Cs(3000, 'c'),
      Ds(2100, 'd');

  av_log(A, AV_LOG_INFO, "%s\n", Long5000.c_str());
  av_log(A, AV_LOG_INFO, "%s", As.c_str()); // the line moves to the heap with the next piece
  av_log(A, AV_LOG_INFO, "%s\n", Bs.c_str());
  av_log(A, AV_LOG_INFO, "short\n%s", Rs.c_str()); // a long rest is held for the next call
  av_log(A, AV_LOG_INFO, "\n");
  // One call that carries three lines, two of them long; each must come out separately, in order
  // and with the reporter.
  av_log(A, AV_LOG_INFO, "%s\n%s\ntail\n", Cs.c_str(), Ds.c_str());
  // The component path with the same long text. Without a sender there is no reporter prefix, so
  // the bare text is expected.
  GetLogger()->Log(nullptr, llInfo, Long5000);

  EXPECT_THAT(Bodies(Recorder.Lines()),
              ::testing::ElementsAre(RA + Long5000, RA + As + Bs, RA + "short", RA + Rs, RA + Cs,
                                     RA + Ds, RA + "tail", Long5000));
}

TEST_F(LoggerTest, Lines_ShowControlBytesAsQuestionMarksAndBreakWithCRLF) {
  DeliverDirectly();
  TObject Plain;
  TVERaveru *Logger = GetLogger();
  // The name becomes part of the prefix of lines the logger itself reports: "[TVERaveru.MainLog]".
  // An unnamed plain object shows its class name alone.
  Logger->SetName("MainLog");
  // The literal is split after \x01 because a hex escape takes in all hex digits that follow, and
  // the b would be one of them. Of the special characters, \x01 and \x1f turn into question marks,
  // while the tab and \x7f stay.
  av_log(Context.get(), AV_LOG_INFO,
         "a\x01"
         "b\tc\x1f\x7f|\n");
  // Holds a lone CR, a lone LF and a CRLF pair; each must become exactly one CRLF.
  Logger->Log(&Plain, llWarning, "l1\rl2\nl3\r\nl4");
  Logger->Log(Logger, llError, "from %s %d", "component", 7);
  Logger->SetLogFlags(1);
  Logger->Log(nullptr, llInfo, "no level name");

  const auto Lines = Recorder.Lines();
  ASSERT_EQ(Lines.size(), 4u);
  EXPECT_EQ(Body(Lines[0].Msg), Reporter(Context.get()) + "[Info] a?b\tc?\x7f|");
  EXPECT_EQ(Body(Lines[1].Msg), "[TObject] [Warning] l1\r\nl2\r\nl3\r\nl4");
  EXPECT_EQ(Lines[1].Sender, &Plain);
  EXPECT_EQ(Body(Lines[2].Msg), "[TVERaveru.MainLog] [Error] from component 7");
  EXPECT_EQ(Body(Lines[3].Msg), "no level name");
  // ResetLogger does not clear the name, so it is done here for the tests that follow.
  Logger->SetName("");
}

TEST_F(LoggerTest, AVLogCallback_FormatsWithoutRunTimeLibrary_WhenItIsNotLoaded) {
  DeliverDirectly();
  void *Ctx = Context.get();
  FFLoader.Unload(myUtil);
  av_log(Ctx, AV_LOG_INFO, "own formatter %d %s\n", 5, "x");
  // Loaded again before the checks, so that a failed check does not leave later tests without the
  // library.
  ASSERT_TRUE(FFLoader.Load(myUtil));
  const auto Lines = Recorder.Lines();
  ASSERT_EQ(Lines.size(), 1u);
  // The address is expected as plain hex digits, at least eight, instead of the %p form that
  // Reporter uses.
  EXPECT_EQ(Body(Lines[0].Msg),
            Format("[%s @ %.8lx] [Info] own formatter 5 x", ItemName(Ctx).c_str(),
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(Ctx))));
}

// Follows one file through appending, clearing while it is open and clearing while it is closed.
// Its content is read after SetLogToFile(false), which closes the file.
TEST_F(LoggerTest, LogFile_GetsEveryLineWithCRLF_AndClearLogFileEmptiesIt) {
  DeliverDirectly();
  TVERaveru *Logger = GetLogger();
  const std::string Path = test::MakeTempFolder("fflog") + "/app.log";
  // Text that is there before logging starts must survive, which shows that the logger appends.
  test::WriteFile(Path, "old\r\n");
  Logger->SetOnLog(nullptr); // the file alone consumes lines
  Logger->SetLogFile(Path);
  Logger->SetLogToFile(true);
  // A file alone counts as a consumer, so lines are not skipped although OnLog is empty.
  EXPECT_FALSE(Logger->Skip());
  av_log(Context.get(), AV_LOG_INFO, "library line\n");
  Logger->Log(nullptr, llInfo, "two\nparts");
  Logger->SetLogToFile(false); // closes the file

  const std::string Text = test::ReadFile(Path);
  // The component line "two\nparts" has one stamp; its line feed becomes CRLF and the second part
  // follows without a stamp of its own.
  const std::regex Expected(
      R"(old\r\n\d\d:\d\d:\d\d\.\d{3} \[[0-9A-F]{8,}\]\* \[[^\]]+\] \[Info\] library line\r\n)"
      R"(\d\d:\d\d:\d\d\.\d{3} \[[0-9A-F]{8,}\]\* \[Info\] two\r\nparts\r\n)");
  EXPECT_TRUE(std::regex_match(Text, Expected)) << Text;

  Logger->SetLogToFile(true);
  Logger->Log(nullptr, llInfo, "before clearing");
  // Clearing an open file keeps logging to it active: the next line has to be the only one in the
  // file.
  Logger->ClearLogFile();
  Logger->Log(nullptr, llInfo, "after clearing");
  Logger->SetLogToFile(false);
  const std::string Cleared = test::ReadFile(Path);
  EXPECT_THAT(Cleared, ::testing::EndsWith("after clearing\r\n"));
  EXPECT_THAT(Cleared, ::testing::Not(HasSubstr("before clearing")));
  EXPECT_EQ(std::count(Cleared.begin(), Cleared.end(), '\n'), 1);

  Logger->ClearLogFile(); // not open: deletes the file
  EXPECT_FALSE(FileExists(Path));
}

TEST_F(LoggerTest, LogFile_StopsWritingAndShowsMessage_WhenItCannotBeOpened) {
  DeliverDirectly();
  struct TBox {
    std::string Text, Caption;
    TMsgIcon Icon;
  };
  std::vector<TBox> Boxes;
  TMessageBoxHandler Old = SetMessageBoxHandler(
      [&](const std::string &AText, const std::string &ACaption, TMsgIcon AIcon) {
        Boxes.push_back({AText, ACaption, AIcon});
      });
  TVERaveru *Logger = GetLogger();
  // The folder "missing" is never created, so opening the file fails.
  const std::string Path = test::MakeTempFolder("fflog") + "/missing/app.log";
  Logger->SetLogFile(Path);
  Logger->SetLogToFile(true);
  Logger->Log(nullptr, llInfo, "first");
  Logger->Log(nullptr, llInfo, "second");
  // Put back before the checks, because the handler refers to the local Boxes and a failed ASSERT
  // leaves the test at once.
  SetMessageBoxHandler(Old);

  // Two lines were logged but one box was shown: the first failure switches LogToFile off, so the
  // second line makes no further attempt.
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_THAT(Boxes[0].Text, HasSubstr(Path));
  EXPECT_EQ(Boxes[0].Caption, "Information");
  EXPECT_EQ(Boxes[0].Icon, TMsgIcon::Information);
  EXPECT_FALSE(Logger->LogToFile());
  EXPECT_EQ(Recorder.Count(), 2u); // OnLog still gets both lines
}

TEST_F(LoggerTest, OnLog_ExceptionIsShownAndNextLineStillDelivered) {
  std::vector<std::string> Boxes;
  TMessageBoxHandler Old = SetMessageBoxHandler(
      [&](const std::string &AText, const std::string &, TMsgIcon) { Boxes.push_back(AText); });
  int Calls = 0;
  TLogEvent Record = Recorder.Handler();
  // Throws on the first call before anything is recorded, then passes lines on. Delivery happens
  // in the main thread inside PumpUntilText, so the exception is raised there while the log thread
  // waits for the call to end.
  GetLogger()->SetOnLog([&](TObject *S, int T, TLogLevel L, const std::string &M) {
    if (++Calls == 1)
      throw Exception("handler failed");
    Record(S, T, L, M);
  });
  // Asynchronous: the log thread must carry on after the failed delivery.
  GetLogger()->Log(nullptr, llInfo, "lost");
  GetLogger()->Log(nullptr, llInfo, "kept");
  EXPECT_TRUE(Recorder.PumpUntilText("kept"));
  SetMessageBoxHandler(Old);
  EXPECT_THAT(Boxes, ::testing::ElementsAre("handler failed"));
}

TEST_F(LoggerTest, Logging_SkipsEverything_WhenNothingConsumesOrLevelTooVerbose) {
  DeliverDirectly();
  TVERaveru *Logger = GetLogger();
  void *A = Context.get();
  // With no handler and no file there is no consumer, which is what Skip reports.
  Logger->SetOnLog(nullptr);
  EXPECT_TRUE(Logger->Skip());
  av_log(A, AV_LOG_INFO, "unseen piece "); // not even held as a partial line
  Logger->SetOnLog(Recorder.Handler());
  Logger->SetActive(false);
  av_log(A, AV_LOG_INFO, "inactive\n");
  Logger->Log(nullptr, llInfo, "inactive");
  Logger->SetActive(true);

  Logger->SetLogLevel(llWarning);
  // The level is passed on to avutil, so av_log_get_level agrees with the logger.
  EXPECT_EQ(av_log_get_level(), AV_LOG_WARNING);
  av_log(A, AV_LOG_INFO, "too verbose\n");
  Logger->Log(nullptr, llInfo, "too verbose");
  av_log(A, AV_LOG_WARNING, "seen\n");
  Logger->Log(nullptr, llWarning, "seen too");

  EXPECT_THAT(Bodies(Recorder.Lines()),
              ::testing::ElementsAre(Reporter(A) + "[Warning] seen", "[Warning] seen too"));
}

// The log thread takes the first line and waits for the main thread, which
// does not serve it; four threads then flood the queue. None of them may
// block, and afterwards the held line and the newest 127 lines arrive.
TEST_F(LoggerTest, OutputQueue_KeepsNewest127Lines_WhenNobodyConsumesWhileThreadsFlood) {
  TVERaveru *Logger = GetLogger();
  TEvent LogThreadWaiting(true, false);
  // The hook is called when another thread asks for the main thread. Its signal tells that the log
  // thread has taken "gate" from the queue and is held with it, so the queue is empty when the
  // flood starts.
  SetWakeMainThread([&] { LogThreadWaiting.SetEvent(); });
  Logger->Log(nullptr, llInfo, "gate");
  ASSERT_EQ(LogThreadWaiting.WaitFor(60000), TWaitResult::wrSignaled);
  // The hook refers to the local event and must not outlive this use.
  SetWakeMainThread(nullptr);

  // 4 * 300 = 1200 lines go into a queue that keeps 127, so most are dropped. Thread and line
  // number make each text unique, so none is collapsed as a repeat.
  constexpr int ThreadCount = 4, PerThread = 300;
  void *Ctx = Context.get();
  std::atomic<int> Finished{0};
  TEvent AllFinished(true, false);
  std::vector<std::thread> Threads;
  for (int T = 0; T < ThreadCount; ++T)
    Threads.emplace_back([&, T] {
      for (int I = 0; I < PerThread; ++I) {
        if (T % 2 == 0) // library lines and component lines
          av_log(Ctx, AV_LOG_INFO, "flood %d %d\n", T, I);
        else
          Logger->Log(nullptr, llInfo, "flood %d %d", T, I);
      }
      // The last thread to finish sets the event; the atomic increment lets exactly one see the
      // full count.
      if (++Finished == ThreadCount)
        AllFinished.SetEvent();
    });
  const bool NoneBlocked = AllFinished.WaitFor(60000) == TWaitResult::wrSignaled;
  EXPECT_TRUE(NoneBlocked) << "a logging thread waited for the main thread";
  // Serves waiting calls once, so that a thread that did block gets a chance to go on before the
  // joins.
  if (!NoneBlocked)
    CheckSynchronize(0);
  for (auto &T : Threads)
    T.join();
  // The main thread has served nothing up to here, so not even "gate" may have arrived.
  ASSERT_EQ(Recorder.Count(), 0u);

  ASSERT_TRUE(Recorder.PumpUntil([&] { return Recorder.Count() >= 128; }));
  // This line passes through the same queue behind the flood, so a surplus line would arrive
  // before it. The total is then 1 for "gate", 127 from the flood and 1 for this line.
  Logger->Log(nullptr, llInfo, "flood end");
  ASSERT_TRUE(Recorder.PumpUntilText("flood end"));
  const auto Lines = Recorder.Lines();
  ASSERT_EQ(Lines.size(), 129u);
  EXPECT_THAT(Body(Lines.front().Msg), ::testing::EndsWith("gate"));

  // Each thread's lines that survived are its last ones, in order.
  std::map<int, std::vector<int>> PerThreadSeen;
  // Index 0 is "gate" and index 128 is "flood end"; the flood lies between.
  for (size_t L = 1; L < 128; ++L) {
    int T = -1, I = -1;
    const size_t At = Lines[L].Msg.find("flood ");
    ASSERT_NE(At, std::string::npos) << Lines[L].Msg;
    ASSERT_EQ(std::sscanf(Lines[L].Msg.c_str() + At, "flood %d %d", &T, &I), 2);
    EXPECT_EQ(Lines[L].DeliveredIn, MainThreadID());
    PerThreadSeen[T].push_back(I);
  }
  size_t Total = 0;
  for (const auto &[T, Seen] : PerThreadSeen) {
    SCOPED_TRACE(T);
    // Dropping the oldest lines leaves the tail of each thread's sequence. If 30 lines of a thread
    // survive, they must be 270 to 299: the first is 300 - 30 + 0. A gap or a swapped pair fails
    // here.
    for (size_t K = 0; K < Seen.size(); ++K)
      EXPECT_EQ(Seen[K], PerThread - static_cast<int>(Seen.size()) + static_cast<int>(K));
    Total += Seen.size();
  }
  EXPECT_EQ(Total, 127u);
}

// In synchronous mode a worker's line waits for the main thread; meanwhile
// the main thread must still be able to log through both paths.
TEST_F(LoggerTest, Synchronous_WorkerWaitsForMainThreadWithoutHoldingLocks) {
  TVERaveru *Logger = GetLogger();
  Logger->SetSynchronous(true);
  void *Ctx = Context.get();
  // One round for av_log and one for the component's Log, as the two take different ways into the
  // logger.
  for (const bool LibraryLine : {true, false}) {
    SCOPED_TRACE(LibraryLine);
    const size_t Start = Recorder.Count();
    TEvent WorkerWaiting(true, false);
    SetWakeMainThread([&] { WorkerWaiting.SetEvent(); });
    std::atomic<bool> Returned{false};
    std::thread Worker([&] {
      if (LibraryLine)
        av_log(Ctx, AV_LOG_INFO, "worker waits\n");
      else
        Logger->Log(nullptr, llInfo, "worker waits");
      Returned = true;
    });
    // From here on the worker is inside its logging call, waiting for the main thread, and stays
    // there until the main thread pumps.
    const bool Waiting = WorkerWaiting.WaitFor(60000) == TWaitResult::wrSignaled;
    SetWakeMainThread(nullptr);
    EXPECT_TRUE(Waiting);
    // The worker's call has not returned: its line is delivered first.
    EXPECT_FALSE(Returned);
    av_log(Ctx, AV_LOG_INFO, "main meanwhile %d\n", LibraryLine ? 1 : 2); // not a repeat
    Logger->Log(nullptr, llInfo, "main meanwhile too");
    // The main thread's own lines are delivered within their calls, before any pumping. If the
    // waiting worker held a lock they need, these calls would not return.
    EXPECT_EQ(Recorder.Count(), Start + 2);
    // Pumping delivers the worker's line and lets its call return. It was logged first but is
    // recorded last.
    EXPECT_TRUE(Recorder.PumpUntil([&] { return Returned.load(); }));
    Worker.join();
    const auto Lines = Recorder.Lines();
    ASSERT_EQ(Lines.size(), Start + 3);
    EXPECT_THAT(Lines.back().Msg, ::testing::EndsWith("worker waits"));
    EXPECT_EQ(Lines.back().DeliveredIn, MainThreadID());
  }
}

TEST_F(LoggerTest, Create_ReplacesAutoCreatedLogger_AndRefusesASecondInstance) {
  ASSERT_TRUE(GetLogger()->AutoCreated());
  {
    TVERaveru Mine;
    EXPECT_EQ(GetLogger(), &Mine);
    EXPECT_FALSE(Mine.AutoCreated());
    try {
      // The constructor must throw while an application logger exists; only the auto-created one
      // can be replaced.
      TVERaveru Second;
      ADD_FAILURE() << "a second logger was created";
    } catch (const EAssertionFailed &E) {
      EXPECT_THAT(E.what(), HasSubstr("Allow creating only one instance of TVERaveru."));
      EXPECT_THAT(E.what(), HasSubstr("FFLog"));
    }
    // The failed construction must leave the first logger in place.
    EXPECT_EQ(GetLogger(), &Mine);

    Mine.SetSynchronous(true);
    Mine.SetTriggerEventInMainThread(false);
    Mine.SetOnLog(Recorder.Handler());
    av_log(Context.get(), AV_LOG_INFO, "to the new logger\n");
    const auto Lines = Recorder.Lines();
    ASSERT_EQ(Lines.size(), 1u);
    EXPECT_EQ(Lines[0].Sender, &Mine);
  }
  // Mine is destroyed at the end of its block, after which GetLogger provides an auto-created
  // logger again. TearDown depends on that.
  TVERaveru *Again = GetLogger();
  EXPECT_TRUE(Again->AutoCreated());
}

// The log thread holds its first line, waiting for the main thread; lines
// queued meanwhile are delivered only when the main thread serves it.
void HoldLogThread(TVERaveru *ALogger) {
  TEvent LogThreadWaiting(true, false);
  SetWakeMainThread([&] { LogThreadWaiting.SetEvent(); });
  // Needs asynchronous delivery through the main thread, as ResetLogger sets it, and a consumer on
  // OnLog. The caller must not pump before it has queued its own lines.
  ALogger->Log(nullptr, llInfo, "gate");
  const bool Held = LogThreadWaiting.WaitFor(60000) == TWaitResult::wrSignaled;
  SetWakeMainThread(nullptr);
  ASSERT_TRUE(Held);
}

TEST_F(LoggerTest, OnLog_GetsSenderOnlyWhileItLives_WhenReporterIsDestroyedBeforeDelivery) {
  TVERaveru *Logger = GetLogger();
  HoldLogThread(Logger);
  auto *Gone = new TComponent();
  Gone->SetName("Gone");
  Logger->Log(Gone, llInfo, "from gone");
  delete Gone;
  // Likely at the freed address: an address alone does not prove a sender alive.
  auto Alive = std::make_unique<TComponent>();
  Alive->SetName("Alive");
  Logger->Log(Alive.get(), llInfo, "from alive");
  ASSERT_TRUE(Recorder.PumpUntilText("from alive"));

  const auto Lines = Recorder.Lines();
  ASSERT_EQ(Lines.size(), 3u);
  // The text still names the destroyed reporter, so its prefix was made while the object lived;
  // just the pointer handed to OnLog is null.
  EXPECT_EQ(Body(Lines[1].Msg), "[TComponent.Gone] [Info] from gone");
  EXPECT_EQ(Lines[1].Sender, nullptr);
  EXPECT_EQ(Body(Lines[2].Msg), "[TComponent.Alive] [Info] from alive");
  EXPECT_EQ(Lines[2].Sender, Alive.get());
}

// OnLog runs in the log thread and holds there; detaching the handler,
// destroying the logger or destroying the reporter must wait until it ends.
TEST_F(LoggerTest, Detach_WaitsForOnLogRunningInLogThread_WhenClearedOrOwnerOrSenderDestroyed) {
  enum TDetach { ClearOnLog, DestroyLogger, DestroyReporter };
  for (const TDetach Detach : {ClearOnLog, DestroyLogger, DestroyReporter}) {
    SCOPED_TRACE(Detach);
    auto Mine = std::make_unique<TVERaveru>();
    // OnLog then runs in the log thread, which leaves the main thread free to detach while the
    // handler is held.
    Mine->SetTriggerEventInMainThread(false);
    auto Reporter = std::make_unique<TComponent>();
    Reporter->SetName("Held");
    TEvent Entered(true, false), Release(true, false);
    std::atomic<bool> Finished{false};
    std::string SeenName;
    Mine->SetOnLog([&](TObject *ASender, int, TLogLevel, const std::string &AMsg) {
      if (AMsg.find("hold") == std::string::npos)
        return;
      Entered.SetEvent();
      Release.WaitFor(60000);
      // Reads the reporter after the pause on purpose: when the reporter is being destroyed, its
      // name must still be readable until the handler ends.
      SeenName = ASender ? static_cast<TComponent *>(ASender)->Name() : "no sender";
      Finished = true;
    });
    Mine->Log(Reporter.get(), llInfo, "hold");
    ASSERT_EQ(Entered.WaitFor(60000), TWaitResult::wrSignaled);
    // Another thread must release the handler, because the main thread is expected to block in the
    // detaching call below. The pause gives that call time to begin; one that did not wait would
    // come back before Finished is set.
    std::thread Releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Release.SetEvent();
    });
    if (Detach == ClearOnLog)
      Mine->SetOnLog(nullptr);
    else if (Detach == DestroyLogger)
      Mine.reset();
    else
      Reporter.reset();
    EXPECT_TRUE(Finished.load()) << "returned while OnLog still ran";
    Releaser.join();
    EXPECT_EQ(SeenName, "Held");
  }
}

// Workers keep logging through GetLogger() while an application logger
// replaces the auto-created one (round after round); a pointer taken before a
// replacement still works and its lines reach the new logger. The application
// destroys its own logger only after its workers have stopped.
TEST_F(LoggerTest, GetLoggerPointer_StaysUsable_WhenApplicationLoggerReplacesAutoCreatedOne) {
  for (int Round = 0; Round < 20; ++Round) {
    // The previous round's logger was destroyed at the end of that round, so each round begins
    // with an auto-created one.
    ASSERT_TRUE(GetLogger()->AutoCreated());
    std::atomic<bool> Stop{false};
    std::vector<std::thread> Workers;
    for (int W = 0; W < 2; ++W)
      Workers.emplace_back([&] {
        while (!Stop.load())
          GetLogger()->Log(nullptr, llInfo, "worker line");
      });
    // Created while both workers are logging, so the replacement happens in the middle of their
    // calls.
    auto Mine = std::make_unique<TVERaveru>();
    EXPECT_EQ(GetLogger(), Mine.get());
    Stop = true;
    for (auto &W : Workers)
      W.join();
  }

  DeliverDirectly();
  TVERaveru *Old = GetLogger();
  ASSERT_TRUE(Old->AutoCreated());
  // Declared before Mine so that it is destroyed after it: the logger's handler points to this
  // recorder.
  TLogRecorder MineRecorder;
  TVERaveru Mine;
  Mine.SetTriggerEventInMainThread(false);
  Mine.SetOnLog(MineRecorder.Handler());
  // The replaced logger is not destroyed but marked as retired, and passes its lines on to the new
  // one.
  EXPECT_TRUE(Old->Retired());
  Old->Log(nullptr, llInfo, "through the old pointer");
  const auto Lines = MineRecorder.Lines();
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Body(Lines[0].Msg), "[Info] through the old pointer");
}

// avutil may stay mapped after we unload it (another handle, a dependent
// library); it must then log through its own default callback, not ours.
TEST_F(LoggerTest, UnloadAVUtil_RestoresDefaultLogCallback_WhenLibraryStaysMapped) {
  DeliverDirectly();
  Context.reset(); // made by avformat, which really goes away
  // A second handle raises the library's reference count, so it stays mapped when the loader gives
  // up its own.
  void *Own = ::dlopen("libavutil.so.57", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(Own, nullptr) << ::dlerror();
  // Looked up through the test's own handle, because this function must still be callable after
  // the loader has unloaded the library.
  auto *OwnLog = reinterpret_cast<decltype(&::av_log)>(::dlsym(Own, "av_log"));
  ASSERT_NE(OwnLog, nullptr);
  OwnLog(nullptr, AV_LOG_ERROR, "while loaded\n");
  FFLoader.Unload(DecoderLibraries);
  ::testing::internal::CaptureStderr();
  OwnLog(nullptr, AV_LOG_ERROR, "after unloading\n");
  const std::string Stderr = ::testing::internal::GetCapturedStderr();
  // Loaded again before any check, so that neither a failed check nor TearDown meets an unloaded
  // library. The result is checked after the extra handle is closed.
  const bool Reloaded = FFLoader.Load(DecoderLibraries);
  ::dlclose(Own);
  ASSERT_TRUE(Reloaded) << FFLoader.LastErrMsg();
  EXPECT_THAT(Bodies(Recorder.Lines()), ::testing::ElementsAre("[Error] while loaded"));
  EXPECT_THAT(Stderr, HasSubstr("after unloading"));
}

TEST_F(LoggerTest, OptLogLevel_SetsLevelFromWordOrNumber_AndRejectsOtherText) {
  TVERaveru *Logger = GetLogger();
  // Words are taken in any letter case. A number between two levels counts as the one towards
  // zero, so "20" acts like 16 and "7" like 0; "100" is limited to the highest level.
  const std::vector<std::pair<std::string, TLogLevel>> Good = {
      {"Warning", llWarning}, {"20", llError}, {"QUIET", llQuiet}, {"trace", llTrace},
      {"-8", llQuiet},        {"7", llPanic},  {"100", llTrace},   {"verbose", llVerbose}};
  for (const auto &[Arg, Level] : Good) {
    Logger->OptLogLevel(Arg);
    EXPECT_EQ(Logger->LogLevel(), Level) << Arg;
  }
  Logger->OptLogLevel("debug");
  EXPECT_EQ(av_log_get_level(), AV_LOG_DEBUG);
  // The whole text has to be a word or a number: digits followed by letters and a leading space
  // are refused. The level set before must stay.
  for (const std::string Bad : {"loud", "", "12abc", " 5"}) {
    EXPECT_THROW(Logger->OptLogLevel(Bad), Exception) << Bad;
    EXPECT_EQ(Logger->LogLevel(), llDebug) << Bad;
  }
}

TEST(LogLevelTest, AVLevelToLogLevel_TruncatesAndLimits) {
  // The library's levels are 8 apart and values in between are cut towards zero: 20 counts as 16,
  // and -7 as 0, which makes it panic, where rounding down would give quiet. Values beyond either
  // end take the nearest level.
  const std::vector<std::pair<int, TLogLevel>> Cases = {
      {-100, llQuiet}, {-8, llQuiet},   {-7, llPanic}, {0, llPanic},  {8, llFatal},
      {20, llError},   {24, llWarning}, {32, llInfo},  {56, llTrace}, {1000, llTrace}};
  for (const auto &[AV, Level] : Cases)
    EXPECT_EQ(AVLevelToLogLevel(AV), Level) << AV;
  // Converting a level to the library's number and back must give the same level for the whole
  // range.
  for (int L = llQuiet; L <= llTrace; ++L)
    EXPECT_EQ(AVLevelToLogLevel(LogLevelToAVLevel(static_cast<TLogLevel>(L))), L);
  EXPECT_EQ(LogLevelToAVLevel(llQuiet), AV_LOG_QUIET);
  EXPECT_EQ(LogLevelToAVLevel(llTrace), AV_LOG_TRACE);
}

// At exit the log thread may be waiting for the main thread with a line; the
// module's shutdown must end and join it instead of hanging or crashing.
TEST(LoggerShutdownTest, ProcessExit_EndsLogThread_WhenALineWaitsForTheMainThread) {
  // In this style the child runs the test binary anew, so it does not inherit the state of a
  // process that already has threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The media libraries leave a few blocks behind when they are unloaded;
  // under LeakSanitizer that would change the child's exit code.
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  // The child leaves with 3 when loading fails and with 4 when the log thread never asks for the
  // main thread; both miss the expected 0. These exits use _Exit, which skips the shutdown under
  // test, whereas std::exit runs it. The empty handler is needed as a consumer, since lines would
  // otherwise be skipped and nothing would wait.
  EXPECT_EXIT(
      {
        ::alarm(60); // a hang at exit ends the child with a signal
        if (!FFLoader.Load(DecoderLibraries))
          std::_Exit(3);
        TEvent Waiting(true, false);
        SetWakeMainThread([&] { Waiting.SetEvent(); });
        GetLogger()->SetOnLog([](TObject *, int, TLogLevel, const std::string &) {});
        std::thread([] { av_log(nullptr, AV_LOG_ERROR, "pending at exit\n"); }).join();
        GetLogger()->Log(nullptr, llInfo, "queued at exit");
        if (Waiting.WaitFor(60000) != TWaitResult::wrSignaled)
          std::_Exit(4);
        SetWakeMainThread(nullptr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace ostrelix
