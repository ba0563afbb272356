#ifndef ORVEX_KELM_CONNECTION_H
#define ORVEX_KELM_CONNECTION_H

#include "Protocol/Packet.h"

#include "Infra/Function.h"
#include "Infra/Mutex.h"
#include "Infra/Semaphore.h"
#include "NetFramework/NetHandler.h"
#include "NetFramework/Sock.h"

#include <deque>

namespace Orvex {
namespace Kelm {

// Events of a connection to its owner: 0 connected, 1 message, 2 connect failed or broken,
// 3 closed (nothing follows; the owner may delete it), 4 the send queue has room again.
enum ConnEvent { connEventConnected = 0, connEventMessage = 1, connEventBroken = 2, connEventClosed = 3, connEventRoom = 4 };

typedef Infra::TFunction2<void, int, PacketPtr> ConnCallback;

// One TCP connection to a catalog server, metadata server or data node: whole messages in,
// messages out through a bounded queue that never blocks the caller.
class CConnection : public NetFramework::CNetHandler {
public:
  enum State { connConnected = 0, connBroken = 2, connClosed = 3, connInit = 5, connConnecting = 6, connClosing = 7 };
  enum : uint32_t {
    maxQueuedPkts = 20,
    maxQueuedBytes = 0x400000,
    roomPkts = 10,
    roomBytes = 0x200000,
    minSendBufSize = 16384,
  };

  explicit CConnection(const ConnCallback& callback);
  ~CConnection() override;

  bool setConnectTimeout(uint32_t timeoutMs, bool blocking);
  bool setSendBufSize(uint32_t size);
  bool setRecvBufSize(uint32_t size);
  bool setNoDelay(bool on);

  // 0 started (blocking: connected), -1 failed.
  int connect(const NetFramework::CSockAddr* remote, const NetFramework::CSockAddr* local);
  // 1 sent or queued, 0 refused (queue full), -1 not connected or failed.
  int send(PacketPtr pkt);
  void close();

  int getState();
  uint32_t getRecvBufSize();
  uint32_t getParserBufSize() const { return m_parser.getBufSize(); }
  bool isSendFull();
  uint32_t queuedPkts();
  const char* remoteText() const { return m_remoteIp; }

  int handle_input(int fd) override;
  int handle_output(int fd) override;
  int handle_exception(int fd) override;
  int handle_output_timeout(int fd) override;
  int handle_exception_timeout(int fd) override;
  int handle_close(NetFramework::CNetHandler* self) override;

private:
  int sendPkt(PacketPtr* pkt);
  int procconnconnConnecting();
  void dropSocket(); // under the lock
  void report(int event, const PacketPtr& pkt = PacketPtr());

  int m_state;
  std::deque<PacketPtr> m_queue;
  uint32_t m_pktNum;
  uint32_t m_bufferedSize;
  const uint8_t* m_cur_pkt;
  uint32_t m_cur_pkt_total_size;
  uint32_t m_cur_sent;
  ConnCallback m_callback;
  NetFramework::CSockStream m_sock;
  uint32_t m_recvBufSize;
  uint32_t m_sendBufSize;
  bool m_noDelay;
  bool m_sendFull;
  bool m_blockingConnect;
  uint32_t m_connectTimeout;
  Infra::CSemaphore m_connectSem;
  Infra::CMutex m_mutex;
  CProtoParser m_parser;
  char m_remoteIp[65];
  uint16_t m_remotePort;
};

} // namespace Kelm
} // namespace Orvex

#endif
