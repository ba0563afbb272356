// Echo throughput and connections per second on loopback: the framework's handler pool against
// Boost.Asio (one thread and four) and a bare one-thread epoll loop, and as measuring peers the
// same loop on 2 and 4 threads; each server in a process of its own so that its CPU time is its
// alone. The same program is client and, with --serve, server.
//
//   bench_netframework_echo                      all cases, every server, runs alternating
//   bench_netframework_echo --serve framework|asio THREADS|epoll [THREADS [reuseport]]
//
// Environment: NETFW_BENCH_RUNS (5), NETFW_BENCH_MIB (1024 per echo run),
// NETFW_BENCH_CONNECTIONS (20000 per connection run), NETFW_BENCH_OTHER (the same program of
// another build, shown as "before"), NETFW_BENCH_CASES (a subset: echo1,echo8,conn1,conn4, or
// echo2,echo4, run only when named), NETFW_BENCH_SERVERS (a subset: framework,before,asio-1,
// asio-4,epoll,epoll-2,epoll-4, or the kernel-spread epoll-2r,epoll-4r, run only when named),
// NETFW_BENCH_PROCESSORS (the processor count the framework's pool is sized for; default the
// machine's).
#include "HostSteal.h"
#include "NetFramework/NetHandler.h"
#include "NetFramework/Sock.h"

#include <boost/asio.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace Orvex::NetFramework;

namespace {

const size_t kBlock = 65536;

// ---- servers ----

// The framework's echo connection, written as the peers are: one read of up to 64 KiB a call (a
// socket with more waiting is reported again), sent back from the buffer it was read into, and only what
// the socket does not take queued behind output interest.
class EchoConn : public CNetHandler {
public:
  explicit EchoConn(CSockStream* s) : m_sock(s) {}
  ~EchoConn() override { delete m_sock; }
  int handle_input(int) override {
    char buf[kBlock];
    int n = m_sock->Recv(buf, sizeof buf);
    if (n < 0) {
      Close();
      return -1;
    }
    if (!m_out.empty()) {
      m_out.append(buf, n); // behind what waits
      return flush();
    }
    int off = send(buf, n);
    if (off < 0) return -1;
    if (off < n) {
      m_out.assign(buf + off, n - off);
      RegisterSock(*m_sock, NET_MASK_INPUT | NET_MASK_OUTPUT);
    }
    return 0;
  }
  int handle_output(int) override { return flush(); }
  int handle_close(CNetHandler*) override {
    delete this;
    return 0;
  }

private:
  // Bytes the socket took, or -1 after a failed send (the connection is closed).
  int send(const char* data, int len) {
    int off = 0;
    while (off < len) {
      int n = m_sock->Send(data + off, len - off);
      if (n < 0) {
        Close();
        return -1;
      }
      if (n == 0) break;
      off += n;
    }
    return off;
  }
  int flush() {
    int off = send(m_out.data(), static_cast<int>(m_out.size()));
    if (off < 0) return -1;
    m_out.erase(0, off);
    if (m_out.empty()) DisableSockOutput(*m_sock);
    return 0;
  }
  CSockStream* m_sock;
  std::string m_out;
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

unsigned short serveFramework() {
  if (const char* n = std::getenv("NETFW_BENCH_PROCESSORS")) CNetThread::SetProcessorCount(std::atoi(n));
  CNetThread::CreateThreadPool();
  return (new EchoServer)->port; // lives as long as the process
}

// Boost.Asio's echo: one read at a time into a 64-KiB buffer, written back whole.
namespace asio = boost::asio;
using asio::ip::tcp;

class AsioSession : public std::enable_shared_from_this<AsioSession> {
public:
  explicit AsioSession(tcp::socket s) : m_sock(std::move(s)) {}
  void read() {
    auto self = shared_from_this();
    m_sock.async_read_some(asio::buffer(m_buf), [this, self](boost::system::error_code ec, size_t n) {
      if (ec) return;
      asio::async_write(m_sock, asio::buffer(m_buf.data(), n), [this, self](boost::system::error_code ec2, size_t) {
        if (!ec2) read();
      });
    });
  }

private:
  tcp::socket m_sock;
  std::vector<char> m_buf = std::vector<char>(kBlock);
};

void asioAccept(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](boost::system::error_code ec, tcp::socket s) {
    if (!ec) {
      s.set_option(tcp::no_delay(true));
      std::make_shared<AsioSession>(std::move(s))->read();
    }
    asioAccept(acceptor);
  });
}

