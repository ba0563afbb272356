/*
 * Forwards a port's overlay calls to entry points looked up by name in the drawing library. The
 * first call that needs them runs binding(), which loads the library, resolves the whole name
 * table and starts it; the outcome then holds for the process. ivsOverlayOpen sets context->opened
 * only when that worked and the port opened, and input, draw and close return early without that
 * flag. Data goes in through ivsOverlayInput, and ivsOverlayDraw then asks the library to draw for
 * the host's current frame number.
 */
#include "overlay/IvsOverlay.h"

#include "Common/PlayCommon.h"

#include <dlfcn.h>
#include <mutex>

namespace Vidrel {

namespace {

// dlsym returns untyped pointers, so these signatures are all the compiler knows of the library's
// arguments; a wrong one still compiles and goes wrong only at the call.
typedef int (*DrawNoArgs)();
typedef int (*DrawPort)(int port);
typedef int (*DrawPortValue)(int port, int value);
typedef int (*DrawJson)(int port, const uint8_t* data, int length, int frameNumber);
typedef int (*DrawTrack)(int port, int kind, const uint8_t* data, int length, int frameSeq);
typedef int (*DrawDraw)(int port, void* deviceContext, uintptr_t window, int frameNumber);
typedef int (*DrawSetPen)(int port, int kind, int colour, int width, int style);
typedef int (*DrawLifeCount)(int port, int kind, int count);

// The position of a name is its Entry value: DRAW_Draw is the thirteenth name and kDraw is 12.
// Inserting or moving a name shifts those after it, so the enum must change with it.
const char* const kNames[] = {
    "DRAW_Startup",         "DRAW_Cleanup",       "DRAW_Open",           "DRAW_Close",
    "DRAW_Reset",           "DRAW_InputJsonData", "DRAW_InputRuleData",  "DRAW_InputTrackData",
    "DRAW_InputTrackDataEx2", "DRAW_InputAlarmData", "DRAW_InputAlarmDataEx", "DRAW_InputMoveCheckData",
    "DRAW_Draw",            "DRAW_SetEnable",     "DRAW_SetPen",         "DRAW_Ioctl",
    "DRAW_InputJpegData",   "DRAW_Refresh",       "DRAW_Idle",           "DRAW_Clean",
    "DRAW_SetTime",         "DRAW_SetLifeCount"};
const int kEntryCount = sizeof kNames / sizeof kNames[0];

enum Entry
{
    kStartup = 0,
    kOpen = 2,
    kClose = 3,
    kInputJson = 5,
    kInputTrack = 7,
    kInputTrackEx2 = 8,
    kDraw = 12,
    kSetPen = 14,
    kClean = 19,
    kSetLifeCount = 21
};

struct TracelBinding
{
    bool started = false;
    void* entries[kEntryCount] = {};

    template <typename F>
    F get(Entry e) const
    {
        return reinterpret_cast<F>(entries[e]);
    }
};

// Made once per process and never retried; two ports opening at once share the one attempt.
TracelBinding& binding()
{
    static TracelBinding b;
    static std::once_flag once;
    // Callers that arrive during the first attempt block here until it ends, so they read started
    // and entries only in their final state.
    std::call_once(once, [] {
        void* library = loadLibraryFromModuleDir("Tracel.dll");
        if (!library)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "Load Tracel library fail");
            return;
        }
        // Each of the 22 names must resolve, even those without an Entry value; one missing symbol
        // leaves started false and the overlay off for the process.
        for (int i = 0; i < kEntryCount; ++i)
        {
            b.entries[i] = dlsym(library, kNames[i]);
            if (!b.entries[i])
            {
                PLAY_LOG(PLAY_LOG_ERROR, "Load symbol fail");
                return;
            }
        }
        // Startup reports success with 0, whereas DRAW_Open reports failure with 0.
        if (b.get<DrawNoArgs>(kStartup)() != 0)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "Tracel startup failed");
            return;
        }
        b.started = true;
    });
    return b;
}

} // namespace

