// Upgrade packages: the push listener with its hourly platform check, the package thread
// that receives and downloads packages into the program folder, and the automatic device
// upgrade that brings attached cameras up to the packages found there.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <functional>

class VkSessionMgr;
class VkDevicePanel;
class VkDeviceItem;
class VkUpgradePage;

// How package file names are read: which camera line a package serves, which older
// packages a new one replaces and which version its name carries.
namespace VkPackages {

enum Line { kNoLine = 0, kRqvLine = 1, kUsbLine = 2 };

// Suffix rar, zip or bin, in any case.
bool IsCandidate(const QString &name);
// USB model family of a name: 4, 5, 3, or 0 for none.
int UsbFamily(const QString &name);
// The line a new package joins; decided on its exact name.
Line LineOf(const QString &name);
// Whether the program-folder file `candidate` is of the same line as the new package.
bool SameLine(const QString &candidate, const QString &newName, Line line);
// The 12 characters after the first exact occurrence of marker, empty without it.
QString VersionAfter(const QString &name, const QString &marker);
// A package name that may be written into the program folder: a plain file name with a
// package suffix, no control characters, not "." or "..".
bool IsSafeName(const QString &name);
// The station's version as it is compared with the platform's list ("V" and the last
// character dropped).
QString OwnVersionForCompare();

// One package of the platform's version list.
struct Listed {
    QString verName;   // the line: "VkUpgrade", "RqvUpgrade", "DsjUpgrade", "Rqv140Upgrade"
    QString version;
    QString fileName;  // as listed: checked with IsSafeName before any use
    quint32 fileSize = 0;
};
// The elements of the list's root, in order; none when it is no XML document.
QList<Listed> ReadVersionList(const QByteArray &xml);

} // namespace VkPackages

// Process-wide values of the upgrade machinery that tests and the program set up.
struct VkUpgradeConfig {
    // 16 bytes every push begins with; setting "UpgradePushMarker" (hex).
    static QByteArray Marker();
    // The TCP port pushes arrive on; setting "UpgradePushPort", 6235 when unset or not a port.
    static quint16 PushPort();
    // The package thread's trace file; setting "UpdateTraceFile".
    static QString TraceFile();
    static void Trace(const QByteArray &line);
};

// The package thread: one task at a time, receiving a pushed package (mode 0) or
// downloading one from the platform (modes 1 to 3).
class VkUpdateThread : public QThread {
    Q_OBJECT
public:
    enum Mode { kReceive = 0, kStation = 1, kRqv = 2, kUsb = 3 };

    explicit VkUpdateThread(VkSessionMgr *session);
    ~VkUpdateThread() override;

    // Waits for a previous task to end, then runs this one marked busy.
    void StartTask(int mode, const QString &name, quint32 size);
    // Asks a running task to stop and waits for it.
    void StopTask();
    // Any thread: a package is being received or downloaded.
    static bool IsBusy();
    // The connection a receive task reads; the listener sets it only while idle.
    static void SetPackageSocket(int fd);

    // Deletes the program folder's packages of the line that N replaces.
    static void RemoveOlderPackages(const QString &newName, VkPackages::Line line);

signals:
    void UpgradeFileCollected(QString path);

protected:
    void run() override;

private:
    void ReceivePackage();
    void DownloadPackage();

    VkSessionMgr *m_session;
    int m_mode = kReceive;
    QString m_name;
    quint32 m_size = 0;
};

class VkUpdateServiceThread : public QThread {
    Q_OBJECT
public:
    VkUpdateServiceThread(VkDevicePanel *panel, VkSessionMgr *session);
    ~VkUpdateServiceThread() override;

    void StartService();
    void StopService();

    // Test seams; the defaults are the production values.
    void SetPort(quint16 port) { m_port = port; }
    void SetTick(std::function<qint64()> tick) { m_tick = std::move(tick); }
    void SetWaitMs(int acceptWaitMs) { m_waitMs = acceptWaitMs; }
    void SetHeaderWaitMs(int ms) { m_headerWaitMs = ms; }
    // Whether any device is being collected (the panel's answer by default).
    void SetCollectingProbe(std::function<bool()> probe) { m_collecting = std::move(probe); }
    // The port the listener holds, once it listens (tests ask for port 0).
    quint16 BoundPort() const { return m_boundPort; }
    // Turns of the listener's loop begun so far; a turn begun after a change has seen it, and
    // the one after it begins once that turn's check has ended.
    quint64 Passes() const { return m_passes; }
    VkUpdateThread &PackageThread() { return m_update; }

