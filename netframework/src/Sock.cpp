/*
 * Wraps system socket addresses and TCP and UDP descriptors. The address classes turn text or
 * system structures into a sockaddr, and systemAddr and fillAddr carry addresses between them and
 * the socket calls. A CSock holds one descriptor: streams get theirs from Connect or an acceptor,
 * datagram sockets from Open, and the mode in m_blocking is applied as the descriptor is made. In
 * the send and receive calls, 0 normally means try again later and -1 means failure or the end of
 * the stream. ORVEX_NETFW_CLOUD decides whether IPv6, binding before Connect and peer reporting on
 * accept are built in.
 */
#include "NetFramework/Sock.h"
#include "NetFramework/WINPipe.h"

#include "Infra/Assert.h"
#include "NetLog.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace Orvex {
namespace NetFramework {

namespace Detail {
void descriptorClosing(int fd); // the pool's (NetThread.cpp)
} // namespace Detail

bool isMulticastIPv4(unsigned int hostOrder) { return (hostOrder >> 28) == 0xE; }

// ---- IPv4 ----

CSockAddrIPv4::CSockAddrIPv4() : CSockAddr(SOCKADDR_TYPE_IPV4) { std::memset(&m_addr, 0, sizeof m_addr); }

CSockAddrIPv4::CSockAddrIPv4(unsigned short port) : CSockAddrIPv4() {
  m_addr.sin_family = AF_INET;
  m_addr.sin_addr.s_addr = htonl(INADDR_ANY);
  m_addr.sin_port = htons(port);
}

CSockAddrIPv4::CSockAddrIPv4(const char* ip, unsigned short port) : CSockAddrIPv4() { SetAddr(ip, port); }

// buf needs room for a whole sockaddr_in; no length is passed to check it.
struct sockaddr* CSockAddrIPv4::GetAddr(struct sockaddr* buf) const {
  if (!buf) {
    return nullptr;
  }
  std::memcpy(buf, &m_addr, sizeof m_addr);
  return buf;
}

bool CSockAddrIPv4::IsValid() const { return !(m_addr.sin_addr.s_addr == INADDR_NONE && m_addr.sin_port == 0); }

// The port is stored only after the address was accepted, so a failed lookup leaves both the old
// address and the old port in place.
int CSockAddrIPv4::SetAddr(const char* ip, unsigned short port) {
  if (SetIp(ip) != 0) {
    return -1;
  }
  SetPort(port);
  return 0;
}

int CSockAddrIPv4::SetIp(const char* text) {
  m_addr.sin_family = AF_INET;
  // Null or empty text selects the wildcard address and counts as success, which is what a
  // listener on all interfaces needs.
  if (!text || !*text) {
    m_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    return 0;
  }
  // IPv6 shorthand is turned away here, before it can reach the name lookup.
  if (std::strstr(text, "::")) {
    return -1;
  }
  unsigned int addr;
  bool ok;
#if ORVEX_NETFW_CLOUD
  // The lookup writes into a copy, so m_addr keeps its old address if it fails.
  sockaddr_in sin = m_addr;
  ok = CGetHostByName::instance()->GetAddressInfo(text, AF_INET, &sin, sizeof sin);
  addr = sin.sin_addr.s_addr;
#else
  ok = resolveIPv4(text, addr);
#endif
  if (!ok) {
    return -1;
  }
  // addr is already in network byte order, hence no htonl here, unlike the overload that takes a
  // host-order number.
  m_addr.sin_addr.s_addr = addr;
  return 0;
}

int CSockAddrIPv4::SetIp(unsigned int hostOrder) {
  m_addr.sin_family = AF_INET;
  m_addr.sin_addr.s_addr = htonl(hostOrder);
  return 0;
}

void CSockAddrIPv4::SetPort(unsigned short port) {
  m_addr.sin_family = AF_INET;
  m_addr.sin_port = htons(port);
}

unsigned short CSockAddrIPv4::GetPort() const { return ntohs(m_addr.sin_port); }
unsigned int CSockAddrIPv4::GetIp() const { return ntohl(m_addr.sin_addr.s_addr); }

char* CSockAddrIPv4::GetIpStr(char* buf, int len) const {
  if (!buf || len <= 0) {
    return nullptr;
  }
  char tmp[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &m_addr.sin_addr, tmp, sizeof tmp);
  snprintf(buf, static_cast<size_t>(len), "%s", tmp);
  return buf;
}

int CSockAddrIPv4::SetAddr(const sockaddr_in* addr) {
  if (!addr || addr->sin_family != AF_INET) {
    return -1;
  }
  m_addr = *addr;
  return 0;
}

// ---- IPv6 ----

CSockAddrIPv6::CSockAddrIPv6() : CSockAddr(SOCKADDR_TYPE_IPV6) { std::memset(&m_addr, 0, sizeof m_addr); }

CSockAddrIPv6::~CSockAddrIPv6() { ORVEX_ASSERT_MSG(m_type == SOCKADDR_TYPE_IPV6, "m_type == SOCKADDR_TYPE_IPV6"); }

#if ORVEX_NETFW_CLOUD
// Writes a whole sockaddr_in6, which is larger than struct sockaddr, so callers should pass
// something like a sockaddr_storage.
struct sockaddr* CSockAddrIPv6::GetAddr(struct sockaddr* buf) const {
  if (!buf) {
    return nullptr;
  }
  std::memcpy(buf, &m_addr, sizeof m_addr);
  return buf;
}
int CSockAddrIPv6::GetAddrLen() const { return sizeof(sockaddr_in6); }
bool CSockAddrIPv6::IsValid() const {
  static const unsigned char zero[16] = {0};
  return m_addr.sin6_port != 0 && std::memcmp(&m_addr.sin6_addr, zero, 16) != 0;
}
int CSockAddrIPv6::SetAddr(const char* text) {
  // The assignment below replaces the whole structure, so the port is saved in network order and
  // put back; a port set earlier survives a change of address.
  unsigned short port = m_addr.sin6_port;
  sockaddr_in6 out;
  if (!text || !CGetHostByName::instance()->GetAddressInfo(text, AF_INET6, &out, sizeof out)) {
    return -1;
  }
  m_addr = out;
  m_addr.sin6_port = port;
  return 0;
}
int CSockAddrIPv6::SetAddr(const sockaddr_in6* addr) {
  if (!addr || addr->sin6_family != AF_INET6) {
    return -1;
  }
  m_addr = *addr;
  return 0;
}
char* CSockAddrIPv6::GetIpStr(char* buf, int len) const {
  if (!buf || len <= 16) {
    return nullptr;
  }
  // NI_NUMERICHOST makes this a pure formatting step with no name query. A buffer too small for
  // the text makes the call fail, so the caller gets nullptr and not a cut address.
  int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&m_addr), sizeof m_addr, buf, static_cast<socklen_t>(len),
                       nullptr, 0, NI_NUMERICHOST);
  if (rc != 0) {
    NF_ERROR_THIS("getaddrinfo error:%s\n", gai_strerror(rc));
    return nullptr;
  }
  return buf;
}
#else
// The streaming server's build has no IPv6: an empty placeholder.
struct sockaddr* CSockAddrIPv6::GetAddr(struct sockaddr* buf) const { return buf; }
// The zero length is what makes systemAddr refuse this type, since GetAddr here returns its buffer
// unfilled.
int CSockAddrIPv6::GetAddrLen() const { return 0; }
bool CSockAddrIPv6::IsValid() const { return false; }
int CSockAddrIPv6::SetAddr(const char*) { return -1; }
int CSockAddrIPv6::SetAddr(const sockaddr_in6*) { return -1; }
char* CSockAddrIPv6::GetIpStr(char*, int) const { return nullptr; }
#endif
unsigned short CSockAddrIPv6::GetPort() const { return ntohs(m_addr.sin6_port); }
void CSockAddrIPv6::SetPort(unsigned short port) { m_addr.sin6_port = htons(port); }

