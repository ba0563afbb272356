#include "FindZYDev.h"

FindZYDev::FindZYDev(QSemaphore *driveSemaphore) : m_drive(driveSemaphore) {}

FindZYDev::~FindZYDev()
{
    if (isRunning())
        StopFind();
}

void FindZYDev::StartFind()
{
    m_run = true;
    start(QThread::InheritPriority);
}

void FindZYDev::StopFind()
{
    m_run = false;
    if (m_drive)
        m_drive->release(1);
    wait();
}

QString FindZYDev::GetDevId() const
{
    QMutexLocker lock(&m_lock);
    return m_id;
}

QString FindZYDev::GetDevText2() const
{
    QMutexLocker lock(&m_lock);
    return m_text2;
}

QString FindZYDev::GetDevText3() const
{
    QMutexLocker lock(&m_lock);
    return m_text3;
}

void FindZYDev::ClearDevInfo()
{
    QMutexLocker lock(&m_lock);
    m_id.clear();
    m_text2.clear();
    m_text3.clear();
}

void FindZYDev::run()
{
    // No other vendor's camera library yet: wait on the drive semaphore until stopped.
    while (m_run && m_drive)
        m_drive->tryAcquire(1, 500);
}
