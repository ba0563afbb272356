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
// messages out through a bounded queue that never blocks the caller. A message goes out as its
// runs of bytes (encodeSegments), gathered into one send.
//
// Locks: m_mutex, then the send workers' queue lock (posting). The owner's callback is never run
// with m_mutex held, nor is a send: one thread at a time (m_sending) sends the front message with
// the lock left, and a close in that time, or while a send worker is due (m_posted), waits for it.
// The receive side (the parser) belongs to the one pool thread that handles input, which
// receives with the lock left (m_receiving); a drop meanwhile waits for it as for a send.
class CConnection : public NetFramework::CNetHandler {
public:
  enum State { connConnected = 0, connBroken = 2, connClosed = 3, connInit = 5, connConnecting = 6, connClosing = 7 };
  enum : uint32_t {
    maxQueuedPkts = 20,
    maxQueuedBytes = 0x400000,
    roomPkts = 10,
    roomBytes = 0x200000,
    minSendBufSize = 16384,
    directSendMax = 65536, // larger messages are sent by a send worker, not the caller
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
  // Sends queued messages until the queue is empty or the socket full; entered with the lock
  // held, leaves it. With callersOwn, only the caller's message (alone in the queue) is sent and
  // a failure is left to the caller's result; otherwise a failure is reported to the owner.
  int drainQueue(bool callersOwn);
  // Drops the queue, marks the connection closed and reports it; leaves the lock.
  void finishClose();
  // Asks the pool for output events or stops asking; under the lock.
  void wantOutput(bool on);
  // A send worker's turn: sends the queue as far as the socket takes it.
  void workerDrain();
  class SendWorkers;
  int procconnconnConnecting();
  void dropSocket(); // under the lock
  // Closes a dropped socket once no send or receive uses it any more; under the lock.
  void closeDroppedSocket();
  void report(int event, const PacketPtr& pkt = PacketPtr());

  // A queued message with its runs, taken once when it is queued.
  struct Queued {
    PacketPtr pkt;
    PacketSegment runs[maxPacketSegments];
    int count = 0;
    uint32_t size = 0;
    bool encode(const PacketPtr& p);
  };

  int m_state;                 // m_mutex
  std::deque<Queued> m_queue;  // m_mutex; the front is being sent
  uint32_t m_pktNum;           // m_mutex
  uint32_t m_bufferedSize;     // m_mutex
  uint32_t m_cur_sent;         // m_mutex: bytes of the front message already sent
  bool m_sending = false;      // m_mutex: a thread sends the front message outside the lock
  bool m_receiving = false;    // m_mutex: the input thread receives outside the lock
  bool m_dropDeferred = false; // m_mutex: the socket is to be closed when that send or receive is back
  bool m_closeDeferred = false; // m_mutex: handle_close came during that send (or report)
  int m_reporting = 0;         // m_mutex: senders telling the owner of a break or room, unlocked
  bool m_outputWanted = false; // m_mutex: output events are asked for (once connected)
  bool m_posted = false;       // m_mutex: waits for a send worker, which holds its address
  ConnCallback m_callback;     // set at construction
  NetFramework::CSockStream m_sock; // m_mutex; its descriptor also outside it while m_sending or m_receiving
  uint32_t m_recvBufSize;      // m_mutex
  uint32_t m_sendBufSize;      // m_mutex
  bool m_noDelay;              // m_mutex
  bool m_sendFull;             // m_mutex
  bool m_blockingConnect;      // m_mutex
  uint32_t m_connectTimeout;   // m_mutex
  Infra::CSemaphore m_connectSem;
  Infra::CMutex m_mutex;
  CProtoParser m_parser;       // the input thread
  char m_remoteIp[65];         // written by connect before the socket is registered
  uint16_t m_remotePort;       // as m_remoteIp
};

} // namespace Kelm
} // namespace Orvex

#endif
