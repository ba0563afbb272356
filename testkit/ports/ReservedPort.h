// A loopback TCP port held while alive: bound with SO_REUSEADDR and never listening, so no
// other socket of the machine gets the number (a port-0 bind skips it, a bind without the
// option is refused), while a listener that binds with the option can take it, and take it
// again after a stop. Connects to it are refused while nothing listens. A port picked free and
// closed again can be taken by any other socket before its listener binds it.
#ifndef TESTKIT_PORTS_RESERVEDPORT_H
#define TESTKIT_PORTS_RESERVEDPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TestKit {

class ReservedPort {
public:
  ReservedPort() {
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (m_socket >= 0 && ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
        ::bind(m_socket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      m_port = ntohs(a.sin_port);
  }
  ~ReservedPort() {
    if (m_socket >= 0) ::close(m_socket);
  }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  int Port() const { return m_port; }

private:
  int m_socket = -1;
  int m_port = 0;
};

} // namespace TestKit

#endif
