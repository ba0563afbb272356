#include "PlayMethod/PlayTimer.h"

#include "PlayMethod/PlayClock.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <unistd.h>

namespace Vidrel {

// ---------------------------------------------------------------------------------------------
// Shared play timer

namespace {

std::atomic<CPlayTimer*> g_instance{nullptr};

// Constant-initialised with nothing to destroy, so it serves while static objects are destroyed
// and leaves nothing behind when the library is unloaded.
std::mutex g_instanceLock;

} // namespace

CPlayTimer* CPlayTimer::GetInstance()
{
    CPlayTimer* t = g_instance.load();
    if (t)
        return t;
    std::lock_guard<std::mutex> guard(g_instanceLock);
    t = g_instance.load();
    if (!t)
    {
        t = new CPlayTimer;
        g_instance = t;
    }
    return t;
}

void CPlayTimer::DestroyInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceLock);
    delete g_instance.exchange(nullptr);
}

CPlayTimer::CPlayTimer(int threadCount)
    : m_nThreadCount(0), m_stopEventMade(false), m_nUsers(0), m_requestedThreads(threadCount)
{
}

CPlayTimer::~CPlayTimer()
{
    CSFAutoMutexLock lock(&m_startMutex);
    if (m_nThreadCount > 0)
        StopThreads();
}

int CPlayTimer::GetUserCount()
{
    CSFAutoMutexLock lock(&m_startMutex);
    return m_nUsers;
}

int CPlayTimer::AddTimer(IPlayTimer* owner)
{
    if (!owner)
        return -1;
    int index = -1;
    {
        CSFAutoMutexLock lock(&m_tableMutex);
        for (int i = 0; i < kSlotCount; ++i)
        {
            if (!m_slots[i].owner.load())
            {
                index = i;
                break;
            }
        }
        if (index < 0)
            return -1;
        // The slot lock orders the due time with the threads that visit the slot.
        CSFAutoMutexLock slot(&m_slots[index].lock);
        m_slots[index].due = 0;
        m_slots[index].owner = owner;
    }
    CSFAutoMutexLock lock(&m_startMutex);
    if (m_nUsers == 0 && StartThreads() < 0)
    {
        CSFAutoMutexLock table(&m_tableMutex);
        CSFAutoMutexLock slot(&m_slots[index].lock);
        m_slots[index].owner = nullptr;
        return -1;
    }
    ++m_nUsers;
    // The slot is due at once; its thread may be waiting for a later one.
    Wake();
    return index;
}

void CPlayTimer::Wake()
{
    {
        std::lock_guard<std::mutex> g(m_wakeLock);
        ++m_wakeCount;
    }
    m_wakeUp.notify_all();
}

int CPlayTimer::RemoveTimer(int index)
{
    if (uint32_t(index) >= uint32_t(kSlotCount))
        return -1;
    CSFAutoMutexLock table(&m_tableMutex);
    Slot& s = m_slots[index];
    CSFAutoMutexLock slot(&s.lock);
    if (!s.owner.load())
        return -1;
    s.owner = nullptr;
    s.due = 0;
    CSFAutoMutexLock start(&m_startMutex);
    --m_nUsers;
    // The threads only try the slot locks, so they finish their pass while both are held here.
    if (m_nUsers <= 0)
    {
        m_nUsers = 0;
        StopThreads();
    }
    return 1;
}

int CPlayTimer::StartThreads()
{
    if (m_nThreadCount > 0)
        return 1;
    int n = m_requestedThreads;
    if (n <= 0)
    {
        const long p = ::sysconf(_SC_NPROCESSORS_ONLN);
        n = p > 0 ? int(p) : 0;
    }
    if (n <= 0 || n >= kMaxThreads)
        n = kMaxThreads;
    if (!m_stopEvent.SFCreateEvent(1))
        return -1;
    m_stopEventMade = true;
    {
        std::lock_guard<std::mutex> g(m_wakeLock);
        m_nextThread = 0;
        m_stopping = false;
    }
    // The shares follow the thread count, known to the threads before they start.
    m_nThreadCount = n;
    for (int i = 0; i < n; ++i)
    {
        if (!m_threads[i].CreateThread(&CPlayTimer::threadProc, this))
        {
            stopStarted(i);
            m_nThreadCount = 0;
            return -1;
        }
    }
    return 1;
}

