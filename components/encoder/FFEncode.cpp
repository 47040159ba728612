// Tasks, the task list and the encoder's building operations: adding tasks,
// inputs and outputs from option strings, removing and reordering tasks, the
// libraries, and the properties that reach into existing tasks.
#include "FFEncode.h"

#include <algorithm>
#include <cctype>

#include "../foundation/MyUtils.h"

namespace ostrelix {

namespace {

const char *const LibrariesNotLoaded = "FFmpeg libraries not loaded.";

// The hook options of the transcoder's table, in their table spelling.
const char *const HookOptionNames[] = {"AudioInputHook",  "AudioOutputHook", "VideoInputHook",
                                       "VideoOutputHook", "FrameInputHook",  "FrameOutputHook"};

// The length stays the same, so a position found in the lowered copy is valid in the original
// text. The unsigned char parameter matters because std::tolower is undefined for negative values.
std::string LowerCase(std::string AText) {
  std::transform(AText.begin(), AText.end(), AText.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  return AText;
}

// " -name " in lower case, as the option texts are searched for it.
std::string HookOptionKey(const char *AName) {
  // The blanks on both sides make the key match whole words, so a longer option that begins with
  // the same letters is not taken for this one.
  return " -" + LowerCase(AName) + " ";
}

// The hook options of AText in their table spelling, the text trimmed of
// blanks and control characters at both ends.
std::string NormaliseHookOptions(const std::string &AText) {
  // The added blanks let an option at either end of the text match its key. "-audioinputhook 1"
  // becomes " -audioinputhook 1 ", then " -AudioInputHook 1 ", and after trimming "-AudioInputHook
  // 1".
  std::string Text = " " + AText + " ";
  for (const char *Name : HookOptionNames) {
    const std::string Key = HookOptionKey(Name);
    const std::string Spelled = std::string(" -") + Name + " ";
    // Key and Spelled are equally long, so replacing shifts nothing. The search resumes on the
    // trailing blank, which may also be the leading blank of the next option; moving past the
    // match is needed because the lowered text still contains it after the replacement.
    for (size_t Pos = LowerCase(Text).find(Key); Pos != std::string::npos;
         Pos = LowerCase(Text).find(Key, Pos + Spelled.size() - 1))
      Text.replace(Pos, Key.size(), Spelled);
  }
  size_t First = 0, Last = Text.size();
  while (First < Last && static_cast<unsigned char>(Text[First]) <= ' ')
    ++First;
  while (Last > First && static_cast<unsigned char>(Text[Last - 1]) <= ' ')
    --Last;
  return Text.substr(First, Last - First);
}

// Frees a per-file options record on every way out of a parse.
class TPerFileOptionsScope {
public:
  // The engine is held by reference and must outlive the scope. The destructor gives the record
  // back to the same engine, also when the parse throws.
  explicit TPerFileOptionsScope(TCustomFFmpegOpt &AEngine) : FEngine(AEngine) {
    FEngine.InitPerFileOptions(FOptions);
  }
  ~TPerFileOptionsScope() { FEngine.FreePerFileOptions(FOptions); }
  TPerFileOptions &Options() { return FOptions; }

private:
  TCustomFFmpegOpt &FEngine;
  TPerFileOptions FOptions;
};

// The record at AIndex, made with its defaults (the array grown) when absent.
template <typename T> T &SlotAt(std::vector<std::unique_ptr<T>> &AArray, int AIndex) {
  // The array holds pointers, so a record stays where it is when the array grows, and references
  // handed out earlier remain valid until it is cleared. Index 3 on an empty array gives four
  // slots, the first three null; code that walks the array has to expect such gaps.
  OSTRELIX_ASSERT(AIndex >= 0);
  if (static_cast<size_t>(AIndex) >= AArray.size())
    AArray.resize(AIndex + 1);
  if (!AArray[AIndex])
    AArray[AIndex] = std::make_unique<T>();
  return *AArray[AIndex];
}

} // namespace

// ---- Tasks ---------------------------------------------------------------------------

TFFmpeg::TFFmpeg(TCustomEncoder *AParent) : FParent(AParent) {}

TFFmpeg::~TFFmpeg() {
  // Stopping comes first because the task's threads may still use the hooks, decoders and option
  // records that are taken down after it.
  StopForDestruction();
  // Nothing of the encoder is called while the task goes.
  FOnInputAudioHook.Close();
  FOnOutputAudioHook.Close();
  FOnInputVideoHook.Close();
  FOnOutputVideoHook.Close();
  FOnInputFrameHook.Close();
  FOnOutputFrameHook.Close();
  FOnPreviewBitmap.Close();
  FOnProgress.Close();
  FOnTerminate.Close();
  FOnBeforeFindStreamInfo.Close();
  FDecoders.clear();
  FInputOptions.clear();
  FOutputOptions.clear();
}

// A negative index gives null, but any other index makes the decoder when it is missing. A
// non-null result therefore does not prove that the input exists.
TFFDecoder *TFFmpeg::GetDecoder(int AFileIndex) {
  return AFileIndex < 0 ? nullptr : &SlotAt(FDecoders, AFileIndex);
}

TInputOptions &TFFmpeg::GetInputOptions(int AFileIndex) {
  return SlotAt(FInputOptions, AFileIndex);
}

void TFFmpeg::SetInputOptions(int AFileIndex, const TInputOptions &AValue) {
  GetInputOptions(AFileIndex) = AValue;
}

TOutputOptions &TFFmpeg::GetOutputOptions(int AFileIndex) {
  return SlotAt(FOutputOptions, AFileIndex);
}

void TFFmpeg::SetOutputOptions(int AFileIndex, const TOutputOptions &AValue) {
  GetOutputOptions(AFileIndex) = AValue;
}

// The decoders hold bare pointers to the contexts of the task's input files, set when an input was
// added; this makes them let go. Slots never asked for are null.
void TFFmpeg::DetachDecoders() {
  for (auto &Decoder : FDecoders)
    if (Decoder)
      Decoder->SetFileHandle(nullptr);
}

// ---- The task list -------------------------------------------------------------------

int TFFmpegList::Add(std::shared_ptr<TFFmpeg> ATask) {
  std::lock_guard<std::mutex> Guard(FLock);
  FList.push_back(std::move(ATask));
  // The index is taken under the same lock as the insertion, so another thread's Add cannot shift
  // it. It is the task index that AddInput, SetOutput and the other calls expect.
  return static_cast<int>(FList.size()) - 1;
}

void TFFmpegList::Clear() {
  std::vector<std::shared_ptr<TFFmpeg>> Gone;
  {
    // The swap empties the list in one step, so other threads see either all tasks or none, and
    // the lock is held only briefly.
    std::lock_guard<std::mutex> Guard(FLock);
    Gone.swap(FList);
  }
  Gone.clear(); // outside the lock: a task's destruction waits for its threads
}

void TFFmpegList::Delete(int AIndex) {
  // Gone is declared before the guard and so destroyed after it: if this was the last owner, the
  // task goes with the lock already free. Later tasks move down by one index.
  std::shared_ptr<TFFmpeg> Gone;
  std::lock_guard<std::mutex> Guard(FLock);
  if (AIndex < 0 || AIndex >= static_cast<int>(FList.size()))
    return;
  Gone = std::move(FList[AIndex]);
  FList.erase(FList.begin() + AIndex);
}

// Empties the slot but keeps it, so the indexes of the other tasks do not change during a run. Get
// then returns null for that index, which LiveTask reports as released. As in Delete, the order of
// the two locals puts the destruction outside the lock.
void TFFmpegList::Release(const TFFmpeg *ATask) {
  std::shared_ptr<TFFmpeg> Gone;
  std::lock_guard<std::mutex> Guard(FLock);
  for (auto &Slot : FList)
    if (Slot.get() == ATask) {
      Gone = std::move(Slot);
      Slot.reset();
    }
}

void TFFmpegList::Exchange(int AIndex1, int AIndex2) {
  std::lock_guard<std::mutex> Guard(FLock);
  const int N = static_cast<int>(FList.size());
  // Both indexes are checked before anything moves. With three tasks, Exchange(1, 5) names 5 in
  // the message; when both are wrong, the first is named.
  if (AIndex1 < 0 || AIndex1 >= N || AIndex2 < 0 || AIndex2 >= N)
    throw Exception(
        Format("List index out of bounds (%d)", AIndex1 < 0 || AIndex1 >= N ? AIndex1 : AIndex2));
  std::swap(FList[AIndex1], FList[AIndex2]);
}

// Null stands for an index out of range as well as for a released slot. The shared pointer keeps
// the task alive for the caller even if another thread releases it meanwhile.
std::shared_ptr<TFFmpeg> TFFmpegList::Get(int AIndex) const {
  std::lock_guard<std::mutex> Guard(FLock);
  if (AIndex < 0 || AIndex >= static_cast<int>(FList.size()))
    return nullptr;
  return FList[AIndex];
}

std::shared_ptr<TFFmpeg> TFFmpegList::Find(const TFFmpeg *ATask) const {
  std::lock_guard<std::mutex> Guard(FLock);
  for (const auto &Slot : FList)
    if (Slot.get() == ATask)
      return Slot;
  return nullptr;
}

int TFFmpegList::IndexOf(const TFFmpeg *ATask) const {
  std::lock_guard<std::mutex> Guard(FLock);
  // Empty slots are passed over, so a null ATask gives -1 and not the index of a released task.
  for (size_t I = 0; I < FList.size(); ++I)
    if (FList[I] && FList[I].get() == ATask)
      return static_cast<int>(I);
  return -1;
}

int TFFmpegList::Count() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return static_cast<int>(FList.size());
}

// A snapshot of the tasks still present. The methods below walk it without holding FLock, so a
// task call that waits or comes back to the list cannot block on it, and no task of the snapshot
// can vanish during the walk.
std::vector<std::shared_ptr<TFFmpeg>> TFFmpegList::Tasks() const {
  std::vector<std::shared_ptr<TFFmpeg>> Result;
  std::lock_guard<std::mutex> Guard(FLock);
  for (const auto &Slot : FList)
    if (Slot)
      Result.push_back(Slot);
  return Result;
}

void TFFmpegList::Pause() {
  for (auto &Task : Tasks())
    Task->Pause();
}

void TFFmpegList::Resume() {
  for (auto &Task : Tasks())
    Task->Resume();
}

void TFFmpegList::StopTask(bool AWaitForStop) {
  for (auto &Task : Tasks())
    Task->StopTask(AWaitForStop);
}

void TFFmpegList::SetPreviewAudio(bool AValue) {
  for (auto &Task : Tasks())
    Task->SetPreviewAudio(AValue);
}

void TFFmpegList::SetPostHook(TPostHook AHook, bool AValue) {
  for (auto &Task : Tasks()) {
    TPostHooks Hooks = Task->PostHooks();
    // AHook is used as a bit number. With hooks 1, switching number 1 on gives 1 | 2 = 3, and
    // switching it off again gives 3 & ~2 = 1; the other hooks are left as they are.
    Hooks = AValue ? static_cast<TPostHooks>(Hooks | (1u << AHook))
                   : static_cast<TPostHooks>(Hooks & ~(1u << AHook));
    Task->SetPostHooks(Hooks);
  }
}

void TFFmpegList::SetPreviewInterval(int64_t AMicroseconds) {
  for (auto &Task : Tasks())
    Task->FPreviewInterval = AMicroseconds;
}

void TFFmpegList::SetReportInterval(int64_t AMicroseconds) {
  for (auto &Task : Tasks())
    Task->FReportInterval = AMicroseconds;
}

void TFFmpegList::SetReadTimeout(int32_t AValue) {
  for (auto &Task : Tasks())
    Task->SetReadTimeout(AValue);
}

void TFFmpegList::SetWriteTimeout(int32_t AValue) {
  for (auto &Task : Tasks())
    Task->SetWriteTimeout(AValue);
}

void TFFmpegList::SetRateEmulation(int32_t AValue) {
  for (auto &Task : Tasks())
    Task->SetRateEmulation(AValue);
}

bool TFFmpegList::AnyRateEmulation() const {
  for (auto &Task : Tasks())
    if (Task->RateEmulation())
      return true;
  return false;
}

// ---- Construction ------------------------------------------------------------------------

TCustomEncoder::TCustomEncoder(TComponent *AOwner)
    : TFFBaseComponent(AOwner), FDecoder(std::make_unique<TFFDecoder>()) {
  // The deliveries record points back at the encoder. ShutDown sets this to null under the
  // record's lock, which is how a delivery that ends later knows the encoder is gone.
  FDeliveries->Owner = this;
}

TCustomEncoder::~TCustomEncoder() {
  ShutDown();
}

// The order matters: events are closed first, then the tasks are stopped, the deliveries waited
// for and cut off from the encoder, and at last the tasks freed. Their handlers capture this
// encoder, so none of it may be left to the destruction of the members.
void TCustomEncoder::ShutDown() {
  // A log line that names this encoder may be read while it goes.
  LeaveLiveObjects();
  // No event reaches the application once destruction has begun; a call in
  // flight is waited for.
  CloseEvents();
  // The workers call into the encoder: each is waited for, also from inside
  // a handler (OnTerminate), except one that waits for this very thread.
  try {
    {
      std::lock_guard<TCriticalSection> Guard(FTerminateLock);
      FPendingTasks = 0;
    }
    if (FWorking)
      FFFmpegList.StopTask(true);
  } catch (...) {
    // Stopping raises nothing of its own; the tasks are freed below anyway.
  }
  // Destroyed from inside OnTerminate the delivery under way cannot be waited
  // for: it ends after the handler without touching the encoder.
  WaitForDeliveries(false);
  {
    std::lock_guard<std::mutex> Guard(FDeliveries->Lock);
    FDeliveries->Owner = nullptr;
  }
  FFFmpegList.Clear();
}

// ---- Libraries --------------------------------------------------------------------------------

bool TCustomEncoder::AVLibLoaded() const {
  return FFLoader.Loaded(EncoderLibraries);
}

// Only EncoderLibraries decide the result. A missing libMFX leaves a warning, and SDL2 is tried
// without looking at the answer. At design time nothing is loaded and true is returned. Exceptions
// are turned into false and LastErrMsg.
bool TCustomEncoder::LoadAVLib(const std::string &APath) {
  if (Designing())
    return true;
  try {
    FFLoader.SetLibraryPath(APath);
    if (!FFLoader.Load(EncoderLibraries)) {
      SetLastErrMsg(FFLoader.LastErrMsg());
      return false;
    }
    FDecoder->LoadAVLib(APath);
    if (!FFLoader.Load(libMFX))
      Log(llWarning, FFLoader.LastErrMsg());
    // The audio preview plays through SDL2 when it is there; without it the
    // preview reports that no device was found when it is asked for.
    FFLoader.Load(SDL2);
    return true;
  } catch (const std::exception &E) {
    SetLastErrMsg(E.what());
    return false;
  }
}

void TCustomEncoder::UnloadAVLib() {
  // The decoder's open file depends on the libraries, so it is closed before they are unloaded.
  FDecoder->CloseFile();
  FFLoader.Unload(EncoderLibraries);
  // When avUtil is still loaded afterwards and uses of the libraries are still counted, the
  // loader's message is passed on to the caller.
  if (FFLoader.Loaded(avUtil) && TLibraryUse::Count() > 0)
    SetLastErrMsg(FFLoader.LastErrMsg());
}

// ---- Building ----------------------------------------------------------------------------------

void TCustomEncoder::CheckNotWorking(const char *AOperation) const {
  if (FWorking)
    throw Exception(Format("Cannot %s while working.", AOperation));
}

// Makes a task with the encoder's present settings, not yet in the list. The handlers set here are
// in place before the first input is opened, while AddTask adds progress and terminate after that
// has succeeded. The intervals are kept in milliseconds by the encoder and in microseconds by the
// task: 10 becomes 10000.
std::shared_ptr<TFFmpeg> TCustomEncoder::NewTask() {
  auto Task = std::make_shared<TFFmpeg>(this);
  Task->SetLogOwner(this);
  Task->FPreviewInterval = static_cast<int64_t>(FPreviewInterval) * 1000;
  Task->FReportInterval = static_cast<int64_t>(FProgressInterval) * 1000;
  Task->BuildOptionTable();
  Task->FOnBeforeFindStreamInfo.Set([this](TObject *Sender, AVFormatContext *AContext) {
    DoBeforeFindStreamInfo(Sender, AContext);
  });
  Task->FOnPreviewBitmap.Set(
      [this](TObject *Sender, TBitmap *ABitmap, int AFrameNumber, int64_t APTS) {
        DoPreviewBitmap(Sender, ABitmap, AFrameNumber, APTS);
      });
  Task->SetPreviewAudio(FPreviewAudio);
  TPostHooks Hooks = 0;
  if (FPreviewVideo)
    Hooks |= PostHookSet({phPreview});
  if (FPreviewBitmap)
    Hooks |= PostHookSet({phBitmap});
  Task->SetPostHooks(Hooks);
  return Task;
}

int TCustomEncoder::OpenTaskInput(TFFmpeg &ATask, const std::string &AFileName,
                                  PInputOptions AOptions) {
  ATask.ClearLastErrMsg();
  ATask.SetHaltOnInvalidOption(FHaltOnInvalidOption);
  ATask.SetReadTimeout(FReadTimeout);
  ATask.SetWriteTimeout(FWriteTimeout);
  // Inputs are numbered from 0, so the count before opening is the index of the new one: with two
  // inputs open it is 2.
  const int Index = ATask.Fnb_input_files();
  TInputOptions Copy;
  if (AOptions) {
    Copy = *AOptions;
    if (Copy.FileName.empty())
      Copy.FileName = AFileName;
  }
  // The record is stored before the file is opened, so it is in place during the opening. On
  // failure it is still there: AddInput resets it, and AddTask drops the whole task.
  ATask.SetInputOptions(Index, Copy);
  TPerFileOptionsScope Scope(ATask);
  const int Ret = ATask.OpenInputFile(Scope.Options(), Copy.Options, Copy.Presets, AFileName);
  return Ret < 0 ? Ret : Index;
}

// Connects the task's hooks to the encoder's events for the flags that are set. A flag that is not
// set removes nothing, so a dispatcher installed for an earlier output of the same task remains.
void TCustomEncoder::InstallHookDispatchers(TFFmpeg &ATask, const TOutputOptions &AOptions) {
  if (AOptions.AudioInputHook)
    ATask.SetOnInputAudioHook(
        [this](TObject *S, int64_t P, AVFrame *F, int Sz, int R, int C, AVSampleFormat Fmt) {
          DoInputAudioHook(S, P, F, Sz, R, C, Fmt);
        });
  if (AOptions.AudioOutputHook)
    ATask.SetOnOutputAudioHook(
        [this](TObject *S, int64_t P, AVFrame *F, int Sz, int R, int C, AVSampleFormat Fmt) {
          DoOutputAudioHook(S, P, F, Sz, R, C, Fmt);
        });
  if (AOptions.VideoInputHook)
    ATask.SetOnInputVideoHook([this](TObject *S, TBitmap *B, int N, int64_t P, bool &U,
                                     bool &Stop) { DoInputVideoHook(S, B, N, P, U, Stop); });
  if (AOptions.VideoOutputHook)
    ATask.SetOnOutputVideoHook([this](TObject *S, TBitmap *B, int N, int64_t P, bool &U,
                                      bool &Stop) { DoOutputVideoHook(S, B, N, P, U, Stop); });
  if (AOptions.FrameInputHook)
    ATask.SetOnInputFrameHook([this](TObject *S, TAVPicture *Pic, AVPixelFormat Fmt, int N, int W,
                                     int H,
                                     int64_t P) { DoInputFrameHook(S, Pic, Fmt, N, W, H, P); });
  if (AOptions.FrameOutputHook)
    ATask.SetOnOutputFrameHook([this](TObject *S, TAVPicture *Pic, AVPixelFormat Fmt, int N, int W,
                                      int H,
                                      int64_t P) { DoOutputFrameHook(S, Pic, Fmt, N, W, H, P); });
  ATask.SetHookBitsPixel(AOptions.VideoHookBitsPixel);
}

int TCustomEncoder::OpenTaskOutput(TFFmpeg &ATask, const std::string &AFileName,
                                   POutputOptions AOptions) {
  ATask.ClearLastErrMsg();
  ATask.SetHaltOnInvalidOption(FHaltOnInvalidOption);
  ATask.SetReadTimeout(FReadTimeout);
  ATask.SetWriteTimeout(FWriteTimeout);
  const int Index = ATask.Fnb_output_files();
  TOutputOptions Copy;
  if (AOptions) {
    Copy = *AOptions;
    if (Copy.FileName.empty())
      Copy.FileName = AFileName;
  }
  ATask.SetOutputOptions(Index, Copy);
  if (AOptions)
    InstallHookDispatchers(ATask, Copy);
  // Only the text given to the parser is respelled; the stored record keeps the options as the
  // caller wrote them.
  const std::string Options = NormaliseHookOptions(Copy.Options);
  TPerFileOptionsScope Scope(ATask);
  const int Ret = ATask.OpenOutputFile(Scope.Options(), Options, Copy.Presets, AFileName);
  if (Ret < 0) {
    // Clears what was stored for the failed output, so OutputOptions does not report a file that
    // was never opened.
    ATask.SetOutputOptions(Index, TOutputOptions());
    return Ret;
  }
  return Index;
}

std::shared_ptr<TFFmpeg> TCustomEncoder::LiveTask(int ATaskIndex) {
  std::shared_ptr<TFFmpeg> Task = FFFmpegList.Get(ATaskIndex);
  if (!Task)
    SetLastErrMsg(Format("The task #%d had been released.", ATaskIndex));
  return Task;
}

int TCustomEncoder::AddTask(const std::string &AFileName, PInputOptions AOptions) {
  // Missing libraries and a running encoder are raised to the caller, since both checks stand
  // outside the try. Problems with the file itself come back as a negative result with the text in
  // LastErrMsg.
  if (!AVLibLoaded())
    throw Exception(LibrariesNotLoaded);
  CheckNotWorking("AddTask");
  try {
    std::shared_ptr<TFFmpeg> Task = NewTask();
    const int Ret = OpenTaskInput(*Task, AFileName, AOptions);
    if (Ret < 0) {
      SetLastErrMsg(Task->LastErrMsg());
      return Ret;
    }
    // The decoder borrows the context of the input just opened; the entry in Finput_files goes on
    // owning it.
    Task->GetDecoder(Ret)->SetFileHandle(Task->Finput_files[Ret]->ctx.get());
    Task->FOnProgress.Set([this](TObject *S, int AFile, int AFrame, int AFPS, float AQ,
                                 float ABr, int64_t ASize, int64_t ADur, int64_t ATotal) {
      DoProgress(S, AFile, AFrame, AFPS, AQ, ABr, ASize, ADur, ATotal);
    });
    Task->FOnTerminate.Set([this](TObject *S) { DoTaskTerminate(S); });
    // The task enters the list last, so one that failed to open never gets an index and is freed
    // on return. The result is the task's index, not the input's.
    return FFFmpegList.Add(std::move(Task));
  } catch (const std::exception &E) {
    SetLastErrMsg(E.what());
    return -1;
  }
}

int TCustomEncoder::AddTask(const std::string &AFileName, const std::string &AOptions,
                            const std::string &APresets) {
  // The record lives only for this call; that is enough because OpenTaskInput works on its own
  // copy.
  TInputOptions Options;
  Options.FileName = AFileName;
  Options.Options = AOptions;
  Options.Presets = APresets;
  return AddTask(AFileName, &Options);
}

int TCustomEncoder::AddTask(TStream *AStream, const std::string &APrivateData,
                            PInputOptions AOptions) {
  return AddTask(ApplicationStreamName(AStream, APrivateData), AOptions);
}

int TCustomEncoder::AddTask(TStream *AStream, const std::string &APrivateData,
                            const std::string &AOptions, const std::string &APresets) {
  return AddTask(ApplicationStreamName(AStream, APrivateData), AOptions, APresets);
}

int TCustomEncoder::AddInput(int ATaskIndex, const std::string &AFileName, PInputOptions AOptions) {
  // A released slot answers so even during the run that released it.
  std::shared_ptr<TFFmpeg> Task = LiveTask(ATaskIndex);
  if (!Task)
    return -1;
  CheckNotWorking("AddInput");
  try {
    const int Ret = OpenTaskInput(*Task, AFileName, AOptions);
    if (Ret < 0) {
      // The failed file left its options at the next free index; defaults put there keep
      // InputOptions from reporting them.
      Task->SetInputOptions(Task->Fnb_input_files(), TInputOptions());
      SetLastErrMsg(Task->LastErrMsg());
      return Ret;
    }
    Task->GetDecoder(Ret)->SetFileHandle(Task->Finput_files[Ret]->ctx.get());
    return Ret;
  } catch (const std::exception &E) {
    SetLastErrMsg(E.what());
    return -1;
  }
}

int TCustomEncoder::AddInput(int ATaskIndex, const std::string &AFileName,
                             const std::string &AOptions, const std::string &APresets) {
  TInputOptions Options;
  Options.FileName = AFileName;
  Options.Options = AOptions;
  Options.Presets = APresets;
  return AddInput(ATaskIndex, AFileName, &Options);
}

int TCustomEncoder::AddInput(int ATaskIndex, TStream *AStream, const std::string &APrivateData,
                             PInputOptions AOptions) {
  return AddInput(ATaskIndex, ApplicationStreamName(AStream, APrivateData), AOptions);
}

int TCustomEncoder::AddInput(int ATaskIndex, TStream *AStream, const std::string &APrivateData,
                             const std::string &AOptions, const std::string &APresets) {
  return AddInput(ATaskIndex, ApplicationStreamName(AStream, APrivateData), AOptions, APresets);
}

int TCustomEncoder::SetOutput(int ATaskIndex, const std::string &AFileName,
                              POutputOptions AOptions) {
  // A released slot answers so even during the run that released it.
  std::shared_ptr<TFFmpeg> Task = LiveTask(ATaskIndex);
  if (!Task)
    return -1;
  CheckNotWorking("SetOutput");
  try {
    const int Ret = OpenTaskOutput(*Task, AFileName, AOptions);
    if (Ret < 0)
      SetLastErrMsg(Task->LastErrMsg());
    return Ret;
  } catch (const std::exception &E) {
    // The engine's fatal path leaves the raised text in its LastErrMsg too:
    // it is said once.
    std::string Text = Task->LastErrMsg();
    const std::string Raised = E.what();
    // With "A" in LastErrMsg and "B" raised, the result is "A" and "B" on two lines. If the task's
    // text already contains "B" it stays as it is, and if it is empty "B" stands alone.
    if (Text.find(Raised) == std::string::npos)
      Text += (Text.empty() ? "" : "\r\n") + Raised;
    SetLastErrMsg(Text);
    return -1;
  }
}

int TCustomEncoder::SetOutput(int ATaskIndex, const std::string &AFileName,
                              const std::string &AOptions, const std::string &APresets) {
  TOutputOptions Options;
  Options.FileName = AFileName;
  Options.Options = AOptions;
  Options.Presets = APresets;
  // The flags decide which dispatchers InstallHookDispatchers connects, so they are derived from
  // the text here. Case does not matter, and the added blanks let the first and last words match;
  // "-VIDEOINPUTHOOK 1" sets VideoInputHook. Only the option's name is looked for, not the value
  // after it.
  const std::string Searched = " " + LowerCase(AOptions) + " ";
  auto Has = [&Searched](const char *AName) {
    return Searched.find(HookOptionKey(AName)) != std::string::npos;
  };
  Options.AudioInputHook = Has("AudioInputHook");
  Options.AudioOutputHook = Has("AudioOutputHook");
  Options.VideoInputHook = Has("VideoInputHook");
  Options.VideoOutputHook = Has("VideoOutputHook");
  Options.FrameInputHook = Has("FrameInputHook");
  Options.FrameOutputHook = Has("FrameOutputHook");
  return SetOutput(ATaskIndex, AFileName, &Options);
}

int TCustomEncoder::SetOutput(int ATaskIndex, TStream *AStream, const std::string &APrivateData,
                              POutputOptions AOptions) {
  return SetOutput(ATaskIndex, ApplicationStreamName(AStream, APrivateData), AOptions);
}

int TCustomEncoder::SetOutput(int ATaskIndex, TStream *AStream, const std::string &APrivateData,
                              const std::string &AOptions, const std::string &APresets) {
  return SetOutput(ATaskIndex, ApplicationStreamName(AStream, APrivateData), AOptions, APresets);
}

void TCustomEncoder::ClearTasks() {
  // A per-task OnTerminate holds its task while it runs: waiting for it to
  // let go would never end there.
  if ((FWorking && !FTerminated) || !WaitForDeliveries(true))
    throw Exception("Cannot ClearTasks while working.");
  FFFmpegList.Clear();
  SetLastErrMsg(std::string());
  // Taken only after the list is cleared, so no task is destroyed, and its threads waited for,
  // with this lock held.
  std::lock_guard<TCriticalSection> Guard(FTerminateLock);
  FCompleteTasks = 0;
  FCurrentTask = -1;
  FPendingTasks = 0;
  FTerminated = false;
  FThreadMode = false;
  FWorking = false;
  FPaused = false;
}

void TCustomEncoder::RemoveTask(int ATaskIndex) {
  CheckNotWorking("RemoveTask");
  // An index out of range is ignored. The tasks behind the removed one move down by one, so
  // indexes the caller has kept for them must be lowered too.
  FFFmpegList.Delete(ATaskIndex);
}

void TCustomEncoder::Exchange(int ATaskIndex1, int ATaskIndex2) {
  CheckNotWorking("Exchange");
  FFFmpegList.Exchange(ATaskIndex1, ATaskIndex2);
}

bool TCustomEncoder::InitTask(int ATaskIndex) {
  std::shared_ptr<TFFmpeg> Task = LiveTask(ATaskIndex);
  if (!Task)
    return false;
  // Never in this thread while the task runs: the running thread answers.
  std::string Error;
  if (Task->InitRun(Error))
    return true;
  SetLastErrMsg(Error);
  return false;
}

// ---- Properties --------------------------------------------------------------------------------

std::string TCustomEncoder::LastErrMsg() const {
  std::lock_guard<std::mutex> Guard(FErrLock);
  return FLastErrMsg;
}

// The lock is released before logging, so a log handler may read LastErrMsg without blocking.
// Empty text clears the message and logs nothing.
void TCustomEncoder::SetLastErrMsg(const std::string &AText) {
  {
    std::lock_guard<std::mutex> Guard(FErrLock);
    FLastErrMsg = AText;
  }
  if (!AText.empty())
    Log(llError, WithoutLibraryErrorsSinceMark(AText));
}

void TCustomEncoder::Log(TLogLevel ALevel, const std::string &AText) {
  GetLogger()->Log(this, ALevel, AText);
}

void TCustomEncoder::SetPreviewAudio(bool AValue) {
  // The list passes the value to the tasks that exist, the field keeps it for those NewTask makes
  // later; both are needed for all tasks to agree. The other preview setters work in the same way.
  FFFmpegList.SetPreviewAudio(AValue);
  FPreviewAudio = AValue;
}

void TCustomEncoder::SetPreviewVideo(bool AValue) {
  FFFmpegList.SetPostHook(phPreview, AValue);
  FPreviewVideo = AValue;
}

void TCustomEncoder::SetPreviewBitmap(bool AValue) {
  FFFmpegList.SetPostHook(phBitmap, AValue);
  FPreviewBitmap = AValue;
}

void TCustomEncoder::SetPreviewInterval(int AValue) {
  // Values below 10 milliseconds are raised to 10, so 3 reaches the tasks as 10000 microseconds.
  // SetProgressInterval has the same lower limit.
  FPreviewInterval = std::max(AValue, 10);
  FFFmpegList.SetPreviewInterval(static_cast<int64_t>(FPreviewInterval) * 1000);
}

void TCustomEncoder::SetProgressInterval(int AValue) {
  FProgressInterval = std::max(AValue, 10);
  FFFmpegList.SetReportInterval(static_cast<int64_t>(FProgressInterval) * 1000);
}

void TCustomEncoder::SetReadTimeout(int32_t AValue) {
  TFFBaseComponent::SetReadTimeout(AValue);
  FFFmpegList.SetReadTimeout(AValue);
}

void TCustomEncoder::SetWriteTimeout(int32_t AValue) {
  TFFBaseComponent::SetWriteTimeout(AValue);
  FFFmpegList.SetWriteTimeout(AValue);
}

// The decoder belongs to its task, and the shared pointer held here ends with the call. The result
// is therefore valid only while the list or another owner keeps that task.
TFFDecoder *TCustomEncoder::Decoders(int ATaskIndex, int AFileIndex) const {
  std::shared_ptr<TFFmpeg> Task = FFFmpegList.Get(ATaskIndex);
  return Task ? Task->GetDecoder(AFileIndex) : nullptr;
}

int TCustomEncoder::InputCount(int ATaskIndex) const {
  std::shared_ptr<TFFmpeg> Task = FFFmpegList.Get(ATaskIndex);
  // -1 means there is no such task, which keeps it apart from a task with 0 inputs.
  return Task ? Task->InputCount() : -1;
}

AVFormatContext *TCustomEncoder::InputFiles(int ATaskIndex, int AFileIndex) const {
  std::shared_ptr<TFFmpeg> Task = FFFmpegList.Get(ATaskIndex);
  // Finput_files is indexed directly, so the range has to be checked here; OutputFiles leaves the
  // file index to GetOutputContext.
  if (!Task || AFileIndex < 0 || AFileIndex >= Task->Fnb_input_files())
    return nullptr;
  return Task->Finput_files[AFileIndex]->ctx.get();
}

AVFormatContext *TCustomEncoder::OutputFiles(int ATaskIndex, int AFileIndex) const {
  std::shared_ptr<TFFmpeg> Task = FFFmpegList.Get(ATaskIndex);
  return Task ? Task->GetOutputContext(AFileIndex) : nullptr;
}

TInputOptions TCustomEncoder::InputOptions(int ATaskIndex, int AFileIndex) const {
  std::shared_ptr<TFFmpeg> Task = FFFmpegList.Get(ATaskIndex);
  // A negative index is caught here because SlotAt asserts against it. Above the last input, the
  // lookup makes a default record in the task and returns a copy of it; changing the copy does not
  // change the task.
  if (!Task || AFileIndex < 0)
    return TInputOptions();
  return Task->GetInputOptions(AFileIndex);
}

TOutputOptions TCustomEncoder::OutputOptions(int ATaskIndex, int AFileIndex) const {
  std::shared_ptr<TFFmpeg> Task = FFFmpegList.Get(ATaskIndex);
  if (!Task || AFileIndex < 0)
    return TOutputOptions();
  return Task->GetOutputOptions(AFileIndex);
}

} // namespace ostrelix
