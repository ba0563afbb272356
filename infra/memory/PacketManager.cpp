/*
 * Supplies the memory behind packets, either through replaceable heap operators or from one pool
 * run as a buddy allocator. Settings collect in a process-wide record until first use creates the
 * manager, which closes configuration and binds its allocate, free and copy member pointers to
 * suit the policy. Pool allocation takes the smallest sufficient free run and may leave its
 * splitting pending; the next use of the lists completes that split or, when the same run comes
 * back, cancels it. A spin lock guards the lists, and CPacketManager forwards its calls to this
 * one manager.
 */
#include "Memory/PacketManager.h"
#include "Infra/AtExit.h"

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <sched.h>
#include <time.h>

#include "MemoryLog.h"

namespace Orvex {
namespace Memory {

namespace {

void* sysMalloc(size_t n) { return ::malloc(n); }
void sysFree(void* p) { ::free(p); }
void* sysMemcpy(void* d, const void* s, size_t n) { return ::memcpy(d, s, n); }

CPacketManager::MemoryOperator defaultOperators()
{
    CPacketManager::MemoryOperator op;
    op.malloc = Infra::TFunction1<void*, size_t>(&sysMalloc);
    op.free = Infra::TFunction1<void, void*>(&sysFree);
    op.memcpy = Infra::TFunction3<void*, void*, const void*, size_t>(&sysMemcpy);
    return op;
}

// Process-wide configuration, in the order the manager reads it.
struct Config
{
    CPacketManager::Policy policy = CPacketManager::policySystem;
    CPacketManager::PoolParameter param;
    std::atomic<bool> configurable{true};
    CPacketManager::MemoryOperator memop = defaultOperators();
};

// A function-local static is built on first call, so configuring works even from another file's
// static initialisers.
Config& config()
{
    static Config c;
    return c;
}

std::mutex& creationLock()
{
    static std::mutex m;
    return m;
}

// Atomic pointers let instance() return an existing object without taking a mutex.
std::atomic<PacketManagerInternal*> s_internal{nullptr};
std::atomic<CPacketManager*> s_manager{nullptr};

// Index of the highest set bit: 1000 gives 9. Zero is answered separately because
// __builtin_clzll(0) is undefined.
uint32_t log2Floor(uint64_t v) { return v ? 63u - uint32_t(__builtin_clzll(v)) : 0u; }

} // namespace

// Tells an x86 processor that this is a spin loop; on other targets it does nothing.
inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The pool's critical sections are a few list operations and are never re-entered: a spin
// lock that yields after a short spin keeps the uncontended path to two atomic operations.
struct PacketManagerInternal::Lock
{
    struct Spin
    {
        std::atomic<bool> held{false};
        void lock()
        {
            while (held.exchange(true, std::memory_order_acquire)) {
                // Waiting happens on a plain load, which leaves the cache line shared, and the
                // exchange is retried only once the lock looks free. The count restarts after each
                // lost race: 63 pauses, then 64 yields, then sleeps of 50 microseconds.
                int spins = 0;
                while (held.load(std::memory_order_relaxed)) {
                    ++spins;
                    if (spins < 64) {
                        cpuRelax();
                    } else if (spins < 128) {
                        sched_yield();
                    } else {
                        // a real-time waiter must let a normal holder run
                        struct timespec ts = {0, 50000};
                        nanosleep(&ts, nullptr);
                    }
                }
            }
        }
        void unlock() { held.store(false, std::memory_order_release); }
    } m;
};

// ---------------------------------------------------------------------------------
// Configuration and creation

bool PacketManagerInternal::config(CPacketManager::Policy policy, CPacketManager::MemoryOperator* memop,
                                   CPacketManager::PoolParameter* param)
{
    // Qualified because the plain name would find this member function instead of the settings
    // accessor.
    Config& c = Memory::config();
    if (!c.configurable.load(std::memory_order_acquire)) {
        MEM_LOG_WARN("[%s:%d] tid:%d, PacketManagerInternal::config() failured: Packet Manager has been configured!\n",
                     __FILE__, __LINE__, memThreadId());
        return false;
    }
    if (policy != 0)
        c.policy = policy;
    if (param) {
        // The pool must divide into whole chunks, since setupPool() derives the chunk count by
        // integer division.
        MEM_CHECK(param->chunkSize >= 1024 && param->chunkSize > 0 && param->totalSize % param->chunkSize == 0);
        MEM_CHECK(param->alignSize >= 4);
        c.param = *param;
    }
    if (memop) {
        // The three operators are replaced as a set, so a block is freed by the partner of the
        // function that allocated it.
        MEM_CHECK(!memop->malloc.empty() && !memop->free.empty() && !memop->memcpy.empty());
        c.memop = *memop;
    }
    return true;
}

PacketManagerInternal* PacketManagerInternal::instance()
{
    PacketManagerInternal* p = s_internal.load(std::memory_order_acquire);
    if (p)
        return p;
    std::lock_guard<std::mutex> g(creationLock());
    // Read again under the lock, since another thread may have created the manager while this one
    // waited. The mutex gives the ordering, so a relaxed load will do.
    p = s_internal.load(std::memory_order_relaxed);
    if (!p) {
        p = new PacketManagerInternal();
        s_internal.store(p, std::memory_order_release);
        if (Orvex::Infra::atModuleExit(&PacketManagerInternal::destroyInstance) != 0)
            MEM_LOG_INFO("%s:%s atexit failed, line : %d\n", __FILE__,
                         "Orvex::Memory::PacketManagerInternal::instance", __LINE__);
    }
    return p;
}

void PacketManagerInternal::destroyInstance()
{
    // Swapping in null first makes a repeated call delete null, which does nothing.
    delete s_internal.exchange(nullptr);
}

PacketManagerInternal::PacketManagerInternal()
{
    Config& c = Memory::config();
    m_lock = new Lock;
    // From here on config() refuses changes, so the operators and policy used to allocate are also
    // those used to free.
    c.configurable.store(false, std::memory_order_release);
    m_policy = c.policy;
    m_totalSize = c.param.totalSize;
    m_alloc = &PacketManagerInternal::Sys_Alloc;
    m_free = &PacketManagerInternal::Sys_Free;
    m_copy = &PacketManagerInternal::Sys_Copy;
    // Rounded down to a power of two, as the mask arithmetic in alignUp needs: 12 becomes 8.
    m_alignment = size_t(1) << log2Floor(c.param.alignSize);

    switch (m_policy) {
    case CPacketManager::policySystem:
        MEM_LOG_INFO("CPacketManager: System Policy\n");
        return;
    // PacketInternal::create refuses managed packets under this policy, but the heap operations
    // bound above still serve direct allocations and copies.
    case CPacketManager::policyNone:
        return;
    case CPacketManager::policyPool:
    case CPacketManager::policyPoolData:
        m_alloc = &PacketManagerInternal::Pool_Alloc;
        m_free = &PacketManagerInternal::Pool_Free;
        m_copy = &PacketManagerInternal::Pool_Copy;
        setupPool();
        return;
    default:
        // Unknown policies reserve a pool but keep the heap operations.
        setupPool();
        return;
    }
}

PacketManagerInternal::~PacketManagerInternal()
{
    // The system policy never calls setupPool(), so it has no pool or tables to give back. Under
    // policyNone these pointers are null and freeing them does nothing.
    if (m_policy != CPacketManager::policySystem) {
        Config& c = Memory::config();
        if (m_pOriginBuffer && !c.memop.free.empty())
            c.memop.free(m_pOriginBuffer);
        ::free(m_heads);
        ::free(m_chunks);
    }
    delete m_lock;
}

void PacketManagerInternal::setupPool()
{
    Config& c = Memory::config();
    const uint32_t chunk = c.param.chunkSize;
    const size_t nChunks = c.param.totalSize / chunk;
    m_chunkCount = int32_t(nChunks);
    // One chunk more than needed, so that rounding the base up to a chunk boundary still leaves
    // nChunks whole chunks.
    m_pOriginBuffer = c.memop.malloc((nChunks + 1) * chunk);
    if (!m_pOriginBuffer)
        MEM_CHECK_TEXT("NULL != m_pOriginBuffer");
    // The mask and shift stand in for modulo and division, which requires a chunk size that is a
    // power of two.
    m_chunkMask = chunk - 1;
    m_chunkShift = log2Floor(chunk);
    m_poolBase = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(m_pOriginBuffer) + m_chunkMask) &
                                            ~uintptr_t(m_chunkMask));
    // Orders run from 0 to the largest run that fits: the default 2097152 / 1024 gives 2048 chunks
    // and so 12 orders, 0 to 11.
    const size_t nOrders = nChunks > 0 ? log2Floor(nChunks) + 1 : 0;
    m_orderCount = int32_t(nOrders);

