/*
 * Moves bytes between sockets and the streaming layer, over TCP or UDP, behind one base class
 * whose factories pick the variant. On TCP, a receive pass reads into the buffer of a stream
 * separator, which cuts the bytes into items that go to the data callback; sending keeps commands
 * out of half-written media frames by queueing them. On UDP, each datagram becomes one frame,
 * optionally filtered by SSRC. A TCP connection needs both a callback and a separator before
 * receiving starts, since a pass that lacks either fails. m_mutex guards the callback and the
 * separator, while m_send_lock guards the send state, so both directions can run at once. A send
 * failure is recorded in m_send_exception, and the receive side then reports it through the
 * callback.
 */
#include "StreamSvr/Transport.h"

#include "Infra/Thread.h"
#include "Infra/Time.h"
#include "StreamSvr/ModuleLog.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

namespace Orvex {
namespace StreamSvr {

using NetFramework::CMediaStreamReceiver;
using NetFramework::CSock;
using NetFramework::CSockStream;

namespace {

uint64_t defaultClock() { return Infra::CTime::getCurrentMilliSecond(); }
// Shared by all TCP transports in the process and atomic, because stallCheck reads it on sending
// threads while setClock may replace it.
std::atomic<CTransportTcp::MilliClock> g_clock{&defaultClock};

void printReason() {
  char text[256];
  // Relies on the strerror_r variant that returns a char pointer. The message may be a static
  // string that never gets written to text, so only the returned pointer is printed.
  const char* reason = strerror_r(errno, text, sizeof text);
  std::fprintf(stderr, "reason %s\n", reason);
}

int intValue(const void* value, int length) {
  int v = 0;
  // Copies at most the size of an int. A length of 4 or more, or one that is zero or negative,
  // reads a full int, so the caller must supply that many bytes. A length of 2 fills just the
  // first two bytes of v and leaves the others zero, which on a little-endian machine gives the
  // plain 16-bit value.
  std::memcpy(&v, value, length >= static_cast<int>(sizeof v) || length <= 0 ? sizeof v : static_cast<size_t>(length));
  return v;
}

} // namespace

// ---- CTransport ----

CTransport::CTransport()
    : m_stream_separator(nullptr), m_own_sock(true), m_own_separator(true), m_start(false), m_data_id(-1) {}

CTransport::~CTransport() {
  // A separator set with own == false belongs to the caller and must outlive its use here.
  if (m_stream_separator && m_own_separator) delete m_stream_separator;
  m_stream_separator = nullptr;
}

CTransport* CTransport::create(int sockType, int fd, bool ownSock) {
  if (sockType == sockTcp) {
    Memory::TSharedPtr<CSock> sock(new CSockStream);
    if (sock->Attach(fd) < 0) {
      STREAMSVR_LOG(CModuleLog::levelError, " create failed, attach fd[%d].\n", fd);
      // Lets go of the descriptor before the temporary socket object is destroyed, so that after a
      // failed create it stays with the caller.
      sock->Detach();
      return nullptr;
    }
    return new CTransportTcp(sock, ownSock);
  }
  if (sockType == sockUdp) return new CTransportUdp(fd, ownSock);
  STREAMSVR_LOG(CModuleLog::levelError, " create failed, unsupport sockType[%d].\n", sockType);
  return nullptr;
}

CTransport* CTransport::create(const Memory::TSharedPtr<CSock>& sock, bool ownSock) {
  if (!sock) {
    STREAMSVR_LOG(CModuleLog::levelError, " create failed, sock is null.\n");
    return nullptr;
  }
  return new CTransportTcp(sock, ownSock);
}

void CTransport::setDataProc(const DataProc& proc) {
  Infra::CMutexGuard g(m_mutex);
  m_data_proc = proc;
}

void CTransport::close() {}
int CTransport::setOption(int, const void*, int) { return -1; }
// The base start and stop report success while doing nothing, whereas the base versions of the
// option, separator and watch calls return -1 to say that the transport does not support them.
int CTransport::startReceive() { return 0; }
int CTransport::stopReceive() { return 0; }
int CTransport::setDataId(int) { return -1; }
int CTransport::setStreamSeparator(IStreamSeparator*, bool) { return -1; }
void CTransport::setWritableProc(const WritableProc&) {}
int CTransport::watchWritable() { return -1; }

// ---- CTransportTcp ----

CTransportTcp::CTransportTcp(const Memory::TSharedPtr<CSock>& sock, bool ownSock)
    : m_tcp_sock(sock),
      m_stream_type(sock ? sock->GetType() : 0),
      m_exception(false),
      m_mid_frame(0),
      m_cmd_buf_len(0),
      m_low_speed_ms(-1),
      m_send_exception(0),
      m_stall_start(0) {
  m_own_sock = ownSock;
}

// Three outcomes: an owned socket is closed, a borrowed one held only by this object is detached,
// and a borrowed one that others share is left untouched.
CTransportTcp::~CTransportTcp() {
  if (m_tcp_sock) {
    if (m_own_sock) {
      STREAMSVR_LOG(CModuleLog::levelInfo, "release sock fd %d \n", m_tcp_sock->GetHandle());
      m_tcp_sock->Close();
    } else if (m_tcp_sock.unique()) {
      // Left open for its owner; a socket object others still hold keeps its descriptor anyway.
      m_tcp_sock->Detach();
    }
  }
}

// Passing null restores the system clock, so g_clock never holds a null pointer and stallCheck can
// call it unchecked.
void CTransportTcp::setClock(MilliClock clock) { g_clock.store(clock ? clock : &defaultClock); }

// Option values are read as an int through intValue. The two buffer options apply to plain stream
// sockets only; for another stream type they return 0 without changing anything.
int CTransportTcp::setOption(int option, const void* value, int length) {
  if (!value) {
    STREAMSVR_LOG(CModuleLog::levelError, "optValue == NULL, invalid parameter.\n");
    return -1;
  }
  switch (option) {
    case transportOptSndBuffer:
    case transportOptRecvBuffer: {
      if (m_stream_type != NetFramework::sockStream) return 0;
      const int v = intValue(value, length);
      CSockStream* s = static_cast<CSockStream*>(m_tcp_sock.get());
      if (option == transportOptSndBuffer) {
        if (s->SetSockSendBuf(v) < 0) return -1;
        STREAMSVR_LOG(CModuleLog::levelInfo, "CTransportTcp::setOption transportOptSndBuffer:%lu \n",
                      static_cast<unsigned long>(v));
      } else {
        if (s->SetSockRecvBuf(v) < 0) return -1;
        STREAMSVR_LOG(CModuleLog::levelInfo, "CTransportTcp::setOption transportOptRecvBuffer:%lu \n",
                      static_cast<unsigned long>(v));
      }
      return 0;
    }
    case transportOptLowSpeedRecv: {
      const int v = intValue(value, length);
      // Milliseconds that handle_stream_input sleeps before each pass. Zero or a negative value
      // means no pause.
      m_low_speed_ms.store(v);
      STREAMSVR_LOG(CModuleLog::levelInfo, "CTransportTcp::setOption transportOptLowSpeedRecv:%d \n", v);
      return 0;
    }
    default:
      return CTransport::setOption(option, value, length);
  }
}

int CTransportTcp::startReceive() {
  if (m_start) return 0;
  STREAMSVR_LOG(CModuleLog::levelInfo, "CTransportTcp::startReceive \n");
  // Set before the receiver is handed to its worker: the first poll may already stop it.
  m_start = true;
  SetMode(modePolled);
  Start(0, 1.0f);
  return 0;
}

// Clearing the callback under m_mutex waits for a pass running on another thread, and later passes
// find no callback and deliver nothing. A restart therefore needs setDataProc again before
// startReceive.
int CTransportTcp::stopReceive() {
  if (!m_start) return 0;
  STREAMSVR_LOG(CModuleLog::levelInfo, "CTransportTcp::stopReceive begin \n");
  {
    Infra::CMutexGuard g(m_mutex);
    m_data_proc.reset();
  }
  STREAMSVR_LOG(CModuleLog::levelInfo, "CTransportTcp::stopReceive \n");
  Stop();
  m_start = false;
  return 0;
}

void CTransportTcp::close() { CMediaStreamReceiver::Close(); }

// Ends both directions but leaves the descriptor open, so the socket object stays usable for its
// owner and the destructor still decides about closing it.
void CTransportTcp::shutdownConnection() {
  const int fd = m_tcp_sock ? m_tcp_sock->GetHandle() : -1;
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// The object frees itself here, so it must have been made with new, as create does, and nobody may
// touch it afterwards.
int CTransportTcp::handle_close(NetFramework::CNetHandler*) {
  // A receive pass still running ends before the object goes.
  m_mutex.enter();
  m_mutex.leave();
  delete this;
  return -1;
}

// handle_output runs the procedure while holding m_writable_lock, so when this returns on another
// thread, the old procedure is no longer running. For the same reason the caller must not hold a
// lock that the procedure takes, or the two would wait for each other.
void CTransportTcp::setWritableProc(const WritableProc& proc) {
  if (proc.empty() && m_tcp_sock) RemoveSock(*m_tcp_sock);
  Infra::CMutexGuard g(m_writable_lock);
  m_writable_proc = proc;
}

int CTransportTcp::watchWritable() {
  if (!m_tcp_sock || m_exception.load()) return -1;
  // Level-triggered: a socket that took bytes again before this call reports at once.
  return RegisterSock(*m_tcp_sock, NetFramework::NET_MASK_OUTPUT) == 0 ? 0 : -1;
}

int CTransportTcp::handle_output(int) {
  // One report per watch; the registration goes with it, so that thousands of connections that
  // were once held back do not fill the pool's set.
  if (m_tcp_sock) RemoveSock(*m_tcp_sock);
  Infra::CMutexGuard g(m_writable_lock);
  if (!m_writable_proc.empty()) m_writable_proc();
  return 0;
}

// Once this returns 0, own decides who deletes the separator; after -1 it remains the caller's.
// Passing the current separator again changes only its ownership, since handing over the status or
// deleting it would act on the object being installed.
int CTransportTcp::setStreamSeparator(IStreamSeparator* separator, bool own) {
  STREAMSVR_LOG(CModuleLog::levelInfo, "setStreamSeparator begin. \n");
  if (!separator) {
    STREAMSVR_LOG(CModuleLog::levelError, "CTransportTcp::setStreamSeparator >>> invalid parameter. \n");
    return -1;
  }
  Infra::CMutexGuard g(m_mutex);
  if (m_exception.load()) {
    STREAMSVR_LOG(CModuleLog::levelError, "setStreamSeparator error,m_exception occur \n");
    return -1;
  }
  if (m_stream_separator && m_stream_separator != separator) {
    // Bytes already buffered and a packet half received carry over.
    separator->setStatus(m_stream_separator->getStatus());
    if (m_own_separator) delete m_stream_separator;
  }
  m_stream_separator = separator;
  m_own_separator = own;
  return 0;
}

int CTransportTcp::rawSend(const char* data, int length) {
  CSockStream* s = static_cast<CSockStream*>(m_tcp_sock.get());
  if (m_stream_type == NetFramework::sockSslStream) {
    return static_cast<NetFramework::CSslStream*>(s)->Send(data, length);
  }
  return s->Send(data, length);
}

// The flag separates a socket type that cannot be read here from a plain 0, which the receive loop
// takes as nothing more to read for now.
int CTransportTcp::rawRecv(char* buffer, int length, bool& unsupported) {
  unsupported = false;
  if (m_stream_type == NetFramework::sockStream || m_stream_type == NetFramework::sockSslStream) {
    return static_cast<CSockStream*>(m_tcp_sock.get())->Recv(buffer, length);
  }
  unsupported = true;
  return 0;
}

// All or nothing: a command that does not fit leaves the queue unchanged, because a truncated
// command would corrupt the stream. The caller must hold m_send_lock.
bool CTransportTcp::appendCommand(const char* data, int length) {
  if (length > cmdBufferSize - m_cmd_buf_len) return false;
  // Made when a command first has to wait: a connection that never streams never needs it.
  if (m_cmd_buf.size() < static_cast<size_t>(cmdBufferSize)) m_cmd_buf.resize(cmdBufferSize);
  std::memcpy(m_cmd_buf.data() + m_cmd_buf_len, data, static_cast<size_t>(length));
  m_cmd_buf_len += length;
  return true;
}

// Removes bytes already written and moves the rest to the start of the buffer. With 30 bytes
// queued and n = 10, bytes 10 to 29 move to 0 to 19 and the length becomes 20.
void CTransportTcp::dropCommandFront(int n) {
  if (n >= m_cmd_buf_len) {
    m_cmd_buf_len = 0;
    return;
  }
  std::memmove(m_cmd_buf.data(), m_cmd_buf.data() + n, static_cast<size_t>(m_cmd_buf_len - n));
  m_cmd_buf_len -= n;
}

// Sends when no frame is open and no command waits. The return value is what the caller may count
// as accepted, while last receives what the socket really took. For a 100-byte command of which
// the socket takes 60, the other 40 are queued, the result is 100 and last is 60.
int CTransportTcp::sendNothingPending(const char* data, int length, int kind, int& last) {
  if (kind == sendCommand && length > cmdBufferSize) {
    // What could not be queued must not start on the wire.
    STREAMSVR_LOG(CModuleLog::levelError, "send data error, dataLen=%d, ret=%d \n", length, 0);
    return 0;
  }
  const int r = rawSend(data, length);
  last = r;
  if (r < 0 || r > length) return r;
  // A piece opens the frame even when written whole, because more of that frame must follow. A
  // frame end opens it only when cut short. For example, a 4-byte header sent as a piece sets
  // m_mid_frame, and a 1000-byte body of which 600 go out leaves it set until the last 400 are
  // sent as a frame end.
  if ((kind == sendFramePiece && r > 0) || (kind == sendFrameEnd && r > 0 && r < length)) m_mid_frame = 1;
  if (kind == sendCommand && r < length) {
    appendCommand(data + r, length - r);
    return length;
  }
  return r;
}

// For media the result is the number of bytes taken, and the caller must offer the rest again from
// there. For a command it is the full length once sent or queued, or 0 when it was refused whole.
// Negative means a failure.
int CTransportTcp::send(const char* data, int length, int kind) {
  if (!data) {
    STREAMSVR_LOG(CModuleLog::levelError, "data == NULL, invalid parameter.\n");
    return -1;
  }
  Infra::CMutexGuard g(m_send_lock);
  int last = 0;
  int result = 0;
  if (m_mid_frame == 0 && m_cmd_buf_len == 0) {
    result = sendNothingPending(data, length, kind, last);
  } else if (m_mid_frame == 0) {
    // The new command joins the queue before the write, so commands keep their order and one write
    // can carry several.
    if (kind == sendCommand && !appendCommand(data, length)) {
      STREAMSVR_LOG(CModuleLog::levelError, "send data error, dataLen=%d, m_cmd_buf_len=%d \n", length, m_cmd_buf_len);
      return 0;
    }
    const int r = rawSend(m_cmd_buf.data(), m_cmd_buf_len);
    last = r;
    if (r < 0) {
      result = r;
    } else if (r == m_cmd_buf_len) {
      m_cmd_buf_len = 0;
      // A command was part of the buffer just emptied, so it is done. Media had not been offered
      // yet and goes out now, with its own outcome replacing last.
      result = kind == sendCommand ? length : sendNothingPending(data, length, kind, last);
    } else {
      dropCommandFront(r);
      // Media waits behind the commands; a command is queued whole.
      result = kind == sendCommand ? length : 0;
    }
  } else if (kind == sendCommand) {
    // Command bytes written now would land inside the open frame and break its framing for the
    // peer. They wait until the frame end is out.
    if (!appendCommand(data, length)) {
      STREAMSVR_LOG(CModuleLog::levelError, "send data error, dataLen=%d, m_cmd_buf_len=%d \n", length, m_cmd_buf_len);
      return 0;
    }
    result = length;
  } else {
    const int r = rawSend(data, length);
    last = r;
    result = r;
    // Only a fully written frame end closes the frame; after a piece or a short write, the next
    // media bytes must still continue the same frame.
    if (kind == sendFrameEnd && r == length) {
      m_mid_frame = 0;
      while (m_cmd_buf_len > 0) {
        // The frame itself has been sent, so trouble with the queued commands does not alter
        // result. It reaches the checks below through last.
        const int c = rawSend(m_cmd_buf.data(), m_cmd_buf_len);
        if (c < 1) {
          last = c < 0 ? -1 : 0;
          break;
        }
        last = c;
        dropCommandFront(c);
      }
    }
  }

  // These checks use last rather than result, because a queued command reports its full length
  // even when the socket took nothing.
  const char* broken = nullptr;
  if (last < 0) {
    broken = "send data error \n";
  } else if (last > 0) {
    m_stall_start = 0;
  } else if (!stallCheck()) {
    broken = "send data time out error \n";
  }
  // Only the first failure is logged and shuts the connection down; later sends find the flag
  // already set.
  if (broken && m_send_exception.load() == 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "%s", broken);
    m_send_exception.store(1);
    // The receive side reports a broken connection, but a client that sends nothing gives it
    // nothing to read: ended here, the connection reads as closed there at once.
    shutdownConnection();
  }
  return result;
}

// Runs under m_send_lock when the latest try moved no bytes. A start of 0 means no stall is being
// timed. If the first such try comes at 5000 ms, the start becomes 5000, and the check returns
// false once the clock reaches 5000 + stallLimitMs without progress in between. After a failure is
// recorded it returns true, so the timeout is not raised again.
bool CTransportTcp::stallCheck() {
  const uint64_t now = g_clock.load()();
  if (m_stall_start == 0) m_stall_start = now;
  const uint64_t elapsed = now - m_stall_start;
  if (elapsed < stallLimitMs || m_send_exception.load() != 0) {
    if (elapsed != 0 && elapsed % stallWarnMs == 0) {
      STREAMSVR_LOG(CModuleLog::levelWarn, "net warnning %llu!\n", static_cast<unsigned long long>(elapsed));
    }
    return true;
  }
  STREAMSVR_LOG(CModuleLog::levelError, "socket exception for timeout! \n");
  return false;
}

// Offers a descriptor only for a plain stream socket whose receive side has not failed; otherwise
// the result is -1.
int CTransportTcp::PollHandle() {
  if (!m_tcp_sock || m_tcp_sock->GetType() != NetFramework::sockStream || m_exception.load()) return -1;
  return m_tcp_sock->GetHandle();
}

int CTransportTcp::handle_stream_input() {
  if (m_exception.load()) {
    STREAMSVR_LOG(CModuleLog::levelWarn, "do not receive data, m_exception:%d, m_start:%d \n", 1,
                  m_start.load() ? 1 : 0);
    return -1;
  }
  const int pause = m_low_speed_ms.load();
  // Sleeps before taking m_mutex, so that a slowed connection does not hold up setDataProc,
  // stopReceive or setStreamSeparator for the length of the pause.
  if (pause != -1 && pause > 0) Infra::CThread::sleep(pause);

  // Held for the whole pass, callbacks included. A callback may itself call setStreamSeparator or
  // stopReceive, which take m_mutex again, so the mutex has to admit the thread that already holds
  // it.
  Infra::CMutexGuard g(m_mutex);
  if (!m_stream_separator || m_data_proc.empty()) {
    STREAMSVR_LOG(CModuleLog::levelError, "m_stream_separator is %p , m_data_proc is [%s]!!!\n",
                  static_cast<void*>(m_stream_separator), m_data_proc.empty() ? "invalid" : "valid");
    return -1;
  }
  int ret = 0;
  int items = 0;
  for (;;) {
    // The callback may have swapped the separator; the shared status keeps its items alive.
    IStreamSeparator* separator = m_stream_separator;
    int room = 0;
    char* buffer = separator->GetBuffer(room);
    if (!buffer) {
      STREAMSVR_LOG(CModuleLog::levelError,
                    "m_stream_separator->GetBuffer buf_len 0, data error or parser state error. \n");
      ret = -1;
      break;
    }
    bool unsupported = false;
    const int r = rawRecv(buffer, room, unsupported);
    if (unsupported) {
      STREAMSVR_LOG(CModuleLog::levelError, "handle_stream_input unsupport m_stream_type: %d. \n", m_stream_type);
      break;
    }
    if (r < 0) {
      STREAMSVR_LOG(CModuleLog::levelError, "handle_stream_input m_tcp_sock.Recv error. \n");
      printReason();
      ret = r;
      break;
    }
    if (r == 0) break;
    // The bytes already lie in the separator's own buffer, so only their count is passed. A
    // negative result means the stream could not be parsed, which ends the pass as a failure.
    int n = separator->separate(r);
    for (;;) {
      if (n < 0) {
        STREAMSVR_LOG(CModuleLog::levelError, "state_code:%d m_stream_separator->separate failed, this=%p\n", n,
                      static_cast<void*>(this));
        ret = -1;
        break;
      }
      items = n;
      IStreamSeparator::StatusPtr status = separator->getStatus();
      int count = 0;
      IStreamSeparator::OutputItem* out = separator->getOutput(count);
      for (int i = 0; i < count; ++i) {
        CMediaFrame frame = out[i].frame;
        // Checked for each item, because the callback may have called stopReceive on an earlier
        // one; the remaining items are then dropped.
        if (m_data_proc.empty()) {
          STREAMSVR_LOG(CModuleLog::levelError, "m_data_proc is empty!\n");
          continue;
        }
        m_data_proc(out[i].channel, frame);
      }
      // A full output may leave whole units in the buffer: take them before waiting for bytes.
      if (n < IStreamSeparator::maxOutput || m_exception.load()) break;
      separator = m_stream_separator;
      // Zero new bytes: this only parses what the buffer still holds, using the separator that is
      // current after the callbacks.
      n = separator->separate(0);
    }
    if (ret < 0) break;
  }
  // The pass also fails when just the send side has broken, which is how a send error reaches the
  // owner of the callback.
  if (ret >= 0 && m_send_exception.load() == 0) return items;

  STREAMSVR_LOG(CModuleLog::levelError, "net exception occur, recv ret:%d, m_send_exception:%d \n", ret,
                m_send_exception.load());
  if (!m_data_proc.empty()) {
    CMediaFrame empty;
    // The receiver must recognise a broken connection by the invalid frame, not by the first
    // argument: that is negative after a receive or parse error but 0 when only sending failed.
    m_data_proc(ret, empty);
  }
  // Final for this object: later passes, PollHandle, watchWritable and setStreamSeparator all
  // refuse from here on.
  m_exception.store(true);
  return -1;
}

// ---- CTransportUdp ----

CTransportUdp::CTransportUdp(int fd, bool ownSock) : m_local_port(0), m_ssrc(0) {
  m_own_sock = ownSock;
  if (m_sock.Attach(fd) < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "attach udp fd %d failed\n", fd);
  }
  sockaddr_in local;
  socklen_t len = sizeof local;
  // Only an IPv4 address is recorded, with the port converted to host byte order. Otherwise
  // m_local_port stays 0.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
    m_local_addr.SetFromSystem(&local);
    m_local_port = ntohs(local.sin_port);
  }
}

