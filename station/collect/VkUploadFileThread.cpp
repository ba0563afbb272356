#include "VkUploadFileThread.h"

#include <QMutexLocker>

#include <algorithm>
#include <iterator>

namespace {
std::atomic<bool> g_policeSync{false};
}

QMutex g_UploadMutex1;
QMutex g_UploadMutex2;

char16_t g_platformToken[16] = {};
QMutex g_platformTokenLock;

QString GetPlatformToken()
{
    if (!g_platformTokenLock.tryLock())
        return QString();
    const QString token = QString::fromUtf16(g_platformToken);
    g_platformTokenLock.unlock();
    return token;
}

void SetPlatformToken(const QString &token)
{
    QMutexLocker lock(&g_platformTokenLock);
    const int n = qMin(token.size(), 15);
    std::fill(std::begin(g_platformToken), std::end(g_platformToken), u'\0');
    std::copy(token.utf16(), token.utf16() + n, g_platformToken);
}

void RequestPoliceSync() { g_policeSync = true; }
bool PoliceSyncRequested() { return g_policeSync.load(); }

void VkKeepAliveThread::StartKeepAlive()
{
    m_run = true;
    start(QThread::InheritPriority);
}

void VkKeepAliveThread::StopKeepAlive()
{
    m_run = false;
    wait();
}

void VkKeepAliveThread::run()
{
    // No platform client yet: idle until stopped.
    while (m_run)
        QThread::msleep(50);
}

VkUploadFileThread::VkUploadFileThread(VkSessionMgr *session) : m_session(session), m_keepAlive(session) {}

VkUploadFileThread::~VkUploadFileThread()
{
    if (isRunning() || m_keepAlive.isRunning())
        StopUpload();
}

void VkUploadFileThread::StartUpload()
{
    m_run = true;
    m_upload = true;
    start(QThread::InheritPriority);
    m_keepAlive.StartKeepAlive();
}

void VkUploadFileThread::StopUpload()
{
    m_run = false;
    m_upload = false;
    m_wake.release(1);
    m_keepAlive.StopKeepAlive();
    wait();
}

void VkUploadFileThread::run()
{
    // No cloud or platform client yet: wait for work or the stop.
    while (m_run)
        m_wake.tryAcquire(1, 1000);
}
