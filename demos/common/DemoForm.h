// What the demo programs' windows share: the designed font, buttons of the
// designed size, and the save dialog with the filter texts of the designs
// ("Name|patterns|Name|patterns") turned into Qt's name filters.
//
// Threads: the GUI thread only.
#pragma once

#include <QFileDialog>
#include <QString>
#include <QStringList>

class QPushButton;
class QWidget;

namespace ostrelix {

// The designed font: Tahoma at 11 pixels (the system's substitute where
// Tahoma is missing).
void SetDesignFont(QWidget *AWidget);

// A button of the designed size (75x23) at ALeft, ATop.
QPushButton *MakeButton(QWidget *AParent, const char *AName, const char *ACaption, int ALeft,
                        int ATop);

// "Name|patterns|Name|patterns" as Qt's name filters "Name (patterns)"; the
// patterns are matched without regard to case, as on the system the filter
// texts come from.
QStringList NameFilters(const char *AFilter);

// A save dialog that asks before overwriting, can be resized, offers AFilter
// and adds ADefaultSuffix to a name typed without one.
void SetUpSaveDialog(QFileDialog *ADialog, const char *AFilter, const char *ADefaultSuffix);

// Shows ADialog modally starting at AFileName; true when confirmed, with
// AFileName the chosen file.
bool ExecuteSaveDialog(QFileDialog *ADialog, QString &AFileName);

} // namespace ostrelix
