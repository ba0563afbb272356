/*
 * A worker thread that makes one pass after each pause: it sounds a pending alarm, logs out queued
 * handles and asks USB cameras for their battery level. Requests reach it as an atomic start time
 * for the alarm and as members under a mutex. It copies or swaps those members out first, so slow
 * device calls and tones run without the lock held.
 */
#include "VkCheckStorageStatus.h"

#include "VkDevClock.h"
#include "VkDevLibs.h"
#include "VkDeviceItem.h"
#include "VkDevicePanel.h"
#include "VkToneSink.h"

#include <QDebug>

VkCheckStorageStatus::VkCheckStorageStatus(QSemaphore *watchSemaphore, VkSessionMgr *store)
    : m_semaphore(watchSemaphore), m_store(store), m_tones(std::make_shared<VkAlsaToneSink>()), m_devMap(GetDevMap)
{
}

VkCheckStorageStatus::~VkCheckStorageStatus()
{
    Stop();
}

void VkCheckStorageStatus::Start()
{
    m_run = true;
    start(QThread::InheritPriority);
}

void VkCheckStorageStatus::Stop()
{
    // The exchange lets only one call stop a running thread, so the destructor does nothing after
    // an explicit Stop.
    if (!m_run.exchange(false))
        return;
    if (m_semaphore)
        m_semaphore->release(1);
    wait();
}

void VkCheckStorageStatus::QueueLogout(qint32 loginId)
{
    QMutexLocker lock(&m_lock);
    m_logouts.append(loginId);
}

void VkCheckStorageStatus::SetAlarmSound(bool on)
{
    // The start time doubles as the on switch: 0 means no alarm, and switching on again restarts
    // the period.
    m_alarmStart = on ? DevClock()->NowMs() : 0;
}

void VkCheckStorageStatus::SetToneSink(std::shared_ptr<VkToneSink> sink)
{
    QMutexLocker lock(&m_lock);
    m_tones = std::move(sink);
}

void VkCheckStorageStatus::SetDevMapSource(std::function<QMap<int, VkDeviceItem *>()> source)
{
    QMutexLocker lock(&m_lock);
    m_devMap = std::move(source);
}

void VkCheckStorageStatus::run()
{
    while (m_run) {
        // The stop releases the semaphore, so a stop ends the pause at once.
        QSemaphore idle;
        // With no semaphore given, an empty local one that nobody releases makes this a plain
        // pause of kPassMs.
        DevClock()->Acquire(m_semaphore ? *m_semaphore : idle, kPassMs);
        if (!m_run)
            break;
        SoundAlarm();
        LogoutQueued();
        PollBatteries();
    }
}

void VkCheckStorageStatus::SoundAlarm()
{
    quint64 start = m_alarmStart.load();
    if (start == 0)
        return;
    const std::shared_ptr<VkDevClock> clock = DevClock();
    if (clock->NowMs() - start >= kAlarmMs) {
        // Only the alarm that ran out is cleared; a new one set meanwhile goes on.
        if (m_alarmStart.compare_exchange_strong(start, 0))
            emit AlarmFinished();
        return;
    }
    std::shared_ptr<VkToneSink> tones;
    {
        QMutexLocker lock(&m_lock);
        tones = m_tones;
    }
    for (int i = 0; i < 5 && m_run && m_alarmStart.load() != 0; ++i) {
        // The first argument falls from 5000 in steps of 1000 to 1000; a stop or a switched-off
        // alarm is noticed between tones, not within one.
        if (tones)
            tones->PlayTone(5000 - 1000 * i, 1000);
        clock->SleepMs(1);
    }
}

void VkCheckStorageStatus::LogoutQueued()
{
    QList<qint32> handles;
    {
        QMutexLocker lock(&m_lock);
        // Handles queued from here on wait for the next pass.
        handles.swap(m_logouts);
    }
    for (qint32 h : handles) {
        CLIENT_Logout(h);
        qDebug().noquote() << h << "has logout";
        DevClock()->SleepMs(10);
    }
}

void VkCheckStorageStatus::PollBatteries()
{
    std::function<QMap<int, VkDeviceItem *>()> source;
    {
        QMutexLocker lock(&m_lock);
        source = m_devMap;
    }
    if (!source)
        return;
    const QMap<int, VkDeviceItem *> map = source();
    for (VkDeviceItem *tile : map) {
        if (!m_run)
            break;
        if (!tile || tile->GetDevFrom() != VkDeviceItem::kFromUsb)
            continue;
        const quint64 polled = tile->GetBatteryTime();
        if (polled != 0 && DevClock()->NowMs() - polled <= kBatteryPollMs)
            continue;
        // A camera last read as full is not asked again, however old that reading is.
        if (tile->GetBattery() == 100)
            continue;
        const int devNo = tile->GetDevId();
        const auto failed = m_batteryFailed.constFind(devNo);
        if (failed != m_batteryFailed.constEnd() && DevClock()->NowMs() - failed.value() < kBatteryRetryMs)
            continue;
        int level = 0;
        if (UsbCalls().GetBatCap(devNo, level) != 0) {
            // No level is set on failure, so this time, kept per device number, is what holds back
            // the next attempt until kBatteryRetryMs has passed.
            m_batteryFailed.insert(devNo, DevClock()->NowMs());
            continue;
        }
        m_batteryFailed.remove(devNo);
        // The camera may have left while it was asked: its level goes to no other camera.
        if (tile->GetDevId() == devNo)
            tile->SetBattery(level);
    }
}
