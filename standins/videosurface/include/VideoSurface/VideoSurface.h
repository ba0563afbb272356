// Video output of this machine in place of the windowing system's display devices: screens,
// windows kept in memory, and the display, 3D and GDI calls the playback library's renderers
// make. What a window shows is read back by the station (which paints it through Qt) and by
// tests. Blits and presents are recorded and converted to RGB only when a window or a drawing
// context is read, as a display card would do the work off the processor.
//
// Settings let tests and demos shape the machine: screens, what each display adapter offers and
// which step fails, lost surfaces and devices.
#ifndef VIDEOSURFACE_VIDEOSURFACE_H
#define VIDEOSURFACE_VIDEOSURFACE_H

#include <cstdint>
#include <memory>
#include <vector>

namespace VideoSurface {

typedef uintptr_t WindowHandle;

struct Rect
{
    int32_t left, top, right, bottom;
    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
    bool operator==(const Rect& o) const
    {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
    bool operator!=(const Rect& o) const { return !(*this == o); }
};

enum Result
{
    VS_OK = 0,
    VS_FAILED = -1,
    VS_SURFACE_LOST = -2,
    VS_DEVICE_LOST = -3,
    VS_DEVICE_NOT_RESET = -4,
    VS_NOT_SUPPORTED = -5
};

// Pixel formats. YV12: Y, then V and U planes of half pitch (one buffer, the second plane at
// pitch x height, the third at pitch x height x 5/4); YUY2 Y0 U Y1 V; UYVY U Y0 V Y1; RGB32 bytes
// B, G, R, X.
enum Format
{
    FORMAT_YV12,
    FORMAT_YUY2,
    FORMAT_UYVY,
    FORMAT_RGB32
};
const char* FormatName(Format format);

// ---------------------------------------------------------------------------------------------
// Screens

struct Monitor
{
    Rect area; // desktop coordinates
    Rect work;
    char device[32];
    uint8_t guid[16];
};

// The screens, the first one primary; by default one of 1920 x 1080.
void SetMonitors(const std::vector<Rect>& areas);
// Whether the multi-monitor functions are present; without them the whole screen counts as one
// primary monitor at (0, 0) of the screen's size named "DISPLAY".
void SetMonitorFunctions(bool present);
std::vector<Monitor> Monitors();
// The monitor nearest to the window's client area; -1 for no window.
int MonitorFromWindow(WindowHandle window);

// ---------------------------------------------------------------------------------------------
// Windows

WindowHandle CreateWindow(const Rect& client);
bool DestroyWindow(WindowHandle window);
bool IsWindow(WindowHandle window);
bool MoveWindow(WindowHandle window, const Rect& client);
bool MinimizeWindow(WindowHandle window, bool minimized);
// The client area in desktop coordinates; a minimised window answers -32000 for all four.
bool GetClientRect(WindowHandle window, Rect* client);

// What a window shows: pixels B, G, R, 0xFF of its client size, top row first.
struct Picture
{
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> pixels;
    uint64_t presents = 0;
    uint32_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};
bool ReadWindow(WindowHandle window, Picture* picture);
// How many pictures were shown in the window.
uint64_t PresentCount(WindowHandle window);
// Told on the presenting thread after each picture shown in the window.
typedef void (*PresentListener)(WindowHandle window, void* user);
void SetPresentListener(WindowHandle window, PresentListener listener, void* user);

// Window messages. A message posted to a window reaches the handler its owner registered, on the
// layer's own delivery thread, in posting order over all windows; posting never waits for it.
// Messages of a window without a handler, or destroyed before they were delivered, are dropped.
typedef void (*MessageHandler)(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam, void* user);
// Null removes the handler. Once this returns the old handler no longer runs (except when called
// from within it).
void SetMessageHandler(WindowHandle window, MessageHandler handler, void* user);
// False for a handle that names no window.
bool PostMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// The drawing context a draw callback receives: rows of the drawable, top row first.
struct DeviceContext
{
    uint8_t* bits;
    int32_t width;
    int32_t height;
    int32_t pitch;
    int32_t bytesPerPixel; // 4 (B, G, R, X) or 3 (B, G, R)
    WindowHandle window;   // 0 for an off-screen drawable
};

// Shows a planar 4:2:0 picture stretched over the window's client area (the hardware decoder
// presents this way).
bool PresentPicture(WindowHandle window, const uint8_t* const planes[3], const int32_t strides[3], int32_t width,
                    int32_t height);

// ---------------------------------------------------------------------------------------------
// Surfaces

class Image;
class Canvas;

class Surface
{
public:
    enum Kind
    {
        KIND_OFFSCREEN,
        KIND_PRIMARY
    };
    ~Surface();
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    Format GetFormat() const { return m_format; }
    int32_t Width() const { return m_width; }
    int32_t Height() const { return m_height; }
    Kind GetKind() const { return m_kind; }

