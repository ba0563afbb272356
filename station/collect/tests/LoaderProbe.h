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
    static void SetSizes(VkFileLoader &l, qint64 total, qint64 loaded)
    {
        l.m_totalSize = total;
        l.m_loadedSize = loaded;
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
