/*
 * Builds events and threads from a mutex, a condition variable and a flag, kept together in a
 * state block behind a shared pointer. Set, reset and wait take their own share of the block
 * first, so closing the object does not pull the mutex away from a wait in progress. A running
 * thread holds a share too and reports its end by setting the flag under the lock.
 */
#include "support/OSThread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace {

// A timed wait on a condition; kOSInfinite waits without end.
template <class Ready>
bool waitUntil(std::condition_variable &cv, std::unique_lock<std::mutex> &lock, uint32_t timeoutMs, Ready ready)
{
    // As a real duration, 0xFFFFFFFF ms would end after about 49.7 days. In the timed wait the
    // predicate is tested first, so a timeout of 0 only polls.
    if (timeoutMs == kOSInfinite) {
        cv.wait(lock, ready);
        return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
}

} // namespace

struct OSEventState {
    std::mutex lock;
    std::condition_variable changed;
    bool signalled = false;
    bool manualReset = false;
};

COSEvent::~COSEvent()
{
    CloseOSEvent();
}

int COSEvent::CreateOSEvent(bool manualReset, bool initialState)
{
    auto state = std::shared_ptr<OSEventState>(new (std::nothrow) OSEventState);
    if (!state)
        return -1;
    state->manualReset = manualReset;
    state->signalled = initialState;
    m_handle = std::move(state);
    m_manualReset = manualReset ? 1 : 0;
    m_created = 1;
    return 0;
}

void COSEvent::CloseOSEvent()
{
    if (!m_created)
        return;
    m_handle.reset();
    m_created = 0;
}

void COSEvent::SetOSEvent()
{
    std::shared_ptr<OSEventState> s = m_created ? m_handle : nullptr;
    if (!s)
        return;
    std::lock_guard<std::mutex> lock(s->lock);
    s->signalled = true;
    // An auto-reset signal satisfies one wait, so one waiter is woken. With nobody waiting the
    // flag stays set for the next wait, and two sets before it count as one.
    if (s->manualReset)
        s->changed.notify_all();
    else
        s->changed.notify_one();
}

void COSEvent::ResetOSEvent()
{
    std::shared_ptr<OSEventState> s = m_created ? m_handle : nullptr;
    if (!s)
        return;
    std::lock_guard<std::mutex> lock(s->lock);
    s->signalled = false;
}

uint32_t COSEvent::WaitForOSEvent(uint32_t timeoutMs)
{
    std::shared_ptr<OSEventState> s = m_created ? m_handle : nullptr;
    if (!s)
        return kOSWaitFailed;
    std::unique_lock<std::mutex> lock(s->lock);
    if (!waitUntil(s->changed, lock, timeoutMs, [&] { return s->signalled; }))
        return kOSWaitTimeout;
    // Cleared under the same lock that saw it, so no second waiter can take the same signal.
    if (!s->manualReset)
        s->signalled = false;
    return kOSWaitObject0;
}

// ---------------------------------------------------------------- threads

struct OSThreadState {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    uint32_t exitCode = kOSWaitFailed;
    std::thread thread;
    OSThreadRoutine routine = nullptr;
    void *argument = nullptr;
};

COSThread::~COSThread()
{
    CloseOSThread();
}

int COSThread::CreateOSThread(unsigned, OSThreadRoutine routine, void *argument, unsigned, unsigned *threadId)
{
    if (!routine)
        return -1;
    auto state = std::shared_ptr<OSThreadState>(new (std::nothrow) OSThreadState);
    if (!state)
        return -1;
    state->routine = routine;
    state->argument = argument;
    try {
        // The thread keeps its own share of the state: it may outlive this object.
        state->thread = std::thread([state] {
            const unsigned code = state->routine(state->argument);
            std::lock_guard<std::mutex> lock(state->lock);
            // Once TerminateOSThread has recorded an exit code, the routine's late result must not
            // replace it.
            if (!state->done) {
                state->exitCode = code;
                state->done = true;
            }
            state->ended.notify_all();
        });
    } catch (...) {
        return -1;
    }
    if (threadId)
        *threadId = unsigned(std::hash<std::thread::id>()(state->thread.get_id()));
    // The earlier thread is closed only after the new one has started, so a failed creation leaves
    // the old handle usable.
    CloseOSThread();
    m_handle = std::move(state);
    m_created = 1;
    return 0;
}

uint32_t COSThread::WaitForOSThread(uint32_t timeoutMs)
{
    std::shared_ptr<OSThreadState> s = m_created ? m_handle : nullptr;
    if (!s)
        return kOSWaitFailed;
    std::unique_lock<std::mutex> lock(s->lock);
    if (!waitUntil(s->ended, lock, timeoutMs, [&] { return s->done; }))
        return kOSWaitTimeout;
    return kOSWaitObject0;
}

void COSThread::TerminateOSThread(uint32_t exitCode)
{
    std::shared_ptr<OSThreadState> s = m_created ? m_handle : nullptr;
    if (!s)
        return;
    std::lock_guard<std::mutex> lock(s->lock);
    if (!s->done) {
        s->exitCode = exitCode;
        s->done = true;
        s->ended.notify_all();
    }
    // After the detach a later close finds nothing to join and does not block on the abandoned
    // thread.
    if (s->thread.joinable() && s->thread.get_id() != std::this_thread::get_id())
        s->thread.detach();
}

void COSThread::CloseOSThread()
{
    if (!m_created)
        return;
    std::shared_ptr<OSThreadState> s = std::move(m_handle);
    m_created = 0;
    // A std::thread destroyed while joinable ends the program, so it is joined or detached before
    // the last share can go. The join is kept to a thread marked as done, and never to the calling
    // thread, which would wait for itself.
    if (s->thread.joinable()) {
        bool finished;
        {
            std::lock_guard<std::mutex> lock(s->lock);
            finished = s->done;
        }
        if (finished && s->thread.get_id() != std::this_thread::get_id())
            s->thread.join();
        else
            s->thread.detach();
    }
}

uint32_t COSThread::GetExitCode() const
{
    std::shared_ptr<OSThreadState> s = m_created ? m_handle : nullptr;
    if (!s)
        return kOSWaitFailed;
    std::lock_guard<std::mutex> lock(s->lock);
    return s->exitCode;
}

// The event should be manual-reset when several threads wait on it, as an auto-reset one releases
// a single wait. The waits run one after another: three threads at 10000 ms can take 30 seconds. A
// thread that was let go still runs, so whatever its argument points to must outlive it.
void StopOSThreads(COSEvent &stopEvent, COSThread *const *threads, int count, uint32_t waitMs)
{
    stopEvent.SetOSEvent();
    for (int i = 0; i < count; ++i) {
        if (threads[i]->WaitForOSThread(waitMs) != kOSWaitObject0)
            threads[i]->TerminateOSThread(0xFFFFFFFFu);
    }
    for (int i = 0; i < count; ++i)
        threads[i]->CloseOSThread();
    stopEvent.CloseOSEvent();
}
