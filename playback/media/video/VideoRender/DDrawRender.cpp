/*
 * Shows pictures through DirectDraw. SetPlayWindow builds the display object, primary surface,
 * clipper and off-screen surface in that order; Render checks that they still fit the window,
 * monitor and picture, and DXRender copies and blits. While a callback is set, the picture passes
 * through a window-sized RGB back surface on which the callback draws; otherwise it goes straight
 * to the screen. Callback and back surface are shared with SetCallback and guarded by the mutex,
 * the other surfaces are not.
 */
#include "VideoRender/DDrawRender.h"

#include "Common/PlayCommon.h"
#include "VideoRender/SurfaceCopy.h"

#include <cstring>

namespace Vidrel {
namespace Media {

using namespace VideoSurface;

namespace {

// Order of preference for the off-screen surface; the first format the display can create is used.
const Format kOffScreenFormats[3] = {FORMAT_UYVY, FORMAT_YUY2, FORMAT_YV12};

Rect toRect(const PlayRect& r) { return Rect{r.left, r.top, r.right, r.bottom}; }

} // namespace

CDDrawRender::CDDrawRender()
    : m_hWnd(0), m_nHeight(576), m_nWidth(720), m_pCallback(nullptr), m_nUserValue(0), m_rcDest{0, 0, 0, 0},
      m_nMonitor(-1), m_format(FORMAT_UYVY), m_bVerticalSync(0), m_nMonitorX(0), m_nMonitorY(0)
{
    // One entry per display device with a GUID of its own.
    const std::vector<Monitor> monitors = Monitors();
    for (size_t i = 0; i < monitors.size(); ++i)
    {
        DeviceEntry e;
        std::memcpy(e.guid, monitors[i].guid, sizeof e.guid);
        // The index in the monitor list serves both as the key DXInit looks for and as the device
        // number given to Display::Create.
        e.monitor = int(i);
        m_devices.push_back(e);
    }
}

CDDrawRender::~CDDrawRender() { Close(); }

// Leaves m_format and m_nMonitor alone, since the next SetPlayWindow sets both.
int CDDrawRender::Init()
{
    Close();
    m_hWnd = 0;
    m_nWidth = 720;
    m_nHeight = 576;
    {
        CSFAutoMutexLock lock(&m_mutex);
        m_pCallback = nullptr;
        m_nUserValue = 0;
    }
    m_bVerticalSync = 0;
    m_rcDest = Rect{0, 0, 0, 0};
    m_nMonitorX = m_nMonitorY = 0;
    return 0;
}

// Takes the mutex itself, so the methods here call it without holding it.
void CDDrawRender::ReleaseBackSurface()
{
    CSFAutoMutexLock lock(&m_mutex);
    m_lpDDBack.reset();
}

// Surfaces are released before the display object that made them. The window handle and picture
// size survive, and Render uses them to set everything up again.
int CDDrawRender::Close()
{
    ReleaseBackSurface();
    m_lpDDOffScreen.reset();
    m_lpDDSPrimary.reset();
    m_lpDD.reset();
    return 0;
}

int CDDrawRender::SetVerticalSync(int flag)
{
    m_bVerticalSync = flag;
    return 0;
}

int CDDrawRender::SetWindow(PlayWindowHandle window) { return SetPlayWindow(window) ? 0 : -1; }

// The back surface is not created here but by Render at the next picture. As DXRender holds the
// mutex while it draws, this call waits for a running OnDraw. Success is 1.
int CDDrawRender::SetCallback(ISFVideoRenderCallback* callback, int userValue)
{
    CSFAutoMutexLock lock(&m_mutex);
    m_pCallback = callback;
    m_nUserValue = userValue;
    if (!callback)
        m_lpDDBack.reset(); // drawing goes straight to the screen again
    return 1;
}

// The answer may be out of date once the lock is released, so DXRender tests the pointer again
// under its own lock.
bool CDDrawRender::HasBackSurface()
{
    CSFAutoMutexLock lock(&m_mutex);
    return m_lpDDBack != nullptr;
}

// Chooses the display device of the window's monitor, or the default driver if no entry matches,
// and notes the monitor's origin for ClientInMonitor.
bool CDDrawRender::DXInit(PlayWindowHandle window)
{
    const int monitor = MonitorFromWindow(window);
    const std::vector<Monitor> monitors = Monitors();
    if (monitor >= 0 && size_t(monitor) < monitors.size())
    {
        m_nMonitorX = monitors[size_t(monitor)].area.left;
        m_nMonitorY = monitors[size_t(monitor)].area.top;
    }
    int device = -1; // the default display driver
    for (const DeviceEntry& e : m_devices)
        if (e.monitor == monitor)
            device = e.monitor;
    m_nMonitor = monitor;
    // The order matters: m_lpDD exists only after Create succeeds, and DirectDraw wants the
    // cooperative level set before surfaces are created.
    if (Display::Create(device, &m_lpDD) != VS_OK || m_lpDD->SetCooperativeLevel(window) != VS_OK)
        return false;
    return true;
}

bool CDDrawRender::DXCreatePrimarySurface()
{
    const Result r = m_lpDD->CreatePrimarySurface(&m_lpDDSPrimary);
    if (r != VS_OK)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "CDDrawRender::DXCreatePrimarySurface CreateSurface Failed, ErorCode[%ld]", long(r));
        return false;
    }
    return true;
}

