/*
 * Finds where removable disks are mounted and reads a device ID from such a volume. Device numbers
 * from the block device tree are matched against the mount table to give mount points. ReadDriveId
 * then searches one mount point, and VkVolumeFence decides by canonical path which files there may
 * be read. Failures show up as empty results, not as errors.
 */
#include "VkVolumes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

namespace {

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString readDevNumber(const QString &dir)
{
    return QString::fromLatin1(readAll(dir + QStringLiteral("/dev"))).trimmed();
}

// Undoes the mount table's escapes of blank, tab, newline and backslash ("\040" ...).
QByteArray unescape(const QByteArray &in)
{
    QByteArray out;
    out.reserve(in.size());
    for (int i = 0; i < in.size(); ++i) {
        // The first digit stops at 3 so that the value fits one byte: "\040" gives 4 << 3 = 32, a
        // blank. A backslash without three such digits is copied unchanged.
        if (in[i] == '\\' && i + 3 < in.size() && in[i + 1] >= '0' && in[i + 1] <= '3' && in[i + 2] >= '0'
            && in[i + 2] <= '7' && in[i + 3] >= '0' && in[i + 3] <= '7') {
            out.append(char(((in[i + 1] - '0') << 6) | ((in[i + 2] - '0') << 3) | (in[i + 3] - '0')));
            i += 3;
        } else {
            out.append(in[i]);
        }
    }
    return out;
}

// The first 1023 bytes of a file of the volume as UTF-8; empty when it cannot be opened or
// lies off the volume.
QString readHead(const VkVolumeFence &fence, const QString &path)
{
    // Opens the resolved path, so a link within the volume is read at its target; an empty name
    // means the fence refused it.
    QFile f(fence.Inside(path));
    if (f.fileName().isEmpty())
        return QString();
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.read(1023));
}

} // namespace

VkVolumeFence::VkVolumeFence(const QString &mountPoint)
{
    const QString root = QFileInfo(mountPoint).canonicalFilePath();
    // The closing slash makes the prefix test compare whole folder names: "/media/ab/x" does not
    // start with "/media/a/". A mount point that does not exist leaves m_root empty, and Inside
    // then refuses every path.
    if (!root.isEmpty())
        m_root = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
}

QString VkVolumeFence::Inside(const QString &path) const
{
    if (m_root.isEmpty())
        return QString();
    const QString real = QFileInfo(path).canonicalFilePath();
    // The added slash lets the root itself count as inside. The canonical path is empty for a
    // missing file or a dangling link.
    if (real.isEmpty() || !(real + QLatin1Char('/')).startsWith(m_root))
        return QString();
    return real;
}

// Inside returns empty both for a missing path and for one elsewhere; the second test singles out
// the path that exists but lies off the volume.
bool VkVolumeFence::Leaves(const QString &path) const
{
    return Inside(path).isEmpty() && !QFileInfo(path).canonicalFilePath().isEmpty();
}

VkSystemVolumes::VkSystemVolumes(QString mountInfo, QString sysBlock)
    : m_mountInfo(std::move(mountInfo)), m_sysBlock(std::move(sysBlock))
{
}

QStringList VkSystemVolumes::RemovableVolumes() const
{
    const QStringList devices = RemovableDeviceNumbers(m_sysBlock);
    if (devices.isEmpty())
        return QStringList();
    return RemovableMountPoints(readAll(m_mountInfo), devices);
}

QStringList RemovableDeviceNumbers(const QString &sysBlock)
{
    QStringList out;
    const QDir block(sysBlock);
    for (const QString &disk : block.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString dir = block.filePath(disk);
        if (readAll(dir + QStringLiteral("/removable")).trimmed() != "1")
            continue;
        // The whole disk's number is listed too, since a file system can sit on the disk without
        // partitions.
        const QString dev = readDevNumber(dir);
        if (!dev.isEmpty())
            out << dev;
        // Partitions are the disk's subfolders named after it that hold their own number.
        for (const QString &part : QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
            // For disk "sdb" this keeps "sdb1" and passes over folders such as "queue".
            if (!part.startsWith(disk))
                continue;
            const QString pdev = readDevNumber(dir + QLatin1Char('/') + part);
            if (!pdev.isEmpty())
                out << pdev;
        }
    }
    return out;
}

