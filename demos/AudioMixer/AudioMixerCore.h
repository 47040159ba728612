// The audio mixer without its window: the file list with volumes, one
// decoder per file, the wave input adapter's read handler that adds the
// decoded blocks together, and the mix written to MP3 by the encoder or
// played live by the player. The Qt form and the headless command line both
// drive it.
//
// Threads: the main thread calls every public method and receives OnLog,
// OnStatus and OnTerminate. ReadWaveData runs in the thread that reads the
// "waveinput" input (the encoder's worker or the player's reading thread);
// its notes reach OnLog through the main thread. The decoders, volumes and
// per-run arrays are written by the main thread only while no run is active
// (every start first stops the encoder and the player, waiting) and are then
// owned by the reading thread until the run ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DemoLog.h"
#include "adapters/WaveInput.h"
#include "decoder/FFDecode.h"
#include "encoder/FFEncode.h"
#include "logging/FFLog.h"
#include "player/FFPlay.h"

namespace ostrelix {

// The mixer's command line (--mix OUT.mp3 --mode MODE FILE[:VOLUME] ...),
// run in the main thread until the mix has ended: 0 when it succeeded, 1 when
// it failed, 2 for a wrong command line.
int RunMixCommandLine(int AArgc, char **AArgv);

// What happens when a shorter file reaches its end (the radio group's items).
enum TReachEOFMode { remBreak = 0, remRepeat = 1, remSilence = 2 };

// One row of the file list: the volume as typed and the file name.
struct TMixRow {
  std::string Volume;
  std::string FileName;
};

class TAudioMixerCore : public TDemoLog {
public:
  TAudioMixerCore();
  ~TAudioMixerCore();
  TAudioMixerCore(const TAudioMixerCore &) = delete;
  TAudioMixerCore &operator=(const TAudioMixerCore &) = delete;

  static constexpr const char *ApplicationTitle = "Demo of Ostrelix";
  static constexpr const char *DefaultOutputName = "audio_mixer.mp3";

  // ---- Set by the user interface (main thread) ----
  void SetRows(std::vector<TMixRow> ARows) { FRows = std::move(ARows); }
  const std::vector<TMixRow> &Rows() const { return FRows; }
  // Read by the reading thread at every block.
  void SetReachEOFMode(TReachEOFMode AMode) { FReachEOFMode = AMode; }
  TReachEOFMode ReachEOFMode() const { return FReachEOFMode; }

  // Progress or position text for the status line, in the main thread.
  std::function<void(const std::string &)> OnStatus;
  // Every terminate event of the encoder, after the mixer's own handling.
  std::function<void(const TTerminateInfo &)> OnTerminate;
  // Every state event of the player, after the mixer's own handling.
  std::function<void(TPlayState)> OnPlayState;

  // ---- Mixing into a file ----
  // Steps before the output name is asked for: libraries loaded (failure
  // logged), the wave input registered, encoder and player stopped, decoders
  // prepared. False: nothing more to do.
  bool BeginMix();
  // Builds the task for AFileName and starts it; false (with the reason
  // logged) when it cannot.
  bool StartMixTo(const std::string &AFileName);
  void PauseOrResumeMix();
  void StopMix();

  // ---- Playing the mix ----
  // Opens the mix in the player without blocking, into the X11 window
  // AScreenHandle (0: a window of the player's own).
  bool StartPlay(uintptr_t AScreenHandle);
  void TogglePlayPause();
  void StopPlay();

  // The window is closing: events detached, encoder stopped (waiting).
  void CloseQuery();

  // ---- Mixing itself ----
  bool PrepareDecoders();
  void FreeDecoders();
  // The wave input adapter's read handler (reading thread).
  int ReadWaveData(void *AData, PInputWaveInfo AWaveInfo);

  // "hh:mm:ss.zzz" of a time in microseconds.
  static std::string DurationText(int64_t AMicroseconds);
  // The volume of a row: 128 when the text is not a number, then below 0
  // gives 1 and above 128 gives 128 (0 stays 0).
  static int32_t ParseVolume(const std::string &AText);

  TFFEncoder &Encoder() { return FFEncoder; }
  TFFPlayer &Player() { return FFPlayer; }
  TWaveInputAdapter &WaveInput() { return WIA; }
  TVERaveru &Logger() { return VERaveru; }
  // The adapter's identity text, the input's name.
  std::string WaveInputName() const;

private:
  void EnsureBuffer(int32_t ASize);
  bool LoadEncoderLibraries();
  // The available bytes of decoder AIndex, at most AFrameSize, not consumed.
  int32_t QueryReadSize(size_t AIndex, int32_t AFrameSize);

  void FFEncoderProgress(TProgressInfo *AProgressInfo);
  void FFEncoderTerminate(const TTerminateInfo &ATerminateInfo);
  void FFPlayerFileOpen();
  void FFPlayerOpenFailed();
  void FFPlayerPosition(int64_t APTS);
  void FFPlayerState(TPlayState APlayState);
  void VERaveruLog(const std::string &ALogMsg);

  // Main thread.
  std::vector<TMixRow> FRows;
  std::atomic<TReachEOFMode> FReachEOFMode{remBreak};

  // Prepared by the main thread, used by the reading thread during a run.
  std::vector<int16_t> FBuffer; // one decoder's block; grows, never shrinks
  std::vector<std::unique_ptr<TFFDecoder>> FFDecoders;
  std::vector<std::string> FFileNames;
  std::vector<int32_t> FVolumes;
  std::vector<int32_t> FReadSizes;
  std::vector<bool> FReachEOFs;
  std::vector<bool> FNeedToReads;

  // The components, destroyed in reverse order: the logger last.
  TVERaveru VERaveru;
  TWaveInputAdapter WIA;
  TFFEncoder FFEncoder;
  TFFPlayer FFPlayer;
};

} // namespace ostrelix
