/*
 * Gives the demo windows their common font, button size and save dialog, translating bar-separated
 * filter texts into the form Qt's file dialog takes.
 */
#include "DemoForm.h"

#include <QFont>
#include <QPushButton>
#include <QWidget>

namespace ostrelix {

void SetDesignFont(QWidget *AWidget) {
  QFont Font(QStringLiteral("Tahoma"));
  // A size in pixels keeps the text in proportion to the fixed pixel layout, whatever the screen's
  // DPI.
  Font.setPixelSize(11);
  AWidget->setFont(Font);
}

QPushButton *MakeButton(QWidget *AParent, const char *AName, const char *ACaption, int ALeft,
                        int ATop) {
  auto *Button = new QPushButton(QString::fromLatin1(ACaption), AParent);
  Button->setObjectName(QString::fromLatin1(AName));
  Button->setGeometry(ALeft, ATop, 75, 23);
  return Button;
}

QStringList NameFilters(const char *AFilter) {
  const QStringList Parts = QString::fromLatin1(AFilter).split(QLatin1Char('|'));
  QStringList Filters;
  // Takes label and patterns in pairs; a trailing label without patterns is dropped, and an empty
  // text yields no filters.
  for (int I = 0; I + 1 < Parts.size(); I += 2) {
    QStringList Patterns;
    for (const QString &Pattern : Parts[I + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
      Patterns << Pattern;
      // "*.MP4" becomes "*.MP4 *.mp4", while a pattern already in lower case is listed once.
      if (Pattern.toLower() != Pattern)
        Patterns << Pattern.toLower();
    }
    Filters << Parts[I] + QStringLiteral(" (") + Patterns.join(QLatin1Char(' ')) +
                   QStringLiteral(")");
  }
  return Filters;
}

void SetUpSaveDialog(QFileDialog *ADialog, const char *AFilter, const char *ADefaultSuffix) {
  ADialog->setFileMode(QFileDialog::AnyFile);
  ADialog->setAcceptMode(QFileDialog::AcceptSave);
  ADialog->setOption(QFileDialog::DontConfirmOverwrite, false);
  ADialog->setNameFilters(NameFilters(AFilter));
  ADialog->setDefaultSuffix(QString::fromLatin1(ADefaultSuffix));
  ADialog->setSizeGripEnabled(true);
}

bool ExecuteSaveDialog(QFileDialog *ADialog, QString &AFileName) {
  ADialog->selectFile(AFileName);
  // AFileName is written only after a confirmed choice, so cancelling keeps the caller's name.
  if (ADialog->exec() != QDialog::Accepted || ADialog->selectedFiles().isEmpty())
    return false;
  AFileName = ADialog->selectedFiles().first();
  return true;
}

} // namespace ostrelix
