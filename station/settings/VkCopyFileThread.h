// Puts an upgrade package into the root of a camera that is attached as a disk, away from
// the GUI thread; one result per copied drive.
#pragma once

#include <QMap>
#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>

// The root folder of a camera's drive as the tiles report it (a volume's mount point),
// ending with "/".
QString VkDriveRoot(const QString &drive);

class VkCopyFileThread : public QThread {
    Q_OBJECT
public:
    VkCopyFileThread();
    ~VkCopyFileThread() override;

    // GUI thread. A later request for the same drive replaces a pending one.
    void AddCopyTask(const QString &package, const QString &drive);
    // Lets the copy in progress finish and drops the rest.
    void StopCopy();

signals:
    void NotifyCopyRet(QString strDst, int nRet);

protected:
    void run() override;

private:
    QMutex m_lock;
    QMap<QString, QString> m_tasks;  // drive -> package path
    bool m_active = false;           // a run owns the tasks; guarded by m_lock
    std::atomic<bool> m_run{false};
};
