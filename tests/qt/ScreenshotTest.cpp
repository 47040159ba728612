// The main window and the About box on a real X server (Xvfb): screenshots
// written into the build tree (screenshots/*.png), every control of the
// designs shown inside its window, no two sibling controls overlapping, and
// every caption fitting its control. Runs when the Qt platform is xcb (the
// ctest entry QtScreenshots starts it under xvfb-run); skipped elsewhere.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTreeWidget>
#include <QtTest/QTest>

#include <string>
#include <vector>

#include "AudioMixerFrm.h"
#include "FrameWaveInputFrm.h"
#include "TestSupport.h"
#include "about/FFAbout.h"
#include "qt/PlayerHost.h"

namespace ostrelix {
namespace {

// This asks for the platform plugin Qt really loaded, so it needs the QApplication to exist. Under
// offscreen it returns false and the tests skip.
bool OnX11() {
  return QGuiApplication::platformName() == "xcb";
}

// mkpath creates missing parents and also succeeds when the folder is already there, so each test
// can call this. A failure shows up later, when saving the picture returns false.
QString ShotFolder() {
  const QString Folder = QStringLiteral(OSTRELIX_BINARY_DIR "/screenshots");
  QDir().mkpath(Folder);
  return Folder;
}

// The window as the X server shows it.
QPixmap Shoot(QWidget &AWindow) {
  // grabWindow reads back what the X server holds, so callers first wait until the window is
  // exposed. Without a screen the widget renders itself instead.
  QScreen *Screen = AWindow.screen();
  return Screen ? Screen->grabWindow(AWindow.winId()) : AWindow.grab();
}

// Each control is shown, lies inside its parent, shares no pixel with a
// sibling control of the list, and its caption fits.
void CheckLayout(const std::vector<QWidget *> &AControls) {
  // Every control passed in must have a parent, since parentWidget() is dereferenced without a
  // check.
  for (QWidget *Control : AControls) {
    SCOPED_TRACE(Control->objectName().toStdString());
    EXPECT_TRUE(Control->isVisible());
    // geometry() is relative to the parent and the parent's rect() starts at 0,0, so the two can
    // be compared directly.
    EXPECT_TRUE(Control->parentWidget()->rect().contains(Control->geometry()));
    for (QWidget *Other : AControls) {
      // Positions compare only under a common parent. Each pair is met from both sides, so one
      // overlap is reported under both names.
      if (Other != Control && Other->parentWidget() == Control->parentWidget()) {
        // Touching edges pass: a control at x 0 with width 10 covers 0 to 9, and a neighbour may
        // start at 10.
        EXPECT_FALSE(Control->geometry().intersects(Other->geometry()))
            << "overlaps " << Other->objectName().toStdString();
      }
    }
    // Stays empty for other kinds of control, such as edits and lists, which skips the width
    // check. The & that marks a button's shortcut key is not drawn, so it is removed before
    // measuring.
    QString Caption;
    if (auto *Button = qobject_cast<QAbstractButton *>(Control))
      Caption = Button->text().remove(QLatin1Char('&'));
    else if (auto *Group = qobject_cast<QGroupBox *>(Control))
      Caption = Group->title();
    else if (auto *Label = qobject_cast<QLabel *>(Control))
      Caption = Label->text();
    if (!Caption.isEmpty()) {
      EXPECT_LE(Control->fontMetrics().horizontalAdvance(Caption), Control->width())
          << Caption.toStdString();
    }
  }
}

TEST(ScreenshotTest, MainWindow_ShowsEveryControl_WithoutOverlap) {
  if (!OnX11())
    GTEST_SKIP() << "needs an X server (ctest entry QtScreenshots)";
  TfrmAudioMixer Form;
  // The texts are set before the check so that the status label is measured with a long line
  // rather than with its initial caption.
  Form.lblStatus->setText("Current Output Size: 123456; Time: 00:00:07.500");
  Form.txtMixed->setText("/home/user/audio_mixer.mp3");
  Form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
  CheckLayout({Form.lvFiles, Form.btnAdd, Form.btnRemove, Form.btnClear, Form.btnWebSite,
               Form.rdoReachEOF, Form.txtMixed, Form.btnStartMix, Form.btnPauseMix,
               Form.btnStopMix, Form.btnStartPlay, Form.btnPausePlay, Form.btnStopPlay,
               Form.Panel1, Form.mmoLog, Form.lblStatus});
  // The radio buttons get a call of their own: they are checked against one another and against
  // the bounds of their own parent.
  std::vector<QWidget *> Items;
  for (QAbstractButton *Item : Form.rdoReachEOFItems->buttons())
    Items.push_back(Item);
  CheckLayout(Items);
  const QPixmap Shot = Shoot(Form);
  // The picture is in device pixels and the form's size in logical ones: 600 by 400 at ratio 2
  // must give 1200 by 800.
  EXPECT_EQ(Shot.size(), Form.size() * Form.devicePixelRatio());
  EXPECT_TRUE(Shot.save(ShotFolder() + "/AudioMixer.png"));
  Form.close();
}

TEST(ScreenshotTest, FrameWaveInputWindow_ShowsEveryControl_WithoutOverlap) {
  if (!OnX11())
    GTEST_SKIP() << "needs an X server (ctest entry QtScreenshots)";
  TfrmFrameWaveInput Form;
  Form.lblStatus->setText("Frame number: 57; FPS: 15; Size: 183424; Time: 3733333");
  Form.txtOutput->setText("/home/user/frame_wave_input.mp4");
  Form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
  // Panels, labels, buttons and combo boxes go in one list, so each is compared with every sibling
  // in it, not just with its neighbours.
  CheckLayout({Form.Label1, Form.rdoCanvas, Form.rdoBMP, Form.rdoDC, Form.rdoYUV, Form.Label3,
               Form.Label4, Form.cboSampleRate, Form.chkPreview, Form.Label2, Form.txtOutput,
               Form.btnOpen, Form.btnStart, Form.btnStop, Form.btnPause, Form.btnResume,
               Form.cboLogLevel, Form.btnWebSite, Form.mmoLog, Form.lblStatus});
  const QPixmap Shot = Shoot(Form);
  EXPECT_EQ(Shot.size(), Form.size() * Form.devicePixelRatio());
  EXPECT_TRUE(Shot.save(ShotFolder() + "/FrameWaveInput.png"));
  Form.close();
}

// The DC mode copies the top-left corner of the real screen: a red window
// there shows in the frames, under the two text lines.
TEST(ScreenshotTest, FrameWaveInputDC_CopiesTopLeftOfScreen) {
  if (!OnX11())
    GTEST_SKIP() << "needs an X server (ctest entry QtScreenshots)";
  // Without a frame no title bar pushes the red area away from the corner. Its 320 by 240 pixels
  // match the frame size decoded below.
  QWidget Marker(nullptr, Qt::FramelessWindowHint);
  Marker.setGeometry(0, 0, 320, 240);
  QPalette Red = Marker.palette();
  Red.setColor(QPalette::Window, QColor(255, 0, 0));
  Marker.setPalette(Red);
  Marker.setAutoFillBackground(true);
  Marker.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Marker));
  // A window manager may place a window elsewhere; then the colour checks below would say nothing
  // about the copy, so the test stops here.
  ASSERT_EQ(Marker.geometry().topLeft(), QPoint(0, 0));