// The clipper confines blits to the visible part of the window; without it the picture would be
// painted over windows lying on top. It needs the primary surface to exist.
bool CDDrawRender::DXAddClipper(PlayWindowHandle window)
{
    return m_lpDD->CreateClipper() == VS_OK && m_lpDDSPrimary->SetClipperWindow(window) == VS_OK;
}

// If UYVY is refused and YUY2 accepted, m_format becomes FORMAT_YUY2, which DXRender later passes
// to the copy. After three refusals the result is false.
bool CDDrawRender::DXCreateOffScreenSurface(int width, int height)
{
    for (int i = 0; i < 3; ++i)
    {
        const Result r = m_lpDD->CreateSurface(kOffScreenFormats[i], width, height, &m_lpDDOffScreen);
        if (r != VS_OK)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "CDDrawRender::DXCreateOffScreenSurface CreateSurface Failed, ErorCode[%ld]", long(r));
            continue;
        }
        PLAY_LOG(PLAY_LOG_TRACE, "ddpfPixelFormats[nIndex]= %d", i);
        m_format = kOffScreenFormats[i];
        return true;
    }
    PLAY_LOG(PLAY_LOG_ERROR, "CDDrawRender.nIndex >= 3");
    return false;
}

// Sized to the client area so that the callback draws in window pixels. An empty width takes both
// sizes from the picture, an empty height only the height: with 720x576 stored, a client area of
// 800x0 gives 800x576.
bool CDDrawRender::DXCreateBackSurface()
{
    Rect client{0, 0, 0, 0};
    GetClientRect(m_hWnd, &client);
    int w = client.width(), h = client.height();
    if (w <= 0)
    {
        w = m_nWidth;
        h = m_nHeight;
    }
    if (h <= 0)
        h = m_nHeight;
    CSFAutoMutexLock lock(&m_mutex);
    return m_lpDD && m_lpDD->CreateSurface(FORMAT_RGB32, w, h, &m_lpDDBack) == VS_OK;
}

// The off-screen picture is YUV and rarely the size of the window, so the display must blit FOURCC
// formats and both shrink and stretch in each direction.
bool CDDrawRender::DXCheckCaps()
{
    DisplayCaps caps;
    if (m_lpDD->GetCaps(&caps) != VS_OK)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "CDDrawRender GetCaps Failed.");
        return false;
    }
    if (!caps.blt || !caps.fourccBlt || !caps.shrinkX || !caps.stretchX || !caps.shrinkY || !caps.stretchY)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "CDDrawRender Check Caps Failed.");
        return false;
    }
    return true;
}

