/*
 * Maps chunks to their number of samples. Parse turns the first-chunk numbers of the file into run
 * lengths, AppendChunk extends the runs for fragments, and Next gives the sample count of one
 * chunk after another.
 */
#include "MP4Boxes.h"

#include "StreamParser/SPLog.h"

namespace Orvex {
namespace StreamParser {
namespace Mp4 {

bool CStscBox::Parse(const uint8_t* box, int length)
{
    if (length < 16)
        return false;
    if (!readTable(m_entries, box, length, 16, 12, [](const uint8_t* e) { return Entry{be32(e), be32(e + 4), be32(e + 8)}; }))
        return false;
    const size_t count = m_entries.size();
    // The first value becomes the number of chunks the entry covers.
    for (size_t k = 0; k < count; ++k)
    {
        if (k + 1 < count)
        {
            // First chunks 1 and 5 make a run of 4. Numbers that don't rise give 0 rather than
            // wrapping round.
            m_entries[k].chunks = m_entries[k + 1].chunks > m_entries[k].chunks ? m_entries[k + 1].chunks - m_entries[k].chunks : 0;
            m_chunksBeforeLast += m_entries[k].chunks;
        }
        else
            m_entries[k].chunks = 0xFFFFFFFFu;
    }
    return true;
}

void CStscBox::AppendChunk(uint32_t chunksBefore, uint32_t samples)
{
    // The last entry covers every chunk from its first on.
    if (!m_entries.empty() && m_entries.back().samplesPerChunk == samples)
        return;
    if (!m_entries.empty())
    {
        // The open-ended last run is closed before a new one starts: with 10 chunks so far and 4
        // before the last run, it gets 6.
        const uint64_t last = chunksBefore > m_chunksBeforeLast ? chunksBefore - m_chunksBeforeLast : 0;
        m_entries.back().chunks = static_cast<uint32_t>(last);
        m_chunksBeforeLast += last;
    }
    m_entries.push_back(Entry{0xFFFFFFFFu, samples, 1});
}

int CStscBox::Next()
{
    if (!stepRun(m_entries, m_current, m_usedInEntry, [](const Entry& e) { return e.chunks; }))
    {
        SP_LOGW("m_lsEntry is empty!");
        return -1;
    }
    return static_cast<int>(m_entries[m_current].samplesPerChunk);
}

} // namespace Mp4
} // namespace StreamParser
} // namespace Orvex