unsigned short serveAsio(int threads) {
  auto* ctx = new asio::io_context(threads);
  auto* acceptor = new tcp::acceptor(*ctx);
  tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  acceptor->open(at.protocol());
  acceptor->set_option(tcp::acceptor::reuse_address(true));
  acceptor->bind(at);
  acceptor->listen(1024);
  asioAccept(*acceptor);
  for (int i = 0; i < threads; ++i) {
    std::thread([ctx] { ctx->run(); }).detach();
  }
  return acceptor->local_endpoint().port();
}

// Bare level-triggered epoll echo loops on `threads` threads, each with an epoll set of its own:
// the first thread accepts and hands connections out in turn, or, with reuseport, every thread
// has a listener of its own on the same port and the kernel spreads the connections.
int listenLoopback(unsigned short port, bool reuseport) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reuseport) setsockopt(lfd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 1024) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return lfd;
}

unsigned short serveEpoll(int threads, bool reuseport) {
  threads = std::max(threads, 1);
  std::vector<int> listeners(1, listenLoopback(0, reuseport));
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(listeners[0], reinterpret_cast<sockaddr*>(&a), &len);
  const unsigned short port = ntohs(a.sin_port);
  std::vector<int> sets;
  for (int t = 0; t < threads; ++t) {
    sets.push_back(epoll_create1(0));
    if (reuseport && t > 0) listeners.push_back(listenLoopback(port, true));
  }
  auto* next = new std::atomic<unsigned>{0};
  for (int t = 0; t < threads; ++t) {
    const int ep = sets[t];
    const int lfd = t < static_cast<int>(listeners.size()) ? listeners[t] : -1;
    if (lfd >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = lfd;
      epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    }
    std::thread([ep, lfd, sets, next, reuseport] {
      const int one = 1;
      std::vector<epoll_event> evs(256);
      std::vector<char> buf(kBlock);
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
              const int to = reuseport ? ep : sets[next->fetch_add(1) % sets.size()];
              epoll_ctl(to, EPOLL_CTL_ADD, c, &cev);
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
  }
  return port;
}

// Serves until standard input ends; "cpu" on standard input is answered with the process's user
// plus system time in microseconds and its voluntary and involuntary context switches.
int serve(int argc, char** argv) {
  std::string kind = argc > 2 ? argv[2] : "";
  unsigned short port = 0;
  if (kind == "framework") {
    port = serveFramework();
  } else if (kind == "asio" && argc > 3) {
    port = serveAsio(std::atoi(argv[3]));
  } else if (kind == "epoll") {
    // --serve epoll [THREADS [reuseport]]
    port = serveEpoll(argc > 3 ? std::atoi(argv[3]) : 1, argc > 4 && std::string(argv[4]) == "reuseport");
  } else {
    std::fprintf(stderr, "--serve framework|asio THREADS|epoll [THREADS [reuseport]]\n");
    return 2;
  }
  std::printf("PORT %u\n", port);
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const long long us = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000LL + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
    std::printf("CPU %lld %ld %ld\n", us, u.ru_nvcsw, u.ru_nivcsw);
    std::fflush(stdout);
  }
  std::fflush(stdout);
  _exit(0); // the servers' threads still run: no static destruction under them
}

// ---- client ----

struct Server {
  std::string name;
  std::vector<std::string> args;
  pid_t pid = -1;
  FILE* in = nullptr;  // its standard input
  FILE* out = nullptr; // its standard output
  unsigned short port = 0;

  bool start() {
    int toChild[2], fromChild[2];
    // Close-on-exec: a server started later must not hold an earlier one's standard input open.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[1]);
      close(fromChild[0]);
      std::vector<char*> av;
      for (std::string& a : args) av.push_back(&a[0]);
      av.push_back(nullptr);
      execv(av[0], av.data());
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in = fdopen(toChild[1], "w");
    out = fdopen(fromChild[0], "r");
    char line[64];
    unsigned p = 0;
    if (!std::fgets(line, sizeof line, out) || std::sscanf(line, "PORT %u", &p) != 1) return false;
    port = static_cast<unsigned short>(p);
    return true;
  }
  // CPU seconds, and context switches (voluntary, involuntary; -1 from a server that does not
  // count them).
  struct Usage {
    double cpu = -1;
    double voluntary = -1, involuntary = -1;
  };
  Usage usage() {
    std::fputs("cpu\n", in);
    std::fflush(in);
    char line[96];
    long long us = 0;
    long v = -1, iv = -1;
    Usage u;
    if (!std::fgets(line, sizeof line, out) || std::sscanf(line, "CPU %lld %ld %ld", &us, &v, &iv) < 1) return u;
    u.cpu = us / 1e6;
    u.voluntary = static_cast<double>(v);
    u.involuntary = static_cast<double>(iv);
    return u;
  }
  void stop() {
    if (in) std::fclose(in);
    if (out) std::fclose(out);
    int st;
    if (pid > 0) waitpid(pid, &st, 0);
  }
};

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

// Each connection sends a block and reads it back, block after block; false when bytes differ.
bool echoRun(unsigned short port, int conns, size_t bytesEach) {
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) fds.push_back(connectTo(port));
  std::atomic<bool> bad{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < conns; ++i) {
    ts.emplace_back([&, i] {
      const int fd = fds[i];
      if (fd < 0) {
        bad = true;
        return;
      }
      std::vector<char> out(kBlock), in(kBlock);
      for (size_t k = 0; k < kBlock; ++k) out[k] = static_cast<char>(k * 7 + i);
      for (size_t done = 0; done < bytesEach; done += kBlock) {
        out[0] = static_cast<char>(done >> 16);
        if (send(fd, out.data(), kBlock, MSG_NOSIGNAL) != static_cast<ssize_t>(kBlock)) {
          bad = true;
          return;
        }
        size_t got = 0;
        while (got < kBlock) {
          ssize_t n = recv(fd, in.data() + got, kBlock - got, 0);
          if (n <= 0) {
            bad = true;
            return;
          }
          got += static_cast<size_t>(n);
        }
        if (in != out) {
          bad = true;
          return;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  return !bad;
}

// Connect, one byte there and back, close; several clients at once.
bool connectRun(unsigned short port, int clients, int total) {
  std::atomic<bool> bad{false};
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&] {
      for (int i = 0; i < total / clients; ++i) {
        int fd = connectTo(port);
        char b = 'c';
        if (fd < 0 || send(fd, &b, 1, MSG_NOSIGNAL) != 1 || recv(fd, &b, 1, 0) != 1 || b != 'c') bad = true;
        if (fd >= 0) close(fd);
      }
    });
  }
  for (auto& t : ts) t.join();
  return !bad;
}

struct Case {
  std::string name;
  bool echo;
  int parallel; // connections or clients
};

struct Sample {
  double rate; // MiB/s or connections/s
  double cpu;  // server CPU ms per MiB or us per connection
  double voluntary, involuntary; // server context switches per 64-KiB block or per connection (-1: not counted)
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// What a sleep and a wake cost on this machine: two threads on two processors hand a token back
// and forth through eventfds, each blocking in its read. A server that sleeps for every block it
// waits for pays the read's CPU per block; one thread that never sleeps does not.
struct WakeCost {
  double write = -1; // us of CPU the waker spends in the write that wakes the other
  double read = -1;  // us of CPU the sleeper spends in the read it sleeps in
};

WakeCost wakeCost() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return {};
  int cpus[2] = {-1, -1};
  for (int c = 0, k = 0; c < CPU_SETSIZE && k < 2; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus[k++] = c;
  }
  const int ab = eventfd(0, EFD_CLOEXEC), ba = eventfd(0, EFD_CLOEXEC);
  if (ab < 0 || ba < 0) return {};
  auto pin = [](int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  };
  auto threadCpu = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
  };
  const int rounds = 20000;
  double writes[2] = {0, 0}, reads[2] = {0, 0};
  // Each side: wait for the token, pass it on; side 0 starts.
  auto side = [&](int k, int in, int out) {
    pin(cpus[k]);
    uint64_t v = 1;
    for (int i = 0; i < rounds; ++i) {
      if (k == 1 || i > 0) {
        const double c0 = threadCpu();
        if (read(in, &v, sizeof v) != sizeof v) return;
        reads[k] += threadCpu() - c0;
      }
      v = 1;
      const double c0 = threadCpu();
      if (write(out, &v, sizeof v) != sizeof v) return;
      writes[k] += threadCpu() - c0;
    }
  };
  // Both sides on threads of their own: the pins must not stay on the caller, whose client
  // threads would inherit them.
  std::thread second(side, 1, ab, ba);
  std::thread first(side, 0, ba, ab);
  first.join();
  second.join();
  close(ab);
  close(ba);
  return WakeCost{(writes[0] + writes[1]) / (2.0 * rounds), (reads[0] + reads[1]) / (2.0 * rounds - 1)};
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

int envInt(const char* name, int dflt) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : dflt;
}

} // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--serve") {
    return serve(argc, argv);
  }
  signal(SIGPIPE, SIG_IGN);
  const int runs = envInt("NETFW_BENCH_RUNS", 5);
  const size_t mib = static_cast<size_t>(envInt("NETFW_BENCH_MIB", 1024));
  const int connections = envInt("NETFW_BENCH_CONNECTIONS", 20000);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;

  std::vector<Server> servers;
  servers.push_back(Server{"framework", {self, "--serve", "framework"}});
  if (const char* other = std::getenv("NETFW_BENCH_OTHER")) {
    servers.push_back(Server{"before", {other, "--serve", "framework"}});
  }
  servers.push_back(Server{"asio-1", {self, "--serve", "asio", "1"}});
  servers.push_back(Server{"asio-4", {self, "--serve", "asio", "4"}});
  servers.push_back(Server{"epoll", {self, "--serve", "epoll"}});
  // Measuring peers: the same loop on more threads, connections handed out in turn by the first
  // (epoll-N) or spread by the kernel over listeners of their own (epoll-Nr).
  for (const char* t : {"2", "4"}) {
    servers.push_back(Server{std::string("epoll-") + t, {self, "--serve", "epoll", t}});
    if (std::getenv("NETFW_BENCH_SERVERS")) {
      servers.push_back(Server{std::string("epoll-") + t + "r", {self, "--serve", "epoll", t, "reuseport"}});
    }
  }
  if (const char* only = std::getenv("NETFW_BENCH_SERVERS")) {
    const std::string list = std::string(",") + only + ",";
    servers.erase(std::remove_if(servers.begin(), servers.end(),
                                 [&](const Server& s) { return list.find("," + s.name + ",") == std::string::npos; }),
                  servers.end());
  }
  for (Server& s : servers) {
    if (!s.start()) {
      std::fprintf(stderr, "server %s did not start\n", s.name.c_str());
      return 1;
    }
  }

  std::vector<Case> cases = {{"echo1", true, 1}, {"echo8", true, 8}, {"conn1", false, 1}, {"conn4", false, 4}};
  if (const char* only = std::getenv("NETFW_BENCH_CASES")) {
    cases.insert(cases.begin() + 2, {{"echo2", true, 2}, {"echo4", true, 4}}); // run only when named
    const std::string list = std::string(",") + only + ",";
    cases.erase(std::remove_if(cases.begin(), cases.end(),
                               [&](const Case& c) { return list.find("," + c.name + ",") == std::string::npos; }),
                cases.end());
  }
  std::printf("load average at start: %s; %d runs, echo %zu MiB a run, %d connections a run\n",
              loadAverage().c_str(), runs, mib, connections);
  const ProcessorTicks ticksAtStart = processorTicks();
  const WakeCost wake = wakeCost();
  if (wake.write >= 0) {
    std::printf("a wake across processors here (eventfd, 2 threads): the waker's write %.1f us of CPU, "
                "the sleeper's read %.1f us\n", wake.write, wake.read);
  }

  auto once = [&](Server& s, const Case& c, double scale, Sample* out) {
    const Server::Usage u0 = s.usage();
    const auto t0 = std::chrono::steady_clock::now();
    bool ok;
    double units;
    if (c.echo) {
      const size_t each = std::max<size_t>(kBlock, static_cast<size_t>(mib * scale) * 1048576 / c.parallel);
      ok = echoRun(s.port, c.parallel, each);
      units = static_cast<double>(each) * c.parallel / 1048576.0;
    } else {
      const int total = std::max(c.parallel, static_cast<int>(connections * scale));
      ok = connectRun(s.port, c.parallel, total);
      units = total / c.parallel * c.parallel;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Server::Usage u1 = s.usage();
    const double cpu = u1.cpu - u0.cpu;
    if (!ok) {
      std::fprintf(stderr, "%s %s: the run failed\n", s.name.c_str(), c.name.c_str());
      std::exit(1);
    }
    if (out) {
      out->rate = units / secs;
      out->cpu = c.echo ? cpu * 1e3 / units : cpu * 1e6 / units;
      const double per = c.echo ? units * 1048576.0 / kBlock : units;
      const bool counted = u0.voluntary >= 0 && u1.voluntary >= 0;
      out->voluntary = counted ? (u1.voluntary - u0.voluntary) / per : -1;
      out->involuntary = counted ? (u1.involuntary - u0.involuntary) / per : -1;
    }
  };

  // The goals, checked on the ratios of each round (the servers of a round ran back to back):
  // the framework's rate at least each named peer's, and its CPU per unit at most one-thread Asio's.
  struct Goal {
    std::string line;
    bool everyRound;
    bool atMedian;
  };
  std::vector<Goal> goals;
  auto indexOf = [&](const std::string& name) -> int {
    for (size_t i = 0; i < servers.size(); ++i) {
      if (servers[i].name == name) return static_cast<int>(i);
    }
    return -1;
  };
  const int fw = indexOf("framework");

  for (const Case& c : cases) {
    std::vector<std::vector<Sample>> samples(servers.size());
    for (Server& s : servers) once(s, c, 0.1, nullptr); // warm-up
    for (int r = 0; r < runs; ++r) {
      for (size_t k = 0; k < servers.size(); ++k) {
        const size_t i = (k + r) % servers.size(); // the order turns, run by run
        Sample smp;
        once(servers[i], c, 1.0, &smp);
        samples[i].push_back(smp);
      }
    }
    const char* rateUnit = c.echo ? "MiB/s" : "conn/s";
    const char* cpuUnit = c.echo ? "CPU ms/MiB" : "CPU us/conn";
    std::printf("\n%s (%s %d)            %s min/median/max        %s min/median/max   switches/%s vol+invol median\n",
                c.name.c_str(), c.echo ? "echo, 64-KiB blocks, connections:" : "connect, 1 byte, close; clients:",
                c.parallel, rateUnit, cpuUnit, c.echo ? "block" : "conn");
    std::vector<double> medRate(servers.size()), medCpu(servers.size());
    for (size_t i = 0; i < servers.size(); ++i) {
      std::vector<double> rate, cpu, vol, invol;
      for (const Sample& x : samples[i]) {
        rate.push_back(x.rate);
        cpu.push_back(x.cpu);
        vol.push_back(x.voluntary);
        invol.push_back(x.involuntary);
      }
      medRate[i] = median(rate);
      medCpu[i] = median(cpu);
      char sw[48] = "      -";
      if (median(vol) >= 0) std::snprintf(sw, sizeof sw, "%7.3f + %.3f", median(vol), median(invol));
      std::printf("  %-10s %9.0f %9.0f %9.0f      %8.3f %8.3f %8.3f      %s\n", servers[i].name.c_str(),
                  *std::min_element(rate.begin(), rate.end()), medRate[i], *std::max_element(rate.begin(), rate.end()),
                  *std::min_element(cpu.begin(), cpu.end()), medCpu[i], *std::max_element(cpu.begin(), cpu.end()), sw);
    }
    if (fw < 0) continue;
    std::printf("  framework / peer, ratios of each round    rate min/median/max     %s min/median/max\n", cpuUnit);
    for (size_t i = 0; i < servers.size(); ++i) {
      if (static_cast<int>(i) == fw) continue;
      std::vector<double> rate, cpu;
      for (int r = 0; r < runs; ++r) {
        rate.push_back(samples[fw][r].rate / samples[i][r].rate);
        cpu.push_back(samples[fw][r].cpu / samples[i][r].cpu);
      }
      const double rMin = *std::min_element(rate.begin(), rate.end());
      const double cMax = *std::max_element(cpu.begin(), cpu.end());
      std::printf("  framework / %-8s                      %5.2f %5.2f %5.2f         %5.2f %5.2f %5.2f\n",
                  servers[i].name.c_str(), rMin, median(rate), *std::max_element(rate.begin(), rate.end()),
                  *std::min_element(cpu.begin(), cpu.end()), median(cpu), cMax);
      const std::string& peer = servers[i].name;
      char line[160];
      if (peer == "asio-1" || peer == "epoll" || (peer == "asio-4" && c.parallel > 1 && c.echo)) {
        std::snprintf(line, sizeof line, "%-6s rate >= %-7s  every round %s (min %.2f), at the medians %.2f", c.name.c_str(),
                      peer.c_str(), rMin >= 1.0 ? "met" : "NOT met", rMin, medRate[fw] / medRate[i]);
        goals.push_back(Goal{line, rMin >= 1.0, medRate[fw] >= medRate[i]});
      }
      if (peer == "asio-1") {
        std::snprintf(line, sizeof line, "%-6s %s <= asio-1  every round %s (max %.2f), at the medians %.2f",
                      c.name.c_str(), c.echo ? "CPU/MiB " : "CPU/conn", cMax <= 1.0 ? "met" : "NOT met", cMax,
                      medCpu[fw] / medCpu[i]);
        goals.push_back(Goal{line, cMax <= 1.0, medCpu[fw] <= medCpu[i]});
      }
    }
    std::fflush(stdout);
  }
  if (!goals.empty()) {
    int every = 0, medians = 0;
    std::printf("\ngoals (the framework against its peers)\n");
    for (const Goal& g : goals) {
      std::printf("  %s\n", g.line.c_str());
      every += g.everyRound;
      medians += g.atMedian;
    }
    std::printf("  met every round: %d of %zu; met at the medians: %d of %zu\n", every, goals.size(), medians,
                goals.size());
  }
  std::printf("\nload average at end: %s\n", loadAverage().c_str());
  const double steal = stealPercentSince(ticksAtStart);
  if (steal >= 0) std::printf("the host's steal during the runs: %.1f %% of the machine's processor time\n", steal);
  std::fflush(stdout);
  for (Server& s : servers) s.stop();
  return 0;
}
