// The main window of FrameWaveInput: the frame delivery mode, the sample rate
// of the tone, the preview switch, the output file, the run buttons, the log
// level, the log and the progress line. The work itself is
// TFrameWaveInputCore's.
//
// Threads: the GUI thread only; the core's events and the frame handlers
// reach it there through the Qt integration's main-thread delivery.
#pragma once

#include <QFileDialog>
#include <QMainWindow>

#include <memory>
#include <string>

#include "FrameWaveInputCore.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

namespace ostrelix {

class TfrmFrameWaveInput : public QMainWindow {
  Q_OBJECT
public:
  explicit TfrmFrameWaveInput(QWidget *AParent = nullptr);
  ~TfrmFrameWaveInput() override;

  TFrameWaveInputCore &Core() { return *FCore; }
  // The settings the controls describe now.
  TFrameWaveSettings Settings() const;

  // The form's controls, named as in the form's design.
  QPushButton *btnOpen = nullptr;
  QPushButton *btnStart = nullptr;
  QPushButton *btnStop = nullptr;
  QPushButton *btnPause = nullptr;
  QPushButton *btnResume = nullptr;
  QPushButton *btnWebSite = nullptr;
  QComboBox *cboLogLevel = nullptr;
  QCheckBox *chkPreview = nullptr;
  QRadioButton *rdoCanvas = nullptr;
  QRadioButton *rdoBMP = nullptr;
  QRadioButton *rdoDC = nullptr;
  QRadioButton *rdoYUV = nullptr;
  QButtonGroup *rdoModes = nullptr; // the four radio buttons as one choice
  QComboBox *cboSampleRate = nullptr;
  QLabel *Label1 = nullptr;
  QLabel *Label2 = nullptr;
  QLabel *Label3 = nullptr;
  QLabel *Label4 = nullptr;
  QLabel *txtOutput = nullptr;
  QPlainTextEdit *mmoLog = nullptr;
  QLabel *lblStatus = nullptr;
  QFileDialog *SaveDialog1 = nullptr;

protected:
  // The save dialog; a test replaces it. Starts with the current name; true
  // when confirmed, with AFileName the chosen one.
  virtual bool ExecuteSaveDialog(QString &AFileName);

  void closeEvent(QCloseEvent *AEvent) override;
  void resizeEvent(QResizeEvent *AEvent) override;

private:
  void FormCreate();
  void FormCloseQuery();
  void btnOpenClick();
  void btnStartClick();
  void btnStopClick();
  void btnPauseClick();
  void btnResumeClick();
  void btnWebSiteClick();
  void cboLogLevelChange();
  void chkPreviewClick();
  void FFEncoderTerminate(const TTerminateInfo &ATerminateInfo);
  void LogLine(const std::string &AText);
  void ApplyAnchors();

  std::unique_ptr<TFrameWaveInputCore> FCore;
  QString FSaveFileName; // SaveDialog1's file name
  bool FClosed = false;
};

} // namespace ostrelix