    void CheckPlatformPackages();

    static constexpr qint64 kCheckPeriodMs = 3600000;

signals:
    void UpgradeFileCollected(QString path);

protected:
    void run() override;

private:
    bool PeerAllowed(int fd) const;

    VkUpdateThread m_update;
    VkDevicePanel *m_panel;
    VkSessionMgr *m_session;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_listenFd{-1};
    std::atomic<quint16> m_boundPort{0};
    std::atomic<quint64> m_passes{0};
    quint16 m_port = 6235;
    std::atomic<int> m_waitMs{20000}; // may be set while the thread waits
    std::atomic<int> m_headerWaitMs{10000};
    std::function<qint64()> m_tick;
    std::function<bool()> m_collecting;
};

// Socket helpers of the listener.
int SetSockLinkOpt(int fd);
// The message type of a header that carries the marker, else -1; gives up after waitMs.
int RecvPackageHeader(int fd, int waitMs = 10000);
int RecvAll(int fd, char *buffer, int length);

// One camera as the automatic upgrade reads it from its tile.
struct VkAutoUpgradeCamera {
    QString serial;
    QString productType;
    QString version;  // letters V, R and T removed
    int devFrom = 3;
    int devNo = -1;
    int loginId = 0;
    QString disk;
};

// The packages of the program folder the automatic upgrade knows, by kind.
struct VkHeldPackages {
    QString full, vo, w4, w5, w3;           // file names
    QString fullVer, voVer, w4Ver, w5Ver, w3Ver;
    void Scan(const QString &folder);
    bool AnyWakes() const { return !full.isEmpty() || !vo.isEmpty() || !w4.isEmpty() || !w5.isEmpty(); }
};

namespace VkAutoRules {
// Network path: the package's first three numbers greater than the camera's.
bool NetNewer(const QString &packageVersion, const QString &cameraVersion);
// Progress of a network upgrade callback; INT_MIN when the event shows nothing.
int NetPosition(int total, int sent);
} // namespace VkAutoRules

class VkDevAutoUpgradeThread : public QThread {
    Q_OBJECT
public:
    VkDevAutoUpgradeThread(VkDevicePanel *panel, VkUpgradePage *page);
    ~VkDevAutoUpgradeThread() override;

    void StartAutoUpgrade();
    void StopAutoUpgrade();

    // Test seams: the tick for the report throttle, the pause between passes.
    void SetTick(std::function<qint64()> tick) { m_tick = std::move(tick); }
    void SetPassPauseMs(int ms) { m_pauseMs = ms; }

    static void UsbUpgradePosCallBack(int device, int percent, uintptr_t user);
    static void AutoUpgradePosCallBack(int32_t login, int32_t upgrade, int32_t total, int32_t sent, uintptr_t user);

signals:
    void UpgradePageShowInfo(QString strDevID, QString strDevVersion, int nType, int nPos, QString strUpgradeVersion);

public slots:
    void DealDevRemoved(QString strDevID);

protected:
    void run() override;

private:
    void NetPath(VkDeviceItem *tile, const VkHeldPackages &held);
    void UsbPath(VkDeviceItem *tile, const VkHeldPackages &held);
    void Report(int pos, bool always);
    void Nap(int ms);
    QString CurrentSerial() const;

    VkDevicePanel *m_panel;
    VkUpgradePage *m_page;
    std::atomic<bool> m_stop{false};
    QSemaphore m_done{0};
    mutable QMutex m_lock;  // the camera in hand, read by the callbacks
    VkAutoUpgradeCamera m_cam;
    QString m_rqvVersion, m_usbVersion;
    std::atomic<qint64> m_lastReport{0};
    std::function<qint64()> m_tick;
    int m_pauseMs = 9000;
};
