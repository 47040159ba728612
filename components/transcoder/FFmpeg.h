// The transcoding engine: one run from the inputs to the outputs of an option
// context, on a worker thread ("ffenc-task") or in the caller's thread, with
// pause, resume, stop, deferred termination and cleanup. The stages of a run
// (initialisation, demuxing and decoding, filtering, encoding and muxing,
// progress and hooks) are the protected stage methods below; each lives in
// its own FFmpeg*.cpp file. A stage's own per-run state is a struct in its
// header (TDecodeState, TFilterGraphRunState, TEncodeState, TMuxState) held
// here once; the run, its records and what stages share stay here, each
// shared field naming who writes it. The demuxer keeps its state in the
// input records. Other threads' commands wait in a TCommandQueue.
//
// Threads: the application thread configures the engine and calls
// StartConvert, Stop, StopTask, Pause, Resume and the property getters; the
// thread that runs the conversion (the worker, or the caller of a thread-less
// StartConvert) owns the records, contexts and converters from StartConvert
// to DoTerminate; a deferred-termination thread ("ffenc-term") runs
// DoTerminate for an engine stopped before it started. FBroken, FSuspended,
// FConverting, FTerminated, FFinished, the pause clock and the time-outs are
// atomics read across these threads; FStopEvent, FTermEvent and FSuspender
// carry the hand-overs. FHookLock guards the post-hook set and its context.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../platform/Events.h"
#include "../platform/Graphics.h"
#include "../platform/Streams.h"
#include "../platform/SyncObjs.h"
#include "../platform/Threads.h"
#include "../utilities/CircularBuffer.h"
#include "../encoder/Previewer.h"
#include "../encoder/WavePlay.h"
#include "FFmpegCommands.h"
#include "FFmpegDecode.h"
#include "FFmpegEncode.h"
#include "FFmpegFilterConfig.h"
#include "FFmpegMux.h"
#include "FFmpegOpt.h"

namespace ostrelix {

enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// Output-side hooks: show frames in the preview window, deliver them as a
// bitmap, deliver a bitmap handle.
enum TPostHook { phPreview, phBitmap, phHBITMAP };
// A set of TPostHook, bit n for the member with ordinal n.
using TPostHooks = uint8_t;
constexpr TPostHooks PostHookSet(std::initializer_list<TPostHook> AItems) {
  TPostHooks Set = 0;
  for (TPostHook H : AItems)
    Set = static_cast<TPostHooks>(Set | (1u << H));
  return Set;
}
constexpr bool HasPostHook(TPostHooks ASet, TPostHook AHook) {
  return (ASet >> AHook) & 1u;
}

// The format the audio preview's wave player was opened with.
struct TAudioParam {
  int32_t freq = 0;
  int32_t channels = 0;
  int64_t channel_layout = 0;
  AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
};

// The output-side hook state: the converter, the preview window (created on
// demand by the preview stage) and the preview clock. Guarded by FHookLock;
// during a run the converter is the running thread's (its depth is set
// before the run). The running thread paints through a copy of Previewer
// taken under the lock, so the window may be switched off meanwhile; its
// last holder frees it, never under FHookLock.
struct TPostHookContext {
  std::unique_ptr<TFormatConverter> Converter;
  std::shared_ptr<TPreviewer> Previewer;
  int64_t preview_last_time = 0;
  int64_t preview_cur_time = 0;
  // Frees the preview window and zeroes both times.
  void Reset() {
    Previewer.reset();
    preview_last_time = 0;
    preview_cur_time = 0;
  }
};

// Engine events; Sender is the engine.
using TFFAudioHookEvent =
    std::function<void(TObject *Sender, int64_t APTS, AVFrame *AFrame, int ASize, int ASampleRate,
                       int AChannels, AVSampleFormat ASampleFormat)>;
using TFFVideoHookEvent = std::function<void(TObject *Sender, TBitmap *ABitmap, int AFrameNumber,
                                             int64_t APTS, bool &AUpdate, bool &AStopHook)>;
using TFFFrameHookEvent =
    std::function<void(TObject *Sender, TAVPicture *APicture, AVPixelFormat APixFmt,
                       int AFrameNumber, int AWidth, int AHeight, int64_t APTS)>;
using TFFPreviewBitmapEvent =
    std::function<void(TObject *Sender, TBitmap *ABitmap, int AFrameNumber, int64_t APTS)>;
using TFFProgressEvent = std::function<void(
    TObject *Sender, int AFileIndex, int AFrameNumber, int AFPS, float AQuality, float ABitRate,
    int64_t ACurrentSize, int64_t ACurrentDuration, int64_t ATotalDuration)>;

// The encoder identification written into outputs: "Lavc" followed by the
// running avcodec's version ("Lavc59.37.100").
std::string EncoderIdentText();

class TCustomFFmpeg;

// The input or output name of an application stream, "memory:%d:%s" (the
// stream's number and APrivateData). Registers the stream, so that engines
// reach it by that name until it is destroyed or unregistered.
std::string ApplicationStreamName(TStream *AStream, const std::string &APrivateData);

// An I/O context over a registered application stream; FFmpegIO.cpp.
class TStreamIO;
struct TStreamIODeleter {
  void operator()(TStreamIO *AStreamIO) const;
};
using TStreamIOPtr = std::unique_ptr<TStreamIO, TStreamIODeleter>;

// Runs one conversion of its engine. Owned by the engine and joined before
// the engine goes.
class TConvertThread : public TThread {
public:
  TConvertThread(TCustomFFmpeg *AOwner, TThreadPriority APriority);
  ~TConvertThread() override { TerminateAndWait(); }
  // Waits until Execute has published the thread id to the engine.
  void WaitStarted() { FStarted.WaitFor(); }

protected:
  void Execute() override;

private:
  TCustomFFmpeg *FOwner;
  TThreadPriority FPriority;
  TEvent FStarted{true, false};
};

// Runs DoTerminate for an engine that is stopped before it ever started.
// Owned by the engine and joined before the engine goes.
class TDoTerminateThread : public TThread {
public:
  explicit TDoTerminateThread(TCustomFFmpeg *AOwner);
  ~TDoTerminateThread() override { TerminateAndWait(); }

protected:
  void Execute() override;

private:
  TCustomFFmpeg *FOwner;
};

class TCustomFFmpeg : public TCustomFFmpegOpt {
public:
  // The media libraries must be loaded (assertion naming FFmpeg otherwise).
  TCustomFFmpeg();
  // Calls OnDestroy, stops with waiting, waits for a deferred termination,
  // cleans up. Must not run on the engine's own conversion thread (an
  // OnTerminate handler of this engine); the encoder frees tasks elsewhere.
  // A subclass that overrides a step of the run calls StopForDestruction
  // first in its own destructor: the run's thread makes virtual calls until
  // it ends.
  ~TCustomFFmpeg() override;
  // Calls OnDestroy (once), stops with waiting and joins the conversion and
  // deferred-termination threads; calling it again is harmless.
  void StopForDestruction();

