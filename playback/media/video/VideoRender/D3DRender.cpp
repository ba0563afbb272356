/*
 * Shows decoded pictures in a window in two ways. CD3DRender builds a device and a YUV surface in
 * Create, and its Render rebuilds them when the picture size, the window's client area or the
 * device state changes, then copies, stretches, lets the callback draw and presents. Close drops
 * the device but keeps the window and size, which is what lets Render call Create again.
 * CD3DFastRender passes compressed data to the hardware decoder library and creates its instance
 * at the first picture. In CD3DRender a mutex guards the callback and its user value; the other
 * state has no lock.
 */
#include "VideoRender/D3DRender.h"

#include "Common/PlayCommon.h"
#include "VideoDecode/VideoDecoders.h"
#include "VideoRender/SurfaceCopy.h"

#include <chrono>
#include <cstring>

namespace Vidrel {
namespace Media {

using namespace VideoSurface;

namespace {

// In order of preference: CreateMainSurface takes the first format that the adapter can both
// create and convert.
const Format kSurfaceFormats[3] = {FORMAT_YV12, FORMAT_YUY2, FORMAT_UYVY};

} // namespace

// The size of 720x576 is a starting value that lets SetWindow build a device before any picture
// has arrived; Render rebuilds at the real size.
CD3DRender::CD3DRender()
    : m_bRuntime(false), m_nWidth(720), m_nHeight(576), m_hWnd(0), m_pCallback(nullptr), m_nUserValue(0),
      m_rcClient{0, 0, 0, 0}, m_format(FORMAT_YV12), m_bRecreate(0), m_nAdapter(0), m_displayFormat(FORMAT_RGB32)
{
}

CD3DRender::~CD3DRender() { Close(); }

// Closes first, so that no surface or device outlives the state it was made for. The adapter and
// display format are not reset here because Create sets both again.
int CD3DRender::Init()
{
    Close();
    m_nWidth = 720;
    m_nHeight = 576;
    m_hWnd = 0;
    {
        // The same mutex is held by Render around OnDraw, so the callback cannot be cleared in the
        // middle of a call.
        CSFAutoMutexLock lock(&m_mutex);
        m_pCallback = nullptr;
        m_nUserValue = 0;
    }
    m_rcClient = Rect{0, 0, 0, 0};
    m_format = FORMAT_YV12;
    m_bRecreate = 0;
    return 0;
}

int CD3DRender::Close()
{
    // The surface goes before the device that created it. Window handle, size and callback stay as
    // they are for a later Create.
    m_pSurface.reset();
    m_pDevice.reset();
    m_bRuntime = false;
    return 0;
}

int CD3DRender::SetWindow(PlayWindowHandle window)
{
    // Stored before Create, so the handle is kept even if Create fails and Render can try again
    // with it. The codes -1 to -5 of Create are folded into -1.
    m_hWnd = window;
    return Create(window, m_nWidth, m_nHeight) == 0 ? 0 : -1;
}

int CD3DRender::DetachWindow()
{
    m_hWnd = 0;
    return 0;
}

// Waits for a running OnDraw to end, since Render holds the mutex across that call. Once this
// returns, the previous callback is no longer called. Null turns the drawing off, and success is 1
// here, not 0.
int CD3DRender::SetCallback(ISFVideoRenderCallback* callback, int userValue)
{
    CSFAutoMutexLock lock(&m_mutex);
    m_pCallback = callback;
    m_nUserValue = userValue;
    return 1;
}

// Needs the device, adapter, display format and size that Create has already stored. If YV12 can
// be created but not converted to the display format, its surface is dropped and YUY2 is tried;
// when that passes, m_format becomes FORMAT_YUY2 and 0 is returned. If all three fail the result
// is -1.
int CD3DRender::CreateMainSurface()
{
    for (int i = 0; i < 3; ++i)
    {
        const Result r = m_pDevice->CreateOffscreenPlainSurface(m_nWidth, m_nHeight, kSurfaceFormats[i], &m_pSurface);
        if (r != VS_OK)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "CD3DRender::CreateMainSurface CreateOffscreenPlainSurface Failed, ErorCode[%ld]",
                     long(r));
            continue;
        }
        // Creating the surface is not enough: Render's StretchRect must also convert it to the
        // display's format.
        if (Device3D::CheckDeviceFormatConversion(m_nAdapter, kSurfaceFormats[i], m_displayFormat) != VS_OK)
        {
            m_pSurface.reset();
            continue;
        }
        // Has to match the surface, because Render passes it to copyPictureToSurface to choose the
        // memory layout.
        m_format = kSurfaceFormats[i];
        PLAY_LOG(PLAY_LOG_INFO, "CreateMainSurface Success. Format is %d", i);
        return 0;
    }
    return -1;
}

