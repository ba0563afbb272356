// Draws nothing: records every call with its arguments, so tests see what the playback library
// asked of the overlay and in which order.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#define TRACEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void note(const char* format, ...)
{
    static std::mutex lock;
    const char* path = std::getenv("TRACEL_LOG");
    if (!path || !*path)
        return;
    std::lock_guard<std::mutex> g(lock);
    FILE* f = std::fopen(path, "a");
    if (!f)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(f, format, args);
    va_end(args);
    std::fputc('\n', f);
    std::fclose(f);
}

std::string text(const unsigned char* data, int length)
{
    return data && length > 0 ? std::string(reinterpret_cast<const char*>(data), size_t(length)) : std::string();
}

} // namespace

TRACEL_EXPORT int DRAW_Startup()
{
    const char* fail = std::getenv("TRACEL_STARTUP_FAIL");
    note("Startup");
    return fail && *fail == '1' ? -1 : 0;
}
TRACEL_EXPORT int DRAW_Cleanup() { note("Cleanup"); return 0; }
TRACEL_EXPORT int DRAW_Open(int port) { note("Open %d", port); return 1; }
TRACEL_EXPORT int DRAW_Close(int port) { note("Close %d", port); return 0; }
TRACEL_EXPORT int DRAW_Reset(int port, int kind) { note("Reset %d %d", port, kind); return 0; }
TRACEL_EXPORT int DRAW_InputJsonData(int port, const unsigned char* data, int length, int frameNumber)
{
    note("InputJsonData %d %s %d", port, text(data, length).c_str(), frameNumber);
    return 1;
}
TRACEL_EXPORT int DRAW_InputRuleData(int port, int, const unsigned char*, int, int) { note("InputRuleData %d", port); return 0; }
TRACEL_EXPORT int DRAW_InputTrackData(int port, int kind, const unsigned char*, int length, int seq)
{
    note("InputTrackData %d %d %d %d", port, kind, length, seq);
    return 0;
}
TRACEL_EXPORT int DRAW_InputTrackDataEx2(int port, int kind, const unsigned char*, int length, int seq)
{
    note("InputTrackDataEx2 %d %d %d %d", port, kind, length, seq);
    return 0;
}
TRACEL_EXPORT int DRAW_InputAlarmData(int port, int, const unsigned char*, int, int) { note("InputAlarmData %d", port); return 0; }
TRACEL_EXPORT int DRAW_InputAlarmDataEx(int port, int, const unsigned char*, int, int) { note("InputAlarmDataEx %d", port); return 0; }
TRACEL_EXPORT int DRAW_InputMoveCheckData(int port, int, const unsigned char*, int, int) { note("InputMoveCheckData %d", port); return 0; }
TRACEL_EXPORT int DRAW_Draw(int port, void* deviceContext, uintptr_t window, int frameNumber)
{
    note("Draw %d %p %#lx %d", port, deviceContext, static_cast<unsigned long>(window), frameNumber);
    return 0;
}
TRACEL_EXPORT int DRAW_SetEnable(int port, int kind, int enable) { note("SetEnable %d %d %d", port, kind, enable); return 0; }
TRACEL_EXPORT int DRAW_SetPen(int port, int kind, int colour, int width, int style)
{
    note("SetPen %d %d %d %d %d", port, kind, colour, width, style);
    return 0;
}
TRACEL_EXPORT int DRAW_Ioctl(int port, int, void*, int) { note("Ioctl %d", port); return 0; }
TRACEL_EXPORT int DRAW_InputJpegData(int port, const unsigned char*, int, int) { note("InputJpegData %d", port); return 0; }
TRACEL_EXPORT int DRAW_Refresh(int port) { note("Refresh %d", port); return 0; }
TRACEL_EXPORT int DRAW_Idle(int port) { note("Idle %d", port); return 0; }
TRACEL_EXPORT int DRAW_Clean(int port, int kind) { note("Clean %d %d", port, kind); return 0; }
TRACEL_EXPORT int DRAW_SetTime(int port, int time) { note("SetTime %d %d", port, time); return 0; }
TRACEL_EXPORT int DRAW_SetLifeCount(int port, int kind, int count) { note("SetLifeCount %d %d %d", port, kind, count); return 0; }
