/*
 * Draws video frames and computes a rising tone on demand while the encoder turns them into one
 * output file. LoadLibraries comes first, as it registers the two input formats that BuildTask
 * then names in its options; StartEncoding runs the task built. During the run the adapters FIA
 * and WIA call the read handlers, which fill the buffer they are given or return -1 to end their
 * input. The two inputs share FShouldStop: the frame side sets it once the frame limit is passed,
 * and the tone stops at its next block. CloseQuery detaches the owner's events and stops the
 * encoder.
 */
#include "FrameWaveInputCore.h"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QScreen>

#include <cmath>
#include <cstring>

#include "about/FFAbout.h"
#include "foundation/MyUtils.h"
#include "platform/Dialogs.h"
#include "platform/Threads.h"
#include "qt/QtPainter.h"

namespace ostrelix {

namespace {

// The tone starts at 110 Hz and rises by 110 Hz per second: 2 * pi * 110.
constexpr double ToneRadiansPerSecond = 691.1503837897545;

// What a device context and a canvas write text with: black on an opaque
// white box when the brush is solid, as the system's text output does.
void TextOut(QPainter &APainter, int AX, int AY, const QString &AText, bool AOpaque) {
  const QFontMetrics Metrics(APainter.font());
  if (AOpaque)
    APainter.fillRect(QRect(AX, AY, Metrics.horizontalAdvance(AText), Metrics.height()), Qt::white);
  APainter.setPen(Qt::black);
  // AY is the top of the text, while drawText expects the baseline, hence the ascent.
  APainter.drawText(AX, AY + Metrics.ascent(), AText);
}

// The two lines every drawn frame carries.
void DrawFrameTexts(QPainter &APainter, PInputFrameInfo AFrameInfo, bool AOpaque) {
  QFont Font(QStringLiteral("Tahoma"));
  // A size in pixels keeps the text equally high in the frame whatever the screen's resolution.
  Font.setPixelSize(11);
  APainter.setFont(Font);
  TextOut(APainter, 10, 10,
          QString::asprintf("TimeStamp: %lld", static_cast<long long>(AFrameInfo->TimeStamp)),
          AOpaque);
  TextOut(APainter, 10, 30, QString::asprintf("Frame Number: #%d", AFrameInfo->FrameNumber),
          AOpaque);
}

} // namespace

TFrameWaveInputCore::TFrameWaveInputCore() {
  FFEncoder.SetOnProgress([this](TObject *, TProgressInfo *AInfo) { FFEncoderProgress(AInfo); });
  FFEncoder.SetOnTerminate(
      [this](TObject *, const TTerminateInfo &AInfo) { FFEncoderTerminate(AInfo); });
  FIA.SetOnReadHeader([this](TObject *) { FIAReadHeader(); });
  FIA.SetOnReadClose([this](TObject *) { FIAReadClose(); });
  FIA.SetOnReadFrameCanvas([this](TObject *, TCanvas *ACanvas, PInputFrameInfo AInfo) {
    return FIAReadFrameCanvas(ACanvas, AInfo);
  });
  FIA.SetOnReadFrameBMP(
      [this](TObject *, void *AData, PInputFrameInfo AInfo) { return FIAReadFrameBMP(AData, AInfo); });
  FIA.SetOnReadFrameDC(
      [this](TObject *, HDC ADC, PInputFrameInfo AInfo) { return FIAReadFrameDC(ADC, AInfo); });
  FIA.SetOnReadFrameYUV(
      [this](TObject *, void *AData, PInputFrameInfo AInfo) { return FIAReadFrameYUV(AData, AInfo); });
  WIA.SetOnReadHeader([this](TObject *) { WIAReadHeader(); });
  WIA.SetOnReadClose([this](TObject *) { WIAReadClose(); });
  WIA.SetOnReadWaveData(
      [this](TObject *, void *AData, PInputWaveInfo AInfo) { return WIAReadWaveData(AData, AInfo); });
  VERaveru.SetOnLog([this](TObject *, int, TLogLevel, const std::string &AMsg) { VERaveruLog(AMsg); });
  // Paired with RestoreFPUExceptions in the destructor.
  TFFBaseComponent::DisableFPUExceptions();
}

TFrameWaveInputCore::~TFrameWaveInputCore() {
  // Runs even when the owner has already called it. CloseQuery has no guard flag, so its steps
  // must bear being repeated.
  CloseQuery();
  TFFBaseComponent::RestoreFPUExceptions();
}

std::string TFrameWaveInputCore::ApplicationTitle() const {
  return "Demo of FFEncoder " + FFEncoder.Version();
}

std::string TFrameWaveInputCore::Caption() const {
  return "Demo of FFEncoder " + FFEncoder.Version() + " (FrameInput/WaveInput) - Ostrelix Components";
}

std::string TFrameWaveInputCore::FrameInputName() const {
  return AdapterIdentityText(&FIA);
}

std::string TFrameWaveInputCore::WaveInputName() const {
  return AdapterIdentityText(&WIA);
}

// ---- Setting up and running ------------------------------------------------------------

bool TFrameWaveInputCore::LoadLibraries() {
  // Libraries that are already loaded are not loaded again; otherwise they are looked for in LibAV
  // beside the program. The formats are registered only once the libraries are there.
  if (!FFEncoder.AVLibLoaded() && !FFEncoder.LoadAVLib(ProgramFolder() + "LibAV")) {
    Log(FFEncoder.LastErrMsg());
    return false;
  }
  RegisterFrameInputFormat();
  RegisterWaveInputFormat();
  return true;
}

// These are the values for -input_type and differ from the command line's mode names: "bitmap"
// there is "bmp" here. Other values than the three listed give "canvas".
const char *TFrameWaveInputCore::ModeName(TFrameMode AMode) {
  switch (AMode) {
  case fmBMP:
    return "bmp";
  case fmDC:
    return "dc";
  case fmYUV:
    return "yuv";
  default:
    return "canvas";
  }
}

std::string TFrameWaveInputCore::VideoInputOptions(const TFrameWaveSettings &ASettings) {
  // The format has to match what the handlers write: FillYUVFrame lays out three 4:2:0 planes,
  // while the other modes deliver packed pixels.
  const char *PixelFormat = ASettings.Mode == fmYUV ? "yuv420p" : "bgr24";
  // With fmYUV and preview this gives "-f frameinput -input_type yuv -pix_fmt yuv420p -r 15 -s
  // 320x240 -re". The -re makes the input be read at its own frame rate, so that the preview runs
  // at normal speed.
  return std::string("-f frameinput -input_type ") + ModeName(ASettings.Mode) + " -pix_fmt " +
         PixelFormat + " -r 15 -s 320x240" + (ASettings.Preview ? " -re" : "");
}

std::string TFrameWaveInputCore::AudioInputOptions(const TFrameWaveSettings &ASettings) {
  // The s16 is fixed because WIAReadWaveData writes int16_t samples.
  return "-f waveinput -ar " + ASettings.SampleRate + " -ac 2" + " -sample_fmt s16" +
         (ASettings.Preview ? " -re" : "");
}

std::string TFrameWaveInputCore::SelectAacEncoder() const {
  // The first encoder found wins, so the order is the preference. avcodec_find_encoder_by_name is
  // itself tested because it is a pointer that can be null.
  for (const char *Name : {"libfdk_aac", "libaacplus", "libfaac", "libvo_aacenc"})
    if (avcodec_find_encoder_by_name && avcodec_find_encoder_by_name(Name))
      return Name;
  // The result is pasted after "-c:a", so the fallback can bring its extra option along.
  return "aac -strict experimental";
}

bool TFrameWaveInputCore::BuildTask(const TFrameWaveSettings &ASettings) {
  // Each build starts from an empty task list. The order of adding fixes the indexes used below:
  // input 0 is the video, input 1 the audio.
  FFEncoder.ClearTasks();
  const int Task = FFEncoder.AddTask(FrameInputName(), VideoInputOptions(ASettings));
  if (Task < 0) {
    LogBlock("***File open error: " + FFEncoder.LastErrMsg());
    return false;
  }
  Log("");
  if (TFFDecoder *Input = FFEncoder.Decoders(Task, 0))
    Log(Input->GetFileInfoText());

  if (FFEncoder.AddInput(Task, WaveInputName(), AudioInputOptions(ASettings)) < 0) {
    // Copied before RemoveTask, so that the message logged is the one from AddInput whatever the
    // removal does to LastErrMsg.
    const std::string Reason = FFEncoder.LastErrMsg();
    // The task without its audio is of no use.
    FFEncoder.RemoveTask(Task);
    LogBlock("***File open error: " + Reason);
    return false;
  }
  Log("");
  if (TFFDecoder *Input = FFEncoder.Decoders(Task, 1))
    Log(Input->GetFileInfoText());

  // The audio leaves at 44100 Hz whatever rate the tone is made at; an input of 8000 Hz is
  // resampled.
  const std::string OutputOptions =
      "-c:a " + SelectAacEncoder() + " -b:a 128k -ar 44100" + " -c:v mpeg4 -s 320x240 -b:v 320k";
  if (FFEncoder.SetOutput(Task, ASettings.OutputFile, OutputOptions) < 0) {
    const std::string Reason = FFEncoder.LastErrMsg();
    FFEncoder.RemoveTask(Task);
    LogBlock("***Cannot do convert, error: " + Reason);
    return false;
  }
  LogBlock("***Can do convert.");
  return true;
}

void TFrameWaveInputCore::StartEncoding(bool APreview) {
  // A run that reached the frame limit leaves this true; the next tone would then end at its first
  // block. It has to be cleared before Start, after which the handlers may be called.
  FShouldStop = false;
  FFEncoder.SetPreviewVideo(APreview);
  FFEncoder.Start(1);
}

void TFrameWaveInputCore::Stop() {
  FFEncoder.Stop(true);
}

void TFrameWaveInputCore::Pause() {
  FFEncoder.Pause();
}

void TFrameWaveInputCore::Resume() {
  FFEncoder.Resume();
}

void TFrameWaveInputCore::SetPreview(bool AValue) {
  FFEncoder.SetPreviewVideo(AValue);
}

void TFrameWaveInputCore::SetLogLevel(int AIndex) {
  // An index outside the range of levels is ignored and the current level stays.
  if (AIndex >= llQuiet && AIndex <= llTrace)
    VERaveru.SetLogLevel(static_cast<TLogLevel>(AIndex));
}

void TFrameWaveInputCore::CloseQuery() {
  // The encoder's events go first, so that stopping raises none towards the owner. The logger is
  // detached only after the stop, so messages written while stopping still arrive.
  FFEncoder.SetOnProgress(nullptr);
  FFEncoder.SetOnTerminate(nullptr);
  FFEncoder.Stop(true);
  VERaveru.SetOnLog(nullptr);
  // The inputs are closed when the tasks go; nothing of the owner is
  // reached from there any more.
  FIA.SetOnReadClose(nullptr);
  WIA.SetOnReadClose(nullptr);
}

// ---- Encoder and logger events ----------------------------------------------------------

std::string TFrameWaveInputCore::ProgressText(const TProgressInfo &AInfo) {
  return Format("Frame number: %d; FPS: %d; Size: %lld; Time: %lld", AInfo.FrameNumber, AInfo.FPS,
                static_cast<long long>(AInfo.CurrentSize),
                static_cast<long long>(AInfo.CurrentDuration));
}

void TFrameWaveInputCore::FFEncoderProgress(TProgressInfo *AProgressInfo) {
  if (OnStatus)
    OnStatus(ProgressText(*AProgressInfo));
}

void TFrameWaveInputCore::FFEncoderTerminate(const TTerminateInfo &ATerminateInfo) {
  // The message is shown before the owner hears of the end.
  if (ATerminateInfo.Exception)
    ShowMessageBox(ATerminateInfo.ExceptionMsg, ApplicationTitle(), TMsgIcon::Warning);
  if (OnTerminate)
    OnTerminate(ATerminateInfo);
}

void TFrameWaveInputCore::VERaveruLog(const std::string &ALogMsg) {
  Log(ALogMsg);
}

// ---- Frame handlers (main thread) -------------------------------------------------------

void TFrameWaveInputCore::FIAReadHeader() {
  Log("FrameInput read header");
}

void TFrameWaveInputCore::FIAReadClose() {
  Log("FrameInput read close");
}

bool TFrameWaveInputCore::FrameLimitPassed(const char *AMode, PInputFrameInfo AFrameInfo) {
  // Every request is logged, including the one that is then refused.
  Log(Format("FrameInput [%s] read frame #%d", AMode, AFrameInfo->FrameNumber));
  // The frame whose number equals FrameLimit is still drawn; the first one above it ends the
  // video, as the callers return -1 on true.
  if (AFrameInfo->FrameNumber <= FrameLimit)
    return false;
  // The audio ends at its next block too.
  FShouldStop = true;
  return true;
}

int TFrameWaveInputCore::FIAReadFrameCanvas(TCanvas *ACanvas, PInputFrameInfo AFrameInfo) {
  if (FrameLimitPassed("Canvas", AFrameInfo))
    return -1;
  const int W = AFrameInfo->Width, H = AFrameInfo->Height;
  // Decides both the filling of the shapes and the white box behind the texts.
  const bool Solid = ACanvas->BrushStyle() == bsSolid;
  TBitmapPainter Painter(*ACanvas);
  // The canvas's pen and brush as a new canvas has them: black, white.
  Painter.setPen(QPen(Qt::black, 1));
  Painter.setBrush(Solid ? QBrush(Qt::white) : QBrush(Qt::NoBrush));
  // Right and bottom edges excluded, as the toolkit's shapes are drawn.
  const QRect Box(W / 8, H / 8, W * 7 / 8 - W / 8 - 1, H * 7 / 8 - H / 8 - 1);
  // At 320x240 the box starts at 40,30 and is 239 by 179; the one-pixel pen adds a column and a
  // row, so the outline covers x 40 to 279 and y 30 to 209.
  Painter.drawRect(Box);
  Painter.drawEllipse(Box);
  DrawFrameTexts(Painter, AFrameInfo, Solid);
  QIcon Icon = QGuiApplication::windowIcon();
  if (Icon.isNull())
    Icon = QIcon(ProductIcon());
  Painter.drawPixmap(W / 2, H / 2, Icon.pixmap(32, 32));
  return 0;
}

int TFrameWaveInputCore::FIAReadFrameBMP(void *AData, PInputFrameInfo AFrameInfo) {
  if (FrameLimitPassed("BMP", AFrameInfo))
    return -1;
  FillBMPFrame(static_cast<uint8_t *>(AData), *AFrameInfo);
  return 0;
}

void TFrameWaveInputCore::FillBMPFrame(uint8_t *AData, const TInputFrameInfo &AInfo) {
  // Rows in memory order: the bottom row of the picture first.
  const unsigned N = static_cast<unsigned>(AInfo.FrameNumber);
  const int PixelBytes = AInfo.BitsPerPixel / 8;
  for (int I = 0; I < AInfo.Height; ++I) {
    // Stepping by BytesPerLine rather than by the pixels' width skips any padding at the end of a
    // row.
    uint8_t *Row = AData + static_cast<size_t>(I) * AInfo.BytesPerLine;
    for (int J = 0; J < AInfo.Width; ++J)
      for (int K = 0; K < PixelBytes; ++K) {
        // Unsigned: only the low byte is kept, and large pictures may wrap.
        const unsigned Value = PixelBytes == 1 ? unsigned(I) * unsigned(J) * N
                                               : unsigned(J) * unsigned(I) * unsigned(K) * (N % 256);
        // With 3 bytes per pixel, I = 10, J = 20 and N = 3, the bytes are 0, 600 and 1200, kept as
        // 0, 88 and 176. The first byte of a pixel is 0 throughout, because K is a factor.
        Row[J * PixelBytes + K] = static_cast<uint8_t>(Value);
      }
  }
}

int TFrameWaveInputCore::FIAReadFrameDC(HDC ADC, PInputFrameInfo AFrameInfo) {
  if (FrameLimitPassed("DC", AFrameInfo))
    return -1;
  const int W = AFrameInfo->Width, H = AFrameInfo->Height;
  QScreen *Screen = QGuiApplication::primaryScreen();
  // Copies the top left W x H of the screen. Some platforms do not allow this and give a null
  // pixmap, which is handled below together with a missing screen.
  const QPixmap Shot = Screen ? Screen->grabWindow(0, 0, 0, W, H) : QPixmap();
  TBitmapPainter Painter(ADC);
  if (Shot.isNull() || !Painter.isActive()) {
    Log(!Screen          ? "Cannot copy the screen: there is no screen"
        : Shot.isNull()  ? "Cannot copy the screen: the screen gave no picture"
                         : "Cannot copy the screen: no bitmap in the device context");
    return -1;
  }
  Painter.drawPixmap(0, 0, Shot);
  // Opaque here in any case, since the texts lie on whatever the screen showed.
  DrawFrameTexts(Painter, AFrameInfo, true);
  return 0;
}

int TFrameWaveInputCore::FIAReadFrameYUV(void *AData, PInputFrameInfo AFrameInfo) {
  if (FrameLimitPassed("YUV", AFrameInfo))
    return -1;
  FillYUVFrame(static_cast<uint8_t *>(AData), *AFrameInfo);
  return 0;
}

void TFrameWaveInputCore::FillYUVFrame(uint8_t *AData, const TInputFrameInfo &AInfo) {
  const int W = AInfo.Width, H = AInfo.Height;
  // Chroma has half the size, rounded up, so that an odd last column or row is covered: a width of
  // 321 gives 161.
  const int CW = (W + 1) / 2, CH = (H + 1) / 2;
  const int N = AInfo.FrameNumber;
  uint8_t *Y = AData;
  // The planes follow each other without gaps. At 320x240, Y takes 76800 bytes, U starts there and
  // V at 96000, 115200 bytes in all.
  uint8_t *U = Y + static_cast<size_t>(W) * H;
  uint8_t *V = U + static_cast<size_t>(CW) * CH;
  // Frames below 50 show a moving diagonal gradient, later ones an even brightness over a fixed
  // colour gradient.
  if (N < 50) {
    for (int I = 0; I < H; ++I)
      for (int J = 0; J < W; ++J)
        Y[I * W + J] = static_cast<uint8_t>(J + I + 3 * N);
    for (int I = 0; I < CH; ++I)
      for (int J = 0; J < CW; ++J) {
        // The casts keep the low byte, so values wrap around: N = 10 and I = 30 give -78, stored
        // as 178.
        U[I * CW + J] = static_cast<uint8_t>(2 * N + I - 128);
        V[I * CW + J] = static_cast<uint8_t>(5 * N + J + 64);
      }
    return;
  }
  // Brightness rises with the frame number: 127 at 50, 255 at 100. Above that it would wrap; 101
  // gives 257, kept as 1.
  std::memset(Y, static_cast<uint8_t>(N * 255 / 100), static_cast<size_t>(W) * H);
  // A picture one chroma sample wide (two pixels or less) has no gradient
  // to show: its one column is 0 rather than a division by zero.
  const int Span = CW > 1 ? CW - 1 : 1;
  for (int I = 0; I < CH; ++I)
    for (int J = 0; J < CW; ++J) {
      // Runs from 0 in the first column to 255 in the last: with 160 columns Span is 159 and J =
      // 80 gives 128.
      U[I * CW + J] = static_cast<uint8_t>(J * 255 / Span);
      V[I * CW + J] = static_cast<uint8_t>(J * 255 / Span);
    }
}

// ---- The tone (wave handlers) -----------------------------------------------------------

void TFrameWaveInputCore::WIAReadHeader() {
  Note("WaveInput read header");
  const float Rate = static_cast<float>(WIA.WaveInfo()->SampleRate);
  // Each opening of the input starts the tone anew.
  FPhase = 0;
  // The phase advance per sample, about 0.01567 at 44100 Hz for 110 Hz. The increment below is
  // that divided by the rate once more, so after one second of samples the step has doubled and
  // the tone is at 220 Hz.
  FStep = static_cast<float>(ToneRadiansPerSecond / Rate);
  FStepIncrement = static_cast<float>(ToneRadiansPerSecond / Rate / Rate);
}

void TFrameWaveInputCore::WIAReadClose() {
  Note("WaveInput read close");
}

int TFrameWaveInputCore::WIAReadWaveData(void *AData, PInputWaveInfo AWaveInfo) {
  Note(Format("WaveInput read frame #%d", AWaveInfo->FrameNumber));
  if (FShouldStop)
    return -1;
  auto *Samples = static_cast<int16_t *>(AData);
  const int Channels = AWaveInfo->Channels;
  // FrameSize counts bytes: 2 per sample, times the channels. A stereo block of 4096 bytes holds
  // 1024 sample frames.
  const int Frames = AWaveInfo->FrameSize / 2 / Channels;
  for (int I = 0; I < Frames; ++I) {
    // The peak of 10000 stays well inside the int16_t range.
    const auto Value = static_cast<int16_t>(std::trunc(std::sin(static_cast<double>(FPhase)) * 10000));
    for (int C = 0; C < Channels; ++C)
      *Samples++ = Value;
    // Phase and step are kept in fields, so the next block continues the wave where this one ends,
    // without a jump.
    FPhase += FStep;
    FStep += FStepIncrement;
  }
  return AWaveInfo->FrameSize;
}

} // namespace ostrelix
