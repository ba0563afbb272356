#include "MP4Boxes.h"

#include "StreamParser/SPLog.h"

namespace Orvex {
namespace StreamParser {
namespace Mp4 {

bool CStscBox::Parse(const uint8_t* box, int length)
{
    if (length < 16)
        return false;
    uint32_t count = be32(box + 12);
    const uint32_t fits = static_cast<uint32_t>((length - 16) / 12);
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
        const uint8_t* e = box + 16 + 12 * k;
        m_entries[k] = Entry{be32(e), be32(e + 4), be32(e + 8)};
    }
    // The first value becomes the number of chunks the entry covers.
    for (uint32_t k = 0; k < count; ++k)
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
    while (m_current < m_entries.size() && m_usedInEntry >= m_entries[m_current].chunks)
    {
        ++m_current;
        m_usedInEntry = 0;
    }
    if (m_current >= m_entries.size())
    {
        SP_LOGW("m_lsEntry is empty!");
        return -1;
    }
    ++m_usedInEntry;
    return static_cast<int>(m_entries[m_current].samplesPerChunk);
}

} // namespace Mp4
} // namespace StreamParser
} // namespace Orvex
