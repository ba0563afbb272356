// Write and read of a 1 GiB file through the whole cloud client (4 data + 2 parity pieces of 1 MiB)
// against six native fake data nodes on loopback, with the client's own CPU per GiB, next to the
// raw loopback TCP throughput of one iperf3 stream.
#include "FakeCloudProcess.h"
#include "FakeDnProcess.h"
#include "Kelm/KelmError.h"
#include "collection/ObjectSystem.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace Orvex::Kelm;

namespace {

const uint64_t kFileSize = 1ull << 30;
const uint32_t kChunk = 1u << 20;

// This process's CPU time (user + system): the client alone, the fakes run in processes of their own.
double cpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void reportCpu(benchmark::State& state, double cpu) {
  const double gib = double(state.iterations()) * double(kFileSize) / double(1ull << 30);
  state.counters["client_cpu_s_per_GiB"] = cpu / gib;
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

void BM_WriteFile(benchmark::State& state) {
  Cloud& c = cloud();
  if (!c.ok) {
    state.SkipWithError("fake cloud did not start");
    return;
  }
  std::vector<char> chunk(kChunk);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = (char)(i * 7);
  double cpu = 0;
  for (auto _ : state) {
    // The nodes keep one file at a time, so five runs need no more memory than one.
    state.PauseTiming();
    c.dn->command("\"forget\":true");
    state.ResumeTiming();
    const double cpu0 = cpuSeconds();
    CObjectCollection col = c.bucket.createObjectCollection(4, 2, SingleFileCollection);
    uint64_t done = 0;
    while (done < kFileSize) {
      const int32_t r = col.write(chunk.data() + done % kChunk, (uint32_t)(kChunk - done % kChunk));
      if (r < 0) {
        state.SkipWithError("write failed");
        return;
      }
      done += (uint64_t)r;
      if (r == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    g_fileId = col.getId();
    if (!col.close()) state.SkipWithError("close failed");
    cpu += cpuSeconds() - cpu0;
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * kFileSize));
  reportCpu(state, cpu);
}

void BM_ReadFile(benchmark::State& state) {
  Cloud& c = cloud();
  if (!c.ok || g_fileId == 0) {
    state.SkipWithError("no file written");
    return;
  }
  std::vector<char> buf(kChunk);
  double cpu = 0;
  for (auto _ : state) {
    const double cpu0 = cpuSeconds();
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
    cpu += cpuSeconds() - cpu0;
    if (got != kFileSize) state.SkipWithError("short read");
    if (!same) state.SkipWithError("read bytes differ from the written ones");
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * kFileSize));
  reportCpu(state, cpu);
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
BENCHMARK(BM_WriteFile)->Apply(minMax);
BENCHMARK(BM_ReadFile)->Apply(minMax);
BENCHMARK(BM_LoopbackIperf3)->Apply(minMax);