    // The surface's memory; discard asks for memory whose content does not matter.
    Result Lock(uint8_t** bits, int32_t* pitch, bool discard);
    Result Unlock();
    Result Restore();
    bool IsLost() const;
    // RGB32 surfaces only.
    Result GetDC(DeviceContext** context);
    Result ReleaseDC(DeviceContext* context);
    // The window a primary surface shows into (its clipper).
    Result SetClipperWindow(WindowHandle window);

private:
    friend class Display;
    friend class Device3D;
    friend struct SurfaceAccess;
    Surface(Kind kind, Format format, int32_t width, int32_t height, uint64_t lossGeneration);

    Kind m_kind;
    Format m_format;
    int32_t m_width;
    int32_t m_height;
    std::shared_ptr<Image> m_image;
    std::vector<std::shared_ptr<Image>> m_spares;
    std::unique_ptr<Canvas> m_canvas; // RGB32
    std::unique_ptr<DeviceContext> m_dc;
    WindowHandle m_clipper;
    uint64_t m_lossGeneration;
    bool m_locked;
};

// ---------------------------------------------------------------------------------------------
// The 2D display device of one screen

struct DisplayCaps
{
    bool blt, fourccBlt, shrinkX, stretchX, shrinkY, stretchY;
};

class Display
{
public:
    // monitor -1: the default display driver (the primary screen).
    static Result Create(int monitor, std::unique_ptr<Display>* display);
    ~Display();

    int Monitor() const { return m_monitor; }
    Result SetCooperativeLevel(WindowHandle window);
    Result CreatePrimarySurface(std::shared_ptr<Surface>* surface);
    Result CreateClipper();
    Result CreateSurface(Format format, int32_t width, int32_t height, std::shared_ptr<Surface>* surface);
    Result GetCaps(DisplayCaps* caps);
    // Source and destination rectangles null mean the whole surface; a rectangle on the primary
    // surface is in the coordinates of this display's screen.
    Result Blt(Surface* destination, const Rect* destinationRect, Surface* source, const Rect* sourceRect);
    Result WaitForVerticalBlank();

private:
    explicit Display(int monitor) : m_monitor(monitor) {}
    int m_monitor;
};

// ---------------------------------------------------------------------------------------------
// The 3D runtime and its devices

struct Caps3D
{
    bool hardwareTransform;
};

class Device3D
{
public:
    // The runtime; fails as a missing runtime does.
    static Result CreateRuntime();
    static int AdapterCount();
    // The monitor an adapter drives.
    static int AdapterMonitor(int adapter);
    static Result GetDeviceCaps(int adapter, bool hardware, Caps3D* caps);
    static Result GetDisplayMode(int adapter, Format* format);
    static Result CheckDeviceFormatConversion(int adapter, Format source, Format target);
    static Result CreateDevice(int adapter, bool hardware, WindowHandle focus, int32_t backWidth, int32_t backHeight,
                               bool windowed, std::unique_ptr<Device3D>* device);
    ~Device3D();

