// FrameWaveInput without its window: one encoder task whose two inputs the
// program produces itself, video frames from the frame input adapter's
// handlers (drawn on a canvas, written as bitmap bytes, drawn into a device
// context over a copy of the screen, or filled as raw YUV planes) and a
// rising sine tone from the wave input adapter's handler, encoded into an
// MP4 file. The Qt form and the headless command line both drive it.
//
// Threads: the main thread calls every public method and receives OnLog,
// OnStatus and OnTerminate. The frame handlers run in the main thread (the
// frame adapter raises them there while the conversion thread waits), and so
// do the header notices of both adapters (the inputs are added from the main
// thread). WIAReadWaveData runs in the conversion thread; its notices reach
// OnLog through the main thread. The tone's state is set by WIAReadHeader
// before the run starts and then owned by the conversion thread;
// FShouldStop is set by the frame handler and read by the wave handler.
// Drawing in canvas and device-context mode uses Qt (QPainter, QScreen), so
// a QGuiApplication must exist before an encoding in those modes starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "DemoLog.h"
#include "adapters/FrameInput.h"
#include "adapters/WaveInput.h"
#include "encoder/FFEncode.h"
#include "logging/FFLog.h"

namespace ostrelix {

// How the frame handlers deliver a picture (the form's radio buttons).
enum TFrameMode { fmCanvas = 0, fmBMP = 1, fmDC = 2, fmYUV = 3 };

// What one encoding is asked to do.
struct TFrameWaveSettings {
  TFrameMode Mode = fmCanvas;
  std::string SampleRate = "44100"; // the sample rate list's text
  bool Preview = true;              // real-time pacing and the video preview
  std::string OutputFile;
};

class TFrameWaveInputCore : public TDemoLog {
public:
  TFrameWaveInputCore();
  ~TFrameWaveInputCore();
  TFrameWaveInputCore(const TFrameWaveInputCore &) = delete;
  TFrameWaveInputCore &operator=(const TFrameWaveInputCore &) = delete;

  static constexpr const char *DefaultOutputName = "frame_wave_input.mp4";
  // Frames delivered per run; the next request ends the video input.
  static constexpr int FrameLimit = 100;
  // The sample rate list's items.
  static constexpr const char *SampleRates[] = {"44100", "22050", "11025", "8000"};

  // "Demo of FFEncoder <version>", also the title of message boxes.
  std::string ApplicationTitle() const;
  // The window's caption.
  std::string Caption() const;

  // The progress text for the status line, in the main thread.
  std::function<void(const std::string &)> OnStatus;
  // Every terminate event of the encoder, after the core's own handling.
  std::function<void(const TTerminateInfo &)> OnTerminate;

  // Loads the media libraries from the program's "LibAV" folder unless they
  // are loaded (a failure is logged: false) and registers both input formats.
  bool LoadLibraries();
  // Builds the task for ASettings: the inputs, each followed by its file
  // information in the log, and the output. False with the reason logged
  // when an input or the output cannot be opened (no task is left).
  bool BuildTask(const TFrameWaveSettings &ASettings);
  // Starts the task built last, with the video preview as asked.
  void StartEncoding(bool APreview);
  void Stop();
  void Pause();
  void Resume();
  void SetPreview(bool AValue);
  // The logger's level from the level list's index (0 Quiet ... 8 Trace).
  void SetLogLevel(int AIndex);
  // The window is closing: the encoder's events detached, the encoder
  // stopped (waiting), the logger's OnLog detached.
  void CloseQuery();

  // The first AAC encoder library present, else the built-in encoder.
  std::string SelectAacEncoder() const;
  // The input option strings of an encoding.
  static std::string VideoInputOptions(const TFrameWaveSettings &ASettings);
  static std::string AudioInputOptions(const TFrameWaveSettings &ASettings);
  static const char *ModeName(TFrameMode AMode);
  static std::string ProgressText(const TProgressInfo &AInfo);
  // The pictures of bitmap mode (the bitmap's bytes, bottom row first, rows
  // of AInfo.BytesPerLine) and of YUV mode (yuv420p planes, no padding) for
  // the frame AInfo describes.
  static void FillBMPFrame(uint8_t *AData, const TInputFrameInfo &AInfo);
  static void FillYUVFrame(uint8_t *AData, const TInputFrameInfo &AInfo);

  TFFEncoder &Encoder() { return FFEncoder; }
  TFrameInputAdapter &FrameInput() { return FIA; }
  TWaveInputAdapter &WaveInput() { return WIA; }
  TVERaveru &Logger() { return VERaveru; }
  bool ShouldStop() const { return FShouldStop.load(); }

private:
  // The adapters' identity texts, the inputs' names.
  std::string FrameInputName() const;
  std::string WaveInputName() const;
  // Common start of every frame handler: the notice, and the frame limit
  // (true: end the video input).
  bool FrameLimitPassed(const char *AMode, PInputFrameInfo AFrameInfo);

  void FFEncoderProgress(TProgressInfo *AProgressInfo);
  void FFEncoderTerminate(const TTerminateInfo &ATerminateInfo);
  void FIAReadHeader();
  void FIAReadClose();
  int FIAReadFrameCanvas(TCanvas *ACanvas, PInputFrameInfo AFrameInfo);
  int FIAReadFrameBMP(void *AData, PInputFrameInfo AFrameInfo);
  int FIAReadFrameDC(HDC ADC, PInputFrameInfo AFrameInfo);
  int FIAReadFrameYUV(void *AData, PInputFrameInfo AFrameInfo);
  void WIAReadHeader();
  void WIAReadClose();
  int WIAReadWaveData(void *AData, PInputWaveInfo AWaveInfo);
  void VERaveruLog(const std::string &ALogMsg);

  // Set by the frame handler (main thread) once the frame limit is passed,
  // read by the wave handler (conversion thread); cleared before a start.
  std::atomic<bool> FShouldStop{false};
  // The tone: phase, phase step per sample and the step's growth per
  // sample, in single precision as the tone was designed.
  float FPhase = 0, FStep = 0, FStepIncrement = 0;

  // The components, destroyed in reverse order: the encoder (closing its
  // inputs) before the adapters, the logger last.
  TVERaveru VERaveru;
  TFrameInputAdapter FIA;
  TWaveInputAdapter WIA;
  TFFEncoder FFEncoder;
};

} // namespace ostrelix
