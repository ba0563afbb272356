#include "MP4Boxes.h"

#include "StreamParser/SPLog.h"

namespace Orvex {
namespace StreamParser {
namespace Mp4 {

bool CSttsBox::Parse(const uint8_t* box, int length)
{
    if (length < 16)
        return false;
    uint32_t count = be32(box + 12);
    const uint32_t fits = static_cast<uint32_t>((length - 16) / 8);
    if (count > fits)
        count = fits;
    try
    {
        m_entries.resize(count);
    }
    catch (...)
    {
        SP_LOGE("alloc memory failed\xEF\xBC\x81");
        m_entries.clear();
        return false;
    }
    for (uint32_t k = 0; k < count; ++k)
    {
        m_entries[k] = Entry{be32(box + 16 + 8 * k), be32(box + 20 + 8 * k)};
        m_totalDuration += uint64_t(m_entries[k].count) * m_entries[k].delta;
        m_totalSamples += m_entries[k].count;
    }
    return true;
}

bool CSttsBox::Next(uint32_t* delta)
{
    while (m_current < m_entries.size() && m_usedInEntry >= m_entries[m_current].count)
    {
        ++m_current;
        m_usedInEntry = 0;
    }
    if (m_current >= m_entries.size())
    {
        SP_LOGW("stts sampleCount error!");
        return false;
    }
    ++m_usedInEntry;
    *delta = m_entries[m_current].delta;
    return true;
}

uint64_t CSttsBox::SumDeltas(uint32_t first, uint32_t count) const
{
    uint64_t sum = 0;
    uint64_t at = 1; // number of the first sample of the entry
    const uint64_t last = uint64_t(first) + count; // exclusive
    for (const Entry& e : m_entries)
    {
        const uint64_t end = at + e.count;
        const uint64_t lo = at > first ? at : first;
        const uint64_t hi = end < last ? end : last;
        if (hi > lo)
            sum += (hi - lo) * e.delta;
        if (end >= last)
            break;
        at = end;
    }
    return sum;
}

} // namespace Mp4
} // namespace StreamParser
} // namespace Orvex
