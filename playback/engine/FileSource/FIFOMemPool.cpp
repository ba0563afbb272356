/*
 * Hands out pieces of memory from malloc'ed rings and keeps no list of them: a ring knows only
 * where its used bytes begin and end, so the caller passes the length back with each piece.
 * CFIFOMemPool tries its rings in order and adds one when none has room; a freed piece finds its
 * ring by address. The rings stay allocated until the pool is destroyed.
 */
#include "FileSource/FIFOMemPool.h"

#include <cstdlib>
#include <new>

namespace Vidrel {

CSignalFIFOMemPool::CSignalFIFOMemPool() : m_base(nullptr), m_size(0), m_head(nullptr), m_tail(nullptr) {}

CSignalFIFOMemPool::~CSignalFIFOMemPool() {}

int CSignalFIFOMemPool::Init(uint32_t size)
{
    // A second Init frees the earlier ring, so pieces handed out from it are void.
    Release();
    if (size == 0)
        return 0;
    m_base = static_cast<uint8_t*>(std::malloc(size));
    if (!m_base)
        return 0;
    m_size = size;
    m_head = m_tail = m_base;
    return 1;
}

void CSignalFIFOMemPool::Release()
{
    std::free(m_base);
    m_base = m_head = m_tail = nullptr;
    m_size = 0;
}

uint8_t* CSignalFIFOMemPool::Alloc(uint32_t n)
{
    if (!m_base)
        return nullptr;
    // Distances, not pointer sums, so that a huge request cannot wrap past the ring.
    const uint64_t tail = uint64_t(m_tail - m_base);
    const uint64_t head = uint64_t(m_head - m_base);
    // Not wrapped, or empty when the two are equal: room is left behind the tail and before the
    // head.
    if (m_tail >= m_head)
    {
        if (tail + n <= m_size)
        {
            uint8_t* p = m_tail;
            m_tail += n;
            return p;
        }
        // Wrap to the start; a wrapped ring keeps one spare byte before the head.
        if (n < head)
        {
            m_tail = m_base + n;
            return m_base;
        }
        return nullptr;
    }
    // Wrapped: only the gap from tail to head is free, and the tail must not reach the head, which
    // would read as empty. With tail 40 and head 100, 59 bytes fit and 60 do not.
    if (tail + n < head)
    {
        uint8_t* p = m_tail;
        m_tail += n;
        return p;
    }
    return nullptr;
}

bool CSignalFIFOMemPool::Contains(const uint8_t* p, uint32_t n) const
{
    return m_base && p >= m_base && uint64_t(p - m_base) + n <= m_size;
}

bool CSignalFIFOMemPool::Free(uint8_t* p, uint32_t n)
{
    // A sole piece starting at the head moves the head up to the tail, which empties the ring.
    if (p == m_head)
        m_head = p + n;
    else if (p + n == m_tail)
        m_tail = p;
    else if (p == m_base)
        m_head = p + n; // the first piece after a wrap
    else if (m_tail == m_base)
        m_tail = p;
    else
        return false;
    return true;
}

CFIFOMemPool::CFIFOMemPool(uint32_t blockSize) : m_blockSize(blockSize) {}

CFIFOMemPool::~CFIFOMemPool()
{
    for (CSignalFIFOMemPool* b : m_blocks)
    {
        b->Release();
        delete b;
    }
}

uint8_t* CFIFOMemPool::Alloc(uint32_t n)
{
    for (CSignalFIFOMemPool* b : m_blocks)
    {
        if (uint8_t* p = b->Alloc(n))
            return p;
    }
    // A new block holds at least two pieces of this size; beyond 32 bits no block can.
    if (uint64_t(n) * 2 > UINT32_MAX)
        return nullptr;
    // The larger size stays for later blocks: with blocks of 1000, a request for 700 raises it to
    // 1400.
    if (m_blockSize < n * 2)
        m_blockSize = n * 2;
    CSignalFIFOMemPool* block = new (std::nothrow) CSignalFIFOMemPool;
    if (!block)
        return nullptr;
    uint8_t* p = block->Init(m_blockSize) ? block->Alloc(n) : nullptr;
    if (!p)
    {
        block->Release();
        delete block;
        return nullptr;
    }
    try
    {
        m_blocks.push_back(block);
    }
    catch (const std::bad_alloc&)
    {
        block->Release();
        delete block;
        return nullptr;
    }
    return p;
}

void CFIFOMemPool::Free(uint8_t* p, uint32_t n)
{
    if (!p)
        return;
    for (CSignalFIFOMemPool* b : m_blocks)
    {
        if (b->Contains(p, n))
        {
            b->Free(p, n);
            return;
        }
    }
}

} // namespace Vidrel
