// Locks: the state's lock and the window messages' lock are never held together.
#include "VideoSurface/VideoSurface.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace VideoSurface {

// Formats only the layer itself keeps: GDI sections and the hardware decoder's pictures.
const int kFormatBgr24BottomUp = 100;

// A picture in plain memory. Surfaces, recorded draws and GDI bitmaps hold it by shared_ptr, and
// the use count tells a writer whether somebody else still needs the old pixels.
class Image
{
public:
    // Picks row length and buffer size from the format. Pixels start as zero bytes, which is black
    // for the RGB layouts but not for YUV: Y, U and V all 0 convert to red 0, green 135, blue 0.
    Image(int format, int32_t width, int32_t height) : format(format), width(width), height(height), pitch(0)
    {
        size_t size = 0;
        switch (format)
        {
        case FORMAT_YV12:
            // Luma rows are padded to 16 bytes, so a width of 100 gives a pitch of 112 and chroma
            // rows of 56.
            pitch = (width + 15) & ~15;
            // One and a half planes hold Y, V and U. The extra row keeps the last chroma row
            // inside the buffer when the height is odd.
            size = size_t(pitch) * size_t(height) * 3 / 2 + size_t(pitch);
            break;
        case FORMAT_YUY2:
        case FORMAT_UYVY:
            // Two pixels share four bytes, so an odd width is rounded up to a full pair: 5 pixels
            // take 3 pairs, 12 bytes.
            pitch = ((width + 1) / 2) * 4;
            size = size_t(pitch) * size_t(height);
            break;
        case FORMAT_RGB32:
            pitch = width * 4;
            size = size_t(pitch) * size_t(height);
            break;
        default: // 24-bit rows padded to four bytes
            // A width of 5 needs 15 bytes and gets 16.
            pitch = (width * 3 + 3) & ~3;
            size = size_t(pitch) * size_t(height);
            break;
        }
        bytes.assign(size, 0);
    }

    // One sample as B, G, R.
    void sample(int x, int y, uint8_t* bgr) const;

    // An int rather than a Format, because it also holds kFormatBgr24BottomUp.
    int format;
    int32_t width;
    int32_t height;
    // Bytes from one row to the next. For YV12 this is the luma row; a chroma row takes half of
    // it.
    int32_t pitch;
    std::vector<uint8_t> bytes;
};

namespace {

// The conversion below can leave 0 to 255: Y 255 with neutral chroma gives 278, which must become
// 255 and not wrap to 22.
uint8_t clip(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// BT.601, limited range, as a display card converts.
void yuvToBgr(int y, int u, int v, uint8_t* bgr)
{
    // Fixed point with 8 fraction bits: 298/256 stretches 16..235 to 0..255, so Y 235 gives 65262
    // and, with 128 added for rounding, 65390 >> 8 = 255.
    const int c = 298 * (y - 16);
    const int d = u - 128;
    const int e = v - 128;
    bgr[2] = clip((c + 409 * e + 128) >> 8);
    bgr[1] = clip((c - 100 * d - 208 * e + 128) >> 8);
    bgr[0] = clip((c + 516 * d + 128) >> 8);
}

} // namespace

// Does no range check: x and y must lie inside the picture, which Canvas::apply ensures by
// clamping the source rectangle first.
void Image::sample(int x, int y, uint8_t* bgr) const
{
    const uint8_t* b = bytes.data();
    switch (format)
    {
    case FORMAT_YV12:
    {
        // V follows the Y plane and U starts a quarter plane after V. For 100x4 the plane is 448
        // bytes, so V starts at 448 and U at 560. One chroma sample serves a block of 2x2 pixels.
        const size_t plane = size_t(pitch) * size_t(height);
        const size_t c = size_t(y / 2) * size_t(pitch / 2) + size_t(x / 2);
        yuvToBgr(b[size_t(y) * size_t(pitch) + size_t(x)], b[plane * 5 / 4 + c], b[plane + c], bgr);
        break;
    }
    case FORMAT_YUY2:
    {
        // Each pair is stored as Y0 U Y1 V. Pixel 5 is the second of pair 2, so its group starts
        // at byte 8 of the row and its luma is p[2].
        const uint8_t* p = b + size_t(y) * size_t(pitch) + size_t(x / 2) * 4;
        yuvToBgr(p[(x & 1) ? 2 : 0], p[1], p[3], bgr);
        break;
    }
    case FORMAT_UYVY:
    {
        // The same pairs in the order U Y0 V Y1, so luma sits at the odd bytes.
        const uint8_t* p = b + size_t(y) * size_t(pitch) + size_t(x / 2) * 4;
        yuvToBgr(p[(x & 1) ? 3 : 1], p[0], p[2], bgr);
        break;
    }
    case FORMAT_RGB32:
        // Three bytes only; the fourth one of the target pixel is left to the caller.
        std::memcpy(bgr, b + size_t(y) * size_t(pitch) + size_t(x) * 4, 3);
        break;
    default:
        // Rows are stored last row first, so y is turned round here and callers can count from the
        // top in every format.
        std::memcpy(bgr, b + size_t(height - 1 - y) * size_t(pitch) + size_t(x) * 3, 3);
        break;
    }
}

// An RGB32 drawable whose draws are recorded and carried out when its pixels are wanted.
class Canvas
{
public:
    // Starts with neither pixels nor draws; memory for the pixels is allocated by the first
    // Materialise.
    Canvas(int32_t width, int32_t height) : m_width(width), m_height(height), m_base(), m_ops() {}

    int32_t Width() const { return m_width; }
    int32_t Height() const { return m_height; }

