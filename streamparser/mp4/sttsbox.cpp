/*
 * Keeps sample durations as runs of (count, delta) pairs, which can be read from a box, built
 * sample by sample, handed out one delta at a time or summed over a range.
 */
#include "MP4Boxes.h"

#include "StreamParser/SPLog.h"

namespace Orvex {
namespace StreamParser {
namespace Mp4 {

bool CSttsBox::Parse(const uint8_t* box, int length)
{
    if (length < 16)
        return false;
    if (!readTable(m_entries, box, length, 16, 8, [](const uint8_t* e) { return Entry{be32(e), be32(e + 4)}; }))
        return false;
    for (const Entry& e : m_entries)
    {
        m_totalDuration += uint64_t(e.count) * e.delta;
        m_totalSamples += e.count;
    }
    return true;
}

void CSttsBox::Append(uint32_t delta)
{
    // A run that has reached UINT32_MAX is left alone and a new one with the same delta begun, so
    // the count cannot wrap.
    if (!m_entries.empty() && m_entries.back().delta == delta && m_entries.back().count < UINT32_MAX)
        ++m_entries.back().count;
    else
        m_entries.push_back(Entry{1, delta});
    m_totalDuration += delta;
    ++m_totalSamples;
}

void CSttsBox::StretchLast(uint32_t extra)
{
    if (m_entries.empty() || !extra)
        return;
    Entry& last = m_entries.back();
    const uint64_t longer = uint64_t(last.delta) + extra;
    if (longer > UINT32_MAX)
        return;
    // Only the last sample grows, so it leaves its run: {5, 100} stretched by 20 becomes {4, 100},
    // {1, 120}. The count drops before push_back, which may move the entries and leave the
    // reference dangling.
    if (last.count > 1)
    {
        --last.count;
        m_entries.push_back(Entry{1, static_cast<uint32_t>(longer)});
    }
    else
        last.delta = static_cast<uint32_t>(longer);
    m_totalDuration += extra;
}

bool CSttsBox::Next(uint32_t* delta)
{
    if (!stepRun(m_entries, m_current, m_usedInEntry, [](const Entry& e) { return e.count; }))
    {
        SP_LOGW("stts sampleCount error!");
        return false;
    }
    *delta = m_entries[m_current].delta;
    return true;
}

// Samples are numbered from 1. With runs {3, 10}, {2, 20}, first 3 and count 2 take one sample of
// each run: 10 + 20 = 30.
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
