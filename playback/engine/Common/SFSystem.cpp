/*
 * Builds events, threads, locks, file writes and memory sections on the C++ standard library and
 * on Linux calls such as memfd_create and mmap. Events and threads share one pattern: a flag
 * guarded by a mutex and paired with a condition variable, so a signal or an exit that comes
 * before the wait is still seen. The block store sits on the sections: Prepare sets how many
 * blocks may be used, Alloc picks one and makes or reuses its section, the caller reaches it
 * through GetMemory, and Free hands it back with the section kept.
 */
#include "Common/SFSystem.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <dlfcn.h>
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

namespace Vidrel {

// ---------------------------------------------------------------------------------------------
// Event

namespace {

// The flag, not the condition variable, remembers a signal, so one given while nobody waits is
// kept for the next Wait.
struct EventHandle
{
    std::mutex mutex;
    std::condition_variable cv;
    bool signalled = false;
    bool manual = false;
};

} // namespace

struct CSFEvent::Record
{
    int32_t created = 0;
    int32_t manualReset = 0;
    EventHandle* handle = nullptr;
};

CSFEvent::CSFEvent() : m_record(new (std::nothrow) Record) {}

CSFEvent::~CSFEvent()
{
    Close();
    delete m_record;
}

int CSFEvent::SFCreateEvent(int manualReset)
{
    if (!m_record)
        return 0;
    // The earlier event goes first, so a failed allocation below leaves no event at all instead of
    // the old one.
    Close();
    EventHandle* h = new (std::nothrow) EventHandle;
    if (!h)
        return 0;
    h->manual = manualReset != 0;
    m_record->handle = h;
    m_record->manualReset = manualReset != 0;
    m_record->created = 1;
    return 1;
}

void CSFEvent::Signal()
{
    if (!m_record || !m_record->handle)
        return;
    EventHandle* h = m_record->handle;
    {
        // Setting the flag under the mutex keeps a waiter from missing it between testing the flag
        // and going to sleep.
        std::lock_guard<std::mutex> lock(h->mutex);
        // This is a flag and not a count: two signals before one Wait on an automatic event let
        // only one waiter through.
        h->signalled = true;
    }
    // A manual event stays signalled, so all waiters may go; an automatic one is used up by a
    // single waiter, so waking more would be wasted.
    if (h->manual)
        h->cv.notify_all();
    else
        h->cv.notify_one();
}

void CSFEvent::Reset()
{
    if (!m_record || !m_record->handle)
        return;
    std::lock_guard<std::mutex> lock(m_record->handle->mutex);
    m_record->handle->signalled = false;
}

int CSFEvent::Wait(unsigned int timeoutMs)
{
    if (!m_record || !m_record->handle)
        return SF_WAIT_FAILED;
    EventHandle* h = m_record->handle;
    std::unique_lock<std::mutex> lock(h->mutex);
    // Tested again after each wake-up, which filters out spurious ones. An event already signalled
    // passes at once, even with a time-out of 0.
    auto ready = [h] { return h->signalled; };
    if (timeoutMs == SF_INFINITE)
        h->cv.wait(lock, ready);
    else if (!h->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready))
        return SF_WAIT_TIMEOUT;
    // Still under the mutex, so no second waiter can pass on the same signal.
    if (!h->manual)
        h->signalled = false;
    return SF_WAIT_OBJECT_0;
}