// Returns 1 or 0, which SetWindow turns into 0 or -1. Each step uses what the one before it made.
// A failed step does not undo the earlier ones; Render calls Close for that.
int CDDrawRender::SetPlayWindow(PlayWindowHandle window)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter CDDrawRender SetPlayWindow, hWnd:%p", reinterpret_cast<void*>(window));
    if (!DXInit(window))
    {
        PLAY_LOG(PLAY_LOG_ERROR, "CDDrawRender DXInit Failed.");
        return 0;
    }
    if (!DXCreatePrimarySurface())
    {
        PLAY_LOG(PLAY_LOG_ERROR, "CDDrawRender DXCreatePrimarySurface Failed.");
        return 0;
    }
    if (!DXAddClipper(window))
    {
        PLAY_LOG(PLAY_LOG_ERROR, "CDDrawRender DXAddClipper Failed.");
        return 0;
    }
    // Uses the last known size, 720x576 at first. Render replaces the surface when a picture
    // differs.
    if (!DXCreateOffScreenSurface(m_nWidth, m_nHeight))
    {
        PLAY_LOG(PLAY_LOG_ERROR, "CDDrawRender DXCreateOffScreenSurface Failed. width:%d, height:%d", int(m_nWidth),
                 int(m_nHeight));
        return 0;
    }
    if (!DXCheckCaps())
        return 0;
    // Stored only after all steps have passed.
    m_hWnd = window;
    return 1;
}

// Moves the client area from desktop coordinates to those of the monitor, which its primary
// surface uses. With the monitor's origin at 1920,0, a client area of 2020,100 to 2820,700 becomes
// 100,100 to 900,700.
Rect CDDrawRender::ClientInMonitor()
{
    Rect client{0, 0, 0, 0};
    GetClientRect(m_hWnd, &client);
    return Rect{client.left - m_nMonitorX, client.top - m_nMonitorY, client.right - m_nMonitorX,
                client.bottom - m_nMonitorY};
}

// Restoring brings back the memory of the surfaces but not their contents, so a picture has to be
// copied in again afterwards.
void CDDrawRender::RestoreSurfaces()
{
    if (m_lpDDSPrimary)
        m_lpDDSPrimary->Restore();
    if (m_lpDDOffScreen)
        m_lpDDOffScreen->Restore();
    CSFAutoMutexLock lock(&m_mutex);
    if (m_lpDDBack)
        m_lpDDBack->Restore();
}

int CDDrawRender::Render(DecodedPicture* picture, PlayRect* rect)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter CDDrawRender Render");
    if (!picture)
        return -1;
    if (!m_lpDD || !m_lpDDSPrimary || !m_lpDDOffScreen || MonitorFromWindow(m_hWnd) != m_nMonitor)
    {
        // First use, or the window went to another screen: set everything up there.
        Close();
        if (!SetPlayWindow(m_hWnd))
        {
            // Clears whatever the failed setup left, so the next picture starts again from
            // nothing.
            Close();
            return -1;
        }
    }
    // Read once under the lock. SetCallback may still change it during this call; DXRender looks
    // again and blits directly if the callback or back surface has gone.
    bool hasCallback;
    {
        CSFAutoMutexLock lock(&m_mutex);
        hasCallback = m_pCallback != nullptr;
    }
    if (picture->widths[0] != m_nWidth || picture->heights[0] != m_nHeight)
    {
        m_lpDDOffScreen.reset();
        ReleaseBackSurface();
        if (!DXCreateOffScreenSurface(picture->widths[0], picture->heights[0]) || (hasCallback && !DXCreateBackSurface()))
            return -1;
        // The new size is stored only after the surfaces exist, so after a failure the next
        // picture of that size still differs and is tried again.
        m_nWidth = picture->widths[0];
        m_nHeight = picture->heights[0];
    }
    // Covers a callback that was set after the other surfaces had been built.
    if (hasCallback && !HasBackSurface() && !DXCreateBackSurface())
        return -1;
    const Rect dest = ClientInMonitor();
    // The rectangle holds position as well as size, so moving the window also comes through here
    // and renews the back surface. m_rcDest is the target of DXRender's blit to the screen.
    if (dest != m_rcDest)
    {
        m_rcDest = dest;
        if ((dest.left < 0 && dest.top < 0 && dest.right < 0 && dest.bottom < 0) || !m_lpDDSPrimary)
            return 0; // minimised
        if (hasCallback)
        {
            ReleaseBackSurface();
            // The picture is skipped without an error, and the check for a missing back surface
            // above tries again at the next one.
            if (!DXCreateBackSurface())
                return 0;
        }
    }
    return DXRender(picture, rect) ? 0 : -1;
}

