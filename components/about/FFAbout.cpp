/*
 * Builds the modal About dialog, the localised addresses and notice line it shows, and the web
 * links that callers open through xdg-open. ShowAboutBox creates the dialog on the stack, lets
 * SetComponent fill it, centres it, queues the optional hook and blocks in exec until done is
 * called. Clicks and hover on the link label arrive through an event filter, which recolours the
 * label or opens LinkAddress. That address is derived from the window caption, so SetComponent has
 * to run before the link means anything. The dialog shares only the atomic hook pointer with other
 * code here.
 */
#include "FFAbout.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>

#include "../foundation/MyUtils.h"
#include "FFAboutSettings.h"

namespace ostrelix {

namespace {

// Null means no hook. It is atomic because SetAboutShownHook may swap it while ShowAboutBox reads
// it.
std::atomic<TAboutShownHook> AboutShownHook{nullptr};

std::string LowerCase(std::string AText) {
  // tolower is undefined for negative values, so bytes above 127 have to pass through unsigned
  // char first.
  std::transform(AText.begin(), AText.end(), AText.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  return AText;
}

} // namespace

// Drawn, so that the library carries no image files.
QPixmap ProductIcon() {
  QPixmap Icon(24, 24);
  Icon.fill(Qt::transparent);
  QPainter Painter(&Icon);
  Painter.setRenderHint(QPainter::Antialiasing);
  Painter.setBrush(QColor(30, 90, 180));
  Painter.setPen(Qt::NoPen);
  Painter.drawEllipse(1, 1, 22, 22);
  Painter.setBrush(Qt::white);
  const QPointF Play[3] = {{9, 6}, {9, 18}, {18, 12}};
  Painter.drawPolygon(Play, 3);
  return Icon;
}

bool UserLanguageIsChinese() {
  for (const char *Name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char *Value = std::getenv(Name);
    // An empty variable counts as unset and the next one is tried. The first one with text decides
    // alone: LC_ALL=en_US with LANG=zh_CN gives false.
    if (Value && *Value)
      return std::string(Value).rfind("zh", 0) == 0;
  }
  return false;
}

std::string WebAddress() {
  return UserLanguageIsChinese() ? OSTRELIX_WEB_ADDRESS_ZH : OSTRELIX_WEB_ADDRESS;
}

std::string NoticeLine() {
  return UserLanguageIsChinese() ? OSTRELIX_NOTICE_LINE_ZH : OSTRELIX_NOTICE_LINE;
}

bool OpenWebPage(const std::string &AAddress, bool AUseBrowser) {
  (void)AUseBrowser;
  // An argument list, no shell: the address is never interpreted as a command.
  return QProcess::startDetached(QStringLiteral("xdg-open"),
                                 QStringList{QString::fromStdString(AAddress)});
}

std::string ProgramWebSiteQuery(const std::string &AProgramFile) {
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so a bare file name is kept
  // whole. "/opt/My Demo[1].bin" ends up as "/?from=exe_My_Demo1".
  std::string Name = AProgramFile.substr(AProgramFile.find_last_of('/') + 1);
  const size_t Dot = Name.find_last_of('.');
  // A dot in first place is part of the name, not an extension: ".demo" stays as it is instead of
  // becoming empty.
  if (Dot != std::string::npos && Dot > 0)
    Name.erase(Dot);
  std::string Cleaned;
  for (char C : Name) {
    if (C == '[' || C == ']')
      continue;
    Cleaned += C == ' ' ? '_' : C;
  }
  return "/?from=exe_" + Cleaned;
}

std::string ProgramWebSiteAddress(const std::string &AProgramFile) {
  return LowerCase(WebAddress() + ProgramWebSiteQuery(AProgramFile));
}

bool OpenProgramWebSite() {
  const std::string Program = ProgramFileName();
  return QProcess::startDetached(
      QStringLiteral("xdg-open"),
      QStringList{QString::fromStdString(ProgramWebSiteAddress(Program))},
      QString::fromStdString(ProgramFolder()));
}

TfrmAbout::TfrmAbout(QWidget *AParent)
    : QDialog(AParent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint) {
  setWindowTitle(QStringLiteral("About"));
  QFont Font(QStringLiteral("Tahoma"));
  Font.setPixelSize(11);
  setFont(Font);
  resize(291, 160);

  Image1 = new QLabel(this);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(14, 16, 24, 24);
  Image1->setPixmap(ProductIcon());
  const auto MakeLabel = [this](const char *AName, int ATop) {
    auto *Label = new QLabel(this);
    Label->setObjectName(QString::fromLatin1(AName));
    Label->move(56, ATop);
    return Label;
  };
  Label1 = MakeLabel("Label1", 16);
  Label2 = MakeLabel("Label2", 41);
  Label3 = MakeLabel("Label3", 67);
  Label4 = MakeLabel("Label4", 93);
  Label4->setCursor(Qt::PointingHandCursor);
  Label4->setAttribute(Qt::WA_Hover);
  // QLabel has no clicked signal, so eventFilter watches the label for enter, leave and button
  // release.
  Label4->installEventFilter(this);

  btnOK = new QPushButton(QStringLiteral("&Close"), this);
  btnOK->setObjectName(QStringLiteral("btnOK"));
  btnOK->setGeometry(198, 120, 75, 25);
  connect(btnOK, &QPushButton::clicked, this, [this] { done(1); });
  // Runs last because SetLinkColour uses Label4, which must exist by then.
  FormCreate();
}

void TfrmAbout::FormCreate() {
  SetLinkColour("blue");
}

void TfrmAbout::SetLinkColour(const char *AColour) {
  Label4->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(AColour)));
}

