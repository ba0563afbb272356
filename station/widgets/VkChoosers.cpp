/*
 * Opens file and folder dialogs, each starting in the folder last used under the same chooser
 * name; names and folders live in one in-memory table that lasts for the run.
 */
#include "VkChoosers.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHash>

namespace {

// The GUI thread's alone: choosers run there.
QHash<QString, QString>& LastFolders()
{
    static QHash<QString, QString> folders;
    return folders;
}

// Qt's own dialog, not the desktop's: it speaks the language Qt's translations were loaded for.
const QFileDialog::Options kOwnDialog = QFileDialog::DontUseNativeDialog;

}  // namespace

QString VkChooserFolder(const QString& chooser)
{
    const QString last = LastFolders().value(chooser);
    // A remembered folder that has since been deleted, or was never set, gives way to the home
    // folder.
    return !last.isEmpty() && QFileInfo(last).isDir() ? last : QDir::homePath();
}

QString VkChooseFolder(QWidget* parent, const QString& chooser, const QString& title)
{
    const QString dir = QFileDialog::getExistingDirectory(
        parent, title, VkChooserFolder(chooser), QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks | kOwnDialog);
    // Cancelling returns an empty string, which must not replace the remembered folder.
    if (!dir.isEmpty())
        LastFolders().insert(chooser, dir);
    return dir;
}

QString VkChooseFile(QWidget* parent, const QString& chooser, const QString& title, const QString& filter)
{
    const QString file = QFileDialog::getOpenFileName(parent, title, VkChooserFolder(chooser), filter, nullptr, kOwnDialog);
    if (!file.isEmpty())
        LastFolders().insert(chooser, QFileInfo(file).absolutePath());
    return file;
}
