// Echo throughput and connections per second on loopback: the framework's handler pool against a
// minimal single-threaded epoll echo server written for this comparison.
#include "NetFramework/NetHandler.h"
#include "NetFramework/Sock.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Orvex::NetFramework;

namespace {

// ---- framework echo server ----
class EchoConn : public CNetHandler {
public:
  explicit EchoConn(CSockStream* s) : m_sock(s) {}
  ~EchoConn() override { delete m_sock; }
  int handle_input(int) override {
    char buf[65536];
    for (;;) {
      int n = m_sock->Recv(buf, sizeof buf);
      if (n < 0) {
        Close();
        return -1;
      }
      if (n == 0) break;
      m_out.append(buf, n);
      if (m_out.size() > (1 << 20)) break;
    }
    return flush();
  }
  int handle_output(int) override { return flush(); }
  int handle_close(CNetHandler*) override {
    delete this;
    return 0;
  }

private:
  int flush() {
    size_t off = 0;
    while (off < m_out.size()) {
      int n = m_sock->Send(m_out.data() + off, static_cast<int>(m_out.size() - off));
      if (n < 0) {
        Close();
        return -1;
      }
      if (n == 0) break;
      off += n;
    }
    m_out.erase(0, off);
    if (m_out.empty()) {
      if (m_watchingOutput) {
        DisableSockOutput(*m_sock);
        m_watchingOutput = false;
      }
    } else if (!m_watchingOutput) {
      RegisterSock(*m_sock, NET_MASK_INPUT | NET_MASK_OUTPUT);
      m_watchingOutput = true;
    }
    return 0;
  }
  CSockStream* m_sock;
  std::string m_out;
  bool m_watchingOutput = false;
};

class EchoServer : public CNetHandler {
public:
  EchoServer() {
    CSockAddrIPv4 local("127.0.0.1", 0);
    m_acceptor.Open(local);
    CSockAddrIPv4 bound;
    m_acceptor.GetLocalAddr(bound);
    port = bound.GetPort();
    RegisterSock(m_acceptor, NET_MASK_INPUT);
  }
  int handle_input(int) override {
    CSockStream* s;
    while ((s = m_acceptor.Accept()) != nullptr) {
      s->SetSockNoDelay(1);
      (new EchoConn(s))->RegisterSock(*s, NET_MASK_INPUT);
    }
    return 0;
  }
  unsigned short port = 0;

private:
  CSockAcceptor m_acceptor;
};

unsigned short frameworkPort() {
  static unsigned short port = [] {
    CNetThread::CreateThreadPool();
    return (new EchoServer)->port; // lives as long as the program
  }();
  return port;
}

// ---- minimal epoll echo server (one thread, level-triggered) ----
unsigned short epollPort() {
  static unsigned short port = [] {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd, 1024);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread([lfd, one] {
      int ep = epoll_create1(0);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = lfd;
      epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
      std::vector<epoll_event> evs(256);
      std::vector<char> buf(65536);
      for (;;) {
        int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), -1);
        for (int i = 0; i < n; ++i) {
          int fd = evs[i].data.fd;
          if (fd == lfd) {
            int c;
            while ((c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
              setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
              epoll_event cev{};
              cev.events = EPOLLIN;
              cev.data.fd = c;
              epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
            }
            continue;
          }
          ssize_t r = recv(fd, buf.data(), buf.size(), 0);
          if (r <= 0) {
            if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
              epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
              close(fd);
            }
            continue;
          }
          // Loopback clients read while they write: block briefly on a full send buffer.
          ssize_t off = 0;
          while (off < r) {
            ssize_t w = send(fd, buf.data() + off, static_cast<size_t>(r - off), MSG_NOSIGNAL);
            if (w > 0) {
              off += w;
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
              break;
            }
          }
        }
      }
    }).detach();
    return ntohs(a.sin_port);
  }();
  return port;
}

int connectTo(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Each connection sends blocks and reads every byte back.
void throughput(benchmark::State& state, unsigned short port) {
  const int conns = static_cast<int>(state.range(0));
  const size_t block = 65536;
  const int rounds = 256; // 16 MiB per connection per iteration
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) fds.push_back(connectTo(port));
  for (auto _ : state) {
    std::vector<std::thread> ts;
    std::atomic<bool> bad{false};
    for (int fd : fds) {
      ts.emplace_back([fd, &bad, block] {
        std::vector<char> out(block, 'e'), in(block);
        for (int r = 0; r < rounds; ++r) {
          if (send(fd, out.data(), block, MSG_NOSIGNAL) != static_cast<ssize_t>(block)) {
            bad = true;
            return;
          }
          size_t got = 0;
          while (got < block) {
            ssize_t n = recv(fd, in.data() + got, block - got, 0);
            if (n <= 0) {
              bad = true;
              return;
            }
            got += static_cast<size_t>(n);
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    if (bad) state.SkipWithError("echo broke");
  }
  for (int fd : fds) close(fd);
  state.SetBytesProcessed(state.iterations() * conns * rounds * static_cast<int64_t>(block));
}

// Connect, one byte there and back, close; several clients at once.
void connectionRate(benchmark::State& state, unsigned short port) {
  const int clients = static_cast<int>(state.range(0));
  const int each = 500;
  for (auto _ : state) {
    std::vector<std::thread> ts;
    std::atomic<bool> bad{false};
    for (int c = 0; c < clients; ++c) {
      ts.emplace_back([&] {
        for (int i = 0; i < each; ++i) {
          int fd = connectTo(port);
          char b = 'c';
          if (fd < 0 || send(fd, &b, 1, MSG_NOSIGNAL) != 1 || recv(fd, &b, 1, 0) != 1) bad = true;
          if (fd >= 0) close(fd);
        }
      });
    }
    for (auto& t : ts) t.join();
    if (bad) state.SkipWithError("connection failed");
  }
  state.SetItemsProcessed(state.iterations() * clients * each);
}
} // namespace

static void BM_EchoThroughput_Framework(benchmark::State& s) { throughput(s, frameworkPort()); }
static void BM_EchoThroughput_Epoll(benchmark::State& s) { throughput(s, epollPort()); }
static void BM_ConnectionsPerSecond_Framework(benchmark::State& s) { connectionRate(s, frameworkPort()); }
static void BM_ConnectionsPerSecond_Epoll(benchmark::State& s) { connectionRate(s, epollPort()); }
BENCHMARK(BM_EchoThroughput_Framework)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EchoThroughput_Epoll)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConnectionsPerSecond_Framework)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConnectionsPerSecond_Epoll)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
