// The encoder component: an ordered list of transcoding tasks described by
// option strings, run one after the other in the caller's thread or up to N
// at once on worker threads, with pause, resume and stop, and the engine's
// callbacks turned into component events that carry the task's index.
//
// Threads: the application's thread (normally the main one) builds the task
// list, starts, pauses, resumes and stops the run and destroys the encoder.
// Each running task's worker thread ("ffenc-task") raises progress, preview,
// hook and stream-probing events and reports its end. OnStart, OnProgress,
// OnPreviewBitmap, OnBeforeFindStreamInfo and OnTerminate run in the main
// thread when TriggerEventInMainThread is on (the raising thread waits), else
// in the raising thread; the hooks always run in the task's worker, the
// tasks' hooks in parallel (handlers must be thread-safe). With delivery in
// the raising thread, OnProgress, OnPreviewBitmap and OnBeforeFindStreamInfo
// still run one call at a time across tasks. Terminate events of threaded
// runs are delivered by the encoder's delivery thread ("ffenc-deliver") in
// termination order, the final one (TaskIndex -1) last. No lock of the
// encoder is held while a handler runs; an exception from a handler is
// logged ("Error occurs OnProgress event: ...") and the run goes on.
//
// Control calls from inside the encoder's own handlers and hooks (any
// thread):
// - Stop(true) returns once the stop is asked, without waiting: the handler
//   itself (or the worker it holds up) may be what it would wait for. The
//   end comes with OnTerminate. Stop(false), Pause and Resume act as usual.
// - Setting any event (nullptr included) works; the running call finishes
//   and no later call of the old handler starts.
// - ClearTasks is refused ("Cannot ClearTasks while working.", logged as the
//   handler's failure) until the run is done, and also from a per-task
//   OnTerminate, whose delivery holds its task; from the final OnTerminate
//   (TaskIndex -1) it works, and a new Start may follow.
// - Destroying the encoder is supported from OnTerminate (the final one or a
//   task's) of a threaded run: the remaining tasks are stopped and freed, the
//   delivery under way ends after the handler without touching the encoder.
//   From other handlers and hooks, and from any handler of a Start(0) run,
//   destroying it is not supported (the raising worker still uses it).
//
// A task is freed with AutoReleaseTask right after its OnTerminate, before
// the next terminate delivery starts; the final event comes after every
// task's delivery. ClearTasks and the destructor return only when no
// delivery holds a task any more.
//
// Implementation by concern: FFEncode.cpp (tasks, the task list, building
// operations, properties), FFEncodeRun.cpp (run control, event dispatch,
// terminate deliveries, filter commands).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../decoder/FFDecode.h"
#include "../foundation/FFBaseComponent.h"
#include "../platform/Events.h"
#include "../platform/Streams.h"
#include "../transcoder/FFmpeg.h"

