#ifndef ORVEX_TESTKIT_FAKE_CATALOG_H
#define ORVEX_TESTKIT_FAKE_CATALOG_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>

namespace CloudCatalogKit {

// Runs fake_catalog.py (python3) as a child process on an ephemeral loopback port and talks to
// its command channel. See fake_catalog.py for the commands.
class FakeCatalog {
public:
  FakeCatalog();
  ~FakeCatalog();
  FakeCatalog(const FakeCatalog&) = delete;
  FakeCatalog& operator=(const FakeCatalog&) = delete;

  bool running() const { return m_port != 0; }
  uint16_t port() const { return m_port; }
  // Sends one command line and returns the answer line ("" when the server is gone).
  std::string command(const std::string& line);
  int count(uint16_t cmd) { return std::stoi(command("count " + std::to_string(cmd))); }
  // Waits up to timeoutMs (polling every 10 ms) until count(cmd) reaches n.
  bool waitCount(uint16_t cmd, int n, int timeoutMs);

private:
  pid_t m_pid;
  FILE* m_in;
  FILE* m_out;
  uint16_t m_port;
};

} // namespace CloudCatalogKit

#endif
