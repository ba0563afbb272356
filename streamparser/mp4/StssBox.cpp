#include "MP4Boxes.h"

#include "StreamParser/SPLog.h"

namespace Orvex {
namespace StreamParser {
namespace Mp4 {

bool CStssBox::Parse(const uint8_t* box, int length)
{
    if (length < 16)
        return false;
    uint32_t count = be32(box + 12);
    const uint32_t fits = static_cast<uint32_t>((length - 16) / 4);
    if (count > fits)
        count = fits;
    try
    {
        m_samples.resize(count);
    }
    catch (...)
    {
        SP_LOGE("alloc memory failed\xEF\xBC\x81");
        m_samples.clear();
        return false;
    }
    for (uint32_t k = 0; k < count; ++k)
        m_samples[k] = be32(box + 16 + 4 * k);
    return true;
}

uint32_t CStssBox::Advance()
{
    if (m_next >= m_samples.size())
    {
        m_next = m_samples.size() + 1;
        return 0;
    }
    return m_samples[m_next++];
}

} // namespace Mp4
} // namespace StreamParser
} // namespace Orvex
