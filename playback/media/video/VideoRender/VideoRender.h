// The video rendering front of a play graph: up to seventeen display regions, each a window of
// the caller's with its own renderer and an optional part of the picture to show; the renderer
// class follows the port's render type, falling back from DirectDraw to Direct3D to GDI when the
// type is automatic; draw notifications go on to the engine's callback manager.
#ifndef VIDREL_MEDIA_VIDEORENDER_H
#define VIDREL_MEDIA_VIDEORENDER_H

#include "Common/SFSystem.h"
#include "MediaServices.h"

#include <memory>

namespace Vidrel {
namespace Media {

// Render types.
enum
{
    RENDER_NONE = 0,
    RENDER_GDI = 1,
    RENDER_D3D = 2,
    RENDER_DDRAW = 3,
    RENDER_AUTO = 4,
    RENDER_D3D_FAST = 5
};

class ISFVideoRender
{
public:
    virtual ~ISFVideoRender() {}
    virtual int Init() = 0;
    // rect: the part of the picture to show, in the region's own record, or null for all of it.
    virtual int Render(DecodedPicture* picture, PlayRect* rect) = 0;
    virtual int Refresh() = 0;
    virtual int Close() = 0;
    virtual int SetVerticalSync(int flag) = 0;
    virtual int SetWindow(PlayWindowHandle window) = 0;
    virtual int DetachWindow() = 0;
    virtual int SetCallback(ISFVideoRenderCallback* callback, int userValue) = 0;
    virtual int Update() { return 0; }
    virtual int OutsideRender(int x, int y, int width, int height)
    {
        (void)x;
        (void)y;
        (void)width;
        (void)height;
        return 0;
    }
};

class CVideoRenderFactory
{
public:
    // 1 GDI, 2 Direct3D, 3 DirectDraw, 5 the DXVA2 surface renderer; none for other types.
    ISFVideoRender* Create(int type);
};

// The engine's rendering front (Vidrel::CVideoRender is what the play graph calls of it).
class CVideoRender : public Vidrel::CVideoRender, public ISFVideoRenderCallback
{
public:
    CVideoRender();
    ~CVideoRender() override;
    CVideoRender(const CVideoRender&) = delete;
    CVideoRender& operator=(const CVideoRender&) = delete;

    int OnDraw(PlayWindowHandle window, void* deviceContext, int region) override;
    int Init() override;
    int Render(DecodedPicture* picture, int selector) override;
    int Refresh() override;
    int CloseAll() override;
    int SetRegion(PlayWindowHandle window, int region, const PlayRect* rect) override;
    int CloseRegion(int region) override;
    int SetVerticalSync(int flag) override;
    int Update() override;
    int SetRegionCallback(ISFVideoRenderCallback* callback, int region) override;
    void SetRenderType(int type) override;
    int OutsideRender(int region, int x, int y, int width, int height) override;

    // For tests.
    int GetRenderType();
    ISFVideoRender* GetRegionRender(int region);
    void GetLastPictureSize(int* width, int* height);
    PlayRect GetRegionRect(int region);

private:
    struct Region
    {
        std::unique_ptr<ISFVideoRender> render;
        ISFVideoRenderCallback* callback = nullptr;
        PlayWindowHandle window = 0;
        PlayRect rect{0, 0, 0, 0};
        int32_t opened = 0;
    };

    int CreateRender(int region);
    // With the automatic type: DirectDraw, then Direct3D, then GDI.
    int CreateRenderFallback(int region);
    int DrawRegions(DecodedPicture* picture, int selector);
    void CloseAllLocked();

    int32_t m_nRenderType;
    Region m_regions[DISPLAY_REGIONS];
    CVideoRenderFactory m_factory;
    CSFMutex m_mutex;
    int32_t m_nWidth;
    int32_t m_nHeight;
    int32_t m_bVerticalSync;
};

} // namespace Media
} // namespace Vidrel

#endif