// ---- Storage ----

CSockAddrStorage::CSockAddrStorage() : CSockAddr(SOCKADDR_TYPE_STORAGE) {
  std::memset(m_host, 0, sizeof m_host);
  std::memset(&m_addr6, 0, sizeof m_addr6);
  std::memset(&m_addr4, 0, sizeof m_addr4);
}

// The port is taken over only if the host resolves.
CSockAddrStorage::CSockAddrStorage(const char* host, unsigned short port) : CSockAddrStorage() {
  if (SetHost(host) == 0) {
    SetPort(port);
  }
}

struct sockaddr* CSockAddrStorage::GetAddr(struct sockaddr* buf) const {
  if (!buf) {
    return nullptr;
  }
  // m_kind tells which structure is filled: 1 for m_addr4, 2 for m_addr6, 0 for neither. With 0
  // there is no address to copy, and GetAddrLen gives 0 to match.
  if (m_kind == 1) {
    std::memcpy(buf, &m_addr4, sizeof m_addr4);
    return buf;
  }
  if (m_kind == 2) {
    std::memcpy(buf, &m_addr6, sizeof m_addr6);
    return buf;
  }
  return nullptr;
}

int CSockAddrStorage::GetAddrLen() const {
  return m_kind == 1 ? static_cast<int>(sizeof m_addr4) : m_kind == 2 ? static_cast<int>(sizeof m_addr6) : 0;
}

