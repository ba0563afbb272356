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
            m_entries[k].chunks = m_entries[k + 1].chunks > m_entries[k].chunks ? m_entries[k + 1].chunks - m_entries[k].chunks : 0;
        else
            m_entries[k].chunks = 0xFFFFFFFFu;
    }
    return true;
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
