// The upload thread with its keep-alive thread (platform session, officer sync).
#pragma once

#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QThread>

#include <atomic>

class VkSessionMgr;

class VkKeepAliveThread : public QThread {
    Q_OBJECT
public:
    explicit VkKeepAliveThread(VkSessionMgr *session) : m_session(session) {}
    void StartKeepAlive();
    void StopKeepAlive();

protected:
    void run() override;

private:
    VkSessionMgr *m_session;
    std::atomic<bool> m_run{false};
};

class VkUploadFileThread : public QThread {
    Q_OBJECT
public:
    explicit VkUploadFileThread(VkSessionMgr *session);
    ~VkUploadFileThread() override;
    void StartUpload();
    void StopUpload();

signals:
    void NotifyMsg(QString msg);
    void TrigAlarm(int kind);

protected:
    void run() override;

private:
    VkSessionMgr *m_session;
    VkKeepAliveThread m_keepAlive;
    QSemaphore m_wake;
    std::atomic<bool> m_run{false};
    std::atomic<bool> m_upload{false};
};

// Asks the keep-alive thread to fetch the officer list from the platform at its next round.
void RequestPoliceSync();
bool PoliceSyncRequested();

// Process-wide objects of the upload, built before main.
extern QMutex g_UploadMutex1;
extern QMutex g_UploadMutex2;

// The platform session token (16 UTF-16 units with the terminator, empty while no session
// exists) and its lock.
extern char16_t g_platformToken[16];
extern QMutex g_platformTokenLock;
// A copy of the token; empty when there is no session or the lock is busy at that moment
// (never waits).
QString GetPlatformToken();
// Stores a token (cut to 15 units), or clears it with an empty text.
void SetPlatformToken(const QString &token);
