/*
 * Sends text lines to one replaceable function and turns foreign bytes into printable text. The
 * function runs while the mutex is held, so it must not call back into the output functions or
 * replace itself.
 */
#include "support/DebugOutput.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::mutex g_sinkLock;
DebugOutputSink &sink()
{
    static DebugOutputSink s;
    return s;
}

} // namespace

DebugOutputSink SetDebugOutputSink(DebugOutputSink newSink)
{
    std::lock_guard<std::mutex> lock(g_sinkLock);
    DebugOutputSink old = std::move(sink());
    sink() = std::move(newSink);
    return old;
}

void OutputDebugText(const std::string &text)
{
    std::lock_guard<std::mutex> lock(g_sinkLock);
    if (sink())
        sink()(text);
}

void OutputDebugFormat(const char *format, ...)
{
    // Formatted text longer than 1023 characters is cut by vsnprintf.
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    OutputDebugText(line);
}

std::string EscapeForDebug(const char *data, size_t length, size_t maxBytes)
{
    std::string out;
    if (!data)
        return out;
    // The limit counts input bytes, not output: the single byte 0x0A grows to the four characters
    // \x0A.
    const size_t n = length < maxBytes ? length : maxBytes;
    out.reserve(n + 8);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        // Doubling the backslash keeps a literal \x0A in the data distinct from an escaped byte.
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            out += char(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    if (length > n)
        out += "...";
    return out;
}
