// Annex B frames to length-prefixed NAL units, and the parameter sets of a frame.
#include <gtest/gtest.h>

#include <vector>

#include "StreamPackage/AvcConvert.h"

using Orvex::StreamPackage::CAvcConvert;
typedef std::vector<uint8_t> Bytes;

namespace {

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Reports failure as an empty vector: 0xFFFFFFFF resizes the result to nothing, just as a count of
// 0 does. The table below therefore can't tell a refusal from an empty conversion, and checks of
// the failure value must call annexBToMp4 directly.
Bytes convert(const Bytes& src, uint32_t capacity)
{
    Bytes dst(capacity);
    uint32_t n = CAvcConvert::annexBToMp4(src.data(), uint32_t(src.size()), dst.data(), capacity);
    dst.resize(n == 0xFFFFFFFFu ? 0 : n);
    return dst;
}

const Bytes kSc4 = {0, 0, 0, 1};
const Bytes kSc3 = {0, 0, 1};
const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9};
const Bytes kPps = {0x68, 0xEB, 0xE3, 0xCB};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};

} // namespace

TEST(AvcConvert, StartCodesBecomeLengths)
{
    struct Case
    {
        const char* name;
        Bytes src;
        uint32_t capacity;
        Bytes want;
    };
    // The tight capacity is 27: two units take 4 + 6 + 4 + 4 = 18 bytes and the remaining 9 are
    // one short of the 4 + 6 the IDR needs, so whole units are kept and none is cut. In the
    // extra-zero case the unit length is 6 + 1 = 7, because just the last three zeros before the 1
    // count as start code. A code at the very end becomes payload, giving 6 + 3 = 9.
    const Case cases[] = {
        {"SPS, PPS behind 4-byte codes, IDR behind a 3-byte code", cat({kSc4, kSps, kSc4, kPps, kSc3, kIdr}), 100,
         cat({{0, 0, 0, 6}, kSps, {0, 0, 0, 4}, kPps, {0, 0, 0, 6}, kIdr})},
        {"room for the first two units only", cat({kSc4, kSps, kSc4, kPps, kSc3, kIdr}), 4 + 6 + 4 + 4 + 9,
         cat({{0, 0, 0, 6}, kSps, {0, 0, 0, 4}, kPps})},
        {"already length-prefixed", cat({{0, 0, 0, 6}, {0x65, 0x88, 0x84, 0x01, 0x02, 0x03}}), 100, {}},
        {"shorter than four bytes", {0, 0, 1}, 100, {}},
        {"bytes before the first start code are dropped", cat({{0x09, 0xF0}, kSc3, kIdr}), 100,
         cat({{0, 0, 0, 6}, kIdr})},
        {"extra zeros stay with the unit before", cat({kSc3, kSps, {0}, kSc4, kIdr}), 100,
         cat({{0, 0, 0, 7}, kSps, {0}, {0, 0, 0, 6}, kIdr})},
        {"a three-byte code in the last three bytes is not searched", cat({kSc3, kIdr, kSc3}), 100,
         cat({{0, 0, 0, 9}, kIdr, kSc3})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(convert(c.src, c.capacity), c.want) << c.name;

    const Bytes src = cat({kSc3, kIdr});
    uint8_t dst[4];
    EXPECT_EQ(CAvcConvert::annexBToMp4(src.data(), uint32_t(src.size()), nullptr, 100), 0xFFFFFFFFu);
    EXPECT_EQ(CAvcConvert::annexBToMp4(src.data(), uint32_t(src.size()), dst, 0), 0xFFFFFFFFu);
}

TEST(AvcConvert, ParameterSetsOfAFrame)
{
    const Bytes frame = cat({kSc4, kSps, kSc4, kPps, kSc3, kIdr});
    uint8_t out[256];
    ASSERT_EQ(CAvcConvert::getSps(frame.data(), uint32_t(frame.size()), out, sizeof out), kSps.size());
    EXPECT_EQ(Bytes(out, out + kSps.size()), kSps);
    ASSERT_EQ(CAvcConvert::getPps(frame.data(), uint32_t(frame.size()), out, sizeof out), kPps.size());
    EXPECT_EQ(Bytes(out, out + kPps.size()), kPps);
    // Without a start code no unit is found. That is 0, not the failure value, which is kept for a
    // null or zero-sized destination.
    EXPECT_EQ(CAvcConvert::getSps(kIdr.data(), uint32_t(kIdr.size()), out, sizeof out), 0u);
    EXPECT_EQ(CAvcConvert::getSps(frame.data(), 3, out, sizeof out), 0u);
    EXPECT_EQ(CAvcConvert::getSps(frame.data(), uint32_t(frame.size()), nullptr, 256), 0xFFFFFFFFu);
    EXPECT_EQ(CAvcConvert::getPps(frame.data(), uint32_t(frame.size()), out, 0), 0xFFFFFFFFu);

    // A 300-byte SPS does not fit 256 bytes; a later one that would is not considered.
    Bytes longSps(300, 0x11);
    // 0x67 marks the unit as an SPS, and the 0x11 filling can't imitate a start code.
    longSps[0] = 0x67;
    const Bytes two = cat({kSc4, longSps, kSc4, kSps, kSc3, kIdr});
    EXPECT_EQ(CAvcConvert::getSps(two.data(), uint32_t(two.size()), out, 256), 0u);
    EXPECT_EQ(CAvcConvert::getPps(two.data(), uint32_t(two.size()), out, 256), 0u);
}
