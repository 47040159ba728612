// The encoder's window preview on Qt: the window appears with the frame's
// size and a time caption, closing it ends the preview for the run while the
// encode goes on, switching PreviewVideo on again opens a new one, and an
// encoder destroyed while its window is open takes the window with it. The
// X server run (ctest entry QtScreenshots) also writes a screenshot.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPixmap>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>
#include <QtTest/QTest>

#include <cstdlib>
#include <memory>
#include <string>

#include "QtTestSupport.h"
#include "TestSupport.h"
#include "encoder/FFEncode.h"
#include "encoder/Previewer.h"
#include "qt/PreviewWindow.h"
#include "qt/QtIntegration.h"

namespace ostrelix {
namespace {

// Serves Qt's events and the library's main-thread calls until APredicate
// holds; false after a long while (a hang guard, not a timing check).
template <typename TPredicate> bool PumpUntil(TPredicate APredicate, int ASeconds = 60) {
  QElapsedTimer Timer;
  Timer.start();
  while (!APredicate()) {
    if (Timer.elapsed() > ASeconds * 1000)
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    CheckSynchronize(1);
  }
  return true;
}

// The preview windows that exist now.
std::vector<TPreviewForm *> PreviewForms() {
  std::vector<TPreviewForm *> Found;
  for (QWidget *W : QApplication::topLevelWidgets())
    if (auto *Form = dynamic_cast<TPreviewForm *>(W))
      Found.push_back(Form);
  return Found;
}

TPreviewForm *VisiblePreviewForm() {
  for (TPreviewForm *Form : PreviewForms())
    if (Form->isVisible() && !Form->Picture().isNull())
      return Form;
  return nullptr;
}

// 3 s of a 200x150 test picture at 25 fps and a 440 Hz tone, as MP4.
std::string PictureAndToneFixture() {
  return test::MakeFixture("preview_av_3s.mp4",
                           {"-f", "lavfi", "-i", "testsrc2=size=200x150:rate=25", "-f", "lavfi",
                            "-i", "sine=frequency=440:sample_rate=44100", "-t", "3", "-c:v",
                            "mpeg4", "-c:a", "aac"});
}

// An encoder with one task: ASeconds of a 200x150 test picture at 25 fps,
// read in real time, encoded to MPEG-4 with the window preview on; with
// AWithAudio the 3 s picture and tone file instead, the tone heard through
// SDL's disk audio driver.
class TPreviewRun {
public:
  TPreviewRun(const std::string &AOutput, int ASeconds, bool AWithAudio = false)
      : Output(AOutput) {
    Encoder = std::make_unique<TFFEncoder>();
    EXPECT_TRUE(Encoder->LoadAVLib("")) << Encoder->LastErrMsg();
    if (AWithAudio) {
      setenv("SDL_AUDIODRIVER", "disk", 1);
      setenv("SDL_DISKAUDIOFILE", (AOutput + ".played.raw").c_str(), 1);
      Encoder->SetPreviewAudio(true);
      EXPECT_EQ(Encoder->AddTask(PictureAndToneFixture(), "-re"), 0) << Encoder->LastErrMsg();
    } else {
      EXPECT_EQ(Encoder->AddTask("testsrc2=size=200x150:rate=25:duration=" +
                                     std::to_string(ASeconds),
                                 "-f lavfi -re"),
                0)
          << Encoder->LastErrMsg();
    }
    EXPECT_EQ(Encoder->SetOutput(0, AOutput, "-c:v mpeg4 -q:v 5"), 0) << Encoder->LastErrMsg();
    Encoder->SetPreviewInterval(10);
    Encoder->SetPreviewVideo(true);
    Encoder->SetOnProgress([this](TObject *, TProgressInfo *AInfo) {
      MediaTime = std::max(MediaTime, AInfo->CurrentDuration);
    });
    Encoder->SetOnTerminate([this](TObject *, const TTerminateInfo &AInfo) {
      if (AInfo.TaskIndex < 0)
        Done = true;
      else
        Finished = AInfo.Finished && !AInfo.Exception;
    });
    Encoder->Start(1);
  }
  std::string Output;
  std::unique_ptr<TFFEncoder> Encoder;
  int64_t MediaTime = 0; // reached, microseconds
  bool Done = false;
  bool Finished = false;
};

int CountFrames(const std::string &APath) {
  const test::TProcessResult R =
      test::RunProcess({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                        "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", APath});
  return R.ExitCode == 0 ? std::atoi(R.Output.c_str()) : -1;
}

TEST(PreviewWindowTest, InstallQtIntegration_ProvidesThePreviewWindow) {
  EXPECT_TRUE(PreviewWindowAvailable());
  UninstallQtIntegration();
  EXPECT_FALSE(PreviewWindowAvailable());
  InstallQtIntegration();
  EXPECT_TRUE(PreviewWindowAvailable());
  // The caption's time text: pts + 5 ms, hours:minutes:seconds.milliseconds.
  EXPECT_EQ(PreviewTimeText(0), "00:00:00.005");
  EXPECT_EQ(PreviewTimeText(3723456789), "01:02:03.461");
  EXPECT_EQ(PreviewTimeText(AV_NOPTS_VALUE), "N/A");
}

TEST(PreviewWindowTest, PreviewVideo_ShowsClosesAndReopensWindow_WhileEncodeGoesOn) {
  const std::string Folder = test::MakeTempFolder("preview_window");
  TPreviewRun Run(Folder + "/out.mp4", 3);

  // The window: the frame's size, a time caption, on top, a tool window.
  ASSERT_TRUE(PumpUntil([] { return VisiblePreviewForm() != nullptr; }));
  QPointer<TPreviewForm> First = VisiblePreviewForm();
  EXPECT_EQ(First->size(), QSize(200, 150));
  EXPECT_EQ(First->Picture().size(), QSize(200, 150));
  EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d$")
                  .match(First->windowTitle())
                  .hasMatch())
      << First->windowTitle().toStdString();
  EXPECT_TRUE(First->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(First->windowFlags() & Qt::WindowType_Mask, Qt::Tool);
  EXPECT_FALSE(First->windowFlags() & Qt::WindowMinMaxButtonsHint);
  // The caption follows the frames.
  const QString FirstCaption = First->windowTitle();
  ASSERT_TRUE(PumpUntil([&] { return !First || First->windowTitle() != FirstCaption; }));

  // Closed by the user: no more painting; the window goes in this thread.
  First->close();
  ASSERT_TRUE(PumpUntil([&] { return First.isNull() || Run.Done; }));
  EXPECT_TRUE(First.isNull());
  const int64_t AtClose = Run.MediaTime;
  ASSERT_TRUE(PumpUntil([&] { return Run.MediaTime > AtClose + 400000 || Run.Done; }));
  EXPECT_EQ(VisiblePreviewForm(), nullptr) << "painted after it was closed";

  // Switched on again: a new window.
  Run.Encoder->SetPreviewVideo(false);
  Run.Encoder->SetPreviewVideo(true);
  ASSERT_TRUE(PumpUntil([] { return VisiblePreviewForm() != nullptr; }));
  ASSERT_FALSE(Run.Done) << "the run ended before the new window was seen";

  ASSERT_TRUE(PumpUntil([&] { return Run.Done; }));
  EXPECT_TRUE(Run.Finished);
  EXPECT_EQ(CountFrames(Run.Output), 75);
  // The window went with the run.
  ASSERT_TRUE(PumpUntil([] { return PreviewForms().empty(); }));
}

// The window and the wave player are both at work when the encoder goes.
TEST(PreviewWindowTest, DestroyEncoder_TakesItsWindowAndDevice_WhileThePreviewRuns) {
  const std::string Folder = test::MakeTempFolder("preview_destroy");
  const std::string Played = Folder + "/out.mp4.played.raw";
  TPreviewRun Run(Folder + "/out.mp4", 3, true);
  ASSERT_TRUE(PumpUntil([&] {
    return VisiblePreviewForm() != nullptr && QFileInfo(QString::fromStdString(Played)).size() > 0;
  }));
  Run.Encoder.reset();
  EXPECT_TRUE(PreviewForms().empty());
  unsetenv("SDL_AUDIODRIVER");
}

// On the X server: the window as shown, written to screenshots/.
TEST(PreviewWindowScreenshotTest, PreviewWindow_ShownOnScreen_WithTheFrame) {
  if (QGuiApplication::platformName() != "xcb")
    GTEST_SKIP() << "needs an X server (ctest entry QtScreenshots)";
  const std::string Folder = test::MakeTempFolder("preview_shot");
  TPreviewRun Run(Folder + "/out.mp4", 2);
  ASSERT_TRUE(PumpUntil([] { return VisiblePreviewForm() != nullptr; }));
  QPointer<TPreviewForm> Form = VisiblePreviewForm();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.data()));
  // Let a few frames be painted on screen.
  const int64_t Seen = Run.MediaTime;
  ASSERT_TRUE(PumpUntil([&] { return Run.MediaTime > Seen + 200000 || Run.Done; }));
  ASSERT_FALSE(Form.isNull());
  const QRect Screen = Form->screen()->geometry();
  EXPECT_EQ(Form->size(), QSize(200, 150));
  // Centred on the screen.
  EXPECT_LE(std::abs(Form->geometry().center().x() - Screen.center().x()), 2);
  EXPECT_LE(std::abs(Form->geometry().center().y() - Screen.center().y()), 2);
  const QPixmap Shot = Form->screen()->grabWindow(Form->winId());
  const QString Folder2 = QStringLiteral(OSTRELIX_BINARY_DIR "/screenshots");
  QDir().mkpath(Folder2);
  EXPECT_TRUE(Shot.save(Folder2 + "/preview_window.png"));
  // The frame is on screen: the test picture is colourful, not one colour.
  const QImage Image = Shot.toImage();
  EXPECT_NE(Image.pixel(10, 10), Image.pixel(100, 75));
  ASSERT_TRUE(PumpUntil([&] { return Run.Done; }));
  EXPECT_TRUE(Run.Finished);
}

} // namespace
} // namespace ostrelix
