#ifndef ORVEX_STREAMCONVERTOR_BUFFER_H
#define ORVEX_STREAMCONVERTOR_BUFFER_H

#include <cstdint>

namespace Orvex {
namespace Memory {

// Growable byte buffer whose header and bytes share one heap block. Not thread-safe.
class CBuffer
{
public:
    CBuffer() = default;
    ~CBuffer();
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;

    uint32_t putbuffer(const void* data, uint32_t length);
    uint8_t* getBuffer() const;
    uint32_t size() const;
    void resize(uint32_t length);
    uint32_t capacity() const;
    void reserve(uint32_t length);
    void clear();
    void setIncreasedSize(int32_t step);

    // Test hook: replaces malloc so allocation failures can be provoked.
    using AllocFn = void* (*)(std::size_t);
    static void setAllocator(AllocFn fn);

private:
    struct Header
    {
        Header* self;
        uint32_t size;
        uint32_t capacity;
        uint32_t step;
    };
    static Header* allocate(uint32_t capacity);
    bool grow(uint32_t newCapacity);
    uint8_t* data() const { return reinterpret_cast<uint8_t*>(m_block) + sizeof(Header); }

    Header* m_block = nullptr;
};

} // namespace Memory
} // namespace Orvex

#endif
