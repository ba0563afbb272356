/*
 * Draws a 4:2:0 picture with the processor and the GDI. Render sizes two buffers that live on
 * between calls, ConvertPicture fills the RGB one bottom row first, and the result goes through a
 * memory context to the window, stretched. The callback runs last on the same window context, so
 * what it draws lies over the picture. The mutex guards only the callback and its value; the
 * window and the buffers rely on the caller not overlapping calls, as CVideoRender does with its
 * own lock.
 */
#include "VideoRender/GDIRender.h"

#include "Common/PlayCommon.h"
#include "VideoSurface/VideoSurface.h"

#include <cstring>
#include <new>

namespace Vidrel {
namespace Media {

namespace {

// Factors in units of 1/0x2000: kY is 9576 / 8192, about 1.169. Each must fit 16 signed bits for
// term().
const int16_t kY = 0x2568;
const int16_t kVR = 0x3343;
const int16_t kUG = -0xC92;
const int16_t kVG = -0x1A1E;
const int16_t kUB = 0x40CF;

// x * k / 0x2000 as the high 16 bits of (8x) * k: floored.
inline int16_t term(int x, int16_t k) { return int16_t((int32_t(int16_t(x * 8)) * int32_t(k)) >> 16); }

inline int16_t addSat(int a, int b)
{
    const int s = a + b;
    return int16_t(s > 32767 ? 32767 : s < -32768 ? -32768 : s);
}

// Sums beyond a byte are normal: Y 235 with U 240 gives 255 + 226 = 481 for blue, which must
// become 255 and not wrap to 225.
inline uint8_t toByte(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

void convertRow(const uint8_t* ys, const uint8_t* us, const uint8_t* vs, int width, uint8_t* out)
{
    for (int x = 0; x < width; ++x)
    {
        // Luma under 16 counts as black; without the test it would go negative and darken the
        // chroma terms.
        const int y = ys[x] < 16 ? 0 : ys[x] - 16;
        // One chroma sample serves two pixels: x 4 and 5 both read index 2. A sample of 128 adds
        // no colour.
        const int u = us[x / 2] - 128;
        const int v = vs[x / 2] - 128;
        const int16_t ly = term(y, kY);
        out[3 * x + 0] = toByte(addSat(ly, term(u, kUB)));
        out[3 * x + 1] = toByte(addSat(addSat(ly, term(u, kUG)), term(v, kVG)));
        out[3 * x + 2] = toByte(addSat(ly, term(v, kVR)));
    }
}

} // namespace

CGDIRender::CGDIRender()
    : m_nRgbWidth(0), m_nRgbHeight(0), m_hWnd(0), m_pCallback(nullptr), m_nUserValue(0), m_nLineWidth(0), m_nLineHeight(0)
{
}

CGDIRender::~CGDIRender() {}

int CGDIRender::Close()
{
    m_line.clear();
    // clear() alone would keep the capacity. The RGB buffer and its own sizes stay, so they still
    // match each other.
    m_line.shrink_to_fit();
    m_nLineWidth = m_nLineHeight = 0;
    return 0;
}

int CGDIRender::SetWindow(PlayWindowHandle window)
{
    m_hWnd = window;
    return 0;
}

int CGDIRender::DetachWindow()
{
    m_hWnd = 0;
    return 0;
}

int CGDIRender::SetCallback(ISFVideoRenderCallback* callback, int userValue)
{
    // Render holds this lock during OnDraw, so a change waits for a running notification and the
    // old callback gets none afterwards.
    CSFAutoMutexLock lock(&m_mutex);
    m_pCallback = callback;
    m_nUserValue = userValue;
    return 1;
}

void CGDIRender::ConvertPicture(const DecodedPicture* picture, uint8_t* rgb, int32_t rowPitch, uint8_t* lineBuffer)
{
    const int w = picture->widths[0];
    const int h = picture->heights[0];
    for (int y = 0; y < h; ++y)
    {
        // Bottom-up: the buffer's first row is the picture's last.
        uint8_t* out = rgb + size_t(h - 1 - y) * size_t(rowPitch);
        // The picture's last row lands at the start of rgb. With a lineBuffer it is built there
        // and copied at exactly three bytes a pixel; a null lineBuffer means every row is written
        // in place.
        const bool last = y == h - 1 && lineBuffer;
        convertRow(picture->planes[0] + size_t(y) * size_t(picture->strides[0]),
                   picture->planes[1] + size_t(y / 2) * size_t(picture->strides[1]),
                   picture->planes[2] + size_t(y / 2) * size_t(picture->strides[2]), w, last ? lineBuffer : out);
        if (last)
            std::memcpy(out, lineBuffer, size_t(w) * 3);
    }
}

int CGDIRender::Render(DecodedPicture* picture, PlayRect* rect)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter CGDIRender.Render");
    if (!m_hWnd)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "GDI Render Failed, hWnd is NULL.");
        return 0;
    }
    if (!picture || picture->widths[0] <= 0 || picture->heights[0] <= 0 || !picture->planes[0] || !picture->planes[1] ||
        !picture->planes[2])
        return -1;
    const int32_t w = picture->widths[0], h = picture->heights[0];
    // Width 5 needs 15 bytes and gets 16.
    const int32_t pitch = RowPitch(w);
    try
    {
        if (w != m_nRgbWidth || h != m_nRgbHeight)
        {
            m_rgb.assign(size_t(pitch) * size_t(h), 0);
            m_nRgbWidth = w;
            m_nRgbHeight = h;
        }
        // The line buffer has its own sizes because Close drops it without the RGB buffer.
        if (w != m_nLineWidth || h != m_nLineHeight)
        {
            m_line.assign(size_t(w) * 3 + 4, 0);
            m_nLineWidth = w;
            m_nLineHeight = h;
        }
    }
    catch (const std::bad_alloc&)
    {
        // Both size pairs go back to zero, or a retry with the same size could find them matching
        // an empty buffer.
        m_rgb.clear();
        m_line.clear();
        m_nRgbWidth = m_nRgbHeight = m_nLineWidth = m_nLineHeight = 0;
        PLAY_LOG(PLAY_LOG_ERROR, "GDI Render Failed, Out of memory.");
        return 6;
    }
    ConvertPicture(picture, m_rgb.data(), pitch, m_line.data());
    using namespace VideoSurface;
    // From here on each early return has to release what was obtained before it.
    GdiContext* dc = GdiGetDC(m_hWnd);
    if (!dc)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "GDI Render Failed, hDC is NULL.");
        return 8;
    }
    GdiContext* memory = GdiCreateCompatibleDC(dc);
    if (!memory)
    {
        GdiReleaseDC(m_hWnd, dc);
        PLAY_LOG(PLAY_LOG_ERROR, "GDI Render Failed, hMemDC is NULL.");
        return 8;
    }
    GdiBitmap* bitmap = GdiCreateDIBSection(memory, w, h, uint32_t(m_rgb.size()));
    if (!bitmap)
    {
        GdiDeleteDC(memory);
        GdiReleaseDC(m_hWnd, dc);
        PLAY_LOG(PLAY_LOG_ERROR, "GDI Render Failed, hBitMap is NULL.");
        return 8;
    }
    GdiSelectBitmap(memory, bitmap);
    GdiStretchDIBits(memory, m_rgb.data(), w, h);
    Rect client{0, 0, 0, 0};
    GetClientRect(m_hWnd, &client);
    // The rectangle picks a part of the picture, not of the window: the target is the whole client
    // area, whatever the proportions.
    const Rect source = rect ? Rect{rect->left, rect->top, rect->right, rect->bottom} : Rect{0, 0, w, h};
    GdiStretchBlt(dc, Rect{0, 0, client.width(), client.height()}, memory, source);
    {
        CSFAutoMutexLock lock(&m_mutex);
        if (m_pCallback)
            m_pCallback->OnDraw(m_hWnd, GdiDrawable(dc), m_nUserValue);
    }
    GdiDeleteBitmap(bitmap);
    GdiDeleteDC(memory);
    GdiReleaseDC(m_hWnd, dc);
    return 0;
}

} // namespace Media
} // namespace Vidrel
