// The encoder component: an ordered list of transcoding tasks described by
// option strings, run one after the other in the caller's thread or up to N
// at once on worker threads, with pause, resume and stop, and the engine's
// callbacks turned into component events that carry the task's index.
//
// Threads: the application's thread (normally the main one) builds the task
// list, starts, pauses, resumes and stops the run and destroys the encoder.
// Each running task's worker thread ("ffenc-task") raises progress, preview,
// hook and stream-probing events and reports its end; progress, preview and
// probing reach the application in the main thread (CallInMainThread) unless
// TriggerEventInMainThread is off, hooks always in the worker. Terminate
// events of threaded runs are delivered by short-lived delivery threads
// ("ffenc-deliver") in termination order, the final one (TaskIndex -1) last.
//
// Implementation by concern: FFEncode.cpp (tasks, the task list, building
// operations, properties), FFEncodeRun.cpp (run control, event dispatch,
// terminate deliveries, filter commands).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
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

// Delivers one OnTerminate of a threaded run (or of a task that ends while
// the encoder does not work), so that the task's worker never waits for the
// application. Owned by the encoder, which joins it before it goes.
class TEncTerminateThread : public TThread {
public:
  TEncTerminateThread(TCustomEncoder *AOwner, uint64_t ATicket, TTerminateInfo AInfo,
                      std::shared_ptr<TFFmpeg> ATask);
  ~TEncTerminateThread() override { TerminateAndWait(); }

protected:
  void Execute() override;

private:
  TCustomEncoder *FOwner;
  uint64_t FTicket;
  TTerminateInfo FInfo;
  std::shared_ptr<TFFmpeg> FTask;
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
  void ClearTasks();
  void RemoveTask(int ATaskIndex);
  void Exchange(int ATaskIndex1, int ATaskIndex2);
  int GetTaskIndex(const TFFmpeg *AFFmpeg) const { return FFFmpegList.IndexOf(AFFmpeg); }
  bool InitTask(int ATaskIndex);

  // ---- Run control (FFEncodeRun.cpp) ----
  void Start(int AThreadCount);
  void Pause();
  void Resume();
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
  friend class TEncTerminateThread;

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
  std::shared_ptr<TFFmpeg> TakeNextLocked();
  // Thread mode: takes the next task and starts it on its worker.
  bool StartNextLocked();
  void FinishRunLocked();
  // Runs AProc in the main thread when TriggerEventInMainThread, else here.
  void Deliver(const std::function<void()> &AProc);
  // Hands ATerminateInfo to a delivery thread; it runs after every delivery
  // queued before it.
  // ATask (null for the final event) is released after the delivery when
  // AutoReleaseTask is set.
  void QueueTerminateDelivery(const TTerminateInfo &AInfo, std::shared_ptr<TFFmpeg> ATask);
  // Delivery-thread side: waits for the turn of ATicket, delivers, releases
  // the task when asked, and passes the turn on.
  void RunTerminateDelivery(uint64_t ATicket, const TTerminateInfo &AInfo, const TFFmpeg *ATask);
  // Joins delivery threads that have ended; with AAll waits for every one.
  void ReapDeliveryThreads(bool AAll);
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

  // ---- Event records, each guarded by its family's lock (held while the
  // record is filled and the event runs; may be held while the main thread
  // runs the handler) ----
  TCriticalSection FAudioHookLock;
  TCriticalSection FPreviewLock;
  TCriticalSection FProgressLock;
  TCriticalSection FTerminateLock;
  TCriticalSection FVideoHookLock;
  TCriticalSection FFrameHookLock;
  TCriticalSection FFindStreamLock;
  TProgressInfo FProgressInfo;
  TPreviewInfo FPreviewInfo;
  THookInfo FVideoHookInfo;
  TFrameHookInfo FFrameHookInfo;
  TObject *FSender = nullptr;
  AVFormatContext *FAVFormatContext = nullptr;

  // ---- Run state, guarded by FTerminateLock (Start holds it while it
  // starts tasks; terminations take it) ----
  int FCompleteTasks = 0;
  int FCurrentTask = -1;
  int FPendingTasks = 0;
  std::atomic<bool> FTerminated{false};
  bool FThreadMode = false;
  std::atomic<bool> FWorking{false};
  std::atomic<bool> FPaused{false};

  // ---- Terminate deliveries, guarded by FDeliveryLock (taken after
  // FTerminateLock, never the other way) ----
  std::mutex FDeliveryLock;
  std::condition_variable FDeliveryTurn;
  uint64_t FNextTicket = 0;      // the ticket of the next delivery queued
  uint64_t FDeliveredTicket = 0; // deliveries with a lower ticket have ended
  std::list<std::unique_ptr<TEncTerminateThread>> FDeliveryThreads;

  std::unique_ptr<TFFDecoder> FDecoder;
  TFFmpegList FFFmpegList;

  TEventSlot<void(TObject *, int, int64_t, AVFrame *, int, int, int, AVSampleFormat)>
      FOnInputAudioHook;
  TEventSlot<void(TObject *, int, int64_t, AVFrame *, int, int, int, AVSampleFormat)>
      FOnOutputAudioHook;
  TEventSlot<void(TObject *, AVFormatContext *)> FOnBeforeFindStreamInfo;
  TEventSlot<void(TObject *, THookInfo *)> FOnInputVideoHook;
  TEventSlot<void(TObject *, THookInfo *)> FOnOutputVideoHook;
  TEventSlot<void(TObject *, TFrameHookInfo *)> FOnInputFrameHook;
  TEventSlot<void(TObject *, TFrameHookInfo *)> FOnOutputFrameHook;
  TEventSlot<void(TObject *, const TPreviewInfo &)> FOnPreviewBitmap;
  TEventSlot<void(TObject *, TProgressInfo *)> FOnProgress;
  TEventSlot<void(TObject *, int)> FOnStart;
  TEventSlot<void(TObject *, const TTerminateInfo &)> FOnTerminate;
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