  TFrameWaveInputCore Core;
  std::string Log;
  Core.OnLog = [&Log](const std::string &AText) { Log += AText + "\n"; };
  bool Done = false;
  // Once set, Done stays set. Reports with a task index of 0 or more do not end the wait; only one
  // with a negative index does.
  Core.OnTerminate = [&Done](const TTerminateInfo &AInfo) { Done = Done || AInfo.TaskIndex < 0; };
  TFrameWaveSettings Settings;
  Settings.Mode = fmDC;
  Settings.Preview = false;
  Settings.OutputFile = test::MakeTempFolder("screencopy") + "/dc.mp4";
  ASSERT_TRUE(Core.LoadLibraries()) << Log;
  ASSERT_TRUE(Core.BuildTask(Settings)) << Log;
  Core.StartEncoding(false);
  // qWaitFor keeps processing events while it polls Done, so work queued to the main thread still
  // runs. It gives up after 60 seconds and prints the collected log.
  ASSERT_TRUE(QTest::qWaitFor([&Done] { return Done; }, 60000)) << Log;

  // n counts from 0, so this picks the 51st frame; a shorter video yields no bytes and fails the
  // size check. The backslash keeps the comma from ending the select filter.
  const auto Decoded = test::RunProcess({"ffmpeg", "-v", "error", "-i", Settings.OutputFile,
                                         "-vf", "select=eq(n\\,50)", "-frames:v", "1", "-f",
                                         "rawvideo", "-pix_fmt", "rgb24", "-"});
  ASSERT_EQ(Decoded.Output.size(), 320u * 240 * 3) << Decoded.Errors;
  // Averages one channel (0 red, 1 green, 2 blue) over a rectangle of the packed rgb24 frame.
  // Green at X 40, Y 80 is byte (80 * 320 + 40) * 3 + 1 = 76921.
  const auto Mean = [&Decoded](int AChannel, int AX, int AY, int AW, int AH) {
    double Sum = 0;
    for (int Y = AY; Y < AY + AH; ++Y)
      for (int X = AX; X < AX + AW; ++X)
        Sum += static_cast<uint8_t>(Decoded.Output[(Y * 320 + X) * 3 + AChannel]);
    // The cast to uint8_t above matters because char may be signed, and a full 255 would then be
    // summed as -1.
    return Sum / (AW * AH);
  };
  // Red below the texts; the text boxes white.
  EXPECT_GT(Mean(0, 40, 80, 240, 140), 200);
  // White has a high red value too, so only low green and blue prove the area is red. The limits
  // leave room for lossy compression.
  EXPECT_LT(Mean(1, 40, 80, 240, 140), 50);
  EXPECT_LT(Mean(2, 40, 80, 240, 140), 50);
  // Red has no green, so a high green mean here can only come from the white text box. The limit
  // of 140 allows for the glyphs' darker pixels.
  EXPECT_GT(Mean(1, 10, 10, 50, 12), 140);
}

TEST(ScreenshotTest, AboutBox_ShowsEveryLine_WithoutOverlap) {
  if (!OnX11())
    GTEST_SKIP() << "needs an X server (ctest entry QtScreenshots)";
  TfrmAbout Dialog;
  // Set before showing, so the labels hold their final texts when their widths are measured.
  Dialog.SetComponent("FFEncoder", "7.1a");
  Dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Dialog));
  CheckLayout({Dialog.Image1, Dialog.Label1, Dialog.Label2, Dialog.Label3, Dialog.Label4,
               Dialog.btnOK});
  EXPECT_TRUE(Shoot(Dialog).save(ShotFolder() + "/AboutBox.png"));
  Dialog.close();
}

} // namespace
} // namespace ostrelix
