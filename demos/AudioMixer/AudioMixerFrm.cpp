/*
 * Builds the mixer window and turns its button clicks into calls on the TAudioMixerCore it owns.
 * The rows of lvFiles are the list's only store here: ListRows copies them into the mixer at each
 * start of a mix or of playback, so later edits wait for the next start. The end-of-file mode is
 * passed on at once instead, also during a run. Text comes back through the mixer's OnLog and
 * OnStatus into mmoLog and lblStatus. Closing and destruction both pass through FormCloseQuery,
 * which has to come before the mixer is freed.
 */
#include "AudioMixerFrm.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QTreeWidget>

#include "DemoForm.h"
#include "about/FFAbout.h"
#include "qt/PlayerHost.h"

namespace ostrelix {

namespace {

// The designed client size; anchored controls follow the window from it.
constexpr int DesignWidth = 540;
constexpr int DesignHeight = 425;

// Labels and pattern lists alternate, separated by '|'; NameFilters turns the string into what
// QFileDialog takes.
const char *const OpenFilter =
    "Video/Audio Files|*.3GP;*.ASF;*.AVI;*.AVM;*.AVS;*.DAT;*.FLV;*.MKV;*.MOV;*.MP4;*.MPEG;*.MPG;"
    "*.NSV;*.OGM;*.RM;*.RMVB;*.TP;*.TS;*.VOB;*.WMV;*.AAC;*.AC3;*.APE;*.DTS;*.FLAC;*.M4A;*.MKA;"
    "*.MP2;*.MP3;*.MPA;*.MPC;*.OFR;*.OGG;*.RA;*.TTA;*.WAV;*.WMA;|Video Files|*.3GP;*.ASF;*.AVI;"
    "*.AVM;*.AVS;*.DAT;*.FLV;*.MKV;*.MOV;*.MP4;*.MPEG;*.MPG;*.NSV;*.OGM;*.RM;*.RMVB;*.TP;*.TS;"
    "*.VOB;*.WMV;|Audio Files|*.AAC;*.AC3;*.APE;*.DTS;*.FLAC;*.M4A;*.MKA;*.MP2;*.MP3;*.MPA;*.MPC;"
    "*.OFR;*.OGG;*.RA;*.TTA;*.WAV;*.WMA;|All Files|*.*";
const char *const SaveFilter = "MP3 format(*.mp3)|*.mp3";

} // namespace

// The controls are kept as plain pointers because each has a Qt parent that deletes it. The mixer
// exists from the initializer list on, so the handlers connected below can use it.
TfrmAudioMixer::TfrmAudioMixer(QWidget *AParent)
    : QMainWindow(AParent), FMixer(std::make_unique<TAudioMixerCore>()) {
  SetDesignFont(this);
  auto *Client = new QWidget(this);
  setCentralWidget(Client);

  lvFiles = new QTreeWidget(Client);
  lvFiles->setObjectName(QStringLiteral("lvFiles"));
  lvFiles->setGeometry(8, 8, 440, 90);
  lvFiles->setRootIsDecorated(false);
  lvFiles->setColumnCount(2);
  lvFiles->setHeaderLabels({QStringLiteral("Volume(1-128)"), QStringLiteral("Filename")});
  lvFiles->setColumnWidth(0, 85);
  lvFiles->setColumnWidth(1, 320);
  lvFiles->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lvFiles->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                           QAbstractItemView::SelectedClicked);

  btnAdd = MakeButton(Client, "btnAdd", "Add", 457, 8);
  btnRemove = MakeButton(Client, "btnRemove", "Remove", 457, 33);
  btnClear = MakeButton(Client, "btnClear", "Clear", 457, 58);
  btnWebSite = MakeButton(Client, "btnWebSite", "Web Site", 457, 83);

  rdoReachEOF = new QGroupBox(QStringLiteral("When shorter one reachs EOF"), Client);
  rdoReachEOF->setObjectName(QStringLiteral("rdoReachEOF"));
  rdoReachEOF->setGeometry(8, 104, 161, 85);
  // The caption was made to fit this width in Tahoma; wider substitutes are
  // narrowed a little so that it stays whole.
  if (rdoReachEOF->fontMetrics().horizontalAdvance(rdoReachEOF->title()) > 161 - 4) {
    QFont Narrow = rdoReachEOF->font();
    Narrow.setStretch(QFont::SemiCondensed);
    rdoReachEOF->setFont(Narrow);
  }
  rdoReachEOFItems = new QButtonGroup(this);
  const char *const Items[] = {"Break", "Repeat", "Silence"};
  for (int I = 0; I < 3; ++I) {
    auto *Item = new QRadioButton(QString::fromLatin1(Items[I]), rdoReachEOF);
    Item->setObjectName(QStringLiteral("rdoReachEOF%1").arg(I));
    Item->setGeometry(10, 20 + I * 20, 140, 18);
    rdoReachEOFItems->addButton(Item, I);
  }
  // Checked before the signal is connected, so the mixer is not told; it starts with remBreak by
  // itself, and the two defaults have to agree.
  rdoReachEOFItems->button(0)->setChecked(true);
  // A change of choice toggles two buttons, the one left and the one chosen; only the second
  // carries the new mode.
  connect(rdoReachEOFItems, &QButtonGroup::idToggled, this, [this](int AId, bool AChecked) {
    if (AChecked)
      FMixer->SetReachEOFMode(static_cast<TReachEOFMode>(AId));
  });

