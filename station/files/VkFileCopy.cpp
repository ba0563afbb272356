#include "VkFileCopy.h"

#include "VkAddLog.h"
#include "VkLanguage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

VkFileCopier::VkFileCopier(QObject *parent) : QThread(parent) {}

VkFileCopier::~VkFileCopier()
{
    requestInterruption();
    wait();
}

bool VkFileCopier::Start(const QStringList &sources, const QString &dir, const QString &user)
{
    if (isRunning())
        return false;
    m_sources = sources;
    m_dir = dir;
    m_user = user;
    start();
    return true;
}

void VkFileCopier::run()
{
    qint64 totalBytes = 0;
    for (const QString &s : m_sources)
        totalBytes += QFileInfo(s).size();
    qint64 bytes = 0;
    int copied = 0, skipped = 0, files = 0;
    const int total = m_sources.size();
    emit Progress(0, total, 0, totalBytes);
    for (const QString &src : m_sources) {
        if (isInterruptionRequested()) {
            skipped += total - files;
            break;
        }
        // Never overwrite a file the user already has in the target folder.
        const QString dst = QDir(m_dir).filePath(QFileInfo(src).fileName());
        const qint64 before = bytes;
        if (!QFileInfo::exists(dst) && CopyOne(src, dst, bytes, totalBytes, files, total)) {
            ++copied;
            // Recordings taken off the station are told in the operation log.
            AddLog(GetLanguageText(QStringLiteral("T_logcopyfile")), QStringLiteral("%1 -> %2").arg(src, dst), m_user);
        } else
            ++skipped;
        bytes = before + QFileInfo(src).size();  // a skipped file counts as done
        ++files;
        emit Progress(files, total, bytes, totalBytes);
    }
    emit Done(copied, skipped);
}

bool VkFileCopier::CopyOne(const QString &src, const QString &dst, qint64 &bytes, qint64 totalBytes, int files,
                           int totalFiles)
{
    QFile in(src);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    // Written under a side name and renamed at the end, so a cancelled or failed copy leaves no
    // half file under the real name; the rename itself refuses to replace a file.
    const QString part = dst + QStringLiteral(".part");
    QFile out(part);
    if (QFileInfo::exists(part) || !out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    QByteArray buf(1 << 20, Qt::Uninitialized);
    bool ok = true;
    while (ok) {
        if (isInterruptionRequested()) {
            ok = false;
            break;
        }
        const qint64 n = in.read(buf.data(), buf.size());
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        ok = out.write(buf.constData(), n) == n;
        bytes += n;
        emit Progress(files, totalFiles, bytes, totalBytes);
    }
    out.close();
    if (!ok || out.error() != QFileDevice::NoError || !QFile::rename(part, dst)) {
        QFile::remove(part);
        return false;
    }
    return true;
}
