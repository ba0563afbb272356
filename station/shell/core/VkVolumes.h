// Removable volumes (a Linux station has no drive letters: a camera that offers its
// storage shows up as a mounted removable volume, named by its mount point) and the
// camera identity read from files on such a volume.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class VkVolumeProvider {
public:
    virtual ~VkVolumeProvider() = default;
    // Mount points of the removable volumes, in mount order, each once.
    virtual QStringList RemovableVolumes() const = 0;
};

// The system's volumes: block devices whose disk is marked removable in sysfs
// ("<sysBlock>/<disk>/removable" is 1), found in the mount table by device number.
class VkSystemVolumes : public VkVolumeProvider {
public:
    explicit VkSystemVolumes(QString mountInfo = QStringLiteral("/proc/self/mountinfo"),
                             QString sysBlock = QStringLiteral("/sys/block"));
    QStringList RemovableVolumes() const override;

private:
    QString m_mountInfo;
    QString m_sysBlock;
};

// What of a removable volume the station may read or delete: only what lies inside the volume
// once every link is resolved. A volume is outside input: a link on it may lead anywhere the
// station user can reach. A link that leads to another place of the volume is followed.
class VkVolumeFence {
public:
    // The mount point as the mount table names it.
    explicit VkVolumeFence(const QString &mountPoint);
    // The canonical path of something that is on the volume; empty when the path is absent or
    // resolves outside the volume.
    QString Inside(const QString &path) const;
    // The path is there and resolves outside the volume.
    bool Leaves(const QString &path) const;

private:
    QString m_root;  // canonical, ending with "/"; empty while the volume is not there
};

// One line of the mount table ("/proc/self/mountinfo").
struct VkMount {
    QString device;      // "major:minor"
    QString mountPoint;  // octal escapes (\040 for a blank ...) undone
    QStringList options; // the mount's own options ("rw", "ro", ...)
};
QList<VkMount> ParseMountInfo(const QByteArray &mountInfo);

// Mount points of the mount-table text whose device ("major:minor") is in devices. Each
// device once, first mount.
QStringList RemovableMountPoints(const QByteArray &mountInfo, const QStringList &devices);

// Device numbers ("major:minor") of the removable disks under sysBlock and of their
// partitions.
QStringList RemovableDeviceNumbers(const QString &sysBlock);

// The camera's ID from its identity files on the volume (root = mount point): the
// first 1023 bytes of "DCIM/100MEDIA/Info.dat" (first field followed by the third of
// ";"-separated fields), else "id.txt", else "sn.txt", else the "#ID:" marks of the
// camera's log files in "LOG". The log files are deleted once read, but only on a
// volume whose logs carry an ID mark: files of other volumes are never touched.
// Empty when none is found.
QString ReadDriveId(const QString &root);
