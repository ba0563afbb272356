/*
 * Formats console messages for a replaceable sink, and reads the time or sleeps through
 * replaceable functions. The four pointers are shared globals tested at every call, so a null one
 * falls back to standard output or the system clock.
 */
#include "buffer/qzbase.h"

#include <cstdarg>
#include <cstdio>

#include <time.h>
#include <unistd.h>

namespace Vidrel {
namespace qzfs {

namespace {

QzPrintSink g_sink = nullptr;
QzNowFn g_now = nullptr;
QzTickFn g_tick = nullptr;
QzSleepFn g_sleep = nullptr;

} // namespace

void qz_set_print_sink(QzPrintSink sink) { g_sink = sink; }

void qz_print(const char* format, ...)
{
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (g_sink)
        g_sink(text);
    else
    {
        std::fputs(text, stdout);
        std::fflush(stdout);
    }
}

void qz_set_clock(QzNowFn now, QzTickFn tick, QzSleepFn sleep)
{
    g_now = now;
    g_tick = tick;
    g_sleep = sleep;
}

int64_t qz_now_seconds()
{
    if (g_now)
        return g_now();
    return int64_t(::time(nullptr));
}

uint32_t qz_tick_count()
{
    if (g_tick)
        return g_tick();
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // The 32-bit count wraps after about 49.7 days, so intervals come out right only by unsigned
    // subtraction.
    return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

void qz_sleep(uint32_t ms)
{
    if (g_sleep)
    {
        g_sleep(ms);
        return;
    }
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = long(ms % 1000) * 1000000L;
    // When a signal interrupts it, nanosleep writes the unslept time back to ts, so the next round
    // sleeps only the rest.
    while (::nanosleep(&ts, &ts) != 0)
    {
    }
}

} // namespace qzfs
} // namespace Vidrel
