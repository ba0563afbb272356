// The GDI renderer, the last fall-back: the picture is converted to 24-bit RGB in the processor
// and stretched into the window's client area.
#ifndef VIDREL_MEDIA_GDIRENDER_H
#define VIDREL_MEDIA_GDIRENDER_H

#include "VideoRender/VideoRender.h"

#include <vector>

namespace Vidrel {
namespace Media {

class CGDIRender : public ISFVideoRender
{
public:
    CGDIRender();
    ~CGDIRender() override;

    int Init() override { return 0; }
    // 0 on success and without a window; 6 without memory, 8 when a drawing object fails.
    int Render(DecodedPicture* picture, PlayRect* rect) override;
    int Refresh() override { return -1; }
    int Close() override;
    int SetVerticalSync(int) override { return 0; }
    int SetWindow(PlayWindowHandle window) override;
    int DetachWindow() override;
    int SetCallback(ISFVideoRenderCallback* callback, int userValue) override;

    // The picture as 24-bit B, G, R rows, bottom row first, each row padded to four bytes.
    static void ConvertPicture(const DecodedPicture* picture, uint8_t* rgb, int32_t rowPitch, uint8_t* lineBuffer);
    static int32_t RowPitch(int32_t width) { return (width * 3 + 3) & ~3; }

private:
    std::vector<uint8_t> m_rgb;
    int32_t m_nRgbWidth;
    int32_t m_nRgbHeight;
    PlayWindowHandle m_hWnd;
    ISFVideoRenderCallback* m_pCallback;
    int32_t m_nUserValue;
    CSFMutex m_mutex;
    std::vector<uint8_t> m_line;
    int32_t m_nLineWidth;
    int32_t m_nLineHeight;
};

} // namespace Media
} // namespace Vidrel

#endif