    // A fill covers the whole canvas, so the earlier draws and the base are dropped instead of
    // being carried out for nothing.
    void Fill(uint32_t colour)
    {
        m_ops.clear();
        m_base.reset();
        Op op;
        op.fill = true;
        op.colour = colour;
        m_ops.push_back(op);
    }
    // Records the draw only. The op shares ownership of the source, so the source picture must not
    // be written to while the op waits; Surface::Lock and GdiStretchDIBits check the use count for
    // that.
    void Draw(const std::shared_ptr<const Image>& source, const Rect& sourceRect, const Rect& targetRect)
    {
        if (targetRect.left <= 0 && targetRect.top <= 0 && targetRect.right >= m_width && targetRect.bottom >= m_height)
        {
            // Covers everything drawn before.
            m_ops.clear();
            // Dropping the old ops also releases their sources, which lets surfaces reuse that
            // memory. It keeps the list short too when a player draws full pictures and nobody
            // reads the pixels.
            m_base.reset();
        }
        Op op;
        op.source = source;
        op.sourceRect = sourceRect;
        op.targetRect = targetRect;
        m_ops.push_back(op);
    }
    // Shares the base and the recorded ops without touching a pixel. The two canvases part again
    // when one of them materialises and finds the base shared.
    void CopyFrom(const Canvas& other)
    {
        m_base = other.m_base;
        m_ops = other.m_ops;
    }
    // The pixels with every recorded draw done; the image is this canvas's own afterwards.
    Image* Materialise()
    {
        // A base held by another canvas or by a snapshot must keep its pixels, so this canvas
        // continues on its own copy. Without any base it starts from opaque black.
        if (!m_base || m_base.use_count() > 1)
        {
            std::shared_ptr<Image> own(new Image(FORMAT_RGB32, m_width, m_height));
            if (m_base)
                own->bytes = m_base->bytes;
            else
                for (size_t i = 3; i < own->bytes.size(); i += 4)
                    own->bytes[i] = 0xFF;
            m_base = own;
        }
        // In the order recorded, as later draws may lie over earlier ones.
        for (const Op& op : m_ops)
            apply(op);
        // Keeps the draws from being done twice and releases their sources.
        m_ops.clear();
        return m_base.get();
    }
    // Hands out the base itself, not a copy. While the caller holds it, the next Materialise sees
    // a use count above one and moves this canvas to a new image, so the snapshot stays as it is.
    std::shared_ptr<const Image> Snapshot()
    {
        Materialise();
        return m_base;
    }

private:
    // One recorded step: a fill that uses only the colour, or a scaled draw that uses the source
    // and both rectangles.
    struct Op
    {
        std::shared_ptr<const Image> source;
        Rect sourceRect{0, 0, 0, 0};
        Rect targetRect{0, 0, 0, 0};
        bool fill = false;
        uint32_t colour = 0;
    };

    // Carries out one step on m_base, which Materialise has made present and unshared beforehand.
    void apply(const Op& op)
    {
        Image& d = *m_base;
        if (op.fill)
        {
            for (int y = 0; y < m_height; ++y)
            {
                uint32_t* row = reinterpret_cast<uint32_t*>(d.bytes.data() + size_t(y) * size_t(d.pitch));
                std::fill(row, row + m_width, op.colour);
            }
            return;
        }
        const Image& s = *op.source;
        Rect sr = op.sourceRect;
        // Only the source rectangle is cut to the picture; the target keeps its size, so what
        // remains of the source is stretched over the whole target rectangle.
        sr.left = std::max(0, sr.left);
        sr.top = std::max(0, sr.top);
        sr.right = std::min(s.width, sr.right);
        sr.bottom = std::min(s.height, sr.bottom);
        const Rect& tr = op.targetRect;
        // Empty or inverted rectangles draw nothing. This also keeps the divisions below from
        // dividing by zero.
        if (sr.width() <= 0 || sr.height() <= 0 || tr.width() <= 0 || tr.height() <= 0)
            return;
        // Cutting the target only shortens the loops. Scaling still counts from tr.left and
        // tr.top, so a target partly outside the canvas shows the matching part of the picture.
        const int y0 = std::max(0, tr.top);
        const int y1 = std::min(m_height, tr.bottom);
        const int x0 = std::max(0, tr.left);
        const int x1 = std::min(m_width, tr.right);
        for (int y = y0; y < y1; ++y)
        {
            // Nearest sample, no filtering: with 240 source rows on 480 target rows, target row
            // 101 reads source row 50. As y - tr.top stays below tr.height(), the result stays
            // below sr.bottom. The 64-bit product cannot overflow.
            const int sy = sr.top + int(int64_t(y - tr.top) * sr.height() / tr.height());
            uint8_t* row = d.bytes.data() + size_t(y) * size_t(d.pitch);
            for (int x = x0; x < x1; ++x)
            {
                const int sx = sr.left + int(int64_t(x - tr.left) * sr.width() / tr.width());
                uint8_t* px = row + size_t(x) * 4;
                s.sample(sx, sy, px);
                px[3] = 0xFF;
            }
        }
    }