bool CSockAddrStorage::IsValid() const { return (m_kind == 1 || m_kind == 2) && m_port != 0 && m_host[0] != 0; }

// Resolves text at once, as IPv4 first and, where IPv6 is built in, as IPv6 next. Null or empty
// text changes nothing, but any other failure leaves the new name in m_host with m_kind 0, so the
// object then counts as invalid. The port comes from m_port, which lets SetPort be called before
// or after.
int CSockAddrStorage::SetHost(const char* text) {
  if (!text || !*text) {
    return -1;
  }
  snprintf(m_host, sizeof m_host, "%s", text);
  m_kind = 0;
  m_validKind = 0;
  // A colon cannot occur in an IPv4 address or a host name, so such text skips the IPv4 lookup.
  const bool colon = std::strchr(text, ':') != nullptr;
  if (!colon) {
    unsigned int addr;
    if (resolveIPv4(text, addr)) {
      m_kind = 1;
      m_validKind = 1;
      m_addr4.sin_family = AF_INET;
      m_addr4.sin_port = htons(m_port);
      m_addr4.sin_addr.s_addr = addr;
      return 0;
    }
  }
#if ORVEX_NETFW_CLOUD
  CSockAddrIPv6 v6;
  if (v6.SetAddr(text) == 0) {
    v6.GetAddr(reinterpret_cast<sockaddr*>(&m_addr6));
    m_addr6.sin6_family = AF_INET6;
    m_addr6.sin6_port = htons(m_port);
    m_kind = 2;
    m_validKind = 2;
    return 0;
  }
#endif
  return -1;
}

// m_port keeps the port in host order even while no address is resolved; the structure in use gets
// the network-order copy.
int CSockAddrStorage::SetPort(unsigned short port) {
  m_port = port;
  if (m_kind == 1) {
    m_addr4.sin_port = htons(port);
  } else if (m_kind == 2) {
    m_addr6.sin6_port = htons(port);
  }
  return 0;
}

// Reports 0 until host and port are both usable, even if SetPort has already stored a number.
unsigned short CSockAddrStorage::GetPort() const { return IsValid() ? m_port : 0; }

char* CSockAddrStorage::GetHostName(char* buf, int len) const {
  // The name is never cut: "example.com" has 11 characters and needs len of at least 12, otherwise
  // nullptr is returned.
  if (!buf || m_kind == 0 || static_cast<int>(std::strlen(m_host)) > len - 1) {
    return nullptr;
  }
  std::memcpy(buf, m_host, std::strlen(m_host) + 1);
  return buf;
}

// Goes through the address's numeric text and SetHost, so that m_host, m_kind and m_addr4 are all
// filled the same way as for an address given by name.
int CSockAddrStorage::SetFromSystem(const sockaddr_in* addr) {
  if (!addr || addr->sin_family != AF_INET) {
    return -1;
  }
  unsigned short port = ntohs(addr->sin_port);
  m_port = port;
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text);
  if (SetHost(text) != 0) {
    return -1;
  }
  return SetPort(port);
}

// ---- CSock ----

