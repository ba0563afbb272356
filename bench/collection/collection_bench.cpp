// Write and read of a 1 GiB file through the whole cloud client (4 data + 2 parity pieces of 1 MiB)
// against six native fake data nodes on loopback, with the client's own CPU per GiB, next to what
// the same nodes take when nothing but plain writes of the same pieces reach them (their ceiling:
// the same 1.5 GiB of pieces, 2 connections a node, 4 writes in flight on each) and the raw
// loopback TCP throughput of one iperf3 stream. The summary gives each one's whole-run seconds
// and the write's share of the nodes' ceiling.
#include "FakeCloudProcess.h"
#include "FakeDnProcess.h"
#include "Kelm/KelmError.h"
#include "Protocol/DnMessages.h"
#include "WholeRuns.h"
#include "collection/ObjectSystem.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <thread>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace Orvex::Kelm;

namespace {

const uint64_t kFileSize = 1ull << 30;
const uint32_t kChunk = 1u << 20;

// This process's CPU time (user + system) and page faults: the client alone, the fakes run in
// processes of their own.
struct Usage {
  double cpu = 0;
  double faults = 0;
  static Usage now() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    Usage r;
    r.cpu = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    r.faults = double(u.ru_minflt + u.ru_majflt);
    return r;
  }
  void addSince(const Usage& from) {
    const Usage n = now();
    cpu += n.cpu - from.cpu;
    faults += n.faults - from.faults;
  }
};

void reportUsage(benchmark::State& state, const Usage& used) {
  const double gib = double(state.iterations()) * double(kFileSize) / double(1ull << 30);
  state.counters["client_cpu_s_per_GiB"] = used.cpu / gib;
  state.counters["client_faults_per_GiB"] = used.faults / gib;
}

// What the node process did, from its own "usage" line: its CPU, context switches and faults, and
// how the bytes reached it (receive calls, bytes moved within its buffers, messages).
struct NodeUsage {
  static constexpr int kinds = 13;
  double v[kinds] = {};
  static const char* key(int i) {
    static const char* keys[kinds] = {"cpu",  "vcsw",  "ivcsw", "minflt", "recv",      "moved",
                                             "send", "pieces", "other", "firstPiece", "lastPiece", "idleMs",
                                             "midPieceMs"};
    return keys[i];
  }
  static NodeUsage of(FakeDnNativeProcess& dn) {
    NodeUsage u;
    dn.command("\"usage\":true");
    const std::vector<std::string> lines = dn.lines("\"ev\":\"usage\"");
    if (lines.empty()) return u;
    for (int i = 0; i < kinds; ++i) {
      const std::string k = std::string("\"") + key(i) + "\":";
      const size_t at = lines.back().find(k);
      if (at != std::string::npos) u.v[i] = atof(lines.back().c_str() + at + k.size());
    }
    return u;
  }
};

// The nodes' share of a case: per GiB of file, and the receive calls and moved bytes per piece;
// with one run, how long after its start the first piece reached a node and how long before its
// end the last one did (steady clocks of both processes are the same monotonic clock).
void reportNodes(benchmark::State& state, const NodeUsage& from, const NodeUsage& to, double t0, double t1) {
  const double gib = double(state.iterations()) * double(kFileSize) / double(1ull << 30);
  double d[NodeUsage::kinds];
  for (int i = 0; i < NodeUsage::kinds; ++i) d[i] = to.v[i] - from.v[i];
  state.counters["nodes_cpu_s_per_GiB"] = d[0] / gib;
  state.counters["nodes_csw_per_GiB"] = (d[1] + d[2]) / gib;
  state.counters["nodes_faults_per_GiB"] = d[3] / gib;
  const double pieces = d[7] > 0 ? d[7] : 1;
  state.counters["nodes_recv_per_piece"] = d[4] / pieces;
  state.counters["nodes_moved_KiB_per_piece"] = d[5] / 1024 / pieces;
  state.counters["nodes_other_msgs"] = d[8];
  // Only when the nodes run with FAKEDN_WAITS: their connections' time with nothing to read
  // between two pieces, and waiting for the rest of a piece, per GiB.
  if (d[11] > 0 || d[12] > 0) {
    state.counters["nodes_idle_ms_per_GiB"] = d[11] / gib;
    state.counters["nodes_mid_piece_wait_ms_per_GiB"] = d[12] / gib;
  }
  if (state.iterations() == 1 && to.v[9] > 0) {
    state.counters["first_piece_after_ms"] = (to.v[9] / 1e9 - t0) * 1e3;
    state.counters["last_piece_before_end_ms"] = (t1 - to.v[10] / 1e9) * 1e3;
  }
}