namespace ostrelix {

// ---- Records the application passes and receives ----

struct TInputOptions {
  std::string FileName; // taken from the file-name argument when empty
  std::string Options;
  std::string Presets;
  int32_t Tag = 0;
  void *Data = nullptr;
};
using PInputOptions = const TInputOptions *;

struct TOutputOptions {
  std::string FileName; // taken from the file-name argument when empty
  std::string Options;
  std::string Presets;
  bool AudioInputHook = false;
  bool AudioOutputHook = false;
  bool VideoInputHook = false;
  bool VideoOutputHook = false;
  int32_t VideoHookBitsPixel = 32;
  bool FrameInputHook = false;
  bool FrameOutputHook = false;
  int32_t Tag = 0;
  void *Data = nullptr;
};
using POutputOptions = const TOutputOptions *;

struct TProgressInfo {
  int32_t TaskIndex = 0;
  int32_t FileIndex = -1;      // a report covers all outputs
  int32_t FrameNumber = -1;    // frames of the first video output stream; -1 without
  int32_t FPS = -1;            // -1 without video
  float Quality = -1;          // -1 for stream copy
  float BitRate = -1;          // kbit/s, -1 when unknown
  int64_t CurrentSize = 0;     // bytes of the first output file, 0 when unknown
  int64_t CurrentDuration = 0; // microseconds written; NOPTS + 1 while unknown
  int64_t TotalDuration = -1;  // microseconds, -1 when unknown
};

struct TPreviewInfo {
  int32_t TaskIndex = 0;
  TBitmap *Bitmap = nullptr;
  int32_t FrameNumber = 0;
  int64_t PTS = 0; // microseconds
};

struct THookInfo {
  int32_t TaskIndex = 0;
  TBitmap *Bitmap = nullptr; // the frame; valid during the call only
  int32_t FrameNumber = 0;
  int64_t PTS = 0;       // microseconds
  bool Update = true;    // write the bitmap back into the frame
  bool StopHook = false; // do not call this hook again in this run
};

struct TFrameHookInfo {
  int32_t TaskIndex = 0;
  int32_t FrameNumber = 0;
  TAVPicture *Picture = nullptr; // a private copy of the frame's planes
  AVPixelFormat PixFmt = AV_PIX_FMT_NONE;
  int32_t Width = 0;
  int32_t Height = 0;
  int64_t PTS = 0; // microseconds
};

struct TTerminateInfo {
  int32_t TaskIndex = 0; // -1 for the final event after all tasks
  bool Finished = false;
  bool Exception = false;
  std::string ExceptionMsg;
};

// ---- Events; Sender is the encoder unless stated ----

using TEncAudioHookEvent =
    std::function<void(TObject *Sender, int ATaskIndex, int64_t APTS, AVFrame *AFrame, int ASize,
                       int ASampleRate, int AChannels, AVSampleFormat ASampleFormat)>;
using TEncVideoHookEvent = std::function<void(TObject *Sender, THookInfo *AHookInfo)>;
using TEncFrameHookEvent = std::function<void(TObject *Sender, TFrameHookInfo *AHookInfo)>;
using TEncPreviewBitmapEvent =
    std::function<void(TObject *Sender, const TPreviewInfo &APreviewInfo)>;
using TEncProgressEvent = std::function<void(TObject *Sender, TProgressInfo *AProgressInfo)>;
using TStartEvent = std::function<void(TObject *Sender, int ATaskIndex)>;
using TTerminateEvent = std::function<void(TObject *Sender, const TTerminateInfo &ATerminateInfo)>;
// TBeforeFindStreamInfoEvent (FFDecode.h): Sender is the task.

class TCustomEncoder;

// One task: an engine with a decoder per opened input and copies of the
// option records it was given. Built in the application's thread; run by
// its worker (or the caller of a thread-less start).
class TFFmpeg : public TCustomFFmpeg {
public:
  explicit TFFmpeg(TCustomEncoder *AParent);
  ~TFFmpeg() override;
  std::string ClassName() const override { return "TFFmpeg"; }

  // Each grows its array to AFileIndex + 1 when needed.
  TFFDecoder *GetDecoder(int AFileIndex);
  TInputOptions &GetInputOptions(int AFileIndex);
  void SetInputOptions(int AFileIndex, const TInputOptions &AValue);
  TOutputOptions &GetOutputOptions(int AFileIndex);
  void SetOutputOptions(int AFileIndex, const TOutputOptions &AValue);
  TFFDecoder *Decoders(int AFileIndex) { return GetDecoder(AFileIndex); }
  int InputCount() const { return Fnb_input_files(); }
  TCustomEncoder *Parent() const { return FParent; }
  // The task's slot in its encoder's list during a run (stable while the
  // encoder works: the list cannot be reordered then).
  int TaskIndex() const { return FTaskIndex; }
  int StageTaskIndex() const override { return FTaskIndex; }

  void SetLastErrMsg(const std::string &AText) { FLastErrMsg = AText; }
  void SetPreviewAudio(bool AValue) { FPreviewAudio = AValue; }
  void ClearLastErrMsg() { FLastErrMsg.clear(); }
  // The decoders borrow the inputs' format contexts: they let go before the
  // engine frees them.
  void DetachDecoders();

private:
  friend class TCustomEncoder;
  TCustomEncoder *FParent;
  std::atomic<int> FTaskIndex{-1};
  std::vector<std::unique_ptr<TFFDecoder>> FDecoders;
  std::vector<std::unique_ptr<TInputOptions>> FInputOptions;
  std::vector<std::unique_ptr<TOutputOptions>> FOutputOptions;
};

// The task list: slots that may become empty (a released task) and keep
// their places. The list owns its tasks. Any thread; every access goes
// through FLock, and a task handed out is shared so that a release in a
// delivery thread cannot free it under a caller.
class TFFmpegList {
public:
  TFFmpegList() = default;
  ~TFFmpegList() { Clear(); }
  TFFmpegList(const TFFmpegList &) = delete;
  TFFmpegList &operator=(const TFFmpegList &) = delete;

