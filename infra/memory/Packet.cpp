/*
 * Implements reference-counted data buffers and the CPacket handles that share them. One record
 * type covers memory from the packet manager, slices of another packet, wrapped caller buffers and
 * by-reference packets; the create() overload that builds a record leaves marks in it, which
 * destroy() later reads to pick the matching cleanup. Handles add a reference when copied and drop
 * it when destroyed, reset or reassigned, and the drop that reaches zero runs destroy(). A failed
 * creation leaves the handle with a null internal pointer, on which the accessors answer zero,
 * null or false.
 */
#include "Memory/Packet.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/syscall.h>
#include <unistd.h>

#include "Memory/PacketManager.h"
#include "MemoryLog.h"

namespace Orvex {
namespace Memory {

int memThreadId() { return int(::syscall(SYS_gettid)); }

namespace {

// Selects the cleanup in destroy(). A by-reference packet keeps the default originManaged and is
// told apart by m_byReference instead.
enum Origin : uint8_t { originManaged = 0, originSlice = 1, originWrapped = 2 };

// Needs a power of two in a: alignUp(13, 8) is 20 & ~7 = 16, and exact multiples stay unchanged.
size_t alignUp(size_t v, size_t a) { return (v + a - 1) & ~(a - 1); }

// The one implementation of the four packet kinds.
struct OldPacketInternal final : PacketInternal
{
    // Starts at 1 for the handle whose constructor called create(), so that handle does not call
    // addRef() itself.
    std::atomic<int32_t> m_refCount{1};
    uint8_t* m_buffer = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
    uint8_t* m_extBuffer = nullptr;
    // Full size of the extra area; an 8-bit field would report sizes from 256 up wrongly.
    size_t m_extSize = 0;
    uint8_t m_origin = originManaged;
    // Used by slices: a heap-allocated copy of the parent's handle, whose reference keeps the
    // parent's data alive until destroy() deletes it.
    CPacket* m_parent = nullptr;
    PacketFreeProc m_freeProc;
    bool m_byReference = false;
    PacketFreeProc m_releaseProc;
    uintptr_t m_releaseArg = 0;

