#ifndef ORVEX_NETFRAMEWORK_WINPIPE_H
#define ORVEX_NETFRAMEWORK_WINPIPE_H

namespace Orvex {
namespace NetFramework {

// The pool's wake-up and message channels: a connected, non-blocking local pair.
class CWINPipe {
public:
  // fds[0] the read end, fds[1] the write end.
  static bool Create(int fds[2]);
  // Bytes moved; 0 when the call would block or was interrupted; -1 on failure or a closed peer.
  static int Read(int fd, void* buf, unsigned len);
  static int Write(int fd, const void* buf, unsigned len);
};

// Host-name look-up behind the address classes. Blocks as long as the system resolver does.
class CGetHostByName {
public:
  static CGetHostByName* instance();
  static void destroyInstance();
  // family AF_INET6: an IPv6 address, else the IPv4-mapped form; any other family: IPv4 into a
  // sockaddr_in (its port left alone). out must hold a sockaddr_in6 / sockaddr_in.
  bool GetAddressInfo(const char* text, int family, void* out, unsigned outLen);
};

// IPv4 step of the look-up: a dotted address as it is, else the first IPv4 address of the name.
bool resolveIPv4(const char* text, unsigned int& networkOrder);

} // namespace NetFramework
} // namespace Orvex

#endif