  std::string ClassName() const override { return "TCustomFFmpeg"; }

  // Runs the conversion once: on a new worker thread with AUseThread (returns
  // at once), else in the calling thread. Without an output file the engine
  // terminates at once with a fatal message; nothing is raised.
  void StartConvert(bool AUseThread, TThreadPriority APriority = tpNormal);
  // Asks the loop to end at its next step; files are still finished. With
  // AWaitForStop it returns when the run has ended (at once when never
  // started or when called from the engine's own thread).
  void Stop(bool AWaitForStop);
  // Stop when converting; otherwise terminate a never-started engine through
  // the deferred-termination thread (waiting for it with AWaitForStop).
  void StopTask(bool AWaitForStop);
  void Pause();
  void Resume();
  // Frame-rate emulation switched while a run may be going on (a command,
  // below); RateEmulation is the value in effect.
  void SetRateEmulation(int32_t AValue);
  int32_t RateEmulation() const;

  // ---- Commands from other threads (FFmpegCommands.cpp) ----
  // A command works on the run's records and answers with its result; a
  // false answer leaves its text in AError.
  using TEngineCommand = TCommandQueue::TCommand;
  // Carries ACommand out where the records are safe: in the calling thread
  // while the engine has not started (or when called from the running
  // thread itself), otherwise in the running thread at the top of the next
  // step of its loop (also while paused), the caller waiting for the answer;
  // a waiting main thread keeps serving main-thread calls. A caller in
  // another thread while the running thread is inside one of its events
  // (which may wait for that very caller) does not wait: the command is
  // queued and the answer is true. A command for an engine whose run has
  // ended, or ends before the command's turn, is refused with
  // NotRunningText.
  bool RunCommand(const TEngineCommand &ACommand, std::string &AError);
  static const char *const NotRunningText;
  // Initialises the run ahead of it, or nothing when it runs already.
  bool InitRun(std::string &AError);
  // Sends ACmd to every configured filter graph now, or with AQueue queues
  // it there for the time APts (seconds); false with the first failure's
  // text.
  bool FilterCommand(const std::string &ATarget, const std::string &ACmd, const std::string &AArg,
                     int AFlags, bool AQueue, double APts, std::string &AError);
  // Applies the output-side hook set under FHookLock.
  void SetPostHooks(TPostHooks AValue);
  TPostHooks PostHooks();
  void SetHookBitsPixel(int AValue) override;
  AVFormatContext *GetOutputContext(int AFileIndex) const;
  // Full release of everything a configuration or run created; idempotent.
  void Cleanup();
  // A task ended without running frees what its configuration opened (an
  // empty output it created goes); a run has freed its own already.
  void FreeUnrunTask();

  bool Converting() const { return FConverting; }
  TThreadID ThreadID() const { return FThreadID; }
  bool Finished() const { return FFinished; }
  bool FatalException() const { return FFatalException; }
  // Valid once the engine has terminated (OnTerminate and later).
  std::string FatalMessage() const;
  bool Terminated() const { return FTerminated; }
  // -1 never started, 0 running, 1 paused.
  int32_t Suspended() const { return FSuspended; }
  int64_t TotalPauseTime() const { return FTotalPauseTime; }

