/*
 * Decodes little-endian binary blocks in one of three layouts and hands the results to a callback
 * as zero-filled, fixed-size records. SP_ParseIVS checks the arguments and picks the parser. The
 * parsers for types 0 and 1 decode the whole input before one callback, so malformed input gives
 * an error and no records. parseType2 walks a chain of segments through parseA1 and parseCommon,
 * which report as they go, so an error can follow callbacks that already ran. Records live in a
 * local vector and are freed after the callback returns, so a receiver must copy what it keeps.
 */
#include "StreamParser/SPIvs.h"
#include "StreamParser/Utils.h"

#include "StreamParser/SPLog.h"
#include "StreamParser/StreamParser.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Bounded little-endian reader over [begin, end).
struct Reader
{
    // Points to the start of the whole input, not of the range: `at` and `end` are absolute
    // offsets, so a nested Reader over the same data can hand positions back to its parent.
    const uint8_t* p;
    size_t at;
    size_t end;
    // Sticky: once a read fails, later reads return 0 and leave `at` alone. Callers can therefore
    // read a run of fields and test this once at the end.
    bool ok = true;

    bool need(size_t n)
    {
        if (!ok || at + n > end)
            ok = false;
        return ok;
    }
    uint8_t u8()
    {
        if (!need(1))
            return 0;
        return p[at++];
    }
    uint16_t u16()
    {
        if (!need(2))
            return 0;
        const uint16_t v = static_cast<uint16_t>(p[at] | (p[at + 1] << 8));
        at += 2;
        return v;
    }
    uint32_t u32()
    {
        if (!need(4))
            return 0;
        const uint32_t v = uint32_t(p[at]) | (uint32_t(p[at + 1]) << 8) | (uint32_t(p[at + 2]) << 16) |
                           (uint32_t(p[at + 3]) << 24);
        at += 4;
        return v;
    }
    void skip(size_t n)
    {
        if (need(n))
            at += n;
    }
};

