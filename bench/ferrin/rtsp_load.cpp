// A small RTSP load client: N clients pull one URL over RTP/TCP (interleaved), each checking its
// RTP sequence numbers. Clients start at a steady rate; once all play (or the ramp time is over)
// the window starts, and at its end every client is judged: held = still playing, no sequence gap
// in the window,
// and at least 90 % of the expected bitrate received in the window. The CPU time the server process
// spent in the window (from /proc) is reported beside it, and the context switches of its threads
// per second; --idle-seconds first measures both at rest, before any client connects.
//
//   rtsp_load --url rtsp://127.0.0.1:14988/rec/x.dav --clients 1000 --seconds 20 --kbps 4000 --pid PID
//
// Output: one line of key=value pairs.
#include "ThreadSwitches.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string url;
  int clients = 100;
  int seconds = 20;
  int kbps = 4000;
  int pid = 0;
  int threads = 4;
  int rampPerSecond = 500;
  int rampSeconds = 60;
  int idleSeconds = 0;
  std::string detail; // a file for one line per client
};

enum State { stConnecting, stDescribe, stSetup, stPlay, stStreaming, stFailed };

struct Client {
  int fd = -1;
  State state = stConnecting;
  std::string in; // bytes not yet parsed: RTSP text or the start of an interleaved packet's header
  size_t skip = 0; // payload bytes of the current interleaved packet still to come, never kept
  std::string out;
  std::string control;
  std::string session;
  int cseq = 0;
  bool seqKnown[256] = {false};
  uint16_t lastSeq[256] = {0};
  uint64_t gaps = 0;
  uint64_t packets = 0;
  uint64_t bytes = 0;
  uint64_t windowStartBytes = 0;
  uint64_t windowStartGaps = 0;
  std::string failure;
  int worker = 0;
  int localPort = 0;
  // Stream time against wall time on the first RTP channel: how far the stream the client has read
  // lags behind real time since its first packet (the server's pace, or the client's own reading).
  bool tsKnown = false;
  uint32_t lastTs = 0;
  int64_t streamTicks = 0; // 90-kHz ticks since the first packet
  Clock::time_point firstPacket;
};

struct Url {
  std::string host;
  int port = 554;
  std::string full;
};

Url parseUrl(const std::string& url) {
  Url u;
  u.full = url;
  const size_t s = url.find("://");
  const size_t hostAt = s == std::string::npos ? 0 : s + 3;
  const size_t slash = url.find('/', hostAt);
  std::string hp = url.substr(hostAt, slash == std::string::npos ? std::string::npos : slash - hostAt);
  const size_t at = hp.rfind('@');
  if (at != std::string::npos) hp = hp.substr(at + 1);
  const size_t colon = hp.rfind(':');
  if (colon != std::string::npos) {
    u.port = std::atoi(hp.c_str() + colon + 1);
    hp = hp.substr(0, colon);
  }
  u.host = hp;
  return u;
}

std::string headerValue(const std::string& head, const char* name) {
  const std::string key = std::string("\r\n") + name + ":";
  size_t at = 0;
  for (;;) {
    at = head.find(key, at);
    if (at == std::string::npos) {
      // Case differences between servers.
      std::string lower = head, k = key;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      at = lower.find(k);
      if (at == std::string::npos) return "";
    }
    size_t v = at + key.size();
    while (v < head.size() && head[v] == ' ') ++v;
    const size_t end = head.find("\r\n", v);
    return head.substr(v, end - v);
  }
}

class Worker {
public:
  Worker(const Options& o, const Url& url, int index) : m_opt(o), m_url(url), m_index(index) {
    m_ep = ::epoll_create1(EPOLL_CLOEXEC);
  }
  // This thread's CPU time (ns) and its time outside epoll_wait (ns), updated every loop.
  std::atomic<int64_t> cpuNs{0};
  std::atomic<int64_t> busyNs{0};