QList<VkMount> ParseMountInfo(const QByteArray &mountInfo)
{
    QList<VkMount> out;
    for (const QByteArray &line : mountInfo.split('\n')) {
        // id parent major:minor root mount-point options ...
        const QList<QByteArray> f = line.split(' ');
        // Also drops the empty piece after the final newline.
        if (f.size() < 5)
            continue;
        VkMount m;
        m.device = QString::fromLatin1(f[2]);
        // Unescaping must follow the split, or a blank in the mount point would break it into two
        // fields.
        m.mountPoint = QString::fromUtf8(unescape(f[4]));
        if (f.size() > 5)
            m.options = QString::fromLatin1(f[5]).split(QLatin1Char(','));
        out << m;
    }
    return out;
}

QStringList RemovableMountPoints(const QByteArray &mountInfo, const QStringList &devices)
{
    QStringList out, seen;
    for (const VkMount &m : ParseMountInfo(mountInfo)) {
        // A device mounted in several places counts once, at its first line in the table.
        if (!devices.contains(m.device) || seen.contains(m.device))
            continue;
        seen << m.device;
        out << m.mountPoint;
    }
    return out;
}

// The sources are tried in a fixed order, each only while the ID is still empty: Info.dat, id.txt,
// sn.txt, then the log files. Reaching the logs can delete them, so this call may change the
// volume.
QString ReadDriveId(const QString &root)
{
    const QDir volume(root);
    const VkVolumeFence fence(root);
    QString id;

    if (QFileInfo(volume.filePath(QStringLiteral("DCIM/100MEDIA"))).isDir()) {
        const QString text = readHead(fence, volume.filePath(QStringLiteral("DCIM/100MEDIA/Info.dat")));
        if (!text.contains(QLatin1Char(';'))) {
            id = text;
        } else {
            const QStringList fields = text.split(QLatin1Char(';'));
            // "A;B;C" gives "AC"; a missing third field reads as empty, so "A;B" gives "A".
            id = fields.value(0) + fields.value(2);
        }
    }
    if (id.isEmpty() && QFileInfo(volume.filePath(QStringLiteral("id.txt"))).isFile())
        id = readHead(fence, volume.filePath(QStringLiteral("id.txt")));
    if (id.isEmpty() && QFileInfo(volume.filePath(QStringLiteral("sn.txt"))).isFile())
        id = readHead(fence, volume.filePath(QStringLiteral("sn.txt")));

    const QDir log(volume.filePath(QStringLiteral("LOG")));
    if (!id.isEmpty() || !log.exists() || fence.Leaves(log.path()))
        return id;

    bool camera = false;  // a log line carried an ID mark
    // Only files of the volume: a link off it is neither read nor removed.
    QStringList files;
    // The list is built once, so reading and removal work on the same files.
    for (const QString &name : log.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort))
        if (!fence.Inside(log.filePath(name)).isEmpty())
            files << name;
    for (const QString &name : files) {
        if (!id.isEmpty())
            continue;
        QFile f(log.filePath(name));
        if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        QTextStream in(&f);
        in.setCodec("UTF-8");
        QString line;
        // Reading goes on to the end of the file, so a later mark replaces an earlier one.
        while (in.readLineInto(&line)) {
            // The longer mark is tested first because "#ID:" matches it as well.
            int at = line.indexOf(QLatin1String("#ID:CT"));
            if (at >= 0) {
                camera = true;
                id = line.mid(at + 6, 12);
            } else if ((at = line.indexOf(QLatin1String("#ID:"))) >= 0) {
                camera = true;
                id = line.mid(at + 4, 14);
                // The 14 characters may run into the next mark: "#ID:AB-1234 #x" yields "AB-1234
                // #x", is cut to "AB-1234" and loses its hyphen below. Hyphens therefore count
                // towards the length taken.
                const int cut = id.indexOf(QLatin1String(" #"));
                if (cut >= 0)
                    id.truncate(cut);
            }
            id.remove(QLatin1Char('-'));
        }
    }
    // The camera's own logs are cleared once read; a stick that merely has a "LOG"
    // folder keeps its files.
    if (camera) {
        // Covers the whole list, including files skipped once an ID was found.
        for (const QString &name : files)
            QFile::remove(log.filePath(name));
    }
    return id;
}