  txtMixed = new QLabel(Client);
  txtMixed->setObjectName(QStringLiteral("txtMixed"));
  txtMixed->setGeometry(176, 108, 356, 21);
  txtMixed->setFrameStyle(QFrame::Panel | QFrame::Sunken);

  btnStartMix = MakeButton(Client, "btnStartMix", "Mix", 176, 136);
  btnPauseMix = MakeButton(Client, "btnPauseMix", "Pause", 256, 136);
  btnStopMix = MakeButton(Client, "btnStopMix", "Stop", 336, 136);
  btnStartPlay = MakeButton(Client, "btnStartPlay", "Play", 176, 164);
  btnPausePlay = MakeButton(Client, "btnPausePlay", "Pause", 256, 164);
  btnStopPlay = MakeButton(Client, "btnStopPlay", "Stop", 336, 164);

  Panel1 = new TPlayerHostWidget(Client);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setGeometry(421, 133, 111, 56);

  mmoLog = new QPlainTextEdit(Client);
  mmoLog->setObjectName(QStringLiteral("mmoLog"));
  mmoLog->setGeometry(8, 196, 524, 205);
  mmoLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  mmoLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  mmoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  lblStatus = new QLabel(Client);
  lblStatus->setObjectName(QStringLiteral("lblStatus"));
  lblStatus->setGeometry(8, 405, 524, 16);

  OpenDialog1 = new QFileDialog(this);
  OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
  SaveDialog1 = new QFileDialog(this);
  SaveDialog1->setObjectName(QStringLiteral("SaveDialog1"));

  connect(btnAdd, &QPushButton::clicked, this, &TfrmAudioMixer::btnAddClick);
  connect(btnRemove, &QPushButton::clicked, this, &TfrmAudioMixer::btnRemoveClick);
  connect(btnClear, &QPushButton::clicked, this, &TfrmAudioMixer::btnClearClick);
  connect(btnWebSite, &QPushButton::clicked, this, &TfrmAudioMixer::btnWebSiteClick);
  connect(btnStartMix, &QPushButton::clicked, this, &TfrmAudioMixer::btnStartMixClick);
  connect(btnPauseMix, &QPushButton::clicked, this, &TfrmAudioMixer::btnPauseMixClick);
  connect(btnStopMix, &QPushButton::clicked, this, &TfrmAudioMixer::btnStopMixClick);
  connect(btnStartPlay, &QPushButton::clicked, this, &TfrmAudioMixer::btnStartPlayClick);
  connect(btnPausePlay, &QPushButton::clicked, this, &TfrmAudioMixer::btnPausePlayClick);
  connect(btnStopPlay, &QPushButton::clicked, this, &TfrmAudioMixer::btnStopPlayClick);

  // Set only now, because the two callbacks write to mmoLog and lblStatus, which must exist by
  // then.
  FMixer->OnLog = [this](const std::string &AText) { LogLine(AText); };
  FMixer->OnStatus = [this](const std::string &AText) {
    lblStatus->setText(QString::fromStdString(AText));
  };
  // The panel gets a pointer to a player that lives inside FMixer; the destructor takes it back
  // before the mixer goes.
  Panel1->SetPlayer(&FMixer->Player());

  // A resize ends in ApplyAnchors, which touches most of the controls, so it has to follow their
  // creation.
  resize(DesignWidth, DesignHeight);
  btnAdd->setFocus();
  FormCreate();
}

TfrmAudioMixer::~TfrmAudioMixer() {
  // FormDestroy: the window's own close may not have come (a program that
  // just deletes it); the mixer frees its decoders when it goes.
  FormCloseQuery();
  // Panel1 is a child widget and is deleted only by the base class's destructor, after the mixer;
  // without this it would hold a pointer to a destroyed player.
  Panel1->SetPlayer(nullptr);
  // Freed while the controls still exist, since the mixer's callbacks write to them.
  FMixer.reset();
}

void TfrmAudioMixer::FormCreate() {
  setWindowTitle(QString::fromLatin1(Caption));
  const QString Address = QString::fromStdString(WebAddress());
  // This replaces the whole text, so it belongs before the first log line. The line break leaves
  // an empty line between the address and the log.
  mmoLog->setPlainText(Address + QStringLiteral("\n"));
  btnWebSite->setToolTip(Address);

  OpenDialog1->setFileMode(QFileDialog::ExistingFiles);
  OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
  OpenDialog1->setOption(QFileDialog::ReadOnly, false);
  OpenDialog1->setNameFilters(NameFilters(OpenFilter));
  OpenDialog1->setSizeGripEnabled(true);

  SetUpSaveDialog(SaveDialog1, SaveFilter, "mp3");
}

