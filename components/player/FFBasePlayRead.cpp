// Opening an input and the reading thread that fills the packet queues.
#include "FFBasePlay.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

namespace ostrelix {

namespace {

void SleepMs(int AMilliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(AMilliseconds));
}

// The function pointer is tested before the call and a missing text becomes an empty string, so
// the result can go straight into a %s format.
const char *SDLErrorText() {
  const char *Text = SDL_GetError ? SDL_GetError() : nullptr;
  return Text ? Text : "";
}

// Capture devices never end, so playback never signals their end. A demuxer
// name may list several names separated by commas ("video4linux2,v4l2").
bool IsCaptureDevice(const char *AFormatNames) {
  static const char *const Devices[] = {"v4l2", "video4linux2", "x11grab", "alsa", "pulse"};
  // Both sides are wrapped in commas so that whole names match: "video4linux2,v4l2" becomes
  // ",video4linux2,v4l2,", which contains ",v4l2,", while a longer name that merely ends in "v4l2"
  // does not match.
  const std::string Names = std::string(",") + AFormatNames + ",";
  for (const char *Device : Devices)
    if (Names.find(std::string(",") + Device + ",") != std::string::npos)
      return true;
  return false;
}

// A live source is recognised by its demuxer name or, when the context has an I/O layer, by the
// start of its URL. OpenInput uses the answer to lift the queue limit for live input.
bool IsRealtime(const AVFormatContext *AContext) {
  const char *Name = AContext->iformat->name;
  if (!std::strcmp(Name, "rtp") || !std::strcmp(Name, "rtsp") || !std::strcmp(Name, "sdp"))
    return true;
  return AContext->pb && AContext->url &&
         (!std::strncmp(AContext->url, "rtp:", 4) || !std::strncmp(AContext->url, "udp:", 4));
}

// Both marks stay on the I/O context until they are cleared, so without this a retry after a
// passing failure would still see the old end or error.
void ClearIOIndications(AVFormatContext *AContext) {
  if (AContext->pb) {
    AContext->pb->eof_reached = 0;
    AContext->pb->error = 0;
  }
}

} // namespace

int TFFBasePlayer::ReadThreadMain(void *AState) {
  auto *State = static_cast<TVideoState *>(AState);
  TFFBasePlayer *Owner = State->Owner;
  // The id is published for as long as ReadInput runs. The exchange afterwards clears it only if
  // it is still this thread's own, so the id of a later reading thread is not wiped.
  Owner->FReadThreadID = CurrentThreadID();
  const int Result = Owner->ReadInput(State);
  TThreadID Self = CurrentThreadID();
  Owner->FReadThreadID.compare_exchange_strong(Self, 0);
  return Result;
}

// ---- Open ------------------------------------------------------------------------

bool TFFBasePlayer::WaitForPendingOpen() {
  // The wait below gives up after 1000 steps. The result then tells whether the open in flight has
  // finished, and DoOpen refuses the new open if it has not.
  if (!FTryOpen)
    return true;
  // The open in flight raised the handler this thread runs: it cannot end first.
  if (PlaybackWaitsForThisThread())
    return false;
  // A main thread keeps serving queued main-thread calls while it waits: the
  // open in flight may be raising its events there.
  for (int I = 0; I < 1000 && FTryOpen; ++I)
    WaitStep(10);
  return !FTryOpen;
}

// The early refusals come before Stop, so a refused open leaves the current playback alone. With
// AWait, true means that the input is open and StartPlayback has been called. Without it, a later
// failure in the reading thread is reported through FOnOpenFailed instead of the result.
bool TFFBasePlayer::DoOpen(const std::string &AFileName, uintptr_t AScreenHandle, bool APaused,
                           bool AWait) {
  if (!WaitForPendingOpen()) {
    ReportError("Current trying open is not completed.");
    return false;
  }
  // The playback that raised the handler running here cannot be stopped
  // and awaited from inside it.
  if (PlaybackWaitsForThisThread()) {
    ReportError("Cannot open a file inside an event of the reading or the audio thread.");
    return false;
  }
  // Failure threads that have already ended are collected here; with false, one still running is
  // left in the list.
  JoinFinishedFailThreads(false);
  if (!FFLoader.Loaded(EncoderLibraries)) {
    ReportError("FFmpeg libraries not loaded.");
    return false;
  }
  if (!FFLoader.Loaded(SDL2)) {
    ReportError("SDL2 not loaded.");
    return false;
  }
  const auto OpenFailed = [this] {
    THandlerScope Scope(this);
    FOnOpenFailed.Invoke(this);
  };
  if (!InitSDL()) {
    OpenFailed();
    return false;
  }
  if (Faudio_disable && (Fvideo_disable || Fdisplay_disable)) {
    ReportError("Cannot disable audio and video/display at the same time.");
    OpenFailed();
    return false;
  }
  // Raised around Stop so that the close knows a new open follows and keeps the settings made for
  // it. OpenStream does the same around its own close.
  FStoppingForOpen = true;
  Stop(true);
  FStoppingForOpen = false;

  // The events still pending of the playback before stay with its event
  // thread, which delivers them up to its psStop.
  if (IsMainThread()) {
    SleepMs(10);
    CheckSynchronize();
    SleepMs(10);
  }
  FEventQueue.Reset();
  if (Fdisplay_disable)
    Fvideo_disable = true;

  // WaitForPendingOpen watches this flag. A failure clears it here or at the end of
  // TFailThread::Execute; this function does not clear it itself when it succeeds.
  FTryOpen = true;
  try {
    FScreenHandle = AScreenHandle;
    // Named before the reading thread starts: its playback's window and
    // handlers (which may open the next file) see this name.
    std::string Previous = SetFileName(AFileName);
    if (!OpenStream(AFileName, Ffile_iformat, APaused, AWait)) {
      // The state is closed first, then the name that SetFileName returned is put back, so a
      // failed open does not leave its own file name behind.
      CloseStream();
      SetFileName(std::move(Previous));
      FTryOpen = false;
      return false;
    }
    if (AWait)
      StartPlayback();
    return true;
  } catch (...) {
    FTryOpen = false;
    throw;
  }
}

