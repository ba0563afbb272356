#include "MP4Boxes.h"

namespace Orvex {
namespace StreamParser {
namespace Mp4 {

bool CCttsBox::Parse(const uint8_t* box, int length)
{
    if (length < 16)
        return false;
    // Version 0 stores the offsets unsigned, version 1 signed; both fit 32 signed bits in practice.
    return readTable(m_entries, box, length, 16, 8,
                     [](const uint8_t* e) { return Entry{be32(e), static_cast<int32_t>(be32(e + 4))}; });
}

void CCttsBox::Append(int32_t offset, uint32_t count)
{
    if (!count)
        return;
    if (!m_entries.empty() && m_entries.back().offset == offset && m_entries.back().count <= UINT32_MAX - count)
        m_entries.back().count += count;
    else
        m_entries.push_back(Entry{count, offset});
}

bool CCttsBox::Next(int32_t* offset)
{
    if (!stepRun(m_entries, m_current, m_usedInEntry, [](const Entry& e) { return e.count; }))
        return false;
    *offset = m_entries[m_current].offset;
    return true;
}

} // namespace Mp4
} // namespace StreamParser
} // namespace Orvex
