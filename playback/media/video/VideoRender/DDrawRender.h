// The DirectDraw renderer: each picture is copied into a YUV off-screen surface of the window's
// display device and blitted, scaled, onto the primary surface inside the window's client area;
// a draw callback gets an RGB back surface first. The device follows the window across screens.
#ifndef VIDREL_MEDIA_DDRAWRENDER_H
#define VIDREL_MEDIA_DDRAWRENDER_H

#include "VideoRender/VideoRender.h"
#include "VideoSurface/VideoSurface.h"

#include <memory>
#include <vector>

namespace Vidrel {
namespace Media {

class CDDrawRender : public ISFVideoRender
{
public:
    CDDrawRender();
    ~CDDrawRender() override;

    int Init() override;
    int Render(DecodedPicture* picture, PlayRect* rect) override;
    int Refresh() override { return -1; }
    int Close() override;
    int SetVerticalSync(int flag) override;
    int SetWindow(PlayWindowHandle window) override;
    int DetachWindow() override { return 0; }
    int SetCallback(ISFVideoRenderCallback* callback, int userValue) override;

    // 1 when the device objects are set up for the window, 0 otherwise.
    int SetPlayWindow(PlayWindowHandle window);
    VideoSurface::Format GetSurfaceFormat() const { return m_format; }
    bool HasBackSurface();

private:
    struct DeviceEntry
    {
        uint8_t guid[16];
        int monitor;
    };

    bool DXInit(PlayWindowHandle window);
    bool DXCreatePrimarySurface();
    bool DXAddClipper(PlayWindowHandle window);
    bool DXCreateOffScreenSurface(int width, int height);
    bool DXCreateBackSurface();
    bool DXCheckCaps();
    bool DXRender(DecodedPicture* picture, PlayRect* rect);
    void RestoreSurfaces();
    VideoSurface::Rect ClientInMonitor();
    void ReleaseBackSurface();

    std::unique_ptr<VideoSurface::Display> m_lpDD;
    std::shared_ptr<VideoSurface::Surface> m_lpDDSPrimary;
    std::shared_ptr<VideoSurface::Surface> m_lpDDOffScreen;
    std::shared_ptr<VideoSurface::Surface> m_lpDDBack;
    PlayWindowHandle m_hWnd;
    int32_t m_nHeight;
    int32_t m_nWidth;
    ISFVideoRenderCallback* m_pCallback;
    int32_t m_nUserValue;
    CSFMutex m_mutex;
    VideoSurface::Rect m_rcDest;
    std::vector<DeviceEntry> m_devices;
    int32_t m_nMonitor;
    VideoSurface::Format m_format;
    int32_t m_bVerticalSync;
    int32_t m_nMonitorX;
    int32_t m_nMonitorY;
};

} // namespace Media
} // namespace Vidrel

#endif