// Each step runs only while Ret is not negative, so Error holds the message of the first one that
// failed. Nothing is undone here: on false, OpenStream frees the whole state.
bool TFFBasePlayer::InitQueues(TVideoState *AState) {
  std::string Error;
  int Ret = AState->pictq.Init(&AState->videoq, VideoPictureQueueSize, 1, Error);
  if (Ret >= 0)
    Ret = AState->subpq.Init(&AState->subtitleq, SubPictureQueueSize, 0, Error);
  if (Ret >= 0)
    Ret = AState->sampq.Init(&AState->audioq, SampleQueueSize, 1, Error);
  if (Ret >= 0)
    Ret = AState->videoq.Init(Error);
  if (Ret >= 0)
    Ret = AState->audioq.Init(Error);
  if (Ret >= 0)
    Ret = AState->subtitleq.Init(Error);
  if (Ret < 0) {
    ReportError(Error);
    return false;
  }
  // The reading thread sleeps on this condition in WaitContinueRead and RequestSeekLocked signals
  // it, so it has to exist before the thread starts.
  if (!(AState->continue_read_thread = SDL_CreateCond())) {
    Log(llFatal, Format("SDL_CreateCond(): %s", SDLErrorText()));
    return false;
  }
  return true;
}

// After false the new state has been freed here or handed to the failure thread. After true it
// belongs to the running playback.
bool TFFBasePlayer::OpenStream(const std::string &AFileName, const AVInputFormat *AFormat,
                               bool APaused, bool AWait) {
  if (FVideoState) {
    // Closing for a new open keeps the settings made for it.
    const bool Saved = FStoppingForOpen.exchange(true);
    CloseStream();
    // The former value is restored rather than false, because the caller may have raised the flag
    // itself.
    FStoppingForOpen = Saved;
  }
  auto *State = new (std::nothrow) TVideoState;
  if (!State) {
    ReportError("av_mallocz() failed.");
    return false;
  }
  // ReadThreadMain finds the player through this field, so it must be set before the thread is
  // created.
  State->Owner = this;
  State->LibraryUse = TLibraryUse::Acquire();
  // The events of this playback go to a ring of its own from here on (its
  // threads may post before its play thread runs); the event thread of the
  // playback before keeps delivering its own up to its psStop.
  NewPlayEvents();
  {
    std::lock_guard<std::mutex> Guard(FPendingLock);
    // InterruptCallback looks at this state's abort_request, which makes a blocking open breakable
    // before FVideoState points to it. The lock, also taken when AfterReading clears the pointer,
    // keeps the callback from using a state that is being given up.
    FPendingState = State;
  }
  if (APaused) {
    State->paused = 1;
    State->open_paused = 1;
    State->step = 0;
  }
  State->filename = AFileName;
  State->iformat = AFormat;
  State->xleft = State->ytop = 0;
  if (!InitQueues(State)) {
    FreeVideoState(State);
    return false;
  }
  State->vidclk.Init(&State->videoq.serial);
  State->audclk.Init(&State->audioq.serial);
  State->extclk.Init(nullptr);
  State->audio_clock_serial = -1;
  State->audio_pitch = FAudioPitch.load();
  State->av_sync_type = static_cast<_Tav_sync_type>(FSyncType.load());
  State->vidclk.speed = State->audclk.speed = State->extclk.speed = FPlaybackSpeed.load();
  // Needed before OpenInput can run: the flag decides whether OpenInput publishes the state and
  // starts playback, and whether the opener or the failure thread frees a failed state.
  State->wait_for_stream_opened = AWait;
  State->open_in_caller_thread = FOpenInCallerThread;

  // In this mode the input is opened right here, and ReadInput skips OpenInput and goes straight
  // to reading.
  if (FOpenInCallerThread) {
    const int Ret = OpenInput(State);
    if (Ret < 0) {
      // Does the clean-up that the reading thread would otherwise do. The failure thread it starts
      // frees the state if nobody waits; with AWait it only reports, so the state is freed here.
      AfterReading(State, Ret);
      if (AWait)
        FreeVideoState(State);
      return false;
    }
  }
  bool Started;
  {
    // The new thread may run before SDL_CreateThread returns. Code that takes this lock therefore
    // sees read_tid only after it has been stored.
    std::lock_guard<std::mutex> Guard(State->read_tid_lock);
    State->read_tid = SDL_CreateThread(&TFFBasePlayer::ReadThreadMain, "read_thread", State);
    Started = State->read_tid != nullptr;
  }
  if (!Started) {
    Log(llFatal, Format("SDL_CreateThread(): %s", SDLErrorText()));
    FreeVideoState(State);
    return false;
  }
  // Without a waiting opener, OpenInput sets FVideoState and calls StartPlayback itself.
  if (!AWait)
    return true;

  const bool InMain = IsMainThread();
  // FileOpened goes from 0 to 1 on success, or from 0 through -1 to -2 on failure.
  while (State->FileOpened == 0)
    InMain ? WaitStep(10) : SleepMs(10);
  if (State->FileOpened == 1) {
    std::lock_guard<std::recursive_mutex> Guard(FDataLock);
    FVideoState = State;
    return true;
  }
  // At -1 AfterReading is still using the state. Only -2 says that it has finished with it, so
  // freeing has to wait for that value.
  while (State->FileOpened == -1)
    InMain ? WaitStep(10) : SleepMs(10);
  // The reading thread is joined before the state goes.
  FreeVideoState(State);
  return false;
}

// ---- OpenInput ----------------------------------------------------------------------