    // At least one element is requested, because calloc may return null for zero and the check
    // below would then fail on an empty pool.
    m_chunks = static_cast<Chunk*>(::calloc(nChunks ? nChunks : 1, sizeof(Chunk)));
    m_heads = static_cast<Chunk*>(::calloc(nOrders ? nOrders : 1, sizeof(Chunk)));
    MEM_CHECK(m_chunks != nullptr && m_heads != nullptr);
    for (int32_t i = 0; i < m_chunkCount; ++i) {
        m_chunks[i].index = i;
        m_chunks[i].tag = 0;
        m_chunks[i].address = m_poolBase + size_t(i) * chunk;
        m_chunks[i].prev = m_chunks[i].next = nullptr;
    }
    for (int32_t k = 0; k < m_orderCount; ++k) {
        // Each list is circular with its head as sentinel, so linking and unlinking need no null
        // tests. An empty list points to itself.
        Chunk& h = m_heads[k];
        h.index = 0;
        h.tag = k + 1;
        h.address = nullptr;
        h.prev = h.next = &h;
    }
    // Binary decomposition of the chunk count, largest run first.
    int32_t placed = 0;
    for (int32_t k = m_orderCount - 1; k >= 0; --k) {
        // Placing large runs first puts each run at a multiple of its own length, which the buddy
        // calculation in Pool_Free needs. Five chunks become an order 2 run at chunk 0 and an
        // order 0 run at chunk 4.
        while (m_chunkCount - placed >= (int32_t(1) << k)) {
            Chunk* run = &m_chunks[placed];
            run->tag = k + 1;
            // append at the end of list k
            Chunk& h = m_heads[k];
            m_nonEmpty |= uint64_t(1) << k;
            run->prev = h.prev;
            run->next = &h;
            h.prev->next = run;
            h.prev = run;
            placed += int32_t(1) << k;
        }
    }
    MEM_LOG_INFO("CPacketManager: malloc total(%zu) pagesize(%zu)blockCount (%d) ManagermentSize(%zu)\n",
                 size_t(c.param.totalSize), size_t(chunk), m_chunkCount,
                 (nChunks + nOrders) * sizeof(Chunk));
    MEM_LOG_INFO("                AddrRange(%p-%p)\n", static_cast<void*>(m_poolBase),
                 static_cast<void*>(m_poolBase + c.param.totalSize));
}

