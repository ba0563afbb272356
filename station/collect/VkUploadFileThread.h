// The upload thread with its keep-alive thread: the station's one platform session, the
// upload of collected files to the cloud store or the platform's object store, and the
// platform's officer list, version report and clock.
#pragma once

#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>

class VkSessionMgr;
struct VkFileInfo;

// The conversion step before a video is sent; the upload thread runs it only when the
// session store asks for conversion and a converter is installed.
class VkUploadConverter {
public:
    virtual ~VkUploadConverter() = default;
    // Converts source into target at width x height; the target's size in bytes.
    virtual qint64 Convert(const QString &source, const QString &target, int width, int height) = 0;
    // The last conversion reached the end of its source.
    virtual bool IsFinished() const = 0;
};

class VkKeepAliveThread : public QThread {
    Q_OBJECT
public:
    // The token buffer (16 units) and its lock belong to the upload thread's side.
    VkKeepAliveThread(VkSessionMgr *session, char16_t *token, QMutex *tokenLock);
    void StartKeepAlive();
    void StopKeepAlive();

signals:
    void TrigAlarm(int nType);

protected:
    void run() override;

private:
    std::atomic<bool> m_running{false};
    VkSessionMgr *m_session;
    char16_t *m_token;
    QMutex *m_tokenLock;
};

class VkUploadFileThread : public QThread {
    Q_OBJECT
public:
    explicit VkUploadFileThread(VkSessionMgr *session);
    ~VkUploadFileThread() override;
    void StartUpload();
    void StopUpload();

    // After each disk report: tells the panel (and the platform) when a save folder's volume
    // has gone or come back.
    void CheckStorageAlarm();

    // Installs the converter of the conversion step (upload thread stopped). Its wait can be
    // released through ConverterWake().
    void SetConverter(std::unique_ptr<VkUploadConverter> converter);
    QSemaphore *ConverterWake() { return &m_convertWake; }

signals:
    void TrigAlarm(int nType);
    void NotifyMsg(QString strMsg);

protected:
    void run() override;

private:
    struct Body;
    struct Row;
    enum class RowEnd { Next, EndPass, LeaveBody };

    bool HoldSession(const std::u16string &base, std::u16string &token);
    void ReportDisk(const std::u16string &base, const std::u16string &token);
    bool RunPass(Body &body);  // false: leave the body
    RowEnd TakeRow(Body &body, const Row &row);
    RowEnd SendFile(Body &body, const Row &row, VkFileInfo &info);
    RowEnd ReportOnly(Body &body, const Row &row, VkFileInfo &info);
    static bool ReportSent(const std::u16string &base, const std::u16string &token, const Row &row, VkFileInfo &info,
                           const QString &stored, bool toCloud);
    void LogFailure(Body &body, const char *typeKey, const QString &filePath);
    // Waits for the file handed to the finisher last; a failed commit is logged as a failed
    // upload. False when its record was refused: the pass ends.
    bool Settle(Body &body);
    // Waits up to ms in 10-ms slices; false when the running flag cleared meanwhile.
    bool Pause(int ms);

    std::atomic<bool> m_running{false};
    VkSessionMgr *m_session;
    std::atomic<bool> m_firstCycle{true};
    VkKeepAliveThread m_keepAlive;
    QSemaphore m_convertWake{0};
    std::unique_ptr<VkUploadConverter> m_converter;
};

// Asks the keep-alive thread to fetch the officer list from the platform at its next round.
void RequestPoliceSync();
bool PoliceSyncRequested();

// The platform session token (16 UTF-16 units with the terminator, empty while no session
// exists) and its lock. Lock order: g_uploadLock before g_platformTokenLock.
extern char16_t g_platformToken[16];
extern QMutex g_platformTokenLock;
// Cleared to pause uploading (also the go-on flag of a running transfer).
extern std::atomic<bool> g_uploadEnabled;
// Held by the upload thread for one whole pass over the rows.
extern QMutex g_uploadLock;

// A copy of the token; empty when there is no session or the lock is busy at that moment
// (never waits).
QString GetPlatformToken();
// Stores a token (cut to 15 units), or clears it with an empty text.
void SetPlatformToken(const QString &token);
// Pauses or resumes uploading; a pause returns once a running pass has ended.
void PauseUpload(bool pause);
// A new row is in: the upload thread's wait between passes ends now, so that a collection
// and its upload run side by side. Any thread.
void NoteNewRecord();
