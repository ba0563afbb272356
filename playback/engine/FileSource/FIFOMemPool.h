// Ring buffers that hand out pieces given back in the order they were taken (oldest first, or
// newest first). No lock: each pool belongs to one owner that serialises its use.
#ifndef VIDREL_FILESOURCE_FIFOMEMPOOL_H
#define VIDREL_FILESOURCE_FIFOMEMPOOL_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Vidrel {

class CSignalFIFOMemPool
{
public:
    CSignalFIFOMemPool();
    // Does not free the ring; Release does.
    virtual ~CSignalFIFOMemPool();
    CSignalFIFOMemPool(const CSignalFIFOMemPool&) = delete;
    CSignalFIFOMemPool& operator=(const CSignalFIFOMemPool&) = delete;

    // 1 after making a ring of the size, 0 on failure.
    virtual int Init(uint32_t size);
    virtual void Release();

    uint8_t* Alloc(uint32_t n);
    // True when the whole piece lies inside the ring.
    bool Contains(const uint8_t* p, uint32_t n) const;
    // Gives a piece back; false when it is neither the oldest nor the newest.
    bool Free(uint8_t* p, uint32_t n);

    uint32_t GetSize() const { return m_size; }

private:
    uint8_t* m_base;
    uint32_t m_size;
    uint8_t* m_head; // start of the oldest piece in use
    uint8_t* m_tail; // end of the newest piece
};

class CFIFOMemPool
{
public:
    explicit CFIFOMemPool(uint32_t blockSize);
    virtual ~CFIFOMemPool();
    CFIFOMemPool(const CFIFOMemPool&) = delete;
    CFIFOMemPool& operator=(const CFIFOMemPool&) = delete;

    uint8_t* Alloc(uint32_t n);
    void Free(uint8_t* p, uint32_t n);

    uint32_t GetBlockSize() const { return m_blockSize; }
    size_t GetBlockCount() const { return m_blocks.size(); }

private:
    uint32_t m_blockSize;
    std::vector<CSignalFIFOMemPool*> m_blocks;
};

} // namespace Vidrel

#endif
