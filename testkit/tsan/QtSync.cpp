// Qt's locks, semaphores, thread ends and posted events are built on futexes inside QtCore,
// which the thread checker cannot see. Test programs of a -DSANITIZE=thread build define these
// exported Qt functions themselves: each calls Qt's own and tells the checker which order it
// gave. Only calls from our code pass through here; QtCore's calls to itself do not.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutex>
#include <QReadWriteLock>
#include <QSemaphore>
#include <QThread>
#include <QVariant>
#include <QWaitCondition>

#include <dlfcn.h>

#include <map>
#include <mutex>

extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);

namespace {

// Qt's own definition of the function this file defines under the same name.
template <class F>
F real(const char* mangled)
{
    void* f = dlsym(RTLD_NEXT, mangled);
    if (!f)
        __builtin_trap();
    return reinterpret_cast<F>(f);
}

// What a thread did up to its end is released on this address once run() has returned.
void* endOf(const QThread* t) { return const_cast<char*>(reinterpret_cast<const char*>(t)) + 1; }

void acquireIfEnded(const QThread* t, bool ended)
{
    if (ended)
        __tsan_acquire(endOf(t));
}

} // namespace

// ---- mutexes (QMutexLocker takes the inline fast path, which the checker sees, and these
// when the mutex is contended)

void QBasicMutex::lockInternal() QT_MUTEX_LOCK_NOEXCEPT
{
    static auto f = real<void (*)(QBasicMutex*)>("_ZN11QBasicMutex12lockInternalEv");
    f(this);
    __tsan_acquire(this);
}

bool QBasicMutex::lockInternal(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static auto f = real<bool (*)(QBasicMutex*, int)>("_ZN11QBasicMutex12lockInternalEi");
    const bool locked = f(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

void QBasicMutex::unlockInternal() noexcept
{
    static auto f = real<void (*)(QBasicMutex*)>("_ZN11QBasicMutex14unlockInternalEv");
    __tsan_release(this);
    f(this);
}

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    static auto f = real<void (*)(QMutex*)>("_ZN6QMutex4lockEv");
    f(this);
    __tsan_acquire(this);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static auto f = real<bool (*)(QMutex*, int)>("_ZN6QMutex7tryLockEi");
    const bool locked = f(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

void QMutex::unlock() noexcept
{
    static auto f = real<void (*)(QMutex*)>("_ZN6QMutex6unlockEv");
    __tsan_release(this);
    f(this);
}

void QReadWriteLock::lockForRead()
{
    static auto f = real<void (*)(QReadWriteLock*)>("_ZN14QReadWriteLock11lockForReadEv");
    f(this);
    __tsan_acquire(this);
}

void QReadWriteLock::lockForWrite()
{
    static auto f = real<void (*)(QReadWriteLock*)>("_ZN14QReadWriteLock12lockForWriteEv");
    f(this);
    __tsan_acquire(this);
}

void QReadWriteLock::unlock()
{
    static auto f = real<void (*)(QReadWriteLock*)>("_ZN14QReadWriteLock6unlockEv");
    __tsan_release(this);
    f(this);
}

// ---- condition waits: the mutex is given up and taken again inside

bool QWaitCondition::wait(QMutex* lockedMutex, QDeadlineTimer deadline)
{
    static auto f = real<bool (*)(QWaitCondition*, QMutex*, QDeadlineTimer)>(
        "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    __tsan_release(lockedMutex);
    const bool woken = f(this, lockedMutex, deadline);
    __tsan_acquire(lockedMutex);
    __tsan_acquire(this);
    return woken;
}

bool QWaitCondition::wait(QMutex* lockedMutex, unsigned long time)
{
    static auto f = real<bool (*)(QWaitCondition*, QMutex*, unsigned long)>("_ZN14QWaitCondition4waitEP6QMutexm");
    __tsan_release(lockedMutex);
    const bool woken = f(this, lockedMutex, time);
    __tsan_acquire(lockedMutex);
    __tsan_acquire(this);
    return woken;
}

void QWaitCondition::wakeOne()
{
    static auto f = real<void (*)(QWaitCondition*)>("_ZN14QWaitCondition7wakeOneEv");
    __tsan_release(this);
    f(this);
}

void QWaitCondition::wakeAll()
{
    static auto f = real<void (*)(QWaitCondition*)>("_ZN14QWaitCondition7wakeAllEv");
    __tsan_release(this);
    f(this);
}

// ---- semaphores

void QSemaphore::acquire(int n)
{
    static auto f = real<void (*)(QSemaphore*, int)>("_ZN10QSemaphore7acquireEi");
    f(this, n);
    __tsan_acquire(this);
}

bool QSemaphore::tryAcquire(int n)
{
    static auto f = real<bool (*)(QSemaphore*, int)>("_ZN10QSemaphore10tryAcquireEi");
    const bool got = f(this, n);
    if (got)
        __tsan_acquire(this);
    return got;
}

bool QSemaphore::tryAcquire(int n, int timeout)
{
    static auto f = real<bool (*)(QSemaphore*, int, int)>("_ZN10QSemaphore10tryAcquireEii");
    const bool got = f(this, n, timeout);
    if (got)
        __tsan_acquire(this);
    return got;
}

void QSemaphore::release(int n)
{
    static auto f = real<void (*)(QSemaphore*, int)>("_ZN10QSemaphore7releaseEi");
    __tsan_release(this);
    f(this, n);
}

// ---- threads: what run() did happens before whoever learns that the thread has ended

void QThread::start(Priority priority)
{
    static auto f = real<void (*)(QThread*, Priority)>("_ZN7QThread5startENS_8PriorityE");
    // Made anew at every start: the owner may have cut every connection of the thread object
    // (disconnect()) since the last one.
    static std::mutex lock;
    static std::map<const QThread*, QMetaObject::Connection> marks;
    {
        std::lock_guard<std::mutex> g(lock);
        QMetaObject::Connection& mark = marks[this];
        QObject::disconnect(mark);
        // Emitted in the ending thread itself, after run() has returned.
        mark = QObject::connect(this, &QThread::finished, this, [this] { __tsan_release(endOf(this)); },
                                Qt::DirectConnection);
    }
    f(this, priority);
}

bool QThread::isFinished() const
{
    static auto f = real<bool (*)(const QThread*)>("_ZNK7QThread10isFinishedEv");
    const bool finished = f(this);
    acquireIfEnded(this, finished);
    return finished;
}

bool QThread::isRunning() const
{
    static auto f = real<bool (*)(const QThread*)>("_ZNK7QThread9isRunningEv");
    const bool running = f(this);
    acquireIfEnded(this, !running);
    return running;
}

bool QThread::wait(QDeadlineTimer deadline)
{
    static auto f = real<bool (*)(QThread*, QDeadlineTimer)>("_ZN7QThread4waitE14QDeadlineTimer");
    const bool ended = f(this, deadline);
    acquireIfEnded(this, ended);
    return ended;
}

bool QThread::wait(unsigned long time)
{
    static auto f = real<bool (*)(QThread*, unsigned long)>("_ZN7QThread4waitEm");
    const bool ended = f(this, time);
    acquireIfEnded(this, ended);
    return ended;
}

// ---- posted events: what the poster did happens before the delivery (see TestApplication.h)

void QCoreApplication::postEvent(QObject* receiver, QEvent* event, int priority)
{
    static auto f = real<void (*)(QObject*, QEvent*, int)>("_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
    __tsan_release(event);
    f(receiver, event, priority);
}
