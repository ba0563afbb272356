#include "VkStorage.h"

#include "VkReplaceable.h"
#include "VkVolumes.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>


namespace {

constexpr quint64 kGone = ~quint64(0);

VkReplaceable<VkSpaceSource, VkSystemSpace> g_source;

// The path itself when it exists, else its nearest existing parent folder; empty for a
// relative path.
QString nearestExisting(const QString &path)
{
    if (!QFileInfo(path).isAbsolute())
        return QString();
    QString at = QDir::cleanPath(path);
    while (!QFileInfo::exists(at) && at != QLatin1String("/"))
        at = QFileInfo(at).absolutePath();
    return at;
}

bool underBoot(const QString &mountPoint)
{
    return mountPoint == QLatin1String("/boot") || mountPoint.startsWith(QLatin1String("/boot/"));
}

// Adds each file system once; the outputs only when something was counted.
class SpaceSum {
public:
    explicit SpaceSum(const VkSpaceSource &source) : m_source(source) {}
    void Add(const QString &path, const QString &device)
    {
        if (device.isEmpty() || m_seen.contains(device))
            return;
        m_seen.insert(device);
        quint64 t = 0, a = 0;
        if (!m_source.Space(path, t, a))
            return;  // a volume that does not answer adds nothing
        m_total += t;
        m_free += a;
    }
    void Write(quint64 &total, quint64 &free) const
    {
        if (m_total == 0)
            return;
        total = m_total;
        free = m_free;
    }

private:
    const VkSpaceSource &m_source;
    QSet<QString> m_seen;
    quint64 m_total = 0, m_free = 0;
};

} // namespace

VkSystemSpace::VkSystemSpace(QString mountInfo) : m_mountInfo(std::move(mountInfo)) {}

QList<VkSpaceSource::Volume> VkSystemSpace::DataVolumes() const
{
    QFile f(m_mountInfo);
    QList<Volume> out;
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const VkMount &m : ParseMountInfo(f.readAll())) {
        // Major 0: no block device behind it (proc, tmpfs, overlay ...).
        if (m.device.startsWith(QLatin1String("0:")) || m.options.contains(QLatin1String("ro")) ||
            underBoot(m.mountPoint) || !QFileInfo(m.mountPoint).isDir())
            continue;
        out << Volume{m.mountPoint, m.device};
    }
    return out;
}

namespace {

// The query on the path itself, else on its nearest existing parent folder.
template <class Query>
bool onNearestExisting(const QString &path, Query query)
{
    if (!QFileInfo(path).isAbsolute())
        return false;
    // A path that is there, as a save folder nearly always is, needs no look for its parents.
    if (query(QFile::encodeName(QDir::cleanPath(path))))
        return true;
    const QString at = nearestExisting(path);
    return !at.isEmpty() && query(QFile::encodeName(at));
}

} // namespace

QString VkSystemSpace::DeviceOf(const QString &path) const
{
    struct stat st {};
    if (!onNearestExisting(path, [&](const QByteArray &p) { return ::stat(p.constData(), &st) == 0; }))
        return QString();
    return QStringLiteral("%1:%2").arg(major(st.st_dev)).arg(minor(st.st_dev));
}

bool VkSystemSpace::Space(const QString &path, quint64 &total, quint64 &available) const
{
    struct statvfs v {};
    if (!onNearestExisting(path, [&](const QByteArray &p) { return ::statvfs(p.constData(), &v) == 0; }))
        return false;
    total = quint64(v.f_blocks) * v.f_frsize;
    available = quint64(v.f_bavail) * v.f_frsize;
    return true;
}

std::shared_ptr<VkSpaceSource> SpaceSource()
{
    return g_source.Get();
}

void SetSpaceSource(std::shared_ptr<VkSpaceSource> source)
{
    g_source.Set(std::move(source));
}

quint64 GetFolderSize(const QDir &folder)
{
    const QFileInfo self(folder.absolutePath());
    if (!QFileInfo(self.absolutePath()).isDir())
        return kGone;
    if (!self.isDir())
        return 0;
    quint64 sum = 0;
    for (const QFileInfo &e : folder.entryInfoList()) {
        if (e.fileName() == QLatin1String(".") || e.fileName() == QLatin1String(".."))
            continue;
        // A link is neither followed (it may loop or lead off the volume) nor counted.
        if (e.isSymLink())
            continue;
        if (e.isDir()) {
            const quint64 sub = GetFolderSize(QDir(e.absoluteFilePath()));
            if (sub == kGone)
                return kGone;
            sum += sub;
        } else {
            sum += quint64(e.size());
        }
    }
    return sum;
}

bool GetStationDiskSpace(quint64 &total, quint64 &free)
{
    const std::shared_ptr<VkSpaceSource> source = SpaceSource();
    const QString system = source->DeviceOf(QStringLiteral("/"));
    SpaceSum sum(*source);
    for (const VkSpaceSource::Volume &v : source->DataVolumes()) {
        if (v.device != system)
            sum.Add(v.mountPoint, v.device);
    }
    sum.Write(total, free);
    return true;
}

bool SumDiskSpace(const QString &savePaths, quint64 &total, quint64 &free)
{
    const std::shared_ptr<VkSpaceSource> source = SpaceSource();
    SpaceSum sum(*source);
    for (const QString &entry : savePaths.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString path = entry.trimmed();
        sum.Add(path, source->DeviceOf(path));
    }
    sum.Write(total, free);
    return true;
}