// ---------------------------------------------------------------------------------
// Pool

inline void PacketManagerInternal::unlink(Chunk* c)
{
    c->prev->next = c->next;
    c->next->prev = c->prev;
    if (c->prev == c->next) // only the head is left
        m_nonEmpty &= ~(uint64_t(1) << (c->tag - 1));
    c->prev = c->next = nullptr;
    c->tag = 0;
}

inline void PacketManagerInternal::pushFront(int order, Chunk* c)
{
    // Adding at the front makes the most recently freed run the next one taken from its list.
    Chunk& h = m_heads[order];
    m_nonEmpty |= uint64_t(1) << order;
    c->tag = order + 1;
    c->prev = &h;
    c->next = h.next;
    h.next->prev = c;
    h.next = c;
}

// Puts the halves of a pending split on their lists; the lock must be held. For a split of chunks
// 0 to 7 down to order 0 it frees chunks 0 to 3, then 4 and 5, then 6, leaving chunk 7 to its
// holder.
void PacketManagerInternal::materialize()
{
    if (!m_pending.active)
        return;
    int32_t id = m_pending.start;
    for (int32_t k = m_pending.from; k > m_pending.to;) {
        --k;
        pushFront(k, &m_chunks[id]); // lower half stays free
        id += int32_t(1) << k;       // go on with the upper half
    }
    m_pending.active = false;
}