// Builds everything for one window and picture size. The results are -1 for the runtime, -2 for
// the capabilities, -3 for the display mode, -4 for the device and -5 for the surface.
int CD3DRender::Create(PlayWindowHandle window, int width, int height)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter CD3DRender Create, hWnd:%p, nWidth:%d, nHeight:%d", reinterpret_cast<void*>(window),
             width, height);
    if (Device3D::CreateRuntime() != VS_OK)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "Direct3DCreate9 Failed.");
        return -1;
    }
    m_bRuntime = true;
    // The adapter that drives the window's screen; the default one when none does.
    const int monitor = MonitorFromWindow(window);
    m_nAdapter = 0;
    for (int a = 0; a < Device3D::AdapterCount(); ++a)
        if (Device3D::AdapterMonitor(a) == monitor)
        {
            m_nAdapter = a;
            break;
        }
    Caps3D caps;
    bool hardware = true;
    // Hardware capabilities are asked for first and the software ones only if that fails. The flag
    // goes on to CreateDevice, so the device is of the kind whose capabilities were found.
    Result r = Device3D::GetDeviceCaps(m_nAdapter, true, &caps);
    if (r != VS_OK)
    {
        hardware = false;
        r = Device3D::GetDeviceCaps(m_nAdapter, false, &caps);
    }
    if (r != VS_OK)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "CD3DRender::GetD3DCaps GetDeviceCaps Failed, ErorCode[%ld]", long(r));
        PLAY_LOG(PLAY_LOG_ERROR, "GetD3DCaps Failed.");
        Close();
        return -2;
    }
    r = Device3D::GetDisplayMode(m_nAdapter, &m_displayFormat);
    if (r != VS_OK)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "CD3DRender::GetD3DDisplayMode GetAdapterDisplayMode Failed, ErorCode[%ld]", long(r));
        PLAY_LOG(PLAY_LOG_ERROR, "GetD3DDisplayMode Failed.");
        Close();
        return -3;
    }
    Rect client{0, 0, 0, 0};
    GetClientRect(window, &client);
    // Remembered as the size the back buffer was made for; Render compares the window with it at
    // each picture.
    m_rcClient = client;
    r = Device3D::CreateDevice(m_nAdapter, hardware, window, client.width(), client.height(), IsWindow(window), &m_pDevice);
    if (r != VS_OK)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "CD3DRender::Create D3D CreateDevice Failed, ErorCode[%ld]", long(r));
        return -4;
    }
    // Must be set before CreateMainSurface, which reads the size from these members.
    m_nWidth = width;
    m_nHeight = height;
    if (CreateMainSurface() != 0)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "D3D CreateMainSurface Failed.");
        Close();
        return -5;
    }
    return 0;
}

// Returns 0 when the picture was presented, but also when the surface could not be locked or
// filled and the picture was skipped. Other failures give -1.
int CD3DRender::Render(DecodedPicture* picture, PlayRect* rect)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter CD3DRender Render");
    if (!picture)
        return -1;
    const int pw = picture->widths[0], ph = picture->heights[0];
    // After SetWindow has built a 720x576 device, a first picture of 1920x1080 lands here and
    // everything is made anew at that size.
    if (pw != m_nWidth || ph != m_nHeight)
    {
        Close();
        if (Create(m_hWnd, pw, ph) != 0)
            return -1;
    }
    // m_bRecreate is left set by a rebuild that failed, so the next picture tries again. A missing
    // device, as after Close, takes the same path.
    if (m_bRecreate || !m_pDevice)
    {
        Close();
        if (Create(m_hWnd, pw, ph) != 0)
        {
            m_bRecreate = 1;
            return -1;
        }
        m_bRecreate = 0;
    }
    const Result state = m_pDevice->TestCooperativeLevel();
    if (state == VS_DEVICE_LOST)
    {
        // Nothing can be done until the device may be made anew: the picture is skipped.
        PLAY_LOG(PLAY_LOG_ERROR, "ETestCooperativeLeval returned D3DERR_DEVICELOST");
        PLAY_LOG(PLAY_LOG_TRACE, "TestCooperativeLeval returned D3DERR_DEVICELOST.");
        return -1;
    }
    // The device can be used again but its resources are gone, so it is replaced as a whole
    // instead of being reset.
    if (state == VS_DEVICE_NOT_RESET)
    {
        Close();
        if (Create(m_hWnd, pw, ph) != 0)
        {
            m_bRecreate = 1;
            return -1;
        }
    }
    else if (state != VS_OK)
        return -1;
    if (pw != m_nWidth || ph != m_nHeight)
    {
        Close();
        if (Create(m_hWnd, pw, ph) != 0)
            return -1;
    }
    Rect client{0, 0, 0, 0};
    GetClientRect(m_hWnd, &client);
    if (client != m_rcClient)
    {
        // The back buffer follows the window's size.
        Close();
        if (Create(m_hWnd, pw, ph) != 0)
            return -1;
    }
    m_pDevice->Clear(0xFFFFFFFFu);
    m_pDevice->BeginScene();
    uint8_t* bits = nullptr;
    int32_t pitch = 0;
    if (m_pSurface->Lock(&bits, &pitch, true) != VS_OK)
    {
        // BeginScene has to be paired with EndScene on the early exits too.
        m_pDevice->EndScene();
        return 0;
    }
    if (!copyPictureToSurface(m_format, picture, bits, pitch, m_nWidth, m_nHeight))
    {
        m_pSurface->Unlock();
        m_pDevice->EndScene();
        // With the device gone, the next Render finds m_pDevice empty and builds a new one.
        Close();
        return 0;
    }
    // Unlocked before StretchRect, which cannot read a surface that is still locked.
    m_pSurface->Unlock();
    std::shared_ptr<Surface> back;
    m_pDevice->GetBackBuffer(&back);
    Rect source{0, 0, 0, 0};
    const Rect* sourceRect = nullptr;
    if (rect)
    {
        // Odd values are raised by one, in the region's own record.
        int32_t* values[4] = {&rect->left, &rect->top, &rect->right, &rect->bottom};
        // In the YUV formats used here neighbouring pixels share colour samples, so a region needs
        // even edges. Left 101 and right 201 become 102 and 202, and the caller sees the changed
        // values.
        for (int32_t* v : values)
            if (*v & 1)
                *v += 1;
        source = Rect{rect->left, rect->top, rect->right, rect->bottom};
        sourceRect = &source;
    }
    // Without a target rectangle the picture fills the whole back buffer, whatever its
    // proportions. A null source rectangle takes the whole picture.
    m_pDevice->StretchRect(m_pSurface.get(), sourceRect, back.get(), nullptr);
    {
        CSFAutoMutexLock lock(&m_mutex);
        DeviceContext* dc = nullptr;
        // Drawn after the stretch so that the callback's output lies on top of the picture. The
        // device context is requested only when a callback is set.
        if (m_pCallback && back->GetDC(&dc) == VS_OK)
        {
            m_pCallback->OnDraw(m_hWnd, dc, m_nUserValue);
            back->ReleaseDC(dc);
        }
    }
    back.reset();
    m_pDevice->EndScene();
    // If the device was lost in the meantime, the next call learns it from TestCooperativeLevel.
    return m_pDevice->Present() == VS_OK ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------

