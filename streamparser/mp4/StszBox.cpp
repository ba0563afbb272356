#include "MP4Boxes.h"

#include "StreamParser/SPLog.h"

namespace Orvex {
namespace StreamParser {
namespace Mp4 {

bool CStszBox::Parse(const uint8_t* box, int length)
{
    if (length < 20)
        return false;
    m_constant = be32(box + 12);
    m_count = be32(box + 16);
    if (m_constant != 0)
        return true;
    const uint32_t fits = static_cast<uint32_t>((length - 20) / 4);
    if (m_count > fits)
        m_count = fits;
    try
    {
        m_sizes.resize(m_count);
    }
    catch (...)
    {
        SP_LOGE("alloc memory failed\xEF\xBC\x81");
        m_count = 0;
        return false;
    }
    for (uint32_t k = 0; k < m_count; ++k)
    {
        m_sizes[k] = be32(box + 20 + 4 * k);
        if (m_sizes[k] > m_largest)
            m_largest = m_sizes[k];
    }
    return true;
}

bool CStszBox::Next(uint32_t* size)
{
    if (m_next >= m_count)
        return false;
    *size = m_constant ? m_constant : m_sizes[m_next];
    ++m_next;
    return true;
}

} // namespace Mp4
} // namespace StreamParser
} // namespace Orvex