void TfrmAudioMixer::FormCloseQuery() {
  // Reached from closeEvent and again from the destructor; the flag, set before the call, lets the
  // mixer be closed only once.
  if (FClosed)
    return;
  FClosed = true;
  FMixer->CloseQuery();
}

void TfrmAudioMixer::closeEvent(QCloseEvent *AEvent) {
  FormCloseQuery();
  AEvent->accept(); // closing is always allowed
}

void TfrmAudioMixer::resizeEvent(QResizeEvent *AEvent) {
  QMainWindow::resizeEvent(AEvent);
  ApplyAnchors();
}

// Positions are computed from the designed ones plus the growth of the window, not from the
// current ones, so repeated calls do not add up. A client area of 640x500 gives DX 100 and DY 75:
// the log becomes 624x280 and the status line moves to y 480. Below the designed size both are 0,
// and controls are cut off rather than shrunk.
void TfrmAudioMixer::ApplyAnchors() {
  const QWidget *Client = centralWidget();
  const int DX = std::max(0, Client->width() - DesignWidth);
  const int DY = std::max(0, Client->height() - DesignHeight);
  lvFiles->setGeometry(8, 8, 440 + DX, 90);
  btnAdd->move(457 + DX, 8);
  btnRemove->move(457 + DX, 33);
  btnClear->move(457 + DX, 58);
  btnWebSite->move(457 + DX, 83);
  txtMixed->setGeometry(176, 108, 356 + DX, 21);
  Panel1->move(421 + DX, 133);
  mmoLog->setGeometry(8, 196, 524 + DX, 205 + DY);
  lblStatus->setGeometry(8, 405 + DY, 524 + DX, 16);
}

void TfrmAudioMixer::LogLine(const std::string &AText) {
  mmoLog->appendPlainText(QString::fromStdString(AText));
}

QStringList TfrmAudioMixer::ExecuteOpenDialog() {
  return OpenDialog1->exec() == QDialog::Accepted ? OpenDialog1->selectedFiles() : QStringList();
}

bool TfrmAudioMixer::ExecuteSaveDialog(QString &AFileName) {
  // The qualifier is needed: the bare name would find this member and hide the free function.
  return ostrelix::ExecuteSaveDialog(SaveDialog1, AFileName);
}

// Copies the text of both columns as it stands; the volume is not checked here but is left to the
// mixer.
std::vector<TMixRow> TfrmAudioMixer::ListRows() const {
  std::vector<TMixRow> Rows;
  for (int I = 0; I < lvFiles->topLevelItemCount(); ++I) {
    const QTreeWidgetItem *Item = lvFiles->topLevelItem(I);
    Rows.push_back({Item->text(0).toStdString(), Item->text(1).toStdString()});
  }
  return Rows;
}

void TfrmAudioMixer::btnAddClick() {
  for (const QString &File : ExecuteOpenDialog()) {
    // Giving the tree as parent appends the row and makes the tree its owner.
    auto *Item = new QTreeWidgetItem(lvFiles, {QStringLiteral("128"), File});
    // Tree items are not editable by default; without this flag the edit triggers set on lvFiles
    // would have no effect.
    Item->setFlags(Item->flags() | Qt::ItemIsEditable);
  }
}

void TfrmAudioMixer::btnRemoveClick() {
  // Deleting an item also takes it out of the tree. selectedItems returns a list of its own, so
  // the loop is not disturbed by that.
  qDeleteAll(lvFiles->selectedItems());
}

void TfrmAudioMixer::btnClearClick() {
  lvFiles->clear();
}

void TfrmAudioMixer::btnWebSiteClick() {
  OpenProgramWebSite();
}

void TfrmAudioMixer::btnStartMixClick() {
  FMixer->SetRows(ListRows());
  // The rows must be set first, as the decoders are prepared from them. A running mix or playback
  // is stopped here already, so cancelling the dialog below does not bring it back.
  if (!FMixer->BeginMix())
    return;
  // The name is kept between mixes; the default is used only while none has been chosen.
  if (FSaveFileName.isEmpty())
    FSaveFileName = QString::fromLatin1(TAudioMixerCore::DefaultOutputName);
  if (!ExecuteSaveDialog(FSaveFileName))
    return;
  txtMixed->setText(FSaveFileName);
  FMixer->StartMixTo(FSaveFileName.toStdString());
}

void TfrmAudioMixer::btnPauseMixClick() {
  FMixer->PauseOrResumeMix();
}

void TfrmAudioMixer::btnStopMixClick() {
  FMixer->StopMix();
}

void TfrmAudioMixer::btnStartPlayClick() {
  // Volumes edited since the last start take effect from here.
  FMixer->SetRows(ListRows());
  FMixer->StartPlay(Panel1->ScreenHandle());
}

void TfrmAudioMixer::btnPausePlayClick() {
  FMixer->TogglePlayPause();
}

void TfrmAudioMixer::btnStopPlayClick() {
  FMixer->StopPlay();
}

} // namespace ostrelix
