// Transports: the owner of one socket of a media connection. CTransportTcp carries a TCP connection
// whose bytes a stream separator cuts into RTSP messages and interleaved packets; CTransportUdp one
// UDP socket, a datagram per frame. Both are receivers of the network framework, read on its 20-ms
// ticks when their socket has input; received units go to one data callback with a data id (TCP: the unit's channel, -1 for an
// RTSP message). A lost connection reaches the callback as an empty frame with a negative data id
// (TCP: the failing receive result). Transports are released with close(); the framework's close
// notice deletes them.
//
// Lock order of the TCP transport: m_writable_lock (held while the writable procedure runs), then
// what that procedure takes (its channel's mutex), then m_send_lock or the framework's locks.
#ifndef ORVEX_STREAMSVR_TRANSPORT_H
#define ORVEX_STREAMSVR_TRANSPORT_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "Infra/Function.h"
#include "Infra/Mutex.h"
#include "Memory/SharedPtr.h"
#include "NetFramework/MediaStreamReceiver.h"
#include "NetFramework/Sock.h"
#include "StreamSvr/MediaFrame.h"
#include "StreamSvr/StreamSeparator.h"

namespace Orvex {
namespace StreamSvr {

class CTransport {
public:
  typedef Infra::TFunction2<void, int, CMediaFrame&> DataProc;
  // Called on a pool thread when the socket can take bytes again.
  typedef Infra::TFunction0<void> WritableProc;

  enum TransportOption {
    transportOptSndBuffer = 0,
    transportOptRecvBuffer = 1,
    transportOptRemoteAddr = 2, // value: a NetFramework::CSockAddr
    transportOptMulticastIf = 3, // value: dotted IPv4 text
    transportOptTTL = 4, // value: the first byte
    transportOptLowSpeedRecv = 5, // value: int milliseconds, -1 none
    transportOptSSRC = 6 // value: uint32_t, 0 off
  };
  // Send kinds of the TCP transport.
  enum SendKind { sendFrameEnd = 0, sendFramePiece = 1, sendCommand = 2 };
  enum SockKind { sockTcp = 0, sockUdp = 1 };

  // Over a socket descriptor (made non-blocking): 0 TCP, 1 UDP; null for another type.
  static CTransport* create(int sockType, int fd, bool ownSock);
  // A TCP transport sharing a socket object.
  static CTransport* create(const Memory::TSharedPtr<NetFramework::CSock>& sock, bool ownSock);

  // Replaces the data callback; called before receiving starts.
  void setDataProc(const DataProc& proc);

  virtual ~CTransport();
  virtual void close();
  virtual int setOption(int option, const void* value, int length);
  virtual int startReceive();
  virtual int stopReceive();
  virtual int setDataId(int id);
  virtual int setStreamSeparator(IStreamSeparator* separator, bool own);
  // The bytes taken (sent now, or queued for commands), 0, or below 0 on failure.
  virtual int send(const char* data, int length, int kind) = 0;
  // The procedure of watchWritable; an empty one returns only once a call on its way has ended.
  virtual void setWritableProc(const WritableProc& proc);
  // Calls the writable procedure once, when the socket can take bytes (at once if it can now);
  // -1 when this transport cannot tell, and the caller has to try again by itself.
  virtual int watchWritable();

  CTransport(const CTransport&) = delete;
  CTransport& operator=(const CTransport&) = delete;

protected:
  CTransport();

  DataProc m_data_proc;
  IStreamSeparator* m_stream_separator;
  bool m_own_sock;
  bool m_own_separator;
  std::atomic<bool> m_start; // set where receiving starts, read by whichever thread stops it
  int m_data_id;
  Infra::CMutex m_mutex; // the callback, the separator and the receive path
};

class CTransportTcp : public CTransport, public NetFramework::CMediaStreamReceiver {
public:
  // Commands wait here while a frame is on its way; it holds a whole RTSP text, so a command is
  // either taken whole or refused, never cut.
  enum { cmdBufferSize = 32768, stallLimitMs = 15000, stallWarnMs = 5000, sslTimeoutMs = 10000 };
  typedef uint64_t (*MilliClock)();

  CTransportTcp(const Memory::TSharedPtr<NetFramework::CSock>& sock, bool ownSock);

  int setOption(int option, const void* value, int length) override;
  int startReceive() override;
  int stopReceive() override;
  void close() override;
  int setStreamSeparator(IStreamSeparator* separator, bool own) override;
  int send(const char* data, int length, int kind) override;
  void setWritableProc(const WritableProc& proc) override;
  int watchWritable() override;
  // Ends the connection for the peer now (both directions); the descriptor itself stays until the
  // transport goes, so its number cannot be taken by another connection meanwhile.
  void shutdownConnection();

  // Called by the framework's receiving pool.
  int handle_stream_input();
  int OnPoll() override { return handle_stream_input(); }
  // The connection's descriptor: the receiving pool reads only when it is ready. TLS streams may hold
  // decrypted bytes the descriptor does not show, so they are read every tick.
  int PollHandle() override;
  int handle_close(NetFramework::CNetHandler* self) override;
  int handle_output(int fd) override;

  // The millisecond clock of the stall check (null: the infrastructure's).
  static void setClock(MilliClock clock);

  int streamType() const { return m_stream_type; }

private:
  ~CTransportTcp() override;
  int rawSend(const char* data, int length);
  int rawRecv(char* buffer, int length, bool& unsupported);
  int sendNothingPending(const char* data, int length, int kind, int& last);
  bool appendCommand(const char* data, int length);
  void dropCommandFront(int n);
  bool stallCheck();

  Memory::TSharedPtr<NetFramework::CSock> m_tcp_sock;
  int m_stream_type;
  std::atomic<bool> m_exception;
  Infra::CMutex m_send_lock;
  int m_mid_frame;
  std::vector<char> m_cmd_buf; // cmdBufferSize bytes once a command has waited
  int m_cmd_buf_len;
  std::atomic<int> m_low_speed_ms;
  std::atomic<int> m_send_exception;
  uint64_t m_stall_start; // m_send_lock
  Infra::CMutex m_writable_lock;
  WritableProc m_writable_proc; // m_writable_lock
};

class CTransportUdp : public CTransport, public NetFramework::CMediaStreamReceiver {
public:
  enum { datagramSize = 4096 };

  CTransportUdp(int fd, bool ownSock);

  int setOption(int option, const void* value, int length) override;
  int startReceive() override;
  int stopReceive() override;
  void close() override;
  int setDataId(int id) override;
  int send(const char* data, int length, int kind) override;

  int handle_stream_input();
  int OnPoll() override { return handle_stream_input(); }
  // The socket: the receiving pool reads only when a datagram waits.
  int PollHandle() override { return m_sock.GetHandle(); }
  int handle_close(NetFramework::CNetHandler* self) override;

  // Not read by this system; offered for diagnostics.
  unsigned short localPort() const { return m_local_port; }

private:
  ~CTransportUdp() override;
  void reportFailure();

  NetFramework::CSockDgram m_sock;
  NetFramework::CSockAddrStorage m_local_addr;
  unsigned short m_local_port;
  std::atomic<uint32_t> m_ssrc;
};

} // namespace StreamSvr
} // namespace Orvex

#endif