void CPlayTimer::stopStarted(int started)
{
    m_stopEvent.Signal();
    {
        std::lock_guard<std::mutex> g(m_wakeLock);
        m_stopping = true;
    }
    m_wakeUp.notify_all();
    for (int i = 0; i < started; ++i)
        m_threads[i].Join(SF_INFINITE);
    m_stopEventMade = false;
    m_stopEvent.Close();
}

int CPlayTimer::StopThreads()
{
    const int n = m_nThreadCount;
    if (n <= 0)
        return -1;
    stopStarted(n);
    for (Slot& s : m_slots)
        s.owner = nullptr;
    m_nThreadCount = 0;
    return 1;
}

unsigned int CPlayTimer::threadProc(void* arg)
{
    CPlayTimer* self = static_cast<CPlayTimer*>(arg);
    int thread;
    {
        std::lock_guard<std::mutex> g(self->m_wakeLock);
        thread = self->m_nextThread++;
    }
    self->ThreadProc(thread);
    return 0;
}

void CPlayTimer::ThreadProc(int thread)
{
    // Each thread serves its own share of the table on every pass, so that a slot is visited
    // when it falls due however many threads there are; between passes a thread sleeps until the
    // earliest due time of its share, or until a slot is added or the threads stop.
    uint32_t counter = 0;
    for (;;)
    {
        if (m_stopEventMade && m_stopEvent.Wait(0) == SF_WAIT_OBJECT_0)
            return;
        uint64_t seen;
        {
            std::lock_guard<std::mutex> g(m_wakeLock);
            seen = m_wakeCount;
        }
        const auto start = std::chrono::steady_clock::now();
        const uint64_t wait = ServePass(&counter, thread);
        // Passes stay at least a pass period apart, as many calls due at once are served by
        // catch-up calls rather than by passes back to back.
        const auto next = std::max(std::chrono::steady_clock::now() + std::chrono::microseconds(wait),
                                   start + std::chrono::milliseconds(kPassWaitMs));
        std::unique_lock<std::mutex> g(m_wakeLock);
        m_wakeUp.wait_until(g, next, [&] { return m_wakeCount != seen || m_stopping; });
    }
}

uint64_t CPlayTimer::ServePass(uint32_t* counter, int thread)
{
    const int threads = m_nThreadCount;
    if (threads <= 0 || thread < 0 || thread >= threads)
        return kIdleWaitMicros;
    const int share = (kSlotCount - thread + threads - 1) / threads;
    bool servedOne = false;
    for (int i = 0; i < share; ++i)
    {
        Slot& s = m_slots[thread + threads * int(*counter % uint32_t(share))];
        ++*counter;
        if (!s.owner.load() || !s.lock.TryLock())
            continue;
        bool served = false;
        IPlayTimer* owner = s.owner.load();
        if (owner)
        {
            const uint64_t now = uint64_t(playClockMs()) * 1000;
            const uint64_t due = s.due;
            const uint64_t apart = now > due ? now - due : due - now;
            // After a long stall, or when the millisecond clock wrapped, start afresh.
            if (due == 0 || apart > kResyncMicros)
                s.due = now;
            if (now >= s.due)
            {
                int32_t interval = kDefaultInterval;
                int catchUp = 0;
                for (;;)
                {
                    owner->OnTimer(catchUp, &interval);
                    const uint64_t fresh = uint64_t(playClockMs()) * 1000;
                    if (interval <= 0)
                        break;
                    s.due += uint64_t(interval);
                    served = true;
                    catchUp = 1;
                    if (fresh < s.due)
                        break;
                }
            }
        }
        s.lock.Unlock();
        if (served)
        {
            servedOne = true;
            break;
        }
    }
    // How long until the share needs the thread again.
    const uint64_t now = uint64_t(playClockMs()) * 1000;
    // A share without slots waits until a slot is added.
    uint64_t wait = kEmptyWaitMicros;
    for (int j = thread; j < kSlotCount; j += threads)
    {
        const Slot& s = m_slots[j];
        if (!s.owner.load())
            continue;
        if (wait > kIdleWaitMicros)
            wait = kIdleWaitMicros;
        const uint64_t due = s.due.load();
        uint64_t until;
        if (due == 0 || due <= now)
            // Due and not served in this pass: at once while the pass served another slot; a
            // slot that stays due after its call waits for the next pass.
            until = servedOne ? 0 : uint64_t(kPassWaitMs) * 1000;
        else
            // The clock counts whole milliseconds: wake in the millisecond the slot falls due.
            until = (due - now + 999) / 1000 * 1000;
        if (until < wait)
            wait = until;
    }
    return wait;
}

