/*
 * Keeps a table of display regions and hands each decoded picture to their renderers. A renderer
 * is made when a region is set or, for the main region, at the latest by the first picture; the
 * type that worked is stored in m_nRenderType and shared by the regions made after it. Public
 * methods other than OnDraw and Init take m_mutex and hold it during renderer calls, while the
 * private helpers expect it to be held already. Draw notifications come back from a renderer
 * through OnDraw, which finds the caller's callback by region number.
 */
#include "VideoRender/VideoRender.h"

#include "Common/PlayCommon.h"
#include "VideoRender/D3DRender.h"
#include "VideoRender/DDrawRender.h"
#include "VideoRender/GDIRender.h"

#include <new>

namespace Vidrel {
namespace Media {

ISFVideoRender* CVideoRenderFactory::Create(int type)
{
    switch (type)
    {
    // A failed allocation gives null, which CreateRender handles like a failed Init. RENDER_AUTO
    // has no class of its own and must be resolved by CreateRenderFallback first.
    case RENDER_GDI: return new (std::nothrow) CGDIRender;
    case RENDER_D3D: return new (std::nothrow) CD3DRender;
    case RENDER_DDRAW: return new (std::nothrow) CDDrawRender;
    case RENDER_D3D_FAST: return new (std::nothrow) CD3DFastRender;
    default: return nullptr;
    }
}

CVideoRender::CVideoRender() : m_nRenderType(RENDER_AUTO), m_nWidth(0), m_nHeight(0), m_bVerticalSync(0) {}

CVideoRender::~CVideoRender() { CloseAll(); }

int CVideoRender::OnDraw(PlayWindowHandle window, void* deviceContext, int region)
{
    // The region is the user value CreateRender gave the renderer. No lock is taken here, since
    // Render already holds it while a renderer draws.
    if (region < 0 || region >= DISPLAY_REGIONS || !m_regions[region].render || !m_regions[region].callback)
        return 0;
    return m_regions[region].callback->OnDraw(window, deviceContext, region);
}

int CVideoRender::Init() { return 0; }

int CVideoRender::CreateRender(int region)
{
    Region& r = m_regions[region];
    r.render.reset(m_factory.Create(m_nRenderType));
    if (!r.render || r.render->Init() != 0 || r.render->SetWindow(r.window) != 0)
    {
        // No half-made renderer stays: the next picture tries again.
        if (r.render)
            r.render->Close();
        r.render.reset();
        return -1;
    }
    // The renderer gets this object rather than the caller's callback, so OnDraw can look up the
    // current one.
    if (r.callback)
        r.render->SetCallback(this, region);
    else
        r.render->SetCallback(nullptr, 0);
    PLAY_LOG(PLAY_LOG_INFO, "CreateRender type is %d", int(m_nRenderType));
    return 0;
}

int CVideoRender::CreateRenderFallback(int region)
{
    // A fixed type gets one try and no substitute. This also holds once an automatic choice has
    // succeeded, because the choice replaces RENDER_AUTO.
    if (m_nRenderType != RENDER_AUTO)
        return CreateRender(region);
    // Counts down 3, 2, 1, so the order of preference depends on the values of the enum.
    for (int type = RENDER_DDRAW; type >= RENDER_GDI; --type)
    {
        m_nRenderType = type;
        if (CreateRender(region) == 0)
            return 0;
        // Clears the rectangles and opened marks of all regions but leaves windows and callbacks,
        // which the next type needs.
        CloseAllLocked();
    }
    // Render now answers -1 at once for each picture until SetRenderType sets another type.
    m_nRenderType = RENDER_NONE;
    return -1;
}

int CVideoRender::DrawRegions(DecodedPicture* picture, int selector)
{
    // This region is drawn only when selected, with the whole picture, and its renderer's result
    // is not passed on.
    if (selector == DISPLAY_REGION_SECOND)
    {
        Region& r = m_regions[DISPLAY_REGION_SECOND];
        if (r.opened && r.render)
            r.render->Render(picture, nullptr);
        return 0;
    }
    Region& main = m_regions[DISPLAY_REGION_MAIN];
    // The main rectangle counts only when right and bottom are both non-zero; otherwise the whole
    // picture is shown.
    const bool mainRect = main.rect.right != 0 && main.rect.bottom != 0;
    const int result = main.render->Render(picture, mainRect ? &main.rect : nullptr);
    // Failures of the extra regions do not show in the result, which is the main renderer's alone.
    for (int i = 1; i < DISPLAY_REGION_SECOND; ++i)
    {
        Region& r = m_regions[i];
        if (!r.opened || !r.render)
            continue;
        const bool whole = r.rect.left == 0 && r.rect.top == 0 && r.rect.right == 0 && r.rect.bottom == 0;
        r.render->Render(picture, whole ? nullptr : &r.rect);
    }
    return result;
}

int CVideoRender::Render(DecodedPicture* picture, int selector)
{
    CSFAutoMutexLock lock(&m_mutex);
    Region& main = m_regions[DISPLAY_REGION_MAIN];
    if (!main.window || m_nRenderType == RENDER_NONE || !picture)
        return -1;
    if (picture->widths[0] <= 0 || picture->heights[0] <= 0)
        return -1;
    m_nWidth = picture->widths[0];
    m_nHeight = picture->heights[0];
    if (main.render)
        return DrawRegions(picture, selector);
    if (CreateRenderFallback(DISPLAY_REGION_MAIN) != 0)
        return -2;
    // Hands over a flag that was set while there was no renderer to take it.
    main.render->SetVerticalSync(m_bVerticalSync);
    // On a new renderer any draw failure becomes -2: a GDI result of 8 is -2 for this picture but
    // comes through as 8 for later ones.
    return DrawRegions(picture, selector) == 0 ? 0 : -2;
}

int CVideoRender::Refresh()
{
    CSFAutoMutexLock lock(&m_mutex);
    ISFVideoRender* r = m_regions[DISPLAY_REGION_MAIN].render.get();
    return r ? r->Refresh() : -1;
}

void CVideoRender::CloseAllLocked()
{
    for (Region& r : m_regions)
    {
        if (r.render)
            r.render->Close();
        r.render.reset();
        r.rect = PlayRect{0, 0, 0, 0};
        r.opened = 0;
    }
}

int CVideoRender::CloseAll()
{
    CSFAutoMutexLock lock(&m_mutex);
    CloseAllLocked();
    return 0;
}

int CVideoRender::SetRegion(PlayWindowHandle window, int region, const PlayRect* rect)
{
    CSFAutoMutexLock lock(&m_mutex);
    if (region < 0 || region >= DISPLAY_REGIONS)
        return -1;
    Region& r = m_regions[region];
    r.rect = rect ? *rect : PlayRect{0, 0, 0, 0};
    if (region == DISPLAY_REGION_MAIN)
    {
        r.opened = 1;
        r.window = window;
        // With a rectangle, or when creation fails here, the renderer is left to the next Render.
        // The answer is 0 in either case.
        if (!r.render && !rect)
            CreateRenderFallback(region);
        return 0;
    }
    // The window is taken only while the region is closed; on an open region a call changes just
    // the rectangle.
    if (!r.opened)
    {
        r.window = window;
        if (CreateRenderFallback(region) != 0)
            return -1;
        // Marked only after success: the fall-back clears the marks of all regions on each failed
        // type, and DrawRegions skips unmarked ones.
        r.opened = 1;
    }
    return 0;
}

int CVideoRender::CloseRegion(int region)
{
    CSFAutoMutexLock lock(&m_mutex);
    if (region < 0 || region >= DISPLAY_REGIONS)
        return -1;
    Region& r = m_regions[region];
    // The main region keeps its window and renderer, so later pictures are still drawn there, now
    // whole.
    if (region != DISPLAY_REGION_MAIN)
    {
        r.window = 0;
        if (r.render)
            r.render->Close();
        r.render.reset();
    }
    r.rect = PlayRect{0, 0, 0, 0};
    r.opened = 0;
    return 0;
}

int CVideoRender::SetVerticalSync(int flag)
{
    CSFAutoMutexLock lock(&m_mutex);
    // An existing renderer gets the flag directly and it is not stored; otherwise it waits for
    // Render.
    if (ISFVideoRender* r = m_regions[DISPLAY_REGION_MAIN].render.get())
        return r->SetVerticalSync(flag);
    m_bVerticalSync = flag;
    return 0;
}

int CVideoRender::Update()
{
    CSFAutoMutexLock lock(&m_mutex);
    if (ISFVideoRender* r = m_regions[DISPLAY_REGION_MAIN].render.get())
        r->Update();
    return 0;
}

int CVideoRender::SetRegionCallback(ISFVideoRenderCallback* callback, int region)
{
    CSFAutoMutexLock lock(&m_mutex);
    if (region < 0 || region >= DISPLAY_REGIONS)
        return -1;
    Region& r = m_regions[region];
    // Kept even without a renderer, as CreateRender installs it later.
    r.callback = callback;
    if (r.render)
    {
        if (callback)
            r.render->SetCallback(this, region);
        else
            r.render->SetCallback(nullptr, 0);
    }
    return 0;
}

void CVideoRender::SetRenderType(int type)
{
    CSFAutoMutexLock lock(&m_mutex);
    // Renderers that exist stay as they are; the type matters when the next one is made.
    m_nRenderType = type;
}

int CVideoRender::OutsideRender(int region, int x, int y, int width, int height)
{
    if (region < 0 || region >= DISPLAY_REGIONS)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "nRegionNum Wrong!");
        return 0;
    }
    CSFAutoMutexLock lock(&m_mutex);
    if (ISFVideoRender* r = m_regions[region].render.get())
        r->OutsideRender(x, y, width, height);
    return 1;
}

int CVideoRender::GetRenderType()
{
    CSFAutoMutexLock lock(&m_mutex);
    return m_nRenderType;
}

ISFVideoRender* CVideoRender::GetRegionRender(int region)
{
    CSFAutoMutexLock lock(&m_mutex);
    // The lock ends with the call, so the pointer is good only until the region is closed or its
    // renderer replaced.
    return region >= 0 && region < DISPLAY_REGIONS ? m_regions[region].render.get() : nullptr;
}

void CVideoRender::GetLastPictureSize(int* width, int* height)
{
    CSFAutoMutexLock lock(&m_mutex);
    if (width)
        *width = m_nWidth;
    if (height)
        *height = m_nHeight;
}

PlayRect CVideoRender::GetRegionRect(int region)
{
    CSFAutoMutexLock lock(&m_mutex);
    return region >= 0 && region < DISPLAY_REGIONS ? m_regions[region].rect : PlayRect{0, 0, 0, 0};
}

} // namespace Media
} // namespace Vidrel