CD3DFastRender::CD3DFastRender() : m_bCreated(0), m_hInstance(nullptr), m_hWnd(0) {}

CD3DFastRender::~CD3DFastRender() { Close(); }

// Checks only that the library loads. The instance needs the picture size and is therefore created
// by the first Render.
int CD3DFastRender::Init()
{
    if (!hardwareDecoderLibrary())
    {
        PLAY_LOG(PLAY_LOG_ERROR, "load dxva2 dll failed.");
        return -1;
    }
    return 0;
}

int CD3DFastRender::SetWindow(PlayWindowHandle window)
{
    // Read when Render creates the instance, so the window has to be set before the first picture.
    m_hWnd = window;
    return 0;
}

int CD3DFastRender::DetachWindow()
{
    m_hWnd = 0;
    return 0;
}

// Here planes[0] is the compressed frame and widths[1] its length in bytes, not a width; widths[0]
// and heights[0] are the picture size. The region is ignored.
int CD3DFastRender::Render(DecodedPicture* picture, PlayRect*)
{
    const HardwareDecoderLibrary* hw = hardwareDecoderLibrary();
    if (!hw || !picture || !picture->planes[0] || picture->widths[1] <= 0)
        return -1;
    const auto start = std::chrono::steady_clock::now();
    if (!m_bCreated)
    {
        const HWDEC_CREATE record{0, picture->widths[0], picture->heights[0], 2, m_hWnd};
        if (hw->Create(&record, &m_hInstance) != 0)
        {
            // Refresh tests the handle alone, so it must be null after a failure. m_bCreated stays
            // 0 and the next picture tries again.
            m_hInstance = nullptr;
            PLAY_LOG(PLAY_LOG_ERROR, "dxva2 decode create failed.");
            return -1;
        }
        m_bCreated = 1;
    }
    HWDEC_FRAME_INPUT input;
    std::memset(&input, 0, sizeof input);
    input.data = picture->planes[0];
    input.length = picture->widths[1];
    const int r = hw->DecodeFrame(m_hInstance, &input, nullptr);
    if (r < 0)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "D3DfastRender failed, errcode=%d\n", r);
        return -1;
    }
    // For the first picture this includes the time spent creating the instance.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    PLAY_LOG(PLAY_LOG_INFO, "D3DfastRender cost: %d ms", int(spent.count()));
    return 0;
}

int CD3DFastRender::Refresh()
{
    const HardwareDecoderLibrary* hw = hardwareDecoderLibrary();
    if (!hw || !m_hInstance)
        return -1;
    return hw->Refresh(m_hInstance) == 0 ? 1 : -1;
}

// Returns 1 when nothing was created, so repeated calls do no harm. The handle and flag are
// cleared even if Destroy fails, and the next Render starts with a new instance.
int CD3DFastRender::Close()
{
    if (!m_bCreated)
        return 1;
    const HardwareDecoderLibrary* hw = hardwareDecoderLibrary();
    const int r = hw && hw->Destroy(m_hInstance) == 0 ? 1 : -1;
    m_hInstance = nullptr;
    m_bCreated = 0;
    return r;
}

} // namespace Media
} // namespace Vidrel