int TFFBasePlayer::OpenInput(TVideoState *AState) {
  // Runs in the reading thread or, with open_in_caller_thread, in the opener's thread. It returns
  // 0 or a negative value; after a failure the caller runs AfterReading, which leads to the state
  // being freed.
  TVideoState *is = AState;
  int StreamIndex[AVMEDIA_TYPE_NB];
  // -1 stands for "no stream chosen". ChooseStreams relies on it to keep the first match of each
  // specifier.
  for (int &I : StreamIndex)
    I = -1;
  is->last_video_stream = is->last_audio_stream = is->last_subtitle_stream = -1;
  is->video_stream = is->audio_stream = is->subtitle_stream = -1;
  is->eof = 0;

  AVFormatContext *Context = avformat_alloc_context();
  if (!Context) {
    Log(llFatal, "Could not allocate context.");
    return AVERROR(ENOMEM);
  }
  // A format of the own registry keeps the library's context class: that
  // class reaches the format's private options through the private data,
  // and only it frees the option strings it set at allocation.
  Context->interrupt_callback.callback = &TFFBasePlayer::InterruptCallback;
  Context->interrupt_callback.opaque = this;

  // avformat_open_input hands back the entries nobody used; work on a copy.
  AVDictionary *FormatOpts = nullptr;
  av_dict_copy(&FormatOpts, FOptions->format_opts(), 0);
  // True when the options did not contain this entry. The default "1" is then added for the open
  // and taken out again afterwards, so that it is not logged below as an unused option. An entry
  // set by the user stays as it is.
  const bool ScanAllPmtsSet =
      !av_dict_get(FormatOpts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
  if (ScanAllPmtsSet)
    av_dict_set(&FormatOpts, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
  // Starts the read timeout that InterruptCallback measures, just before a call that may block.
  TouchLastRead();
  const std::string MediaName = FileNameToMedia(is->filename);
  int Ret = avformat_open_input(&Context, MediaName.c_str(), is->iformat, &FormatOpts);
  if (ScanAllPmtsSet)
    av_dict_set(&FormatOpts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
  if (Ret < 0) {
    // avformat_open_input has freed the context.
    av_dict_free(&FormatOpts);
    ReportError(GetErrorText(Ret, is->filename.c_str()));
    return Ret;
  }
  // The state does not own the context yet, so an abort noticed here has to close it on the spot.
  if (is->abort_request) {
    av_dict_free(&FormatOpts);
    avformat_close_input(&Context);
    return -1;
  }
  const AVDictionaryEntry *Entry = nullptr;
  // An option that nobody used is logged but does not stop the open.
  while ((Entry = av_dict_get(FormatOpts, "", Entry, AV_DICT_IGNORE_SUFFIX)))
    Log(llError, Format("Option %s not found, ignored.", Entry->key));
  av_dict_free(&FormatOpts);

  // From here on the state owns the context and closes it.
  is->ic = Context;
  AVFormatContext *ic = Context;
  FAVFormatContext = ic;
  if (Fgenpts)
    ic->flags |= AVFMT_FLAG_GENPTS;
  av_format_inject_global_side_data(ic);

  if (Ffind_stream_info) {
    // Kept from before the probe, because avformat_find_stream_info may add streams while
    // ProbeOpts has entries only for those known now. Freeing by the new count could run past the
    // array.
    const unsigned ProbeCount = ic->nb_streams;
    AVDictionary **ProbeOpts = stream_probe_opts(ic, FOptions->codec_opts());
    if (!is->abort_request && FOnBeforeFindStreamInfo.Assigned()) {
      // An exception from the handler is caught inside the call, so a failing handler does not
      // stop the open.
      const auto Raise = [this, ic] {
        THandlerScope Scope(this);
        try {
          FOnBeforeFindStreamInfo.Invoke(this, ic);
        } catch (const std::exception &E) {
          Log(llError, std::string("Error occurs OnBeforeFindStreamInfo: ") + E.what());
        }
      };
      FTriggerEventInMainThread ? CallInMainThread(Raise) : Raise();
    }
    // The handler may have taken long, so the timeout starts afresh for the probe.
    TouchLastRead();
    Ret = avformat_find_stream_info(ic, ProbeOpts);
    if (ProbeOpts) {
      for (unsigned I = 0; I < ProbeCount; ++I)
        av_dict_free(&ProbeOpts[I]);
      av_freep(&ProbeOpts);
    }
    if (Ret < 0) {
      ReportError(Format("%s: could not find codec parameters", is->filename.c_str()));
      return -1;
    }
    if (is->abort_request)
      return -1;
  }
  // Probing may have read up to the end of the data. A mark left from that would mislead
  // HandleReadError later.
  ClearIOIndications(ic);

  const bool Discontinuous = ic->iformat->flags & AVFMT_TS_DISCONT;
  // A negative setting asks for a choice here: seeking by bytes for formats whose timestamps may
  // jump, except ogg. The choice is stored in the setting itself.
  if (Fseek_by_bytes < 0)
    Fseek_by_bytes = Discontinuous && std::strcmp("ogg", ic->iformat->name) != 0;
  is->max_frame_duration = Discontinuous ? 10.0 : 3600.0;
  is->IsImage2 = !std::strcmp(ic->iformat->name, "image2");
  is->IsDevice = IsCaptureDevice(ic->iformat->name);
  // An unknown start counts as 0, but an unknown duration becomes -1 so that it differs from a
  // length of zero.
  is->StartTime = ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0;
  is->FileDuration = ic->duration != AV_NOPTS_VALUE ? ic->duration : -1;

  if (Fstart_time != AV_NOPTS_VALUE) {
    // Fstart_time counts from the beginning of the input, in units of AV_TIME_BASE. With 5000000
    // and a container start of 1400000 the target is 6400000, shown in the warning as 6.400. A
    // failed seek only warns, and the open goes on.
    int64_t Target = Fstart_time;
    if (ic->start_time != AV_NOPTS_VALUE)
      Target += ic->start_time;
    TouchLastRead();
    if (avformat_seek_file(ic, -1, INT64_MIN, Target, INT64_MAX, 0) < 0)
      Log(llWarning, Format("%s: could not seek to position %0.3f", is->filename.c_str(),
                            double(Target) / AV_TIME_BASE));
  }
  is->realtime = IsRealtime(ic);
  av_dump_format(ic, 0, MediaName.c_str(), 0);

  ChooseStreams(is, StreamIndex);
  OpenComponents(is, StreamIndex);

  // One opened audio or video stream is enough to play; subtitles alone are not.
  if (is->video_stream < 0 && is->audio_stream < 0) {
    // The order of the tests matters. DoOpen sets Fvideo_disable whenever Fdisplay_disable is set,
    // so testing video before display would hide the display message.
    std::string Text;
    if (Faudio_disable && (Fvideo_disable || Fdisplay_disable))
      Text = "There is not any stream to play while audio and video/display disabled at the same "
             "time.";
    else if (Faudio_disable)
      Text = "There is no video stream to play while audio disabled.";
    else if (Fdisplay_disable)
      Text = "There is no audio stream to play while display disabled.";
    else if (Fvideo_disable)
      Text = "There is no audio stream to play while video disabled.";
    else
      Text = Format("Failed to open file \"%s\" or configure filtergraph", is->filename.c_str());
    SetLastErrMsg(Text);
    Log(llFatal, Text);
    return -1;
  }
  // A negative setting is undecided. For a live source it becomes 1, which makes BufferingFull
  // return false from then on.
  if (Finfinite_buffer < 0 && is->realtime)
    Finfinite_buffer = 1;
  FPictureEvent.SetEvent();
  // Releases an opener waiting in OpenStream, which then sets FVideoState and lets DoOpen start
  // playback. With no such opener both steps are done below.
  is->FileOpened = 1;
  if (!is->wait_for_stream_opened) {
    {
      std::lock_guard<std::recursive_mutex> Guard(FDataLock);
      FVideoState = is;
    }
    StartPlayback();
  }
  return 0;
}

// AStreamIndex goes in filled with -1 and comes out with the chosen indexes. User specifiers are
// matched first, then av_find_best_stream settles each enabled type, and a negative result means
// that no stream was found.
void TFFBasePlayer::ChooseStreams(TVideoState *AState, int AStreamIndex[AVMEDIA_TYPE_NB]) {
  AVFormatContext *ic = AState->ic;
  for (unsigned I = 0; I < ic->nb_streams; ++I) {
    AVStream *St = ic->streams[I];
    // Streams start out discarded, so that the demuxer need not deliver packets of those that are
    // not played.
    St->discard = AVDISCARD_ALL;
    const int Type = St->codecpar->codec_type;
    if (Type >= 0 && Type < AVMEDIA_TYPE_NB && !Fwanted_stream_spec[Type].empty() &&
        AStreamIndex[Type] == -1 &&
        avformat_match_stream_specifier(ic, St, Fwanted_stream_spec[Type].c_str()) > 0)
      AStreamIndex[Type] = int(I);
  }
  for (int Type = 0; Type < AVMEDIA_TYPE_NB; ++Type)
    if (!Fwanted_stream_spec[Type].empty() && AStreamIndex[Type] == -1) {
      Log(llError, Format("Stream specifier %s does not match any %s stream",
                          Fwanted_stream_spec[Type].c_str(),
                          av_get_media_type_string(static_cast<AVMediaType>(Type))));
      // No stream has this index, so av_find_best_stream finds nothing for the type instead of
      // falling back to a stream the user did not ask for.
      AStreamIndex[Type] = INT_MAX;
    }
  int &Video = AStreamIndex[AVMEDIA_TYPE_VIDEO];
  int &Audio = AStreamIndex[AVMEDIA_TYPE_AUDIO];
  int &Subtitle = AStreamIndex[AVMEDIA_TYPE_SUBTITLE];
  // Audio is looked for in relation to the video stream, and subtitles in relation to the audio
  // stream or else the video stream. In inputs with several programs this favours streams that
  // belong together.
  if (!Fvideo_disable)
    Video = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, Video, -1, nullptr, 0);
  if (!Faudio_disable)
    Audio = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, Audio, Video, nullptr, 0);
  if (!Fvideo_disable && !Fsubtitle_disable)
    Subtitle = av_find_best_stream(ic, AVMEDIA_TYPE_SUBTITLE, Subtitle, Audio >= 0 ? Audio : Video,
                                   nullptr, 0);
}

void TFFBasePlayer::OpenComponents(TVideoState *AState, const int AStreamIndex[AVMEDIA_TYPE_NB]) {
  AVFormatContext *ic = AState->ic;
  AState->show_mode = static_cast<_TShowMode>(FShowMode.load());
  const int Video = AStreamIndex[AVMEDIA_TYPE_VIDEO];
  if (Video >= 0 && unsigned(Video) < ic->nb_streams) {
    const AVCodecParameters *Par = ic->streams[Video]->codecpar;
    if (Par->width) {
      const AVRational Sar = av_guess_sample_aspect_ratio(ic, ic->streams[Video], nullptr);
      const TDisplayRect Rect =
          CalculateDisplayRect(0, 0, INT_MAX, Par->height, Par->width, Par->height, Sar, 0);
      // Clearing the lowest bit makes the size even: 853 becomes 852, and 852 stays.
      Fdefault_width = Rect.w & ~1;
      Fdefault_height = Rect.h & ~1;
    }
  }
  if (AStreamIndex[AVMEDIA_TYPE_AUDIO] >= 0)
    OpenStreamComponent(AState, AStreamIndex[AVMEDIA_TYPE_AUDIO]);
  // Starting at -1 makes the automatic mode choose the wave display both when there is no video
  // stream and when opening it fails.
  int Ret = -1;
  if (Video >= 0)
    Ret = OpenStreamComponent(AState, Video);
  if (AState->show_mode == SHOW_MODE_AUTO)
    AState->show_mode = Ret >= 0 ? SHOW_MODE_VIDEO : SHOW_MODE_WAVES;
  if (AStreamIndex[AVMEDIA_TYPE_SUBTITLE] >= 0)
    OpenStreamComponent(AState, AStreamIndex[AVMEDIA_TYPE_SUBTITLE]);
}

// ---- Clean-up after reading ------------------------------------------------------------

void TFFBasePlayer::AfterReading(TVideoState *AState, int AResult) {
  // Runs when reading is over or the open has failed. A state that never reached 1 is marked as
  // failed here and handed on for reporting at the end.
  if (AState->FileOpened != 1)
    AState->FileOpened = -1;
  // This value switches off the timeout test in InterruptCallback.
  FLastRead = INT64_MAX;
  // The context may live on after this point, and its later closing must not call back into this
  // player.
  if (AState->ic)
    AState->ic->interrupt_callback = AVIOInterruptCB{nullptr, nullptr};
  {
    std::lock_guard<std::mutex> Guard(FPendingLock);
    if (FPendingState == AState)
      FPendingState = nullptr;
  }
  if (AState->ic && FDecoder && FDecoder->FileHandle() == AState->ic)
    FDecoder->SetFileHandle(nullptr);
  // The exchange clears the player's pointer only if it still refers to this state's context; one
  // stored by another open stays.
  AVFormatContext *Expected = AState->ic;
  FAVFormatContext.compare_exchange_strong(Expected, nullptr);
  if (AResult != 0) {
    PostStreamAbort();
    SleepMs(10);
  }
  if (AState->FileOpened == -1) {
    // From -2 on the opener or the failure thread frees the state: touch it no more.
    const bool Wait = AState->wait_for_stream_opened;
    AState->FileOpened = -2;
    StartFailThread(AState, Wait);
  }
}

// ---- The reading thread ------------------------------------------------------------------

int TFFBasePlayer::ReadInput(TVideoState *AState) {
  // Returns 0 after a normal end or an abort and a negative value after a failure. AfterReading
  // posts a stream abort for the latter.
  TVideoState *is = AState;
  int Ret = 0;
  SDL_mutex *WaitMutex = nullptr;
  TPacketPtr Packet;
  try {
    WaitMutex = SDL_CreateMutex();
    if (!WaitMutex) {
      Log(llFatal, Format("SDL_CreateMutex(): %s", SDLErrorText()));
      Ret = AVERROR(ENOMEM);
    } else if (!is->open_in_caller_thread) {
      Ret = OpenInput(is);
    }
    if (Ret >= 0) {
      Packet.reset(av_packet_alloc());
      if (!Packet)
        Ret = AVERROR(ENOMEM);
    }
    while (Ret >= 0 && !is->abort_request) {
      // A step gives 0 to go on, 1 to stop without an error and a negative code to stop with one.
      const int Step = ReadStep(is, Packet.get(), WaitMutex);
      if (Step < 0)
        Ret = Step;
      if (Step != 0)
        break;
    }
    if (Ret > 0)
      Ret = 0;
    if (Ret >= 0) {
      is->seek_paused = 0;
      FLastRead = INT64_MAX;
      Ret = 0;
    }
  } catch (const std::exception &E) {
    // Exceptions end here because ReadThreadMain, which SDL calls, has no handler of its own.
    Log(llFatal, std::string("Reading thread: ") + E.what());
    Ret = -1;
  }
  // Set before AfterReading, since a failed state may be freed once that has run. WaitForSeek
  // watches this flag to stop waiting for a seek that nobody will serve.
  is->read_thread_done = 1;
  try {
    AfterReading(is, Ret);
  } catch (const std::exception &E) {
    Log(llFatal, std::string("Reading thread: ") + E.what());
  }
  if (WaitMutex)
    SDL_DestroyMutex(WaitMutex);
  return Ret;
}

int TFFBasePlayer::ReadStep(TVideoState *AState, AVPacket *APacket, SDL_mutex *AWaitMutex) {
  TVideoState *is = AState;
  AVFormatContext *ic = is->ic;
  // The demuxer is told of a pause or resume once per change, not in each round.
  if (is->paused != is->last_paused) {
    is->last_paused = is->paused;
    if (is->paused)
      is->read_pause_return = av_read_pause(ic);
    else
      av_read_play(ic);
  }
  if (is->paused && (!std::strcmp(ic->iformat->name, "rtsp") ||
                     (ic->pb && ic->url && !std::strncmp(ic->url, "mmsh:", 5)))) {
    // Pausing such a stream is done by the server; reading on would only block.
    SleepMs(10);
    return 0;
  }
  // The seek goes first because a successful one empties the queues itself and clears flush_req.
  // After a failed seek a pending flush is still served in a later round.
  if (is->seek_req)
    ServeSeekRequest(is);
  else if (is->flush_req)
    ServeFlushRequest(is);
  if (is->queue_attachments_req && !QueueAttachments(is, APacket))
    return AVERROR(ENOMEM);
  // Returning after a short wait lets the next round look again at abort, pause and seek requests
  // while the queues are full.
  if (BufferingFull(is)) {
    WaitContinueRead(is, AWaitMutex);
    return 0;
  }
  if (PlaybackEnded(is)) {
    // Set first so that psEnd is posted once per pass. ServeSeekRequest clears it, so a looped
    // playback reports its end each time.
    is->EndEventDone = true;
    // With rtEnd the repeat action would just post psEnd again, so none is requested.
    PostState(psEnd);
    if (FRepeatType != rtEnd)
      RequestRepeatAction();
  }
  is->Reading = 1;
  TouchLastRead();
  const int Ret = av_read_frame(ic, APacket);
  // The abort may have come while av_read_frame was blocking. No queue has taken the packet, so
  // its data is released here.
  if (is->abort_request) {
    av_packet_unref(APacket);
    is->Reading = 0;
    return 1;
  }
  is->Reading = 0;
  if (Ret >= 0) {
    // Data can follow an end of input, for instance when a file is still growing. Clearing the
    // mark lets the next end send its null packets again.
    is->eof = 0;
    RouteReadPacket(is, APacket);
    return 0;
  }
  // Ends the loop with 1 rather than an error code, so ReadInput still returns 0.
  if (!HandleReadError(is, Ret, APacket))
    return 1;
  WaitContinueRead(is, AWaitMutex);
  return 0;
}

void TFFBasePlayer::WaitContinueRead(TVideoState *AState, SDL_mutex *AWaitMutex) {
  // The signal in RequestSeekLocked is sent without holding this mutex and can be missed. The
  // limit of 10 ms bounds the delay in that case.
  SDL_LockMutex(AWaitMutex);
  SDL_CondWaitTimeout(AState->continue_read_thread, AWaitMutex, 10);
  SDL_UnlockMutex(AWaitMutex);
}

// In each opened stream the queue is emptied before the flush marker goes in; the other way round
// the marker would be thrown out too.
void TFFBasePlayer::FlushQueuesForSeek(TVideoState *AState) {
  if (AState->audio_stream >= 0) {
    AState->audioq.Flush();
    AState->audioq.PutFlush();
  }
  if (AState->subtitle_stream >= 0) {
    AState->subtitleq.Flush();
    AState->subtitleq.PutFlush();
  }
  if (AState->video_stream >= 0) {
    // Cleared before the flush marker goes in: the decoder sets it again
    // when it meets the marker, possibly at once.
    AState->seek_flushed = 0;
    AState->videoq.Flush();
    AState->videoq.PutFlush();
    // Lowered before ServeSeekRequest raises FSeekEvent, so that WaitForSeek does not take a
    // picture event left from before the seek for its answer.
    FPictureEvent.ResetEvent();
  }
}

void TFFBasePlayer::ServeSeekRequest(TVideoState *AState) {
  TVideoState *is = AState;
  const int64_t Target = is->seek_pos;
  // The limits keep a relative seek from landing back where it started. Going forward by 10000000
  // to 30000000 gives a minimum of 20000002; going back by 10000000 to 30000000 gives a maximum of
  // 39999998. With seek_rel 0 both sides are open.
  const int64_t Min = is->seek_rel > 0 ? Target - is->seek_rel + 2 : INT64_MIN;
  const int64_t Max = is->seek_rel < 0 ? Target - is->seek_rel - 2 : INT64_MAX;
  TouchLastRead();
  // If this fails, a second try flips the backward flag, setting it if it was clear and clearing
  // it if it was set.
  int Ret = avformat_seek_file(is->ic, -1, Min, Target, Max, is->seek_flags);
  if (Ret < 0)
    Ret = avformat_seek_file(is->ic, -1, Min, Target, Max, is->seek_flags ^ AVSEEK_FLAG_BACKWARD);
  if (Ret < 0) {
    Log(llError, Format("%s: error while seeking", is->filename.c_str()));
    // A failed seek may bring no new picture, so the picture event is raised below to let
    // WaitForSeek finish.
    is->seek_paused = 0;
    if (is->video_stream >= 0)
      FPictureEvent.SetEvent();
  } else {
    is->audio_frame_available = -1;
    FlushQueuesForSeek(is);
    // A byte position says nothing about time, so the external clock becomes undefined. Otherwise
    // the target is in microseconds: 6400000 sets the clock to 6.4 seconds.
    if (is->seek_flags & AVSEEK_FLAG_BYTE)
      is->extclk.Set(NAN, 0);
    else
      is->extclk.Set(double(Target) / 1000000.0, 0);
    is->flush_req = 0;
  }
  // The messages that appear once per pass, and the end event, are armed again for the data after
  // the seek.
  is->IOEOFLog = false;
  is->IOERRLog = false;
  is->EndEventDone = false;
  is->seek_done = 1;
  is->pictq_total_size = 0;
  if (is->video_stream < 0)
    FSeeking = false;
  // Emptying the video queue also dropped an attached picture, so it is asked for again.
  is->queue_attachments_req = 1;
  is->eof = 0;
  // Cleared before the waiter is released, so that its next seek is not
  // taken for the one still pending.
  is->seek_req = 0;
  // Raised after a failed seek as well, since the waiter needs to know that the request is over,
  // not that it succeeded.
  FSeekEvent.SetEvent();
}

// Empties the queues as a seek does but leaves the input position alone. The external clock has no
// target time here and becomes undefined.
void TFFBasePlayer::ServeFlushRequest(TVideoState *AState) {
  AState->audio_frame_available = -1;
  FlushQueuesForSeek(AState);
  AState->extclk.Set(NAN, 0);
  AState->flush_req = 0;
  AState->seek_done = 1;
}

// An attached picture, such as cover art, is queued as one packet followed by a null packet that
// makes the decoder give it out. RouteReadPacket drops packets read from such a stream, so the
// picture does not arrive twice. False means that no reference to it could be made.
bool TFFBasePlayer::QueueAttachments(TVideoState *AState, AVPacket *APacket) {
  AState->queue_attachments_req = 0;
  AVStream *St = AState->video_st;
  if (!St || !(St->disposition & AttachedPicDisposition))
    return true;
  if (av_packet_ref(APacket, &St->attached_pic) < 0)
    return false;
  AState->videoq.Put(APacket);
  AState->videoq.PutNullPacket(APacket, AState->video_stream);
  return true;
}

// Reading pauses when the three queues together exceed MaxQueueSize or when all three streams have
// enough. One stream short of packets keeps the reading going up to the size limit.
bool TFFBasePlayer::BufferingFull(TVideoState *AState) {
  if (Finfinite_buffer >= 1)
    return false;
  TVideoState *is = AState;
  if (is->audioq.size + is->videoq.size + is->subtitleq.size > MaxQueueSize)
    return true;
  return StreamHasEnoughPackets(is->audio_st, is->audio_stream, is->audioq) &&
         StreamHasEnoughPackets(is->video_st, is->video_stream, is->videoq) &&
         StreamHasEnoughPackets(is->subtitle_st, is->subtitle_stream, is->subtitleq);
}

// A missing stream counts as finished. A decoder's end counts only under its queue's current
// serial, so one recorded under an earlier serial is ignored, and the frames already decoded must
// have been used up too.
bool TFFBasePlayer::PlaybackEnded(TVideoState *AState) {
  TVideoState *is = AState;
  // Not before playback has started: psEnd follows psPlay.
  if (is->paused || is->IsDevice || is->EndEventDone || !is->playback_started)
    return false;
  // The audio has ended once the audio output has also played out what was
  // decoded (the tempo and pitch stage holds some back until it is flushed).
  const bool AudioDone = is->audio_st == nullptr ||
                         (is->auddec.finished == is->audioq.serial && is->sampq.NbRemaining() == 0 &&
                          is->audio_drained_serial == is->audioq.serial);
  const bool VideoDone = is->video_st == nullptr ||
                         (is->viddec.finished == is->videoq.serial && is->pictq.NbRemaining() == 0);
  return AudioDone && VideoDone;
}

// A packet that goes to none of the queues is released here, because nobody else would free its
// data before the next read.
void TFFBasePlayer::RouteReadPacket(TVideoState *AState, AVPacket *APacket) {
  TVideoState *is = AState;
  const int Index = APacket->stream_index;
  if (Index == is->audio_stream)
    is->audioq.Put(APacket);
  else if (Index == is->video_stream && is->video_st &&
           !(is->video_st->disposition & AttachedPicDisposition))
    is->videoq.Put(APacket);
  else if (Index == is->subtitle_stream)
    is->subtitleq.Put(APacket);
  else
    av_packet_unref(APacket);
}

// May run many times while the input stands at its end. The eof mark makes sure that the null
// packets, which drain the decoders, go in once.
void TFFBasePlayer::HandleEndOfInput(TVideoState *AState, AVPacket *APacket) {
  TVideoState *is = AState;
  if (!is->eof) {
    if (is->video_stream >= 0)
      is->videoq.PutNullPacket(APacket, is->video_stream);
    if (is->audio_stream >= 0)
      is->audioq.PutNullPacket(APacket, is->audio_stream);
    if (is->subtitle_stream >= 0)
      is->subtitleq.PutNullPacket(APacket, is->subtitle_stream);
    is->eof = 1;
  }
  // Once the audio queue has run dry the audio output must not wait for more.
  if (is->audio_stream >= 0 && is->audioq.nb_packets == 0) {
    is->audioq.MarkEof();
    is->sampq.Signal();
  }
  if (!is->IsImage2 && !is->IOEOFLog.exchange(true))
    Log(llInfo, Format("reach end of file: %s", is->filename.c_str()));
  // HandleReadError tests this field right after the call. An error left here would end the
  // reading when FCheckIOERR is set, and a later seek could not be served.
  if (is->ic->pb)
    is->ic->pb->error = 0;
}

bool TFFBasePlayer::HandleReadError(TVideoState *AState, int ARet, AVPacket *APacket) {
  TVideoState *is = AState;
  AVIOContext *Pb = is->ic->pb;
  // No picture may follow, so a thread in WaitForSeek is released.
  if (is->video_stream >= 0)
    FPictureEvent.SetEvent();
  if (ARet == AVERROR_EOF || ARet == AVERROR(EPIPE)) {
    HandleEndOfInput(is, APacket);
  } else if (ARet == AVERROR(EAGAIN)) {
    // No data at the moment: after a short pause the marks are cleared and the caller tries again.
    SleepMs(10);
    ClearIOIndications(is->ic);
  } else if (Pb && Pb->error == AVERROR(EAGAIN)) {
    SleepMs(10);
    ClearIOIndications(is->ic);
  } else if (!Pb || !Pb->eof_reached) {
    // The I/O layer shows no end here, so this is a read error, logged once until the next seek.
    // The -1 case can be set to count as the end of input.
    if (!is->IsImage2 && !is->IOERRLog.exchange(true))
      Log(llError, "error while reading file " + is->filename + ": " + GetErrorText(ARet));
    if (ARet == -1 && FNegativeOneAsEOF)
      HandleEndOfInput(is, APacket);
  } else if (FCheckIOEOF) {
    HandleEndOfInput(is, APacket);
  } else {
    // An end mark that the settings say not to believe is removed, and reading is tried again.
    ClearIOIndications(is->ic);
  }
  if (Pb && Pb->error) {
    // False makes ReadStep end the reading; in all other cases the thread stays alive and can
    // still serve a seek after the end.
    if (FCheckIOERR)
      return false;
    ClearIOIndications(is->ic);
  }
  return true;
}

// ---- Requests --------------------------------------------------------------------------

bool TFFBasePlayer::RequestSeekLocked(TVideoState *AState, int64_t APos, int64_t ARel,
                                      TSeekFlags AFlags) {
  TVideoState *is = AState;
  // One seek at a time: a second request is refused while the first is pending, so its values are
  // not overwritten while the reading thread uses them.
  if (is->seek_req)
    return false;
  FSeeking = true;
  is->seek_paused = is->paused.load();
  is->step = 0;
  is->seek_pos = APos;
  is->seek_rel = ARel;
  is->seek_flags = AFlags.Bits();
  // The event is lowered and the values are stored before seek_req is raised. The reading thread
  // may serve the request at once, and a later reset would wipe out its answer.
  FSeekEvent.ResetEvent();
  is->seek_req = 1;
  SDL_CondSignal(is->continue_read_thread);
  return true;
}

// Waits in two stages, first for the seek to be served and then, if there is a video stream, for
// the picture event.
void TFFBasePlayer::WaitForSeek(TVideoState *AState) {
  // Either wait ends when the playback closes or its reading thread stops
  // before the seek is served.
  bool HasVideo = false;
  if (!WithPlayback([&](TVideoState *is) {
        HasVideo = is->video_stream >= 0;
        return true;
      },
                    AState))
    return;
  const auto Served = [&](TEvent &AEvent) {
    for (;;) {
      // A limit of 0 only looks at the event. The waiting is left to WaitStep, which lets a main
      // thread go on serving its queued calls.
      if (AEvent.WaitFor(0) == TWaitResult::wrSignaled)
        return true;
      WaitStep(100);
      if (!WithPlayback([](TVideoState *is) { return !is->read_thread_done; }, AState))
        return false;
    }
  };
  if (Served(FSeekEvent) && HasVideo)
    Served(FPictureEvent);
}

void TFFBasePlayer::RunRepeatAction() {
  switch (FRepeatType) {
  case rtNone:
    break;
  case rtStop:
    Stop(false);
    break;
  case rtLoop:
    SeekToStart();
    break;
  case rtPause:
    Pause();
    break;
  case rtRewind:
    // RequestSeekLocked notes whether playback is paused when the seek is requested, so the pause
    // has to come first.
    Pause();
    SeekToStart();
    break;
  case rtEnd:
    PostState(psEnd);
    break;
  }
}

// A start position set for the open also applies when playback loops or rewinds.
void TFFBasePlayer::SeekToStart() {
  if (Fstart_time == AV_NOPTS_VALUE)
    Seek(0, TSeekFlags{sfAny}, false);
  else
    Seek(Fstart_time, TSeekFlags(), false);
}

void TFFBasePlayer::TouchLastRead() {
  FLastRead = av_gettime_relative();
}

// FFmpeg calls this during blocking I/O and breaks the operation off when the result is not 0.
// That happens after an abort request on the pending state, after a timeout, or after an
// exception.
int TFFBasePlayer::InterruptCallback(void *AOpaque) noexcept {
  try {
    auto *Self = static_cast<TFFBasePlayer *>(AOpaque);
    {
      std::lock_guard<std::mutex> Guard(Self->FPendingLock);
      if (Self->FPendingState && Self->FPendingState->abort_request) {
        Self->Log(llInfo, "connecting/reading broken");
        return 1;
      }
    }
    const int64_t LastRead = Self->FLastRead;
    // INT64_MAX means that no read is being timed, and a timeout of 0 or less switches the test
    // off.
    if (LastRead == INT64_MAX || Self->FReadTimeout <= 0)
      return 0;
    // The timeout is in milliseconds and the clock in microseconds: 5000 allows 5000000. The cast
    // comes before the multiplication so that a large timeout does not overflow an int.
    if (av_gettime_relative() - LastRead <= int64_t(Self->FReadTimeout) * 1000)
      return 0;
    // With 0 as the last read time, the elapsed time is the whole clock value, which normally
    // exceeds the timeout at once. The log text treats that case as a cancel.
    Self->Log(llInfo, LastRead == 0 ? "connecting/reading canceled" : "connecting/reading timeout");
    return 1;
  } catch (...) {
    // The media libraries cannot take an exception; abort the pending I/O.
    return 1;
  }
}

// ---- Failure report --------------------------------------------------------------------

// Reports a failed open away from the reading thread, which is about to end:
// without a waiting opener it also frees the state (joining the reading thread).
class TFailThread : public TThread {
public:
  TFailThread(TFFBasePlayer *AOwner, TVideoState *AState, bool AWait)
      : TThread("ffplay-fail"), FOwner(AOwner), Fivs(AState), Fwait_for_stream_opened(AWait) {}
  // The wait belongs in this destructor: Execute uses this class's members, which would be gone by
  // the time the base destructor runs.
  ~TFailThread() override { TerminateAndWait(); }

protected:
  void Execute() override {
    if (!Fwait_for_stream_opened)
      FOwner->FreeVideoState(Fivs);
    if (FOwner->FOnOpenFailed.Assigned()) {
      const auto Raise = [this] {
        THandlerScope Scope(FOwner);
        try {
          FOwner->FOnOpenFailed.Invoke(FOwner);
        } catch (const std::exception &E) {
          FOwner->Log(llError, std::string("Error occurs OnOpenFailed: ") + E.what());
        }
      };
      FOwner->FTriggerEventInMainThread ? CallInMainThread(Raise) : Raise();
    }
    // Lowered as the last step, since WaitForPendingOpen lets the next open proceed once it is
    // false.
    FOwner->FTryOpen = false;
  }

private:
  TFFBasePlayer *FOwner;
  // Used only when no opener waits. A waiting opener frees the state itself, so the pointer may no
  // longer be valid then.
  TVideoState *Fivs;
  bool Fwait_for_stream_opened;
};

// The list owns the thread object, which cannot delete itself while it runs. It stays there until
// JoinFinishedFailThreads takes it out.
void TFFBasePlayer::StartFailThread(TVideoState *AState, bool AWait) {
  auto Thread = std::make_unique<TFailThread>(this, AState, AWait);
  Thread->Start();
  std::lock_guard<std::mutex> Guard(FFailThreadsLock);
  FFailThreads.push_back(std::move(Thread));
}

// With AAll, threads still running are waited for as well. They are moved out under the lock but
// awaited after it is released, so StartFailThread is not held up meanwhile.
void TFFBasePlayer::JoinFinishedFailThreads(bool AAll) {
  std::vector<std::unique_ptr<TThread>> Done;
  {
    std::lock_guard<std::mutex> Guard(FFailThreadsLock);
    for (auto It = FFailThreads.begin(); It != FFailThreads.end();) {
      if (AAll || (*It)->Finished()) {
        Done.push_back(std::move(*It));
        It = FFailThreads.erase(It);
      } else {
        ++It;
      }
    }
  }
  for (auto &Thread : Done)
    Thread->WaitFor();
}

} // namespace ostrelix