void* PacketManagerInternal::Pool_Alloc(size_t& size)
{
    // Smallest order whose run holds size bytes: (size-1) in half chunks, log2 rounded down.
    const uint64_t m = uint64_t(size - 1) >> (m_chunkShift - 1);
    // With 1024-byte chunks, 1024 bytes give 1023 >> 9 = 1 and order 0, while 1025 give 2 and
    // order 1. A request of 3000 gives 5, hence order 2 and 4096 bytes.
    const uint32_t wanted = m == 0 ? 0 : log2Floor(m);

    m_lock->m.lock();
    // An earlier split must be finished first, since its free halves are not yet visible in
    // m_nonEmpty and there is room for only one pending record.
    materialize();
    // Masks off orders that are too small, so the lowest remaining bit is the best fit. With
    // orders 0 and 3 non-empty and order 1 wanted, 1001 becomes 1000 in binary and order 3 is
    // taken.
    const uint64_t candidates = wanted < 64 ? m_nonEmpty & (~uint64_t(0) << wanted) : 0;
    const int32_t k0 = candidates ? int32_t(__builtin_ctzll(candidates)) : m_orderCount;
    int32_t k = k0;
    if (k >= m_orderCount) {
        // Unlocked before logging, so other threads do not spin through the output.
        m_lock->m.unlock();
        MEM_LOG_INFO("CPacket No Free Space\n");
        return nullptr;
    }
    Chunk* run = m_heads[k].next;
    unlink(run);
    int32_t id = run->index;
    if (k > int32_t(wanted)) {
        // Halve down to the wanted order, keeping the upper half each time: the run handed out
        // is the highest-addressed one of the wanted order inside the run taken.
        m_pending.active = true;
        m_pending.start = id;
        m_pending.from = k;
        m_pending.to = int32_t(wanted);
        // Taking order 3 at chunk 0 for a wanted order 0 gives 0 + 8 - 1 = chunk 7.
        id += (int32_t(1) << k) - (int32_t(1) << wanted);
        m_pending.result = id;
    }
    // The complement is negative for any order, order 0 included (-1), so Pool_Free can tell an
    // allocated run from a free one and recover its order.
    m_chunks[id].tag = ~int32_t(wanted);
    uint8_t* addr = m_chunks[id].address;
    m_lock->m.unlock();

    // Reports the whole run, so the caller can use the rounding surplus.
    size = (size_t(1) << wanted) * (size_t(m_chunkMask) + 1);
    return addr;
}

void PacketManagerInternal::Pool_Free(void* p)
{
    if (!p)
        return;
    const intptr_t off = static_cast<uint8_t*>(p) - m_poolBase;
    // The chunk number is the offset divided by the chunk size; the checks below apply to the same
    // offset.
    int32_t id = int32_t(off >> m_chunkShift);
    MEM_CHECK_AS(off >= 0, "id >= 0");
    // A pointer past the pool, inside a run or not handed out would corrupt the lists.
    MEM_CHECK_AS(off < intptr_t(m_chunkCount) << m_chunkShift && (off & m_chunkMask) == 0,
                 "id < chunkCount && run start");

    std::lock_guard<Lock::Spin> g(m_lock->m);
    // A second free of the same run is caught here, because freeing leaves the first chunk's tag
    // at zero or above.
    MEM_CHECK_AS(m_chunks[id].tag < 0, "allocated run");
    if (m_pending.active && id == m_pending.result) {
        // Every buddy on the way up is a half left by that allocation: the run merges back
        // into the run it came from, whose own buddy was not free when it was taken.
        m_chunks[id].tag = 0;
        // The whole run returns to its list in one step, with no halves to link and merge again.
        pushFront(m_pending.from, &m_chunks[m_pending.start]);
        m_pending.active = false;
        return;
    }
    materialize();
    // Recovers the order from the allocated tag: -3 gives 2.
    int32_t k = ~m_chunks[id].tag;
    m_chunks[id].tag = 0;
    while (k + 1 < m_orderCount) {
        // Flipping bit k finds the other half of the enclosing run: at order 0, chunks 4 and 5 are
        // buddies. The range test matters when the chunk count is not a power of two, and the tag
        // must match exactly, as a buddy that is split or in use cannot merge.
        const int32_t buddy = id ^ (int32_t(1) << k);
        if (buddy >= m_chunkCount || m_chunks[buddy].tag != k + 1)
            break;
        unlink(&m_chunks[buddy]);
        // Clearing bit k moves to the lower half, which is where the merged run starts.
        id &= ~(int32_t(1) << k);
        ++k;
    }
    pushFront(k, &m_chunks[id]);
}

void* PacketManagerInternal::Pool_Copy(void* dst, const void* src, size_t n)
{
    const uint8_t* end = m_poolBase + m_totalSize;
    const uint8_t* d = static_cast<const uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    // The configured copy operator is used only when both addresses lie in the pool; otherwise the
    // C library copies. Only start addresses are tested, not the ends of the ranges.
    if (d >= m_poolBase && d < end && s >= m_poolBase && s < end)
        return Memory::config().memop.memcpy(dst, src, n);
    return ::memcpy(dst, src, n);
}

// Leaves size untouched, so the granted amount equals the request.
void* PacketManagerInternal::Sys_Alloc(size_t& size) { return Memory::config().memop.malloc(size); }
void PacketManagerInternal::Sys_Free(void* p) { Memory::config().memop.free(p); }
void* PacketManagerInternal::Sys_Copy(void* dst, const void* src, size_t n)
{
    return Memory::config().memop.memcpy(dst, src, n);
}

