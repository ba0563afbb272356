// The simulator's debugger output: lines that only a debugger would see. Nothing is written
// unless a sink is installed (tests install one to read the lines).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

using DebugOutputSink = std::function<void(const std::string &)>;

// Returns the sink that was installed before.
DebugOutputSink SetDebugOutputSink(DebugOutputSink sink);

void OutputDebugText(const std::string &text);
void OutputDebugFormat(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Text that came from outside (a peer's JSON, a value of a request): at most maxBytes bytes,
// control and non-ASCII bytes written as \xNN, a cut marked by "...".
std::string EscapeForDebug(const char *data, size_t length, size_t maxBytes = 512);