namespace {
// Fills addr from a system address of either family.
int fillAddr(const sockaddr_storage& ss, CSockAddr& addr) {
  // An IPv4 source fits a CSockAddrIPv4 or a CSockAddrStorage, an IPv6 source only a
  // CSockAddrIPv6. Other pairings return -1 and leave addr untouched. The casts rely on GetType
  // matching the real class.
  if (ss.ss_family == AF_INET) {
    const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    if (addr.GetType() == SOCKADDR_TYPE_IPV4) {
      return static_cast<CSockAddrIPv4&>(addr).SetAddr(sin);
    }
    if (addr.GetType() == SOCKADDR_TYPE_STORAGE) {
      return static_cast<CSockAddrStorage&>(addr).SetFromSystem(sin);
    }
    return -1;
  }
  if (ss.ss_family == AF_INET6 && addr.GetType() == SOCKADDR_TYPE_IPV6) {
    return static_cast<CSockAddrIPv6&>(addr).SetAddr(reinterpret_cast<const sockaddr_in6*>(&ss));
  }
  return -1;
}

// The address as a system address of the right family; 0 length when it is of no usable kind.
socklen_t systemAddr(const CSockAddr& addr, sockaddr_storage& ss) {
  // Cleared so that ss_family reads as 0 when the address writes nothing; callers look at the
  // family as well as the length.
  std::memset(&ss, 0, sizeof ss);
  int len = addr.GetAddrLen();
  if (len <= 0 || !addr.GetAddr(reinterpret_cast<sockaddr*>(&ss))) {
    return 0;
  }
  return static_cast<socklen_t>(len);
}
} // namespace

CSock::~CSock() {
  // Unlike Close, the destructor leaves a sockTimer descriptor open.
  if (m_fd >= 0 && m_type != sockTimer) {
    Detail::descriptorClosing(m_fd);
    ::close(m_fd);
  }
}

int CSock::Close() {
  if (m_fd < 0) {
    return -1;
  }
  // The pool must hear of it before the close: once closed, the number can be handed out again by
  // the system, and the notice would then hit an unrelated descriptor.
  if (m_type != sockTimer) Detail::descriptorClosing(m_fd);
  int rc = ::close(m_fd);
  m_fd = -1;
  return rc == 0 ? 0 : -1;
}

int CSock::Attach(int fd) {
  // Refuses to replace a descriptor already held, which would otherwise be lost unclosed. Call
  // Close or Detach first.
  if (m_fd >= 0) {
    return -1;
  }
  m_fd = fd;
  if (fd > 0 && set_block_opt() != 0) {
    return -1;
  }
  return 0;
}

// Ownership passes to the caller. The descriptor is neither closed nor reported to the pool, and
// this object can then take another one.
int CSock::Detach() {
  int fd = m_fd;
  m_fd = -1;
  return fd;
}

// Brings the descriptor's O_NONBLOCK flag in line with m_blocking, where 1 means blocking. Without
// a descriptor there is nothing to do and it succeeds; Connect and the Open methods call it again
// once they have made one.
int CSock::set_block_opt() {
  if (m_fd < 0) {
    return 0;
  }
  int flags = fcntl(m_fd, F_GETFL, 0);
  int wanted = m_blocking == 1 ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  // The flags < 0 test comes first, so a failed F_GETFL never leads to writing back flags computed
  // from -1. The second call is skipped when the mode is already right.
  if (flags < 0 || (wanted != flags && fcntl(m_fd, F_SETFL, wanted) != 0)) {
    char errText[256];
    NF_ERROR_THIS("set socket block failed! %s\n", NF_ERRNO_TEXT());
    return -1;
  }
  return 0;
}

int CSock::GetLocalAddr(CSockAddr& addr) const {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (m_fd < 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return -1;
  }
  return fillAddr(ss, addr);
}