    int32_t m_width;
    int32_t m_height;
    std::shared_ptr<Image> m_base;
    std::vector<Op> m_ops;
};

namespace {

// What the layer knows of one window. The client area is in desktop coordinates, the canvas starts
// at its top left corner.
struct WindowRecord
{
    Rect client{0, 0, 0, 0};
    bool minimized = false;
    // Empty until windowCanvas first needs it.
    std::unique_ptr<Canvas> canvas;
    // PresentPicture, Device3D::Present and GdiStretchBlt count even while the window is
    // minimized; Display::Blt does not.
    uint64_t presents = 0;
    PresentListener listener = nullptr;
    void* user = nullptr;
};

struct State
{
    // Recursive because functions that hold it call others that take it again, such as
    // GetDeviceCaps calling AdapterMonitor, which calls AdapterCount.
    std::recursive_mutex lock;
    std::map<WindowHandle, WindowRecord> windows;
    // Starts well above 0, since 0 is used for "no window" in contexts, clippers and
    // Messages::delivering.
    WindowHandle nextWindow = 0x10000;
    std::vector<Rect> screens{Rect{0, 0, 1920, 1080}};
    bool monitorFunctions = true;
    std::map<int, AdapterSettings> adapters;
    bool runtimeMissing = false;
    GdiSettings gdi;
    // A surface remembers the value at its creation or last Restore and is lost while its own
    // number is smaller.
    uint64_t lossGeneration = 1;
    // While set, Restore refuses lost surfaces.
    bool lastingLoss = false;
    // Works like lossGeneration, but for 3D devices; SetDeviceState raises it.
    uint64_t deviceGeneration = 1;
    Result deviceState = VS_OK;
    Statistics stats{0, 0, 0};
};

// The same pointer as in state(), kept where releaseStateAtUnload can see it: null means the state
// was never made, so unloading does not create it just to delete it.
std::atomic<State*> g_state{nullptr};

State& state()
{
    static State* s = g_state = new State; // outlives every static that may still render at exit
    return *s;
}

// Set while the static objects live: an unload runs the function below before they are destroyed,
// an exit after.
bool g_staticsAlive = false;
struct StaticsAlive
{
    StaticsAlive() { g_staticsAlive = true; }
    ~StaticsAlive() { g_staticsAlive = false; }
} g_staticsAliveMark;

// Window messages, apart from the state: Messages::lock guards every field of it and is never held
// while a handler runs nor taken while state().lock is held (posting asks for the window first).
struct Messages
{
    struct Posted
    {
        WindowHandle window;
        uint32_t message;
        uintptr_t wParam;
        intptr_t lParam;
    };
    struct Handler
    {
        MessageHandler fn = nullptr;
        void* user = nullptr;
    };
    std::mutex lock;
    std::condition_variable work;      // a message was posted, or the thread is to stop
    std::condition_variable delivered; // a handler call ended
    std::deque<Posted> queue;
    // A window without an entry has its messages dropped on delivery.
    std::map<WindowHandle, Handler> handlers;
    WindowHandle delivering = 0; // the window whose handler runs now
    // Started by the first PostMessage; not joinable until then.
    std::thread thread;
    bool stop = false;
};

std::atomic<Messages*> g_messages{nullptr};

Messages& messages()
{
    static Messages* m = g_messages = new Messages; // as the state: outlives the statics at exit
    return *m;
}

// Body of the delivery thread. It takes messages one at a time in posting order and calls the
// handler with the lock released, so a handler may itself post messages or change handlers.
void deliverMessages(Messages* m)
{
    std::unique_lock<std::mutex> g(m->lock);
    for (;;)
    {
        m->work.wait(g, [m] { return m->stop || !m->queue.empty(); });
        // Stopping goes before the queue: messages still waiting are not delivered.
        if (m->stop)
            return;
        const Messages::Posted p = m->queue.front();
        m->queue.pop_front();
        auto it = m->handlers.find(p.window);
        if (it == m->handlers.end() || !it->second.fn)
            continue;
        // A copy, because the map entry may be changed or erased as soon as the lock is released.
        const Messages::Handler h = it->second;
        // Must be set before unlocking; setHandler relies on it to know that the old handler is
        // still in use.
        m->delivering = p.window;
        g.unlock();
        h.fn(p.window, p.message, p.wParam, p.lParam, h.user);
        g.lock();
        m->delivering = 0;
        // All waiters are woken, as several threads may each wait for a different window.
        m->delivered.notify_all();
    }
}

// Sets or clears the handler and drops what waits for the window when it goes; returns once the
// old handler is not running.
void setHandler(WindowHandle window, MessageHandler handler, void* user, bool windowGone)
{
    // Call this without state().lock: the wait at the end lasts until a running handler returns,
    // and that handler may need the state's lock itself.
    Messages& m = messages();
    std::unique_lock<std::mutex> g(m.lock);
    if (handler)
        m.handlers[window] = Messages::Handler{handler, user};
    else
        m.handlers.erase(window);
    // If the window stays, its queued messages stay too and go to whichever handler is set when
    // their turn comes.
    if (windowGone)
        m.queue.erase(std::remove_if(m.queue.begin(), m.queue.end(),
                                     [window](const Messages::Posted& p) { return p.window == window; }),
                      m.queue.end());
    // A handler that changes the handler of its own window runs on the delivery thread and would
    // wait for itself forever, so that thread skips the wait. If no thread was started, no handler
    // can be running.
    if (m.thread.joinable() && m.thread.get_id() != std::this_thread::get_id())
        m.delivered.wait(g, [&m, window] { return m.delivering != window; });
}

// Unloaded, the library takes the state and the delivery thread with it; at exit they stay for
// whatever still renders or posts.
__attribute__((destructor)) void releaseStateAtUnload()
{
    if (!g_staticsAlive)
        return;
    // The thread goes before the state, because a handler may still be using the state until the
    // join returns.
    if (Messages* m = g_messages.exchange(nullptr))
    {
        {
            // Set under the lock so that the thread cannot test the condition, miss the change and
            // then sleep through the notification.
            std::lock_guard<std::mutex> g(m->lock);
            m->stop = true;
        }
        m->work.notify_all();
        if (m->thread.joinable())
            m->thread.join();
        delete m;
    }
    delete g_state.exchange(nullptr);
}

typedef std::lock_guard<std::recursive_mutex> Guard;

// Needs state().lock held for as long as the pointer is used. Other windows coming and going do
// not move the record, but DestroyWindow ends it. Null for an unknown handle.
WindowRecord* findWindow(WindowHandle window)
{
    auto it = state().windows.find(window);
    return it == state().windows.end() ? nullptr : &it->second;
}

std::vector<Rect> effectiveScreens()
{
    State& s = state();
    // Without the monitor functions a program sees one screen reaching to the largest right and
    // bottom edges: 1920x1080 with a 1280x1024 screen to its right, starting at 1920, becomes
    // 3200x1080.
    if (s.monitorFunctions)
        return s.screens;
    // One screen of the whole desktop's size.
    int32_t w = 0, h = 0;
    for (const Rect& r : s.screens)
    {
        w = std::max(w, r.right);
        h = std::max(h, r.bottom);
    }
    return {Rect{0, 0, w, h}};
}

// A monitor that was never configured gets the default settings.
AdapterSettings adapterSettings(int monitor)
{
    auto it = state().adapters.find(monitor);
    return it == state().adapters.end() ? AdapterSettings() : it->second;
}

bool contains(const std::vector<Format>& list, Format f) { return std::find(list.begin(), list.end(), f) != list.end(); }

// Returns the window's canvas, fitted to the client area. When the size has changed the old
// picture is dropped and the window is black until the next draw.
Canvas* windowCanvas(WindowRecord& w)
{
    // An empty client area still gets a canvas of one pixel, so callers need no case for zero
    // sizes.
    const int32_t cw = std::max(1, w.client.width());
    const int32_t ch = std::max(1, w.client.height());
    if (!w.canvas || w.canvas->Width() != cw || w.canvas->Height() != ch)
    {
        w.canvas.reset(new Canvas(cw, ch));
        w.canvas->Fill(0xFF000000u);
    }
    return w.canvas.get();
}

// After a picture went into a window: the count, and the listener once the lock is let go.
struct Presented
{
    PresentListener listener = nullptr;
    void* user = nullptr;
    WindowHandle window = 0;
    // Copies the listener while the state is locked, so that tell needs neither the lock nor the
    // record, which may be gone by then.
    void note(WindowRecord& w, WindowHandle h)
    {
        ++w.presents;
        listener = w.listener;
        user = w.user;
        window = h;
    }
    // Does nothing if note was not called or the window has no listener. Call it after the Guard's
    // scope has ended.
    void tell() const
    {
        if (listener)
            listener(window, user);
    }
};

Rect wholeOf(const Surface* s) { return Rect{0, 0, s->Width(), s->Height()}; }

} // namespace

const char* FormatName(Format format)
{
    switch (format)
    {
    case FORMAT_YV12: return "YV12";
    case FORMAT_YUY2: return "YUY2";
    case FORMAT_UYVY: return "UYVY";
    case FORMAT_RGB32: return "RGB32";
    }
    return "?";
}

// ---------------------------------------------------------------------------------------------
// Screens and windows

void SetMonitors(const std::vector<Rect>& areas)
{
    Guard g(state().lock);
    // The list is kept from being empty, since displays fall back on index 0.
    state().screens = areas.empty() ? std::vector<Rect>{Rect{0, 0, 1920, 1080}} : areas;
}

void SetMonitorFunctions(bool present)
{
    Guard g(state().lock);
    state().monitorFunctions = present;
}

std::vector<Monitor> Monitors()
{
    Guard g(state().lock);
    std::vector<Monitor> out;
    const std::vector<Rect> screens = effectiveScreens();
    for (size_t i = 0; i < screens.size(); ++i)
    {
        Monitor m;
        std::memset(&m, 0, sizeof m);
        m.area = screens[i];
        m.work = screens[i];
        // The names count from 1 while the indices used elsewhere count from 0.
        if (state().monitorFunctions)
            std::snprintf(m.device, sizeof m.device, "\\\\.\\DISPLAY%d", int(i) + 1);
        else
            std::snprintf(m.device, sizeof m.device, "DISPLAY");
        // Gives each of the first 16 screens its own bytes: screen 0 has 0x40 to 0x4F, screen 1
        // has 0x50 to 0x5F.
        for (int k = 0; k < 16; ++k)
            m.guid[k] = uint8_t(0x40 + i * 16 + k);
        out.push_back(m);
    }
    return out;
}

// Gives a screen index as used by Monitors, or -1 for an unknown window. It goes by the stored
// client area, also while the window is minimized.
int MonitorFromWindow(WindowHandle window)
{
    Guard g(state().lock);
    WindowRecord* w = findWindow(window);
    if (!w)
        return -1;
    const std::vector<Rect> screens = effectiveScreens();
    int best = 0;
    int64_t bestScore = INT64_MIN;
    for (size_t i = 0; i < screens.size(); ++i)
    {
        const Rect& s = screens[i];
        // Both are positive only if the rectangles overlap. A window spanning 1800..2000 and 100
        // high scores 120 * 100 on a screen ending at 1920 and 80 * 100 on the one beginning
        // there.
        const int64_t ix = std::min(s.right, w->client.right) - std::max(s.left, w->client.left);
        const int64_t iy = std::min(s.bottom, w->client.bottom) - std::max(s.top, w->client.top);
        // The largest overlap; without any, the nearest screen.
        int64_t score = ix > 0 && iy > 0 ? ix * iy : 0;
        if (score == 0)
        {
            // Distance along each axis, 0 where the ranges meet. A window starting at 2000 is 80
            // away from a screen ending at 1920 and scores -80, so any real overlap beats any
            // distance.
            const int64_t dx = std::max<int64_t>({0, int64_t(s.left) - w->client.right, int64_t(w->client.left) - s.right});
            const int64_t dy = std::max<int64_t>({0, int64_t(s.top) - w->client.bottom, int64_t(w->client.top) - s.bottom});
            score = -(dx + dy);
        }
        // Strictly greater, so the first screen wins a tie.
        if (score > bestScore)
        {
            bestScore = score;
            best = int(i);
        }
    }
    return best;
}

WindowHandle CreateWindow(const Rect& client)
{
    Guard g(state().lock);
    const WindowHandle h = state().nextWindow;
    // Handles are not given out again after DestroyWindow, so an old handle cannot reach a newer
    // window.
    state().nextWindow += 0x10;
    WindowRecord& w = state().windows[h];
    w.client = client;
    return h;
}

bool DestroyWindow(WindowHandle window)
{
    {
        // The state's lock is released at the end of this block, before setHandler, which may wait
        // for a handler that needs it. Erasing first also makes later posts to this window fail.
        Guard g(state().lock);
        if (state().windows.erase(window) != 1)
            return false;
    }
    setHandler(window, nullptr, nullptr, true);
    return true;
}

bool IsWindow(WindowHandle window)
{
    Guard g(state().lock);
    return findWindow(window) != nullptr;
}

bool MoveWindow(WindowHandle window, const Rect& client)
{
    Guard g(state().lock);
    WindowRecord* w = findWindow(window);
    if (!w)
        return false;
    // The canvas is left alone here; windowCanvas replaces it on next use if the size differs.
    w->client = client;
    return true;
}

bool MinimizeWindow(WindowHandle window, bool minimized)
{
    Guard g(state().lock);
    WindowRecord* w = findWindow(window);
    if (!w)
        return false;
    // The picture is kept: draws are skipped while minimized, and what was there before shows
    // again afterwards.
    w->minimized = minimized;
    return true;
}

// A minimized window reports an empty rectangle far off the desktop, while its real client area
// stays stored for when it is shown again.
bool GetClientRect(WindowHandle window, Rect* client)
{
    Guard g(state().lock);
    WindowRecord* w = findWindow(window);
    if (!w || !client)
        return false;
    *client = w->minimized ? Rect{-32000, -32000, -32000, -32000} : w->client;
    return true;
}

// Copies the window's pixels into rows without padding, along with the present count that belongs
// to them, both under one lock.
bool ReadWindow(WindowHandle window, Picture* picture)
{
    Guard g(state().lock);
    WindowRecord* w = findWindow(window);
    if (!w || !picture)
        return false;
    // Here the recorded draws are carried out, so scaling and colour conversion cost time on
    // reading, not on presenting. A window never drawn to reads as black.
    const Image* img = windowCanvas(*w)->Materialise();
    picture->width = img->width;
    picture->height = img->height;
    picture->pixels.resize(size_t(img->width) * size_t(img->height));
    for (int y = 0; y < img->height; ++y)
        std::memcpy(&picture->pixels[size_t(y) * size_t(img->width)], img->bytes.data() + size_t(y) * size_t(img->pitch),
                    size_t(img->width) * 4);
    picture->presents = w->presents;
    return true;
}

uint64_t PresentCount(WindowHandle window)
{
    Guard g(state().lock);
    WindowRecord* w = findWindow(window);
    return w ? w->presents : 0;
}

void SetPresentListener(WindowHandle window, PresentListener listener, void* user)
{
    Guard g(state().lock);
    if (WindowRecord* w = findWindow(window))
    {
        w->listener = listener;
        w->user = user;
    }
}

void SetMessageHandler(WindowHandle window, MessageHandler handler, void* user)
{
    // IsWindow has released the state's lock again when setHandler takes the other one; keep these
    // two steps apart. A null handler clears the old one.
    if (!IsWindow(window))
        return;
    setHandler(window, handler, user, false);
}

// True means the message was queued, not that a handler has seen it. Callable from within a
// handler, as that runs without the messages' lock.
bool PostMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if (!IsWindow(window))
        return false;
    Messages& m = messages();
    std::lock_guard<std::mutex> g(m.lock);
    if (!m.thread.joinable())
    {
        try
        {
            // The new thread blocks on m.lock until this function returns, so it finds the message
            // already queued.
            m.thread = std::thread(deliverMessages, &m);
        }
        catch (const std::system_error&)
        {
            // Without a thread nothing would ever deliver the message, so it is not queued.
            return false;
        }
    }
    m.queue.push_back(Messages::Posted{window, message, wParam, lParam});
    m.work.notify_one();
    return true;
}

