/*
 * Keeps the sample sizes, either as one constant for all samples or as a list, and hands them out
 * in order.
 */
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
    // With a constant size there is no table to check the count against; PrepareSamples limits it
    // by the file length.
    if (m_constant != 0)
        return true;
    if (!readTable(m_sizes, box, length, 20, 4, be32))
    {
        m_count = 0;
        return false;
    }
    m_count = static_cast<uint32_t>(m_sizes.size());
    for (uint32_t size : m_sizes)
        if (size > m_largest)
            m_largest = size;
    return true;
}

bool CStszBox::Append(uint32_t size, uint64_t limit)
{
    // A constant can't describe a new size, so it is first written out as a list: three samples of
    // 100 and a new one of 50 become 100, 100, 100, 50. The limit is checked before that memory is
    // taken.
    if (m_constant)
    {
        if (m_count > limit)
            return false;
        m_sizes.assign(m_count, m_constant);
        m_largest = m_constant;
        m_constant = 0;
    }
    m_sizes.push_back(size);
    m_count = static_cast<uint32_t>(m_sizes.size());
    if (size > m_largest)
        m_largest = size;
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
