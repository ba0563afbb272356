/*
 * Supplies the hints, notices, folder choice, write test and drawing used by the settings pages.
 * Notices and folder choice go through replaceable function objects kept in function-local
 * statics, so a replacement affects later calls from any page until the matching reset. The
 * remaining functions keep no state of their own.
 */
#include "VkSettingsUi.h"

#include "VkButtons.h"
#include "VkChoosers.h"
#include "VkLanguage.h"
#include "VkMessageBox.h"

#include <QDir>
#include <QFile>
#include <QPainter>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

QString VkGreyHint(const QString &key)
{
    // The password page compares a label's text with this whole string, markup included, to
    // recognise an untouched hint.
    return QStringLiteral("<a  style=\"color:#536977\">%1</a>").arg(GetLanguageText(key));
}

QString VkRedHint(const QString &key)
{
    return QStringLiteral("<a  style=\"color:#FF0000\">%1</a>").arg(GetLanguageText(key));
}

namespace {

VkNoticeSink DefaultNoticeSink()
{
    return [](QWidget *parent, const QString &title, const QString &text) {
        // exec() blocks until the user answers, so a caller continues only after the notice is
        // closed.
        VkMessageBox box(parent, text, title, false);
        box.exec();
    };
}

VkFolderChooser DefaultFolderChooser()
{
    return [](QWidget *parent, const QString &title) { return VkChooseFolder(parent, QStringLiteral("save folder"), title); };
}

} // namespace

VkNoticeSink &VkSettingsNoticeSink()
{
    // Created on first use and returned by reference, so assigning to the result replaces the
    // sink.
    static VkNoticeSink sink = DefaultNoticeSink();
    return sink;
}

void VkResetSettingsNoticeSink()
{
    VkSettingsNoticeSink() = DefaultNoticeSink();
}

void VkSettingsNotice(QWidget *parent, const QString &text)
{
    VkSettingsNoticeSink()(parent, GetLanguageText(QStringLiteral("T_notice")), text);
}

VkFolderChooser &VkSettingsFolderChooser()
{
    static VkFolderChooser chooser = DefaultFolderChooser();
    return chooser;
}

void VkResetSettingsFolderChooser()
{
    VkSettingsFolderChooser() = DefaultFolderChooser();
}

VkWriteProbe VkProbeFolderWrite(const QString &folder)
{
    // The name is appended as it is: "/mnt/a/" gives "/mnt/a/rqv.txt", but "/mnt/a" would probe
    // "/mnt/arqv.txt" in the parent folder.
    const QByteArray path = QFile::encodeName(folder + QStringLiteral("rqv.txt"));
    // O_EXCL: only a file this call created is removed again, never one that was there.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(path.constData());
        return VkWriteProbe::Writable;
    }
    // errno still belongs to open() here, as no other call comes between on this path. A missing
    // folder gives ENOENT and so counts as Unknown.
    if (errno == EACCES || errno == EPERM || errno == EROFS)
        return VkWriteProbe::Denied;
    return VkWriteProbe::Unknown;
}

void VkDrawRowMark(QPainter &p, int x, int y, VkRowMark mark, const QPixmap &correct, const QPixmap &invalid)
{
    if (mark == VkRowMark::None)
        return;
    p.drawPixmap(QRect(x, y, 18, 18), mark == VkRowMark::Correct ? correct : invalid);
}

QPixmap VkSettingsSkin(const QString &dir, const char *name, QSize size, bool pressed)
{
    const QColor face = pressed ? QColor(0x1B5F9A) : QColor(0x3A93DA);
    return VkLoadSkin(dir + QLatin1String(name), VkGlyph::Face, size, face, Qt::white);
}

void VkPlaceOkCancel(QWidget *ok, QWidget *cancel, int w, int h)
{
    // Two 90-pixel buttons with a gap of 10 and a right margin of 28. On an 860 x 612 page OK
    // starts at x 642 and Cancel at 742, both at y 562, below the line at 547.
    ok->setGeometry(w - 218, h - 50, 90, 30);
    cancel->setGeometry(w - 118, h - 50, 90, 30);
}

void VkPaintPageBody(QPainter &p, int w, int h)
{
    p.fillRect(QRect(0, 0, w, h), QColor(kVkPageBack));
    p.setPen(QColor(kVkPageLine));
    p.drawLine(20, h - 65, w - 20, h - 65);
    QFont f = p.font();
    f.setPixelSize(16);
    p.setFont(f);
    // Set after the line, which needs its own colour, because callers draw their captions with
    // this pen.
    p.setPen(Qt::black);
}
