/*
 * Packs a planar picture into one buffer without stride padding. Convert checks all planes and
 * sums their sizes before it fits the buffer and copies, so a picture failing those checks leaves
 * the buffer empty, not half written.
 */
#include "PlayMethod/DecodedMedia.h"

#include <cstring>
#include <new>

namespace Vidrel {

CYuvConvert::CYuvConvert() : m_buffer(nullptr), m_size(0), m_width(0), m_height(0) {}

CYuvConvert::~CYuvConvert() { release(); }

void CYuvConvert::release()
{
    delete[] m_buffer;
    m_buffer = nullptr;
    m_size = 0;
    m_width = 0;
    m_height = 0;
}

int CYuvConvert::Convert(const DecodedPicture* picture)
{
    if (!picture)
        return 0;
    size_t total = 0;
    for (int p = 0; p < 3; ++p)
    {
        const int32_t w = picture->widths[p];
        const int32_t h = picture->heights[p];
        // A line wider than its stride would read into the next line's padding or past the plane.
        if (w < 0 || h < 0 || (w > 0 && h > 0 && (!picture->planes[p] || w > picture->strides[p])))
        {
            release();
            return 0;
        }
        // A 4x2 luma plane with two 2x1 chroma planes needs 8 + 2 + 2 = 12 bytes.
        total += size_t(w) * size_t(h);
    }
    if (total == 0)
    {
        release();
        return 0;
    }
    // Only the byte count is compared: 4x2 and 2x4 luma can share a buffer, so width and height
    // are set anew after each copy.
    if (total != m_size)
    {
        release();
        m_buffer = new (std::nothrow) uint8_t[total];
        if (!m_buffer)
            return 0;
        m_size = total;
    }
    uint8_t* out = m_buffer;
    for (int p = 0; p < 3; ++p)
    {
        const size_t w = size_t(picture->widths[p]);
        const uint8_t* line = picture->planes[p];
        for (int32_t y = 0; y < picture->heights[p] && w > 0; ++y)
        {
            std::memcpy(out, line, w);
            out += w;
            line += picture->strides[p];
        }
    }
    m_width = picture->widths[0];
    m_height = picture->heights[0];
    return 1;
}

} // namespace Vidrel