int ivsOverlayOpen(IvsOverlayContext* context)
{
    TracelBinding& b = binding();
    if (!context || !b.started)
        return 0;
    const int port = context->port;
    if (b.get<DrawPort>(kOpen)(port) == 0)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "Tracel open failed");
        return 0;
    }
    for (int kind = 1; kind <= 3; ++kind)
        b.get<DrawSetPen>(kSetPen)(port, kind, -1, 0, 0);
    context->opened = 1;
    PLAY_LOG(PLAY_LOG_INFO, "Tracel open success. %d", port);
    return 1;
}

// A repeated close returns at once, because the first one clears opened.
void ivsOverlayClose(IvsOverlayContext* context)
{
    if (!context || !context->opened)
        return;
    TracelBinding& b = binding();
    if (b.started)
    {
        b.get<DrawPortValue>(kClean)(context->port, 0);
        b.get<DrawPort>(kClose)(context->port);
    }
    context->opened = 0;
    PLAY_LOG(PLAY_LOG_INFO, "Tracel close success %d", context->port);
}

void ivsOverlayInput(IvsOverlayContext* context, int32_t frameSeq, const uint8_t* data, int kind, int length)
{
    TracelBinding& b = binding();
    if (!context || !context->opened || !b.started)
        return;
    const int port = context->port;
    switch (kind)
    {
    case 5:
    {
        // JSON data is tied to the frame number the host reports now, not to frameSeq; without a
        // host the number is -1 and the data is dropped.
        const int frameNumber = context->host ? context->host->OverlayFrameNumber() : -1;
        if (frameNumber < 0)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "PLAY_QueryInfo failed");
            return;
        }
        const int result = b.get<DrawJson>(kInputJson)(port, data, length, frameNumber);
        PLAY_LOG(PLAY_LOG_INFO, "Tracel input json data.result=%d, framenum=%d", result, frameNumber);
        return;
    }
    case 6:
        b.get<DrawTrack>(kInputTrack)(port, 0, data, length, frameSeq);
        PLAY_LOG(PLAY_LOG_INFO, "Tracel input trackdata");
        return;
    case 7:
        b.get<DrawTrack>(kInputTrackEx2)(port, 7, data, length, frameSeq);
        PLAY_LOG(PLAY_LOG_INFO, "Tracel input trackex2 data");
        return;
    default:
        PLAY_LOG(PLAY_LOG_ERROR, "IVS info not support %d", kind);
        return;
    }
}

// Returns 1 whenever the overlay is open, even if the host cannot give its numbers or the
// library's draw fails; the draw result is only logged.
int ivsOverlayDraw(IvsOverlayContext* context, void* deviceContext)
{
    if (!context || !context->opened)
        return 0;
    TracelBinding& b = binding();
    if (!b.started)
        return 0;
    const int port = context->port;
    const int frameNumber = context->host ? context->host->OverlayFrameNumber() : -1;
    // A rate of 25 makes the life count below 75 frames. A missing host gives -1, which skips the
    // drawing instead of passing on a negative count.
    const int rate = context->host ? context->host->OverlayFrameRate() : -1;
    if (frameNumber < 0 || rate < 0)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "PLAY_QueryInfo failed");
        return 1;
    }
    // Drawn objects live for three seconds of video.
    b.get<DrawLifeCount>(kSetLifeCount)(port, 2, 3 * rate);
    const int result = b.get<DrawDraw>(kDraw)(port, deviceContext, context->window, frameNumber);
    PLAY_LOG(PLAY_LOG_INFO, "Tracel DRAW_Draw. result=%d, HDC=%p, HWND=%p, framenum=%d", result, deviceContext,
             reinterpret_cast<void*>(context->window), frameNumber);
    return 1;
}

} // namespace Vidrel