// Copies the picture into the off-screen surface and blits it to the screen. True can also mean
// that the picture was skipped while lost surfaces were restored or rebuilt.
bool CDDrawRender::DXRender(DecodedPicture* picture, PlayRect* rect)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter CDDrawRender DXRender");
    if (!m_lpDDOffScreen)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "SF_NULL == m_lpDDOffScreen");
        return false;
    }
    uint8_t* bits = nullptr;
    int32_t pitch = 0;
    Result r = m_lpDDOffScreen->Lock(&bits, &pitch, false);
    // A lost surface is restored and locked once more. If it is still lost, everything is rebuilt
    // for the same window and this picture is given up.
    if (r == VS_SURFACE_LOST)
    {
        RestoreSurfaces();
        r = m_lpDDOffScreen->Lock(&bits, &pitch, false);
        if (r == VS_SURFACE_LOST)
        {
            Close();
            if (SetPlayWindow(m_hWnd))
                return true;
            PLAY_LOG(PLAY_LOG_ERROR, "SetPlayWindow(m_hWnd) Failed!");
            return false;
        }
    }
    if (r != VS_OK)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "CDDrawRender::DXRender--FAILED(hr)");
        return false;
    }
    if (!bits)
    {
        // The lock itself succeeded, so it has to be undone before leaving.
        m_lpDDOffScreen->Unlock();
        PLAY_LOG(PLAY_LOG_ERROR, "m_lpDDOffScreen->Unlock(NULL);");
        return false;
    }
    copyPictureToSurface(m_format, picture, bits, pitch, m_lpDDOffScreen->Width(), m_lpDDOffScreen->Height());
    // DirectDraw cannot blit from a locked surface, so a failed unlock ends the call here.
    if (m_lpDDOffScreen->Unlock() != VS_OK)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "hr = m_lpDDOffScreen->Unlock(NULL) failed");
        return false;
    }
    Rect source{0, 0, 0, 0};
    const Rect* sourceRect = nullptr;
    if (rect)
    {
        source = toRect(*rect);
        sourceRect = &source;
    }
    {
        // Held over the blits and OnDraw, so that SetCallback cannot drop the back surface or
        // replace the callback while they are in use.
        CSFAutoMutexLock lock(&m_mutex);
        if (m_pCallback && m_lpDDBack)
        {
            // Picture and drawing are put together off the screen and shown by a single blit, so
            // the picture is not seen without the drawing on it.
            r = m_lpDD->Blt(m_lpDDBack.get(), nullptr, m_lpDDOffScreen.get(), sourceRect);
            DeviceContext* dc = nullptr;
            // If no device context can be had, r is still VS_OK and the picture is shown without
            // the callback's drawing.
            if (r == VS_OK && m_lpDDBack->GetDC(&dc) == VS_OK)
            {
                m_pCallback->OnDraw(m_hWnd, dc, m_nUserValue);
                m_lpDDBack->ReleaseDC(dc);
            }
            if (r == VS_OK)
            {
                // Waits right before the blit to the screen, the one where tearing could be seen.
                if (m_bVerticalSync)
                    m_lpDD->WaitForVerticalBlank();
                r = m_lpDD->Blt(m_lpDDSPrimary.get(), &m_rcDest, m_lpDDBack.get(), nullptr);
            }
        }
        else
        {
            if (m_bVerticalSync)
                m_lpDD->WaitForVerticalBlank();
            r = m_lpDD->Blt(m_lpDDSPrimary.get(), &m_rcDest, m_lpDDOffScreen.get(), sourceRect);
        }
    }
    if (r == VS_SURFACE_LOST)
    {
        // The picture is skipped; the surfaces come back for the next one.
        RestoreSurfaces();
        return true;
    }
    if (r != VS_OK)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "CDDrawRender::DXRender FAILED(hr) failed!");
        return false;
    }
    return true;
}

} // namespace Media
} // namespace Vidrel
