// The main window of AudioMixer: the file list with editable volumes, the
// end-of-file mode, the mix and playback buttons, the player's display, the
// log and the status line. The work itself is TAudioMixerCore's.
//
// Threads: the GUI thread only; the mixer's events reach it there through the
// Qt integration's main-thread delivery.
#pragma once

#include <QFileDialog>
#include <QMainWindow>
#include <QStringList>

#include <memory>
#include <string>

#include "AudioMixerCore.h"

class QButtonGroup;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTreeWidget;

namespace ostrelix {

class TPlayerHostWidget;

class TfrmAudioMixer : public QMainWindow {
  Q_OBJECT
public:
  explicit TfrmAudioMixer(QWidget *AParent = nullptr);
  ~TfrmAudioMixer() override;

  TAudioMixerCore &Mixer() { return *FMixer; }

  // The form's controls, named as in the form's design.
  QTreeWidget *lvFiles = nullptr;
  QPushButton *btnAdd = nullptr;
  QPushButton *btnRemove = nullptr;
  QPushButton *btnClear = nullptr;
  QPushButton *btnWebSite = nullptr;
  QGroupBox *rdoReachEOF = nullptr;
  QButtonGroup *rdoReachEOFItems = nullptr;
  QLabel *txtMixed = nullptr;
  QPushButton *btnStartMix = nullptr;
  QPushButton *btnPauseMix = nullptr;
  QPushButton *btnStopMix = nullptr;
  QPushButton *btnStartPlay = nullptr;
  QPushButton *btnPausePlay = nullptr;
  QPushButton *btnStopPlay = nullptr;
  TPlayerHostWidget *Panel1 = nullptr;
  QPlainTextEdit *mmoLog = nullptr;
  QLabel *lblStatus = nullptr;
  QFileDialog *OpenDialog1 = nullptr;
  QFileDialog *SaveDialog1 = nullptr;

  static constexpr const char *Caption =
      "Demo of FFDecoder/WaveInputAdapter(MixAudio) - Ostrelix Components";

protected:
  // The file dialogs; a test replaces them. Open: the chosen files, empty
  // when cancelled. Save: starts with the current name, true when confirmed
  // with AFileName the chosen one.
  virtual QStringList ExecuteOpenDialog();
  virtual bool ExecuteSaveDialog(QString &AFileName);

  void closeEvent(QCloseEvent *AEvent) override;
  void resizeEvent(QResizeEvent *AEvent) override;

private:
  void FormCreate();
  void FormCloseQuery();
  void btnAddClick();
  void btnRemoveClick();
  void btnClearClick();
  void btnWebSiteClick();
  void btnStartMixClick();
  void btnPauseMixClick();
  void btnStopMixClick();
  void btnStartPlayClick();
  void btnPausePlayClick();
  void btnStopPlayClick();
  void LogLine(const std::string &AText);
  std::vector<TMixRow> ListRows() const;
  void ApplyAnchors();

  std::unique_ptr<TAudioMixerCore> FMixer;
  QString FSaveFileName; // SaveDialog1's file name
  bool FClosed = false;
};

} // namespace ostrelix
