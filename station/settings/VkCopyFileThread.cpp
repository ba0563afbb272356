/*
 * Copies packages to drives in batches on a worker thread. AddCopyTask queues a task and starts
 * run() when no run is active; run() takes the whole queue at once and reports through
 * NotifyCopyRet. StopCopy clears m_run and waits for the thread.
 */
#include "VkCopyFileThread.h"

#include <QFile>

QString VkDriveRoot(const QString &drive)
{
    return drive.endsWith(QLatin1Char('/')) ? drive : drive + QLatin1Char('/');
}

VkCopyFileThread::VkCopyFileThread() = default;

VkCopyFileThread::~VkCopyFileThread()
{
    StopCopy();
}

void VkCopyFileThread::AddCopyTask(const QString &package, const QString &drive)
{
    bool startNow = false;
    {
        QMutexLocker l(&m_lock);
        m_tasks.insert(drive, package);
        startNow = !m_active;
        m_active = true;
    }
    m_run = true;
    if (startNow) {
        // start() does nothing on a thread that is still finishing, so without this wait the new
        // task would stay queued.
        wait();  // a run that has just ended its last batch
        start(QThread::InheritPriority);
    }
}

void VkCopyFileThread::StopCopy()
{
    m_run = false;
    wait();
}

void VkCopyFileThread::run()
{
    // Batches until none is left, so a request made during a copy is not stranded.
    while (true) {
        QMap<QString, QString> batch;
        {
            QMutexLocker l(&m_lock);
            batch.swap(m_tasks);
            if (batch.isEmpty()) {
                // Cleared under the same lock that found the queue empty, so AddCopyTask either
                // joins this run or starts another.
                m_active = false;
                return;
            }
        }
        for (auto it = batch.cbegin(); it != batch.cend() && m_run; ++it) {
            const QString &package = it.value();
            const QString name = package.mid(package.lastIndexOf(QLatin1Char('/')) + 1);
            const QString target = VkDriveRoot(it.key()) + name;
            // QFile::copy does not overwrite an existing file.
            QFile::remove(target);
            emit NotifyCopyRet(it.key(), QFile::copy(package, target) ? 1 : 0);
        }
        if (!m_run) {
            QMutexLocker l(&m_lock);
            m_tasks.clear();
            m_active = false;
            return;
        }
    }
}
