// AudioMixer's window driven through its buttons on Qt's offscreen platform:
// the file dialogs are replaced by the test, everything else is the real
// form, mixer, encoder and files.
#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTreeWidget>
#include <QtTest/QTest>

#include <cstdlib>
#include <string>

#include "AudioMixerFrm.h"
#include "QtTestSupport.h"
#include "TestSupport.h"
#include "about/FFAbout.h"

namespace ostrelix {
namespace {

// The form with its file dialogs answered by the test.
class TTestMixerForm : public TfrmAudioMixer {
public:
  QStringList OpenFiles;
  QString SaveAs, OfferedName;

protected:
  QStringList ExecuteOpenDialog() override { return OpenFiles; }
  bool ExecuteSaveDialog(QString &AFileName) override {
    OfferedName = AFileName;
    AFileName = SaveAs;
    return true;
  }
};

std::string LogText(const TfrmAudioMixer &AForm) {
  return AForm.mmoLog->toPlainText().toStdString();
}

TEST(AudioMixerFormTest, Form_StartsWithCaptionsColumnsAndDialogs) {
  TTestMixerForm Form;
  EXPECT_EQ(Form.windowTitle().toStdString(),
            "Demo of FFDecoder/WaveInputAdapter(MixAudio) - Ostrelix Components");
  EXPECT_EQ(Form.size(), QSize(540, 425));
  EXPECT_EQ(Form.lvFiles->headerItem()->text(0), "Volume(1-128)");
  EXPECT_EQ(Form.lvFiles->headerItem()->text(1), "Filename");
  EXPECT_EQ(Form.lvFiles->columnWidth(0), 85);
  EXPECT_EQ(Form.lvFiles->columnWidth(1), 320);
  EXPECT_EQ(Form.rdoReachEOF->title(), "When shorter one reachs EOF");
  EXPECT_EQ(Form.rdoReachEOFItems->checkedId(), 0);
  EXPECT_EQ(LogText(Form), WebAddress() + "\n");
  EXPECT_EQ(Form.btnWebSite->toolTip().toStdString(), WebAddress());
  EXPECT_EQ(Form.SaveDialog1->defaultSuffix(), "mp3");
  EXPECT_EQ(Form.SaveDialog1->nameFilters(), QStringList{"MP3 format(*.mp3) (*.mp3)"});
  EXPECT_EQ(Form.OpenDialog1->fileMode(), QFileDialog::ExistingFiles);
  ASSERT_EQ(Form.OpenDialog1->nameFilters().size(), 4);
  EXPECT_TRUE(Form.OpenDialog1->nameFilters()[0].startsWith("Video/Audio Files (*.3GP *.3gp "));
  EXPECT_EQ(Form.OpenDialog1->nameFilters()[3], "All Files (*.*)");
}

TEST(AudioMixerFormTest, Buttons_EditListAndMixToMp3_PauseResumeStop) {
  const std::string Long = test::ToneFile("form_long", "440", "30");
  const std::string Short = test::ToneFile("form_short", "880", "4");
  TTestMixerForm Form;
  Form.show();
  Form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Form));
  const std::string Output = test::MakeTempFolder("mixerform") + "/mixed.mp3";
  Form.SaveAs = QString::fromStdString(Output);

  // Add: one row per chosen file, at volume 128.
  Form.OpenFiles = {QString::fromStdString(Long), QString::fromStdString(Short),
                    QString::fromStdString(Short)};
  QTest::mouseClick(Form.btnAdd, Qt::LeftButton);
  ASSERT_EQ(Form.lvFiles->topLevelItemCount(), 3);
  for (int I = 0; I < 3; ++I)
    EXPECT_EQ(Form.lvFiles->topLevelItem(I)->text(0), "128");
  EXPECT_EQ(Form.lvFiles->topLevelItem(1)->text(1).toStdString(), Short);

  // Remove: the selected row goes.
  Form.lvFiles->setCurrentItem(Form.lvFiles->topLevelItem(2));
  QTest::mouseClick(Form.btnRemove, Qt::LeftButton);
  ASSERT_EQ(Form.lvFiles->topLevelItemCount(), 2);

  // The volume is edited in place.
  QTreeWidgetItem *Row = Form.lvFiles->topLevelItem(1);
  Form.lvFiles->setCurrentItem(Row);
  Form.lvFiles->editItem(Row, 0);
  auto *Editor = qobject_cast<QLineEdit *>(QApplication::focusWidget());
  ASSERT_NE(Editor, nullptr);
  Editor->selectAll();
  QTest::keyClicks(Editor, "64");
  QTest::keyClick(Editor, Qt::Key_Return);
  QCoreApplication::processEvents(); // the view commits the edit from its event queue
  EXPECT_EQ(Row->text(0), "64");

  // The end-of-file mode.
  // On its caption: a radio button takes clicks on its indicator and text.
  QTest::mouseClick(Form.rdoReachEOFItems->button(2), Qt::LeftButton, {}, QPoint(8, 9));
  EXPECT_EQ(Form.Mixer().ReachEOFMode(), remSilence);

  // Mix, then Pause and Resume from the same button.
  QTest::mouseClick(Form.btnStartMix, Qt::LeftButton);
  EXPECT_EQ(Form.OfferedName, "audio_mixer.mp3");
  EXPECT_EQ(Form.txtMixed->text().toStdString(), Output);
  ASSERT_NE(LogText(Form).find("***Can do convert."), std::string::npos) << LogText(Form);
  QTest::mouseClick(Form.btnPauseMix, Qt::LeftButton);
  EXPECT_TRUE(Form.Mixer().Encoder().Paused());
  QTest::mouseClick(Form.btnPauseMix, Qt::LeftButton);
  EXPECT_FALSE(Form.Mixer().Encoder().Paused());

  // Progress reaches the status label while the window keeps running.
  const QRegularExpression Progress(
      "^Current Output Size: \\d+; Time: \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d$");
  ASSERT_TRUE(QTest::qWaitFor([&] { return Progress.match(Form.lblStatus->text()).hasMatch(); },
                              60000))
      << Form.lblStatus->text().toStdString();

  // Stop ends the MP3 normally.
  QTest::mouseClick(Form.btnStopMix, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return LogText(Form).find("mixing finished") != std::string::npos; }, 60000))
      << LogText(Form);
  const auto Probe = test::RunProcess({"ffprobe", "-v", "error", "-show_entries",
                                       "stream=codec_name", "-of", "csv=p=0", Output});
  EXPECT_EQ(Probe.Output, "mp3\n") << Probe.Errors;
  const auto Decode = test::RunProcess({"ffmpeg", "-v", "error", "-i", Output, "-f", "null", "-"});
  EXPECT_EQ(Decode.ExitCode, 0);
  EXPECT_EQ(Decode.Errors, "");

  // Clear empties the list.
  QTest::mouseClick(Form.btnClear, Qt::LeftButton);
  EXPECT_EQ(Form.lvFiles->topLevelItemCount(), 0);
  Form.close();
}

} // namespace
} // namespace ostrelix