  TFFAudioHookEvent OnInputAudioHook() const { return FOnInputAudioHook.Get(); }
  void SetOnInputAudioHook(TFFAudioHookEvent AValue) { FOnInputAudioHook.Set(std::move(AValue)); }
  TFFAudioHookEvent OnOutputAudioHook() const { return FOnOutputAudioHook.Get(); }
  void SetOnOutputAudioHook(TFFAudioHookEvent AValue) { FOnOutputAudioHook.Set(std::move(AValue)); }
  TFFVideoHookEvent OnInputVideoHook() const { return FOnInputVideoHook.Get(); }
  void SetOnInputVideoHook(TFFVideoHookEvent AValue) { FOnInputVideoHook.Set(std::move(AValue)); }
  TFFVideoHookEvent OnOutputVideoHook() const { return FOnOutputVideoHook.Get(); }
  void SetOnOutputVideoHook(TFFVideoHookEvent AValue) { FOnOutputVideoHook.Set(std::move(AValue)); }
  TFFFrameHookEvent OnInputFrameHook() const { return FOnInputFrameHook.Get(); }
  void SetOnInputFrameHook(TFFFrameHookEvent AValue) { FOnInputFrameHook.Set(std::move(AValue)); }
  TFFFrameHookEvent OnOutputFrameHook() const { return FOnOutputFrameHook.Get(); }
  void SetOnOutputFrameHook(TFFFrameHookEvent AValue) { FOnOutputFrameHook.Set(std::move(AValue)); }

  // Set by the owning task before a run; raised by the running thread.
  TEventSlotOf<TFFPreviewBitmapEvent> FOnPreviewBitmap;
  TEventSlotOf<TFFProgressEvent> FOnProgress;
  TEventSlotOf<TNotifyEvent> FOnTerminate;
  TEventSlotOf<TNotifyEvent> FOnDestroy;
  bool FDestroyAnnounced = false; // the destroying thread's
  // The application may change the intervals while a run reads them.
  std::atomic<int64_t> FReportInterval{500000};
  std::atomic<int64_t> FPreviewInterval{100000};

protected:
  friend class TConvertThread;
  friend class TDoTerminateThread;

  // ---- Stages of a run (the running thread) ----
  // Opens decoders and encoders and writes the headers: 0 or a negative
  // code with the text logged. Supplied by the initialisation stage.
  virtual int TranscodeInit();
  // The main loop and the end of the run: 0, or a negative code with
  // FLastErrMsg naming what ended the run (the files are still ended).
  // Supplied by the demuxing/decoding and encoding/muxing stages; the loop
  // waits at WaitWhilePaused and ends when FBroken is set.
  virtual int Transcode();
  // Releases what TranscodeInit prepared (codec registries, two-pass logs,
  // per-stream options); sets FTranscodeCleanuped.
  virtual void TranscodeCleanup();
  // The audio preview's wave player (FFmpegPreview.cpp): pause or resume it
  // with the task (any thread), close it at the end of the run (the running
  // thread; a finished run lets the device play what it holds first).
  virtual void PauseAudioPreview(bool APause);
  virtual void CloseAudioPreview();
  // The run's task number, for the names of its stage threads.
  virtual int StageTaskIndex() const { return 0; }
  // "tTASK-STAGE": a stage thread's name (at most 15 characters show).
  std::string StageThreadName(const std::string &AStage) const;

  // ---- Initialisation (FFmpegInit.cpp; the running thread) ----
  // Each returns 0 or a negative code with the exact message in AError.
  int InitInputStream(int AIndex, std::string &AError);
  // AFrame: the first frame the encoder will get, when there is one (it
  // tells an encoded video stream its field order).
  int InitOutputStream(TOutputStream &ost, std::string &AError, const AVFrame *AFrame = nullptr);
  int InitOutputStreamStreamcopy(TOutputStream &ost);
  int InitOutputBitstreamFilters(TOutputStream &ost);
  int ApplyDispositionText(TOutputStream &ost);
  void MarkFirstStreamsDefault(int AIndex);
  // Writes the header once every stream of the file is initialised, then
  // hands the queued packets to the muxer. A failed write is logged and
  // leaves the file without header (0 is returned).
  int CheckInitOutputFile(TOutputFile &of, int AIndex);
  static std::string HeaderErrorText(int AIndex, int ACode);
  // 0, or a negative code when an SDP file was asked for and no output
  // can go into it (no RTP output).
  int PrintSdp();
  void DumpStreamMapping();

  // ---- Demuxing (FFmpegDemux.cpp; the running thread) ----
  bool NeedOutput();
  // The output stream to serve next, or null.
  TOutputStream *ChooseOutput();
  int TranscodeStep();
  // The input stream whose packets a filtered output needs next (null: none
  // now); builds the graph and opens the encoder when they are due.
  int ChooseFilteredInput(TOutputStream &ost, TInputStream *&AIst);
  int ProcessInput(int AFileIndex);
  int GetInputPacket(TInputFile &AFile, AVPacket *APacket);
  int SeekToStart(TInputFile &AFile);
  // A packet of AFile just read: counted, its timestamps repaired; false
  // when it is dropped.
  bool AcceptInputPacket(TInputFile &AFile, int AFileIndex, AVPacket *APacket);
  void CorrectTimestampWrap(TInputFile &AFile, TInputStream &ist, AVPacket *APacket);
  void RepairTimestampDiscontinuity(TInputFile &AFile, TInputStream &ist, AVPacket *APacket);
  // One packet (or, with none, the end of the stream) of ist to its
  // outputs; true while the stream has not reached its end.
  bool ProcessInputPacket(TInputStream &ist, const AVPacket *APacket, bool ANoEof);
  void AdvanceCopiedStreamClock(TInputStream &ist, const AVPacket *APacket);
  // Clears every input's again-later marks.
  void ResetAgainLaterMarks();

