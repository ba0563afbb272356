// One list of a record's fields serves both directions: a field list is a function that hands
// each (byte offset, member) to a visitor, and these two visitors read the member from the bytes
// or write it into them, little-endian.
#ifndef VIDREL_RECORDERDISK_FIELDCODEC_H
#define VIDREL_RECORDERDISK_FIELDCODEC_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "buffer/qzbase.h"

namespace Vidrel {
namespace qzfs {

struct FieldDecoder
{
    const uint8_t* bytes;
    void operator()(uint32_t at, uint8_t& f) const { f = bytes[at]; }
    void operator()(uint32_t at, uint16_t& f) const { f = rd16(bytes + at); }
    void operator()(uint32_t at, uint32_t& f) const { f = rd32(bytes + at); }
    void operator()(uint32_t at, uint64_t& f) const { f = rd64(bytes + at); }
    template <size_t N>
    void operator()(uint32_t at, uint8_t (&f)[N]) const { std::memcpy(f, bytes + at, N); }
    template <size_t N>
    void operator()(uint32_t at, char (&f)[N]) const { std::memcpy(f, bytes + at, N); }
};

struct FieldEncoder
{
    uint8_t* bytes;
    void operator()(uint32_t at, const uint8_t& f) const { bytes[at] = f; }
    void operator()(uint32_t at, const uint16_t& f) const { wr16(bytes + at, f); }
    void operator()(uint32_t at, const uint32_t& f) const { wr32(bytes + at, f); }
    void operator()(uint32_t at, const uint64_t& f) const { wr64(bytes + at, f); }
    template <size_t N>
    void operator()(uint32_t at, const uint8_t (&f)[N]) const { std::memcpy(bytes + at, f, N); }
    template <size_t N>
    void operator()(uint32_t at, const char (&f)[N]) const { std::memcpy(bytes + at, f, N); }
};

} // namespace qzfs
} // namespace Vidrel

#endif
