/*
 * Supplies the two box searches shared by the parsers and the list of chunk offsets. findBox scans
 * byte by byte for a tag at any depth, while childBox goes from box to box and so matches only
 * direct children. CStcoBox hands its offsets out one at a time in file order.
 */
#include "MP4Boxes.h"

#include "StreamParser/SPLog.h"

#include <cstring>

namespace Orvex {
namespace StreamParser {
namespace Mp4 {

bool findBox(const uint8_t* p, int n, const char* type, int from, int* start, int* size)
{
    for (int i = from < 4 ? 4 : from; i + 4 <= n; ++i)
    {
        // A match may start at any byte, so callers narrow the range first.
        if (std::memcmp(p + i, type, 4) != 0)
            continue;
        const int s = i - 4;
        int64_t sz = be32(p + s);
        if (sz < 8 || s + sz > n)
            sz = n - s; // a box that claims more than is there is read as far as it goes
        // Less than a full header is left, so there is no box to return.
        if (sz < 8)
            return false;
        *start = s;
        *size = static_cast<int>(sz);
        return true;
    }
    return false;
}

bool childBox(const uint8_t* p, int n, int from, const char* type, int* start, int* size)
{
    bool found = false;
    eachBox(p, n, from, [&](const uint8_t* box, int length) {
        // A match ends the walk, so the first child of that type wins.
        found = !std::memcmp(box + 4, type, 4);
        if (found)
        {
            *start = static_cast<int>(box - p);
            *size = length;
        }
        return !found;
    });
    return found;
}

bool CStcoBox::Parse(const uint8_t* box, int length, bool wide)
{
    if (length < 16)
    {
        SP_LOGE("Stco has no enough data. %d", length);
        return false;
    }
    m_entrySize = wide ? 8 : 4;
    return readTable(m_offsets, box, length, 16, m_entrySize,
                     [wide](const uint8_t* e) { return wide ? static_cast<int64_t>(be64(e)) : int64_t(be32(e)); });
}

int64_t CStcoBox::Next()
{
    if (m_next >= m_offsets.size())
    {
        SP_LOGW("Stco end nIndex = %d, EntryCount = %d", static_cast<int>(m_next), static_cast<int>(m_offsets.size()));
        // Callers take a negative offset as the end of the table.
        return -1;
    }
    return m_offsets[m_next++];
}

} // namespace Mp4
} // namespace StreamParser
} // namespace Orvex