  int Add(std::shared_ptr<TFFmpeg> ATask);
  void Clear();
  void Delete(int AIndex);
  // Empties ATask's slot (the slot stays); the task goes with its last holder.
  void Release(const TFFmpeg *ATask);
  void Exchange(int AIndex1, int AIndex2);
  std::shared_ptr<TFFmpeg> Get(int AIndex) const;
  std::shared_ptr<TFFmpeg> Find(const TFFmpeg *ATask) const;
  int IndexOf(const TFFmpeg *ATask) const;
  int Count() const;
  // The non-empty slots, in order.
  std::vector<std::shared_ptr<TFFmpeg>> Tasks() const;

  // Broadcasts to every task.
  void Pause();
  void Resume();
  void StopTask(bool AWaitForStop);
  void SetPreviewAudio(bool AValue);
  void SetPostHook(TPostHook AHook, bool AValue);
  void SetPreviewInterval(int64_t AMicroseconds);
  void SetReportInterval(int64_t AMicroseconds);
  void SetReadTimeout(int32_t AValue);
  void SetWriteTimeout(int32_t AValue);
  void SetRateEmulation(int32_t AValue);
  bool AnyRateEmulation() const;

private:
  mutable std::mutex FLock;
  std::vector<std::shared_ptr<TFFmpeg>> FList;
};

class TCustomEncoder;

// The terminate deliveries of one encoder: a queue served by one delivery
// thread at a time. Shared between the encoder and that thread, so that a
// handler may destroy the encoder while its own delivery is under way; the
// thread then ends without touching the encoder again. Every field is
// guarded by Lock (a leaf: no handler runs under it, no other lock is taken
// under it but the task list's).
struct TTerminateDeliveries {
  struct TItem {
    TTerminateInfo Info;
    std::shared_ptr<TFFmpeg> Task; // null for the final event
  };
  std::mutex Lock;
  std::condition_variable Changed;
  std::deque<TItem> Pending;
  TCustomEncoder *Owner = nullptr; // null once the encoder has gone
  bool ThreadRunning = false;
  TThreadID Thread = 0;     // the delivery thread while it runs
  bool HoldsTask = false;   // the delivery under way holds its task
};

// Serves the deliveries until none is pending, then frees itself. The
// encoder waits for it (unless a handler running in it or holding it up
// destroys the encoder).
class TEncDeliveryThread : public TThread {
public:
  explicit TEncDeliveryThread(std::shared_ptr<TTerminateDeliveries> ADeliveries);

protected:
  void Execute() override;

private:
  std::shared_ptr<TTerminateDeliveries> FDeliveries;
};

class TCustomEncoder : public TFFBaseComponent {
public:
  explicit TCustomEncoder(TComponent *AOwner = nullptr);
  // Detaches the events, stops every task with waiting, waits for the
  // pending terminate deliveries, then frees the tasks.
  ~TCustomEncoder() override;
  std::string ClassName() const override { return "TCustomEncoder"; }

  // ---- Libraries ----
  bool AVLibLoaded() const;
  bool LoadAVLib(const std::string &APath);
  void UnloadAVLib();