struct Cloud {
  // Native data nodes: the python ones spend several times the client's CPU.
  std::unique_ptr<FakeDnNativeProcess> dn{new FakeDnNativeProcess(6)};
  std::unique_ptr<FakeCloudProcess> mds;
  CKelmObjectSystem sys;
  CObjectBucket bucket;
  bool ok = false;

  Cloud() {
    std::string ports;
    for (size_t i = 0; i < dn->nodes(); ++i) ports += (i ? "," : "") + std::to_string(dn->port(i));
    // 1 MiB pieces, 4 data + 2 parity, objects of 64 MiB.
    mds.reset(new FakeCloudProcess(7, "tok", {"--dn-ports", ports, "--piece", "1048576", "--strips", "16"}));
    ObjectSystemConfig c;
    c.host = "127.0.0.1";
    c.port = mds->port();
    c.user = "bench";
    c.password = "bench";
    c.userId = 7;
    c.token = "tok";
    const uint32_t concurrency = 4;
    ok = sys.initialize(&c) && sys.setOption(kelmOptConcurrency, &concurrency, 4);
    if (ok) bucket = sys.createObjectBucket();
    ok = ok && bucket.isValid();
  }
};

Cloud& cloud() {
  static Cloud c;
  return c;
}

uint64_t g_fileId = 0;
std::map<std::string, std::vector<double>> g_seconds; // whole runs, for the summary

double threadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Times the calling thread was taken off its processor while it could have run.
long threadPreemptions() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nivcsw;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void BM_WriteFile(benchmark::State& state) {
  Cloud& c = cloud();
  if (!c.ok) {
    state.SkipWithError("fake cloud did not start");
    return;
  }
  std::vector<char> chunk(kChunk);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = (char)(i * 7);
  Usage used;
  // Time the caller spent waiting for room in a full write buffer: a large share means the
  // strips on their way, not the caller's copying and coding, set the pace.
  double waited = 0, wall = 0, t0 = 0, t1 = 0, callerCpu = 0;
  long callerPreempted = 0;
  const NodeUsage nodesFrom = NodeUsage::of(*c.dn);
  for (auto _ : state) {
    // The nodes keep one file at a time, so five runs need no more memory than one.
    state.PauseTiming();
    c.dn->command("\"forget\":true");
    state.ResumeTiming();
    const Usage from = Usage::now();
    const double cpu0 = threadCpu();
    const long preempted0 = threadPreemptions();
    t0 = now();
    CObjectCollection col = c.bucket.createObjectCollection(4, 2, SingleFileCollection);
    uint64_t done = 0;
    while (done < kFileSize) {
      const int32_t r = col.write(chunk.data() + done % kChunk, (uint32_t)(kChunk - done % kChunk));
      if (r < 0) {
        state.SkipWithError("write failed");
        return;
      }
      done += (uint64_t)r;
      if (r == 0) {
        const double w0 = now();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        waited += now() - w0;
      }
    }
    g_fileId = col.getId();
    if (!col.close()) state.SkipWithError("close failed");
    t1 = now();
    callerCpu += threadCpu() - cpu0;
    callerPreempted += threadPreemptions() - preempted0;
    g_seconds["client write"].push_back(t1 - t0);
    wall += t1 - t0;
    used.addSince(from);
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * kFileSize));
  reportUsage(state, used);
  reportNodes(state, nodesFrom, NodeUsage::of(*c.dn), t0, t1);
  state.counters["caller_waiting_share"] = wall > 0 ? waited / wall : 0;
  // The caller's own CPU (copy into the buffer, parity, handing strips out) against the wall time:
  // near 1 - caller_waiting_share when the caller's work sets the pace.
  state.counters["caller_cpu_share"] = wall > 0 ? callerCpu / wall : 0;
  state.counters["caller_preempted_per_GiB"] =
      double(callerPreempted) / (double(state.iterations()) * double(kFileSize) / double(1 << 30));
}