int CSFEvent::Close()
{
    if (!m_record)
        return 0;
    // No thread may still be inside Wait, Signal or Reset here, because the mutex they use is
    // destroyed with the handle.
    delete m_record->handle;
    m_record->handle = nullptr;
    m_record->created = 0;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Thread

namespace {

// Shared by the owner and the running thread, so that either may go first.
struct ThreadState
{
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    unsigned int exitCode = 0;
};

} // namespace

struct CSFThread::Record
{
    int32_t created = 0;
    std::thread thread;
    std::shared_ptr<ThreadState> state;
};

CSFThread::CSFThread() : m_record(new (std::nothrow) Record) {}

CSFThread::~CSFThread()
{
    // Destroying a std::thread that is still joinable ends the whole process, so it is detached
    // first.
    if (m_record && m_record->thread.joinable())
        m_record->thread.detach();
    delete m_record;
}

int CSFThread::CreateThread(SFThreadProc proc, void* arg)
{
    if (!m_record || !proc)
        return 0;
    if (m_record->thread.joinable())
        m_record->thread.detach();
    m_record->created = 0;
    m_record->state.reset();
    try
    {
        std::shared_ptr<ThreadState> state = std::make_shared<ThreadState>();
        // The closure owns a reference to the state, so the thread can still record its exit after
        // this object is gone or has started another thread.
        m_record->thread = std::thread([state, proc, arg] {
            const unsigned int code = proc(arg);
            std::lock_guard<std::mutex> lock(state->mutex);
            state->exitCode = code;
            state->ended = true;
            state->cv.notify_all();
        });
        // Reached only when the thread was started: if std::thread throws, the state stays null
        // and Join reports SF_WAIT_FAILED.
        m_record->state = state;
    }
    catch (const std::exception&)
    {
        return 0;
    }
    m_record->created = 1;
    return 1;
}

int CSFThread::Join(unsigned int timeoutMs)
{
    if (!m_record || !m_record->state)
        return SF_WAIT_FAILED;
    ThreadState* s = m_record->state.get();
    {
        // std::thread has no join with a time-out, so the wait is on the ended flag. The lock is
        // dropped at the end of this block, before the real join.
        std::unique_lock<std::mutex> lock(s->mutex);
        auto ended = [s] { return s->ended; };
        if (timeoutMs == SF_INFINITE)
            s->cv.wait(lock, ended);
        else if (!s->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended))
            return SF_WAIT_TIMEOUT;
    }
    // The thread procedure has returned by now, so the join waits only for the thread's last
    // steps.
    if (m_record->thread.joinable())
    {
        // A thread that joins itself gets an exception from std::thread, so it is detached
        // instead.
        if (m_record->thread.get_id() == std::this_thread::get_id())
            m_record->thread.detach();
        else
            m_record->thread.join();
    }
    m_record->state.reset();
    m_record->created = 0;
    return SF_WAIT_OBJECT_0;
}