  // ---- Stream copy and muxing (FFmpegMux.cpp; the running thread) ----
  bool CheckOutputConstraints(const TInputStream &ist, const TOutputStream &ost);
  void DoStreamcopy(TInputStream &ist, TOutputStream &ost, const AVPacket *APacket);
  // Takes the packet's reference (the struct stays the caller's); with
  // AEof the bitstream filters are drained.
  void OutputPacket(TOutputFile &of, AVPacket *APacket, TOutputStream &ost, bool AEof);
  void WritePacket(TOutputFile &of, AVPacket *APacket, TOutputStream &ost, bool AFromQueue);
  void QueuePacket(TOutputStream &ost, AVPacket *APacket);
  void FixMuxTimestamps(TOutputFile &of, TOutputStream &ost, AVPacket *APacket);
  void CloseOutputStream(TOutputStream &ost);
  void FinishOutputStream(TOutputStream &ost);
  // Ends every stream of the failing file and records the failure; the
  // other files of the run go on.
  void FailOutputFile(int AFileIndex, const std::string &AMessage);
  // Flushes, writes the trailers, prints the final statistics and releases
  // the codecs; raises when an output file failed. After a failed loop
  // (AFailed) only the opened encoders are drained before the trailers.
  void FinishRun(bool AFailed);
  void DrainOpenEncoders();
  int WriteTrailers();
  void PrintFinalStatistics();

  // ---- Filter graphs at run time (FFmpegFilterConfig.cpp; the running thread) ----
  // Builds or rebuilds the media-library graph of fg, hands over the frames
  // queued at its inputs; 0 or a negative code (the graph is left cleaned up).
  int ConfigureFilterGraph(TFilterGraph &fg);
  // True when the configured fg can run on a thread of its own.
  bool GraphRunsOnThread(const TFilterGraph &fg) const;
  static bool PassesFramesThrough(const AVFilterContext &AFilter);
  static std::vector<AVFilterContext *> SinksOf(const TFilterGraph &fg);
  // Starts the thread (or the chain of threads) of a configured fg.
  void StartGraphThread(TFilterGraph &fg, bool ASplittable);
  // True when every input of fg knows its frame parameters.
  bool IfilterHasAllInputFormats(const TFilterGraph &fg) const;
  int SetInputFilterParams(TInputFilter &ifilter, const AVFrame *AFrame);
  // The input's parameters from its stream's header (an input that ended
  // before any frame).
  void SetInputFilterParamsFromStream(TInputFilter &ifilter);
  // Forgets the filter pointers of fg's inputs and outputs and frees its
  // media-library graph.
  void CleanupFilterGraph(TFilterGraph &fg);
  // Texts for the format filters in front of a sink; empty when the encoder
  // leaves the choice open.
  std::string ChoosePixelFormats(TOutputFilter &ofilter);
  std::string ChooseSampleFormats(const TOutputFilter &ofilter);
  std::string ChooseSampleRates(const TOutputFilter &ofilter);
  std::string ChooseChannelLayouts(const TOutputFilter &ofilter);
  // The encoder's pixel format nearest to ATarget (ATarget itself when the
  // codec takes it).
  AVPixelFormat ChoosePixelFormat(AVStream *st, AVCodecContext *AEncoder, const AVCodec *ACodec,
                                  AVPixelFormat ATarget);
  // Trims after ALast:APad (nothing when neither limit is set); the trim
  // becomes the last filter.
  int InsertTrim(int64_t AStart, int64_t ADuration, AVFilterContext *&ALast, int &APad,
                 const std::string &AName);
  // AFilterName after ALast:APad, named AInstance (the filter's own name
  // when empty); it becomes the last filter.
  int InsertFilter(AVFilterContext *&ALast, int &APad, const char *AFilterName,
                   const std::string &AArgs, const std::string &AInstance = std::string());
  int Sub2VideoPrepare(TInputStream &ist, TInputFilter &ifilter);
  // The mask of a layout in native channel order, else 0.
  static int64_t LayoutMask(const AVChannelLayout &ALayout) {
    return ALayout.order == AV_CHANNEL_ORDER_NATIVE ? static_cast<int64_t>(ALayout.u.mask) : 0;
  }

private:
  int BuildFilterGraph(TFilterGraph &fg, bool ASimple, const char *ADescription);
  void SetSimpleGraphOptions(TFilterGraph &fg);
  int ConfigureInputFilter(TFilterGraph &fg, TInputFilter &ifilter, AVFilterInOut *in);
  int ConfigureInputVideoFilter(TFilterGraph &fg, TInputFilter &ifilter, AVFilterInOut *in);
  int ConfigureInputAudioFilter(TFilterGraph &fg, TInputFilter &ifilter, AVFilterInOut *in);
  int ConfigureOutputFilter(TFilterGraph &fg, TOutputFilter &ofilter, AVFilterInOut *out);
  int ConfigureOutputVideoFilter(TFilterGraph &fg, TOutputFilter &ofilter, AVFilterInOut *out);
  int ConfigureOutputAudioFilter(TFilterGraph &fg, TOutputFilter &ofilter, AVFilterInOut *out);
  // The output file's trim after ALast:APad, then the link into the sink.
  int TrimIntoSink(TOutputFilter &ofilter, AVFilterContext *ALast, int APad,
                   const std::string &ATrimName);
  // The rotation, de-interlacing and trim filters after a video source.
  int InsertInputVideoFilters(TInputFilter &ifilter, AVFilterContext *&ALast, int &APad);
  // Where an input's trim starts (NOPTS: no start limit).
  int64_t InputTrimStart(const TInputFile &AFile) const;
  // Reads what each sink delivers and hands the waiting frames, ends and
  // subtitles to the new sources.
  int FinishGraphConfiguration(TFilterGraph &fg);

protected:

  // ---- Decoding (FFmpegDecode.cpp; the running thread) ----
  // One packet (null: drain) through the stream's decoder; AGotOutput when a
  // frame came out, ADecodeFailed when the error came from the decoder.
  int DecodeAudio(TInputStream &ist, AVPacket *APacket, bool &AGotOutput, bool &ADecodeFailed);
  // ADurationPts receives the decoded frame's own duration (stream time base).
  int DecodeVideo(TInputStream &ist, AVPacket *APacket, bool &AGotOutput, int64_t &ADurationPts,
                  bool AEof, bool &ADecodeFailed);
  int TranscodeSubtitles(TInputStream &ist, AVPacket *APacket, bool &AGotOutput,
                         bool &ADecodeFailed);
  int SendFrameToFilters(TInputStream &ist, AVFrame *AFrame);
  int IfilterSendFrame(TInputFilter &ifilter, AVFrame *AFrame);
  int IfilterSendEof(TInputFilter &ifilter, int64_t APts);
  int SendFilterEof(TInputStream &ist);
  void Sub2videoUpdate(TInputStream &ist, AVSubtitle *ASub);
  void Sub2videoHeartbeat(TInputStream &ist, int64_t APts);
  void Sub2videoFlush(TInputStream &ist);

private:
  // One packet into the decoder (none: only take output; an empty one:
  // drain), one frame out into ist.decoded_frame.
  int DecodeFrame(TInputStream &ist, AVPacket *APacket, bool &AGotOutput);
  // Counts a decode into FDecodeState; raises with -xerror.
  void CheckDecodeResult(TInputStream &ist, bool AGotOutput, int AResult, const char *AMedia);
  bool AllocDecodeFrames(TInputStream &ist);
  // The rounds of one packet through the stream's decoder; true when the
  // decoder reported its end.
  bool DecodePacketRounds(TInputStream &ist, const AVPacket *APacket);
  void AdvanceDecodedVideoClock(TInputStream &ist, const AVPacket *APacket, bool AGotOutput,
                                int64_t ADurationPts);
  // A fix_sub_duration step: the subtitle in hand swaps with the held one;
  // false when nothing is left to process now.
  bool HoldSubtitleForDuration(TInputStream &ist, TSubtitleHolder &ASub, bool &AGotOutput);
  int Sub2videoBlankCanvas(TInputStream &ist);
  void Sub2videoPush(TInputStream &ist, int64_t APts);
  // Fails the run when the share of failed decodes is above -max_error_rate.
  void CheckDecodeErrorRate();
  // Lets a frame-threaded decoder's own threads call DecoderGetBuffer.
  static void DeclareGetBufferThreadSafe(AVCodecContext *ADec);
  // Options and settings of a decoder before it is opened.
  void SetDecoderDefaults(TInputStream &ist);

protected:

  // ---- Encoding (FFmpegEncode.cpp; the running thread) ----
  // Opens the encoder of an encoded output stream (InitOutputStream calls it).
  int InitOutputStreamEncode(TOutputStream &ost, std::string &AError, const AVFrame *AFrame);
  // Pulls every available frame of every configured graph output and
  // encodes it; with AFlush the graphs' end is passed on.
  int ReapFilters(bool AFlush);
  // Asks a configured graph for its oldest output; *ABestIst receives the
  // input stream to read next, or null.
  int TranscodeFromFilter(TFilterGraph &fg, TInputStream **ABestIst);
  int TranscodeFromFilterThread(TFilterGraph &fg, TInputStream **ABestIst);
  // Waits for the graphs' threads to filter what they took and reaps it.
  void ReapThreadedGraphs();
  void MarkSentToGraph(TFilterGraph &fg, int64_t APts);
  // The next frame of ost's sink: 0, AVERROR(EAGAIN) or the sink's end.
  int TakeFilteredFrame(TOutputStream &ost, AVFrame *AFrame);
  void DoVideoOut(TOutputFile &of, TOutputStream &ost, AVFrame *AFrame, double ASyncOpts);
  void DoAudioOut(TOutputFile &of, TOutputStream &ost, AVFrame *AFrame);
  void DoSubtitleOut(TOutputFile &of, TOutputStream &ost, AVSubtitle *ASub);
  bool CheckRecordingTime(TOutputStream &ost);
  void CloseAllOutputStreams(TOutputStream &ost, int AThisStream, int AOthers);
  // Drains every encoder at the end of the run.
  void FlushEncoders();
  void DoVideoStats(TOutputStream &ost, int AFrameSize);
  // InitOutputStream; a failure is logged and raised as fatal.
  void InitOutputStreamOrDie(TOutputStream &ost, const AVFrame *AFrame = nullptr);
  // An encoded video stream fed by a graph opens its encoder with the first
  // frame the graph gives; every other stream as soon as its graph exists,
  // and so does one whose graph ended before giving a frame (the loop would
  // otherwise keep choosing it, and its file would never get a header).
  static bool InitsOnFirstFrame(const TOutputStream &ost);
  // InitOutputStream's encoder steps: parameters, options, the open, the
  // stream's parameters and side data; 0 or a negative code with AError.
  int OpenOutputEncoder(TOutputStream &ost, std::string &AError, const AVFrame *AFrame);
  // Gives an opened video encoder a thread of its own when nothing needs it
  // in the conversion's thread (two-pass logs, -vstats, hardware frames,
  // -shortest and -fs, whose end depends on the muxers' positions).
  void StartEncoderThread(TOutputStream &ost);
  static bool EndsByMuxPosition(const TOutputFile &of);
  // Writes the packets the encoder's thread has made (all of them, waiting
  // for its end, with AToTheEnd); the size of the last one.
  int WriteThreadedPackets(TOutputFile &of, TOutputStream &ost, bool AToTheEnd);
  int MuxVideoPacket(TOutputFile &of, TOutputStream &ost, AVPacket *APacket);
  // The stream's encoder time base: -enc_time_base, the source's, or ADefault.
  AVRational EncoderTimeBase(const TOutputStream &ost, AVRational ADefault);
  void SetEncoderMetadata(TOutputFile &of, TOutputStream &ost);
  void ChooseEncoderFrameRate(TOutputStream &ost, AVFilterContext *ASink);
  void InitVideoEncoderParams(TOutputFile &of, TOutputStream &ost, TInputStream *Ist,
                              AVFilterContext *ASink, const AVFrame *AFrame);
  int SetupEncoderHardware(TOutputStream &ost, std::string &AError);
  void CheckEncoderOptionsUsed(TOutputStream &ost);
  int CopyStreamSideData(TOutputStream &ost, TInputStream *Ist);
  // -force_key_frames: an expression, "source", or a list of times and
  // "chapters" entries (sorted into forced_kf_pts, encoder time base).
  int SetupForcedKeyFrames(TOutputFile &of, TOutputStream &ost);
  void ParseForcedKeyFrames(TOutputFile &of, TOutputStream &ost, const char *AText);
  int64_t ParseKeyFrameTime(const char *AText);
  bool IsForcedKeyFrame(TOutputStream &ost, const AVFrame *AFrame);
  void ReapFilterOutput(TOutputStream &ost, bool AFlush);
  double RetimeFilteredFrame(const TOutputFile &of, const TOutputStream &ost, AVFrame *AFrame);
  bool InitUnusedOutputStream(TOutputStream &ost);
  void DrainEncoder(TOutputStream &ost);
  // The video sync method in effect for ost (-vsync, or chosen by muxer).
  int ChooseVideoSync(const TOutputFile &of, const TOutputStream &ost);
  double InputFrameDuration(const TOutputStream &ost, const AVFrame *AFrame);
  void PrepareVideoFrame(TOutputStream &ost, AVFrame *APicture);
  int EncodeVideoFrame(TOutputFile &of, TOutputStream &ost, AVFrame *APicture);
  void LogFrameToEncoder(const TOutputStream &ost, const AVFrame *AFrame, const char *AType);
  void LogEncodedPacket(const TOutputStream &ost, const AVPacket *APacket, const char *AType);
  // A timestamp and its time in seconds for the -debug_ts lines ("NOPTS").
  static std::string DebugTsText(int64_t ATs);
  static std::string DebugTimeText(int64_t ATs, AVRational ATb);

  // ---- Hooks and preview (FFmpegHooks.cpp; the running thread) ----
  // Called by decoding for every decoded frame, after its timestamps are
  // set; a video hook may leave the frame pointing at a picture of its own.
  void InputAudioHook(TInputStream &ist, AVFrame *AFrame);
  void InputVideoHooks(TInputStream &ist, AVFrame *AFrame);
  // Called by encoding for every frame about to be encoded (the frame's pts
  // in the encoder's time base); the video hooks also feed the preview.
  void OutputVideoHooks(TOutputStream &ost, AVFrame *AFrame);
  void OutputAudioHook(TOutputStream &ost, AVFrame *AFrame);
  // False (logged) for a picture the hooks cannot take (hardware frames).
  bool HookablePicture(const AVFrame *AFrame);
  // Gives the frame a picture (or samples) of its own, copying what it
  // shares with others; false with the failure logged.
  bool TakeOwnInputPicture(AVFrame *AFrame);
  bool TakeOwnSamples(AVFrame *AFrame);
  // Replaces the frame's picture by a copy of its source picture.
  bool TakeOutputHookPicture(TOutputStream &ost, AVFrame *AFrame);
  void CallFrameHook(TEventSlotOf<TFFFrameHookEvent> &AHook, AVFrame *AFrame, int AFrameNumber,
                     int64_t APTS);
  // Shows the frame to AHook as AConverter's bitmap and writes the bitmap
  // back unless the handler declines; clears AHook when it asks to stop or
  // a conversion fails. True when the bitmap then shows the frame.
  bool CallVideoHook(TEventSlotOf<TFFVideoHookEvent> &AHook, TFormatConverter &AConverter,
                     AVFrame *AFrame, int AFrameNumber, int64_t APTS);
  // Feeds the post hooks with a frame about to be encoded; ABitmapHoldsFrame
  // when the output converter's bitmap already shows it.
  void PreviewFrame(const AVFrame *AFrame, int AFrameNumber, int64_t APTS, bool ABitmapHoldsFrame);
  // The output converter's bitmap of the frame when a preview (bitmap or
  // window, AHook) is due, else null; a failed conversion drops AHook (a
  // dropped window lands in ARetired, to be freed outside FHookLock).
  TBitmap *PreviewBitmapLocked(const AVFrame *AFrame, bool ABitmapHoldsFrame, TPostHook AHook,
                               std::shared_ptr<TPreviewer> &ARetired);