    Result CreateOffscreenPlainSurface(int32_t width, int32_t height, Format format, std::shared_ptr<Surface>* surface);
    Result TestCooperativeLevel();
    Result Clear(uint32_t colour);
    Result BeginScene();
    Result EndScene();
    Result GetBackBuffer(std::shared_ptr<Surface>* surface);
    // Rectangles null mean the whole surface.
    Result StretchRect(Surface* source, const Rect* sourceRect, Surface* target, const Rect* targetRect);
    // Shows the back buffer in the device's window.
    Result Present();

private:
    Device3D(int adapter, WindowHandle window, int32_t width, int32_t height, uint64_t generation);
    int m_adapter;
    WindowHandle m_window;
    std::shared_ptr<Surface> m_back;
    uint64_t m_generation;
    bool m_inScene;
};

// ---------------------------------------------------------------------------------------------
// GDI

struct GdiContext;
struct GdiBitmap;

// The window's client area; null without a window.
GdiContext* GdiGetDC(WindowHandle window);
GdiContext* GdiCreateCompatibleDC(GdiContext* context);
// A 24-bit bottom-up section of the size; null when it cannot be made.
GdiBitmap* GdiCreateDIBSection(GdiContext* context, int32_t width, int32_t height, uint32_t sizeBytes);
void GdiSelectBitmap(GdiContext* context, GdiBitmap* bitmap);
// Copies 24-bit bottom-up rows 1:1 into the context's bitmap; the lines copied.
int GdiStretchDIBits(GdiContext* context, const uint8_t* bits, int32_t width, int32_t height);
// Stretches a rectangle of the source context over one of the destination (a window's: it is
// then shown).
bool GdiStretchBlt(GdiContext* destination, const Rect& destinationRect, GdiContext* source, const Rect& sourceRect);
// What a draw callback draws on.
DeviceContext* GdiDrawable(GdiContext* context);
void GdiDeleteBitmap(GdiBitmap* bitmap);
void GdiDeleteDC(GdiContext* context);
void GdiReleaseDC(WindowHandle window, GdiContext* context);

// ---------------------------------------------------------------------------------------------
// Settings of the machine

struct AdapterSettings
{
    // 2D display device
    bool displayFails = false;
    bool primaryFails = false;
    bool clipperFails = false;
    DisplayCaps caps{true, true, true, true, true, true};
    std::vector<Format> displayFormats{FORMAT_UYVY, FORMAT_YUY2, FORMAT_YV12};
    // 3D device
    bool hardwareCaps = true;
    bool referenceCaps = true;
    bool hardwareTransform = true;
    bool displayModeFails = false;
    bool createDeviceFails = false;
    std::vector<Format> offscreenFormats{FORMAT_YV12, FORMAT_YUY2, FORMAT_UYVY};
    std::vector<Format> conversionFormats{FORMAT_YV12, FORMAT_YUY2, FORMAT_UYVY};
};

struct GdiSettings
{
    bool getDCFails = false;
    bool memoryDCFails = false;
    bool sectionFails = false;
};

// Back to one 1920 x 1080 screen with everything working; windows stay.
void ResetSettings();
void SetAdapterSettings(int monitor, const AdapterSettings& settings);
AdapterSettings GetAdapterSettings(int monitor);
void SetRuntime3DMissing(bool missing);
void SetGdiSettings(const GdiSettings& settings);
// Every surface of the 2D devices made so far is lost; lasting: restoring fails too.
void LoseSurfaces(bool lasting);
// The 3D devices made so far: VS_DEVICE_LOST (nothing can be done; new devices fail too),
// VS_DEVICE_NOT_RESET (they must be made anew) or VS_OK.
void SetDeviceState(Result state);

// Counters for tests.
struct Statistics
{
    uint64_t displaysCreated;
    uint64_t devicesCreated;
    uint64_t surfacesCreated;
};
Statistics GetStatistics();

} // namespace VideoSurface

#endif