int CSFThread::Close()
{
    if (!m_record || !m_record->state)
        return 0;
    {
        // The lock ends with this block because Join takes the same mutex, which is not recursive.
        std::lock_guard<std::mutex> lock(m_record->state->mutex);
        if (!m_record->state->ended)
            return 0;
    }
    // The ended flag is never cleared, so a time-out of 0 is enough here.
    return Join(0) == SF_WAIT_OBJECT_0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Mutex

struct CSFMutex::Impl
{
    std::recursive_mutex mutex;
};

CSFMutex::CSFMutex() : m_impl(new (std::nothrow) Impl) {}

CSFMutex::~CSFMutex() { delete m_impl; }

void CSFMutex::Lock()
{
    if (m_impl)
        m_impl->mutex.lock();
}

void CSFMutex::Unlock()
{
    if (m_impl)
        m_impl->mutex.unlock();
}

int CSFMutex::TryLock() { return m_impl && m_impl->mutex.try_lock() ? 1 : 0; }

// A null mutex gives a guard that locks nothing and whose Release does nothing.
CSFAutoMutexLock::CSFAutoMutexLock(CSFMutex* mutex) : m_mutex(mutex), m_locked(0)
{
    if (m_mutex)
    {
        m_mutex->Lock();
        m_locked = 1;
    }
}

CSFAutoMutexLock::~CSFAutoMutexLock() { Release(); }

void CSFAutoMutexLock::Release()
{
    if (m_locked)
    {
        // Cleared so that the destructor, or a second Release, does not unlock a mutex this guard
        // no longer holds.
        m_locked = 0;
        m_mutex->Unlock();
    }
}

// ---------------------------------------------------------------------------------------------
// File

struct CSFFile::Record
{
    int fd = -1;
};

CSFFile::CSFFile() : m_record(new (std::nothrow) Record) {}

CSFFile::~CSFFile()
{
    Close();
    delete m_record;
}

void CSFFile::SetHandle(int fd)
{
    if (!m_record)
        return;
    // Setting the same descriptor again must not close it, or the object would keep a dead number.
    if (m_record->fd != fd)
        Close();
    m_record->fd = fd;
}

int CSFFile::GetHandle() const { return m_record ? m_record->fd : -1; }

// Repeats short writes until all bytes are out, so the result is either the full size or 0. After
// a 0 some bytes may already be in the file.
uint32_t CSFFile::Write(const void* data, uint32_t size)
{
    if (!m_record || m_record->fd < 0 || (!data && size))
        return 0;
    const char* p = static_cast<const char*>(data);
    uint32_t done = 0;
    while (done < size)
    {
        const ssize_t n = ::write(m_record->fd, p + done, size - done);
        // A signal interrupted the call before anything was written, so the same piece is tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

void CSFFile::Close()
{
    if (m_record && m_record->fd >= 0)
    {
        ::close(m_record->fd);
        m_record->fd = -1;
    }
}

// ---------------------------------------------------------------------------------------------
// Memory sections

struct CSFFileMemory::Record
{
    int fd = -1;
    size_t size = 0;
};

CSFFileMemory::CSFFileMemory() : m_record(new (std::nothrow) Record) {}

CSFFileMemory::~CSFFileMemory()
{
    Close();
    delete m_record;
}

int CSFFileMemory::Create(size_t size)
{
    // A record that could not be allocated at construction gets another try here.
    if (!m_record)
        m_record = new (std::nothrow) Record;
    if (!m_record)
        return 0;
    Close();
    // The old section is already closed, so a size of 0 leaves the object without one.
    if (size == 0)
        return 0;
    // The name is only a label and need not be unique. MFD_CLOEXEC keeps the descriptor out of
    // programs started with exec.
    const int fd = ::memfd_create("vidrel-block", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    // A new memfd has length 0; this gives it its size, and the added bytes read as zero.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
    {
        ::close(fd);
        return 0;
    }
    m_record->fd = fd;
    m_record->size = size;
    return 1;
}

void CSFFileMemory::Close()
{
    if (m_record && m_record->fd >= 0)
    {
        ::close(m_record->fd);
        m_record->fd = -1;
        m_record->size = 0;
    }
}

bool CSFFileMemory::IsCreated() const { return m_record && m_record->fd >= 0; }

size_t CSFFileMemory::GetSize() const { return m_record ? m_record->size : 0; }

void* CSFFileMemory::MapView()
{
    if (!IsCreated())
        return nullptr;
    // MAP_SHARED makes writes go to the section itself, so a later view finds them; a private
    // mapping would lose them at unmapping.
    void* p = ::mmap(nullptr, m_record->size, PROT_READ | PROT_WRITE, MAP_SHARED, m_record->fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void CSFFileMemory::UnmapView(void* view)
{
    // A view outlives the closing of its section, so its length is the size it was mapped with;
    // callers unmap before they close or re-create.
    if (view && m_record && m_record->size)
        ::munmap(view, m_record->size);
}

CBlockVirtualMemory::CBlockVirtualMemory() : m_usableCount(0), m_freeCount(0)
{
    std::memset(m_sizes, 0, sizeof m_sizes);
    std::memset(m_inUse, 0, sizeof m_inUse);
}

CBlockVirtualMemory::~CBlockVirtualMemory() { ReleaseAll(); }

// Clamps the count to 0 to 512 and marks the blocks free. Sections are not closed here, but with
// the sizes at 0 the next Alloc of a size above 0 makes them anew.
void CBlockVirtualMemory::Prepare(int count)
{
    if (count < 0)
        count = 0;
    if (count > kMaxBlocks)
        count = kMaxBlocks;
    m_usableCount = count;
    m_freeCount = count;
    std::memset(m_sizes, 0, sizeof m_sizes);
    std::memset(m_inUse, 0, sizeof m_inUse);
}

// Takes the lowest free block. One last used with 1000 bytes serves another 1000 as it stands, old
// contents included, but is made anew for 2000.
int CBlockVirtualMemory::Alloc(uint32_t size)
{
    for (int i = 0; i < m_usableCount; ++i)
    {
        if (m_inUse[i])
            continue;
        // The cast back to unsigned lets a size above INT32_MAX, stored as a negative number,
        // still match itself.
        if (static_cast<uint32_t>(m_sizes[i]) != size || !m_memory[i].IsCreated())
        {
            m_memory[i].Close();
            m_sizes[i] = 0;
            // The block stays free with size 0, and the blocks after it are not tried.
            if (!m_memory[i].Create(size))
                return -1;
            m_sizes[i] = static_cast<int32_t>(size);
        }
        m_inUse[i] = 1;
        --m_freeCount;
        return i;
    }
    return -1;
}

void CBlockVirtualMemory::Free(int index)
{
    // An index outside the store or a block already free would corrupt the counts.
    if (index < 0 || index >= m_usableCount || !m_inUse[index])
        return;
    // Only the mark changes; section and size stay for the next Alloc.
    m_inUse[index] = 0;
    ++m_freeCount;
}

// Frees blocks still in use too. Their views must be unmapped before, since UnmapView takes the
// length from the open section.
int CBlockVirtualMemory::ReleaseAll()
{
    for (int i = 0; i < m_usableCount; ++i)
    {
        m_memory[i].Close();
        m_sizes[i] = 0;
        m_inUse[i] = 0;
    }
    m_freeCount = m_usableCount;
    return 1;
}

CSFFileMemory* CBlockVirtualMemory::GetMemory(int index)
{
    return index >= 0 && index < m_usableCount ? &m_memory[index] : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Free functions

int limitToProcessorCount(int requested)
{
    const long p = ::sysconf(_SC_NPROCESSORS_ONLN);
    // With 4 processors a request of 8 gives 4 and a request of 2 stays 2. A failed query (-1)
    // leaves the request unchanged.
    if (p <= 0 || p >= requested)
        return requested;
    return static_cast<int>(p);
}

char* getModuleDirectory(const void* module, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return buffer;
    std::memset(buffer, 0, size);
    char name[4096] = {};
    Dl_info info;
    if (module && ::dladdr(module, &info) && info.dli_fname && info.dli_fname[0])
    {
        if (info.dli_fname[0] == '/')
            std::snprintf(name, sizeof name, "%s", info.dli_fname);
        else
        {
            // The main program may be reported by a name relative to an older working folder.
            const ssize_t n = ::readlink("/proc/self/exe", name, sizeof name - 1);
            // readlink writes no terminator, which is why one byte was held back; a failure gives
            // an empty name.
            name[n > 0 ? n : 0] = '\0';
        }
    }
    const size_t len = std::strlen(name);
    const char* cut = nullptr;
    for (const char* p = name; *p; ++p)
        if (*p == '/' || *p == '\\')
            cut = p;
    // A name that cannot be read, or a folder that does not fit, gives the current folder.
    if (len == 0 || !cut || static_cast<size_t>(cut - name) + 1 >= size)
    {
        std::snprintf(buffer, size, "%s", "./");
        return buffer;
    }
    // For "/opt/app/libx.so" the last separator is at index 8, so 9 bytes, "/opt/app/", are
    // copied. The cleared buffer supplies the terminator, hence the need for at least 10 bytes.
    std::memcpy(buffer, name, static_cast<size_t>(cut - name) + 1);
    return buffer;
}

} // namespace Vidrel
