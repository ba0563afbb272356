#ifndef ORVEX_KELM_DATANODECLIENT_H
#define ORVEX_KELM_DATANODECLIENT_H

#include "Infra/Semaphore.h"
#include "NetFramework/Sock.h"
#include "Protocol/DnMessages.h"
#include "Protocol/Stream.h"

#include <atomic>
#include <mutex>
#include <cstdint>
#include <string>

namespace Orvex {
namespace Kelm {

// Short-lived synchronous client that asks one data node how many bytes a block holds.
// Used by one thread at a time.
class CDataNodeClient {
public:
  CDataNodeClient(const std::string& address, uint16_t port);
  ~CDataNodeClient();
  CDataNodeClient(const CDataNodeClient&) = delete;
  CDataNodeClient& operator=(const CDataNodeClient&) = delete;

  bool connectDataNode();
  // 0 with the byte count stored, -1 on any failure.
  int getBlockInfo(const BlockId& block, uint32_t* numBytes);

private:
  void stateProc(int event, PacketPtr msg);
  // Waits for the close report (0: no time limit); true once the report has finished with us.
  bool waitClosed(uint32_t timeoutMs);

  CStream* m_stream = nullptr;
  std::string m_host;
  uint16_t m_port;
  NetFramework::CSockAddrStorage m_addr;
  bool m_connected = false;
  std::atomic<uint32_t> m_seq{1};
  Infra::CSemaphore m_closed{0};
  // Held while the closed event posts m_closed: every waiter takes it before it may destroy both.
  std::mutex m_postLock;
};

} // namespace Kelm
} // namespace Orvex

#endif
