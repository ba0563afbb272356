// Pieces the three settings pages share: rich-text hints, the modal notice, the folder
// chooser and the write test of a save folder.
#pragma once

#include <QPixmap>
#include <QString>

#include <functional>

class QPainter;
class QWidget;

// Hint texts of the input rows: the language text of key in grey or in red.
QString VkGreyHint(const QString &key);
QString VkRedHint(const QString &key);

// Modal notice titled with "T_notice" and an OK button only. Tests replace the sink to
// read the texts instead of answering a dialog.
using VkNoticeSink = std::function<void(QWidget *parent, const QString &title, const QString &text)>;
VkNoticeSink &VkSettingsNoticeSink();
void VkResetSettingsNoticeSink();
void VkSettingsNotice(QWidget *parent, const QString &text);

// The platform's folder chooser (folders only, links not resolved, starting in the working
// folder); an empty text when the user cancels. Replaceable for tests.
using VkFolderChooser = std::function<QString(QWidget *parent, const QString &title)>;
VkFolderChooser &VkSettingsFolderChooser();
void VkResetSettingsFolderChooser();

// Creates and removes "rqv.txt" in folder (which ends with "/"). Denied: the system refused
// the creation for lack of rights or a read-only volume. Unknown: it failed for another
// reason, e.g. a file of that name is there already, which is left alone.
enum class VkWriteProbe { Writable, Denied, Unknown };
VkWriteProbe VkProbeFolderWrite(const QString &folder);

// Which validity mark an input row shows.
enum class VkRowMark { None, Correct, Invalid };
void VkDrawRowMark(QPainter &p, int x, int y, VkRowMark mark, const QPixmap &correct, const QPixmap &invalid);

// Skin picture dir + name, or a drawn stand-in of the given size when the file is missing.
QPixmap VkSettingsSkin(const QString &dir, const char *name, QSize size, bool pressed);

// OK and Cancel at the bottom right of a page of width w and height h.
void VkPlaceOkCancel(QWidget *ok, QWidget *cancel, int w, int h);
// A page's light body and the line above OK and Cancel; leaves the painter with the
// captions' 16-pixel black font.
void VkPaintPageBody(QPainter &p, int w, int h);

// Page buttons and edits of the pages share these colours.
constexpr QRgb kVkPageBack = 0xFFFFFDFA;   // rgb(255, 253, 250)
constexpr QRgb kVkPageLine = 0xFFA7C1CE;   // #A7C1CE
constexpr QRgb kVkHeading = 0xFF536977;    // #536977
