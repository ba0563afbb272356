// Scripted collection passes: a test decides what a pass does in place of the path of its
// mode, sees the parameters it runs with and posts progress as a path would.
#pragma once

#include "VkFileLoader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QSemaphore>
#include <QStringList>
#include <QThread>

#include <functional>

struct VkFileLoaderProbe {
    // Null restores the paths of the modes.
    static void Script(void (*pass)(VkFileLoader &)) { VkFileLoader::s_scriptedPath = pass; }
    // "serial mode login drive usbDevice" of the current pass.
    static QString Params(VkFileLoader &l)
    {
        const auto &c = l.m_current;
        return QStringLiteral("%1 %2 %3 %4 %5").arg(c.serial).arg(c.mode).arg(c.loginHandle).arg(c.drive).arg(c.usbDevice);
    }
    static bool Running(VkFileLoader &l) { return l.m_running; }
    // The disk quota wait a path makes before each file.
    static bool WaitForStorage(VkFileLoader &l, qint64 fileSize) { return l.WaitForStorage(fileSize); }
    // The checks a path makes between files, outside a pass.
    static void SetRunning(VkFileLoader &l, bool running) { l.m_running = running; }
    // The mode's own path, from a scripted pass.
    static void RunPath(VkFileLoader &l)
    {
        switch (l.m_current.mode) {
        case VkFileLoader::kModeNet:
            l.CollectNetFiles();
            break;
        case VkFileLoader::kModeDisk:
            l.CollectDiskFiles();
            break;
        default:
            l.CollectUsbFiles();
            break;
        }
    }
    static void SetSizes(VkFileLoader &l, qint64 total, qint64 loaded)
    {
        l.m_totalSize = total;
        l.m_loadedSize = loaded;
    }
    // What the download callbacks hand over to the pass.
    static void SetCurrentFile(VkFileLoader &l, qint64 size)
    {
        l.m_curFileSize = size;
        l.m_curFileBytes = 0;
        l.m_lastUsbProgress = 0;
        l.m_done = false;
    }
    static QString Handover(VkFileLoader &l)
    {
        return QStringLiteral("done=%1 wake=%2 bytes=%3 last=%4")
            .arg(l.m_done.load())
            .arg(l.m_wake.available())
            .arg(l.m_curFileBytes.load())
            .arg(l.m_lastUsbProgress.load());
    }
    static void SetModel(VkFileLoader &l, const QString &version, const QString &model)
    {
        QMutexLocker lock(&l.m_textLock);
        l.m_version = version;
        l.m_model = model;
    }
    static void Post(VkFileLoader &l, qint32 rangeMin, qint32 rangeMax, qint32 value, bool showBar, qint32 kind)
    {
        l.PostToOwner(rangeMin, rangeMax, value, showBar, kind);
    }
};

// Passes that record their parameters and then hold until they are stopped or the gate lets
// one go.
inline QMutex g_heldLock;
inline QStringList g_heldPasses;
inline QSemaphore g_heldGate;

inline void HeldPass(VkFileLoader &l)
{
    {
        QMutexLocker lock(&g_heldLock);
        g_heldPasses << VkFileLoaderProbe::Params(l);
    }
    while (VkFileLoaderProbe::Running(l) && !g_heldGate.tryAcquire(1, 5)) {
    }
}

inline QStringList HeldPasses()
{
    QMutexLocker lock(&g_heldLock);
    return g_heldPasses;
}

inline void ResetHeldPasses()
{
    QMutexLocker lock(&g_heldLock);
    g_heldPasses.clear();
    g_heldGate.tryAcquire(g_heldGate.available());
}

// Runs the event loop (the collectors' start timers live there) until done() or 10 s.
inline bool WaitUntil(const std::function<bool()> &done, int ms = 10000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}
