// The playback library's small wrappers over system primitives: event, thread, recursive mutex,
// file handle and anonymous memory sections, plus the pacer's store of sections. Each object keeps
// its system state in a record allocated on construction; when that allocation fails every
// operation does nothing and reports failure.
#ifndef VIDREL_COMMON_SFSYSTEM_H
#define VIDREL_COMMON_SFSYSTEM_H

#include <cstddef>
#include <cstdint>

namespace Vidrel {

// Wait results as the callers test them.
enum SFWaitResult
{
    SF_WAIT_OBJECT_0 = 0,
    SF_WAIT_TIMEOUT = 258,
    SF_WAIT_FAILED = -1
};

// A time-out that never ends.
const unsigned int SF_INFINITE = 0xFFFFFFFFu;

class CSFEvent
{
public:
    CSFEvent();
    virtual ~CSFEvent();
    CSFEvent(const CSFEvent&) = delete;
    CSFEvent& operator=(const CSFEvent&) = delete;

    // 1 after creating a new event, not signalled; 0 on failure. An event made before is closed.
    int SFCreateEvent(int manualReset);
    void Signal();
    // Back to not signalled (manual-reset events stay signalled until this).
    void Reset();
    // SF_WAIT_OBJECT_0, SF_WAIT_TIMEOUT, or SF_WAIT_FAILED when there is no event.
    int Wait(unsigned int timeoutMs);
    // 1 after closing; 0 without record.
    int Close();

    struct Record;

private:
    Record* m_record;
};

typedef unsigned int (*SFThreadProc)(void* arg);

class CSFThread
{
public:
    CSFThread();
    // Lets a running thread go on: the handle is closed without waiting.
    virtual ~CSFThread();
    CSFThread(const CSFThread&) = delete;
    CSFThread& operator=(const CSFThread&) = delete;

    // 1 when the thread runs; 0 on failure.
    int CreateThread(SFThreadProc proc, void* arg);
    // SF_WAIT_OBJECT_0 once the thread has ended (the handle is then closed), SF_WAIT_TIMEOUT,
    // or SF_WAIT_FAILED without record or thread.
    int Join(unsigned int timeoutMs);
    // A thread cannot be ended by force here: a thread that has ended is closed (1); a running
    // thread is left alone and 0 reported, so owners must stop their threads cooperatively.
    int Close();

    struct Record;

private:
    Record* m_record;
};

// Recursive: the owning thread may lock again.
class CSFMutex
{
public:
    CSFMutex();
    virtual ~CSFMutex();
    CSFMutex(const CSFMutex&) = delete;
    CSFMutex& operator=(const CSFMutex&) = delete;

    void Lock();
    void Unlock();
    // 1 when taken without waiting, else 0.
    int TryLock();

private:
    struct Impl;
    Impl* m_impl;
};

class CSFAutoMutexLock
{
public:
    explicit CSFAutoMutexLock(CSFMutex* mutex);
    ~CSFAutoMutexLock();
    CSFAutoMutexLock(const CSFAutoMutexLock&) = delete;
    CSFAutoMutexLock& operator=(const CSFAutoMutexLock&) = delete;

    // Unlocks before the end of the scope; the destructor then leaves the mutex alone.
    void Release();

private:
    CSFMutex* m_mutex;
    int m_locked;
};

// Holds a descriptor that its user opened; writes and closes it.
class CSFFile
{
public:
    CSFFile();
    virtual ~CSFFile();
    CSFFile(const CSFFile&) = delete;
    CSFFile& operator=(const CSFFile&) = delete;

    // Takes over the descriptor (a previous one is closed).
    void SetHandle(int fd);
    // -1 when none.
    int GetHandle() const;
    // Bytes written; 0 when the write failed.
    uint32_t Write(const void* data, uint32_t size);
    void Close();

    struct Record;

private:
    Record* m_record;
};

// An anonymous read-write section backed by memory the system may page out; used by mapping a
// view of it while its contents are needed.
class CSFFileMemory
{
public:
    CSFFileMemory();
    virtual ~CSFFileMemory();
    CSFFileMemory(const CSFFileMemory&) = delete;
    CSFFileMemory& operator=(const CSFFileMemory&) = delete;

    // 1 after making a section of the size (a previous section is closed); 0 on failure.
    int Create(size_t size);
    void Close();
    bool IsCreated() const;
    size_t GetSize() const;
    // The whole section, readable and writable; null without a section or on failure.
    void* MapView();
    void UnmapView(void* view);

    struct Record;

private:
    Record* m_record;
};

// The pacer's store of parked pictures: up to 512 sections that keep their memory between uses.
class CBlockVirtualMemory
{
public:
    enum { kMaxBlocks = 512 };

    CBlockVirtualMemory();
    virtual ~CBlockVirtualMemory();
    CBlockVirtualMemory(const CBlockVirtualMemory&) = delete;
    CBlockVirtualMemory& operator=(const CBlockVirtualMemory&) = delete;

    void Prepare(int count);
    // Index of the block taken, -1 when none is free or its section cannot be made.
    int Alloc(uint32_t size);
    void Free(int index);
    int ReleaseAll();

    // The block's section (null for an index outside the usable blocks).
    CSFFileMemory* GetMemory(int index);
    int GetUsableCount() const { return m_usableCount; }
    int GetFreeCount() const { return m_freeCount; }

private:
    CSFFileMemory m_memory[kMaxBlocks];
    int32_t m_sizes[kMaxBlocks];
    int32_t m_inUse[kMaxBlocks];
    int32_t m_usableCount;
    int32_t m_freeCount;
};

// The requested count, lowered to the number of processors when that is smaller and above 0.
int limitToProcessorCount(int requested);

// The folder of the module's file with its trailing separator, or "./" when the name cannot be
// read. A module is any address inside a loaded program or library. Returns the buffer.
char* getModuleDirectory(const void* module, char* buffer, size_t size);

} // namespace Vidrel

#endif
