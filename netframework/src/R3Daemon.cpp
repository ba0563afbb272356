/*
 * Keeps one process-wide table of named commands and forwards formatted debug text to one attached
 * stream. Register adds entries that Call finds by exact name and runs, while netDebugPrint writes
 * to whichever sender AttachClient set last. The table and the sender have separate locks.
 */
#include "NetFramework/R3Daemon.h"
#include "NetFramework/NetHandler.h"
#include "NetFramework/StreamSender.h"

#include "NetLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace Orvex {
namespace NetFramework {

namespace {
struct Command {
  CR3Daemon::CommandProc func;
  std::string name;
  std::string help;
};
std::mutex g_tableLock;
std::vector<Command>* g_table = nullptr;

std::mutex g_clientLock;
CStreamSender* g_client = nullptr;
} // namespace

int CR3Daemon::Register(CommandProc func, const char* name, const char* help) {
  if (!func || !name) {
    return -1;
  }
  std::lock_guard<std::mutex> g(g_tableLock);
  if (!g_table) {
    g_table = new std::vector<Command>;
  }
  if (g_table->size() >= MAX_COMMANDS) {
    NF_ERROR("CR3Daemon::Register func box full!\n");
    return -1;
  }
  for (const Command& c : *g_table) {
    if (c.name == name) {
      NF_ERROR("TFuncBox::Register already exist!\n");
      return -1;
    }
  }
  g_table->push_back(Command{func, name, help ? help : ""});
  return 0;
}

int CR3Daemon::Call(const char* name, int arg) {
  CommandProc f = nullptr;
  {
    // The lock covers the lookup only. f runs after its release, so a command may itself call
    // Register or Call without deadlocking on this non-recursive mutex.
    std::lock_guard<std::mutex> g(g_tableLock);
    if (g_table && name) {
      for (const Command& c : *g_table) {
        if (c.name == name) f = c.func;
      }
    }
  }
  if (!f) return -1;
  f(arg);
  return 0;
}

int CR3Daemon::Count() {
  std::lock_guard<std::mutex> g(g_tableLock);
  return g_table ? static_cast<int>(g_table->size()) : 0;
}

void CR3Daemon::AttachClient(CStreamSender* sender) {
  std::lock_guard<std::mutex> g(g_clientLock);
  g_client = sender;
}

void netDebugPrint(const char* format, ...) {
  // Held through Send, so once AttachClient has returned, no print here still uses the previous
  // sender.
  std::lock_guard<std::mutex> g(g_clientLock);
  if (!g_client) {
    return;
  }
  char text[4096];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // vsnprintf returns the untruncated length, so text of 4096 or more characters is dropped whole,
  // not cut.
  if (n <= 0 || n > 4095) {
    return;
  }
  std::string out;
  out.reserve(static_cast<size_t>(n) * 2);
  for (int i = 0; i < n; ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  // Expanded line ends can double the text: 4095 line feeds give 8190 bytes, sent as 4096 and then
  // 4094.
  for (size_t off = 0; off < out.size(); off += 4096) {
    size_t len = out.size() - off < 4096 ? out.size() - off : 4096;
    if (g_client->Send(out.data() + off, static_cast<unsigned>(len)) != 0) {
      break;
    }
  }
}

} // namespace NetFramework
} // namespace Orvex
