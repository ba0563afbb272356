#ifndef ORVEX_NETFRAMEWORK_SOCK_H
#define ORVEX_NETFRAMEWORK_SOCK_H

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

namespace Orvex {
namespace NetFramework {

enum { SOCKADDR_TYPE_IPV4 = 1, SOCKADDR_TYPE_IPV6 = 2, SOCKADDR_TYPE_STORAGE = 3 };

class CSockAddr {
public:
  virtual ~CSockAddr() {}
  // Copies the system address into buf and returns it; null when there is none.
  virtual struct sockaddr* GetAddr(struct sockaddr* buf) const = 0;
  virtual int GetAddrLen() const = 0;
  virtual bool IsValid() const = 0;
  int GetType() const { return m_type; }

protected:
  explicit CSockAddr(int type) : m_type(type) {}
  int m_type;
};

class CSockAddrIPv4 : public CSockAddr {
public:
  CSockAddrIPv4();
  explicit CSockAddrIPv4(unsigned short port);
  CSockAddrIPv4(const char* ip, unsigned short port);
  struct sockaddr* GetAddr(struct sockaddr* buf) const override;
  int GetAddrLen() const override { return sizeof(sockaddr_in); }
  bool IsValid() const override;
  int SetAddr(const char* ip, unsigned short port);
  // Empty text: any address; a text with "::" is refused; other texts are resolved (blocking).
  int SetIp(const char* text);
  int SetIp(unsigned int hostOrder);
  void SetPort(unsigned short port);
  unsigned short GetPort() const;
  unsigned int GetIp() const; // host order
  char* GetIpStr(char* buf, int len) const;
  int SetAddr(const sockaddr_in* addr);

private:
  sockaddr_in m_addr;
};

class CSockAddrIPv6 : public CSockAddr {
public:
  CSockAddrIPv6();
  ~CSockAddrIPv6() override;
  struct sockaddr* GetAddr(struct sockaddr* buf) const override;
  int GetAddrLen() const override;
  bool IsValid() const override;
  // Resolves for IPv6, else stores the IPv4-mapped form; keeps the port.
  int SetAddr(const char* text);
  int SetAddr(const sockaddr_in6* addr);
  char* GetIpStr(char* buf, int len) const;
  unsigned short GetPort() const;
  void SetPort(unsigned short port);

private:
  sockaddr_in6 m_addr;
};

// A host text with a port, resolved to IPv4 or IPv6.
class CSockAddrStorage : public CSockAddr {
public:
  CSockAddrStorage();
  CSockAddrStorage(const char* host, unsigned short port);
  struct sockaddr* GetAddr(struct sockaddr* buf) const override;
  int GetAddrLen() const override;
  bool IsValid() const override;
  int SetHost(const char* text);
  int SetPort(unsigned short port);
  unsigned short GetPort() const;
  char* GetHostName(char* buf, int len) const;
  int Kind() const { return m_kind; } // 0 unresolved, 1 IPv4, 2 IPv6
  // From a system IPv4 address (accept, getsockname, recvfrom).
  int SetFromSystem(const sockaddr_in* addr);

private:
  int m_validKind = 0;
  int m_kind = 0;
  char m_host[48];
  unsigned short m_port = 0;
  sockaddr_in6 m_addr6;
  sockaddr_in m_addr4;
};

enum SockType { sockStream = 1, sockDgram = 2, sockSslStream = 3, sockAcceptor = 5, sockTimer = 6 };

class CSock {
public:
  virtual ~CSock();
  CSock(const CSock&) = delete;
  CSock& operator=(const CSock&) = delete;
  int GetType() const { return m_type; }
  int GetHandle() const { return m_fd; }
  int Close();
  int Attach(int fd);
  int Detach();
  int set_block_opt();
  void SetBlocking(bool blocking) { m_blocking = blocking ? 1 : 0; }
  int GetLocalAddr(CSockAddr& addr) const;
  int GetPeerAddr(CSockAddr& addr) const;

protected:
  friend class CSockAcceptor; // takes an accepted descriptor already in the stream's blocking mode
  explicit CSock(int type) : m_type(type) {}
  int m_fd = -1;
  int m_type;
  unsigned char m_blocking = 0;
};

class CSockStream : public CSock {
public:
  CSockStream() : CSock(sockStream) {}
  // 0 when connected or in progress (completion comes as an output event); -1 on failure.
  int Connect(const CSockAddr& remote, const CSockAddr* local = nullptr);
  int GetConnectStatus();
  int SetSockRecvBuf(int bytes);
  int SetSockSendBuf(int bytes);
  int GetSockRecvBuf();
  int SetSockNoDelay(int on);
  // Bytes sent, 0 when the socket would block, -1 on failure.
  int Send(const char* data, int len);
  // Bytes received, 0 when nothing waits, -1 when the peer closed or failed.
  int Recv(char* buf, int size);

protected:
  explicit CSockStream(int type) : CSock(type) {}
};

class CSockAcceptor : public CSock {
public:
  CSockAcceptor() : CSock(sockAcceptor) {}
  ~CSockAcceptor() override;
  int Open(const CSockAddr& local);
  // -1 when nothing waits or the connection cannot be taken. Out of descriptors, the waiting
  // connection is taken on a descriptor held in reserve and closed: left in the queue it would keep
  // the listener ready, and its handler called again at once, until a descriptor came free.
  int Accept(CSockStream& stream, CSockAddr* peer = nullptr);
  CSockStream* Accept(CSockAddr* peer = nullptr);
  static int Backlog();

private:
  // The accepted descriptor, in the given blocking mode (1 blocking), or -1.
  int acceptFd(unsigned char blocking, CSockAddr* peer);
  void holdSpare();
  int m_spare = -1; // the descriptor held in reserve, from Open to the destructor
};

class CSockDgram : public CSock {
public:
  CSockDgram() : CSock(sockDgram) {}
  ~CSockDgram() override;
  int Open(const CSockAddr* local = nullptr, bool reuse = false);
  int SetRemote(const CSockAddr& remote);
  int SendTo(const char* data, int len, const CSockAddr* to = nullptr);
  int RecvFrom(char* buf, int size, CSockAddr* from = nullptr);
  int SetMulticastIF(const char* ip);
  int SetMulticastTTL(int ttl);
  const CSockAddrIPv4* GetGroup() const { return m_group; }

private:
  void dropAddrs();
  CSockAddrIPv4* m_remote = nullptr;
  CSockAddrIPv4* m_group = nullptr;
};

// This framework carries no TLS: both log a warning and behave as plain sockets.
class CSslStream : public CSockStream {
public:
  CSslStream();
  int Send(const char* data, int len);
};
class CSslAcceptor : public CSockAcceptor {
public:
  CSslAcceptor();
};

// Carries a timer id for the pool.
class CSockTimer : public CSock {
public:
  explicit CSockTimer(long id) : CSock(sockTimer) { m_fd = static_cast<int>(id); }
  ~CSockTimer() override { m_fd = -1; }
};

bool isMulticastIPv4(unsigned int hostOrder);

} // namespace NetFramework
} // namespace Orvex

#endif