// Can be called again for another component: each text is replaced and the width is worked out
// afresh from 291. The caption set here also feeds LinkAddress.
void TfrmAbout::SetComponent(const std::string &AName, const std::string &AVersion) {
  setWindowTitle(QString::fromStdString("About " + AName));
  Label1->setText(QString::fromStdString(AVersion.empty() ? AName + " "
                                                           : AName + " - Version " + AVersion + " "));
  Label2->setText(QStringLiteral("Ostrelix Components Standard "));
  Label3->setText(QString::fromStdString(NoticeLine() + " "));
  Label4->setText(QString::fromStdString(WebAddress() + " "));
  int Width = 291;
  for (QLabel *Label : {Label1, Label2, Label3, Label4}) {
    Label->adjustSize();
    // Leaves 10 pixels to the right of the widest text: a label at x 56 that is 300 wide gives
    // 366. The link label is sized to its text but does not widen the dialog.
    if (Label != Label4)
      Width = std::max(Width, Label->x() + Label->width() + 10);
  }
  setFixedSize(Width, 160);
}

std::string TfrmAbout::LinkAddress() const {
  // The caption "About Foo" becomes "vcl_About_Foo" and, after lower-casing, the address ends in
  // "/?from=vcl_about_foo".
  std::string Query = "vcl " + windowTitle().toStdString();
  std::replace(Query.begin(), Query.end(), ' ', '_');
  return LowerCase(WebAddress() + "/?from=" + Query);
}

void TfrmAbout::Label4Click() {
  OpenWebPage(LinkAddress(), true);
}

void TfrmAbout::Label4MouseEnter() {
  SetLinkColour("red");
}

void TfrmAbout::Label4MouseLeave() {
  SetLinkColour("blue");
}

bool TfrmAbout::eventFilter(QObject *AWatched, QEvent *AEvent) {
  if (AWatched == Label4) {
    switch (AEvent->type()) {
    case QEvent::Enter:
      Label4MouseEnter();
      break;
    case QEvent::Leave:
      Label4MouseLeave();
      break;
    case QEvent::MouseButtonRelease:
      if (static_cast<QMouseEvent *>(AEvent)->button() == Qt::LeftButton)
        Label4Click();
      break;
    default:
      break;
    }
  }
  // The event is passed on in each case, so the label still handles it itself.
  return QDialog::eventFilter(AWatched, AEvent);
}

void ShowAboutBox(const std::string &AName, const std::string &AVersion) {
  TfrmAbout Dialog(QApplication::activeWindow());
  Dialog.SetComponent(AName, AVersion);
  // Centred on the screen.
  if (QScreen *Screen = Dialog.screen())
    Dialog.move(Screen->availableGeometry().center() - Dialog.rect().center());
  // The hook is queued, so it runs from the event loop that exec starts and can close the dialog
  // there. The dialog is also the context object, so Qt drops the call if the dialog is destroyed
  // first.
  if (TAboutShownHook Hook = AboutShownHook.load())
    QMetaObject::invokeMethod(
        &Dialog, [Hook, &Dialog] { Hook(&Dialog); }, Qt::QueuedConnection);
  Dialog.exec();
}

TAboutShownHook SetAboutShownHook(TAboutShownHook AHook) {
  // Swaps in one step, so the caller can restore the returned hook afterwards.
  return AboutShownHook.exchange(AHook);
}

} // namespace ostrelix