CTransportUdp::~CTransportUdp() {
  // A borrowed descriptor is taken out of m_sock before that member is destroyed.
  if (!m_own_sock) m_sock.Detach();
}

// The id is handed to the callback as the first argument with each datagram. It is -1 until set.
int CTransportUdp::setDataId(int id) {
  Infra::CMutexGuard g(m_mutex);
  m_data_id = id;
  return 0;
}

// The option decides how value is read, and the caller must pass a pointer to the matching type.
// Length matters only for the two buffer sizes.
int CTransportUdp::setOption(int option, const void* value, int length) {
  if (!value) {
    STREAMSVR_LOG(CModuleLog::levelError, "setOption failed, invalid parameter.\n");
    return -1;
  }
  const int fd = m_sock.GetHandle();
  switch (option) {
    case transportOptSndBuffer:
      return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, value, static_cast<socklen_t>(length)) == 0 ? 0 : -1;
    case transportOptRecvBuffer:
      return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, value, static_cast<socklen_t>(length)) == 0 ? 0 : -1;
    case transportOptRemoteAddr:
      return m_sock.SetRemote(*static_cast<const NetFramework::CSockAddr*>(value)) == 0 ? 0 : -1;
    case transportOptMulticastIf:
      return m_sock.SetMulticastIF(static_cast<const char*>(value)) == 0 ? 0 : -1;
    case transportOptTTL:
      return m_sock.SetMulticastTTL(*static_cast<const unsigned char*>(value)) == 0 ? 0 : -1;
    case transportOptSSRC: {
      uint32_t ssrc = 0;
      // Expects the SSRC as a number in host byte order, since the receive loop builds its value
      // the same way. Storing 0 turns the filter off.
      std::memcpy(&ssrc, value, sizeof ssrc);
      m_ssrc.store(ssrc);
      return 0;
    }
    default:
      STREAMSVR_LOG(CModuleLog::levelError, "setOption failed, unimplement, optName=%d.\n", option);
      return -1;
  }
}

