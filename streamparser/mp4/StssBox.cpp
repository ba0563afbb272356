/*
 * Keeps the numbers of the sync samples and hands them out in list order.
 */
#include "MP4Boxes.h"

#include "StreamParser/SPLog.h"

namespace Orvex {
namespace StreamParser {
namespace Mp4 {

bool CStssBox::Parse(const uint8_t* box, int length)
{
    if (length < 16)
        return false;
    return readTable(m_samples, box, length, 16, 4, be32);
}

uint32_t CStssBox::Advance()
{
    if (m_next >= m_samples.size())
    {
        m_next = m_samples.size() + 1;
        // Sample numbers start at 1, so 0 can stand for no further sync sample.
        return 0;
    }
    return m_samples[m_next++];
}

} // namespace Mp4
} // namespace StreamParser
} // namespace Orvex
