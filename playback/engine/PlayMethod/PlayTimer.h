// One process-wide timer that paces every playing port: a few threads walk a table of 512 slots
// and call each occupied slot when its due time has come; the slot's owner answers with the
// interval after which it wants the next call. Beside it, the pool of picture buffers that a
// pacer lends to the video decoder.
//
// Locks of the timer, in the order they are taken: m_tableMutex, a slot's lock, m_startMutex,
// m_wakeLock. The threads take only slot locks (trying, never waiting) and m_wakeLock.
#ifndef VIDREL_PLAYMETHOD_PLAYTIMER_H
#define VIDREL_PLAYMETHOD_PLAYTIMER_H

#include "Common/SFSystem.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Vidrel {

class IPlayTimer
{
public:
    virtual ~IPlayTimer() {}
    // catchUp is 1 for the calls that bring a late slot back in time. *interval holds the last
    // interval (8000 on the first call of a visit); the owner writes the next one in microseconds,
    // or 0 or less to be called again at the next pass. The result is not read.
    virtual int OnTimer(int catchUp, int32_t* interval) = 0;
};

class CPlayTimer
{
public:
    enum
    {
        kSlotCount = 512,
        kMaxThreads = 16,
        kPassWaitMs = 4,
        kDefaultInterval = 8000
    };
    // A slot further than this from the clock is set to the clock instead of catching up.
    static constexpr uint64_t kResyncMicros = 80000000;
    // The longest wait between two passes of a thread with slots (a clock a test replaces is read
    // again at least this often).
    static constexpr uint64_t kIdleWaitMicros = 100000;
    // The wait of a thread whose share holds no slot (a new slot wakes it).
    static constexpr uint64_t kEmptyWaitMicros = 1000000;

    // The process-wide timer, made on first use.
    static CPlayTimer* GetInstance();
    // Stops and deletes the process-wide timer; the library does this when it is unloaded, after
    // its ports are gone.
    static void DestroyInstance();

    // threadCount 0: one thread per processor, at most 16.
    explicit CPlayTimer(int threadCount = 0);
    virtual ~CPlayTimer();
    CPlayTimer(const CPlayTimer&) = delete;
    CPlayTimer& operator=(const CPlayTimer&) = delete;

    // The slot index; -1 for a null owner, a full table or threads that cannot start.
    int AddTimer(IPlayTimer* owner);
    // 1; -1 for an index outside the table or a free slot. Waits for a running call of the slot,
    // so an owner must not remove its own slot from inside OnTimer.
    int RemoveTimer(int index);

    // One pass of timer thread `thread`: visits the slots of its share (every slot whose index
    // leaves `thread` when divided by the thread count) from *counter on and serves at most one
    // due slot, with its catch-up calls. The result is how long the thread may wait before its
    // next pass, in microseconds: 0 when another slot of its share is due, a pass period while a
    // slot stays due (an owner that asked to be called again), until the earliest due time
    // otherwise (at most kIdleWaitMicros), and kEmptyWaitMicros without any slot. The thread
    // keeps its passes at least kPassWaitMs apart all the same.
    uint64_t ServePass(uint32_t* counter, int thread = 0);

    int GetThreadCount() const { return m_nThreadCount; }
    int GetUserCount();

protected:
    // 1 when the threads run; -1 when they cannot be started (nothing remains started).
    virtual int StartThreads();
    // 1 after joining every thread; -1 when none ran.
    virtual int StopThreads();
    // Threads running; 0 when stopped.
    std::atomic<int32_t> m_nThreadCount;

private:
    struct Slot
    {
        std::atomic<IPlayTimer*> owner{nullptr};
        // Microseconds of the play clock; 0 = not yet set. Written under the slot lock; the
        // threads read it without the lock to learn how long they may wait.
        std::atomic<uint64_t> due{0};
        CSFMutex lock; // held while the owner is called
    };

    static unsigned int threadProc(void* arg);
    void ThreadProc(int thread);
    // Wakes the threads before their wait ends (a new slot is due at once).
    void Wake();
    void stopStarted(int started);

    Slot m_slots[kSlotCount];
    CSFMutex m_tableMutex;
    CSFThread m_threads[kMaxThreads];
    CSFEvent m_stopEvent;
    std::atomic<bool> m_stopEventMade;
    CSFMutex m_startMutex;
    int32_t m_nUsers;
    int32_t m_requestedThreads;
    // The threads wait here between passes; m_wakeLock guards m_wakeCount, m_stopping and
    // m_nextThread.
    std::mutex m_wakeLock;
    std::condition_variable m_wakeUp;
    uint64_t m_wakeCount = 0;
    bool m_stopping = false;
    int m_nextThread = 0; // the share the next started thread takes
};

// A picture buffer as the decoders use it: three planes, their widths (the line pitch) and
// heights, the buffer's state word, through which the decoder marks it (1 kept as a reference,
// 0 released), and its index in the pool.
struct RefFrameEntry
{
    uint8_t* planes[3];
    int32_t widths[3];
    int32_t heights[3];
    std::atomic<int32_t>* state;
    int32_t index;
};

// Buffer states.
enum
{
    REF_FRAME_RELEASED = 0,
    REF_FRAME_REFERENCE = 1,
    REF_FRAME_FREE = 2
};

// Picture buffers reused across frames. The fields are changed under the owning pacer's lock,
// except the state words, which the decoder writes.
class CRefFramePool
{
public:
    enum { kCapacity = 26 };

    CRefFramePool();
    virtual ~CRefFramePool();
    CRefFramePool(const CRefFramePool&) = delete;
    CRefFramePool& operator=(const CRefFramePool&) = delete;

    // 1; -1 when count is above the capacity or the pool is already initialised.
    int Init(int count);
    // 1; -1 when either is not above 0. A new size frees the buffers lazily.
    int SetFrameSize(int width, int height);
    // A buffer of the current size ready for decoding, never the one last shown, one waiting to
    // be shown, one the decoder keeps or one whose luma plane is `avoid`; null when none is free
    // (the pool may then grow) or memory runs out.
    RefFrameEntry* GetFrame(const uint8_t* avoid);
    // Frees every buffer; the pool is uninitialised afterwards.
    void clear();

    int GetCount() const { return m_nCount; }
    int GetWidth() const { return m_nWidth; }
    int GetHeight() const { return m_nHeight; }
    int GetCurrent() const { return m_nCurrent; }
    void SetCurrent(int index) { m_nCurrent = index; }
    bool IsInUse(int index) const { return index >= 0 && index < kCapacity && m_inUse[index] != 0; }
    void SetInUse(int index, int flag)
    {
        if (index >= 0 && index < kCapacity)
            m_inUse[index] = flag;
    }
    int32_t GetState(int index) const { return index >= 0 && index < kCapacity ? m_states[index].load() : -1; }
    RefFrameEntry* GetEntry(int index) { return index >= 0 && index < kCapacity ? &m_frames[index] : nullptr; }

private:
    void freeBuffer(int index);

    RefFrameEntry m_frames[kCapacity];
    std::atomic<int32_t> m_states[kCapacity];
    int32_t m_inUse[kCapacity];
    int32_t m_nCurrent;
    int32_t m_nCount;
    int32_t m_nCapacity;
    int32_t m_nWidth;
    int32_t m_nHeight;
    // Each buffer's own allocation, kept in a pointer-sized field.
    void* m_memory[kCapacity];
};

} // namespace Vidrel

#endif