int CTransportUdp::startReceive() {
  // The framework refuses a second start of a running receiver.
  const int state = State();
  // Only an idle or stopped receiver is started; in another state the call counts as success and
  // changes nothing.
  if (state != stateIdle && state != stateStopped) return 0;
  SetMode(modePolled);
  Start(0, 1.0f);
  return 0;
}

int CTransportUdp::stopReceive() {
  if (State() == stateRunning) Stop();
  return 0;
}

void CTransportUdp::close() {
  {
    Infra::CMutexGuard g(m_mutex);
    // Cleared first, so that no datagram is delivered while the close is under way. Taking the
    // mutex also waits for a delivery on another thread.
    m_data_proc.reset();
  }
  CMediaStreamReceiver::Close();
}

int CTransportUdp::handle_close(NetFramework::CNetHandler*) {
  m_mutex.enter();
  m_mutex.leave();
  delete this;
  return -1;
}

// Nothing is queued or tried again here, so a datagram that fails is the caller's to resend or
// drop. The kind argument has no effect, as datagrams cannot mix on the wire.
int CTransportUdp::send(const char* data, int length, int) {
  if (!data) {
    STREAMSVR_LOG(CModuleLog::levelError, "data == NULL, invalid parameter.\n");
    return -1;
  }
  const int r = m_sock.SendTo(data, length);
  if (r < 0) printReason();
  return r;
}