  // ---- Audio preview (FFmpegPreview.cpp) ----
  // Called by encoding for every audio frame about to be encoded: feeds the
  // wave player while FPreviewAudio is on, closes it when it went off.
  void PreviewAudioFrame(const TOutputStream &ost, const AVFrame *AFrame);
  // The running thread; false with the failure logged.
  bool OpenWavePlayer(int ASampleRate, int AChannels);
  // The frame in the player's format: its bytes at AData, or negative.
  int ConvertPreviewAudio(const AVFrame *AFrame, const uint8_t *&AData);
  void CloseWavePlayerAndEmpty();
  // The wave player's fill callback (its refill thread; the engine is the
  // user data).
  static void FillWaveBuffer(void *AUserData, uint8_t *ABuffer, int ALength);
  void FillWave(uint8_t *ABuffer, int ALength);

  // ---- Progress (FFmpegProgress.cpp; the running thread) ----
  // The progress line, the -progress block and OnProgress, at most once per
  // FReportInterval; the last report also prints the final statistics.
  void ReportProgress(bool ALast, int64_t AStartTime, int64_t ACurrentTime);
  void WriteProgressBlock(std::string ABlock, bool ALast);
  // Monotonic microseconds at the start of the main loop: the run's, written
  // by the running thread as the loop starts, read by the final report.
  int64_t FTimerStart = 0;
  int64_t FirstOutputSize();

  // The text of what made the main loop fail (the first failure; a stage
  // that fails after a filter did keeps the filter's text); empty while the
  // run goes well. The running thread.
  std::string FRunFailure;
  // Logs "Error while filtering" with ACode's text and keeps it as the
  // run's failure unless one is kept already.
  void FilteringFailed(int ACode);

  // ---- Helpers for the stages ----
  // The top of a step: carries out the commands of other threads, blocks
  // while paused (still carrying them out); true when the run should go on
  // (no stop requested).
  bool WaitWhilePaused();
  // The running thread carries out the queued commands.
  void ApplyCommands();
  // Sleeps up to AMilliseconds, less when a command comes in (the running
  // thread, while no input has data).
  void WaitForCommands(int AMilliseconds);
  // No more commands: those still queued are refused. The running thread,
  // when its loop has ended.
  void CloseCommands();
  bool Broken() const { return FBroken; }
  // Opened-codec registries shared under one process-wide lock.
  void RegisterEncoder(TOutputStream *AStream);
  void UnregisterEncoder(TOutputStream *AStream);
  void RegisterDecoder(TInputStream *AStream);
  void UnregisterDecoder(TInputStream *AStream);
  // Closes and unregisters every codec still registered by this engine.
  void CloseRegisteredCodecs();
  // Logs AMessage at llQuiet and records it as the run's fatal exception.
  void RecordFatal(const std::string &AMessage);

  // ---- Custom I/O (FFmpegIO.cpp; the thread that opens) ----
  // avformat_open_input with the read interrupt callback installed and
  // FLastRead stamped; a "memory:%d:%s" name reads its application stream
  // through an I/O context of the engine. A negative code on failure
  // (*AContext is then null), with FLastErrMsg set for a name that names no
  // live stream.
  int OpenInputContext(AVFormatContext **AContext, const char *AName, const AVInputFormat *AFormat,
                       AVDictionary **AOptions) override;
  // Opens AContext->pb for writing AName with the write interrupt callback
  // installed and FLastWrite stamped, or over the application stream of a
  // "memory:%d:%s" name (AContext then carries AVFMT_FLAG_CUSTOM_IO, and its
  // pb stays the engine's: the file closing leaves it alone).
  int OpenOutputIO(AVFormatContext *AContext, const char *AName, AVDictionary **AOptions) override;

  // ---- Each stage's own state (its header says who writes it) ----
  TDecodeState FDecodeState;
  TFilterGraphRunState FFilterState;
  TEncodeState FEncodeState;
  TMuxState FMuxState;