  // ---- Building the task list (application thread; refused while working) ----
  int AddTask(const std::string &AFileName, PInputOptions AOptions);
  int AddTask(const std::string &AFileName, const std::string &AOptions = std::string(),
              const std::string &APresets = std::string());
  int AddTask(TStream *AStream, const std::string &APrivateData, PInputOptions AOptions);
  int AddTask(TStream *AStream, const std::string &APrivateData, const std::string &AOptions,
              const std::string &APresets = std::string());
  int AddInput(int ATaskIndex, const std::string &AFileName, PInputOptions AOptions);
  int AddInput(int ATaskIndex, const std::string &AFileName,
               const std::string &AOptions = std::string(),
               const std::string &APresets = std::string());
  int AddInput(int ATaskIndex, TStream *AStream, const std::string &APrivateData,
               PInputOptions AOptions);
  int AddInput(int ATaskIndex, TStream *AStream, const std::string &APrivateData,
               const std::string &AOptions, const std::string &APresets = std::string());
  int SetOutput(int ATaskIndex, const std::string &AFileName, POutputOptions AOptions);
  int SetOutput(int ATaskIndex, const std::string &AFileName,
                const std::string &AOptions = std::string(),
                const std::string &APresets = std::string());
  int SetOutput(int ATaskIndex, TStream *AStream, const std::string &APrivateData,
                POutputOptions AOptions);
  int SetOutput(int ATaskIndex, TStream *AStream, const std::string &APrivateData,
                const std::string &AOptions, const std::string &APresets = std::string());
  // Frees every task once no terminate delivery holds one any more. Refused
  // while working and not terminated, and from inside a per-task
  // OnTerminate ("Cannot ClearTasks while working.").
  void ClearTasks();
  void RemoveTask(int ATaskIndex);
  void Exchange(int ATaskIndex1, int ATaskIndex2);
  int GetTaskIndex(const TFFmpeg *AFFmpeg) const { return FFFmpegList.IndexOf(AFFmpeg); }
  bool InitTask(int ATaskIndex);

  // ---- Run control (FFEncodeRun.cpp) ----
  void Start(int AThreadCount);
  void Pause();
  void Resume();
  // With AWaitForStop returns when every task has stopped, except from
  // inside one of this encoder's handlers or hooks: there it returns once
  // the stop is asked (see the head of this file).
  void Stop(bool AWaitForStop);
  bool SendFilterCommand(int ATaskIndex, const std::string &ATarget, const std::string &ACmd,
                         const std::string &AArg, int AFlags);
  bool QueueFilterCommand(int ATaskIndex, const std::string &ATarget, const std::string &ACmd,
                          const std::string &AArg, int AFlags, double APTS);

  // ---- Properties ----
  std::string LastErrMsg() const;
  void *UserData() const { return FData; }
  void SetUserData(void *AValue) { FData = AValue; }
  bool AutoReleaseTask() const { return FAutoReleaseTask; }
  void SetAutoReleaseTask(bool AValue) { FAutoReleaseTask = AValue; }
  bool HaltOnInvalidOption() const { return FHaltOnInvalidOption; }
  void SetHaltOnInvalidOption(bool AValue) { FHaltOnInvalidOption = AValue; }
  bool PreviewAudio() const { return FPreviewAudio; }
  void SetPreviewAudio(bool AValue);
  bool PreviewVideo() const { return FPreviewVideo; }
  void SetPreviewVideo(bool AValue);
  bool PreviewBitmap() const { return FPreviewBitmap; }
  void SetPreviewBitmap(bool AValue);
  int PreviewInterval() const { return FPreviewInterval; }
  void SetPreviewInterval(int AValue);
  int ProgressInterval() const { return FProgressInterval; }
  void SetProgressInterval(int AValue);
  TThreadPriority ThreadPriority() const { return FThreadPriority; }
  void SetThreadPriority(TThreadPriority AValue) { FThreadPriority = AValue; }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool AValue) { FTriggerEventInMainThread = AValue; }
  bool EventsInMainThread() const override { return FTriggerEventInMainThread; }
  void SetReadTimeout(int32_t AValue) override;
  void SetWriteTimeout(int32_t AValue) override;
  bool FrameRateEmulation() const { return FFFmpegList.AnyRateEmulation(); }
  void SetFrameRateEmulation(bool AValue) { FFFmpegList.SetRateEmulation(AValue ? 1 : 0); }

  TFFDecoder *Decoder() const { return FDecoder.get(); }
  int TasksCount() const { return FFFmpegList.Count(); }
  bool Terminated() const { return FTerminated; }
  bool Working() const { return FWorking; }
  bool Paused() const { return FPaused; }
  // Null for an empty slot or a bad index.
  TFFmpeg *FFmpegs(int AIndex) const { return FFFmpegList.Get(AIndex).get(); }
  TFFDecoder *Decoders(int ATaskIndex, int AFileIndex) const;
  int InputCount(int ATaskIndex) const; // -1 for an empty slot
  AVFormatContext *InputFiles(int ATaskIndex, int AFileIndex) const;
  AVFormatContext *OutputFiles(int ATaskIndex, int AFileIndex) const;
  TInputOptions InputOptions(int ATaskIndex, int AFileIndex) const;
  TOutputOptions OutputOptions(int ATaskIndex, int AFileIndex) const;

