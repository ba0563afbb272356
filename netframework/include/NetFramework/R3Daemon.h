#ifndef ORVEX_NETFRAMEWORK_R3DAEMON_H
#define ORVEX_NETFRAMEWORK_R3DAEMON_H

namespace Orvex {
namespace NetFramework {

class CStreamSender;

// Process-wide table of console commands (at most 1024, names unique and case-sensitive).
class CR3Daemon {
public:
  typedef void (*CommandProc)(int arg);
  enum { MAX_COMMANDS = 1024 };
  static int Register(CommandProc func, const char* name, const char* help);
  // Runs a registered command; -1 when the name is unknown.
  static int Call(const char* name, int arg);
  static int Count();
  // The console's client: netDebugPrint sends to it. Null detaches.
  static void AttachClient(CStreamSender* sender);
};

// Trace text to the console's client (nothing without one). Line ends become CR LF.
void netDebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace NetFramework
} // namespace Orvex

#endif
