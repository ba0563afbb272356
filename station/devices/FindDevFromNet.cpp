#include "FindDevFromNet.h"

FindDevFromNet::FindDevFromNet(QObject *receiver) : m_receiver(receiver) {}

FindDevFromNet::~FindDevFromNet()
{
    StopSearch();
}

void FindDevFromNet::StartSearch()
{
    {
        QMutexLocker lock(&m_lock);
        m_run = true;
    }
    start(QThread::InheritPriority);
}

void FindDevFromNet::StopSearch()
{
    {
        QMutexLocker lock(&m_lock);
        m_run = false;
        m_wake.wakeAll();
    }
    wait();
}

void FindDevFromNet::run()
{
    // No network SDK search yet: the thread idles until it is stopped.
    QMutexLocker lock(&m_lock);
    while (m_run)
        m_wake.wait(&m_lock, 1000);
}
