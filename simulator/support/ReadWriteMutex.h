// Readers-first reader-writer mutex of the simulator. A writer holds the writer gate; the
// first reader takes it on behalf of all readers and the last reader, on whatever thread,
// gives it back, which is why the gate is our own and not a std mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace QZTools {

// Re-entrant for its owning thread; can be marked as owned by no thread, after which any
// thread may release it.
class CWriterGate {
public:
    void Lock();
    // As Lock, but false instead of waiting while another holds the gate.
    bool TryLock();
    void Unlock();
    // The holding thread gives up ownership (the gate stays held); no effect on a nested hold.
    void Disown();

private:
    bool Take(bool wait);

    std::mutex m_lock;
    std::condition_variable m_free;
    std::thread::id m_owner;
    bool m_ownerless = false;
    uint32_t m_depth = 0;
};

class CReadWriteMutex {
public:
    CReadWriteMutex() = default;
    CReadWriteMutex(const CReadWriteMutex &) = delete;
    CReadWriteMutex &operator=(const CReadWriteMutex &) = delete;
    virtual ~CReadWriteMutex() = default;

    virtual void LeaveReading();
    // ownGate false: a gate taken for the readers belongs to no thread, so the last reader
    // may leave on another thread.
    virtual void EnterReading(bool ownGate);
    // As EnterReading, but false instead of waiting: while a writer holds the mutex, and while
    // another thread is entering or leaving.
    bool TryEnterReading(bool ownGate);
    virtual void EnterWriting(bool unused = true);
    virtual void LeaveWriting();

    uint32_t GetReaders() const { return m_readers; }

private:
    uint32_t m_readers = 0;
    std::recursive_mutex m_countLock;
    CWriterGate m_gate;
};

class CReadWriteMutexLock {
public:
    CReadWriteMutexLock(CReadWriteMutex &mutex, bool write, bool lockNow = true, bool ownGate = true);
    CReadWriteMutexLock(const CReadWriteMutexLock &) = delete;
    CReadWriteMutexLock &operator=(const CReadWriteMutexLock &) = delete;
    virtual ~CReadWriteMutexLock();

    virtual void Relock();
    virtual void Lock(bool write);
    // Leaves in the stored mode without testing whether the lock is held.
    virtual void Unlock();

    bool IsLocked() const { return m_locked; }

private:
    CReadWriteMutex &m_mutex;
    bool m_write;
    bool m_locked = false;
};

} // namespace QZTools
