// The device watch thread of the device panel: every 100 ms it sounds the alarm tones while
// an alarm is on, logs out the network logins the panel dropped (so the GUI thread never
// waits on the SDK) and polls the batteries of the USB cameras on the tiles.
#pragma once

#include <QList>
#include <QMap>
#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

class VkDeviceItem;
class VkSessionMgr;
class VkToneSink;

class VkCheckStorageStatus : public QThread {
    Q_OBJECT
public:
    static constexpr int kPassMs = 100;
    static constexpr quint64 kAlarmMs = 300000;
    static constexpr quint64 kBatteryPollMs = 120000;
    // A camera that did not answer the battery query is asked again after this long: each
    // query holds the camera against the collection for its protocol pauses.
    static constexpr quint64 kBatteryRetryMs = 10000;

    VkCheckStorageStatus(QSemaphore *watchSemaphore, VkSessionMgr *store);
    ~VkCheckStorageStatus() override;

    void Start();
    // Returns when the thread has ended (after the tone or logout under way).
    void Stop();

    // Panel's thread.
    void QueueLogout(qint32 loginId);
    void SetAlarmSound(bool on);

    // Where tones go (the sound card by default) and where the tiles come from (the panel's
    // device map by default); set before Start.
    void SetToneSink(std::shared_ptr<VkToneSink> sink);
    void SetDevMapSource(std::function<QMap<int, VkDeviceItem *>()> source);

signals:
    void NotifyMsg(QString strMsg);
    void AlarmFinished();

protected:
    void run() override;

private:
    void SoundAlarm();
    void LogoutQueued();
    void PollBatteries();

    QSemaphore *m_semaphore;
    VkSessionMgr *m_store;
    std::atomic<bool> m_run{false};
    std::atomic<quint64> m_alarmStart{0};  // 0: no alarm
    QMutex m_lock;
    QList<qint32> m_logouts;
    std::shared_ptr<VkToneSink> m_tones;
    std::function<QMap<int, VkDeviceItem *>()> m_devMap;
    QMap<int, quint64> m_batteryFailed;  // device number -> time of its last unanswered query
};