  // ---- Written by the running thread ----
  // Shared by the encoder stage, which counts duplicated and dropped frames
  // and marks a change, and the progress report, which adds the last drops,
  // shows the counts and clears the mark.
  int32_t Fnb_frames_dup = 0;
  int32_t Fnb_frames_drop = 0;
  bool FShowDupOrDrop = false;
  int64_t Flast_time = -1;
  int32_t Fqp_histogram[52] = {};
  std::unique_ptr<TFormatConverter> FInputVideoHook;
  // Per hooked output stream: the last picture the output hooks made and the
  // picture they made it from.
  struct THookedPicture {
    TFramePtr Source;
    TFramePtr Hooked;
  };
  std::map<const TOutputStream *, THookedPicture> FHookedPictures;
  // Switched by the application while the run reads it.
  std::atomic<bool> FPreviewAudio{false};
  // A heuristic counter written by the running thread and the wave
  // player's refill thread: consecutive refills after which at least 8192
  // bytes were still buffered (0: the player keeps up).
  std::atomic<int32_t> FWaveCanWrite{0};
  // PCM for the audio preview's wave player, and the player; made by the
  // preview stage when a run first previews audio (written under FWaveLock
  // by the running thread, which alone reads them without it; Pause and
  // Resume of other threads read the player under FWaveLock, which comes
  // before the player's own lock). The player goes before the ring: its
  // refill thread reads the ring.
  std::unique_ptr<TCircularBuffer> FWaveBuffer;
  std::unique_ptr<TWavePlayer> FWavePlayer;
  std::mutex FWaveLock;
  // The frames' conversion to the player's format, and that format.
  TAudioConverter FPreviewAudioConv;
  TAudioParam FDesireAudioParam;
  // The run has logged that the window preview is unavailable.
  bool FPreviewWindowMissingLogged = false;
  bool FTranscodeInitialized = false;
  bool FTranscodeCleanuped = false;

  // ---- Guarded by FHookLock ----
  TCriticalSection FHookLock;
  TPostHookContext FOutputVideoHook;
  TPostHooks FPostHooks = 0;
  bool FPostHooksChanged = false;

  // ---- Read across threads ----
  std::atomic<bool> FConverting{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FTerminated{false};
  std::atomic<int32_t> FSuspended{-1};
  std::atomic<int64_t> FPauseTime{0};
  std::atomic<int64_t> FTotalPauseTime{0};
  std::atomic<TThreadID> FThreadID{0};
  std::atomic<bool> FFatalException{false};
  TEvent FStopEvent{true, true};
  TEvent FTermEvent{true, true};
  TEvent FSuspender{true, true};

  TEventSlotOf<TFFAudioHookEvent> FOnInputAudioHook;
  TEventSlotOf<TFFAudioHookEvent> FOnOutputAudioHook;
  TEventSlotOf<TFFVideoHookEvent> FOnInputVideoHook;
  TEventSlotOf<TFFVideoHookEvent> FOnOutputVideoHook;
  TEventSlotOf<TFFFrameHookEvent> FOnInputFrameHook;
  TEventSlotOf<TFFFrameHookEvent> FOnOutputFrameHook;

  // Initialises the run once (also ahead of it, for filter commands); false
  // with FLastErrMsg.
  bool PrepareTranscode();

private:
  void ConvertProc();
  void DoTerminate();
  void FreeRecords();
  void CloseOutputFiles();
  void CloseVideoStatsFile();
  // Applies the set; the preview window it drops is handed back, to be
  // freed once FHookLock is left (its release waits for the main thread).
  std::shared_ptr<TPreviewer> ApplyPostHooksLocked(TPostHooks AValue);
  // Runs AStep; an exception is logged and recorded as the fatal one.
  template <typename TStep> void GuardedStep(TStep AStep);

  // The packet read from an input and the one handed to a muxer by a stream
  // copy: made at their first use, blank between steps and kept for the run,
  // as every packet of a long copy would otherwise cost two allocations. The
  // running thread's alone; freed with the run's records.
  TPacketPtr FReadPacket;
  TPacketPtr FCopyPacket;
  // APacket, allocated when it is still null; null when that fails.
  static AVPacket *ReusablePacket(TPacketPtr &APacket);

  // Written by the running thread before DoTerminate; read after it.
  mutable std::mutex FFatalLock;
  std::string FFatalMessage;

  // Commands of other threads waiting for the running thread.
  TCommandQueue FCommands;
  // The frame-rate emulation in effect once the engine has started.
  std::atomic<int32_t> FRateEmulation{0};
  void ApplyRateEmulation(int32_t AValue);

  // The worker and deferred-termination threads, created and joined by the
  // application thread under FThreadLock.
  std::mutex FThreadLock;
  // Opened-codec registries, newest first; guarded by the process-wide
  // registry lock that all engines share.
  std::list<TOutputStream *> FEncoderList;
  std::list<TInputStream *> FDecoderList;
  std::unique_ptr<TConvertThread> FConvertThread;
  std::unique_ptr<TDoTerminateThread> FTerminateThread;
  // I/O contexts over application streams, freed after the records whose
  // format contexts use them.
  std::vector<TStreamIOPtr> FStreamIOs;
  // Makes the I/O context of a "memory:%d:%s" name: 0 and AIO set, 1 when
  // AName is no such name, or a negative code with FLastErrMsg.
  int ResolveStreamName(const char *AName, bool AWrite, TStreamIOPtr &AIO);
};

} // namespace ostrelix
