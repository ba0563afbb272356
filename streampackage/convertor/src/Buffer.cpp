/*
 * Implements a growable byte buffer kept in one heap block, a header followed directly by the
 * payload. The block is created by the first call that needs it; putbuffer() and resize() enlarge
 * it through grow(), rounding up to the step set by setIncreasedSize(), while reserve() asks for
 * the exact size. Growth moves the block, so pointers from getBuffer() must be fetched again
 * afterwards.
 */
#include "StreamConvertor/Buffer.h"

#include "Infra/Log.h"

#include <cstdlib>
#include <cstring>

namespace Orvex {
namespace Memory {

namespace {
// Shared by all buffers. Blocks are released with std::free, so a replacement must return memory
// that std::free accepts.
CBuffer::AllocFn g_alloc = &std::malloc;
}

void CBuffer::setAllocator(AllocFn fn)
{
    g_alloc = fn ? fn : &std::malloc;
}

CBuffer::~CBuffer()
{
    clear();
}

CBuffer::Header* CBuffer::allocate(uint32_t capacity)
{
    auto* h = static_cast<Header*>(g_alloc(sizeof(Header) + capacity));
    if (h) {
        h->self = h;
        h->size = 0;
        h->capacity = capacity;
        h->step = 0;
    }
    return h;
}

bool CBuffer::grow(uint32_t newCapacity)
{
    auto* h = static_cast<Header*>(g_alloc(sizeof(Header) + newCapacity));
    if (!h)
        return false;
    // Copies the whole header to keep size and step; self and capacity still describe the old
    // block and are rewritten below. A failed allocation returns earlier, leaving the old block
    // and its data intact.
    std::memcpy(h, m_block, sizeof(Header));
    if (m_block->size)
        std::memcpy(reinterpret_cast<uint8_t*>(h) + sizeof(Header), data(), m_block->size);
    std::free(m_block);
    h->self = h;
    h->capacity = newCapacity;
    m_block = h;
    return true;
}


uint32_t CBuffer::putbuffer(const void* src, uint32_t length)
{
    if (!m_block) {
        m_block = allocate(length);
        if (!m_block) {
            Infra::logInfo(" CBuffer putbuffer Malloc fail:\n");
            return 0;
        }
    }
    // Size never exceeds capacity, so the subtraction cannot wrap, whereas size + length could in
    // 32 bits.
    if (m_block->capacity - m_block->size < length) {
        uint64_t need = uint64_t(m_block->size) + length;
        // Rounds up to a multiple of the step: 1000 bytes held plus 100 new with step 1024 gives
        // 2048.
        uint64_t cap = m_block->step ? (need + m_block->step - 1) / m_block->step * m_block->step : need;
        // A size past 4 GiB cannot be held; treat it like running out of memory.
        if (cap > UINT32_MAX || !grow(static_cast<uint32_t>(cap))) {
            Infra::logInfo("CBuffer putbuffer ReMalloc fail:\n");
            return 0;
        }
    }
    // With a zero length, src may be null.
    if (length)
        std::memcpy(data() + m_block->size, src, length);
    m_block->size += length;
    return length;
}

uint8_t* CBuffer::getBuffer() const
{
    return (m_block && m_block->size) ? data() : nullptr;
}

uint32_t CBuffer::size() const
{
    return m_block ? m_block->size : 0;
}

uint32_t CBuffer::capacity() const
{
    return m_block ? m_block->capacity : 0;
}

void CBuffer::resize(uint32_t length)
{
    if (!m_block) {
        m_block = allocate(length);
        if (!m_block) {
            Infra::logInfo(" CBuffer resize Malloc fail:\n");
            return;
        }
    }
    if (m_block->capacity < length && length != 0) {
        uint64_t cap = m_block->step ? (uint64_t(length) + m_block->step - 1) / m_block->step * m_block->step : length;
        if (cap > UINT32_MAX || !grow(static_cast<uint32_t>(cap))) {
            Infra::logInfo(" CBuffer resize ReMalloc fail:\n");
            return;
        }
    }
    // Shrinking keeps the capacity, and bytes gained by enlarging are not initialised. After a
    // failed growth the old size stays, so callers can check size().
    m_block->size = length;
}

void CBuffer::reserve(uint32_t length)
{
    if (!m_block) {
        m_block = allocate(length);
        if (!m_block) {
            Infra::logInfo(" CBuffer reserve Malloc fail:\n");
            return;
        }
    }
    if (m_block->capacity < length && length != 0) {
        if (!grow(length)) {
            Infra::logInfo(" CBuffer reserve Malloc fail:\n");
            return;
        }
    }
}

void CBuffer::clear()
{
    std::free(m_block);
    m_block = nullptr;
}

void CBuffer::setIncreasedSize(int32_t step)
{
    // A negative step would ask for a 4 GiB block; it means "no step".
    const uint32_t s = step > 0 ? static_cast<uint32_t>(step) : 0;
    if (!m_block) {
        // The first block starts with one step of capacity; on an existing block only later growth
        // is affected.
        m_block = allocate(s);
        if (!m_block) {
            Infra::logInfo(" CBuffer setIncreasedSize Malloc fail:\n");
            return;
        }
    }
    m_block->step = s;
}

} // namespace Memory
} // namespace Orvex
