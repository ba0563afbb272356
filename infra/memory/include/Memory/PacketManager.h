// Where packet memory comes from: the C heap through replaceable operators, or a
// pool of power-of-two runs of fixed-size chunks handed out by a buddy allocator.
#ifndef ORVEX_MEMORY_PACKETMANAGER_H
#define ORVEX_MEMORY_PACKETMANAGER_H

#include <cstddef>
#include <cstdint>

#include "Infra/Function.h"

namespace Orvex {
namespace Memory {

class PacketManagerInternal;

class CPacketManager
{
public:
    enum Policy : int32_t
    {
        policySystem = 1,   // every block from the memory operators (default)
        policyPool = 2,     // packets wholly from the pool
        policyPoolData = 3, // packet data from the pool, record and extra area from the heap
        policyNone = 4,     // managed packets cannot be made
    };

    struct PoolParameter
    {
        uint32_t totalSize = 2097152;
        uint32_t chunkSize = 1024;
        uint32_t alignSize = 4;
    };

    struct MemoryOperator
    {
        Infra::TFunction1<void*, size_t> malloc;
        Infra::TFunction1<void, void*> free;
        Infra::TFunction3<void*, void*, const void*, size_t> memcpy;
    };

    // Takes effect only before the manager is first used; policy 0 and null pointers
    // keep the matching part. Returns false when the manager exists already.
    static bool config(Policy policy, MemoryOperator* memop, PoolParameter* param);

    static CPacketManager* instance();

    void* malloc(size_t size);
    void free(void* p);
    void* memcpy(void* dst, const void* src, size_t n);

    size_t getTotalSize();
    size_t getFreeSize();
    void* getPoolBuffer();
    void dump();

private:
    CPacketManager();
    ~CPacketManager() = default;
    static void destroyInstance();

    PacketManagerInternal* m_internal;
};

// The one manager behind CPacketManager and the packets.
class PacketManagerInternal
{
public:
    static PacketManagerInternal* instance();
    static bool config(CPacketManager::Policy policy, CPacketManager::MemoryOperator* memop,
                       CPacketManager::PoolParameter* param);

    CPacketManager::Policy policy() const { return m_policy; }
    size_t alignment() const { return m_alignment; }

    // size: in the bytes wanted, out the bytes granted.
    void* allocate(size_t& size) { return (this->*m_alloc)(size); }
    void release(void* p) { (this->*m_free)(p); }
    void* copy(void* dst, const void* src, size_t n) { return (this->*m_copy)(dst, src, n); }

    size_t totalSize() const;
    size_t freeSize();
    void* poolBuffer() const { return m_pOriginBuffer; }
    void dump();

    // Pool geometry, for inspection.
    size_t chunkSize() const { return size_t(m_chunkMask) + 1; }
    int chunkCount() const { return m_chunkCount; }
    int orderCount() const { return m_orderCount; }
    uint8_t* poolBase() const { return m_poolBase; }
    // Number of free runs in the list of one order (pool policies only).
    int freeRunCount(int order);

private:
    struct Chunk
    {
        int32_t index;
        int32_t tag; // k+1: first chunk of a free run of order k; ~k: of an allocated run
        uint8_t* address;
        Chunk* prev;
        Chunk* next;
    };

    PacketManagerInternal();
    ~PacketManagerInternal();
    static void destroyInstance();

    void setupPool();
    void unlink(Chunk* c);
    void pushFront(int order, Chunk* c);
    void materialize();

    void* Pool_Alloc(size_t& size);
    void Pool_Free(void* p);
    void* Pool_Copy(void* dst, const void* src, size_t n);
    void* Sys_Alloc(size_t& size);
    void Sys_Free(void* p);
    void* Sys_Copy(void* dst, const void* src, size_t n);

    void* m_pOriginBuffer = nullptr;
    uint8_t* m_poolBase = nullptr;
    Chunk* m_chunks = nullptr;
    uint32_t m_chunkMask = 0;
    uint32_t m_chunkShift = 0;
    Chunk* m_heads = nullptr;
    int32_t m_chunkCount = 0;
    int32_t m_orderCount = 0;
    uint64_t m_nonEmpty = 0; // bit k: list k holds a run
    struct Lock;
    Lock* m_lock = nullptr;
    // The halvings of the last allocation, not yet put on their lists. Any other use of the
    // lists puts them there first; freeing that same run right away undoes them instead, which
    // leaves the lists exactly as the halvings and merges would.
    struct PendingSplit
    {
        bool active = false;
        int32_t start = 0;  // first chunk of the run taken
        int32_t from = 0;   // its order
        int32_t to = 0;     // the order handed out
        int32_t result = 0; // first chunk of the run handed out
    } m_pending;
    size_t m_alignment = 4;
    CPacketManager::Policy m_policy;
    uint32_t m_totalSize = 0;
    void* (PacketManagerInternal::*m_alloc)(size_t&) = nullptr;
    void (PacketManagerInternal::*m_free)(void*) = nullptr;
    void* (PacketManagerInternal::*m_copy)(void*, const void*, size_t) = nullptr;
};

} // namespace Memory
} // namespace Orvex

#endif
