/*
 * Supplies what the package writers share: a growable byte buffer, functions that store integers
 * in a fixed byte order, time and audio tag conversions, and the CPackage base class. CPackage
 * holds the caller's allocate, release and output callbacks, with working defaults in place of
 * missing ones, and output() is the path by which a writer's bytes reach the sink. The byte
 * writers return the count they stored, so a caller can advance its pointer by the result.
 */
#include "StreamPackage/Package.h"

#include <cstring>
#include <ctime>
#include <new>

namespace Orvex {
namespace StreamPackage {

namespace {

void* defaultAllocate(int size)
{
    // Returns null for a size of zero or less as well as when memory runs out, and never throws.
    return size > 0 ? new (std::nothrow) uint8_t[static_cast<size_t>(size)] : nullptr;
}

void defaultRelease(void* p, int)
{
    delete[] static_cast<uint8_t*>(p);
}

// Takes the place of a null sink, so output() can call m_output untested. It leaves the length
// alone, so discarded bytes count as accepted.
void discardOutput(PackageOutput*, void*) {}

} // namespace

// --- PackageBuffer -------------------------------------------------------------------------

int PackageBuffer::grow(uint64_t needed)
{
    uint64_t cap = m_capacity;
    if (cap == 0)
        cap = 16384;
    while (cap < needed)
        cap = cap <= 256000 ? cap * 2 : cap + 65536;
    // This exit leaves the buffer and its contents intact, unlike the failed allocation below,
    // which empties it.
    if (cap > 0xFFFFFFFFull)
        return packageNoMemory;
    uint8_t* fresh = new (std::nothrow) uint8_t[static_cast<size_t>(cap)];
    if (!fresh) {
        delete[] m_data;
        m_data = nullptr;
        m_capacity = 0;
        m_length = 0;
        return packageNoMemory;
    }
    // Only the bytes in use are copied; the rest of the new block is uninitialised.
    if (m_length)
        std::memcpy(fresh, m_data, m_length);
    delete[] m_data;
    m_data = fresh;
    m_capacity = static_cast<uint32_t>(cap);
    return packageOk;
}

// The source must not lie inside this buffer, because growing frees the old block before the copy.
// A null source is an error even when n is 0.
int PackageBuffer::append(const void* src, uint32_t n)
{
    if (!src)
        return packageMissing;
    if (n == 0)
        return packageOk;
    // The sum is made in 64 bits so that it can't wrap and pass the capacity test.
    uint64_t needed = uint64_t(m_length) + n;
    if (needed > m_capacity) {
        int r = grow(needed);
        if (r != packageOk)
            return r;
    }
    std::memcpy(m_data + m_length, src, n);
    m_length += n;
    return packageOk;
}

// Returns the place for n more bytes without changing m_length, so the caller has to account for
// what it writes. The pointer holds until the buffer next grows, and it is null on failure, or
// when n is 0 and nothing was ever allocated.
uint8_t* PackageBuffer::reserve(uint32_t n)
{
    uint64_t needed = uint64_t(m_length) + n;
    if (needed > m_capacity && grow(needed) != packageOk)
        return nullptr;
    return m_data + m_length;
}

// Replaces the contents with n zeroed bytes of capacity while m_length stays 0, so a following
// append starts at the front.
int PackageBuffer::allocate(uint32_t n)
{
    delete[] m_data;
    m_data = nullptr;
    m_capacity = 0;
    m_length = 0;
    if (n == 0)
        return packageOk;
    m_data = new (std::nothrow) uint8_t[n]();
    if (!m_data)
        return packageNoMemory;
    m_capacity = n;
    return packageOk;
}

// --- byte writers --------------------------------------------------------------------------

int writeByte(uint8_t* p, uint32_t v)
{
    if (!p)
        return 0;
    p[0] = uint8_t(v);
    return 1;
}

int writeBigEndian16(uint8_t* p, uint32_t v)
{
    // As in the other byte writers, a null pointer writes nothing and returns 0, so the caller's
    // position doesn't move.
    if (!p)
        return 0;
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
    return 2;
}

int writeBigEndian24(uint8_t* p, uint32_t v)
{
    if (!p)
        return 0;
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
    return 3;
}

int writeBigEndian32(uint8_t* p, uint32_t v)
{
    if (!p)
        return 0;
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
    return 4;
}

// The low half is the first argument although the high half is stored first: low 2 and high 1 give
// 00 00 00 01 00 00 00 02.
int writeBigEndian64(uint8_t* p, uint32_t low, uint32_t high)
{
    if (!p)
        return 0;
    writeBigEndian32(p, high);
    writeBigEndian32(p + 4, low);
    return 8;
}

int writeLittleEndian16(uint8_t* p, uint32_t v)
{
    if (!p)
        return 0;
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    return 2;
}

int writeLittleEndian32(uint8_t* p, uint32_t v)
{
    if (!p)
        return 0;
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
    return 4;
}

int writeLittleEndian64(uint8_t* p, uint32_t low, uint32_t high)
{
    if (!p)
        return 0;
    writeLittleEndian32(p, low);
    writeLittleEndian32(p + 4, high);
    return 8;
}

int writeWords(uint8_t* p, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    if (!p)
        return 0;
    writeLittleEndian32(p, a);
    writeLittleEndian32(p + 4, b);
    writeLittleEndian32(p + 8, c);
    writeLittleEndian32(p + 12, d);
    return 16;
}

int writeSevenBitLength(uint8_t* p, uint32_t length)
{
    if (!p)
        return 0;
    // Each byte carries seven bits of the length, so the count steps up at powers of 128: 127
    // takes one byte, 128 takes two and 16384 takes three.
    int n = length < 128 ? 1 : length < 16384 ? 2 : length < 2097152 ? 3 : 4;
    for (int i = 0; i < n; ++i) {
        uint8_t b = uint8_t((length >> (7 * i)) & 0x7F);
        if (i > 0)
            b |= 0x80;
        p[i] = b;
    }
    return n;
}

// --- time helpers --------------------------------------------------------------------------

uint32_t packLocalTime(int64_t seconds)
{
    time_t t = seconds == 0 ? time(nullptr) : time_t(seconds);
    struct tm lt;
    if (!localtime_r(&t, &lt))
        return 0;
    uint32_t year = uint32_t(lt.tm_year + 1900 - 2000);
    return (uint32_t(lt.tm_sec) & 0x3F) | ((uint32_t(lt.tm_min) & 0x3F) << 6) | ((uint32_t(lt.tm_hour) & 0x1F) << 12) |
           ((uint32_t(lt.tm_mday) & 0x1F) << 17) | ((uint32_t(lt.tm_mon + 1) & 0x0F) << 22) | ((year & 0x3F) << 26);
}

uint32_t mp4Now()
{
    // MP4 counts seconds from the start of 1904, which is 2082844800 seconds before the Unix
    // epoch.
    return uint32_t(uint64_t(time(nullptr)) + 2082844800ull);
}

// Returns 0 for an encoding without a tag. Types 10 and 22 share tag 7, so the encoding can't be
// recovered from the tag.
uint32_t waveFormatTag(int encodeType)
{
    if (encodeType >= 31)
        return 0;
    switch (encodeType) {
    case 8: return 0x44;
    case 10: return 7;
    case 11: return 0x40;
    case 13: return 2;
    case 14: return 6;
    case 15: return 0x4201;
    case 16: return 1;
    case 22: return 7;
    case 23: return 0x14;
    default: return 0;
    }
}

// --- CPackage ------------------------------------------------------------------------------

CPackage::CPackage(int type, const PackageCreateParam* param)
    : m_type(type), m_context(nullptr), m_allocate(&defaultAllocate), m_release(&defaultRelease),
      m_output(&discardOutput)
{
    // Each callback is replaced on its own, but allocate and release belong together: the default
    // release uses delete[], which only suits memory from the default allocate.
    if (param) {
        if (param->context)
            m_context = param->context;
        if (param->allocate)
            m_allocate = param->allocate;
        if (param->release)
            m_release = param->release;
        if (param->output)
            m_output = param->output;
    }
}

CPackage::~CPackage()
{
    m_output = &discardOutput;
    m_context = nullptr;
}

int CPackage::setCallback(PackageOutputProc proc, void* context)
{
    m_output = proc ? proc : &discardOutput;
    // The context is replaced even when it is null, whereas the constructor only copies one that
    // is set.
    m_context = context;
    return packageOk;
}

int CPackage::inputFrameToPacket(const PackageFrameInfo*, Memory::CPacket&)
{
    return packageOk;
}

int CPackage::setExtensionData(const void*, int)
{
    return packageOk;
}

// The base version leaves the caller's pointer and length untouched, so they should be initialised
// before the call.
int CPackage::getExtensionData(void**, int*)
{
    return packageOk;
}

// The base version has no index to offer; it clears the result so that the caller doesn't read
// stale fields.
int CPackage::getIndexInfo(PackageIndexInfo* info)
{
    if (info) {
        info->data = nullptr;
        info->length = 0;
        info->seekType = 0;
        info->seekPosition = 0;
    }
    return packageOk;
}

uint32_t CPackage::output(const uint8_t* data, uint32_t length, int offsetType, int64_t offset)
{
    PackageOutput out;
    out.size = 28;
    out.data = data;
    out.length = length;
    out.offsetType = offsetType;
    // The sink gets the low 32 bits here and the full position in offset.
    out.offset32 = uint32_t(uint64_t(offset));
    out.offset = offset;
    m_output(&out, m_context);
    // The sink reports a short write by lowering out.length. The result is capped at the request:
    // for 100 bytes, a reported 60 returns 60 and a reported 150 returns 100, so a writer's
    // position never moves past what it sent.
    return out.length > length ? length : out.length;
}

} // namespace StreamPackage
} // namespace Orvex
