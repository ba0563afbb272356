// Intelligent-video metadata blocks built byte by byte.
#include "StreamParser/SPIvs.h"
#include "StreamParser/StreamParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Feeds hand-built metadata blocks to SP_ParseIVS and checks the result code, the callbacks and
// the bytes of the records they receive. The builders write blocks in little-endian order, parse
// hands a block over with type 0 or 1 for track objects or 2 for segments, and collect copies what
// a callback gets into a vector of Call. The tests then read those copies at fixed record offsets
// through at16 and at32. The vector keeps growing over several parses, so a test clears it before
// counting calls again.
typedef std::vector<uint8_t> Bytes;

struct Call
{
    int kind;
    Bytes records;
    // Kept apart from records, because an empty vector alone would not tell a null pointer from a
    // length of zero.
    bool null;
};

// The user pointer must be the vector of Call that parse was given. The records are copied here so
// that the tests can look at them after SP_ParseIVS has returned.
void collect(int kind, const void* records, int length, void* user)
{
    auto* calls = static_cast<std::vector<Call>*>(user);
    Call c{kind, {}, records == nullptr};
    if (records && length > 0)
        c.records.assign(static_cast<const uint8_t*>(records), static_cast<const uint8_t*>(records) + length);
    calls->push_back(c);
}