int CSock::GetPeerAddr(CSockAddr& addr) const {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (m_fd < 0 || getpeername(m_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return -1;
  }
  return fillAddr(ss, addr);
}

// ---- CSockStream ----

int CSockStream::Connect(const CSockAddr& remote, const CSockAddr* local) {
  char errText[256];
  sockaddr_storage ss;
  socklen_t len = systemAddr(remote, ss);
  bool familyOk = remote.GetType() == SOCKADDR_TYPE_IPV4 || remote.GetType() == SOCKADDR_TYPE_IPV6 ||
                  (remote.GetType() == SOCKADDR_TYPE_STORAGE && len > 0);
#if !ORVEX_NETFW_CLOUD
  // A build without IPv6 must see a real AF_INET address here, whatever class the caller used.
  familyOk = familyOk && ss.ss_family == AF_INET;
  local = nullptr; // this build binds no local address
#endif
  if (!familyOk || len == 0) {
    NF_ERROR_THIS("SockAddr type error\n");
    return -1;
  }
  if (m_fd >= 0) {
    Close();
  }
  m_fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) {
    NF_ERROR_THIS("create socket failed! %s\n", NF_ERRNO_TEXT());
    return -1;
  }
  if (set_block_opt() != 0) {
    Close();
    return -1;
  }
  if (local) {
    sockaddr_storage ls;
    socklen_t llen = systemAddr(*local, ls);
    // Binding has to come before connect, which would otherwise pick the source address and port
    // by itself.
    if (llen == 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&ls), llen) != 0) {
      NF_ERROR_THIS("bind failed! %s\n", NF_ERRNO_TEXT());
      Close();
      return -1;
    }
  }
  // errno is read only if connect failed. The three values listed mean that the handshake goes on
  // in the background, so the descriptor is kept.
  if (::connect(m_fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 || errno == EINPROGRESS || errno == EWOULDBLOCK ||
      errno == EAGAIN) {
    return 0;
  }
  NF_ERROR_THIS("connect faield! %s\n", NF_ERRNO_TEXT());
  Close();
  return -1;
}

// Reads the result of a pending connect from SO_ERROR. Reading it also clears it, so a second call
// can return 0 after a failure. A connect still in progress shows 0 too, so ask only once the
// socket has become writable.
int CSockStream::GetConnectStatus() {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    char errText[256];
    NF_ERROR_THIS("getsockopt error, %s\n", NF_ERRNO_TEXT());
    return -2;
  }
  if (err == 0) {
    return 0;
  }
  NF_ERROR_THIS("error: %d\n", err);
  return -2;
}

namespace {
int setOpt(int fd, int level, int name, int value) {
  int rc = setsockopt(fd, level, name, &value, sizeof value);
  if (rc != 0) {
    char errText[256];
    NF_ERROR("setsockopt failed! %s\n", NF_ERRNO_TEXT());
  }
  return rc;
}
} // namespace

int CSockStream::SetSockRecvBuf(int bytes) { return setOpt(m_fd, SOL_SOCKET, SO_RCVBUF, bytes); }
int CSockStream::SetSockSendBuf(int bytes) { return setOpt(m_fd, SOL_SOCKET, SO_SNDBUF, bytes); }
int CSockStream::SetSockNoDelay(int on) { return setOpt(m_fd, IPPROTO_TCP, TCP_NODELAY, on); }

// Linux doubles the size passed to SO_RCVBUF for its own bookkeeping and reports the doubled
// value: after setting 65536 this normally returns 131072.
int CSockStream::GetSockRecvBuf() {
  int v = 0;
  socklen_t len = sizeof v;
  if (getsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &v, &len) != 0) {
    char errText[256];
    NF_ERROR_THIS("getsockopt failed! %s\n", NF_ERRNO_TEXT());
    return -1;
  }
  return v;
}