void BM_ReadFile(benchmark::State& state) {
  Cloud& c = cloud();
  if (!c.ok || g_fileId == 0) {
    state.SkipWithError("no file written");
    return;
  }
  std::vector<char> buf(kChunk);
  Usage used;
  for (auto _ : state) {
    const Usage from = Usage::now();
    CObjectCollection col = c.bucket.openObjectCollection(g_fileId, ObjectCollectionRead);
    uint64_t got = 0;
    bool same = true;
    for (;;) {
      const int32_t r = col.readEx(buf.data(), kChunk);
      if (r == -2) break;
      if (r < 0) {
        state.SkipWithError("read failed");
        return;
      }
      // The bytes written: chunk byte i is (char)(i * 7).
      for (int32_t i = 0; i < r && same; i += 4093) same = buf[i] == (char)((got + i) % kChunk * 7);
      got += (uint64_t)r;
    }
    col.close();
    used.addSince(from);
    if (got != kFileSize) state.SkipWithError("short read");
    if (!same) state.SkipWithError("read bytes differ from the written ones");
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * kFileSize));
  reportUsage(state, used);
}

// ---- the nodes' ceiling ----

bool sendAll(int fd, iovec* parts, int count) {
  while (count > 0) {
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = size_t(count);
    ssize_t w = sendmsg(fd, &m, MSG_NOSIGNAL);
    if (w <= 0) return false;
    while (count > 0 && size_t(w) >= parts->iov_len) {
      w -= ssize_t(parts->iov_len);
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + w;
      parts->iov_len -= size_t(w);
    }
  }
  return true;
}