// ---------------------------------------------------------------------------------------------
// Reference-frame pool

CRefFramePool::CRefFramePool()
    : m_nCurrent(-1), m_nCount(0), m_nCapacity(kCapacity), m_nWidth(0), m_nHeight(0)
{
    std::memset(m_frames, 0, sizeof m_frames);
    std::memset(m_inUse, 0, sizeof m_inUse);
    for (int i = 0; i < kCapacity; ++i)
    {
        m_states[i] = REF_FRAME_FREE;
        m_memory[i] = nullptr;
        m_frames[i].state = &m_states[i];
        m_frames[i].index = i;
    }
}

CRefFramePool::~CRefFramePool()
{
    for (int i = 0; i < kCapacity; ++i)
        freeBuffer(i);
}

void CRefFramePool::freeBuffer(int index)
{
    std::free(m_memory[index]);
    m_memory[index] = nullptr;
    RefFrameEntry& e = m_frames[index];
    std::memset(e.planes, 0, sizeof e.planes);
    std::memset(e.widths, 0, sizeof e.widths);
    std::memset(e.heights, 0, sizeof e.heights);
}

int CRefFramePool::Init(int count)
{
    if (count < 0 || count > kCapacity || m_nCount != 0)
        return -1;
    m_nCount = count;
    m_nCapacity = kCapacity;
    m_nCurrent = -1;
    m_nWidth = 0;
    m_nHeight = 0;
    for (int i = 0; i < kCapacity; ++i)
    {
        freeBuffer(i);
        m_inUse[i] = 0;
        m_states[i] = REF_FRAME_FREE;
        m_frames[i].state = &m_states[i];
        m_frames[i].index = i;
    }
    return 1;
}

int CRefFramePool::SetFrameSize(int width, int height)
{
    if (width <= 0 || height <= 0)
        return -1;
    const int w = (width + 15) & ~15;
    const int h = (height + 32 + 15) & ~15;
    if (w != m_nWidth || h != m_nHeight)
    {
        for (int i = 0; i < m_nCount; ++i)
            m_states[i] = REF_FRAME_FREE;
    }
    m_nWidth = w;
    m_nHeight = h;
    return 1;
}

RefFrameEntry* CRefFramePool::GetFrame(const uint8_t* avoid)
{
    int taken = -1;
    for (int i = 0; i < m_nCount; ++i)
    {
        int32_t released = REF_FRAME_RELEASED;
        m_states[i].compare_exchange_strong(released, REF_FRAME_FREE);
        if (taken < 0 && m_states[i] == REF_FRAME_FREE && !m_inUse[i] && i != m_nCurrent &&
            (!m_frames[i].planes[0] || m_frames[i].planes[0] != avoid))
            taken = i;
    }
    if (taken < 0)
    {
        int left = 0;
        for (int i = 0; i < m_nCount; ++i)
            if (m_states[i] != REF_FRAME_REFERENCE)
                ++left;
        if (left < (avoid ? 3 : 2) && m_nCount < m_nCapacity)
            ++m_nCount;
        return nullptr;
    }
    RefFrameEntry& e = m_frames[taken];
    if (e.planes[0] && e.widths[0] == m_nWidth + 32 && e.heights[0] == m_nHeight + 32)
        return &e;
    freeBuffer(taken);
    const size_t W = size_t(m_nWidth);
    const size_t H = size_t(m_nHeight);
    const size_t luma = (H + 160) * (W + 160);
    const size_t chroma = (H / 2 + 80) * (W / 2 + 80);
    const size_t size = luma + 2 * chroma + 128;
    void* memory = nullptr;
    // Aligned for the decoders; the padding leaves room for their picture borders.
    if (::posix_memalign(&memory, 64, (size + 63) & ~size_t(63)) != 0 || !memory)
        return nullptr;
    m_memory[taken] = memory;
    uint8_t* base = static_cast<uint8_t*>(memory);
    e.planes[0] = base;
    e.planes[1] = base + luma;
    e.planes[2] = base + luma + chroma;
    e.widths[0] = m_nWidth + 32;
    e.widths[1] = e.widths[2] = m_nWidth / 2 + 32;
    e.heights[0] = m_nHeight + 32;
    e.heights[1] = e.heights[2] = m_nHeight / 2 + 32;
    return &e;
}

void CRefFramePool::clear()
{
    for (int i = 0; i < m_nCount; ++i)
        freeBuffer(i);
    m_nWidth = 0;
    m_nHeight = 0;
    m_nCount = 0;
}

} // namespace Vidrel