int CSockStream::Send(const char* data, int len) {
  if (!data) {
    return -1;
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
  // would end the process by default. Fewer bytes than len may be taken, and the caller must send
  // the rest.
  ssize_t n = ::send(m_fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n >= 0) {
    return static_cast<int>(n);
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    return 0;
  }
  char errText[256];
  NF_ERROR_THIS("send failed! %s\n", NF_ERRNO_TEXT());
  return -1;
}

int CSockStream::Recv(char* buf, int size) {
  if (!buf) {
    return -1;
  }
  ssize_t n = ::recv(m_fd, buf, static_cast<size_t>(size), 0);
  if (n > 0) {
    return static_cast<int>(n);
  }
  // The reverse of plain recv: an orderly close by the peer becomes -1, because 0 is used for "no
  // data yet". A size of 0 would therefore look like a closed connection.
  if (n == 0) {
    return -1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    return 0;
  }
  // A reset by the peer is ordinary on a network, so it ends the stream without an error line in
  // the log.
  if (errno == ECONNRESET) {
    return -1;
  }
  char errText[256];
  NF_ERROR_THIS("recv failed, %s\n", NF_ERRNO_TEXT());
  return -1;
}

// ---- CSockAcceptor ----

CSockAcceptor::~CSockAcceptor() {
  if (m_spare >= 0) ::close(m_spare);
}

// Keeps one descriptor in reserve for acceptFd to give up when the process runs out. Does nothing
// if the reserve is already held.
void CSockAcceptor::holdSpare() {
  if (m_spare < 0) m_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

int CSockAcceptor::Backlog() {
#if ORVEX_NETFW_CLOUD
  return 1024;
#else
  return 128;
#endif
}

// Creates, binds and listens in that order, closing the socket again if a step fails. A listener
// already open is closed first, once the new address has passed its check.
int CSockAcceptor::Open(const CSockAddr& local) {
  char errText[256];
  sockaddr_storage ss;
  socklen_t len = systemAddr(local, ss);
  bool ok = len > 0 && (ss.ss_family == AF_INET
#if ORVEX_NETFW_CLOUD
                        || ss.ss_family == AF_INET6
#endif
                       );
  if (!ok) {
    NF_ERROR_THIS("invalid local addresst type!\n");
    return -1;
  }
  if (m_fd >= 0) {
    Close();
  }
  m_fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) {
    NF_ERROR_THIS("socket failed, %s\n", NF_ERRNO_TEXT());
    return -1;
  }
  int one = 1;
  // Must precede bind. It lets a restarted server take its port again while old connections on it
  // are still in TIME_WAIT.
  if (setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    NF_ERROR_THIS("set reuseaddr failed!, %s\n", NF_ERRNO_TEXT());
    Close();
    return -1;
  }
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    NF_ERROR_THIS("bind failed!, %s\n", NF_ERRNO_TEXT());
    Close();
    return -1;
  }
  if (::listen(m_fd, Backlog()) != 0) {
    NF_ERROR_THIS("listen failed!, %s\n", NF_ERRNO_TEXT());
    Close();
    return -1;
  }
  if (set_block_opt() != 0) {
    Close();
    return -1;
  }
  holdSpare();
  return 0;
}

int CSockAcceptor::Accept(CSockStream& stream, CSockAddr* peer) {
  if (stream.GetHandle() >= 0) {
    // Refused before accepting, so no connection is taken off the queue and lost.
    return -1;
  }
  const int fd = acceptFd(stream.m_blocking, peer);
  if (fd < 0) return -1;
  stream.m_fd = fd;
  return 0;
}

// Takes one connection off the queue and returns its descriptor, or -1 if there is none or accept
// fails. Both Accept methods rest on it.
int CSockAcceptor::acceptFd(unsigned char blocking, CSockAddr* peer) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  // In the stream's blocking mode from the start, so no call more is needed to set it.
  const int flags = SOCK_CLOEXEC | (blocking == 1 ? 0 : SOCK_NONBLOCK);
  int fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&ss), &len, flags);
  if (fd < 0) {
    // Out of descriptors, the waiting connection would stay queued and keep the listener readable,
    // so a polling loop would spin. Giving up the spare frees one slot, in which the connection is
    // accepted and closed at once.
    if (errno == EMFILE || errno == ENFILE) {
      const int error = errno;
      if (m_spare >= 0) {
        ::close(m_spare);
        m_spare = -1;
        const int dropped = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (dropped >= 0) {
          ::close(dropped);
          NF_WARN_THIS("out of descriptors: a connection was closed unserved\n");
        }
      }
      // Takes the reserve back, and also retries if an earlier attempt to open it failed. The
      // calls above and this one can change errno, so the original value is restored for the
      // caller.
      holdSpare();
      errno = error;
    }
    return -1;
  }
#if ORVEX_NETFW_CLOUD
  if (peer) {
    // A peer address that cannot be stored does not cost the connection: peer stays as it was and
    // the descriptor is still returned.
    if (ss.ss_family == AF_INET6 && peer->GetType() == SOCKADDR_TYPE_IPV4) {
      NF_ERROR_THIS("a ipv6 address can't be put into CSockAddrIPv4!\n");
    } else {
      fillAddr(ss, *peer);
    }
  }
#else
  (void)peer; // this build reports no peer address
#endif
  return fd;
}

