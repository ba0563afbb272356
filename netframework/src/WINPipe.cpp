/*
 * Provides a non-blocking local socket pair used like a pipe, and turns host names or literal
 * addresses into IPv4 and IPv6 socket addresses. Create hands out two connected ends, on which
 * Read and Write return a byte count, 0 for "try again later" and -1 for failure, so callers need
 * not look at errno. GetAddressInfo relies on resolveIPv4 for IPv4 and falls back on it for IPv6,
 * storing the result as a mapped address. The shared resolver object is created on demand under a
 * lock.
 */
#include "NetFramework/WINPipe.h"

#include "NetLog.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Orvex {
namespace NetFramework {

namespace Detail {
// This is the GNU strerror_r, which may return a fixed string and leave buf untouched, so callers
// must use the returned pointer and not buf.
const char* sysText(int err, char* buf, int len) {
  const char* s = strerror_r(err, buf, static_cast<size_t>(len));
  return s;
}
} // namespace Detail

bool CWINPipe::Create(int fds[2]) {
  // A socketpair has no address another local process could connect to first.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    char errText[256];
    NF_ERROR("socketpair failed, %s\n", NF_ERRNO_TEXT());
    return false;
  }
  // Both ends must be non-blocking for Read and Write to return 0 instead of waiting. fds is
  // filled in only after this has worked for both, and the caller then owns them.
  for (int fd : pair) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      ::close(pair[0]);
      ::close(pair[1]);
      return false;
    }
  }
  fds[0] = pair[0];
  fds[1] = pair[1];
  return true;
}

int CWINPipe::Read(int fd, void* buf, unsigned len) {
  ssize_t n = ::recv(fd, buf, len, 0);
  if (n > 0) {
    return static_cast<int>(n);
  }
  // The peer has closed its end. This must not be passed on as 0, which tells the caller to try
  // again.
  if (n == 0) {
    NF_ERROR("socket disconnected\n");
    return -1;
  }
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
    return 0;
  }
  if (errno == ECONNRESET) {
    return -1;
  }
  char errText[256];
  NF_ERROR("recv failed, %s\n", NF_ERRNO_TEXT());
  return -1;
}

int CWINPipe::Write(int fd, const void* buf, unsigned len) {
  // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and by default end the
  // process. The count returned can be less than len.
  ssize_t n = ::send(fd, buf, len, MSG_NOSIGNAL);
  if (n >= 0) {
    return static_cast<int>(n);
  }
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
    return 0;
  }
  char errText[256];
  NF_ERROR("send failed! %s\n", NF_ERRNO_TEXT());
  return -1;
}

namespace {
std::mutex g_resolverLock;
CGetHostByName* g_resolver = nullptr;
} // namespace

CGetHostByName* CGetHostByName::instance() {
  std::lock_guard<std::mutex> g(g_resolverLock);
  if (!g_resolver) {
    g_resolver = new CGetHostByName;
  }
  return g_resolver;
}

// Pointers obtained from instance() earlier dangle after this; the next call to instance() creates
// a new object. Calling it twice does no harm.
void CGetHostByName::destroyInstance() {
  std::lock_guard<std::mutex> g(g_resolverLock);
  delete g_resolver;
  g_resolver = nullptr;
}

bool resolveIPv4(const char* text, unsigned int& networkOrder) {
  if (!text || !*text) {
    return false;
  }
  in_addr a;
  if (inet_pton(AF_INET, text, &a) == 1) {
    networkOrder = a.s_addr;
    return true;
  }
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(text, nullptr, &hints, &res) != 0 || !res) {
    return false;
  }
  bool ok = false;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET && p->ai_addr) {
      networkOrder = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
      ok = true;
      break;
    }
  }
  freeaddrinfo(res);
  return ok;
}

bool CGetHostByName::GetAddressInfo(const char* text, int family, void* out, unsigned outLen) {
  if (!text || !out) {
    return false;
  }
  // Every family other than AF_INET6 is handled as IPv4.
  if (family != AF_INET6) {
    if (outLen < sizeof(sockaddr_in)) {
      return false;
    }
    unsigned int addr;
    if (!resolveIPv4(text, addr)) {
      return false;
    }
    // Only family and address are set, so the port stays as the caller left it; the IPv6 branch
    // below clears the whole structure, port included.
    sockaddr_in* sin = static_cast<sockaddr_in*>(out);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = addr;
    return true;
  }
  if (outLen < sizeof(sockaddr_in6)) {
    return false;
  }
  sockaddr_in6* sin6 = static_cast<sockaddr_in6*>(out);
  std::memset(sin6, 0, sizeof *sin6);
  sin6->sin6_family = AF_INET6;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(text, nullptr, &hints, &res);
  if (rc == 0) {
    bool ok = false;
    for (addrinfo* p = res; p; p = p->ai_next) {
      if (p->ai_family == AF_INET6 && p->ai_addr) {
        std::memcpy(sin6, p->ai_addr, sizeof *sin6);
        ok = true;
        break;
      }
    }
    freeaddrinfo(res);
    if (ok) {
      return true;
    }
  }
  unsigned int v4;
  if (resolveIPv4(text, v4)) {
    sin6->sin6_addr.s6_addr[10] = 0xFF;
    sin6->sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&sin6->sin6_addr.s6_addr[12], &v4, 4);
    return true;
  }
  NF_LOG_THIS(logError, "getaddrinfo error:%s\n", gai_strerror(rc));
  return false;
}

} // namespace NetFramework
} // namespace Orvex
