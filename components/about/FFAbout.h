// The About dialog that every component can show, the maker's web address and
// notice line (settings of the build, each with a Chinese variant chosen from
// the user's language), and the "Web Site" action the demo programs share.
//
// Threads: the dialog and its handlers run in the GUI thread; the text
// helpers and OpenWebPage may be called from any thread.
#pragma once

#include <QDialog>
#include <QPixmap>

#include <string>

class QLabel;
class QPushButton;

namespace ostrelix {

// The product icon (24x24, transparent), shown by the About box; the demo
// programs use it as their application icon. Needs a QGuiApplication.
QPixmap ProductIcon();

// True when the user's primary language is Chinese: the first of LC_ALL,
// LC_MESSAGES and LANG that is set starts with "zh".
bool UserLanguageIsChinese();
// The web address and the maker's notice line in the user's language.
std::string WebAddress();
std::string NoticeLine();

// Opens AAddress in the desktop's browser through xdg-open, started without a
// shell with the address as its only argument. AUseBrowser is kept for the
// callers: there is no separate browser command to look up here, so both
// forms hand the address to xdg-open. False when xdg-open could not be
// started.
bool OpenWebPage(const std::string &AAddress, bool AUseBrowser);

// The query a demo program's "Web Site" button sends: "/?from=exe_" + the
// program's file name without folder and extension, "[" and "]" removed,
// spaces turned into "_".
std::string ProgramWebSiteQuery(const std::string &AProgramFile);
// The address the button opens: web address + query, in lower case.
std::string ProgramWebSiteAddress(const std::string &AProgramFile);
// The button's action: opens ProgramWebSiteAddress of the running program
// (its folder as working directory).
bool OpenProgramWebSite();

class TfrmAbout : public QDialog {
  Q_OBJECT
public:
  explicit TfrmAbout(QWidget *AParent = nullptr);

  // Fills the labels for a component and widens the dialog to fit them.
  void SetComponent(const std::string &AName, const std::string &AVersion);
  // The address Label4Click opens for the current caption.
  std::string LinkAddress() const;

  QLabel *Image1 = nullptr;
  QLabel *Label1 = nullptr;
  QLabel *Label2 = nullptr;
  QLabel *Label3 = nullptr;
  QLabel *Label4 = nullptr;
  QPushButton *btnOK = nullptr;

  // Escape works as the Close button, which is the dialog's cancel button:
  // modal result 1 either way.
  void reject() override { done(1); }

protected:
  bool eventFilter(QObject *AWatched, QEvent *AEvent) override;

private:
  void FormCreate();
  void Label4Click();
  void Label4MouseEnter();
  void Label4MouseLeave();
  void SetLinkColour(const char *AColour);
};

// Shows the About dialog of a component modally (GUI thread).
void ShowAboutBox(const std::string &AName, const std::string &AVersion);

// Called with each About dialog just before it is shown modally; a test uses
// it to look at the dialog and close it. Returns the previous hook.
using TAboutShownHook = void (*)(TfrmAbout *ADialog);
TAboutShownHook SetAboutShownHook(TAboutShownHook AHook);

} // namespace ostrelix
