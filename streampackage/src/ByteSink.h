// Bounded byte sink used by the stream writers: every put checks the room, and a piece that
// does not fit marks the sink as overflowed instead of writing past the end.
#ifndef ORVEX_STREAMPACKAGE_BYTESINK_H
#define ORVEX_STREAMPACKAGE_BYTESINK_H

#include <cstdint>
#include <cstring>

namespace Orvex {
namespace StreamPackage {

class ByteSink
{
public:
    ByteSink(uint8_t* base, uint64_t room) : m_base(base), m_room(base ? room : 0), m_length(0), m_overflow(false) {}

    uint8_t* base() const { return m_base; }
    uint64_t length() const { return m_length; }
    uint64_t room() const { return m_room; }
    bool overflow() const { return m_overflow; }
    bool fits(uint64_t n) const { return !m_overflow && m_length + n <= m_room; }

    // Where n more bytes go, or null (and overflow) when they do not fit.
    uint8_t* take(uint64_t n)
    {
        if (!fits(n)) {
            m_overflow = true;
            return nullptr;
        }
        uint8_t* p = m_base + m_length;
        m_length += n;
        return p;
    }
    void put(const void* src, uint64_t n)
    {
        if (uint8_t* p = take(n))
            if (n)
                std::memcpy(p, src, size_t(n));
    }
    void fill(uint8_t v, uint64_t n)
    {
        if (uint8_t* p = take(n))
            std::memset(p, v, size_t(n));
    }
    void u8(uint32_t v)
    {
        if (uint8_t* p = take(1))
            p[0] = uint8_t(v);
    }
    void be16(uint32_t v)
    {
        if (uint8_t* p = take(2)) {
            p[0] = uint8_t(v >> 8);
            p[1] = uint8_t(v);
        }
    }
    void be24(uint32_t v)
    {
        if (uint8_t* p = take(3)) {
            p[0] = uint8_t(v >> 16);
            p[1] = uint8_t(v >> 8);
            p[2] = uint8_t(v);
        }
    }
    void be32(uint32_t v)
    {
        if (uint8_t* p = take(4)) {
            p[0] = uint8_t(v >> 24);
            p[1] = uint8_t(v >> 16);
            p[2] = uint8_t(v >> 8);
            p[3] = uint8_t(v);
        }
    }
    void be64(uint64_t v)
    {
        be32(uint32_t(v >> 32));
        be32(uint32_t(v));
    }
    void le16(uint32_t v)
    {
        if (uint8_t* p = take(2)) {
            p[0] = uint8_t(v);
            p[1] = uint8_t(v >> 8);
        }
    }
    void le32(uint32_t v)
    {
        if (uint8_t* p = take(4)) {
            p[0] = uint8_t(v);
            p[1] = uint8_t(v >> 8);
            p[2] = uint8_t(v >> 16);
            p[3] = uint8_t(v >> 24);
        }
    }
    void le64(uint64_t v)
    {
        le32(uint32_t(v));
        le32(uint32_t(v >> 32));
    }
    void fourcc(const char* s) { put(s, 4); }

private:
    uint8_t* m_base;
    uint64_t m_room;
    uint64_t m_length;
    bool m_overflow;
};

} // namespace StreamPackage
} // namespace Orvex

#endif