void CTransportUdp::reportFailure() {
  Infra::CMutexGuard g(m_mutex);
  if (!m_data_proc.empty()) {
    CMediaFrame empty;
    m_data_proc(-1, empty);
  }
}

// Reads until the socket returns 0, with a new frame for each datagram. The first failure is
// reported to the callback with -1 and an invalid frame, and ends the pass.
int CTransportUdp::handle_stream_input() {
  for (;;) {
    CMediaFrame frame(datagramSize, 0);
    if (!frame.valid()) {
      STREAMSVR_LOG(CModuleLog::levelError, "frame invalid! this=%p\n", static_cast<void*>(this));
      reportFailure();
      return -1;
    }
    const int r = m_sock.RecvFrom(reinterpret_cast<char*>(frame.getBuffer()), datagramSize);
    if (r < 0) {
      STREAMSVR_LOG(CModuleLog::levelError, "Recv failed! this=%p\n", static_cast<void*>(this));
      reportFailure();
      return -1;
    }
    if (r == 0) return 0;
    const uint32_t filter = m_ssrc.load();
    // The SSRC of an RTP header lies in bytes 8 to 11, most significant first, so at least 12
    // bytes are needed to read it. Bytes 12 34 56 78 in hex give 0x12345678. Shorter datagrams are
    // delivered unfiltered.
    if (filter != 0 && r > 11) {
      const uint8_t* b = frame.getBuffer();
      const uint32_t ssrc = (static_cast<uint32_t>(b[8]) << 24) | (static_cast<uint32_t>(b[9]) << 16) |
                            (static_cast<uint32_t>(b[10]) << 8) | b[11];
      if (ssrc != filter) continue;
    }
    // The frame was made datagramSize long for the read; without this the callback would see
    // unused bytes after the datagram.
    frame.resize(static_cast<size_t>(r));
    // Locked for the delivery only, so setDataProc and setDataId need not wait for a read.
    Infra::CMutexGuard g(m_mutex);
    if (!m_data_proc.empty()) m_data_proc(m_data_id, frame);
  }
}

} // namespace StreamSvr
} // namespace Orvex
