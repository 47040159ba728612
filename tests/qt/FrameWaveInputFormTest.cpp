// FrameWaveInput's window driven through its controls on Qt's offscreen
// platform: the save dialog is replaced by the test, everything else is the
// real form, core, adapters, encoder and files.
#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QtTest/QTest>

#include <cstdlib>
#include <string>
#include <vector>

#include "FrameWaveInputFrm.h"
#include "TestSupport.h"
#include "about/FFAbout.h"

namespace ostrelix {
namespace {

// The form with its save dialog answered by the test.
class TTestFrameWaveForm : public TfrmFrameWaveInput {
public:
  // SaveAs must be set before the click that opens the dialog; OfferedName then holds the name the
  // form suggested.
  QString SaveAs, OfferedName;

protected:
  // AFileName comes in with the form's suggestion and leaves with the test's answer. Returning
  // true stands for an accepted dialog, and no modal window blocks the test.
  bool ExecuteSaveDialog(QString &AFileName) override {
    OfferedName = AFileName;
    AFileName = SaveAs;
    return true;
  }
};

std::string LogText(const TfrmFrameWaveInput &AForm) {
  return AForm.mmoLog->toPlainText().toStdString();
}

// Searches the whole log, so a text once logged stays found; a wait for something new needs a text
// that has not occurred yet.
bool LogHas(const TfrmFrameWaveInput &AForm, const std::string &AText) {
  return LogText(AForm).find(AText) != std::string::npos;
}

// Which of Output, Start, Stop, Pause, Resume can be pressed.
std::vector<bool> ButtonStates(const TfrmFrameWaveInput &AForm) {
  return {AForm.btnOpen->isEnabled(), AForm.btnStart->isEnabled(), AForm.btnStop->isEnabled(),
          AForm.btnPause->isEnabled(), AForm.btnResume->isEnabled()};
}

// The option strings the task's two inputs were opened with.
std::string InputOptions(TfrmFrameWaveInput &AForm, int AFileIndex) {
  // Index 0 is the frame input and 1 the wave input, both of task 0.
  return AForm.Core().Encoder().InputOptions(0, AFileIndex).Options;
}

// The defaults are failures, so a probe that can't run doesn't pass for a good file: -1 frames is
// below every lower bound used here.
struct TProbe {
  int VideoFrames = -1;
  bool HasAudio = false;
  bool DecodesCleanly = false;
};

TProbe ProbeOutput(const std::string &APath) {
  TProbe Result;
  // With -count_frames ffprobe decodes the stream and counts, rather than relying on a number
  // stored in the file.
  const auto Video = test::RunProcess({"ffprobe", "-v", "error", "-count_frames", "-select_streams",
                                       "v", "-show_entries", "stream=nb_read_frames", "-of",
                                       "csv=p=0", APath});
  if (Video.ExitCode == 0 && !Video.Output.empty())
    Result.VideoFrames = std::atoi(Video.Output.c_str());
  const auto Audio = test::RunProcess({"ffprobe", "-v", "error", "-select_streams", "a",
                                       "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                       APath});
  // ffprobe prints one line per stream, so this holds for exactly one audio stream, coded as AAC.
  Result.HasAudio = Audio.Output == "aac\n";
  // Decodes everything and writes no file. ffmpeg can report damaged data and still exit with 0,
  // so its error output must be empty too.
  const auto Decode = test::RunProcess({"ffmpeg", "-v", "error", "-i", APath, "-f", "null", "-"});
  Result.DecodesCleanly = Decode.ExitCode == 0 && Decode.Errors.empty();
  return Result;
}

class FrameWaveInputFormTest : public ::testing::Test {
protected:
  // The window is shown and active before a test clicks, since QApplication::focusWidget is null
  // while no window of the program has the focus. A failed assertion here skips the test body.
  void SetUp() override {
    Folder = test::MakeTempFolder("framewaveform");
    Form = std::make_unique<TTestFrameWaveForm>();
    Form->show();
    Form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
  }
  void TearDown() override { Form.reset(); }

  // Output: the save dialog answers with AName in the test's folder.
  std::string ChooseOutput(const std::string &AName) {
    const std::string Path = Folder + "/" + AName;
    Form->SaveAs = QString::fromStdString(Path);
    QTest::mouseClick(Form->btnOpen, Qt::LeftButton);
    return Path;
  }
  // qWaitFor keeps serving Qt's events while it polls, so the form can go on updating its log; 60
  // seconds is only the limit for giving up.
  bool WaitForLog(const std::string &AText) {
    return QTest::qWaitFor([&] { return LogHas(*Form, AText); }, 60000);
  }
  // Every task has ended: the final event has put Output back.
  bool WaitForEnd() {
    // Meaningful only after Start has disabled Output: before that the button is enabled and the
    // wait would succeed at once.
    return QTest::qWaitFor([&] { return Form->btnOpen->isEnabled(); }, 60000);
  }

  std::string Folder;
  std::unique_ptr<TTestFrameWaveForm> Form;
};

TEST_F(FrameWaveInputFormTest, Form_StartsWithDesignedControlsAndStates) {
  EXPECT_EQ(Form->windowTitle().toStdString(),
            "Demo of FFEncoder " + Form->Core().Encoder().Version() +
                " (FrameInput/WaveInput) - Ostrelix Components");
  EXPECT_EQ(Form->centralWidget()->size(), QSize(660, 408));
  EXPECT_EQ(ButtonStates(*Form), (std::vector<bool>{true, false, false, false, false}));
  EXPECT_TRUE(Form->btnWebSite->isEnabled());
  const struct {
    QWidget *Control;
    const char *Caption;
  } Captions[] = {{Form->btnOpen, "Output"},     {Form->btnStart, "Start"},
                  {Form->btnStop, "Stop"},       {Form->btnPause, "Pause"},
                  {Form->btnResume, "Resume"},   {Form->btnWebSite, "Web Site"},
                  {Form->chkPreview, "Preview"}, {Form->rdoCanvas, "Canvas"},
                  {Form->rdoBMP, "BMP"},         {Form->rdoDC, "DC"},
                  {Form->rdoYUV, "YUV"},         {Form->Label1, "FrameInput"},
                  {Form->Label2, "Output"},      {Form->Label3, "Wave"},
                  {Form->Label4, "Sample Rate"}, {Form->txtOutput, "-"},
                  {Form->lblStatus, "Status"}};
  for (const auto &Case : Captions) {
    QString Text;
    // Push buttons, the check box and the radio buttons share QAbstractButton; the rest are
    // labels. A control of neither kind would leave Text empty and fail.
    if (auto *Button = qobject_cast<QAbstractButton *>(Case.Control))
      Text = Button->text();
    else if (auto *Label = qobject_cast<QLabel *>(Case.Control))
      Text = Label->text();
    EXPECT_EQ(Text.toStdString(), Case.Caption) << Case.Control->objectName().toStdString();
  }
  EXPECT_TRUE(Form->chkPreview->isChecked());
  EXPECT_TRUE(Form->rdoCanvas->isChecked());
  // Joins the entries, so one comparison checks their number, texts and order.
  const auto Items = [](const QComboBox *ABox) {
    QStringList Texts;
    for (int I = 0; I < ABox->count(); ++I)
      Texts << ABox->itemText(I);
    return Texts.join(QLatin1Char(',')).toStdString();
  };
  EXPECT_EQ(Items(Form->cboLogLevel), "Quiet,Panic,Fatal,Error,Warning,Info,Verbose,Debug,Trace");
  // Index 5 is Info, counting from Quiet at 0.
  EXPECT_EQ(Form->cboLogLevel->currentIndex(), 5);
  EXPECT_EQ(Form->cboLogLevel->toolTip(), "LogLevel");
  EXPECT_EQ(Items(Form->cboSampleRate), "44100,22050,11025,8000");
  EXPECT_EQ(Form->cboSampleRate->currentIndex(), 0);
  EXPECT_EQ(LogText(*Form), WebAddress() + "\n");
  EXPECT_EQ(Form->btnWebSite->toolTip().toStdString(), WebAddress());
  EXPECT_EQ(Form->SaveDialog1->defaultSuffix(), "mp4");
  EXPECT_EQ(Form->SaveDialog1->nameFilters(), QStringList{"MP4 format(*.mp4) (*.mp4)"});

  // The log grows with the window; the status line stays at its bottom.
  const QRect Log = Form->mmoLog->geometry(), Status = Form->lblStatus->geometry();
  // From 660x408 this adds 140 to the width and 92 to the height, the numbers expected below.
  Form->resize(800, 500);
  EXPECT_EQ(Form->mmoLog->geometry(), Log.adjusted(0, 0, 140, 92));
  EXPECT_EQ(Form->lblStatus->geometry(), Status.translated(0, 92).adjusted(0, 0, 140, 0));
  // The button keeps its distance from the right edge.
  EXPECT_EQ(Form->btnWebSite->x(), 577 + 140);

  // The log level list sets the logger's level.
  Form->cboLogLevel->setCurrentIndex(7);
  EXPECT_EQ(Form->Core().Logger().LogLevel(), llDebug);
  Form->cboLogLevel->setCurrentIndex(5);
  EXPECT_EQ(Form->Core().Logger().LogLevel(), llInfo);
}

TEST_F(FrameWaveInputFormTest, Buttons_RunPreviewedEncode_PauseResumeStop) {
  const std::string Output = ChooseOutput("previewed.mp4");
  EXPECT_EQ(Form->OfferedName, "frame_wave_input.mp4");
  EXPECT_EQ(Form->txtOutput->text().toStdString(), Output);
  // A chosen output is what enables Start; Output stays enabled so the choice can be changed.
  EXPECT_EQ(ButtonStates(*Form), (std::vector<bool>{true, true, false, false, false}));
  EXPECT_EQ(QApplication::focusWidget(), Form->btnStart);

  // Start with Preview checked: both inputs paced in real time.
  QTest::mouseClick(Form->btnStart, Qt::LeftButton);
  // Checked without a wait: the start is logged before the click returns, so the options below can
  // be read at once.
  ASSERT_TRUE(LogHas(*Form, "\n***Can do convert.\n")) << LogText(*Form);
  EXPECT_EQ(InputOptions(*Form, 0),
            "-f frameinput -input_type canvas -pix_fmt bgr24 -r 15 -s 320x240 -re");
  EXPECT_EQ(InputOptions(*Form, 1), "-f waveinput -ar 44100 -ac 2 -sample_fmt s16 -re");
  EXPECT_TRUE(Form->Core().Encoder().PreviewVideo());
  EXPECT_EQ(ButtonStates(*Form), (std::vector<bool>{false, false, true, true, false}));
  EXPECT_EQ(QApplication::focusWidget(), Form->btnStop);
  // Lets a few frames through, so Pause meets an encode that is under way.
  ASSERT_TRUE(WaitForLog("FrameInput [Canvas] read frame #3")) << LogText(*Form);

  QTest::mouseClick(Form->btnPause, Qt::LeftButton);
  EXPECT_TRUE(Form->Core().Encoder().Paused());
  EXPECT_EQ(ButtonStates(*Form), (std::vector<bool>{false, false, true, false, true}));
  QTest::mouseClick(Form->btnResume, Qt::LeftButton);
  EXPECT_FALSE(Form->Core().Encoder().Paused());
  EXPECT_EQ(ButtonStates(*Form), (std::vector<bool>{false, false, true, true, false}));

  // The preview check box switches the encoder's video preview at once.
  QTest::mouseClick(Form->chkPreview, Qt::LeftButton);
  EXPECT_FALSE(Form->Core().Encoder().PreviewVideo());
  QTest::mouseClick(Form->chkPreview, Qt::LeftButton);
  EXPECT_TRUE(Form->Core().Encoder().PreviewVideo());

  // The optional minus signs accept negative FPS and time values.
  const QRegularExpression Progress("^Frame number: \\d+; FPS: -?\\d+; Size: \\d+; Time: -?\\d+$");
  ASSERT_TRUE(QTest::qWaitFor([&] { return Progress.match(Form->lblStatus->text()).hasMatch(); },
                              60000))
      << Form->lblStatus->text().toStdString();
  // Sets the lower bound checked after Stop: with eight frames read, at least eight must be in the
  // file.
  ASSERT_TRUE(WaitForLog("FrameInput [Canvas] read frame #8")) << LogText(*Form);

  // Stop ends the file normally, before the frame limit.
  QTest::mouseClick(Form->btnStop, Qt::LeftButton);
  ASSERT_TRUE(WaitForEnd()) << LogText(*Form);
  EXPECT_EQ(ButtonStates(*Form), (std::vector<bool>{true, false, false, false, false}));
  const TProbe Probe = ProbeOutput(Output);
  EXPECT_GE(Probe.VideoFrames, 8);
  // At 15 frames per second in real time the 100-frame limit takes nearly 7 seconds, so fewer
  // frames show that Stop ended the run.
  EXPECT_LT(Probe.VideoFrames, 100);
  EXPECT_TRUE(Probe.HasAudio);
  EXPECT_TRUE(Probe.DecodesCleanly);
  EXPECT_FALSE(LogHas(*Form, "read frame #101")) << LogText(*Form);
}

TEST_F(FrameWaveInputFormTest, Start_WithoutPreview_DropsRealTimeAndEncodesAllFrames) {
  const std::string Output = ChooseOutput("fast.mp4");
  // Preview is unchecked before Start, so -re is missing from both inputs' options below and
  // reading is not held to real time.
  QTest::mouseClick(Form->chkPreview, Qt::LeftButton);
  EXPECT_FALSE(Form->chkPreview->isChecked());
  QTest::mouseClick(Form->rdoYUV, Qt::LeftButton);
  // Index 3 is 8000, as -ar shows below.
  Form->cboSampleRate->setCurrentIndex(3);
  QTest::mouseClick(Form->btnStart, Qt::LeftButton);
  ASSERT_TRUE(LogHas(*Form, "\n***Can do convert.\n")) << LogText(*Form);
  EXPECT_EQ(InputOptions(*Form, 0), "-f frameinput -input_type yuv -pix_fmt yuv420p -r 15 -s 320x240");
  EXPECT_EQ(InputOptions(*Form, 1), "-f waveinput -ar 8000 -ac 2 -sample_fmt s16");
  EXPECT_FALSE(Form->Core().Encoder().PreviewVideo());

  // Runs to the frame limit by itself.
  ASSERT_TRUE(WaitForEnd()) << LogText(*Form);
  // Read 101 is the one that finds the limit reached and ends the input: the log counts it, but
  // the file holds 100 frames.
  EXPECT_TRUE(LogHas(*Form, "FrameInput [YUV] read frame #101")) << LogText(*Form);
  EXPECT_TRUE(LogHas(*Form, "FrameInput read close")) << LogText(*Form);
  EXPECT_TRUE(LogHas(*Form, "WaveInput read close")) << LogText(*Form);
  EXPECT_EQ(ButtonStates(*Form), (std::vector<bool>{true, false, false, false, false}));
  EXPECT_EQ(ProbeOutput(Output).VideoFrames, 100);

  // A new output enables Start again.
  ChooseOutput("again.mp4");
  // The dialog now offers the previous output's full path instead of the default name.
  EXPECT_EQ(Form->OfferedName.toStdString(), Output);
  EXPECT_TRUE(Form->btnStart->isEnabled());
}

TEST_F(FrameWaveInputFormTest, Close_DuringEncode_EndsValidMp4) {
  const std::string Output = ChooseOutput("closed.mp4");
  QTest::mouseClick(Form->rdoBMP, Qt::LeftButton);
  QTest::mouseClick(Form->btnStart, Qt::LeftButton);
  ASSERT_TRUE(WaitForLog("FrameInput [BMP] read frame #5")) << LogText(*Form);
  EXPECT_TRUE(Form->close());
  EXPECT_FALSE(Form->isVisible());
  EXPECT_TRUE(Form->Core().Encoder().Terminated());
  // Probed without a wait, so close must not return before the encode has ended and the MP4 is
  // finished; an MP4 cut off before its index is written could not be decoded.
  const TProbe Probe = ProbeOutput(Output);
  EXPECT_GE(Probe.VideoFrames, 5);
  EXPECT_LT(Probe.VideoFrames, 100);
  EXPECT_TRUE(Probe.HasAudio);
  EXPECT_TRUE(Probe.DecodesCleanly);
}

} // namespace
} // namespace ostrelix