// One connection to a node speaking plain requests: only the pieces' bytes are sent from the
// caller's buffer.
class PlainConnection {
public:
  explicit PlainConnection(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~PlainConnection() {
    if (fd_ >= 0) close(fd_);
  }
  PlainConnection(const PlainConnection&) = delete;
  PlainConnection& operator=(const PlainConnection&) = delete;

  bool prepare(const BlockId& block, uint32_t pieces, uint32_t pieceSize) {
    COc2dnPrepareBlockMessage prepare;
    prepare.setSeq(seq_++);
    prepare.setBlockIndex(block);
    prepare.setLayout(4, 2, 0, pieceSize);
    prepare.setBlockSize(uint64_t(pieces) * pieceSize);
    const uint8_t* bytes = prepare.encode();
    iovec part{const_cast<uint8_t*>(bytes), prepare.encodedSize()};
    return ok_ && bytes && sendAll(fd_, &part, 1) && readAnswer();
  }
  bool sendPiece(const BlockId& block, const std::vector<char>& piece, uint32_t index) {
    auto* m = new COc2dnWriteBlockMessage();
    m->setBlockIndex(block);
    m->setData(reinterpret_cast<const uint8_t*>(piece.data()), uint32_t(piece.size()), index * uint32_t(piece.size()), 0);
    return send(m, true);
  }
  bool commit(const BlockId& block, uint32_t pieces, uint32_t pieceSize) {
    auto* commit = new COc2dnWriteBlockMessage();
    commit->setBlockIndex(block);
    commit->setData(nullptr, 0, pieces * pieceSize, 1);
    return send(commit, false) && readAnswer();
  }
  // One answer of the node; false unless it is a good answer.
  bool readAnswer() {
    uint8_t head[16];
    size_t have = 0;
    while (have < sizeof head) {
      const ssize_t r = recv(fd_, head + have, sizeof head - have, 0);
      if (r <= 0) return false;
      have += size_t(r);
    }
    const uint32_t body = (uint32_t(head[8]) | uint32_t(head[9]) << 8 | uint32_t(head[10]) << 16) & 0x3FFFFF;
    rest_.resize(body);
    have = 0;
    while (have < body) {
      const ssize_t r = recv(fd_, rest_.data() + have, body - have, 0);
      if (r <= 0) return false;
      have += size_t(r);
    }
    return head[1] == pktResponse && body >= 5 && rest_[0] == 0;
  }

private:
  bool send(COc2dnWriteBlockMessage* m, bool inPlace) {
    PacketPtr hold(m);
    m->setSeq(seq_++);
    m->setDataInPlace(inPlace);
    PacketSegment runs[maxPacketSegments];
    const int n = m->encodeSegments(runs);
    iovec parts[maxPacketSegments];
    for (int i = 0; i < n; ++i) parts[i] = iovec{const_cast<uint8_t*>(runs[i].data), runs[i].length};
    return ok_ && n > 0 && sendAll(fd_, parts, n);
  }

  int fd_;
  bool ok_ = false;
  uint32_t seq_ = 1;
  std::vector<uint8_t> rest_;
};

// One block written by plain requests on its own connection: prepare, the pieces with `depth`
// writes in flight, the commit.
bool writeBlock(uint16_t port, const BlockId& block, const std::vector<char>& piece, uint32_t pieces, int depth) {
  PlainConnection c(port);
  bool ok = c.prepare(block, pieces, uint32_t(piece.size()));
  uint32_t sent = 0, answered = 0;
  while (ok && answered < pieces) {
    while (ok && sent < pieces && sent - answered < uint32_t(depth)) ok = c.sendPiece(block, piece, sent++);
    ok = ok && c.readAnswer();
    ++answered;
  }
  return ok && c.commit(block, pieces, uint32_t(piece.size()));
}

// The plain writes of one connection a node, coupled as the client's strips are: strip k's six
// pieces (piece k on every node) go out only once strip k - 4 has all six answers, so at most 4
// strips are in flight and a slow node holds back the others. What this loses against one
// connection a node is the cost of the coupling itself; what the client loses against this is
// its own.
struct StripGate {
  std::mutex lock;
  std::condition_variable moved;
  std::vector<uint32_t> answered; // per node; guarded by lock
  bool failed = false;            // guarded by lock
  explicit StripGate(size_t nodes) : answered(nodes, 0) {}
  uint32_t doneLocked() const { return *std::min_element(answered.begin(), answered.end()); }
};

bool writeBlockCoupled(uint16_t port, const BlockId& block, const std::vector<char>& piece, uint32_t pieces,
                       uint32_t strips, StripGate& gate, size_t node) {
  PlainConnection c(port);
  bool ok = c.prepare(block, pieces, uint32_t(piece.size()));
  uint32_t sent = 0, answered = 0;
  while (ok && answered < pieces) {
    {
      std::unique_lock<std::mutex> l(gate.lock);
      // Nothing of ours to read: wait for the slowest node to free a strip.
      if (sent == answered)
        gate.moved.wait(l, [&] { return gate.failed || sent < gate.doneLocked() + strips; });
      if (gate.failed) ok = false;
      while (ok && sent < pieces && sent < gate.doneLocked() + strips) {
        l.unlock();
        ok = c.sendPiece(block, piece, sent);
        ++sent;
        l.lock();
      }
    }
    ok = ok && c.readAnswer();
    ++answered;
    std::lock_guard<std::mutex> l(gate.lock);
    if (!ok) gate.failed = true;
    else gate.answered[node] = answered;
    gate.moved.notify_all();
  }
  if (!ok) {
    std::lock_guard<std::mutex> l(gate.lock);
    gate.failed = true;
    gate.moved.notify_all();
  }
  return ok && c.commit(block, pieces, uint32_t(piece.size()));
}

// Whole runs of plain writers, timed under `name`: `spawn` starts a run's writers on the nodes
// (the run's number keeps its blocks apart from the others'), each clearing `ok` when it fails.
template <typename Spawn>
void runPlainWriters(benchmark::State& state, const char* name, Spawn spawn) {
  Cloud& c = cloud();
  if (!c.ok) {
    state.SkipWithError("fake cloud did not start");
    return;
  }
  const NodeUsage nodesFrom = NodeUsage::of(*c.dn);
  double t0 = 0, t1 = 0;
  for (auto _ : state) {
    state.PauseTiming();
    c.dn->command("\"forget\":true");
    state.ResumeTiming();
    t0 = now();
    std::atomic<bool> ok{true};
    std::vector<std::thread> writers;
    spawn(c, uint64_t(state.iterations()), writers, ok);
    for (auto& w : writers) w.join();
    t1 = now();
    g_seconds[name].push_back(t1 - t0);
    if (!ok) state.SkipWithError("a plain write failed");
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * kFileSize));
  reportNodes(state, nodesFrom, NodeUsage::of(*c.dn), t0, t1);
}

const std::vector<char>& plainPiece() {
  static const std::vector<char> piece = [] {
    std::vector<char> p(kChunk);
    for (size_t i = 0; i < p.size(); ++i) p[i] = (char)(i * 7);
    return p;
  }();
  return piece;
}

BlockId plainBlock(uint64_t fileId, uint16_t objectId, size_t node) {
  BlockId block;
  block.fileId = fileId;
  block.objectId = objectId;
  block.blockId = uint8_t(node);
  return block;
}

