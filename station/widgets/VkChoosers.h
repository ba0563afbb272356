#pragma once
// Qt's own file and folder choosers, in the session's language, opened in the folder last
// chosen with the same chooser, else in the user's home folder.
#include <QString>

class QWidget;

// The folder a chooser of this name opens in.
QString VkChooserFolder(const QString& chooser);

// A folder; empty when cancelled.
QString VkChooseFolder(QWidget* parent, const QString& chooser, const QString& title);

// A file matching filter; empty when cancelled.
QString VkChooseFile(QWidget* parent, const QString& chooser, const QString& title, const QString& filter);
