// The engine's lifecycle with real threads: starting with and without a
// worker, pause, resume, stop (also from the engine's own thread and while the
// worker waits for the main thread), deferred termination, destruction while
// work is in flight, cleanup of output files, and many create/run/destroy
// cycles for the leak checker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TranscoderFixtures.h"
#include "TranscoderTestSupport.h"

namespace ostrelix {
namespace {

using test::TLogRecorder;
using test::TSteppingEngine;

const char *const NoOutputMessage = "At least one output file must be specified";

// Records the engine's terminate and destroy events with their threads.
struct TEventRecorder {
  std::atomic<int> Terminates{0};
  std::atomic<int> Destroys{0};
  std::atomic<TThreadID> TerminateThread{0};
  // Handlers append under Lock. A test that reads it without the lock may do so only once the
  // engine is destroyed and no handler can still run.
  std::vector<std::string> Order; // written by whichever thread delivers
  std::mutex Lock;

  // The handlers keep a pointer to this recorder, and the engine raises events from its
  // destructor, so a recorder must be declared before its engine to be destroyed after it.
  void Attach(TCustomFFmpeg &AEngine) {
    AEngine.FOnTerminate.Set([this](TObject *) {
      // The thread is stored before the counter goes up, so whoever sees Terminates above 0 also
      // sees the right thread. Order is filled after the counter, so the counter alone does not
      // show that the entry is there.
      TerminateThread = CurrentThreadID();
      ++Terminates;
      std::lock_guard<std::mutex> Guard(Lock);
      Order.push_back("terminate");
    });
    AEngine.FOnDestroy.Set([this](TObject *) {
      ++Destroys;
      std::lock_guard<std::mutex> Guard(Lock);
      Order.push_back("destroy");
    });
  }
};

// An output file record over a real muxer and file, as output opening makes
// one; with AWriteHeader the file receives its header.
void AddWavOutput(TCustomFFmpeg &AEngine, const std::string &APath, bool AWriteHeader) {
  TOutputFile &File = AEngine.NewOutputFile();
  AVFormatContext *Context = nullptr;
  // A failed ASSERT leaves this function only. The calling test carries on with a half-built
  // output.
  ASSERT_GE(avformat_alloc_output_context2(&Context, nullptr, "wav", APath.c_str()), 0);
  // The record owns the context from here on, so a failing assertion further down does not leave
  // it without an owner. Context stays in use as a plain pointer.
  File.ctx.reset(Context);
  ASSERT_GE(avio_open(&Context->pb, APath.c_str(), AVIO_FLAG_WRITE), 0);
  // As an output opened by the engine records it: the file and its identity.
  struct stat Created {};
  // This has to follow avio_open, which creates the file. Device and inode together identify this
  // very file rather than whatever the path may name later, and lstat does not follow a symbolic
  // link.
  ASSERT_EQ(lstat(APath.c_str(), &Created), 0);
  File.created_file = true;
  File.created_dev = static_cast<uint64_t>(Created.st_dev);
  File.created_ino = static_cast<uint64_t>(Created.st_ino);
  if (!AWriteHeader)
    return;
  // The WAV muxer writes no header without an audio stream, so one is described here: mono, 16
  // bits, 8000 samples a second.
  AVStream *Stream = avformat_new_stream(Context, nullptr);
  ASSERT_NE(Stream, nullptr);
  Stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  Stream->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
  Stream->codecpar->sample_rate = 8000;
  av_channel_layout_default(&Stream->codecpar->ch_layout, 1);
  ASSERT_GE(avformat_write_header(Context, nullptr), 0);
  // Header bytes may still sit in the I/O buffer. Flushing puts them on disk, so the file has a
  // size above 0 before the run starts.
  avio_flush(Context->pb);
}

// AID must be a kernel thread ID of this process, and the thread must still be alive. Otherwise
// the file cannot be opened and the result is an empty string.
std::string ThreadName(TThreadID AID) {
  std::ifstream Comm("/proc/self/task/" + std::to_string(AID) + "/comm");
  std::string Name;
  std::getline(Comm, Name);
  return Name;
}

// Waits (without a time limit of its own: ctest's limit ends a hang) until
// APredicate holds.
template <typename TPredicate> void WaitUntil(TPredicate APredicate) {
  // The predicate is polled on the calling thread while other threads change what it reads, so it
  // should look at atomics. The loop serves no main-thread calls: a worker blocked in Synchronize
  // stays blocked while the main thread is in here.
  while (!APredicate())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class FFmpegLifecycleTest : public ::testing::Test {
protected:
  // Constructing an engine without the libraries fails an assertion, so they are loaded ahead of
  // each test.
  void SetUp() override { test::LoadEngineLibraries(); }
};

// ---- Starting ---------------------------------------------------------------------

TEST_F(FFmpegLifecycleTest, StartConvert_TerminatesOnceWithMessage_WhenNoOutputFile) {
  for (bool UseThread : {false, true}) {
    TLogRecorder Log;
    TEventRecorder Events; // outlives the engine, whose destructor raises events
    auto Engine = std::make_unique<TSteppingEngine>();
    Events.Attach(*Engine);
    EXPECT_NO_THROW(Engine->StartConvert(UseThread));
    // Checked without any wait in both modes: the missing output has to be noticed before
    // StartConvert returns, even when a worker was asked for.
    EXPECT_EQ(Events.Terminates, 1) << UseThread;
    EXPECT_TRUE(Engine->Terminated());
    EXPECT_FALSE(Engine->Converting());
    EXPECT_FALSE(Engine->Finished());
    EXPECT_TRUE(Engine->FatalException());
    EXPECT_EQ(Engine->FatalMessage(), NoOutputMessage);
    // The check for outputs comes before the initialisation stage, so that stage is not reached.
    EXPECT_FALSE(Engine->InitCalled);
    EXPECT_EQ(Log.Count(NoOutputMessage, llQuiet), 1);
    // A terminated engine runs no more.
    Engine->StartConvert(UseThread);
    EXPECT_EQ(Events.Terminates, 1);
  }
}

// A decoder whose hardware device cannot be set up (no CUDA here) fails
// the initialisation.
TEST_F(FFmpegLifecycleTest, StartConvert_FailsInitialisationWithItsText_WhenDecoderDeviceCannotBeSetUp) {
  const std::string Dir = test::MakeTempFolder("life_init");
  TEventRecorder Events;
  TCustomFFmpeg Engine;
  Events.Attach(Engine);
  TPerFileOptions o;
  Engine.InitPerFileOptions(o);
  // Opening has to succeed although the device is unusable. The failure is wanted later, when the
  // run initialises its decoder.
  ASSERT_GE(Engine.OpenInputFile(o, "-hwaccel cuda", "", test::ShortMp4Fixture()), 0)
      << Engine.LastErrMsg();
  Engine.FreePerFileOptions(o);
  // The record is freed and set up afresh, so the input's hwaccel option does not carry over to
  // the output.
  Engine.InitPerFileOptions(o);
  ASSERT_GE(Engine.OpenOutputFile(o, "-an -c:v mpeg4", "", Dir + "/out.mp4"), 0)
      << Engine.LastErrMsg();
  Engine.FreePerFileOptions(o);
  Engine.StartConvert(false);
  EXPECT_EQ(Events.Terminates, 1);
  EXPECT_TRUE(Engine.FatalException());
  // The initialisation's own text, then the library's reason.
  EXPECT_EQ(Engine.FatalMessage().rfind(
                "Device setup failed for decoder on input stream #0:0 : Operation not permitted\r\n"
                "[AVHWDeviceContext] Cannot load libcuda.so.1",
                0),
            0u)
      << Engine.FatalMessage();
  EXPECT_EQ(Engine.LastErrMsg(), Engine.FatalMessage());
  EXPECT_EQ(Engine.Fnb_output_files(), 0); // cleaned up
}

TEST_F(FFmpegLifecycleTest, Cleanup_DeletesEmptyOutputAndKeepsWrittenOne_WhenRunEnds) {
  const std::string Dir = test::MakeTempFolder("life_cleanup");
  TCustomFFmpeg Engine;
  AddWavOutput(Engine, Dir + "/empty.wav", false);
  AddWavOutput(Engine, Dir + "/written.wav", true);
  // Shows that the file was there before the run, so its absence afterwards is the work of the
  // cleanup and not of a failed setup.
  ASSERT_TRUE(FileExists(Dir + "/empty.wav"));
  // Without a worker the run and its cleanup are over when this returns. The first output holds 0
  // bytes and goes; the second holds a flushed header and stays.
  Engine.StartConvert(false);
  EXPECT_FALSE(FileExists(Dir + "/empty.wav"));
  ASSERT_TRUE(FileExists(Dir + "/written.wav"));
  EXPECT_GT(FileSizeOnDisk(Dir + "/written.wav"), 0);
}

TEST_F(FFmpegLifecycleTest, StartConvert_RunsOnNamedWorker_AndStopsWithWaiting) {
  const std::string Dir = test::MakeTempFolder("life_worker");
  TEventRecorder Events;
  TSteppingEngine Engine;
  Events.Attach(Engine);
  AddWavOutput(Engine, Dir + "/out.wav", true);
  Engine.StartConvert(true, tpLower);
  EXPECT_TRUE(Engine.Converting());
  ASSERT_NE(Engine.ThreadID(), 0u);
  EXPECT_NE(Engine.ThreadID(), CurrentThreadID());
  // The name has to be read before Stop, because the thread's entry under /proc disappears when
  // the thread ends.
  EXPECT_EQ(ThreadName(Engine.ThreadID()), "ffenc-task");
  WaitUntil([&] { return Engine.Steps > 3; });
  Engine.Stop(true);
  EXPECT_FALSE(Engine.Converting());
  EXPECT_TRUE(Engine.Terminated());
  EXPECT_FALSE(Engine.Finished());
  EXPECT_FALSE(Engine.FatalException()) << Engine.FatalMessage();
  EXPECT_EQ(Events.Terminates, 1);
  // The event comes from the worker itself and is not passed to the thread that called Stop. The
  // engine still reports the worker's ID after the run.
  EXPECT_EQ(Events.TerminateThread, Engine.ThreadID());
}

// ---- Pause and resume ----------------------------------------------------------------

TEST_F(FFmpegLifecycleTest, PauseTwiceResumeOnce_LeavesRunning_AndCountsPausedTimeOnce) {
  const std::string Dir = test::MakeTempFolder("life_pause");
  TSteppingEngine Engine;
  AddWavOutput(Engine, Dir + "/out.wav", true);
  Engine.StartConvert(true);
  WaitUntil([&] { return Engine.Steps > 0; });

  // Taken before the first Pause, while the end is taken after Resume, so this span encloses the
  // engine's own measurement. With a sleep of 50 ms the engine must report at least 50000
  // microseconds and no more than the span.
  const auto PauseBegan = std::chrono::steady_clock::now();
  Engine.Pause();
  Engine.Pause();
  // Pauses do not nest: the second call leaves the value at 1, so a single Resume is enough.
  EXPECT_EQ(Engine.Suspended(), 1);
  // At most the step in flight completes while paused.
  const int AtPause = Engine.Steps;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // If 7 steps were counted at the pause, 7 or 8 are accepted here, and 9 would mean that the
  // worker kept running.
  EXPECT_LE(Engine.Steps, AtPause + 1);
  Engine.Resume();
  const auto Paused = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - PauseBegan)
                          .count();
  EXPECT_EQ(Engine.Suspended(), 0);
  EXPECT_GE(Engine.TotalPauseTime(), 50000);
  EXPECT_LE(Engine.TotalPauseTime(), Paused);
  const int AtResume = Engine.Steps;
  WaitUntil([&] { return Engine.Steps > AtResume + 2; });
  Engine.Resume(); // not paused: no effect
  // Had the extra Resume counted the time since the pause began once more, the total would now
  // exceed the measured span.
  EXPECT_LE(Engine.TotalPauseTime(), Paused);
  Engine.Stop(true);
}

TEST_F(FFmpegLifecycleTest, Stop_EndsRun_WhenPaused) {
  const std::string Dir = test::MakeTempFolder("life_stop_paused");
  TEventRecorder Events;
  TSteppingEngine Engine;
  Events.Attach(Engine);
  AddWavOutput(Engine, Dir + "/out.wav", true);
  Engine.StartConvert(true);
  WaitUntil([&] { return Engine.Steps > 0; });
  Engine.Pause();
  // The worker is held by the pause and no Resume follows, so Stop has to release it. Otherwise
  // waiting for its end would hang.
  Engine.Stop(true);
  EXPECT_TRUE(Engine.Terminated());
  EXPECT_EQ(Events.Terminates, 1);
  EXPECT_FALSE(Engine.Finished());
}

// ---- Stopping from difficult places --------------------------------------------------

TEST_F(FFmpegLifecycleTest, StopWithWaiting_Returns_WhenCalledFromEnginesOwnThread) {
  const std::string Dir = test::MakeTempFolder("life_own_thread");
  // Without a worker the step runs on the test's own thread, with one it runs on the worker. In
  // both cases Stop(true) is called by the very thread it would wait for, and must return instead
  // of blocking.
  for (bool UseThread : {false, true}) {
    TSteppingEngine Engine;
    std::atomic<int> StopsReturned{0};
    // From a step of the run and from the terminate handler.
    Engine.OnStep = [&](TSteppingEngine &AEngine) {
      if (AEngine.Steps == 3) {
        AEngine.Stop(true);
        ++StopsReturned;
      }
    };
    Engine.FOnTerminate.Set([&](TObject *ASender) {
      static_cast<TCustomFFmpeg *>(ASender)->Stop(true);
      ++StopsReturned;
    });
    AddWavOutput(Engine, Dir + (UseThread ? "/t.wav" : "/c.wav"), true);
    Engine.StartConvert(UseThread);
    // One return is counted in step 3 and one in the terminate handler. With a worker both may
    // come after StartConvert has returned, hence the wait.
    WaitUntil([&] { return StopsReturned == 2; });
    Engine.Stop(true);
    EXPECT_TRUE(Engine.Terminated()) << UseThread;
    // The stop asked for during step 3 takes effect before a fourth step begins.
    EXPECT_EQ(Engine.Steps, 3) << UseThread;
  }
}

TEST_F(FFmpegLifecycleTest, StopWithWaiting_ServesMainThreadCalls_WhileWorkerWaitsForThem) {
  // Synchronize delivers to the main thread, and only a Stop called on that thread can serve the
  // call. On another thread the scenario would not arise.
  ASSERT_TRUE(IsMainThread());
  const std::string Dir = test::MakeTempFolder("life_main_calls");
  TEventRecorder Events;
  TSteppingEngine Engine;
  std::atomic<bool> Calling{false};
  std::atomic<bool> Delivered{false};
  std::atomic<bool> InMain{false};
  Engine.OnStep = [&](TSteppingEngine &) {
    // Raised before the blocking call, so the test's wait can end while the worker is still stuck
    // in Synchronize.
    Calling = true;
    if (!Delivered)
      Synchronize([&] {
        InMain = IsMainThread();
        Delivered = true;
      });
  };
  Events.Attach(Engine);
  AddWavOutput(Engine, Dir + "/out.wav", true);
  Engine.StartConvert(true);
  // The worker is now (or soon) blocked in its main-thread call; this thread
  // serves no calls before Stop does.
  WaitUntil([&] { return Calling.load(); });
  // Stop waits for the worker while the worker waits for this thread. Unless Stop serves the
  // pending call as it waits, neither moves on.
  Engine.Stop(true);
  EXPECT_TRUE(Delivered);
  EXPECT_TRUE(InMain);
  EXPECT_EQ(Events.Terminates, 1);
}

TEST_F(FFmpegLifecycleTest, Run_EndsWithFatalMessage_WhenStageRaisesFatalError) {
  const std::string Dir = test::MakeTempFolder("life_fatal");
  TEventRecorder Events;
  TSteppingEngine Engine;
  Engine.OnStep = [](TSteppingEngine &AEngine) {
    AEngine.FatalError("Error while decoding stream #0:0: Invalid data found");
  };
  Events.Attach(Engine);
  AddWavOutput(Engine, Dir + "/out.wav", true);
  Engine.StartConvert(true);
  // The first step raises: the run ends by itself.
  WaitUntil([&] { return Events.Terminates > 0; });
  // The event can arrive before the worker has finished, so this waits for its end before the
  // final state is read.
  Engine.Stop(true);
  EXPECT_TRUE(Engine.FatalException());
  EXPECT_EQ(Engine.FatalMessage(), "Error while decoding stream #0:0: Invalid data found");
  EXPECT_EQ(Engine.LastErrMsg(), Engine.FatalMessage());
  EXPECT_FALSE(Engine.Converting());
  // Stopping a run that has already failed raises no second event.
  EXPECT_EQ(Events.Terminates, 1);
}

TEST_F(FFmpegLifecycleTest, TerminateHandlerException_IsRecorded_AndLeavesNoThreadBehind) {
  const std::string Dir = test::MakeTempFolder("life_handler_raises");
  TSteppingEngine Engine;
  // The handler runs on the worker, where an exception leaving the thread's function would end the
  // whole process. The engine has to catch it and keep its text as the fatal message.
  Engine.FOnTerminate.Set([](TObject *) { throw Exception("handler failed"); });
  AddWavOutput(Engine, Dir + "/out.wav", true);
  Engine.StartConvert(true);
  Engine.Stop(true);
  EXPECT_TRUE(Engine.Terminated());
  EXPECT_TRUE(Engine.FatalException());
  EXPECT_EQ(Engine.FatalMessage(), "handler failed");
}

// ---- Engines that never started -------------------------------------------------------

TEST_F(FFmpegLifecycleTest, StopWithWaiting_ReturnsAtOnce_WhenNeverStarted) {
  TEventRecorder Events;
  TSteppingEngine Engine;
  Events.Attach(Engine);
  // There is no worker to wait for. Unlike StopTask, Stop on an engine that never started does not
  // terminate it and raises no event.
  Engine.Stop(true);
  EXPECT_EQ(Events.Terminates, 0);
  EXPECT_FALSE(Engine.Terminated());
}

TEST_F(FFmpegLifecycleTest, StopTask_TerminatesOnceOnDeferredThread_WhenNeverStarted) {
  for (bool Wait : {true, false}) {
    TEventRecorder Events;
    {
      TSteppingEngine Engine;
      Events.Attach(Engine);
      Engine.StopTask(Wait);
      Engine.StopTask(Wait); // a second request starts no second termination
      // Only the waiting case can be checked here. Without waiting, the deferred thread may not
      // have raised the event yet.
      if (Wait) {
        EXPECT_EQ(Events.Terminates, 1);
        EXPECT_TRUE(Engine.Terminated());
        EXPECT_NE(Events.TerminateThread, CurrentThreadID());
      }
      // Without waiting the engine goes at once: its destruction waits for
      // the deferred termination still under way.
    }
    // Read after the engine's destructor has returned, the first point at which the count is
    // settled for both values of Wait.
    EXPECT_EQ(Events.Terminates, 1) << Wait;
    EXPECT_EQ(Events.Destroys, 1) << Wait;
  }
}

// ---- Destruction while work is in flight -------------------------------------------

TEST_F(FFmpegLifecycleTest, Destroy_StopsWaitsAndCleansUp_WhenRunIsInFlight) {
  const std::string Dir = test::MakeTempFolder("life_destroy");
  TEventRecorder Events;
  auto Engine = std::make_unique<TSteppingEngine>();
  Events.Attach(*Engine);
  // No header is written, so the file stays at 0 bytes and the cleanup is expected to delete it.
  AddWavOutput(*Engine, Dir + "/out.wav", false);
  Engine->StartConvert(true);
  WaitUntil([&] { return Engine->Steps > 0; });
  // The destructor returns only when the run is over, which is why Order can be read below without
  // its lock.
  Engine.reset();
  // OnDestroy comes first, then the stopped run terminates and is cleaned up
  // (its empty output is gone) before the engine is freed.
  EXPECT_EQ(Events.Order, (std::vector<std::string>{"destroy", "terminate"}));
  EXPECT_FALSE(FileExists(Dir + "/out.wav"));
}

TEST_F(FFmpegLifecycleTest, Destroy_IsSafe_RightAfterStopWithoutWaiting) {
  const std::string Dir = test::MakeTempFolder("life_destroy_stop");
  // Repeated because the stop races with the starting worker: it may arrive before the first step
  // or in the middle of one. Exactly one terminate event is expected either way.
  for (int I = 0; I < 20; ++I) {
    TEventRecorder Events;
    auto Engine = std::make_unique<TSteppingEngine>();
    Events.Attach(*Engine);
    AddWavOutput(*Engine, Dir + "/out.wav", true);
    Engine->StartConvert(true);
    Engine->Stop(false);
    Engine.reset();
    EXPECT_EQ(Events.Terminates, 1);
    EXPECT_EQ(Events.Destroys, 1);
  }
}

// ---- Settings a run may see change ------------------------------------------------------

TEST_F(FFmpegLifecycleTest, SetRateEmulation_ShiftsPauseClockFromCurrentPosition) {
  TSteppingEngine Engine;
  TInputFile &File = Engine.NewInputFile();
  // The file covers the streams at index 0 and 1, which are the two created next.
  File.nb_streams = 2;
  File.ist_index = 0;
  TInputStream &Unknown = Engine.NewInputStream();
  Unknown.dts = NOPTS;
  TInputStream &Known = Engine.NewInputStream();
  Known.dts = 5000000;

  Engine.SetRateEmulation(1);
  // The total goes from 0 to minus the file's position. The stream without a timestamp is passed
  // over, so the position is the other one's 5000000.
  EXPECT_EQ(Engine.TotalPauseTime(), -5000000);
  EXPECT_EQ(File.rate_emu, 1);
  EXPECT_EQ(Engine.Frate_emu, 1);
  Engine.SetRateEmulation(1); // unchanged: nothing
  EXPECT_EQ(Engine.TotalPauseTime(), -5000000);

  Engine.SetRateEmulation(0);
  // Switching emulation off stores the position reached so far in the file.
  EXPECT_EQ(File.last_pts, 5000000);
  EXPECT_EQ(File.rate_emu, 0);
  Known.dts = 7000000;
  Engine.SetRateEmulation(1);
  // The result is minus the new position, not -12000000: the 5000000 from the first switch is not
  // charged a second time.
  EXPECT_EQ(Engine.TotalPauseTime(), -7000000);
}

TEST_F(FFmpegLifecycleTest, SetPostHooks_StoresSetAndMarksChange) {
  TSteppingEngine Engine;
  Engine.SetPostHooks(PostHookSet({phPreview, phBitmap}));
  EXPECT_EQ(Engine.PostHooks(), PostHookSet({phPreview, phBitmap}));
  EXPECT_TRUE(HasPostHook(Engine.PostHooks(), phBitmap));
  EXPECT_FALSE(HasPostHook(Engine.PostHooks(), phHBITMAP));
  EXPECT_TRUE(Engine.PostHooksChanged());
  Engine.SetPostHooks(0);
  EXPECT_EQ(Engine.PostHooks(), 0);
}

TEST_F(FFmpegLifecycleTest, Create_FailsAssertionNamingModule_WhenLibrariesAreNotLoaded) {
  // This unload takes effect because no engine is alive at this point; with one alive it would be
  // refused.
  FFLoader.Unload(EncoderLibraries);
  try {
    TCustomFFmpeg Engine;
    ADD_FAILURE() << "created without libraries";
  } catch (const EAssertionFailed &E) {
    EXPECT_NE(std::string(E.what()).find("FFmpeg.cpp"), std::string::npos) << E.what();
  }
  // Loads the libraries again for whatever runs next in this process.
  test::LoadEngineLibraries();
}

// The tool on this machine uses the same libavcodec as the engine.
TEST_F(FFmpegLifecycleTest, EncoderIdentText_NamesRunningCodecLibrary) {
  const std::string Version = test::RunProcess({"ffmpeg", "-hide_banner", "-version"}).Output;
  const size_t Line = Version.find("libavcodec");
  ASSERT_NE(Line, std::string::npos);
  unsigned Major = 0, Minor = 0, Micro = 0;
  // The tool prints two versions, the one it was built with and, after the slash, the one it runs
  // with. Reading starts behind the slash, and %u skips the padding: " 60. 31.102" gives 60, 31
  // and 102, so the expected text is "Lavc60.31.102".
  ASSERT_EQ(std::sscanf(Version.c_str() + Version.find('/', Line) + 1, " %u. %u.%u", &Major, &Minor,
                        &Micro),
            3);
  EXPECT_EQ(EncoderIdentText(), Format("Lavc%u.%u.%u", Major, Minor, Micro));
}

TEST_F(FFmpegLifecycleTest, Unload_IsRefused_WhileAnEngineLives) {
  // Later counts are compared with this starting value, so uses held elsewhere do not disturb the
  // test.
  const int UsesBefore = TLibraryUse::Count();
  {
    TSteppingEngine Engine;
    EXPECT_EQ(TLibraryUse::Count(), UsesBefore + 1);
    // The refusal raises nothing; it shows only in the libraries still being loaded afterwards.
    FFLoader.Unload(EncoderLibraries);
    EXPECT_TRUE(FFLoader.Loaded(EncoderLibraries));
    // The engine still works with its libraries.
    TPerFileOptions o;
    Engine.InitPerFileOptions(o);
    EXPECT_EQ(
        Engine.ParseFileOptions(o, "-ar 8000", "", "output file", "x.wav", PerFileOutputFlags), 0);
    Engine.FreePerFileOptions(o);
  }
  EXPECT_EQ(TLibraryUse::Count(), UsesBefore);
}

// ---- Many cycles (the AddressSanitizer pass checks for leaks) ---------------------------

TEST_F(FFmpegLifecycleTest, CreateDestroy_LeavesNothing_Over1000Cycles) {
  for (int I = 0; I < 1000; ++I) {
    TSteppingEngine Engine;
    TPerFileOptions o;
    Engine.InitPerFileOptions(o);
    // Even rounds halt on an invalid option and odd rounds do not, so memory is checked on both
    // paths. The result of parsing is ignored, and the options are freed whether or not it
    // succeeded.
    Engine.SetHaltOnInvalidOption(I % 2 == 0);
    Engine.ParseFileOptions(o, "-c:a aac -ar 44100 -attach x.ttf -filter_complex anull -b 64k",
                            "preset=fast", "output file", "x.m4a", PerFileOutputFlags);
    Engine.FreePerFileOptions(o);
  }
}

TEST_F(FFmpegLifecycleTest, StartStop_LeavesNothing_Over200Runs) {
  const std::string Dir = test::MakeTempFolder("life_cycles");
  // A plain int is enough although workers raise it: each engine is destroyed, and its run ended,
  // before the next one is created or the total is read.
  int Terminates = 0;
  for (int I = 0; I < 200; ++I) {
    TSteppingEngine Engine;
    Engine.FOnTerminate.Set([&](TObject *) { ++Terminates; });
    AddWavOutput(Engine, Dir + "/out.wav", true);
    Engine.StartConvert(true);
    // Together with the test on I % 3, six rounds cover all four combinations: round 0 is neither
    // paused nor waited for, 1 is both, 2 is only waited for and 3 is only paused.
    if (I % 2)
      Engine.Pause();
    Engine.Stop(I % 3 != 0); // the destructor waits for the others
  }
  EXPECT_EQ(Terminates, 200);
}

} // namespace
} // namespace ostrelix