  void add(Client* c) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(m_url.port));
    ::inet_pton(AF_INET, m_url.host == "localhost" ? "127.0.0.1" : m_url.host.c_str(), &a.sin_addr);
    c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int big = 1 << 20;
    ::setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::connect(c->fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(c->fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) c->localPort = ntohs(local.sin_port);
    c->worker = m_index;
    c->state = stConnecting;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.ptr = c;
    ::epoll_ctl(m_ep, EPOLL_CTL_ADD, c->fd, &ev);
  }

  // Runs until stop is set.
  void run(const std::atomic<bool>& stop) {
    std::vector<epoll_event> evs(512);
    std::vector<char> buf(256 * 1024);
    int64_t busy = 0;
    while (!stop.load()) {
      const int n = ::epoll_wait(m_ep, evs.data(), static_cast<int>(evs.size()), 50);
      const auto awake = Clock::now();
      for (int i = 0; i < n; ++i) {
        Client* c = static_cast<Client*>(evs[i].data.ptr);
        if (c->state == stFailed) continue;
        if (evs[i].events & (EPOLLERR | EPOLLHUP)) {
          fail(c, "connection closed");
          continue;
        }
        if (c->state == stConnecting && (evs[i].events & EPOLLOUT)) {
          c->state = stDescribe;
          request(c, "DESCRIBE", m_url.full, "Accept: application/sdp\r\n");
        }
        if ((evs[i].events & EPOLLOUT) && !c->out.empty()) flush(c);
        if (evs[i].events & EPOLLIN) {
          for (;;) {
            const ssize_t r = ::recv(c->fd, buf.data(), buf.size(), 0);
            if (r > 0) {
              feed(c, buf.data(), static_cast<size_t>(r));
              if (static_cast<size_t>(r) < buf.size() || c->state == stFailed) break;
              continue;
            }
            if (r == 0) fail(c, "peer closed");
            else if (errno != EAGAIN && errno != EWOULDBLOCK) fail(c, "recv failed");
            break;
          }
        }
      }
      busy += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - awake).count();
      busyNs.store(busy, std::memory_order_relaxed);
      timespec ts;
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      cpuNs.store(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec, std::memory_order_relaxed);
    }
  }

