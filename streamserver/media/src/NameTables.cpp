/*
 * Translates RTSP method names to codes and back, names streams by index, and registers two
 * console commands during static initialisation. Method lookups share one table, scanned by name
 * and indexed by code. The debug command stores an atomic flag that getQuickMulticastDebug reads,
 * while the thread pool command passes its level straight to CNetThread.
 */
#include "StreamSvr/NameTables.h"

#include "NetFramework/NetHandler.h"
#include "NetFramework/R3Daemon.h"

#include <atomic>
#include <cstring>

namespace Orvex {
namespace StreamSvr {

// getRtspMethodName indexes this table by method code, so each row must stand at the position
// equal to its enum value.
const RtspMethodEntry g_rtspMethods[rtspMethodCount] = {
    {"OPTIONS", rtspOptions},          {"DESCRIBE", rtspDescribe}, {"SETUP", rtspSetup},
    {"PLAY", rtspPlay},                {"PAUSE", rtspPause},       {"TEARDOWN", rtspTeardown},
    {"SET_PARAMETER", rtspSetParameter}, {"GET_PARAMETER", rtspGetParameter}, {"ANNOUNCE", rtspAnnounce},
    {"UNKNOWN", rtspUnknown},
};

int getRtspMethod(const char* name, size_t length) {
  if (!name) return rtspUnknown;
  for (const RtspMethodEntry& e : g_rtspMethods) {
    // Comparing lengths first keeps memcmp within both strings, so name needs no terminator.
    // Matching is case-sensitive, and a prefix such as PLA does not match.
    if (std::strlen(e.name) == length && std::memcmp(e.name, name, length) == 0) return e.method;
  }
  return rtspUnknown;
}

int getRtspMethod(const char* name) { return name ? getRtspMethod(name, std::strlen(name)) : rtspUnknown; }

const char* getRtspMethodName(int method) {
  return (method >= 0 && method < rtspMethodCount) ? g_rtspMethods[method].name : nullptr;
}

const char* getStreamName(int index) {
  static const char* const kNames[streamNameCount] = {"Main", "Extra1", "Extra2", "Extra3", "Snapshot"};
  return (index >= 0 && index < streamNameCount) ? kNames[index] : nullptr;
}

const char* const kHelpQuickMulticastDebug = "调试打印开关(0-关闭，非零-开启)";
const char* const kHelpThreadPool = "调整Thread打印级别(0-关闭，1-打印)";

namespace {

std::atomic<bool> g_quickMulticastDebug{false};

void quickMulticastDebugCommand(int on) { g_quickMulticastDebug.store(on != 0); }
void threadPoolCommand(int level) { NetFramework::CNetThread::SetTrace(level); }

// The commands exist before main, as the console expects them.
struct ConsoleCommands {
  ConsoleCommands() {
    NetFramework::CR3Daemon::Register(&quickMulticastDebugCommand, kCommandQuickMulticastDebug,
                                      kHelpQuickMulticastDebug);
    NetFramework::CR3Daemon::Register(&threadPoolCommand, kCommandThreadPool, kHelpThreadPool);
  }
} g_consoleCommands;

} // namespace

bool getQuickMulticastDebug() { return g_quickMulticastDebug.load(); }

} // namespace StreamSvr
} // namespace Orvex
