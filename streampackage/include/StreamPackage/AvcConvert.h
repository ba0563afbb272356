// H.264 start-code (Annex B) frames to length-prefixed NAL units, and their parameter sets.
#ifndef ORVEX_STREAMPACKAGE_AVCCONVERT_H
#define ORVEX_STREAMPACKAGE_AVCCONVERT_H

#include <cstdint>

namespace Orvex {
namespace StreamPackage {

class CAvcConvert
{
public:
    virtual ~CAvcConvert() {}

    // Bytes written; all bits set for an absent destination or a capacity of 0. NAL units that
    // no longer fit are left out.
    static uint32_t annexBToMp4(const uint8_t* src, uint32_t srcLength, uint8_t* dst, uint32_t capacity);
    // Length of the first SPS (PPS) copied, its NAL header included; 0 when there is none or it
    // does not fit; all bits set for an absent destination or a capacity of 0.
    static uint32_t getSps(const uint8_t* src, uint32_t srcLength, uint8_t* dst, uint32_t capacity);
    static uint32_t getPps(const uint8_t* src, uint32_t srcLength, uint8_t* dst, uint32_t capacity);
    // Room annexBToMp4 needs at most for a source of this length.
    static uint64_t convertedBound(uint32_t srcLength) { return uint64_t(srcLength) + srcLength / 3 + 8; }
};

} // namespace StreamPackage
} // namespace Orvex

#endif
