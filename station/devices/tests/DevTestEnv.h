// Shared pieces of the device tests: virtual time, a receiver of device events, language
// texts that show which key was used, and the operation-log rows queued meanwhile.
#pragma once

#include "TestEnv.h"
#include "VkAddLog.h"
#include "VkDevClock.h"
#include "XDealDevEvent.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <ostream>
#include <mutex>
#include <vector>

// Readable failure messages.
inline std::ostream &operator<<(std::ostream &os, const QString &s)
{
    return os << '"' << s.toStdString() << '"';
}
inline std::ostream &operator<<(std::ostream &os, const QStringList &l)
{
    return os << '{' << l.join(QStringLiteral(", ")).toStdString() << '}';
}
inline void PrintTo(const QString &s, std::ostream *os) { *os << s; }
inline void PrintTo(const QStringList &l, std::ostream *os) { *os << l; }

// Sleeps pass at once. A wait on a semaphore (the watch thread's pause) blocks until the test
// grants a pass with Step(), so each Step() runs exactly one pass of the thread.
class VirtualClock : public VkDevClock {
public:
    std::atomic<quint64> now{10000000};

    quint64 NowMs() override { return now; }
    void SleepMs(int ms) override
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_sleeps.push_back(ms);
        }
        now += quint64(ms);
    }
    bool Acquire(QSemaphore &s, int ms) override
    {
        if (s.tryAcquire(1))
            return true;
        std::unique_lock<std::mutex> g(m_lock);
        m_waiting = true;
        m_cv.notify_all();
        // A stop releases the semaphore: that ends the wait as well.
        while (m_granted == 0 && s.available() == 0)
            m_cv.wait_for(g, std::chrono::milliseconds(2));
        if (m_granted > 0)
            --m_granted;
        m_waiting = false;
        ++m_passes;
        m_cv.notify_all();
        g.unlock();
        now += quint64(ms);
        return s.tryAcquire(1);
    }
    // Runs one pass: waits until the thread pauses, lets it go, waits until it pauses again.
    bool Step()
    {
        std::unique_lock<std::mutex> g(m_lock);
        if (!m_cv.wait_for(g, std::chrono::seconds(20), [&] { return m_waiting && m_granted == 0; }))
            return false;
        const long long before = m_passes;
        ++m_granted;
        m_cv.notify_all();
        return m_cv.wait_for(g, std::chrono::seconds(20),
                             [&] { return m_passes > before && m_waiting && m_granted == 0; });
    }
    std::vector<int> TakeSleeps()
    {
        std::lock_guard<std::mutex> g(m_lock);
        std::vector<int> out;
        out.swap(m_sleeps);
        return out;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<int> m_sleeps;
    bool m_waiting = false;
    int m_granted = 0;
    long long m_passes = 0;
};

// Receives the device events posted to it; "devNo port ip serial loginId" each.
class EventSink : public QObject {
public:
    QStringList seen;

    bool event(QEvent *e) override
    {
        if (e->type() != XDealDevEvent::kType)
            return QObject::event(e);
        const auto *d = static_cast<XDealDevEvent *>(e);
        seen << QStringLiteral("%1 %2 %3 %4 %5").arg(d->devNo).arg(d->port).arg(d->ip, d->serial).arg(d->loginId);
        return true;
    }
    uintptr_t user() { return reinterpret_cast<uintptr_t>(static_cast<QObject *>(this)); }
    // Delivers what was posted so far.
    QStringList Take()
    {
        QCoreApplication::sendPostedEvents(this, XDealDevEvent::kType);
        QStringList out;
        out.swap(seen);
        return out;
    }
    // Waits (delivering events) until n have come from other threads.
    bool WaitFor(int n)
    {
        QElapsedTimer t;
        t.start();
        while (seen.size() < n && t.elapsed() < 20000) {
            QCoreApplication::sendPostedEvents(this, XDealDevEvent::kType);
            QThread::msleep(2);
        }
        return seen.size() >= n;
    }
};

// A language file whose texts name their keys, e.g. T_devbusy -> "<T_devbusy>".
inline void WriteKeyTexts(TempWorld &world, const QStringList &keys)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Language><Chinese>\n";
    for (const QString &k : keys)
        xml += "<" + k.toUtf8() + " value=\"&lt;" + k.toUtf8() + "&gt;\"/>\n";
    xml += "</Chinese></Language>\n";
    world.write("vaskorlang.xml", xml);
}

// Type and content of each operation-log row queued since the last call.
inline QStringList TakeLogRows()
{
    QStringList out;
    for (const VkLogRow &r : TakePendingLog())
        out << r.value(0) + " | " + r.value(2) + " | " + r.value(3);
    return out;
}
