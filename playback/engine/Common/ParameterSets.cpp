#include "Common/ParameterSets.h"

#include <algorithm>

namespace Vidrel {

namespace {

// Where the next start code 00 00 01 begins, at or after `from`; n when there is none.
uint32_t startCodeAt(const uint8_t* d, uint32_t n, uint32_t from)
{
    for (uint32_t at = from; at + 3 <= n; ++at)
        if (d[at + 2] <= 1 && d[at] == 0 && d[at + 1] == 0 && d[at + 2] == 1)
            return at;
    return n;
}

// The unit kinds of a codec: its parameter sets, its access unit delimiter, its picture units.
struct Kinds
{
    int sets[3];
    int setCount;
    int delimiter;
    int firstPicture, lastPicture;
    bool isSet(int kind) const { return std::find(sets, sets + setCount, kind) != sets + setCount; }
    bool isPicture(int kind) const { return kind >= firstPicture && kind <= lastPicture; }
};

const Kinds kH264 = {{7, 8, 0}, 2, 9, 1, 5};
const Kinds kH265 = {{32, 33, 34}, 3, 35, 0, 31};

const uint32_t kLargestSet = 65536;

} // namespace

void CParameterSets::OnKeyFrame(int encodeType, const uint8_t** body, uint32_t* length)
{
    const int codec = encodeType == 2 || encodeType == 4 ? 1 : encodeType == 12 ? 2 : 0;
    const uint8_t* d = *body;
    const uint32_t n = *length;
    if (!codec || !d || startCodeAt(d, n, 0) > 1)
        return;
    const Kinds& kinds = codec == 1 ? kH264 : kH265;
    if (codec != m_codec)
    {
        m_kept.clear();
        m_codec = codec;
    }
    // The units in front of the first picture unit: the sets come there.
    std::vector<Unit> carried;
    uint64_t carriedKinds = 0;
    uint32_t insertAt = 0;
    bool picture = false;
    for (uint32_t code = startCodeAt(d, n, 0); code < n && !picture;)
    {
        const uint32_t unit = code + 3;
        code = startCodeAt(d, n, unit);
        if (unit >= n)
            break;
        const int kind = codec == 1 ? d[unit] & 0x1F : (d[unit] >> 1) & 0x3F;
        picture = kinds.isPicture(kind);
        if (kind == kinds.delimiter && unit <= 4)
            insertAt = code;
        else if (kinds.isSet(kind))
        {
            carriedKinds |= uint64_t(1) << kind;
            uint32_t end = code;
            while (end > unit && d[end - 1] == 0)
                --end;
            // Parameter sets are a few hundred bytes: a larger unit is not copied in front of
            // every later key frame.
            if (end - unit <= kLargestSet)
                carried.push_back(Unit{kind, std::vector<uint8_t>(d + unit, d + end)});
        }
    }
    if (!picture)
        return;
    const auto lacks = [&](const Unit& u) { return (carriedKinds >> u.kind & 1) == 0; };
    m_kept.erase(std::remove_if(m_kept.begin(), m_kept.end(), [&](const Unit& u) { return !lacks(u); }), m_kept.end());
    const bool complete = m_kept.empty();
    m_kept.insert(m_kept.end(), carried.begin(), carried.end());
    if (complete)
        return;
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    m_completed.assign(d, d + insertAt);
    for (const Unit& u : m_kept)
        if (lacks(u))
        {
            m_completed.insert(m_completed.end(), kStartCode, kStartCode + 4);
            m_completed.insert(m_completed.end(), u.bytes.begin(), u.bytes.end());
        }
    m_completed.insert(m_completed.end(), d + insertAt, d + n);
    *body = m_completed.data();
    *length = uint32_t(m_completed.size());
}

} // namespace Vidrel