// Returns a new stream that the caller owns, or nullptr when nothing could be accepted.
CSockStream* CSockAcceptor::Accept(CSockAddr* peer) {
  // The stream is made only for a connection taken: the last call of a drain finds none.
  static const unsigned char blocking = CSockStream().m_blocking;
  const int fd = acceptFd(blocking, peer);
  if (fd < 0) return nullptr;
  CSockStream* s = new CSockStream;
  s->m_fd = fd;
  return s;
}

// ---- CSockDgram ----

CSockDgram::~CSockDgram() { dropAddrs(); }

// m_remote and m_group belong to this object. Clearing them after the delete lets Open and the
// destructor both call this.
void CSockDgram::dropAddrs() {
  delete m_remote;
  delete m_group;
  m_remote = nullptr;
  m_group = nullptr;
}

// Opens an IPv4 UDP socket. Without local it stays unbound, which is enough for sending; reuse
// makes sense only with an address to bind and is refused without one. A multicast local address
// is also joined as a group.
int CSockDgram::Open(const CSockAddr* local, bool reuse) {
  char errText[256];
  if ((reuse && !local) || (local && local->GetType() != SOCKADDR_TYPE_IPV4 &&
                            !(local->GetType() == SOCKADDR_TYPE_STORAGE &&
                              static_cast<const CSockAddrStorage*>(local)->Kind() == 1))) {
    return -1;
  }
  if (m_fd >= 0) {
    Close();
  }
  dropAddrs();
  m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) {
    NF_ERROR_THIS("create socket failed, %s\n", NF_ERRNO_TEXT());
    return -1;
  }
  if (set_block_opt() != 0) {
    Close();
    return -1;
  }
  if (!local) {
    return 0;
  }
  sockaddr_in sin;
  local->GetAddr(reinterpret_cast<sockaddr*>(&sin));
  const bool group = isMulticastIPv4(ntohl(sin.sin_addr.s_addr));
  sockaddr_in bindAddr = sin;
  if (group) {
    bindAddr.sin_addr.s_addr = htonl(INADDR_ANY);
  }
  // Lets several sockets share one port, as receivers of the same group need. With port 0 the
  // system picks a free one, so there is nothing to share.
  if (reuse && sin.sin_port != 0) {
    int one = 1;
    if (setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
      NF_ERROR_THIS("set reuseaddr failed!, %s\n", NF_ERRNO_TEXT());
      return -1;
    }
  }
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&bindAddr), sizeof bindAddr) != 0) {
    return -1;
  }
  if (group) {
    ip_mreq mreq;
    mreq.imr_multiaddr = sin.sin_addr;
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
      NF_ERROR_THIS("IP_ADD_MEMBERSHIP failed, %s\n", NF_ERRNO_TEXT());
      return -1;
    }
    // Remembered because SetMulticastIF must name the same group to leave it; a null m_group marks
    // a socket with no group.
    m_group = new CSockAddrIPv4;
    m_group->SetAddr(&sin);
  }
  return 0;
}

// Sets the default target for SendTo. Call it after Open, since a unicast target is also connected
// on the descriptor.
int CSockDgram::SetRemote(const CSockAddr& remote) {
  sockaddr_in sin;
  if (remote.GetType() == SOCKADDR_TYPE_IPV4) {
    remote.GetAddr(reinterpret_cast<sockaddr*>(&sin));
  } else if (remote.GetType() == SOCKADDR_TYPE_STORAGE && static_cast<const CSockAddrStorage&>(remote).Kind() == 1) {
    remote.GetAddr(reinterpret_cast<sockaddr*>(&sin));
  } else {
    return -1;
  }
  delete m_remote;
  m_remote = new CSockAddrIPv4;
  m_remote->SetAddr(&sin);
  // A group is stored but not connected. A connected UDP socket accepts datagrams only from its
  // peer's address, and members answer from their own addresses, never from the group's.
  if (isMulticastIPv4(ntohl(sin.sin_addr.s_addr))) {
    return 0;
  }
  if (::connect(m_fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 || errno == EINPROGRESS ||
      errno == EWOULDBLOCK) {
    return 0;
  }
  char errText[256];
  NF_ERROR_THIS("connect faield! %s\n", NF_ERRNO_TEXT());
  Close();
  return -1;
}

int CSockDgram::SendTo(const char* data, int len, const CSockAddr* to) {
  // An empty datagram is refused, so a 0 from this method can only mean try again.
  if (!data || len == 0) {
    return -1;
  }
  // An explicit target wins over the one from SetRemote for this call only.
  const CSockAddr* target = to ? to : m_remote;
  if (!target) {
    return -1;
  }
  sockaddr_in sin;
  // sin has room for IPv4 only, so the kind is checked before GetAddr writes into it.
  if (target->GetType() == SOCKADDR_TYPE_IPV4 ||
      (target->GetType() == SOCKADDR_TYPE_STORAGE && static_cast<const CSockAddrStorage*>(target)->Kind() == 1)) {
    target->GetAddr(reinterpret_cast<sockaddr*>(&sin));
  } else {
    return -1;
  }
  ssize_t n = ::sendto(m_fd, data, static_cast<size_t>(len), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sin),
                       sizeof sin);
  if (n >= 0) {
    return static_cast<int>(n);
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    return 0;
  }
  char errText[256];
  NF_ERROR_THIS("send to failed! %s\n", NF_ERRNO_TEXT());
  return -1;
}