size_t PacketManagerInternal::totalSize() const
{
    if (m_policy == CPacketManager::policyPool || m_policy == CPacketManager::policyPoolData)
        return m_totalSize;
    return 0;
}

size_t PacketManagerInternal::freeSize()
{
    if (m_policy != CPacketManager::policyPool && m_policy != CPacketManager::policyPoolData)
        return 0;
    std::lock_guard<Lock::Spin> g(m_lock->m);
    // Pending halves are free memory but not yet listed, so they must be linked before counting.
    materialize();
    size_t chunks = 0;
    for (int32_t k = 0; k < m_orderCount; ++k)
        for (Chunk* c = m_heads[k].next; c != &m_heads[k]; c = c->next)
            chunks += size_t(1) << k;
    return chunks * (size_t(m_chunkMask) + 1);
}

int PacketManagerInternal::freeRunCount(int order)
{
    // The heads exist only where setupPool() ran, so other policies answer 0.
    if (!m_heads || order < 0 || order >= m_orderCount)
        return 0;
    std::lock_guard<Lock::Spin> g(m_lock->m);
    materialize();
    int n = 0;
    for (Chunk* c = m_heads[order].next; c != &m_heads[order]; c = c->next)
        ++n;
    return n;
}

void PacketManagerInternal::dump()
{
    if (m_policy == CPacketManager::policySystem || m_policy == CPacketManager::policyPoolData) {
        MEM_LOG_INFO("CPacketManager dump: SYS Policy\n");
        return;
    }
    if (m_policy == CPacketManager::policyNone)
        return;
    MEM_LOG_INFO("CPacketManager: dump FreeList\n");
    std::lock_guard<Lock::Spin> g(m_lock->m);
    // Without this the listing would miss the free halves of the last split.
    materialize();
    for (int32_t k = 0; k < m_orderCount; ++k) {
        Chunk* h = &m_heads[k];
        MEM_LOG_INFO("BufferList id:%d, order(%d) head(%p), headpre(%p)next(%p)\n", k, h->tag,
                     static_cast<void*>(h), static_cast<void*>(h->prev), static_cast<void*>(h->next));
        for (Chunk* c = h->next; c != h; c = c->next)
            MEM_LOG_INFO("bufflist(%d)id: %d, realIdx(%d)self(%p)order(%d) pre(%p), next(%p)\n", k, 0, c->index,
                         static_cast<void*>(c), c->tag, static_cast<void*>(c->prev), static_cast<void*>(c->next));
    }
}

// ---------------------------------------------------------------------------------
// CPacketManager

bool CPacketManager::config(Policy policy, MemoryOperator* memop, PoolParameter* param)
{
    return PacketManagerInternal::config(policy, memop, param);
}

CPacketManager::CPacketManager() : m_internal(PacketManagerInternal::instance()) {}

CPacketManager* CPacketManager::instance()
{
    CPacketManager* p = s_manager.load(std::memory_order_acquire);
    if (p)
        return p;
    // Separate from creationLock(), which the constructor below takes through
    // PacketManagerInternal::instance() while this one is held; a std::mutex cannot be locked
    // twice by one thread.
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    p = s_manager.load(std::memory_order_relaxed);
    if (!p) {
        p = new CPacketManager();
        s_manager.store(p, std::memory_order_release);
        if (Orvex::Infra::atModuleExit(&CPacketManager::destroyInstance) != 0)
            MEM_LOG_INFO("%s:%s atexit failed, line : %d\n", __FILE__, "Orvex::Memory::CPacketManager::instance",
                         __LINE__);
    }
    return p;
}

void CPacketManager::destroyInstance()
{
    // Deletes only the outer object: m_internal is not owned and has its own exit handler.
    delete s_manager.exchange(nullptr);
}

// allocate() writes the granted size into this local parameter, so the caller does not learn that
// 1500 bytes became 2048 in a pool of 1024-byte chunks.
void* CPacketManager::malloc(size_t size) { return m_internal->allocate(size); }
void CPacketManager::free(void* p) { m_internal->release(p); }
void* CPacketManager::memcpy(void* dst, const void* src, size_t n) { return m_internal->copy(dst, src, n); }
size_t CPacketManager::getTotalSize() { return m_internal->totalSize(); }
size_t CPacketManager::getFreeSize() { return m_internal->freeSize(); }
// Gives the block as the operator returned it, which can lie below the chunk-aligned base where
// runs start. It is null when no pool was set up.
void* CPacketManager::getPoolBuffer() { return m_internal->poolBuffer(); }
void CPacketManager::dump() { m_internal->dump(); }

} // namespace Memory
} // namespace Orvex
