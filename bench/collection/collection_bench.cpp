#include "FakeCloudProcess.h"
#include "FakeDnProcess.h"
#include "Kelm/KelmError.h"
#include "collection/ObjectSystem.h"

#include <benchmark/benchmark.h>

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

struct Cloud {
  std::unique_ptr<FakeDnProcess> dn{new FakeDnProcess(6)};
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
  for (auto _ : state) {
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
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * kFileSize));
}

void BM_ReadFile(benchmark::State& state) {
  Cloud& c = cloud();
  if (!c.ok || g_fileId == 0) {
    state.SkipWithError("no file written");
    return;
  }
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    CObjectCollection col = c.bucket.openObjectCollection(g_fileId, ObjectCollectionRead);
    uint64_t got = 0;
    for (;;) {
      const int32_t r = col.readEx(buf.data(), kChunk);
      if (r == -2) break;
      if (r < 0) {
        state.SkipWithError("read failed");
        return;
      }
      got += (uint64_t)r;
    }
    col.close();
    if (got != kFileSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * kFileSize));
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

BENCHMARK(BM_WriteFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_LoopbackIperf3)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