int CSockDgram::RecvFrom(char* buf, int size, CSockAddr* from) {
  if (!buf || size == 0) {
    return -1;
  }
  // Checked before receiving, because a datagram read and then rejected would be gone.
  if (from && from->GetType() != SOCKADDR_TYPE_IPV4 && from->GetType() != SOCKADDR_TYPE_STORAGE) {
    return -1;
  }
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  // A datagram longer than size is cut and its remainder discarded by the system. An empty
  // datagram returns 0, just like no data yet.
  ssize_t n = ::recvfrom(m_fd, buf, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n >= 0) {
    if (from) {
      fillAddr(ss, *from);
    }
    return static_cast<int>(n);
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    return 0;
  }
  char errText[256];
  NF_ERROR_THIS("recv from failed!  %s\n", NF_ERRNO_TEXT());
  return -1;
}

// Moves the membership made by Open from the default interface to the one with address ip, then
// sends outgoing multicast through it as well. ip must be a dotted IPv4 address, since inet_pton
// resolves no names.
int CSockDgram::SetMulticastIF(const char* ip) {
  if (!m_group) {
    return -1;
  }
  char errText[256];
  in_addr ifaddr;
  if (!ip || inet_pton(AF_INET, ip, &ifaddr) != 1) {
    NF_ERROR_THIS("inet_addr failed,, %s\n", ip ? ip : "");
    return -1;
  }
  ip_mreq mreq;
  mreq.imr_multiaddr.s_addr = htonl(m_group->GetIp());
  // Leaving names the same wildcard interface that Open used when joining.
  mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  if (setsockopt(m_fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    NF_ERROR_THIS("IP_DROP_MEMBERSHIP failed, %s\n", NF_ERRNO_TEXT());
    return -1;
  }
  mreq.imr_interface = ifaddr;
  if (setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    NF_ERROR_THIS("IP_ADD_MEMBERSHIP failed, %s\n", NF_ERRNO_TEXT());
    return -1;
  }
  if (setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr) != 0) {
    NF_ERROR_THIS("IP_MULTICAST_IF failed,, %s\n", NF_ERRNO_TEXT());
    return -1;
  }
  return 0;
}

int CSockDgram::SetMulticastTTL(int ttl) {
  // Needs a group joined by Open; a multicast target given only to SetRemote does not count.
  if (!m_group) {
    return -1;
  }
  unsigned char v = static_cast<unsigned char>(ttl);
  if (setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_TTL, &v, sizeof v) != 0) {
    char errText[256];
    NF_ERROR_THIS("IP_MULTICAST_TTL failed, %s\n", NF_ERRNO_TEXT());
    return -1;
  }
  return 0;
}

// ---- SSL stubs ----

CSslStream::CSslStream() : CSockStream(sockSslStream) {
  NF_WARN_THIS("The NetFramework version is not support ssl!\n");
}

// Fails every time with -1, which callers of CSockStream::Send already treat as an error.
int CSslStream::Send(const char*, int) {
  NF_WARN_THIS("The NetFramework version is not support ssl!\n");
  return -1;
}

CSslAcceptor::CSslAcceptor() { NF_WARN_THIS("The NetFramework version is not support ssl!\n"); }

} // namespace NetFramework
} // namespace Orvex
