// The Direct3D renderers. CD3DRender copies each picture into an off-screen plain surface and
// stretches it onto the back buffer of a windowed device; CD3DFastRender hands the compressed
// frame that the fast hardware decoder left in the picture to the hardware decoder library,
// which decodes and shows it in the window itself.
#ifndef VIDREL_MEDIA_D3DRENDER_H
#define VIDREL_MEDIA_D3DRENDER_H

#include "VideoRender/VideoRender.h"
#include "VideoSurface/VideoSurface.h"

#include <memory>

namespace Vidrel {
namespace Media {

class CD3DRender : public ISFVideoRender
{
public:
    CD3DRender();
    ~CD3DRender() override;

    int Init() override;
    int Render(DecodedPicture* picture, PlayRect* rect) override;
    int Refresh() override { return -1; }
    int Close() override;
    int SetVerticalSync(int) override { return 0; }
    int SetWindow(PlayWindowHandle window) override;
    int DetachWindow() override;
    int SetCallback(ISFVideoRenderCallback* callback, int userValue) override;

    // 0, or -1 .. -5 for the step that failed.
    int Create(PlayWindowHandle window, int width, int height);
    VideoSurface::Format GetSurfaceFormat() const { return m_format; }

private:
    int CreateMainSurface();

    bool m_bRuntime;
    std::unique_ptr<VideoSurface::Device3D> m_pDevice;
    std::shared_ptr<VideoSurface::Surface> m_pSurface;
    int32_t m_nWidth;
    int32_t m_nHeight;
    PlayWindowHandle m_hWnd;
    ISFVideoRenderCallback* m_pCallback;
    int32_t m_nUserValue;
    CSFMutex m_mutex;
    VideoSurface::Rect m_rcClient;
    VideoSurface::Format m_format;
    int32_t m_bRecreate;
    int32_t m_nAdapter;
    VideoSurface::Format m_displayFormat;
};

class CD3DFastRender : public ISFVideoRender
{
public:
    CD3DFastRender();
    ~CD3DFastRender() override;

    int Init() override;
    int Render(DecodedPicture* picture, PlayRect* rect) override;
    int Refresh() override;
    int Close() override;
    int SetVerticalSync(int) override { return 0; }
    int SetWindow(PlayWindowHandle window) override;
    int DetachWindow() override;
    int SetCallback(ISFVideoRenderCallback*, int) override { return -1; }

private:
    int32_t m_bCreated;
    void* m_hInstance;
    PlayWindowHandle m_hWnd;
};

} // namespace Media
} // namespace Vidrel

#endif