  // ---- Events (set from the application's thread; detaching waits for a
  // call in flight) ----
  TEncAudioHookEvent OnAudioInputHook() const { return FOnInputAudioHook.Get(); }
  void SetOnAudioInputHook(TEncAudioHookEvent A) { FOnInputAudioHook.Set(std::move(A)); }
  TEncAudioHookEvent OnAudioOutputHook() const { return FOnOutputAudioHook.Get(); }
  void SetOnAudioOutputHook(TEncAudioHookEvent A) { FOnOutputAudioHook.Set(std::move(A)); }
  TBeforeFindStreamInfoEvent OnBeforeFindStreamInfo() const {
    return FOnBeforeFindStreamInfo.Get();
  }
  void SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent A) {
    FOnBeforeFindStreamInfo.Set(std::move(A));
  }
  TEncVideoHookEvent OnVideoInputHook() const { return FOnInputVideoHook.Get(); }
  void SetOnVideoInputHook(TEncVideoHookEvent A) { FOnInputVideoHook.Set(std::move(A)); }
  TEncVideoHookEvent OnVideoOutputHook() const { return FOnOutputVideoHook.Get(); }
  void SetOnVideoOutputHook(TEncVideoHookEvent A) { FOnOutputVideoHook.Set(std::move(A)); }
  TEncFrameHookEvent OnFrameInputHook() const { return FOnInputFrameHook.Get(); }
  void SetOnFrameInputHook(TEncFrameHookEvent A) { FOnInputFrameHook.Set(std::move(A)); }
  TEncFrameHookEvent OnFrameOutputHook() const { return FOnOutputFrameHook.Get(); }
  void SetOnFrameOutputHook(TEncFrameHookEvent A) { FOnOutputFrameHook.Set(std::move(A)); }
  TEncPreviewBitmapEvent OnPreviewBitmap() const { return FOnPreviewBitmap.Get(); }
  void SetOnPreviewBitmap(TEncPreviewBitmapEvent A) { FOnPreviewBitmap.Set(std::move(A)); }
  TEncProgressEvent OnProgress() const { return FOnProgress.Get(); }
  void SetOnProgress(TEncProgressEvent A) { FOnProgress.Set(std::move(A)); }
  TStartEvent OnStart() const { return FOnStart.Get(); }
  void SetOnStart(TStartEvent A) { FOnStart.Set(std::move(A)); }
  TTerminateEvent OnTerminate() const { return FOnTerminate.Get(); }
  void SetOnTerminate(TTerminateEvent A) { FOnTerminate.Set(std::move(A)); }

protected:
  // Detaches the events, stops the tasks with waiting, waits for the
  // terminate deliveries and frees the tasks; idempotent. The workers call
  // the virtual dispatchers: a class that derives from this one calls it
  // first in its own destructor, before its part of the object goes.
  void ShutDown();

  // ---- Dispatchers, installed on each task (the task's running thread) ----
  virtual void DoInputVideoHook(TObject *Sender, TBitmap *ABitmap, int AFrameNumber, int64_t APTS,
                                bool &AUpdate, bool &AStopHook);
  virtual void DoOutputVideoHook(TObject *Sender, TBitmap *ABitmap, int AFrameNumber, int64_t APTS,
                                 bool &AUpdate, bool &AStopHook);
  virtual void DoInputFrameHook(TObject *Sender, TAVPicture *APicture, AVPixelFormat APixFmt,
                                int AFrameNumber, int AWidth, int AHeight, int64_t APTS);
  virtual void DoOutputFrameHook(TObject *Sender, TAVPicture *APicture, AVPixelFormat APixFmt,
                                 int AFrameNumber, int AWidth, int AHeight, int64_t APTS);
  virtual void DoPreviewBitmap(TObject *Sender, TBitmap *ABitmap, int AFrameNumber, int64_t APTS);
  virtual void DoProgress(TObject *Sender, int AFileIndex, int AFrameNumber, int AFPS,
                          float AQuality, float ABitRate, int64_t ACurrentSize,
                          int64_t ACurrentDuration, int64_t ATotalDuration);
  virtual void DoTaskTerminate(TObject *Sender);
  void DoInputAudioHook(TObject *Sender, int64_t APTS, AVFrame *AFrame, int ASize, int ASampleRate,
                        int AChannels, AVSampleFormat ASampleFormat);
  void DoOutputAudioHook(TObject *Sender, int64_t APTS, AVFrame *AFrame, int ASize, int ASampleRate,
                         int AChannels, AVSampleFormat ASampleFormat);
  void DoBeforeFindStreamInfo(TObject *Sender, AVFormatContext *AFormatContext);

