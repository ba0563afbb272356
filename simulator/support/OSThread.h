#pragma once

#include "support/OSEvent.h"

#include <cstdint>
#include <memory>

struct OSThreadState;

typedef unsigned (*OSThreadRoutine)(void *argument);

class COSThread {
public:
    COSThread() = default;
    COSThread(const COSThread &) = delete;
    COSThread &operator=(const COSThread &) = delete;
    // Closes the handle; the thread itself is neither stopped nor awaited.
    virtual ~COSThread();

    // 0 on success, -1 on failure. The stack size and flags are accepted for the callers'
    // sake; threads always start at once with the default stack.
    int CreateOSThread(unsigned stackSize, OSThreadRoutine routine, void *argument, unsigned flags,
                       unsigned *threadId);
    uint32_t WaitForOSThread(uint32_t timeoutMs);
    // A thread cannot be killed safely here: it is let go (left to end by itself) and its
    // exit code is recorded; waits report it ended from then on.
    void TerminateOSThread(uint32_t exitCode);
    void CloseOSThread();

    bool IsCreated() const { return m_created != 0; }
    // The routine's result, or the code given to TerminateOSThread; kOSWaitFailed while running.
    uint32_t GetExitCode() const;

private:
    std::shared_ptr<OSThreadState> m_handle;
    int32_t m_created = 0;
};

// The owners' stop pattern: set the stop event, give each thread waitMs to end, let go of
// those that do not (exit code 0xFFFFFFFF), then close the threads and the event.
void StopOSThreads(COSEvent &stopEvent, COSThread *const *threads, int count, uint32_t waitMs = 10000);