// Writes byte by byte, so the record is little-endian on any host and the offset needs no
// alignment. There is no bounds check: the caller must keep off + 2 within the record.
void put16(uint8_t* r, size_t off, uint16_t v)
{
    r[off] = static_cast<uint8_t>(v);
    r[off + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* r, size_t off, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        r[off + k] = static_cast<uint8_t>(v >> (8 * k));
}

// Record sizes in bytes. A type 0 record is 8 bytes of id and state, 10 points of 8 bytes and a
// 4-byte point count: 8 + 80 + 4 = 92.
const size_t kType0 = 92, kType1 = 232, kA1 = 24, kCommon = SP_IVS_COMMON_SIZE;

// Input is a 4-byte header, then for each object 12 fixed bytes, `extra` 4-byte words that are
// skipped, and `points` entries of 8 bytes. An object with extra 1 and points 2 takes 12 + 4 + 16
// = 32 bytes.
int parseType0(const uint8_t* d, size_t n, SP_IvsCallback cb, void* user)
{
    Reader r{d, 0, n};
    const uint16_t version = r.u16();
    const uint8_t count = r.u8();
    r.skip(1);
    if (!r.ok)
        return SP_ERR_IVS_MALFORMED;
    if (version != 1)
        return SP_ERR_FORMAT_UNKNOWN;
    // No objects is a valid result: the callback still runs, with a null pointer and size 0.
    if (count == 0)
    {
        cb(0, nullptr, 0, user);
        return SP_OK;
    }
    Bytes out(kType0 * count, 0);
    for (int k = 0; k < count; ++k)
    {
        uint8_t* rec = out.data() + kType0 * k;
        const uint32_t id = r.u32();
        const uint8_t state = r.u8();
        const uint8_t points = r.u8();
        r.skip(1);
        const uint8_t extra = r.u8();
        r.skip(4);
        r.skip(size_t(extra) * 4);
        put32(rec, 0, id);
        put32(rec, 4, state == 3 ? 0 : 1);
        for (int i = 0; i < points; ++i)
            for (int j = 0; j < 4; ++j)
            {
                // Read every point, even those past the tenth that are not stored, because the
                // next object starts after the last one. The tenth point ends at byte 88, right
                // where the point count begins.
                const uint16_t v = r.u16();
                if (i < 10)
                    put16(rec, 8 + size_t(i) * 8 + size_t(j) * 2, v);
            }
        put32(rec, 88, points);
        // Tested once per object; a short input drops the objects already decoded, since the
        // callback has not run yet.
        if (!r.ok)
            return SP_ERR_IVS_MALFORMED;
    }
    cb(0, out.data(), static_cast<int>(out.size()), user);
    return SP_OK;
}

// Same scheme as parseType0 with a larger record. Version 2 input also carries trailing segments
// that are matched to the objects by id.
int parseType1(const uint8_t* d, size_t n, SP_IvsCallback cb, void* user)
{
    // This guarantees the four header bytes, which is why `r.ok` is not tested after reading them.
    if (n < 4)
    {
        SP_LOGE("[ParseIVSTrackEx] data is not enough! %d\n", static_cast<int>(n));
        return SP_ERR_IVS_SHORT;
    }
    Reader r{d, 0, n};
    const uint16_t version = r.u16();
    const uint8_t count = r.u8();
    const uint8_t flag = r.u8();
    if (version != 1 && version != 2)
        return SP_ERR_FORMAT_UNKNOWN;
    if (count > 200)
        return SP_ERR_IVS_TOO_MANY;
    if (count == 0)
    {
        cb(1, nullptr, 0, user);
        return SP_OK;
    }
    Bytes out(kType1 * count, 0);
    for (int k = 0; k < count; ++k)
    {
        uint8_t* rec = out.data() + kType1 * k;
        const uint32_t id = r.u32();
        const uint8_t state = r.u8();
        const uint8_t points = r.u8();
        const uint8_t b6 = r.u8();
        const uint8_t extra = r.u8();
        r.skip(2);
        const uint8_t b10 = r.u8();
        const uint8_t b11 = r.u8();
        r.skip(size_t(extra) * 4);
        put32(rec, 0, b10);
        put32(rec, 4, id);
        put32(rec, 8, state < 3 ? 1 : 0);
        for (int i = 0; i < points; ++i)
            for (int j = 0; j < 4; ++j)
            {
                const uint16_t v = r.u16();
                if (i < 10)
                    put16(rec, 12 + size_t(i) * 8 + size_t(j) * 2, v);
            }
        // Unlike the loop above, which consumes all points, this is capped at the number stored:
        // 14 points in the input give 10 here.
        put32(rec, 92, points > 10 ? 10 : points);
        put32(rec, 96, state);
        put32(rec, 100, static_cast<uint32_t>(k));
        rec[104] = flag;
        rec[105] = b6;
        rec[106] = b11;
        // Default for a record that no trailing segment matches, which includes every record of
        // version 1 input. A matching segment overwrites it below.
        put16(rec, 110, 0xFFFF);
        if (!r.ok)
            return SP_ERR_IVS_MALFORMED;
    }
    if (version == 2)
    {
        // `r.at` cannot pass n here, because every object was read successfully and each step
        // below stays within n, so the unsigned subtraction does not wrap.
        while (n - r.at > 2)
        {
            const size_t seg = r.at;
            Reader s{d, seg, n};
            const uint16_t len = s.u16();
            // A bad length ends the walk quietly, and the records are still delivered with SP_OK.
            // The minimum of 28 covers the last copy below, which reads segment bytes 24 to 27.
            if (len == 0 || seg + len > n || len < 28)
                break;
            const uint32_t id = s.u32();
            for (int k = 0; k < count; ++k)
            {
                uint8_t* rec = out.data() + kType1 * k;
                // The id was stored little-endian at offset 4, so it can be compared directly with
                // the raw segment bytes. The loop goes on after a match: records sharing an id all
                // get the data, and a later segment with the same id replaces an earlier one.
                if (std::memcmp(rec + 4, d + seg + 2, 4) != 0)
                    continue;
                (void)id;
                put16(rec, 108, len);
                // The four copies shift by a constant 104: segment bytes 6 to 27 land at record
                // bytes 110 to 131, still little-endian.
                std::memcpy(rec + 110, d + seg + 6, 6);  // i16 at 6, 8, 10
                std::memcpy(rec + 116, d + seg + 12, 2); // u8 at 12, 13
                std::memcpy(rec + 118, d + seg + 14, 10); // i16 at 14..22
                std::memcpy(rec + 128, d + seg + 24, 4); // i32 at 24
            }
            // Steps by the announced length, so bytes past the 28 used here are skipped.
            r.at = seg + len;
        }
    }
    cb(1, out.data(), static_cast<int>(out.size()), user);
    return SP_OK;
}

uint16_t get16(const uint8_t* a, size_t off) { return ::Orvex::StreamParser::readLE16(a + off); }
uint32_t get32(const uint8_t* a, size_t off) { return ::Orvex::StreamParser::readLE32(a + off); }

// The values of one attribute as stored, for the debug log (plate text and feature values left out).
void logAttribute(uint8_t type, const uint8_t* a)
{
    // Reads back from the filled block, so these offsets must stay in step with the ones
    // readAttribute writes.
    switch (type)
    {
    case 0x80:
        SP_LOGD("[ParseAttribute] vehicle: colorVailed %u, carModel %u, brand %u, color 0x%x, subbrand %u, year %u\n",
                a[4], a[5], get16(a, 6), get32(a, 8), get16(a, 12), get16(a, 14));
        break;
    case 0x81:
        SP_LOGD("[ParseAttribute] occupants: main {%u,%u,%u,%u}, co {%u,%u,%u,%u}, mainSafetyBelt %u, coSafetyBelt %u\n",
                get16(a, 68), get16(a, 70), get16(a, 72), get16(a, 74), get16(a, 76), get16(a, 78), get16(a, 80),
                get16(a, 82), a[84], a[85]);
        break;
    case 0x82: SP_LOGD("[ParseAttribute] plate text: plateEncode %u, plateInfoLen %u\n", a[132], a[133]); break;
    case 0x83:
        SP_LOGD("[ParseAttribute] plate: colorVailed %u, color 0x%x, plateType %u, plateWidth %u\n", a[388], get32(a, 392),
                get16(a, 400), get16(a, 402));
        break;
    case 0x84:
        SP_LOGD("[ParseAttribute] region: operatorType %u, pointCount %u, fatherCount %u\n", a[452], a[453], a[454]);
        break;
    case 0x85: SP_LOGD("[ParseAttribute] colours: colorSpace %u, mainColorCount %u\n", a[964], a[965]); break;
    case 0x86:
        SP_LOGD("[ParseAttribute] speed: speedType %u, speed %u, speedX %u, speedY %u\n", a[1220], get16(a, 1222),
                get16(a, 1224), get16(a, 1226));
        break;
    case 0x87:
        SP_LOGD("[ParseAttribute] track point: speedType %u, {%u,%u,%u,%u}\n", a[1284], get16(a, 1288), get16(a, 1290),
                get16(a, 1292), get16(a, 1294));
        break;
    case 0x88:
        SP_LOGD("[ParseAttribute] person: age %u, sex %u, face %u, glass %u\n", a[1348], a[1349], a[1350], a[1351]);
        break;
    case 0x89:
        SP_LOGD("[ParseAttribute] face: yaw %u, roll %u, pitch %u, posCount %u\n", get16(a, 1414), get16(a, 1416),
                get16(a, 1418), a[1412]);
        break;
    default: break;
    }
}

// One attribute record into the 1668-byte attribute block.
int readAttribute(Reader& r, uint8_t* a)
{
    // Each type fills its own region of the block, and the count limits below keep each list
    // inside its region. The caller passes a zeroed block, so fields not written stay 0.
    const uint8_t type = r.u8();
    if (!r.ok)
        return SP_ERR_IVS_MALFORMED;
    // Also keeps the shift in the mask update at the end between 0 and 9.
    if (type < 0x80 || type > 0x89)
        return SP_ERR_IVS_MALFORMED;
    switch (type)
    {
    case 0x80:
        r.skip(1);
        a[4] = r.u8();
        a[5] = r.u8();
        put16(a, 6, r.u16());
        put32(a, 8, r.u32());
        put16(a, 12, r.u16());
        put16(a, 14, r.u16());
        r.skip(2);
        break;
    case 0x81:
    {
        r.skip(1);
        for (int i = 0; i < 4; ++i)
            put16(a, 68 + size_t(i) * 2, r.u16());
        for (int i = 0; i < 4; ++i)
            put16(a, 76 + size_t(i) * 2, r.u16());
        r.skip(1);
        const uint8_t bits = r.u8();
        // Two 2-bit values share one byte: 0x06 gives 1 here and 2 in a[85].
        a[84] = (bits >> 2) & 3;
        a[85] = bits & 3;
        break;
    }
    case 0x82:
    {
        r.skip(1);
        a[132] = r.u8();
        const uint8_t len = r.u8();
        a[133] = len;
        // The text is padded to a multiple of 4 in the input: a length of 5 occupies 8 bytes.
        const size_t padded = (size_t(len) + 3) / 4 * 4;
        if (!r.need(padded))
            return SP_ERR_IVS_MALFORMED;
        // The text area runs from 136 to 387, exactly 252 bytes. Longer text is stepped over and
        // not copied.
        if (len <= 252)
            std::memcpy(a + 136, r.p + r.at, len);
        r.at += padded;
        break;
    }
    case 0x83:
        r.skip(1);
        a[388] = r.u8();
        put32(a, 392, r.u32());
        // The raw copy bypasses the Reader's own checks, so it needs this test. The comma keeps
        // the copy and the advance under the same condition.
        if (r.need(4))
            std::memcpy(a + 396, r.p + r.at, 4), r.at += 4;
        put16(a, 400, r.u16());
        r.skip(1);
        put16(a, 402, r.u16());
        break;
    case 0x84:
    {
        r.skip(1);
        a[452] = r.u8();
        const uint8_t points = r.u8();
        const uint8_t fathers = r.u8();
        // 31 points of 8 bytes end at 704, before the list at 712. 63 values of 4 bytes end at
        // 964, where the next type's region starts.
        if (points > 31 || fathers > 63)
            return SP_ERR_IVS_MALFORMED;
        a[453] = points;
        a[454] = fathers;
        r.skip(3);
        for (int i = 0; i < points; ++i)
            for (int j = 0; j < 4; ++j)
                put16(a, 456 + size_t(i) * 8 + size_t(j) * 2, r.u16());
        for (int i = 0; i < fathers; ++i)
            put32(a, 712 + size_t(i) * 4, r.u32());
        break;
    }
    case 0x85:
    {
        r.skip(1);
        a[964] = r.u8();
        const uint8_t count = r.u8();
        // 21 entries of 12 bytes fill 968 to 1219, right up to the next region at 1220.
        if (count > 21)
            return SP_ERR_IVS_MALFORMED;
        a[965] = count;
        for (int i = 0; i < count; ++i)
        {
            for (int j = 0; j < 4; ++j)
                put16(a, 968 + size_t(i) * 12 + size_t(j) * 2, r.u16());
            put32(a, 968 + size_t(i) * 12 + 8, r.u32());
        }
        break;
    }
    case 0x86:
        r.skip(2);
        a[1220] = r.u8();
        put16(a, 1222, r.u16());
        put16(a, 1224, r.u16());
        put16(a, 1226, r.u16());
        r.skip(2);
        break;
    case 0x87:
        r.skip(2);
        a[1284] = r.u8();
        for (int j = 0; j < 4; ++j)
            put16(a, 1288 + size_t(j) * 2, r.u16());
        break;
    case 0x88:
        r.skip(1);
        a[1348] = r.u8();
        a[1349] = r.u8();
        a[1350] = r.u8();
        a[1351] = r.u8();
        r.skip(2);
        break;
    case 0x89:
    {
        r.skip(1);
        put16(a, 1414, r.u16());
        put16(a, 1416, r.u16());
        put16(a, 1418, r.u16());
        for (int i = 0; i < 10; ++i)
            put16(a, 1420 + size_t(i) * 2, r.u16());
        const uint8_t count = r.u8();
        // 56 values of 4 bytes end at 1664, inside the 1668-byte block.
        if (count > 56)
            return SP_ERR_IVS_MALFORMED;
        a[1412] = count;
        r.skip(3);
        for (int i = 0; i < count; ++i)
            put32(a, 1440 + size_t(i) * 4, r.u32());
        break;
    }
    default:
        break;
    }
    if (!r.ok)
        return SP_ERR_IVS_MALFORMED;
    // Bytes 0 to 3 are a mask of the attribute types present, set only once the attribute has been
    // read in full. Type 0x83 sets bit 3, value 0x8.
    put32(a, 0, uint32_t(a[0] | (a[1] << 8) | (a[2] << 16) | (uint32_t(a[3]) << 24)) | (1u << (type - 0x80)));
    logAttribute(type, a);
    return SP_OK;
}

// A segment announced longer than the data is read up to the data's end; a read beyond it gives 9.
int parseCommon(const uint8_t* d, size_t n, size_t segStart, size_t segLen, SP_IvsCallback cb, void* user)
{
    // The segment header alone takes 32 bytes, so a length up to that has no room for a group. The
    // caller then gets both an empty callback and an error code.
    if (segLen <= 32)
    {
        cb(0x40, nullptr, 0, user);
        return SP_ERR_ARGUMENT;
    }
    Reader r{d, segStart, std::min(segStart + segLen, n)};
    const uint8_t segType = r.u8();
    r.skip(3);
    const uint8_t groups = r.u8();
    r.skip(7);
    // These 20 header bytes, at offsets 12 to 31, are copied into every record. The pointer is
    // formed early but not read until the `r.ok` test below has passed.
    const uint8_t* block = d + segStart + 12;
    r.skip(20);
    if (!r.ok)
        return SP_ERR_IVS_MALFORMED;
    if (groups == 0)
    {
        cb(0x40, nullptr, 0, user);
        return SP_OK;
    }
    for (int g = 0; g < groups; ++g)
    {
        const uint32_t groupId = r.u32();
        const uint8_t objects = r.u8();
        r.skip(3);
        if (!r.ok)
            return SP_ERR_IVS_MALFORMED;
        // An empty group produces no callback, unlike a segment with no groups.
        if (objects == 0)
            continue;
        Bytes out;
        try
        {
            out.assign(kCommon * objects, 0);
        }
        catch (const std::bad_alloc&)
        {
            return SP_ERR_MEMORY;
        }
        for (int k = 0; k < objects; ++k)
        {
            uint8_t* rec = out.data() + kCommon * k;
            const uint8_t kind = r.u8();
            r.skip(1);
            // L includes the object's own 4-byte header: L = 20 means 16 bytes of body follow.
            const uint16_t L = r.u16();
            if (!r.ok || L < 4 || !r.need(size_t(L) - 4))
            {
                SP_LOGE("[ParseGroup] IVS format is error\n");
                return SP_ERR_IVS_MALFORMED;
            }
            // Confines the object's reads to its own body, so a wrong count inside it cannot run
            // into the next object.
            Reader o{d, r.at, r.at + L - 4};
            rec[0] = segType;
            rec[1] = groups;
            std::memcpy(rec + 2, block, 20);
            put32(rec, 32, groupId);
            rec[48] = kind;
            put32(rec, 36, o.u32());
            int rc = SP_OK;
            // These two kinds carry 12 more bytes before the attribute; kind 13 carries raw data
            // in place of an attribute, and other kinds go straight to one.
            if (kind == 2 || kind == 5)
            {
                for (int j = 0; j < 4; ++j)
                    put16(rec, 40 + size_t(j) * 2, o.u16());
                rec[49] = o.u8();
                rec[50] = o.u8();
                o.skip(2);
                rc = o.ok ? readAttribute(o, rec + SP_IVS_COMMON_ATTRIBUTES) : SP_ERR_IVS_MALFORMED;
            }
            else if (kind == 13)
            {
                rec[56] = o.u8();
                o.skip(3);
                // The body needs 8 bytes before the raw data: the 4 already read, one byte and 3
                // skipped. With the 4-byte header that makes 12.
                if (L < 12)
                    rc = SP_ERR_IVS_MALFORMED;
                else
                {
                    const uint8_t* raw = d + o.at; // inside the caller's block
                    // Stores the pointer itself, not the bytes, so it is valid only as long as the
                    // input passed to SP_ParseIVS.
                    std::memcpy(rec + SP_IVS_COMMON_RAW_DATA, &raw, sizeof raw);
                }
                if (!o.ok)
                    rc = SP_ERR_IVS_MALFORMED;
            }
            else
                rc = o.ok ? readAttribute(o, rec + SP_IVS_COMMON_ATTRIBUTES) : SP_ERR_IVS_MALFORMED;
            if (rc != SP_OK)
            {
                SP_LOGE("[ParseGroup] IVS format is error\n");
                return rc;
            }
            // Moves by the announced size, whatever `o` consumed, so unread bytes at the end of an
            // object are ignored.
            r.at += L - 4;
        }
        // One callback per group that has objects; groups already reported stand even if a later
        // one fails.
        cb(0x40, out.data(), static_cast<int>(out.size()), user);
    }
    return SP_OK;
}

// One A1 segment at `at`; *next is where the following segment starts (0 ends the walk).
int parseA1(const uint8_t* d, size_t n, size_t at, SP_IvsCallback cb, void* user, size_t* next)
{
    // Reading these bytes before the size test relies on parseType2, which calls this only with
    // more than 4 bytes left.
    const uint16_t len = static_cast<uint16_t>(d[at + 2] | (d[at + 3] << 8));
    if (n - at < 8)
        return SP_ERR_IVS_SHORT;
    const uint8_t count = d[at + 4];
    // The size of one object in the input. The segment length must equal count times this, so 3
    // objects of 24 bytes need a length of 72. It must be at least 24 because that many bytes of
    // each object are used.
    const uint8_t info = d[at + 5];
    if (count == 0)
    {
        // An empty segment is still reported; its length is then 0, which ends the walk.
        cb(0xA1, nullptr, 0, user);
        *next = len ? at + len : 0;
        return SP_OK;
    }
    // Objects sit 8 bytes into the segment; they must lie within the data too.
    if (size_t(count) * info == 0 || size_t(count) * info != len || info < 24 || at + 8 + size_t(count) * info > n)
    {
        SP_LOGE("ParseIVSTrackA1 object data is not enough! objCount = %d, objInfoLen = %d, dataLen = %d\n", count,
                info, static_cast<int>(len));
        return SP_ERR_IVS_SHORT;
    }
    Bytes out(kA1 * count, 0);
    for (int k = 0; k < count; ++k)
    {
        // Steps by the input's object size, so larger objects are accepted and their bytes past 24
        // ignored.
        const uint8_t* o = d + at + 8 + size_t(k) * info;
        uint8_t* rec = out.data() + kA1 * k;
        rec[0] = o[0];
        rec[1] = o[1];
        // Bytes 2 and 3 are not copied and stay 0 in the record.
        std::memcpy(rec + 4, o + 4, 8);
        std::memcpy(rec + 12, o + 12, 12);
    }
    cb(0xA1, out.data(), static_cast<int>(out.size()), user);
    // The length counts the objects alone: the next segment follows the last object.
    *next = at + 8 + size_t(len);
    return SP_OK;
}

int parseType2(const uint8_t* d, size_t n, SP_IvsCallback cb, void* user)
{
    size_t at = 0;
    // `at` can end up past n, since parseCommon accepts a segment announced longer than the data.
    // Testing at < n first keeps n - at from wrapping. A remainder of 4 bytes or fewer is ignored.
    while (at < n && n - at > 4)
    {
        const uint8_t type = d[at];
        const uint16_t len = static_cast<uint16_t>(d[at + 2] | (d[at + 3] << 8));
        // Must come before the zero-length test: an empty A1 segment has length 0 and still has to
        // be reported.
        if (type == 0xA1)
        {
            size_t next = 0;
            const int rc = parseA1(d, n, at, cb, user, &next);
            if (rc != SP_OK)
                return rc;
            if (next == 0)
                break;
            at = next;
            continue;
        }
        // Ends the walk with SP_OK; parseCommon would turn a zero length into an error.
        if (len == 0)
            break;
        if (type < 0x40)
        {
            SP_LOGE("ParseIVSTrackEx2 invailed segment type = {%d, %d}! \n", type, static_cast<int>(len));
            return SP_ERR_IVS_SHORT;
        }
        // Every remaining type from 0x40 up is read in this one layout and reported as 0x40; the
        // real type is in byte 0 of each record.
        const int rc = parseCommon(d, n, at, len, cb, user);
        if (rc != SP_OK)
            return rc;
        at += len;
    }
    return SP_OK;
}

} // namespace

// Runs synchronously: all callbacks happen before it returns, on the calling thread. An SP_OK
// result does not imply records, because empty input sections are reported with a null pointer.
extern "C" int SP_ParseIVS(const void* data, int length, int type, SP_IvsCallback callback, void* user)
{
    if (!data || length <= 0 || !callback)
    {
        SP_LOGE("[SP_ParseIVS] input param is invailed, %p, %d! \n", data, length);
        return SP_ERR_ARGUMENT;
    }
    const uint8_t* d = static_cast<const uint8_t*>(data);
    const size_t n = static_cast<size_t>(length);
    try
    {
        switch (type)
        {
        case 0: return parseType0(d, n, callback, user);
        case 1: return parseType1(d, n, callback, user);
        case 2: return parseType2(d, n, callback, user);
        default:
            SP_LOGE("[SP_ParseIVS] ivs parse type is invailed, %d! \n", type);
            return SP_ERR_IVS_TYPE;
        }
    }
    catch (const std::bad_alloc&)
    {
        // Turns a failed record allocation into an error code, so that this exception does not
        // cross the C interface.
        return SP_ERR_MEMORY;
    }
}