private:
  friend class TEncDeliveryThread;

  // ---- Building (FFEncode.cpp) ----
  void CheckNotWorking(const char *AOperation) const;
  // A fresh task with the encoder's settings and dispatchers.
  std::shared_ptr<TFFmpeg> NewTask();
  // Steps 4 to 6 of adding an input to ATask: the new input's index or a
  // negative code with the task's text.
  int OpenTaskInput(TFFmpeg &ATask, const std::string &AFileName, PInputOptions AOptions);
  int OpenTaskOutput(TFFmpeg &ATask, const std::string &AFileName, POutputOptions AOptions);
  void InstallHookDispatchers(TFFmpeg &ATask, const TOutputOptions &AOptions);
  // The task at ATaskIndex, or null with "The task #%d had been released."
  std::shared_ptr<TFFmpeg> LiveTask(int ATaskIndex);
  void SetLastErrMsg(const std::string &AText);
  void Log(TLogLevel ALevel, const std::string &AText);

  // ---- Running (FFEncodeRun.cpp) ----
  // The next pending task, counted as started (OnStart not yet called);
  // empty slots on the way count as done. Null when none is pending.
  // AFinal is set when the run ends on the way (empty slots at the end).
  std::shared_ptr<TFFmpeg> TakeNextLocked(bool &AFinal, uint64_t &AStartTicket);
  // A run in the caller's thread delivers OnTerminate there, directly.
  bool DeliversDirectlyLocked() const;
  // With AFinal: queues the final event, or sets ADirectFinal for the caller
  // to raise it once FTerminateLock is left.
  void QueueOrKeepFinalLocked(bool AFinal, bool &ADirectFinal);
  static TTerminateInfo FinalTerminateInfo();
  // Raises OnStart for ATask and starts it (on its worker in thread mode),
  // in the order the tasks were taken: AStartTicket is the one TakeNextLocked
  // gave. Called without FTerminateLock.
  void StartTask(const std::shared_ptr<TFFmpeg> &ATask, uint64_t AStartTicket);
  void PassStartTurn();
  // Sets Terminated; the final OnTerminate is then ready to be delivered
  // (AFinal true) once FTerminateLock is left.
  void FinishRunLocked(bool &AFinal);
  // Hands AInfo to the delivery thread; it runs after every delivery queued
  // before it. ATask (null for the final event) is released after the
  // delivery when AutoReleaseTask is set, and freed before the next starts.
  void QueueTerminateDelivery(const TTerminateInfo &AInfo, std::shared_ptr<TFFmpeg> ATask);
  // Waits until no delivery is pending or under way (with ATasksOnly: none
  // that holds a task). False when the calling thread runs such a delivery
  // or holds it up, so that waiting could never end.
  bool WaitForDeliveries(bool ATasksOnly);
  void CloseEvents();
  // One dispatcher per hook kind, for the input and the output slot.
  template <typename TSlot>
  void RunAudioHook(TSlot &ASlot, TObject *Sender, int64_t APTS, AVFrame *AFrame, int ASize,
                    int ASampleRate, int AChannels, AVSampleFormat ASampleFormat);
  template <typename TSlot>
  void RunVideoHook(TSlot &ASlot, TObject *Sender, TBitmap *ABitmap, int AFrameNumber, int64_t APTS,
                    bool &AUpdate, bool &AStopHook);
  template <typename TSlot>
  void RunFrameHook(TSlot &ASlot, TObject *Sender, TAVPicture *APicture, AVPixelFormat APixFmt,
                    int AFrameNumber, int AWidth, int AHeight, int64_t APTS);

  // ---- Settings: written by the application's thread, read by workers ----
  void *FData = nullptr;
  std::atomic<bool> FAutoReleaseTask{false};
  bool FHaltOnInvalidOption = true;
  bool FPreviewAudio = false;
  bool FPreviewVideo = false;
  bool FPreviewBitmap = false;
  int FPreviewInterval = 100;
  int FProgressInterval = 500;
  TThreadPriority FThreadPriority = tpNormal;
  std::atomic<bool> FTriggerEventInMainThread{true};

  // Written by the application's thread and by delivery threads.
  mutable std::mutex FErrLock;
  std::string FLastErrMsg;

  // ---- Run state, guarded by FTerminateLock (never held while a handler
  // runs or while a task starts) ----
  TCriticalSection FTerminateLock;
  int FCompleteTasks = 0;
  int FCurrentTask = -1;
  int FPendingTasks = 0;
  std::atomic<bool> FTerminated{false};
  bool FThreadMode = false;
  std::atomic<bool> FWorking{false};
  std::atomic<bool> FPaused{false};

  // Start turns: tasks taken in list order raise OnStart and start in that
  // order, also when different threads start them (FStartLock is a leaf,
  // taken after FTerminateLock; no handler runs under it).
  std::mutex FStartLock;
  std::condition_variable FStartTurn;
  uint64_t FNextStartTicket = 0; // guarded by FTerminateLock
  uint64_t FStartedTicket = 0;   // tasks with a lower ticket have started; FStartLock

  // Terminate deliveries (TTerminateDeliveries::Lock is taken after
  // FTerminateLock, never the other way).
  const std::shared_ptr<TTerminateDeliveries> FDeliveries =
      std::make_shared<TTerminateDeliveries>();

  std::unique_ptr<TFFDecoder> FDecoder;
  TFFmpegList FFFmpegList;

  // Hooks run in the raising worker, in parallel across tasks; the other
  // events follow TriggerEventInMainThread, the per-run reports one at a
  // time across tasks.
  using TAudioHookSlot =
      TEventSlot<void(TObject *, int, int64_t, AVFrame *, int, int, int, AVSampleFormat)>;
  TAudioHookSlot FOnInputAudioHook{this, "OnAudioInputHook", TEventThread::Raiser};
  TAudioHookSlot FOnOutputAudioHook{this, "OnAudioOutputHook", TEventThread::Raiser};
  TEventSlot<void(TObject *, AVFormatContext *)> FOnBeforeFindStreamInfo{
      this, "OnBeforeFindStreamInfo", TEventThread::Owner, true};
  // Both video hooks fail as "Error occurs VideoHook event: ...".
  TEventSlot<void(TObject *, THookInfo *)> FOnInputVideoHook{this, "VideoHook",
                                                              TEventThread::Raiser};
  TEventSlot<void(TObject *, THookInfo *)> FOnOutputVideoHook{this, "VideoHook",
                                                               TEventThread::Raiser};
  TEventSlot<void(TObject *, TFrameHookInfo *)> FOnInputFrameHook{this, "OnFrameInputHook",
                                                                   TEventThread::Raiser};
  TEventSlot<void(TObject *, TFrameHookInfo *)> FOnOutputFrameHook{this, "OnFrameOutputHook",
                                                                    TEventThread::Raiser};
  TEventSlot<void(TObject *, const TPreviewInfo &)> FOnPreviewBitmap{
      this, "OnPreviewBitmap", TEventThread::Owner, true};
  TEventSlot<void(TObject *, TProgressInfo *)> FOnProgress{this, "OnProgress",
                                                           TEventThread::Owner, true};
  TEventSlot<void(TObject *, int)> FOnStart{this, "OnStart"};
  TEventSlot<void(TObject *, const TTerminateInfo &)> FOnTerminate{this, "OnTerminate"};
};

// The component placed on forms; its published properties and events are
// those of TCustomEncoder.
class TFFEncoder : public TCustomEncoder {
public:
  explicit TFFEncoder(TComponent *AOwner = nullptr) : TCustomEncoder(AOwner) {}
  ~TFFEncoder() override { ShutDown(); }
  std::string ClassName() const override { return "TFFEncoder"; }
};

} // namespace ostrelix