private:
  void request(Client* c, const char* method, const std::string& url, const std::string& extra) {
    std::ostringstream s;
    s << method << " " << url << " RTSP/1.0\r\nCSeq: " << ++c->cseq << "\r\nUser-Agent: rtsp_load\r\n" << extra;
    if (!c->session.empty()) s << "Session: " << c->session << "\r\n";
    s << "\r\n";
    c->out += s.str();
    flush(c);
  }

  void flush(Client* c) {
    while (!c->out.empty()) {
      const ssize_t w = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
      if (w <= 0) break;
      c->out.erase(0, static_cast<size_t>(w));
    }
    epoll_event ev{};
    ev.events = EPOLLIN | (c->out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
    ev.data.ptr = c;
    ::epoll_ctl(m_ep, EPOLL_CTL_MOD, c->fd, &ev);
  }

  void fail(Client* c, const char* why) {
    if (c->state == stFailed) return;
    c->failure = why;
    c->state = stFailed;
    ::epoll_ctl(m_ep, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
    c->fd = -1;
  }

  // What a read brought: packets are judged by their headers straight from the read buffer, and
  // only a header cut by the read or RTSP text is kept; payloads are skipped, never copied.
  void feed(Client* c, const char* data, size_t n) {
    while (n > 0 && c->state != stFailed) {
      if (c->skip > 0) {
        const size_t k = std::min(c->skip, n);
        c->skip -= k;
        data += k;
        n -= k;
        continue;
      }
      if (!c->in.empty()) {
        // Completes what was kept (rare: a cut header, or a reply); the rest is parsed with it.
        c->in.append(data, n);
        const size_t used = parse(c, c->in.data(), c->in.size());
        c->in.erase(0, used);
        return;
      }
      const size_t used = parse(c, data, n);
      c->in.assign(data + used, n - used);
      return;
    }
  }

  // Parses whole units from p; an interleaved packet whose header is here but not its whole payload
  // counts as parsed, the rest of it to be skipped. Returns the bytes parsed.
  size_t parse(Client* c, const char* data, size_t n) {
    size_t pos = 0;
    while (pos < n && c->state != stFailed) {
      if (data[pos] == '$') {
        if (n - pos < 4) break;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(data + pos);
        const size_t len = (static_cast<size_t>(p[2]) << 8) | p[3];
        const int channel = p[1];
        const bool rtp = (channel & 1) == 0 && len >= 12;
        if (n - pos < (rtp ? 16 : 4 + len)) break;
        if (rtp) {
          const uint16_t seq = static_cast<uint16_t>((p[6] << 8) | p[7]);
          if (c->seqKnown[channel] && seq != static_cast<uint16_t>(c->lastSeq[channel] + 1)) {
            c->gaps += static_cast<uint16_t>(seq - c->lastSeq[channel] - 1);
          }
          c->seqKnown[channel] = true;
          c->lastSeq[channel] = seq;
          ++c->packets;
          if (channel == 0) {
            const uint32_t ts = (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
            if (!c->tsKnown) {
              c->tsKnown = true;
              c->firstPacket = Clock::now();
            } else {
              c->streamTicks += static_cast<int32_t>(ts - c->lastTs);
            }
            c->lastTs = ts;
          }
        }
        c->bytes += 4 + len;
        if (n - pos < 4 + len) {
          c->skip = 4 + len - (n - pos);
          return n;
        }
        pos += 4 + len;
        continue;
      }
      const std::string in(data + pos, n - pos);
      const size_t headEnd = in.find("\r\n\r\n");
      if (headEnd == std::string::npos) break;
      const std::string head = in.substr(0, headEnd + 4);
      const size_t bodyLen = static_cast<size_t>(std::atoi(headerValue(head, "Content-Length").c_str()));
      if (in.size() < headEnd + 4 + bodyLen) break;
      const std::string body = in.substr(headEnd + 4, bodyLen);
      pos += headEnd + 4 + bodyLen;
      if (head.compare(0, 5, "RTSP/") != 0) continue; // a request from the server (keep-alive probe)
      const int status = std::atoi(head.c_str() + 9);
      reply(c, status, head, body);
    }
    return pos;
  }

  void reply(Client* c, int status, const std::string& head, const std::string& body) {
    if (c->state == stStreaming) return;
    if (status != 200) {
      fail(c, ("status " + std::to_string(status)).c_str());
      return;
    }
    if (c->state == stDescribe) {
      // The first video track's control, absolute or relative to the content base.
      const size_t video = body.find("m=video");
      const size_t ctl = body.find("a=control:", video == std::string::npos ? 0 : video);
      std::string control = ctl == std::string::npos ? "" : body.substr(ctl + 10, body.find_first_of("\r\n", ctl) - ctl - 10);
      std::string base = headerValue(head, "Content-Base");
      if (base.empty()) base = m_url.full;
      if (control.find("rtsp://") == 0) c->control = control;
      else c->control = base + (base.back() == '/' ? "" : "/") + control;
      c->state = stSetup;
      request(c, "SETUP", c->control, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    } else if (c->state == stSetup) {
      std::string s = headerValue(head, "Session");
      c->session = s.substr(0, s.find(';'));
      c->state = stPlay;
      // No Range: on a shared stream every "npt=0" would seek the stream under all other clients.
      request(c, "PLAY", m_url.full, "");
    } else if (c->state == stPlay) {
      c->state = stStreaming;
    }
  }

  const Options& m_opt;
  const Url& m_url;
  const int m_index;
  int m_ep;
};

uint64_t cpuTicks(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream s(line.substr(close + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && s >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return utime + stime;
}

uint64_t rssKb(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--url") o.url = v;
    else if (k == "--clients") o.clients = std::atoi(v);
    else if (k == "--seconds") o.seconds = std::atoi(v);
    else if (k == "--kbps") o.kbps = std::atoi(v);
    else if (k == "--pid") o.pid = std::atoi(v);
    else if (k == "--threads") o.threads = std::atoi(v);
    else if (k == "--ramp") o.rampPerSecond = std::atoi(v);
    else if (k == "--ramp-seconds") o.rampSeconds = std::atoi(v);
    else if (k == "--idle-seconds") o.idleSeconds = std::atoi(v);
    else if (k == "--detail") o.detail = v;
  }
  if (o.url.empty() || o.clients <= 0) {
    std::fprintf(stderr, "usage: rtsp_load --url URL --clients N [--seconds S] [--kbps K] [--pid SERVER_PID]\n");
    return 2;
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  const Url url = parseUrl(o.url);
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double idleCpuPct = 0, idleSwitches = 0;
  if (o.pid && o.idleSeconds > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(1)); // past the server's start
    const uint64_t c0 = cpuTicks(o.pid);
    const long s0 = Testkit::threadSwitches(o.pid).first;
    std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
    idleCpuPct = 100.0 * static_cast<double>(cpuTicks(o.pid) - c0) / tick / o.idleSeconds;
    idleSwitches = static_cast<double>(Testkit::threadSwitches(o.pid).first - s0) / o.idleSeconds;
  }
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < o.threads; ++i) workers.emplace_back(new Worker(o, url, i));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w, &stop] { w->run(stop); });

  const auto begin = Clock::now();
  for (int i = 0; i < o.clients; ++i) {
    clients.emplace_back(new Client);
    workers[static_cast<size_t>(i % o.threads)]->add(clients.back().get());
    if (o.rampPerSecond > 0) std::this_thread::sleep_until(begin + std::chrono::microseconds(1000000LL * (i + 1) / o.rampPerSecond));
  }
  // Wait until every client plays or has failed, at most the ramp time.
  const auto rampEnd = begin + std::chrono::seconds(o.rampSeconds);
  for (;;) {
    int settled = 0;
    for (auto& c : clients) settled += (c->state == stStreaming || c->state == stFailed) ? 1 : 0;
    if (settled == o.clients || Clock::now() > rampEnd) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double rampSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::this_thread::sleep_for(std::chrono::seconds(2)); // let start-up bursts pass
  for (auto& c : clients) {
    c->windowStartBytes = c->bytes;
    c->windowStartGaps = c->gaps;
  }
  uint64_t gapsAtStart = 0;
  for (auto& c : clients) gapsAtStart += c->gaps;
  std::vector<int64_t> workerCpu0, workerBusy0;
  for (auto& w : workers) {
    workerCpu0.push_back(w->cpuNs.load());
    workerBusy0.push_back(w->busyNs.load());
  }
  const uint64_t cpu0 = o.pid ? cpuTicks(o.pid) : 0;
  const long switches0 = o.pid ? Testkit::threadSwitches(o.pid).first : 0;
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  const uint64_t cpu1 = o.pid ? cpuTicks(o.pid) : 0;
  const long switches1 = o.pid ? Testkit::threadSwitches(o.pid).first : 0;
  const auto w1 = Clock::now();
  const double window = std::chrono::duration<double>(w1 - w0).count();
  std::vector<double> workerCpu, workerBusy;
  for (size_t i = 0; i < workers.size(); ++i) {
    workerCpu.push_back(static_cast<double>(workers[i]->cpuNs.load() - workerCpu0[i]) / 1e9 / window);
    workerBusy.push_back(static_cast<double>(workers[i]->busyNs.load() - workerBusy0[i]) / 1e9 / window);
  }
  stop = true;
  for (auto& t : threads) t.join();

  const double expectBytes = o.kbps * 1000.0 / 8.0 * window;
  int streaming = 0, held = 0, failed = 0, lossy = 0, slow = 0;
  uint64_t gaps = 0, bytes = 0;
  std::string firstFailure;
  for (auto& c : clients) {
    gaps += c->gaps;
    bytes += c->bytes - c->windowStartBytes;
    if (c->state == stFailed) {
      ++failed;
      if (firstFailure.empty()) firstFailure = c->failure;
      continue;
    }
    if (c->state != stStreaming) continue;
    ++streaming;
    const bool enough = static_cast<double>(c->bytes - c->windowStartBytes) >= 0.9 * expectBytes;
    // Loss is judged in the window: a client that joins a shared stream may see a jump at its start.
    const bool lost = c->gaps != c->windowStartGaps;
    if (lost) ++lossy;
    if (!enough) ++slow;
    if (!lost && enough) ++held;
  }
  const double cpuSeconds = static_cast<double>(cpu1 - cpu0) / tick;
  // The client's own share: its busiest reading thread (1.0 = a whole processor in the window).
  double maxWorkerCpu = 0, maxWorkerBusy = 0;
  for (double v : workerCpu) maxWorkerCpu = std::max(maxWorkerCpu, v);
  for (double v : workerBusy) maxWorkerBusy = std::max(maxWorkerBusy, v);
  if (!o.detail.empty()) {
    // One line per client: what it received in the window, how far its stream lags real time and
    // what waits unread in its socket (a full receive queue: the client did not keep up).
    std::FILE* f = std::fopen(o.detail.c_str(), "w");
    if (f) {
      std::fprintf(f, "# index worker port state window_ratio gaps_in_window lag_ms unread_bytes failure\n");
      for (size_t i = 0; i < workers.size(); ++i)
        std::fprintf(f, "# worker %zu cpu %.3f busy %.3f\n", i, workerCpu[i], workerBusy[i]);
      for (size_t i = 0; i < clients.size(); ++i) {
        const Client& c = *clients[i];
        int unread = -1;
        if (c.fd >= 0) ::ioctl(c.fd, FIONREAD, &unread);
        const double lagMs = c.tsKnown ? std::chrono::duration<double, std::milli>(w1 - c.firstPacket).count() -
                                             static_cast<double>(c.streamTicks) / 90.0
                                       : -1;
        std::fprintf(f, "%zu %d %d %d %.3f %llu %.0f %d %s\n", i, c.worker, c.localPort, static_cast<int>(c.state),
                     static_cast<double>(c.bytes - c.windowStartBytes) / expectBytes,
                     static_cast<unsigned long long>(c.gaps - c.windowStartGaps), lagMs, unread,
                     c.failure.empty() ? "-" : c.failure.c_str());
      }
      std::fclose(f);
    }
  }
  std::printf("clients=%d streaming=%d held=%d failed=%d lossy=%d slow=%d gaps=%llu gaps_in_window=%llu "
              "ramp_s=%.1f window_s=%.1f mbps_total=%.1f mbps_per_client=%.3f cpu_s=%.2f cpu_pct=%.1f "
              "cpu_ms_per_stream_s=%.3f server_peak_rss_kb=%llu csw_per_s=%.0f idle_cpu_pct=%.2f idle_csw_per_s=%.1f "
              "client_max_thread_cpu=%.2f client_max_thread_busy=%.2f first_failure=\"%s\"\n",
              o.clients, streaming, held, failed, lossy, slow, static_cast<unsigned long long>(gaps),
              static_cast<unsigned long long>(gaps - gapsAtStart), rampSeconds, window, bytes * 8.0 / window / 1e6,
              streaming ? bytes * 8.0 / window / 1e6 / streaming : 0.0, cpuSeconds, 100.0 * cpuSeconds / window,
              streaming ? 1000.0 * cpuSeconds / window / streaming : 0.0,
              static_cast<unsigned long long>(o.pid ? rssKb(o.pid) : 0), static_cast<double>(switches1 - switches0) / window,
              idleCpuPct, idleSwitches, maxWorkerCpu, maxWorkerBusy, firstFailure.c_str());
  for (auto& c : clients) {
    if (c->fd >= 0) ::close(c->fd);
  }
  return 0;
}
