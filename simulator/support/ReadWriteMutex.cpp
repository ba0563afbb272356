/*
 * Coordinates readers and writers by counting the readers and passing one gate between both sides.
 * Only the first reader in and the last reader out touch the gate, so a writer waits until the
 * count falls to 0 and gets no precedence over arriving readers. The scoped lock remembers its
 * mode and leaves the same way.
 */
#include "support/ReadWriteMutex.h"

namespace QZTools {

void CWriterGate::Lock()
{
    Take(true);
}

bool CWriterGate::TryLock()
{
    return Take(false);
}

bool CWriterGate::Take(bool wait)
{
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m_lock);
    // Only a gate with a known owner nests; a disowned one makes even the thread that took it
    // wait.
    if (m_depth > 0 && !m_ownerless && m_owner == self) {
        ++m_depth;
        return true;
    }
    if (wait)
        m_free.wait(lock, [this] { return m_depth == 0; });
    else if (m_depth != 0)
        return false;
    m_owner = self;
    m_ownerless = false;
    m_depth = 1;
    return true;
}

void CWriterGate::Unlock()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_depth == 0)
        return;
    if (--m_depth == 0) {
        m_owner = std::thread::id();
        m_ownerless = false;
        m_free.notify_all();
    }
}

void CWriterGate::Disown()
{
    std::lock_guard<std::mutex> lock(m_lock);
    // A writer that also reads holds depth 2 and stays the owner, so its two releases bring the
    // gate back to 0.
    if (m_depth == 1 && m_owner == std::this_thread::get_id()) {
        m_owner = std::thread::id();
        m_ownerless = true;
    }
}

void CReadWriteMutex::EnterReading(bool ownGate)
{
    std::lock_guard<std::recursive_mutex> count(m_countLock);
    if (m_readers++ == 0) {
        // The count's lock stays held while this waits for a writer, so later readers queue behind
        // it. A leaving writer needs only the gate, so the wait can end.
        m_gate.Lock();
        if (!ownGate)
            m_gate.Disown();
    }
}

bool CReadWriteMutex::TryEnterReading(bool ownGate)
{
    // A reader waiting for a writer holds the count's lock for as long as it waits.
    std::unique_lock<std::recursive_mutex> count(m_countLock, std::try_to_lock);
    if (!count.owns_lock())
        return false;
    if (m_readers == 0) {
        if (!m_gate.TryLock())
            return false;
        if (!ownGate)
            m_gate.Disown();
    }
    ++m_readers;
    return true;
}

void CReadWriteMutex::LeaveReading()
{
    std::lock_guard<std::recursive_mutex> count(m_countLock);
    // A surplus leave is ignored; otherwise the unsigned count would wrap.
    if (m_readers == 0)
        return;
    if (m_readers-- == 1)
        m_gate.Unlock();
}

void CReadWriteMutex::EnterWriting(bool)
{
    m_gate.Lock();
}

void CReadWriteMutex::LeaveWriting()
{
    m_gate.Unlock();
}

CReadWriteMutexLock::CReadWriteMutexLock(CReadWriteMutex &mutex, bool write, bool lockNow, bool ownGate)
    : m_mutex(mutex), m_write(write)
{
    if (!lockNow)
        return;
    if (write)
        m_mutex.EnterWriting(true);
    else
        m_mutex.EnterReading(ownGate);
    m_locked = true;
}

CReadWriteMutexLock::~CReadWriteMutexLock()
{
    if (m_locked)
        Unlock();
}

void CReadWriteMutexLock::Lock(bool write)
{
    m_write = write;
    if (write)
        m_mutex.EnterWriting(true);
    else
        m_mutex.EnterReading(true);
    m_locked = true;
}

void CReadWriteMutexLock::Relock()
{
    Lock(m_write);
}

void CReadWriteMutexLock::Unlock()
{
    if (m_write)
        m_mutex.LeaveWriting();
    else
        m_mutex.LeaveReading();
    m_locked = false;
}

} // namespace QZTools
