/*
 * Takes the rights of group and others off a path, or makes the path when it is missing and the
 * caller asks for that. Both calls try narrow first; its absent flag tells a missing path from one
 * that could not be narrowed, and only a missing one is made.
 */
#include "VkPrivateFiles.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kGroupAndOthers = S_IRWXG | S_IRWXO;

// Absent counts as done when nothing is to be made.
bool narrow(const QByteArray &path, bool &absent)
{
    struct stat st {};
    absent = false;
    if (::stat(path.constData(), &st) != 0) {
        absent = errno == ENOENT;
        return false;
    }
    // Mode 0755 becomes 0700; the 07777 mask drops the file type bits that stat also reports.
    return (st.st_mode & kGroupAndOthers) == 0 || ::chmod(path.constData(), st.st_mode & 07777 & ~kGroupAndOthers) == 0;
}

} // namespace

bool VkKeepFolderPrivate(const QString &dir, bool create)
{
    const QString clean = QDir::cleanPath(QDir(dir).absolutePath());
    bool absent = false;
    if (narrow(QFile::encodeName(clean), absent))
        return true;
    if (!absent || !create)
        return absent;
    // For "/a/b" this makes "/a", then "/b" inside it; no further slash means the whole path.
    for (int at = clean.indexOf(QLatin1Char('/'), 1);; at = clean.indexOf(QLatin1Char('/'), at + 1)) {
        const QByteArray part = QFile::encodeName(at < 0 ? clean : clean.left(at));
        struct stat st {};
        if (::stat(part.constData(), &st) != 0 && ::mkdir(part.constData(), 0700) != 0 && errno != EEXIST)
            return false;
        if (at < 0)
            return true;
    }
}

bool VkKeepFilePrivate(const QString &path, bool create)
{
    const QByteArray native = QFile::encodeName(path);
    bool absent = false;
    if (narrow(native, absent))
        return true;
    if (!absent || !create)
        return absent;
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // Made by another meanwhile: narrowed as any existing file.
    return errno == EEXIST && narrow(native, absent);
}