    void destroy() override;
    // Relaxed order is enough because a new reference is made from one that already keeps the
    // record alive.
    int addRef() override { return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    int release() override
    {
        // Acquire-release order makes writes done through other handles visible to the thread that
        // drops the last one, before it frees the memory.
        const int n = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0)
            destroy();
        // The local count is returned because destroy() may already have freed this record.
        return n;
    }
    size_t append(const void* data, size_t len) override;
    uint8_t* getBuffer() override { return m_buffer; }
    size_t size() override { return m_size; }
    // Moves only the logical end: the bytes stay as they are, and a size above the capacity is
    // refused with nothing changed.
    bool resize(size_t n) override
    {
        if (n > m_capacity)
            return false;
        m_size = n;
        return true;
    }
    size_t capacity() override { return m_capacity; }
    // With no extra area m_extBuffer can still be non-null, since it also marks the block to free,
    // so the size decides what callers see.
    uint8_t* getExtBuffer() override { return m_extSize ? m_extBuffer : nullptr; }
    size_t getExtSize() override { return m_extSize; }
};

// Alignment of the packet parts. The manager's alignment may be 4, but the record holds
// pointers, so the parts are never placed on less than the record's own alignment.
size_t layoutAlignment(PacketManagerInternal* mgr)
{
    const size_t a = mgr->alignment();
    return a < alignof(OldPacketInternal) ? alignof(OldPacketInternal) : a;
}

// A tail is the extra area followed by the record, rounded up; even with extSize 0 it has room for
// the record.
size_t tailSize(size_t extSize, size_t align) { return alignUp(extSize + sizeof(OldPacketInternal), align); }

// Caps both parts so that their sum plus record and rounding cannot wrap a 64-bit size_t.
const size_t kMaxPart = size_t(1) << 62;

void OldPacketInternal::destroy()
{
    // Tested before m_origin, which still says originManaged for these packets.
    if (m_byReference) {
        ::free(m_extBuffer);
        // The release procedure runs only once append() has attached a buffer, and it receives the
        // capacity given at creation, not the attached length.
        if (m_buffer && !m_releaseProc.empty())
            m_releaseProc(reinterpret_cast<void*>(m_releaseArg), m_capacity);
        delete this;
        return;
    }
    switch (m_origin) {
    // The record lies inside the tail block, so the pointers are copied out and the destructor is
    // called by hand before that block is freed. Deleting the parent handle may in turn destroy
    // the parent packet.
    case originSlice: {
        CPacket* parent = m_parent;
        void* tail = m_extBuffer;
        this->~OldPacketInternal();
        delete parent;
        ::free(tail);
        return;
    }
    case originWrapped:
        if (!m_freeProc.empty())
            m_freeProc(m_buffer, m_size);
        delete this;
        return;
    // The record sits in memory about to be released, so everything needed afterwards is read into
    // locals first. The policy cannot have changed since creation, because configuration closes
    // when the manager is built.
    case originManaged: {
        PacketManagerInternal* mgr = PacketManagerInternal::instance();
        uint8_t* data = m_buffer;
        void* tail = m_extBuffer;
        this->~OldPacketInternal();
        if (mgr->policy() == CPacketManager::policyPoolData) {
            mgr->release(data);
            ::free(tail);
        } else {
            // policies 1 and 2: data, extra area and record are one block
            mgr->release(data);
        }
        return;
    }
    default:
        MEM_CHECK_MSG(false, "PacketInternal::destroy(): unreachable!\n");
    }
}

// Copies as much as fits and returns that count: with capacity 100 and size 90, appending 20 bytes
// copies 10. A by-reference packet takes over the pointer instead, so the caller's data must
// outlive its use.
size_t OldPacketInternal::append(const void* data, size_t len)
{
    if (m_byReference) {
        // attached, not copied
        m_buffer = static_cast<uint8_t*>(const_cast<void*>(data));
        m_size = len;
        return len;
    }
    // Cannot wrap, because create(), resize() and this method keep m_size within m_capacity for
    // copying packets.
    const size_t room = m_capacity - m_size;
    const size_t n = len < room ? len : room;
    if (n > 0) {
        PacketManagerInternal::instance()->copy(m_buffer + m_size, data, n);
        m_size += n;
    }
    return n;
}

} // namespace

// ---------------------------------------------------------------------------------
// PacketInternal::create

PacketInternal* PacketInternal::create(size_t size, size_t extSize)
{
    PacketManagerInternal* mgr = PacketManagerInternal::instance();
    const size_t align = layoutAlignment(mgr);
    const CPacketManager::Policy policy = mgr->policy();
    if (policy != CPacketManager::policySystem && policy != CPacketManager::policyPool &&
        policy != CPacketManager::policyPoolData) {
        MEM_LOG_DEBUG("tracepoint: %s, %d.\n", __FILE__, __LINE__);
        return nullptr;
    }
    if (size > kMaxPart || extSize > kMaxPart) {
        MEM_LOG_INFO("PacketInternal::create(): NO enough, need size(%zu) ext(%zu)\n", size, extSize);
        return nullptr;
    }
    const size_t tail = tailSize(extSize, align);

    if (policy != CPacketManager::policyPoolData) {
        // In: the bytes needed. Out: the bytes granted, which a pool rounds up to a whole run.
        size_t granted = alignUp(size, align) + tail;
        uint8_t* block = static_cast<uint8_t*>(mgr->allocate(granted));
        if (!block) {
            MEM_LOG_INFO("PacketInternal::create(): NO enough, need size(%zu) ext(%zu)\n", size, extSize);
            return nullptr;
        }
        // Placed against the end of the granted block, so rounding surplus goes to the data area.
        // If the tail were 128 bytes and 1128 were requested from 1024-byte chunks, 2048 would be
        // granted and the capacity would be 1920.
        OldPacketInternal* p = new (block + granted - sizeof(OldPacketInternal)) OldPacketInternal;
        p->m_buffer = block;
        p->m_capacity = granted - tail;
        // The packet starts out full at the requested size. To fill it through append(), call
        // resize(0) first; otherwise only the slack above size is available.
        p->m_size = size;
        p->m_extBuffer = block + p->m_capacity;
        p->m_extSize = extSize;
        return p;
    }

    uint8_t* data = nullptr;
    size_t granted = 0;
    // A packet without data takes nothing from the pool; a zero request would wrap in Pool_Alloc's
    // size - 1.
    if (size > 0) {
        granted = size;
        data = static_cast<uint8_t*>(mgr->allocate(granted));
        if (!data) {
            MEM_LOG_INFO("PacketInternal::create(): 2 NO enough, need size(%zu) ext(%zu)\n", size, extSize);
            return nullptr;
        }
    }
    uint8_t* tailBlock = static_cast<uint8_t*>(::malloc(tail));
    if (!tailBlock) {
        // data is null for a zero-size packet, which Pool_Free ignores.
        mgr->release(data);
        MEM_LOG_ERROR("[%s:%d] tid:%d, PacketInternal::create(): malloc failured! size(%zu)\n", __FILE__, __LINE__,
                      memThreadId(), tail);
        return nullptr;
    }
    OldPacketInternal* p = new (tailBlock + tail - sizeof(OldPacketInternal)) OldPacketInternal;
    p->m_buffer = data;
    p->m_capacity = granted;
    p->m_size = size;
    p->m_extBuffer = tailBlock;
    p->m_extSize = extSize;
    return p;
}

PacketInternal* PacketInternal::create(const CPacket& parent, size_t offset, size_t size, size_t extSize)
{
    PacketManagerInternal* mgr = PacketManagerInternal::instance();
    const size_t psize = parent.size();
    // Comparing size with psize - offset avoids the overflow that offset + size could have: for a
    // parent of 100, offset 90 with size 20 fails because 20 > 10. An empty slice is accepted
    // while offset is inside the parent.
    if (!parent.valid() || offset >= psize || size > psize - offset) {
        MEM_LOG_WARN("[%s:%d] tid:%d, PacketInternal::create() offset or size is invalid!! huge_size(%zu), "
                     "offset(%zu), size(%zu)\n",
                     __FILE__, __LINE__, memThreadId(), psize, offset, size);
        return nullptr;
    }
    if (extSize > kMaxPart)
        return nullptr;
    const size_t tail = tailSize(extSize, layoutAlignment(mgr));
    uint8_t* tailBlock = static_cast<uint8_t*>(::malloc(tail));
    if (!tailBlock) {
        MEM_LOG_ERROR("[%s:%d] tid:%d, PacketInternal::create(): malloc failured! size(%zu)\n", __FILE__, __LINE__,
                      memThreadId(), tail);
        return nullptr;
    }
    OldPacketInternal* p = new (tailBlock + tail - sizeof(OldPacketInternal)) OldPacketInternal;
    // Points into the parent's memory without copying, so writes through either packet show in
    // both.
    p->m_buffer = parent.getBuffer() + offset;
    p->m_size = size;
    // Capacity stops at the slice's end, so append() cannot run on into the parent's following
    // bytes.
    p->m_capacity = size;
    p->m_extBuffer = tailBlock;
    p->m_extSize = extSize;
    p->m_origin = originSlice;
    p->m_parent = new (std::nothrow) CPacket(parent);
    return p;
}

PacketInternal* PacketInternal::create(void* buffer, size_t size, const PacketFreeProc& freeProc)
{
    // The result is dropped: the call makes sure the manager exists, which also closes
    // configuration.
    PacketManagerInternal::instance();
    // If this fails, freeProc is not called and the buffer stays with the caller.
    OldPacketInternal* p = new (std::nothrow) OldPacketInternal;
    if (!p)
        return nullptr;
    p->m_buffer = static_cast<uint8_t*>(buffer);
    p->m_size = size;
    p->m_capacity = size;
    p->m_origin = originWrapped;
    p->m_freeProc = freeProc;
    return p;
}

PacketInternal* PacketInternal::create(size_t capacity, const PacketFreeProc& releaseProc, void* releaseArg,
                                       size_t extSize)
{
    PacketManagerInternal::instance();
    uint8_t* ext = static_cast<uint8_t*>(::malloc(extSize));
    // malloc(0) may return null, so null counts as failure only when an extra area was asked for.
    if (!ext && extSize > 0)
        return nullptr;
    OldPacketInternal* p = new (std::nothrow) OldPacketInternal;
    if (!p) {
        ::free(ext);
        return nullptr;
    }
    // Reports the full capacity until append() attaches data and sets the real length.
    p->m_size = capacity;
    p->m_capacity = capacity;
    p->m_extBuffer = ext;
    p->m_extSize = extSize;
    p->m_byReference = true;
    p->m_releaseProc = releaseProc;
    p->m_releaseArg = reinterpret_cast<uintptr_t>(releaseArg);
    return p;
}

// ---------------------------------------------------------------------------------
// CPacket

CPacket::CPacket(const CPacket& other) : m_internal(other.m_internal)
{
    if (m_internal)
        m_internal->addRef();
}

CPacket::CPacket(size_t size, size_t extSize) : m_internal(PacketInternal::create(size, extSize)) {}

CPacket::CPacket(const CPacket& parent, size_t offset, size_t size, size_t extSize)
    : m_internal(PacketInternal::create(parent, offset, size, extSize))
{
}

CPacket::CPacket(void* buffer, size_t size, PacketFreeProc freeProc)
    : m_internal(PacketInternal::create(buffer, size, freeProc))
{
}

CPacket::CPacket(size_t capacity, PacketFreeProc releaseProc, void* releaseArg, size_t extSize)
    : m_internal(PacketInternal::create(capacity, releaseProc, releaseArg, extSize))
{
}

CPacket::~CPacket()
{
    if (m_internal)
        m_internal->release();
}

CPacket& CPacket::operator=(const CPacket& other)
{
    // Compares packets rather than handles, so two handles on the same packet also need no count
    // change.
    if (m_internal == other.m_internal)
        return *this;
    // The new reference is taken before the old one is dropped, because dropping the old packet
    // could otherwise destroy the new one, for instance when a slice held its last reference.
    if (other.m_internal)
        other.m_internal->addRef();
    PacketInternal* old = m_internal;
    m_internal = other.m_internal;
    if (old)
        old->release();
    return *this;
}

CPacket& CPacket::operator=(CPacket&& other) noexcept
{
    // Two handles on one packet need no special case: this one keeps the pointer, the other
    // becomes empty, and one reference is dropped.
    if (this != &other) {
        PacketInternal* old = m_internal;
        m_internal = other.m_internal;
        other.m_internal = nullptr;
        if (old)
            old->release();
    }
    return *this;
}

void CPacket::reset()
{
    PacketInternal* old = m_internal;
    // Cleared before release(), which may run a caller's procedure that looks at this handle.
    m_internal = nullptr;
    if (old)
        old->release();
}

size_t CPacket::size() const { return m_internal ? m_internal->size() : 0; }
size_t CPacket::capacity() const { return m_internal ? m_internal->capacity() : 0; }
uint8_t* CPacket::getBuffer() const { return m_internal ? m_internal->getBuffer() : nullptr; }
size_t CPacket::append(const void* data, size_t len) { return m_internal ? m_internal->append(data, len) : 0; }
bool CPacket::resize(size_t n) { return m_internal ? m_internal->resize(n) : false; }
uint8_t* CPacket::getExtBuffer() const { return m_internal ? m_internal->getExtBuffer() : nullptr; }
size_t CPacket::getExtSize() const { return m_internal ? m_internal->getExtSize() : 0; }

} // namespace Memory
} // namespace Orvex
