// Storage measurement: sizes of folder trees and the space of the station's volumes (a
// volume is the mount point holding a folder; each file system is counted once).
#pragma once

#include <QDir>
#include <QList>
#include <QString>

#include <memory>

// What the measurement asks of the system; tests hand in their own volumes.
class VkSpaceSource {
public:
    struct Volume {
        QString mountPoint;
        QString device;  // "major:minor" of its file system
    };
    virtual ~VkSpaceSource() = default;
    // Mounted file systems that can hold recordings (block devices, writable, not /boot),
    // in mount order.
    virtual QList<Volume> DataVolumes() const = 0;
    // The file system holding the path, or its nearest existing parent folder; empty when none.
    virtual QString DeviceOf(const QString &path) const = 0;
    // Total bytes and bytes free to this user of the file system holding the path.
    virtual bool Space(const QString &path, quint64 &total, quint64 &available) const = 0;
};

// The system's: the mount table and statvfs.
class VkSystemSpace : public VkSpaceSource {
public:
    explicit VkSystemSpace(QString mountInfo = QStringLiteral("/proc/self/mountinfo"));
    QList<Volume> DataVolumes() const override;
    QString DeviceOf(const QString &path) const override;
    bool Space(const QString &path, quint64 &total, quint64 &available) const override;

private:
    QString m_mountInfo;
};

std::shared_ptr<VkSpaceSource> SpaceSource();
// Null restores the system's.
void SetSpaceSource(std::shared_ptr<VkSpaceSource> source);

// Bytes in the folder's tree as the folder lists it (hidden and system entries excluded);
// symbolic links count nothing. 0 for a missing folder; all bits set when its parent is gone
// too (the volume went away), also when that happens during the walk.
quint64 GetFolderSize(const QDir &folder);

// Sums the station's data volumes other than the system's; the outputs are written only when
// the total is not 0. Always true.
bool GetStationDiskSpace(quint64 &total, quint64 &free);

// Sums the volumes of the save folders (";"-separated), each file system once; the outputs
// are written only when the total is not 0. Always true.
bool SumDiskSpace(const QString &savePaths, quint64 &total, quint64 &free);
