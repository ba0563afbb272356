// The thread for other vendors' USB cameras: while the legacy device is open it logs the
// camera in, sets its clock, reads its ID and switches it into disk mode, then waits on the
// drive semaphore until the drive scan has taken the ID with the drive that appeared.
#pragma once

#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QThread>

#include <atomic>

struct VkLegacyFamily;

class FindZYDev : public QThread {
    Q_OBJECT
public:
    explicit FindZYDev(QSemaphore *driveSemaphore);
    ~FindZYDev() override;
    void StartFind();
    void StopFind();
    // The ID of the last camera switched to disk mode, and two texts no probe writes.
    QString GetDevId() const;
    QString GetDevText2() const;
    QString GetDevText3() const;
    void ClearDevInfo();

    static constexpr int kHandOverMs = 180000;

protected:
    void run() override;

private:
    bool ProbeStandard(const QByteArray &code);
    bool ProbeFamily(const VkLegacyFamily &family, const QByteArray &code);
    void Found(const QString &id);
    void WaitForDrive();
    void Pause(int ms);

    QSemaphore *m_drive;
    mutable QMutex m_lock;
    QString m_id, m_text2, m_text3;
    std::atomic<bool> m_run{false};
};
