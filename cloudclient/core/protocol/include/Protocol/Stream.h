#ifndef ORVEX_KELM_STREAM_H
#define ORVEX_KELM_STREAM_H

#include "Protocol/Packet.h"

#include "Infra/Function.h"
#include "NetFramework/Sock.h"

#include <cstdint>

namespace Orvex {
namespace Kelm {

// Events of a channel to its owner: 0 connection up (before any login), 1 a request or
// notification arrived, 2 connection failed or broke or the login failed, 3 closed.
typedef Infra::TFunction2<void, int, PacketPtr> StreamStateProc;
// Completion of a call: (request, response); the response is empty on time-out or close.
typedef Infra::TFunction2<void, PacketPtr, PacketPtr> StreamCallProc;
// Session mode: fills the request of a login step.
typedef Infra::TFunction2<bool, int, PacketPtr&> LoginRequestProc;
// Session mode: true once the session is established by this response.
typedef Infra::TFunction2<bool, int, PacketPtr&> LoginResponseProc;

class CStreamCore;

// Request channel: one session with one peer. Matches responses to requests by sequence number,
// times calls out in slots of about 500 ms, and in session mode reconnects, logs in again and
// re-sends the calls still open.
class CStream {
public:
  CStream();
  ~CStream();
  CStream(const CStream&) = delete;
  CStream& operator=(const CStream&) = delete;

  bool setConnectTimeout(uint32_t timeoutMs, bool blocking);
  bool setSendBufSize(uint32_t size);
  bool setRecvBufSize(uint32_t size);
  // reconnectBudget: -1 unlimited, 0 none, n attempts.
  bool setSessionInit(int reconnectBudget, const LoginRequestProc& getLoginRequest, const LoginResponseProc& onLoginResponse);

  int connect(const StreamStateProc& proc, const NetFramework::CSockAddr* remote,
              const NetFramework::CSockAddr* local = nullptr);
  // A message without answer: 1 sent or queued, 0 queue full, -1 failed.
  int call(PacketPtr pkt);
  // Asynchronous call; after 1 the callback runs exactly once.
  int call(PacketPtr request, const StreamCallProc& proc, uint32_t timeoutMs);
  // Synchronous call: 0 with *response set, else -1.
  int call(PacketPtr request, PacketPtr* response, uint32_t timeoutMs);
  void disconnect();
  void close();

  int getState() const;

private:
  CStreamCore* m_core;
};

} // namespace Kelm
} // namespace Orvex

#endif
