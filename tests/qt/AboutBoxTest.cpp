// The About dialog (shown by ShowAboutBox and by a component's ShowAbout),
// the web address and notice line in the user's language, and the web-site
// actions started through xdg-open without a shell.
#include <gtest/gtest.h>

#include <QLabel>
#include <QtTest/QTest>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "FFAboutSettings.h"
#include "QtTestSupport.h"
#include "TestSupport.h"
#include "about/FFAbout.h"
#include "encoder/FFEncode.h"
#include "foundation/MyUtils.h"

namespace ostrelix {
namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Lower(std::string AText) {
  for (char &C : AText)
    C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return AText;
}

// Sets or unsets the locale variables for its lifetime.
class TLocale {
public:
  // A null argument unsets its variable. All three are taken over together, so the machine's own
  // locale can't decide a case.
  TLocale(const char *ALcAll, const char *ALcMessages, const char *ALang) {
    Set("LC_ALL", ALcAll);
    Set("LC_MESSAGES", ALcMessages);
    Set("LANG", ALang);
  }
  ~TLocale() {
    // An empty optional means the variable was unset before, which differs from set to an empty
    // string, so it is unset again.
    for (auto &[Name, Value] : FSaved)
      if (Value)
        setenv(Name.c_str(), Value->c_str(), 1);
      else
        unsetenv(Name.c_str());
  }

private:
  void Set(const char *AName, const char *AValue) {
    const char *Old = std::getenv(AName);
    // The old value is copied before the change below, since setenv and unsetenv may invalidate
    // the pointer from getenv.
    FSaved.emplace_back(AName, Old ? std::optional<std::string>(Old) : std::nullopt);
    if (AValue)
      setenv(AName, AValue, 1);
    else
      unsetenv(AName);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

struct TAboutTexts {
  std::string Title, Label1, Label2, Label3, Label4, Link;
  int Width = 0, Label1Right = 0;
};

// Shows the box through AShow and reads it while it is up.
template <typename TShow> TAboutTexts ShowAndRead(TShow AShow) {
  test::TDialogCloser<TfrmAbout> Closer;
  TAboutTexts Texts;
  // Set before AShow runs, because the texts are copied while the dialog exists and are returned
  // after it may be gone.
  Closer.OnShown = [&](TfrmAbout *ADialog) {
    Texts.Title = ADialog->windowTitle().toStdString();
    Texts.Label1 = ADialog->Label1->text().toStdString();
    Texts.Label2 = ADialog->Label2->text().toStdString();
    Texts.Label3 = ADialog->Label3->text().toStdString();
    Texts.Label4 = ADialog->Label4->text().toStdString();
    Texts.Link = ADialog->LinkAddress();
    Texts.Width = ADialog->width();
    Texts.Label1Right = ADialog->Label1->geometry().right();
  };
  AShow();
  EXPECT_EQ(Closer.Seen.size(), 1u);
  return Texts;
}

// With an empty version the " - Version" part is dropped but the trailing space stays, as in
// "Encoder ". The link takes the name in lower case with underscores for spaces, and the long name
// checks that the box grows.
TEST(AboutBoxTest, ShowAboutBox_ShowsNameVersionAndMakerLines) {
  const struct {
    const char *Name, *Version, *Title, *Label1, *Link;
  } Cases[] = {
      {"Encoder", "x", "About Encoder", "Encoder - Version x ", "/?from=vcl_about_encoder"},
      {"Encoder", "", "About Encoder", "Encoder ", "/?from=vcl_about_encoder"},
      {"A Component With A Much Longer Name Than The Box", "1.0",
       "About A Component With A Much Longer Name Than The Box",
       "A Component With A Much Longer Name Than The Box - Version 1.0 ",
       "/?from=vcl_about_a_component_with_a_much_longer_name_than_the_box"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const TAboutTexts Texts = ShowAndRead([&] { ShowAboutBox(Case.Name, Case.Version); });
    EXPECT_EQ(Texts.Title, Case.Title);
    EXPECT_EQ(Texts.Label1, Case.Label1);
    EXPECT_EQ(Texts.Label2, "Ostrelix Components Standard ");
    EXPECT_EQ(Texts.Label3, NoticeLine() + " ");
    EXPECT_EQ(Texts.Label4, WebAddress() + " ");
    EXPECT_EQ(Texts.Link, Lower(WebAddress()) + Case.Link);
    // The box is widened to hold its lines.
    EXPECT_GE(Texts.Width, 291);
    EXPECT_GE(Texts.Width, Texts.Label1Right + 10);
  }
}

TEST(AboutBoxTest, ShowAbout_OfComponent_ShowsDialog) {
  TFFEncoder Encoder;
  const TAboutTexts Texts = ShowAndRead([&] { Encoder.ShowAbout(); });
  EXPECT_EQ(Texts.Title, "About FFEncoder");
  EXPECT_EQ(Texts.Label1, "FFEncoder - Version " + Encoder.Version() + " ");
}

// The cases pin the order LC_ALL, then LC_MESSAGES, then LANG: the first one set decides. So
// LC_ALL=C gives false although LANG is zh_CN.UTF-8, and with none set the answer is not Chinese.
TEST(AboutBoxTest, WebAddressAndNotice_FollowUserLanguage) {
  const struct {
    const char *LcAll, *LcMessages, *Lang;
    bool Chinese;
  } Cases[] = {
      {nullptr, nullptr, "zh_CN.UTF-8", true}, {"zh_TW.UTF-8", nullptr, "en_US.UTF-8", true},
      {"C", nullptr, "zh_CN.UTF-8", false},    {nullptr, "en_GB.UTF-8", "zh_CN.UTF-8", false},
      {nullptr, nullptr, "en_US.UTF-8", false}, {nullptr, nullptr, nullptr, false},
  };
  for (const auto &Case : Cases) {
    // Destroyed at the end of each pass, so every case starts from the original environment.
    TLocale Locale(Case.LcAll, Case.LcMessages, Case.Lang);
    SCOPED_TRACE(std::string(Case.LcAll ? Case.LcAll : "-") + "/" +
                 (Case.LcMessages ? Case.LcMessages : "-") + "/" + (Case.Lang ? Case.Lang : "-"));
    EXPECT_EQ(UserLanguageIsChinese(), Case.Chinese);
    EXPECT_EQ(WebAddress(), Case.Chinese ? OSTRELIX_WEB_ADDRESS_ZH : OSTRELIX_WEB_ADDRESS);
    EXPECT_EQ(NoticeLine(), Case.Chinese ? OSTRELIX_NOTICE_LINE_ZH : OSTRELIX_NOTICE_LINE);
  }
}

TEST(AboutBoxTest, ProgramWebSiteAddress_NamesProgramInLowerCase) {
  // The folder, an .exe ending and the brackets drop out and the space becomes an underscore,
  // giving audio_mixer_test. Only the full address is lowered: the bare query below keeps
  // AudioMixer as it is.
  const std::string Base = Lower(WebAddress());
  for (const char *Program : {"/opt/demo/Audio Mixer [test]", "/opt/demo/Audio Mixer [test].exe",
                              "Audio Mixer [test]"})
    EXPECT_EQ(ProgramWebSiteAddress(Program), Base + "/?from=exe_audio_mixer_test") << Program;
  EXPECT_EQ(ProgramWebSiteQuery("/usr/bin/AudioMixer"), "/?from=exe_AudioMixer");
}

// A stand-in for xdg-open first in PATH: it writes its arguments, one per
// line, and its working folder into a file.
class WebPageTest : public ::testing::Test {
protected:
  void SetUp() override {
    Folder = test::MakeTempFolder("xdgopen");
    Record = Folder + "/record.txt";
    // The record is written under a temporary name and then renamed, so Recorded, which waits for
    // the final name to exist, can't read a half-written file.
    test::WriteFile(Folder + "/xdg-open",
                    "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; pwd; } > '" +
                        Record + ".tmp'\nmv '" + Record + ".tmp' '" + Record + "'\n");
    chmod((Folder + "/xdg-open").c_str(), 0755);
    const char *Path = std::getenv("PATH");
    OldPath = Path ? Path : "";
    setenv("PATH", (Folder + ":" + OldPath).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", OldPath.c_str(), 1); }

  // The recorded lines once the stand-in has run.
  std::string Recorded() {
    struct stat St {};
    EXPECT_TRUE(QTest::qWaitFor([&] { return stat(Record.c_str(), &St) == 0; }, 60000));
    return test::ReadFile(Record);
  }

  std::string Folder, Record, OldPath;
};

TEST_F(WebPageTest, OpenWebPage_PassesAddressAsOneArgument_WithoutShell) {
  // A shell would split this address at the ampersand and semicolon, run the touch command and
  // strip the quotes, so an unchanged record shows that none was used to pass it.
  const std::string Address = "http://example.com/?a=1&b=$(touch " + Folder +
                              "/injected);echo `id` \"quoted\" 'single'";
  for (bool UseBrowser : {true, false}) {
    // Removes the first pass's record, or Recorded would return at once with the old lines.
    std::remove(Record.c_str());
    ASSERT_TRUE(OpenWebPage(Address, UseBrowser));
    const std::string Lines = Recorded();
    EXPECT_EQ(Lines.substr(0, Lines.find('\n')), Address);
    EXPECT_EQ(std::count(Lines.begin(), Lines.end(), '\n'), 2); // the address and the folder
  }
  struct stat St {};
  EXPECT_NE(stat((Folder + "/injected").c_str(), &St), 0);
}

TEST_F(WebPageTest, OpenProgramWebSite_OpensProgramQuery_FromProgramFolder) {
  ASSERT_TRUE(OpenProgramWebSite());
  // Hides the fixture's Folder. The last character, the trailing slash, is removed because pwd
  // prints the folder without one.
  std::string Folder = ProgramFolder();
  Folder.pop_back();
  EXPECT_EQ(Recorded(), Lower(WebAddress()) + "/?from=exe_test_qt\n" + Folder + "\n");
}

} // namespace
} // namespace ostrelix