// Shows a picture of three separate planes, given in the order Y, U, V, stretched over the whole
// client area. The planes are copied, so the caller may reuse them on return.
bool PresentPicture(WindowHandle window, const uint8_t* const planes[3], const int32_t strides[3], int32_t width,
                    int32_t height)
{
    if (!planes || !strides || width <= 0 || height <= 0)
        return false;
    std::shared_ptr<Image> img(new (std::nothrow) Image(FORMAT_YV12, width, height));
    if (!img)
        return false;
    // The copying is done before the state's lock is taken, so that other threads are not held up
    // by it.
    const size_t plane = size_t(img->pitch) * size_t(height);
    // Rounded up: a width of 5 has 3 chroma samples per row.
    const int cw = (width + 1) / 2;
    for (int y = 0; y < height; ++y)
        std::memcpy(&img->bytes[size_t(y) * size_t(img->pitch)], planes[0] + size_t(y) * size_t(strides[0]), size_t(width));
    for (int y = 0; y < (height + 1) / 2; ++y)
    {
        // The image keeps V before U, so planes[2] goes into the first chroma plane and planes[1]
        // into the second.
        std::memcpy(&img->bytes[plane + size_t(y) * size_t(img->pitch / 2)], planes[2] + size_t(y) * size_t(strides[2]),
                    size_t(cw));
        std::memcpy(&img->bytes[plane * 5 / 4 + size_t(y) * size_t(img->pitch / 2)],
                    planes[1] + size_t(y) * size_t(strides[1]), size_t(cw));
    }
    Presented told;
    {
        Guard g(state().lock);
        WindowRecord* w = findWindow(window);
        if (!w)
            return false;
        if (!w->minimized)
        {
            Canvas* c = windowCanvas(*w);
            // The target covers the canvas, so Draw forgets everything recorded earlier and at
            // most this one picture waits for conversion.
            c->Draw(img, Rect{0, 0, width, height}, Rect{0, 0, c->Width(), c->Height()});
        }
        told.note(*w, window);
    }
    told.tell();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Surfaces

Surface::Surface(Kind kind, Format format, int32_t width, int32_t height, uint64_t lossGeneration)
    : m_kind(kind), m_format(format), m_width(width), m_height(height), m_clipper(0), m_lossGeneration(lossGeneration),
      m_locked(false)
{
    // A primary surface gets no pixels of its own: Display::Blt sends what is drawn on it to the
    // clipper's window. Offscreen ones get a canvas for RGB32, on which draws can land, and a
    // plain image for YUV.
    if (kind == KIND_OFFSCREEN)
    {
        if (format == FORMAT_RGB32)
        {
            m_canvas.reset(new Canvas(width, height));
            m_canvas->Fill(0xFF000000u);
        }
        else
            m_image.reset(new Image(format, width, height));
    }
}

Surface::~Surface() {}

bool Surface::IsLost() const
{
    Guard g(state().lock);
    // Loss is only a comparison of numbers, so LoseSurfaces need not know which surfaces exist.
    return m_lossGeneration < state().lossGeneration;
}

// Makes the surface usable again by taking over the current number. The pixels are not touched,
// and a surface that was not lost succeeds at once.
Result Surface::Restore()
{
    Guard g(state().lock);
    if (m_lossGeneration >= state().lossGeneration)
        return VS_OK;
    if (state().lastingLoss)
        return VS_SURFACE_LOST;
    m_lossGeneration = state().lossGeneration;
    return VS_OK;
}

// Gives direct access to the pixels. The pointer belongs to the surface and may differ from one
// Lock to the next, so fetch it anew each time. Primary surfaces cannot be locked.
Result Surface::Lock(uint8_t** bits, int32_t* pitch, bool discard)
{
    if (!bits || !pitch || m_kind != KIND_OFFSCREEN)
        return VS_FAILED;
    Guard g(state().lock);
    if (m_lossGeneration < state().lossGeneration)
        return VS_SURFACE_LOST;
    if (m_canvas)
    {
        // Materialise leaves the canvas with an image of its own, so writing to it does not show
        // in windows that shared it. The old pixels are kept here whatever discard says.
        Image* img = m_canvas->Materialise();
        *bits = img->bytes.data();
        *pitch = img->pitch;
        m_locked = true;
        return VS_OK;
    }
    if (m_image.use_count() > 1)
    {
        // A window still shows this memory: the surface goes on in other memory.
        std::shared_ptr<Image> next;
        // A use count of one means only this list still holds the image, so no recorded draw needs
        // it and it can be written over.
        for (auto it = m_spares.begin(); it != m_spares.end(); ++it)
            if (it->use_count() == 1)
            {
                next = *it;
                m_spares.erase(it);
                break;
            }
        if (!next)
            next.reset(new (std::nothrow) Image(m_format, m_width, m_height));
        if (!next)
            return VS_FAILED;
        // With discard the new memory holds zeros or some older picture, so the caller has to
        // write every pixel.
        if (!discard)
            next->bytes = m_image->bytes;
        // The image now on show is kept for reuse once the windows have let go of it. This way a
        // surface locked for every picture soon cycles through a few buffers without allocating.
        m_spares.push_back(m_image);
        // At most three spares are kept. Dropping the oldest from the list does not harm a window
        // that still shows it, as its draw shares ownership.
        if (m_spares.size() > 3)
            m_spares.erase(m_spares.begin());
        m_image = next;
    }
    *bits = m_image->bytes.data();
    *pitch = m_image->pitch;
    m_locked = true;
    return VS_OK;
}

Result Surface::Unlock()
{
    // Only pairs the calls: nothing is copied, as the caller wrote straight into the surface's
    // memory. One Unlock ends any number of Locks.
    if (!m_locked)
        return VS_FAILED;
    m_locked = false;
    return VS_OK;
}

// Works for RGB32 offscreen surfaces only, the ones with a canvas. The context describes the
// canvas's pixels: address, size, pitch and 4 bytes per pixel.
Result Surface::GetDC(DeviceContext** context)
{
    if (!context || !m_canvas)
        return VS_FAILED;
    Guard g(state().lock);
    if (m_lossGeneration < state().lossGeneration)
        return VS_SURFACE_LOST;
    Image* img = m_canvas->Materialise();
    // One context per surface, filled in anew by each call. The surface owns it, so the caller
    // must not delete it.
    if (!m_dc)
        m_dc.reset(new DeviceContext);
    *m_dc = DeviceContext{img->bytes.data(), img->width, img->height, img->pitch, 4, 0};
    *context = m_dc.get();
    return VS_OK;
}

Result Surface::ReleaseDC(DeviceContext* context)
{
    // Frees nothing; it only checks that the context came from this surface.
    return context && context == m_dc.get() ? VS_OK : VS_FAILED;
}

Result Surface::SetClipperWindow(WindowHandle window)
{
    if (m_kind != KIND_PRIMARY)
        return VS_FAILED;
    // The handle is not checked here. Display::Blt looks it up on each call, so the window may
    // vanish without the surface being told.
    m_clipper = window;
    return VS_OK;
}

// Opens the private parts of Surface to the drawing code below. The image is empty for RGB32 and
// primary surfaces, the canvas for all but RGB32 offscreen ones.
struct SurfaceAccess
{
    static Canvas* canvas(Surface* s) { return s->m_canvas.get(); }
    static const std::shared_ptr<Image>& image(Surface* s) { return s->m_image; }
    static WindowHandle clipper(Surface* s) { return s->m_clipper; }
    static bool lost(Surface* s) { return s->m_lossGeneration < state().lossGeneration; }
};

namespace {

// Draws a surface (YUV memory or an RGB canvas) into a canvas.
Result drawSurface(Canvas* target, const Rect& targetRect, Surface* source, const Rect& sourceRect)
{
    if (Canvas* from = SurfaceAccess::canvas(source))
    {
        // A whole surface onto a canvas of the same size needs no scaling, so the canvases just
        // share their contents.
        if (sourceRect == wholeOf(source) && targetRect == Rect{0, 0, target->Width(), target->Height()} &&
            from->Width() == target->Width() && from->Height() == target->Height())
            target->CopyFrom(*from);
        else
            target->Draw(from->Snapshot(), sourceRect, targetRect);
        return VS_OK;
    }
    // A primary surface has neither canvas nor image and cannot be a source.
    if (!SurfaceAccess::image(source))
        return VS_FAILED;
    // Only recorded: the pixels are read later, and until then Surface::Lock moves the source to
    // other memory.
    target->Draw(SurfaceAccess::image(source), sourceRect, targetRect);
    return VS_OK;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// 2D display device

Result Display::Create(int monitor, std::unique_ptr<Display>* display)
{
    Guard g(state().lock);
    if (!display)
        return VS_FAILED;
    const int count = int(effectiveScreens().size());
    // A monitor out of range falls back to the first one instead of failing.
    const int m = monitor < 0 || monitor >= count ? 0 : monitor;
    if (adapterSettings(m).displayFails)
        return VS_FAILED;
    display->reset(new Display(m));
    ++state().stats.displaysCreated;
    return VS_OK;
}

Display::~Display() {}

// Only checks the window; the display does not remember it.
Result Display::SetCooperativeLevel(WindowHandle window) { return IsWindow(window) ? VS_OK : VS_FAILED; }

Result Display::CreatePrimarySurface(std::shared_ptr<Surface>* surface)
{
    Guard g(state().lock);
    if (!surface || adapterSettings(m_monitor).primaryFails)
        return VS_FAILED;
    // The list of screens may have become shorter since the display was made, hence the range
    // check.
    const Rect area = effectiveScreens()[size_t(m_monitor) < effectiveScreens().size() ? size_t(m_monitor) : 0];
    surface->reset(new Surface(Surface::KIND_PRIMARY, FORMAT_RGB32, area.width(), area.height(), state().lossGeneration));
    ++state().stats.surfacesCreated;
    return VS_OK;
}

Result Display::CreateClipper()
{
    Guard g(state().lock);
    return adapterSettings(m_monitor).clipperFails ? VS_FAILED : VS_OK;
}

Result Display::CreateSurface(Format format, int32_t width, int32_t height, std::shared_ptr<Surface>* surface)
{
    Guard g(state().lock);
    if (!surface || width <= 0 || height <= 0)
        return VS_FAILED;
    // RGB32 is offered by every display, other formats only if the settings list them.
    if (format != FORMAT_RGB32 && !contains(adapterSettings(m_monitor).displayFormats, format))
        return VS_NOT_SUPPORTED;
    surface->reset(new (std::nothrow) Surface(Surface::KIND_OFFSCREEN, format, width, height, state().lossGeneration));
    if (!*surface)
        return VS_FAILED;
    ++state().stats.surfacesCreated;
    return VS_OK;
}

Result Display::GetCaps(DisplayCaps* caps)
{
    Guard g(state().lock);
    if (!caps)
        return VS_FAILED;
    *caps = adapterSettings(m_monitor).caps;
    return VS_OK;
}

// Copies between surfaces with scaling. For a primary destination the target rectangle is in the
// coordinates of the display's monitor, and the picture ends up in the clipper's window.
Result Display::Blt(Surface* destination, const Rect* destinationRect, Surface* source, const Rect* sourceRect)
{
    if (!destination || !source)
        return VS_FAILED;
    Presented told;
    Result r = VS_OK;
    {
        Guard g(state().lock);
        if (SurfaceAccess::lost(destination) || SurfaceAccess::lost(source))
            return VS_SURFACE_LOST;
        // Read on each call, so changed settings apply to displays that already exist.
        const DisplayCaps caps = adapterSettings(m_monitor).caps;
        if (!caps.blt || (source->GetFormat() != FORMAT_RGB32 && !caps.fourccBlt))
            return VS_NOT_SUPPORTED;
        const Rect sr = sourceRect ? *sourceRect : wholeOf(source);
        // An offscreen destination shows nothing yet, so no present is counted. A YUV one has no
        // canvas and is refused.
        if (destination->GetKind() != Surface::KIND_PRIMARY)
        {
            Canvas* target = SurfaceAccess::canvas(destination);
            if (!target)
                return VS_NOT_SUPPORTED;
            return drawSurface(target, destinationRect ? *destinationRect : wholeOf(destination), source, sr);
        }
        const WindowHandle window = SurfaceAccess::clipper(destination);
        WindowRecord* w = findWindow(window);
        // With no window to draw in, the call succeeds but nothing is counted and no listener is
        // called.
        if (!w || w->minimized)
            return VS_OK; // clipped away
        const std::vector<Rect> screens = effectiveScreens();
        const Rect origin = screens[size_t(m_monitor) < screens.size() ? size_t(m_monitor) : 0];
        Rect dr = destinationRect ? *destinationRect : Rect{0, 0, destination->Width(), destination->Height()};
        // Screen coordinates to the window's client area.
        const int32_t dx = w->client.left - origin.left;
        // On a monitor starting at 1920 with a client area starting at 2020, dx is 100, so a
        // target at 150 lands at 50 in the window.
        const int32_t dy = w->client.top - origin.top;
        dr = Rect{dr.left - dx, dr.top - dy, dr.right - dx, dr.bottom - dy};
        r = drawSurface(windowCanvas(*w), dr, source, sr);
        if (r == VS_OK)
            told.note(*w, window);
    }
    told.tell();
    return r;
}

// Returns at once, so it gives a caller no pacing.
Result Display::WaitForVerticalBlank() { return VS_OK; }

// ---------------------------------------------------------------------------------------------
// 3D

Result Device3D::CreateRuntime()
{
    Guard g(state().lock);
    return state().runtimeMissing ? VS_FAILED : VS_OK;
}

int Device3D::AdapterCount()
{
    Guard g(state().lock);
    return int(effectiveScreens().size());
}

// Adapters and monitors share their numbers; -1 means there is no such adapter, which the
// functions below use as their range check.
int Device3D::AdapterMonitor(int adapter) { return adapter >= 0 && adapter < AdapterCount() ? adapter : -1; }

Result Device3D::GetDeviceCaps(int adapter, bool hardware, Caps3D* caps)
{
    Guard g(state().lock);
    if (!caps || AdapterMonitor(adapter) < 0)
        return VS_FAILED;
    const AdapterSettings a = adapterSettings(adapter);
    if (hardware ? !a.hardwareCaps : !a.referenceCaps)
        return VS_NOT_SUPPORTED;
    // Asked for the reference device, the answer is no whatever the settings say.
    caps->hardwareTransform = hardware && a.hardwareTransform;
    return VS_OK;
}

Result Device3D::GetDisplayMode(int adapter, Format* format)
{
    Guard g(state().lock);
    if (!format || AdapterMonitor(adapter) < 0 || adapterSettings(adapter).displayModeFails)
        return VS_FAILED;
    *format = FORMAT_RGB32;
    return VS_OK;
}

Result Device3D::CheckDeviceFormatConversion(int adapter, Format source, Format target)
{
    Guard g(state().lock);
    if (AdapterMonitor(adapter) < 0 || target != FORMAT_RGB32)
        return VS_FAILED;
    // Conversion is only known towards RGB32, the format of the display mode and of the back
    // buffer.
    return contains(adapterSettings(adapter).conversionFormats, source) ? VS_OK : VS_NOT_SUPPORTED;
}

Result Device3D::CreateDevice(int adapter, bool hardware, WindowHandle focus, int32_t backWidth, int32_t backHeight,
                              bool windowed, std::unique_ptr<Device3D>* device)
{
    Guard g(state().lock);
    // Full-screen devices are refused, and the focus window must exist because Present draws into
    // it.
    if (!device || AdapterMonitor(adapter) < 0 || !findWindow(focus) || !windowed)
        return VS_FAILED;
    const AdapterSettings a = adapterSettings(adapter);
    if (a.createDeviceFails || (hardware ? !a.hardwareCaps : !a.referenceCaps))
        return VS_FAILED;
    // In the lost state no new device can be made. In the not-reset state it can, and it carries
    // the current generation, so it works at once.
    if (state().deviceState == VS_DEVICE_LOST)
        return VS_DEVICE_LOST;
    device->reset(new Device3D(adapter, focus, std::max(1, backWidth), std::max(1, backHeight), state().deviceGeneration));
    ++state().stats.devicesCreated;
    return VS_OK;
}

// Reads state() for the back buffer, so it must be called with the state locked, as CreateDevice
// does.
Device3D::Device3D(int adapter, WindowHandle window, int32_t width, int32_t height, uint64_t generation)
    : m_adapter(adapter), m_window(window),
      m_back(new Surface(Surface::KIND_OFFSCREEN, FORMAT_RGB32, width, height, state().lossGeneration)),
      m_generation(generation), m_inScene(false)
{
}

Device3D::~Device3D() {}

Result Device3D::CreateOffscreenPlainSurface(int32_t width, int32_t height, Format format,
                                             std::shared_ptr<Surface>* surface)
{
    Guard g(state().lock);
    if (!surface || width <= 0 || height <= 0)
        return VS_FAILED;
    // RGB32 has to be listed here as well, unlike in Display::CreateSurface.
    if (!contains(adapterSettings(m_adapter).offscreenFormats, format))
        return VS_NOT_SUPPORTED;
    surface->reset(new (std::nothrow) Surface(Surface::KIND_OFFSCREEN, format, width, height, state().lossGeneration));
    if (!*surface)
        return VS_FAILED;
    ++state().stats.surfacesCreated;
    return VS_OK;
}

Result Device3D::TestCooperativeLevel()
{
    Guard g(state().lock);
    // A device older than the last loss does not recover when the state returns to VS_OK: it then
    // reports VS_DEVICE_NOT_RESET, and only a device created afterwards has the new generation.
    if (m_generation >= state().deviceGeneration)
        return VS_OK;
    return state().deviceState == VS_DEVICE_LOST ? VS_DEVICE_LOST : VS_DEVICE_NOT_RESET;
}

Result Device3D::Clear(uint32_t colour)
{
    Guard g(state().lock);
    // The back buffer is an RGB32 offscreen surface, so it has a canvas.
    SurfaceAccess::canvas(m_back.get())->Fill(colour);
    return VS_OK;
}

Result Device3D::BeginScene()
{
    // The flag only enforces that begin and end alternate; drawing does not ask for it.
    if (m_inScene)
        return VS_FAILED;
    m_inScene = true;
    return VS_OK;
}

Result Device3D::EndScene()
{
    if (!m_inScene)
        return VS_FAILED;
    m_inScene = false;
    return VS_OK;
}

Result Device3D::GetBackBuffer(std::shared_ptr<Surface>* surface)
{
    // The caller shares ownership, so the back buffer may outlive the device.
    if (!surface)
        return VS_FAILED;
    *surface = m_back;
    return VS_OK;
}

Result Device3D::StretchRect(Surface* source, const Rect* sourceRect, Surface* target, const Rect* targetRect)
{
    if (!source || !target)
        return VS_FAILED;
    Guard g(state().lock);
    Canvas* canvas = SurfaceAccess::canvas(target);
    // Meant for turning YUV into RGB: the target needs a canvas, and an RGB32 source is refused.
    if (!canvas || source->GetFormat() == FORMAT_RGB32)
        return VS_FAILED;
    const Rect sr = sourceRect ? *sourceRect : wholeOf(source);
    // A source rectangle reaching outside the surface is an error here, whereas Display::Blt lets
    // it be cut.
    if (sr.left < 0 || sr.top < 0 || sr.right > source->Width() || sr.bottom > source->Height() || sr.width() <= 0 ||
        sr.height() <= 0)
        return VS_FAILED;
    return drawSurface(canvas, targetRect ? *targetRect : wholeOf(target), source, sr);
}

Result Device3D::Present()
{
    Presented told;
    {
        Guard g(state().lock);
        // An outdated device shows nothing and counts no present.
        if (m_generation < state().deviceGeneration)
            return state().deviceState == VS_DEVICE_LOST ? VS_DEVICE_LOST : VS_DEVICE_NOT_RESET;
        WindowRecord* w = findWindow(m_window);
        if (!w)
            return VS_FAILED;
        if (!w->minimized)
        {
            Canvas* c = windowCanvas(*w);
            // If the back buffer has the window's size this only shares its contents; otherwise a
            // snapshot is recorded and scaled later. Either way the next Clear does not disturb
            // what the window shows.
            drawSurface(c, Rect{0, 0, c->Width(), c->Height()}, m_back.get(), wholeOf(m_back.get()));
        }
        told.note(*w, m_window);
    }
    told.tell();
    return VS_OK;
}

// ---------------------------------------------------------------------------------------------
// GDI

struct GdiBitmap
{
    // Shared with the draws recorded in windows, so a window keeps its picture after
    // GdiDeleteBitmap.
    std::shared_ptr<Image> image;
};

// Either a window's context, with window set, or a memory context, with window 0 and a bitmap
// selected into it.
struct GdiContext
{
    WindowHandle window = 0;
    GdiBitmap* bitmap = nullptr;
    // Storage for what GdiDrawable returns, so that pointer is good only as long as the context.
    DeviceContext drawable{nullptr, 0, 0, 0, 0, 0};
};

GdiContext* GdiGetDC(WindowHandle window)
{
    Guard g(state().lock);
    if (!findWindow(window) || state().gdi.getDCFails)
        return nullptr;
    GdiContext* c = new (std::nothrow) GdiContext;
    if (c)
        c->window = window;
    return c;
}

GdiContext* GdiCreateCompatibleDC(GdiContext* context)
{
    Guard g(state().lock);
    if (!context || state().gdi.memoryDCFails)
        return nullptr;
    return new (std::nothrow) GdiContext;
}

GdiBitmap* GdiCreateDIBSection(GdiContext* context, int32_t width, int32_t height, uint32_t sizeBytes)
{
    Guard g(state().lock);
    if (!context || width <= 0 || height <= 0 || state().gdi.sectionFails)
        return nullptr;
    std::shared_ptr<Image> img(new (std::nothrow) Image(kFormatBgr24BottomUp, width, height));
    // The size the caller states must cover the padded rows: 5x4 pixels need 16 * 4 = 64 bytes.
    if (!img || sizeBytes < img->bytes.size())
        return nullptr;
    GdiBitmap* b = new (std::nothrow) GdiBitmap;
    if (b)
        b->image = img;
    return b;
}

void GdiSelectBitmap(GdiContext* context, GdiBitmap* bitmap)
{
    // Stores the pointer without taking ownership: the bitmap must live as long as the context
    // uses it, and the caller still deletes it.
    if (context)
        context->bitmap = bitmap;
}

// Copies rows into the selected bitmap without scaling, cut to the smaller width and height.
// Returns the number of rows copied, 0 if there is nothing to copy to or from.
int GdiStretchDIBits(GdiContext* context, const uint8_t* bits, int32_t width, int32_t height)
{
    Guard g(state().lock);
    if (!context || !context->bitmap || !bits)
        return 0;
    std::shared_ptr<Image>& img = context->bitmap->image;
    // A window still has a draw of this image waiting, so the bitmap goes on with a new one. It
    // starts as zeros: rows not written by this call do not keep their old contents.
    if (img.use_count() > 1)
        img.reset(new Image(kFormatBgr24BottomUp, img->width, img->height));
    const int rows = std::min(height, img->height);
    const size_t line = size_t(std::min(width, img->width)) * 3;
    // The caller's rows are padded to four bytes too, by the caller's width and not the bitmap's.
    const size_t sourcePitch = size_t((width * 3 + 3) & ~3);
    for (int y = 0; y < rows; ++y)
        std::memcpy(&img->bytes[size_t(y) * size_t(img->pitch)], bits + size_t(y) * sourcePitch, line);
    return rows;
}

bool GdiStretchBlt(GdiContext* destination, const Rect& destinationRect, GdiContext* source, const Rect& sourceRect)
{
    Presented told;
    {
        Guard g(state().lock);
        if (!destination || !source || !source->bitmap)
            return false;
        // A memory context has window 0, which is not found, so only windows can be drawn to.
        WindowRecord* w = findWindow(destination->window);
        if (!w)
            return false;
        if (!w->minimized)
            windowCanvas(*w)->Draw(source->bitmap->image, sourceRect, destinationRect);
        told.note(*w, destination->window);
    }
    told.tell();
    return true;
}

// Describes the pixels behind a context for direct drawing. The window is asked first, the
// selected bitmap only when there is none; null if the context has neither.
DeviceContext* GdiDrawable(GdiContext* context)
{
    Guard g(state().lock);
    if (!context)
        return nullptr;
    if (WindowRecord* w = findWindow(context->window))
    {
        // Outstanding draws are done first, so that direct drawing lands on top of them.
        Image* img = windowCanvas(*w)->Materialise();
        context->drawable = DeviceContext{img->bytes.data(), img->width, img->height, img->pitch, 4, context->window};
        return &context->drawable;
    }
    if (context->bitmap)
    {
        // With 4 rows of 16 bytes the drawable starts at byte 48 and steps by -16, so its row 0 is
        // the top of the picture.
        Image* img = context->bitmap->image.get();
        // Bottom-up rows: the drawable starts at the last stored row with a negative pitch.
        context->drawable = DeviceContext{img->bytes.data() + size_t(img->height - 1) * size_t(img->pitch), img->width,
                                          img->height, -img->pitch, 3, 0};
        return &context->drawable;
    }
    return nullptr;
}

void GdiDeleteBitmap(GdiBitmap* bitmap) { delete bitmap; }

void GdiDeleteDC(GdiContext* context) { delete context; }

// Drops the context only; the window and its picture stay.
void GdiReleaseDC(WindowHandle, GdiContext* context) { delete context; }

// ---------------------------------------------------------------------------------------------
// Settings

void ResetSettings()
{
    // Puts the settings back but leaves windows, statistics and both generation numbers. Surfaces
    // lost before still need Restore, and outdated devices stay outdated.
    Guard g(state().lock);
    State& s = state();
    s.screens = {Rect{0, 0, 1920, 1080}};
    s.monitorFunctions = true;
    s.adapters.clear();
    s.runtimeMissing = false;
    s.gdi = GdiSettings();
    s.lastingLoss = false;
    if (s.deviceState != VS_OK)
        s.deviceState = VS_OK;
}

void SetAdapterSettings(int monitor, const AdapterSettings& settings)
{
    Guard g(state().lock);
    // Looked up by number at each use, so it also affects existing displays and devices, and may
    // be set for a monitor that is added later.
    state().adapters[monitor] = settings;
}

AdapterSettings GetAdapterSettings(int monitor)
{
    Guard g(state().lock);
    return adapterSettings(monitor);
}

void SetRuntime3DMissing(bool missing)
{
    Guard g(state().lock);
    state().runtimeMissing = missing;
}

void SetGdiSettings(const GdiSettings& settings)
{
    Guard g(state().lock);
    state().gdi = settings;
}

void LoseSurfaces(bool lasting)
{
    Guard g(state().lock);
    // Raising the number loses all existing surfaces at once, while surfaces created from now on
    // are fine.
    ++state().lossGeneration;
    state().lastingLoss = lasting;
}

void SetDeviceState(Result s)
{
    Guard g(state().lock);
    // Only the step from working to not working outdates the devices. Going on from lost to
    // not-reset leaves the number alone, so a device made in between stays valid.
    if (s != VS_OK && state().deviceState == VS_OK)
        ++state().deviceGeneration;
    state().deviceState = s;
}

// Counts of successful creations since the state was made. The back buffer of a 3D device is not
// counted as a surface.
Statistics GetStatistics()
{
    Guard g(state().lock);
    return state().stats;
}

} // namespace VideoSurface