void le16(Bytes& b, uint16_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
void le32(Bytes& b, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        b.push_back(uint8_t(v >> (8 * k)));
}
// The top byte is widened to uint32_t before the shift, since as an int a byte of 0x80 or more
// would be shifted into the sign bit.
int32_t at32(const Bytes& b, size_t o) { return int32_t(b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (uint32_t(b[o + 3]) << 24)); }
// The cast to int16_t brings the sign back: bytes FF FF read as -1, which the check for a missing
// extension relies on.
int16_t at16(const Bytes& b, size_t o) { return int16_t(b[o] | (b[o + 1] << 8)); }

// Builds a 12-byte header, then extra words of 4 bytes, then 8 bytes for each point. An object
// with 12 points and 1 extra word takes 12 + 4 + 96 = 112 bytes. Value j of point p is p * 10 + j,
// so a value read back names its place.
Bytes trackObject(uint32_t id, uint8_t state, uint8_t points, uint8_t extra, uint8_t b6 = 0, uint8_t b10 = 0, uint8_t b11 = 0)
{
    Bytes o;
    le32(o, id);
    o.insert(o.end(), {state, points, b6, extra, 0, 0, b10, b11});
    // Filler between header and points. A parser that did not step over one such word would read
    // 82 instead of 90 as the first value of the tenth point.
    for (int k = 0; k < extra; ++k)
        le32(o, 0xDEADBEEF);
    for (int p = 0; p < points; ++p)
        for (int j = 0; j < 4; ++j)
            le16(o, uint16_t(p * 10 + j));
    return o;
}

int parse(const Bytes& b, int type, std::vector<Call>* calls)
{
    return SP_ParseIVS(b.data(), int(b.size()), type, collect, calls);
}

TEST(Ivs, TrackType0KeepsTenPointsAndStepsOverTheRest)
{
    // Byte 2 is the number of objects that follow.
    Bytes b = {1, 0, 2, 0};
    Bytes o1 = trackObject(7, 3, 12, 1), o2 = trackObject(8, 1, 2, 0);
    b.insert(b.end(), o1.begin(), o1.end());
    b.insert(b.end(), o2.begin(), o2.end());
    std::vector<Call> calls;
    ASSERT_EQ(0, parse(b, 0, &calls));
    ASSERT_EQ(1u, calls.size());
    // A record takes 92 bytes: the id at 0, the valid flag at 4, ten points of 8 bytes from 8 on,
    // and the point count at 88.
    ASSERT_EQ(2u * 92, calls[0].records.size());
    const Bytes& r = calls[0].records;
    EXPECT_EQ(7, at32(r, 0));
    EXPECT_EQ(0, at32(r, 4)); // state 3: not valid
    EXPECT_EQ(90, at16(r, 8 + 9 * 8)); // the tenth point
    // The count stays the announced 12 although only ten points fit, so it must not be used as a
    // bound for the stored points.
    EXPECT_EQ(12, at32(r, 88));
    // The second id comes out right only if the two surplus points of the first object were
    // stepped over.
    EXPECT_EQ(8, at32(r, 92));
    EXPECT_EQ(1, at32(r, 96));
    EXPECT_EQ(2, at32(r, 92 + 88));

    Bytes v2 = b;
    v2[0] = 2;
    EXPECT_EQ(15, parse(v2, 0, &calls));
    // Three bytes off the end leave the last point of the second object incomplete.
    Bytes cut(b.begin(), b.end() - 3);
    EXPECT_EQ(9, parse(cut, 0, &calls));
}

TEST(Ivs, TrackType1ExtensionsReachOnlyTheirObject)
{
    Bytes b = {2, 0, 2, 0x5A};
    Bytes o1 = trackObject(11, 1, 1, 0, 6, 10, 11), o2 = trackObject(12, 4, 0, 0);
    b.insert(b.end(), o1.begin(), o1.end());
    b.insert(b.end(), o2.begin(), o2.end());
    // One extension names the first object, the other an id that no object has.
    for (uint32_t id : {11u, 99u})
    {
        Bytes seg;
        // The extension's size counts this field as well: 2 + 4 + 6 + 2 + 10 + 4 = 28.
        le16(seg, 28);
        le32(seg, id);
        for (int k = 0; k < 3; ++k)
            le16(seg, uint16_t(100 + k));
        seg.insert(seg.end(), {0x21, 0x22});
        for (int k = 0; k < 5; ++k)
            le16(seg, uint16_t(200 + k));
        le32(seg, 0x12345678);
        b.insert(b.end(), seg.begin(), seg.end());
    }
    std::vector<Call> calls;
    ASSERT_EQ(0, parse(b, 1, &calls));
    ASSERT_EQ(1u, calls.size());
    const Bytes& r = calls[0].records;
    // Type 1 records take 232 bytes, so offsets of the second object are written as 232 plus the
    // field.
    ASSERT_EQ(2u * 232, r.size());
    EXPECT_EQ(10, at32(r, 0));
    EXPECT_EQ(11, at32(r, 4));
    EXPECT_EQ(1, at32(r, 8));
    EXPECT_EQ(1, at32(r, 92));
    // This is byte 3 of the block header, copied into the object's record.
    EXPECT_EQ(0x5A, r[104]);
    EXPECT_EQ(6, r[105]);
    EXPECT_EQ(11, r[106]);
    // The extension lies here without its id: the size at 108 is followed directly by the first
    // value at 110.
    EXPECT_EQ(28, at16(r, 108));
    EXPECT_EQ(100, at16(r, 110));
    EXPECT_EQ(0x22, r[117]);
    EXPECT_EQ(204, at16(r, 126));
    EXPECT_EQ(0x12345678, at32(r, 128));
    // The second object has no extension (the one for id 99 matches nothing).
    EXPECT_EQ(0, at32(r, 232 + 8));
    EXPECT_EQ(1, at32(r, 232 + 100));
    EXPECT_EQ(0, at16(r, 232 + 108));
    EXPECT_EQ(-1, at16(r, 232 + 110));

    // No objects follow the header, yet the result is 16 and not the 9 of a cut block: the count
    // is checked before the objects are read.
    Bytes many = {1, 0, 201, 0};
    EXPECT_EQ(16, parse(many, 1, &calls));
    EXPECT_EQ(18, parse(Bytes{1, 0}, 1, &calls));
}

// A common-object segment with one group of one object of the given kind and attribute bytes.
Bytes commonSegment(uint8_t kind, const Bytes& attribute)
{
    // Bytes 2 and 3 hold the object's whole length and are filled in once the attribute has been
    // appended.
    Bytes obj = {kind, 0, 0, 0};
    le32(obj, 4242);
    // Kinds 2 and 5 carry 12 more fixed bytes before their attributes: four 16-bit values and four
    // single bytes.
    if (kind == 2 || kind == 5)
    {
        for (int k = 0; k < 4; ++k)
            le16(obj, uint16_t(10 * (k + 1)));
        obj.insert(obj.end(), {7, 8, 0, 0});
    }
    obj.insert(obj.end(), attribute.begin(), attribute.end());
    obj[2] = uint8_t(obj.size()), obj[3] = uint8_t(obj.size() >> 8);
    // Byte 4 is the number of groups. With the 20 bytes below, the fixed part is 32 bytes long;
    // the group's own 8 bytes put the object at offset 40.
    Bytes seg = {0x40, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    for (int k = 0; k < 20; ++k)
        seg.push_back(uint8_t(k));
    le32(seg, 77);
    seg.insert(seg.end(), {1, 0, 0, 0});
    seg.insert(seg.end(), obj.begin(), obj.end());
    seg[2] = uint8_t(seg.size()), seg[3] = uint8_t(seg.size() >> 8);
    return seg;
}

// Four bytes, then 12 for each colour: four 16-bit values and a 32-bit value of 0xC0 + k.
Bytes colours(uint8_t count)
{
    Bytes a = {0x85, 0, 3, count};
    for (int k = 0; k < count; ++k)
    {
        for (int j = 0; j < 4; ++j)
            le16(a, uint16_t(k + j));
        le32(a, 0xC0 + uint32_t(k));
    }
    return a;
}

// The fixed part is 2 + 26 + 4 = 32 bytes, with the count at offset 28, followed by one 32-bit
// value for each entry.
Bytes face(uint8_t count)
{
    Bytes a = {0x89, 0};
    for (int k = 0; k < 13; ++k)
        le16(a, uint16_t(k + 1));
    a.insert(a.end(), {count, 0, 0, 0});
    for (int k = 0; k < count; ++k)
        le32(a, uint32_t(k));
    return a;
}

// A kind-13 object's raw data stay in the caller's block; the record points at them.
TEST(Ivs, RawDataObjectPointsIntoTheCallersBlock)
{
    const Bytes raw = {0xDE, 0xAD, 0xBE, 0xEF, 0x42};
    Bytes fields = {9, 0, 0, 0}; // value, 3 reserved bytes
    fields.insert(fields.end(), raw.begin(), raw.end());
    // The block has to stay alive and unmoved while the record's pointer is in use. As parse takes
    // it by reference, the pointer can be compared with block.data().
    const Bytes block = commonSegment(13, fields);
    std::vector<Call> calls;
    ASSERT_EQ(0, parse(block, 2, &calls));
    ASSERT_EQ(1u, calls.size());
    const Bytes& r = calls[0].records;
    ASSERT_EQ(SP_IVS_COMMON_SIZE, r.size());
    EXPECT_EQ(13, r[48]);
    EXPECT_EQ(9, r[56]);
    const uint8_t* p = nullptr;
    // The record is held as plain bytes, so the pointer is copied out instead of being read
    // through a cast.
    std::memcpy(&p, r.data() + SP_IVS_COMMON_RAW_DATA, sizeof p);
    const long at = std::search(block.begin(), block.end(), raw.begin(), raw.end()) - block.begin();
    EXPECT_EQ(block.data() + at, p);
    EXPECT_EQ(0, at32(r, SP_IVS_COMMON_ATTRIBUTES)); // no attribute read
    // Shorter than its fixed fields: malformed.
    EXPECT_EQ(9, parse(commonSegment(13, Bytes{9, 0}), 2, &calls));
}

TEST(Ivs, CommonObjectsAndTheirAttributeLimits)
{
    std::vector<Call> calls;
    ASSERT_EQ(0, parse(commonSegment(2, colours(2)), 2, &calls));
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(0x40, calls[0].kind);
    const Bytes& r = calls[0].records;
    ASSERT_EQ(SP_IVS_COMMON_SIZE, r.size());
    EXPECT_EQ(0x40, r[0]);
    EXPECT_EQ(1, r[1]);
    EXPECT_EQ(19, r[21]);
    EXPECT_EQ(77, at32(r, 32));
    EXPECT_EQ(4242, at32(r, 36));
    EXPECT_EQ(40, at16(r, 46));
    EXPECT_EQ(2, r[48]);
    EXPECT_EQ(7, r[49]);
    // Attribute 0x85 sets bit 5 of the mask at the start of the attributes.
    EXPECT_EQ(1 << 5, at32(r, SP_IVS_COMMON_ATTRIBUTES));
    EXPECT_EQ(3, r[SP_IVS_COMMON_ATTRIBUTES + 964]);
    EXPECT_EQ(2, r[SP_IVS_COMMON_ATTRIBUTES + 965]);
    // Colours start at 968 and take 12 bytes each, so the second one's 32-bit value is at 968 + 12
    // + 8 and holds 0xC0 + 1.
    EXPECT_EQ(0xC1, at32(r, SP_IVS_COMMON_ATTRIBUTES + 968 + 12 + 8));

    // The reference r points into the vector and must not be used after this.
    calls.clear();
    // 56 entries are accepted and 57, in the table below, are refused, which pins the limit from
    // both sides.
    ASSERT_EQ(0, parse(commonSegment(7, face(56)), 2, &calls));
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(56, calls[0].records[SP_IVS_COMMON_ATTRIBUTES + 1412]);
    EXPECT_EQ(55, at32(calls[0].records, SP_IVS_COMMON_ATTRIBUTES + 1440 + 55 * 4));

    struct Bad
    {
        Bytes block;
        int type;
        int result;
    };
    // The segment ends after its 32 fixed bytes although byte 4 still announces a group. That
    // gives result 6 and one call with null records, unlike the refused blocks, which give no
    // call.
    Bytes thirtyTwo = commonSegment(2, colours(0));
    thirtyTwo.resize(32);
    thirtyTwo[2] = 32, thirtyTwo[3] = 0;
    const Bad bad[] = {{commonSegment(2, colours(22)), 2, 9},
                       {commonSegment(7, face(57)), 2, 9},
                       {commonSegment(7, Bytes{0x7F, 0, 0, 0}), 2, 9},
                       {Bytes{0x10, 0, 8, 0, 1, 2, 3, 4}, 2, 18},
                       {Bytes{1, 0, 0, 0}, 3, 17}};
    for (const Bad& c : bad)
    {
        calls.clear();
        EXPECT_EQ(c.result, parse(c.block, c.type, &calls));
        EXPECT_TRUE(calls.empty());
    }
    calls.clear();
    EXPECT_EQ(6, parse(thirtyTwo, 2, &calls));
    ASSERT_EQ(1u, calls.size());
    EXPECT_TRUE(calls[0].null);
    EXPECT_EQ(6, SP_ParseIVS(nullptr, 4, 0, collect, &calls));
}

// The last segment of a block may announce more than the block holds: what is there is read.
TEST(Ivs, CommonSegmentLongerThanTheBlock)
{
    Bytes longer = commonSegment(2, colours(2));
    // The true length is 40 + 48 = 88 bytes, so the segment now announces 188.
    const uint16_t len = uint16_t(longer[2] | (longer[3] << 8));
    longer[2] = uint8_t(len + 100), longer[3] = uint8_t((len + 100) >> 8);
    Bytes cut = longer;
    // The object's own length of 48 now runs past the end of the 84 bytes left, and unlike the
    // segment's length that is not forgiven.
    cut.resize(cut.size() - 4); // the object's last bytes are missing
    struct Case
    {
        const char* name;
        Bytes block;
        int result;
        size_t calls;
    } cases[] = {{"whole objects", longer, 0, 1}, {"object cut short", cut, 9, 0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<Call> calls;
        EXPECT_EQ(c.result, parse(c.block, 2, &calls));
        ASSERT_EQ(c.calls, calls.size());
        if (c.calls)
        {
            EXPECT_EQ(4242, at32(calls[0].records, 36));
        }
    }
}

TEST(Ivs, A1TracksAreCopiedObjectByObject)
{
    // The length 48 covers the two objects of 24 bytes but not this 8-byte header.
    Bytes seg = {0xA1, 0, 48, 0, 2, 24, 0, 0};
    for (int k = 0; k < 2; ++k)
    {
        Bytes o = {uint8_t(1 + k), uint8_t(2 + k), 9, 9};
        for (int j = 0; j < 4; ++j)
            le16(o, uint16_t(100 * k + j));
        for (int j = 0; j < 3; ++j)
            le32(o, uint32_t(1000 * k + j));
        seg.insert(seg.end(), o.begin(), o.end());
    }
    std::vector<Call> calls;
    ASSERT_EQ(0, parse(seg, 2, &calls));
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(0xA1, calls[0].kind);
    const Bytes& r = calls[0].records;
    ASSERT_EQ(48u, r.size());
    EXPECT_EQ(2, r[24]);
    // Bytes 2 and 3 of the source objects are 9, but byte 2 of the record is zero: it is not a
    // plain copy of the object.
    EXPECT_EQ(0, r[26]);
    EXPECT_EQ(103, at16(r, 24 + 10));
    EXPECT_EQ(1002, at32(r, 24 + 20));
    seg[2] = 40; // length disagrees with the objects
    EXPECT_EQ(18, parse(seg, 2, &calls));
}

// Segments behind an A1 segment start after its objects, whatever bytes those end with.
TEST(Ivs, A1SegmentsAmongOtherSegments)
{
    // The length must fit one byte here, so at most ten objects can be built.
    auto a1 = [](int objects, uint32_t lastWord) {
        Bytes seg = {0xA1, 0, uint8_t(24 * objects), 0, uint8_t(objects), 24, 0, 0};
        for (int k = 0; k < objects; ++k)
        {
            Bytes o = {uint8_t(7 + k), 1, 0, 0};
            for (int j = 0; j < 4; ++j)
                le16(o, uint16_t(j));
            // The last word is written twice to fill the final 8 bytes. With one object the
            // segment is 32 bytes long; a walk that took the length 24 for the whole segment would
            // land on these bytes and read them as the next header.
            le32(o, 11), le32(o, lastWord), le32(o, lastWord);
            seg.insert(seg.end(), o.begin(), o.end());
        }
        return seg;
    };
    Bytes emptyCommon(36, 0);
    emptyCommon[0] = 0x40, emptyCommon[2] = 36; // no groups
    struct Case
    {
        const char* name;
        Bytes block;
        int result;
        std::vector<int> kinds; // 0 for an empty call
    } cases[] = {
        {"empty A1", a1(0, 0), 0, {0}},
        {"objects ending in bytes that read as a long segment", a1(1, 0xFFFFFFFE), 0, {0xA1}},
        {"objects ending in bytes that read as a track segment", a1(2, 0x00200005), 0, {0xA1}},
        {"A1 then common objects", [&] { Bytes b = a1(1, 0xFFFFFFFE); b.insert(b.end(), emptyCommon.begin(), emptyCommon.end()); return b; }(), 0, {0xA1, 0}},
        {"common objects then A1", [&] { Bytes b = emptyCommon; Bytes t = a1(2, 5); b.insert(b.end(), t.begin(), t.end()); return b; }(), 0, {0, 0xA1}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<Call> calls;
        EXPECT_EQ(c.result, parse(c.block, 2, &calls));
        ASSERT_EQ(c.kinds.size(), calls.size());
        for (size_t k = 0; k < calls.size(); ++k)
        {
            // A segment without objects still makes a call, with null records, so the calls match
            // the segments one to one.
            EXPECT_EQ(c.kinds[k] == 0, calls[k].null) << k;
            if (c.kinds[k] == 0xA1)
            {
                EXPECT_EQ(0xA1, calls[k].kind);
                ASSERT_EQ(0u, calls[k].records.size() % 24);
                EXPECT_EQ(7, calls[k].records[0]);
            }
        }
    }
}

} // namespace
