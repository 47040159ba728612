/*
 * Builds the window at fixed positions, passes user actions to the core and shows what the core
 * reports back. A run moves through the buttons: confirming an output name enables Start, Start
 * builds the task and then launches it, and a terminate event with a negative task index frees
 * Output for the next round. The chosen name is kept between these steps, and the other settings
 * are read from the controls when Start is clicked. Closing the window and destroying it share one
 * shutdown that runs once.
 */
#include "FrameWaveInputFrm.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>

#include <algorithm>

#include "DemoForm.h"
#include "about/FFAbout.h"

namespace ostrelix {

namespace {

// The designed client size; anchored controls follow the window from it.
constexpr int DesignWidth = 660;
constexpr int DesignHeight = 408;

// NameFilters splits this at the bar into a label and its pattern, which gives the single filter
// "MP4 format(*.mp4) (*.mp4)".
const char *const SaveFilter = "MP4 format(*.mp4)|*.mp4";

// The parent owns the label and deletes it, so the returned pointer must not be deleted by the
// caller.
QLabel *MakeLabel(QWidget *AParent, const char *AName, const char *ACaption, const QRect &ABounds) {
  auto *Label = new QLabel(QString::fromLatin1(ACaption), AParent);
  Label->setObjectName(QString::fromLatin1(AName));
  Label->setGeometry(ABounds);
  return Label;
}

QRadioButton *MakeRadio(QWidget *AParent, const char *AName, const char *ACaption,
                        const QRect &ABounds) {
  auto *Radio = new QRadioButton(QString::fromLatin1(ACaption), AParent);
  Radio->setObjectName(QString::fromLatin1(AName));
  Radio->setGeometry(ABounds);
  return Radio;
}

} // namespace

TfrmFrameWaveInput::TfrmFrameWaveInput(QWidget *AParent)
    : QMainWindow(AParent), FCore(std::make_unique<TFrameWaveInputCore>()) {
  SetDesignFont(this);
  auto *Client = new QWidget(this);
  setCentralWidget(Client);

  // First line: how frames are delivered, the tone's sample rate, preview.
  Label1 = MakeLabel(Client, "Label1", "FrameInput", QRect(8, 12, 66, 16));
  rdoCanvas = MakeRadio(Client, "rdoCanvas", "Canvas", QRect(78, 10, 64, 18));
  rdoBMP = MakeRadio(Client, "rdoBMP", "BMP", QRect(146, 10, 50, 18));
  rdoDC = MakeRadio(Client, "rdoDC", "DC", QRect(200, 10, 44, 18));
  rdoYUV = MakeRadio(Client, "rdoYUV", "YUV", QRect(248, 10, 50, 18));
  rdoModes = new QButtonGroup(this);
  // The button ids are the TFrameMode values themselves, which lets Settings cast checkedId
  // straight back to a mode.
  rdoModes->addButton(rdoCanvas, fmCanvas);
  rdoModes->addButton(rdoBMP, fmBMP);
  rdoModes->addButton(rdoDC, fmDC);
  rdoModes->addButton(rdoYUV, fmYUV);
  rdoCanvas->setChecked(true);
  Label3 = MakeLabel(Client, "Label3", "Wave", QRect(314, 12, 36, 16));
  Label4 = MakeLabel(Client, "Label4", "Sample Rate", QRect(354, 12, 72, 16));
  cboSampleRate = new QComboBox(Client);
  cboSampleRate->setObjectName(QStringLiteral("cboSampleRate"));
  cboSampleRate->setGeometry(430, 8, 72, 21);
  for (const char *Rate : TFrameWaveInputCore::SampleRates)
    cboSampleRate->addItem(QString::fromLatin1(Rate));
  cboSampleRate->setCurrentIndex(0);
  chkPreview = new QCheckBox(QStringLiteral("Preview"), Client);
  chkPreview->setObjectName(QStringLiteral("chkPreview"));
  chkPreview->setGeometry(516, 10, 80, 18);
  chkPreview->setChecked(true);

  // Second line: the output file.
  Label2 = MakeLabel(Client, "Label2", "Output", QRect(8, 40, 66, 16));
  txtOutput = new QLabel(QStringLiteral("-"), Client);
  txtOutput->setObjectName(QStringLiteral("txtOutput"));
  txtOutput->setGeometry(78, 37, 574, 21);
  txtOutput->setFrameStyle(QFrame::Panel | QFrame::Sunken);

  // Third line: the run buttons, the log level and the web site.
  btnOpen = MakeButton(Client, "btnOpen", "Output", 8, 66);
  btnStart = MakeButton(Client, "btnStart", "Start", 88, 66);
  btnStop = MakeButton(Client, "btnStop", "Stop", 168, 66);
  btnPause = MakeButton(Client, "btnPause", "Pause", 248, 66);
  btnResume = MakeButton(Client, "btnResume", "Resume", 328, 66);
  // Start waits for a confirmed output name, the other three for a running task.
  for (QPushButton *Button : {btnStart, btnStop, btnPause, btnResume})
    Button->setEnabled(false);
  cboLogLevel = new QComboBox(Client);
  cboLogLevel->setObjectName(QStringLiteral("cboLogLevel"));
  cboLogLevel->setGeometry(420, 67, 90, 21);
  for (const char *Level : LogLevelNames)
    cboLogLevel->addItem(QString::fromLatin1(Level));
  // The level constant doubles as a list index, so LogLevelNames has to stay in level order. The
  // change signal is connected further down, so this initial choice does not call SetLogLevel.
  cboLogLevel->setCurrentIndex(llInfo);
  cboLogLevel->setToolTip(QStringLiteral("LogLevel"));
  btnWebSite = MakeButton(Client, "btnWebSite", "Web Site", 577, 66);

  mmoLog = new QPlainTextEdit(Client);
  mmoLog->setObjectName(QStringLiteral("mmoLog"));
  mmoLog->setGeometry(8, 96, 644, 284);
  mmoLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  mmoLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  mmoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  lblStatus = new QLabel(QStringLiteral("Status"), Client);
  lblStatus->setObjectName(QStringLiteral("lblStatus"));
  lblStatus->setGeometry(8, 386, 644, 16);

  SaveDialog1 = new QFileDialog(this);
  SaveDialog1->setObjectName(QStringLiteral("SaveDialog1"));

  connect(btnOpen, &QPushButton::clicked, this, &TfrmFrameWaveInput::btnOpenClick);
  connect(btnStart, &QPushButton::clicked, this, &TfrmFrameWaveInput::btnStartClick);
  connect(btnStop, &QPushButton::clicked, this, &TfrmFrameWaveInput::btnStopClick);
  connect(btnPause, &QPushButton::clicked, this, &TfrmFrameWaveInput::btnPauseClick);
  connect(btnResume, &QPushButton::clicked, this, &TfrmFrameWaveInput::btnResumeClick);
  connect(btnWebSite, &QPushButton::clicked, this, &TfrmFrameWaveInput::btnWebSiteClick);
  connect(cboLogLevel, &QComboBox::currentIndexChanged, this,
          &TfrmFrameWaveInput::cboLogLevelChange);
  // Unlike toggled, clicked is emitted for user action and not for setChecked, so changing the box
  // from code does not reach the core.
  connect(chkPreview, &QCheckBox::clicked, this, &TfrmFrameWaveInput::chkPreviewClick);

  // These callbacks capture this and write to the controls, so the core must be shut down while
  // the controls still exist; the destructor keeps that order.
  FCore->OnLog = [this](const std::string &AText) { LogLine(AText); };
  FCore->OnStatus = [this](const std::string &AText) {
    lblStatus->setText(QString::fromStdString(AText));
  };
  FCore->OnTerminate = [this](const TTerminateInfo &AInfo) { FFEncoderTerminate(AInfo); };

  // Resizing leads to ApplyAnchors, which uses the controls without null checks, so it comes after
  // they are all created.
  resize(DesignWidth, DesignHeight);
  FormCreate();
}

TfrmFrameWaveInput::~TfrmFrameWaveInput() {
  // The window's own close may not have come (a program that just deletes
  // it); the encoder is stopped before the controls go.
  FormCloseQuery();
  // The child controls are deleted later, by the base class destructor, so they outlive the core
  // and whatever it still does while being destroyed.
  FCore.reset();
}

void TfrmFrameWaveInput::FormCreate() {
  setWindowTitle(QString::fromStdString(FCore->Caption()));
  const QString Address = QString::fromStdString(WebAddress());
  mmoLog->setPlainText(Address + QStringLiteral("\n"));
  btnWebSite->setToolTip(Address);
  // A save dialog cannot open a file read-only, so there is no such choice
  // to hide; the folder of a name must exist for the dialog to accept it.
  SetUpSaveDialog(SaveDialog1, SaveFilter, "mp4");
  // Output is the only run button enabled at this point.
  btnOpen->setFocus();
}

void TfrmFrameWaveInput::FormCloseQuery() {
  if (FClosed)
    return;
  // Set before the call, because CloseQuery waits for the encoder: a second close arriving
  // meanwhile returns at once, as does the destructor after a normal close.
  FClosed = true;
  FCore->CloseQuery();
}

void TfrmFrameWaveInput::closeEvent(QCloseEvent *AEvent) {
  FormCloseQuery();
  AEvent->accept(); // closing is always allowed
}

void TfrmFrameWaveInput::resizeEvent(QResizeEvent *AEvent) {
  QMainWindow::resizeEvent(AEvent);
  ApplyAnchors();
}

// Adds the growth beyond the design size to the four anchored controls; the others stay put. With
// a client area of 800x500, DX is 140 and DY is 92, so the log becomes 784x376, the status line
// moves down to 478 and the web site button moves right to 717. Below the design size both are
// clamped to 0, so controls are cut off rather than shrunk or overlapped.
void TfrmFrameWaveInput::ApplyAnchors() {
  const QWidget *Client = centralWidget();
  const int DX = std::max(0, Client->width() - DesignWidth);
  const int DY = std::max(0, Client->height() - DesignHeight);
  txtOutput->setGeometry(78, 37, 574 + DX, 21);
  btnWebSite->move(577 + DX, 66);
  mmoLog->setGeometry(8, 96, 644 + DX, 284 + DY);
  lblStatus->setGeometry(8, 386 + DY, 644 + DX, 16);
}

TFrameWaveSettings TfrmFrameWaveInput::Settings() const {
  TFrameWaveSettings Result;
  // checkedId is -1 when no button is checked; the clamp turns that into 0, which is fmCanvas.
  Result.Mode = static_cast<TFrameMode>(std::max(0, rdoModes->checkedId()));
  Result.SampleRate = cboSampleRate->currentText().toStdString();
  Result.Preview = chkPreview->isChecked();
  Result.OutputFile = FSaveFileName.toStdString();
  return Result;
}

void TfrmFrameWaveInput::LogLine(const std::string &AText) {
  mmoLog->appendPlainText(QString::fromStdString(AText));
}

bool TfrmFrameWaveInput::ExecuteSaveDialog(QString &AFileName) {
  // The namespace must be spelled out, since the member of the same name hides the free function
  // here.
  return ostrelix::ExecuteSaveDialog(SaveDialog1, AFileName);
}

void TfrmFrameWaveInput::btnOpenClick() {
  if (!FCore->LoadLibraries())
    return;
  if (FSaveFileName.isEmpty())
    FSaveFileName = QString::fromLatin1(TFrameWaveInputCore::DefaultOutputName);
  // Cancelling leaves the label and Start as they were, so a name confirmed earlier stays usable.
  if (!ExecuteSaveDialog(FSaveFileName))
    return;
  txtOutput->setText(FSaveFileName);
  btnStart->setEnabled(true);
  btnStart->setFocus();
}

void TfrmFrameWaveInput::btnStartClick() {
  // Read once, so that the task and the preview passed to StartEncoding come from the same state
  // of the controls.
  const TFrameWaveSettings Wanted = Settings();
  // After a failure the buttons are untouched, and the user can change a setting and press Start
  // again.
  if (!FCore->BuildTask(Wanted))
    return;
  // The buttons change before the launch, so a terminate event that came during StartEncoding
  // would have the last word and not be overwritten by the running state.
  btnOpen->setEnabled(false);
  btnStart->setEnabled(false);
  btnStop->setEnabled(true);
  btnPause->setEnabled(true);
  btnResume->setEnabled(false);
  btnStop->setFocus();
  FCore->StartEncoding(Wanted.Preview);
}

void TfrmFrameWaveInput::btnStopClick() {
  // Disabled at once so that a run gets one stop request from this button; the remaining buttons
  // wait for the terminate event.
  btnStop->setEnabled(false);
  FCore->Stop();
}

void TfrmFrameWaveInput::btnPauseClick() {
  // Pause and Resume swap here and back in btnResumeClick, so just one of them is available during
  // a run.
  btnPause->setEnabled(false);
  btnResume->setEnabled(true);
  FCore->Pause();
}

void TfrmFrameWaveInput::btnResumeClick() {
  btnPause->setEnabled(true);
  btnResume->setEnabled(false);
  FCore->Resume();
}

void TfrmFrameWaveInput::btnWebSiteClick() {
  OpenProgramWebSite();
}

void TfrmFrameWaveInput::cboLogLevelChange() {
  // The index is passed on as the level number, so the list must keep the order the core expects,
  // from 0 Quiet to 8 Trace.
  FCore->SetLogLevel(cboLogLevel->currentIndex());
}

void TfrmFrameWaveInput::chkPreviewClick() {
  FCore->SetPreview(chkPreview->isChecked());
}

void TfrmFrameWaveInput::FFEncoderTerminate(const TTerminateInfo &ATerminateInfo) {
  // An index of 0 or more leaves the buttons alone; the controls are reset only on a negative one.
  if (ATerminateInfo.TaskIndex >= 0)
    return;
  btnOpen->setEnabled(true);
  // Start goes off too, so another run needs the output name confirmed again, with the last one
  // offered.
  for (QPushButton *Button : {btnStart, btnStop, btnPause, btnResume})
    Button->setEnabled(false);
}

} // namespace ostrelix
