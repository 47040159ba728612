// Part of the X server run (ctest entry QtScreenshots): the window's Play,
// Pause and Stop buttons play the live mix through the player into the
// panel's own X11 window, with SDL's x11 video and "disk" audio drivers.
// Skipped on other Qt platforms.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTreeWidget>
#include <QtTest/QTest>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "AudioMixerFrm.h"
#include "QtTestSupport.h"
#include "TestSupport.h"
#include "player/FFPlay.h"
#include "qt/PlayerHost.h"

namespace ostrelix {
namespace {

class TPanelForm : public TfrmAudioMixer {
public:
  QStringList OpenFiles;

protected:
  QStringList ExecuteOpenDialog() override { return OpenFiles; }
};

TEST(PanelPlayTest, PlayButtons_PlayMixInPanel_UntilShortestFileEnds) {
  if (QGuiApplication::platformName() != "xcb")
    GTEST_SKIP() << "needs an X server (ctest entry QtScreenshots)";
  const std::string Folder = test::MakeTempFolder("panelplay");
  setenv("SDL_DISKAUDIOFILE", (Folder + "/played.raw").c_str(), 1);
  TPanelForm Form;
  Form.Mixer().Player().SetAudioDriver("disk");
  Form.Mixer().Player().SetVideoDriver("x11");
  std::vector<TPlayState> States;
  uintptr_t DrawnInto = 0;
  Form.Mixer().OnPlayState = [&](TPlayState AState) {
    States.push_back(AState);
    if (AState == psPlay)
      DrawnInto = Form.Mixer().Player().ScreenHandle();
  };
  Form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
  Form.OpenFiles = {QString::fromStdString(test::ToneFile("panel_long", "440", "3")),
                    QString::fromStdString(test::ToneFile("panel_short", "880", "0.8"))};
  QTest::mouseClick(Form.btnAdd, Qt::LeftButton);
  const auto Seen = [&](TPlayState AState) {
    return std::find(States.begin(), States.end(), AState) != States.end();
  };
  const auto Log = [&] { return Form.mmoLog->toPlainText().toStdString(); };

  // Play; Pause and Pause again resume.
  QTest::mouseClick(Form.btnStartPlay, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Seen(psPlay); }, 60000)) << Log();
  EXPECT_EQ(DrawnInto, static_cast<uintptr_t>(Form.Panel1->winId()));
  QTest::mouseClick(Form.btnPausePlay, Qt::LeftButton);
  EXPECT_TRUE(Form.Mixer().Player().Paused());
  QTest::mouseClick(Form.btnPausePlay, Qt::LeftButton);
  EXPECT_FALSE(Form.Mixer().Player().Paused());

  // Break mode: the end of the shorter file ends the playback, which the
  // state handler then stops.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Seen(psEnd); }, 60000)) << Log();
  ASSERT_TRUE(QTest::qWaitFor([&] { return Form.Mixer().Player().PlayState() == psStop; }, 60000));
  EXPECT_NE(Log().find("one error or EOF"), std::string::npos) << Log();
  EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d$")
                  .match(Form.lblStatus->text())
                  .hasMatch())
      << Form.lblStatus->text().toStdString();

  // Stop ends a playback under way.
  States.clear();
  QTest::mouseClick(Form.btnStartPlay, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Seen(psPlay); }, 60000)) << Log();
  QTest::mouseClick(Form.btnStopPlay, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Form.Mixer().Player().PlayState() == psStop; }, 60000));
  EXPECT_FALSE(Seen(psEnd));
  Form.close();
  unsetenv("SDL_DISKAUDIOFILE");
}

// Records the keys its window hands on, in the play thread.
class TKeyPlayer : public TFFPlayer {
public:
  ~TKeyPlayer() override { StopForDestruction(); }
  std::vector<SDL_Keycode> Keys() {
    std::lock_guard<std::mutex> Guard(FKeysLock);
    return FKeys;
  }

protected:
  void WindowKeyDown(const SDL_KeyboardEvent &AEvent) override {
    std::lock_guard<std::mutex> Guard(FKeysLock);
    FKeys.push_back(AEvent.keysym.sym);
  }

private:
  std::mutex FKeysLock;
  std::vector<SDL_Keycode> FKeys;
};

TEST(PanelPlayTest, HostWidget_HandsKeysToThePlayer_WhilePlayingIntoIt) {
  if (QGuiApplication::platformName() != "xcb")
    GTEST_SKIP() << "needs an X server (ctest entry QtScreenshots)";
  const std::string Video = test::MakeFixture(
      "panel_keys.mp4", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-t", "2", "-c:v",
                         "mpeg4"});
  TKeyPlayer Player;
  ASSERT_TRUE(Player.LoadAVLib("")) << Player.LastErrMsg();
  Player.SetVideoDriver("x11");
  Player.SetAudioDriver("dummy");
  TPlayerHostWidget Host;
  Host.resize(160, 120);
  Host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Host));
  Host.SetPlayer(&Player);
  ASSERT_TRUE(Player.Open(Video, Host.ScreenHandle())) << Player.LastErrMsg();
  ASSERT_TRUE(QTest::qWaitFor([&] { return Player.CurrentPTS() >= 0; }, 60000));
  QTest::keyClick(&Host, Qt::Key_Space);
  QTest::keyClick(&Host, Qt::Key_Right);
  QTest::keyClick(&Host, Qt::Key_Q);
  QTest::keyClick(&Host, Qt::Key_NumLock); // no code of the player's: not handed on
  EXPECT_TRUE(QTest::qWaitFor([&] { return Player.Keys().size() >= 3; }, 10000));
  EXPECT_EQ(Player.Keys(), (std::vector<SDL_Keycode>{SDLK_SPACE, SDLK_RIGHT, SDLK_q}));
  Player.Stop(true);
  Host.SetPlayer(nullptr);
}

} // namespace
} // namespace ostrelix