// The same pieces a 1 GiB file at 4 + 2 puts on every node (256 of 1 MiB), as plain writes with 4
// in flight on each of the given connections a node (2: the ceiling; 1: what one connection a
// block, as the client has, can take); no client in between.
void BM_NodesCeiling(benchmark::State& state) {
  const int connectionsPerNode = (int)state.range(0), depth = 4;
  const uint32_t piecesPerNode = uint32_t(kFileSize / kChunk / 4);
  runPlainWriters(state, connectionsPerNode == 2 ? "nodes' ceiling" : "nodes, 1 conn",
                  [&](Cloud& c, uint64_t run, std::vector<std::thread>& writers, std::atomic<bool>& ok) {
                    for (size_t node = 0; node < c.dn->nodes(); ++node)
                      for (int k = 0; k < connectionsPerNode; ++k) {
                        const BlockId block = plainBlock(999000 + run, uint16_t(1 + k), node);
                        const uint16_t port = c.dn->port(node);
                        writers.emplace_back([&, block, port] {
                          if (!writeBlock(port, block, plainPiece(), piecesPerNode / connectionsPerNode, depth))
                            ok = false;
                        });
                      }
                  });
}

// The same pieces on one connection a node, strips coupled as the client's are (4 in flight).
void BM_NodesStrips(benchmark::State& state) {
  const uint32_t piecesPerNode = uint32_t(kFileSize / kChunk / 4), stripsInFlight = 4;
  std::unique_ptr<StripGate> gate;
  runPlainWriters(state, "nodes, strips",
                  [&](Cloud& c, uint64_t run, std::vector<std::thread>& writers, std::atomic<bool>& ok) {
                    gate.reset(new StripGate(c.dn->nodes()));
                    for (size_t node = 0; node < c.dn->nodes(); ++node) {
                      const BlockId block = plainBlock(998000 + run, 1, node);
                      const uint16_t port = c.dn->port(node);
                      writers.emplace_back([&, block, port, node] {
                        if (!writeBlockCoupled(port, block, plainPiece(), piecesPerNode, stripsInFlight, *gate, node))
                          ok = false;
                      });
                    }
                  });
}

// Raw loopback TCP throughput of this machine, as iperf3 measures it (1 GiB, one stream).
void BM_LoopbackIperf3(benchmark::State& state) {
  for (auto _ : state) {
    const int port = 25201;
    const std::string server = "iperf3 -s -1 -p " + std::to_string(port) + " >/dev/null 2>&1 &";
    if (system(server.c_str()) != 0) {
      state.SkipWithError("iperf3 server did not start");
      return;
    }
    std::string cmd = "sleep 0.5; iperf3 -c 127.0.0.1 -p " + std::to_string(port) + " -n 1G -f m 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    char line[512];
    double mbits = 0;
    while (p && fgets(line, sizeof line, p))
      if (strstr(line, "receiver")) {
        const char* m = strstr(line, "Mbits/sec");
        if (m) {
          const char* s = m - 2;
          while (s > line && *s != ' ') --s;
          mbits = atof(s);
        }
      }
    if (p) pclose(p);
    state.counters["MiB_per_s"] = mbits * 1e6 / 8 / (1 << 20);
  }
}

} // namespace

// Five runs each, reported as min, median and max (the read runs use the last file written):
//   bench_collection --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
void minMax(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
  b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  b->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}
BENCHMARK(BM_NodesCeiling)->Arg(2)->Arg(1)->Apply(minMax);
BENCHMARK(BM_NodesStrips)->Apply(minMax);
BENCHMARK(BM_WriteFile)->Apply(minMax);
BENCHMARK(BM_ReadFile)->Apply(minMax);
BENCHMARK(BM_LoopbackIperf3)->Apply(minMax);

namespace {

void summary() {
  std::printf("\n%-16s %5s %10s %10s %10s %12s\n", "whole runs", "runs", "min s", "median s", "max s", "median MiB/s");
  for (const auto& [name, v] : g_seconds)
    std::printf("%-16s %5zu %10.3f %10.3f %10.3f %12.1f\n", name.c_str(), v.size(), *std::min_element(v.begin(), v.end()),
                median(v), *std::max_element(v.begin(), v.end()), 1024.0 / median(v));
  for (const char* nodes : {"nodes' ceiling", "nodes, 1 conn", "nodes, strips"})
    if (g_seconds.count("client write") && g_seconds.count(nodes))
      std::printf("client write against %s: ratio of median throughputs %.3f\n", nodes,
                  median(g_seconds[nodes]) / median(g_seconds["client write"]));
}

void cleanUp() {}

} // namespace

// Not shuffled by default: the read runs read the file the last write run wrote.
int main(int argc, char** argv) { return runWholeRunBenchmarks(argc, argv, summary, cleanUp, false); }
