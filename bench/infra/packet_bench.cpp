// Packet create/release and the pool's alloc/free against the C heap.
// The packet manager is configured once per process: ORVEX_BENCH_PACKET_POLICY=1 measures
// packets on the heap, the default (2) in a 32 MiB pool.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "Memory/Packet.h"
#include "Memory/PacketManager.h"

using namespace Orvex::Memory;

namespace {

// Being a namespace-scope constant, this runs config before main, so the pool or heap choice is in
// place before a benchmark calls instance() or builds a CPacket.
const bool s_configured = [] {
    const char* env = std::getenv("ORVEX_BENCH_PACKET_POLICY");
    CPacketManager::PoolParameter p;
    p.totalSize = 32u << 20;
    // With the variable unset the policy is 2. A set value goes through atoi, so text that is not
    // a number becomes policy 0.
    const int policy = env ? std::atoi(env) : 2;
    return CPacketManager::config(CPacketManager::Policy(policy), nullptr, &p);
}();

const int kBatch = 32;

// One block taken and given back at a time.
void BM_PoolAllocFree(benchmark::State& state)
{
    CPacketManager* m = CPacketManager::instance();
    const size_t size = size_t(state.range(0));
    for (auto _ : state) {
        void* p = m->malloc(size);
        // Lets the pointer escape, so the compiler cannot treat the block as unused and drop work
        // on it. The heap variants need this most, since an unused malloc/free pair may be removed
        // entirely.
        benchmark::DoNotOptimize(p);
        m->free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_MallocFree(benchmark::State& state)
{
    const size_t size = size_t(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

// kBatch blocks held at once, as packets queued between threads are.
void BM_PoolAllocFreeBatch(benchmark::State& state)
{
    CPacketManager* m = CPacketManager::instance();
    const size_t size = size_t(state.range(0));
    void* held[kBatch];
    for (auto _ : state) {
        // All 32 blocks are out before the first goes back, so one recycled block cannot serve the
        // whole batch. With 16 threads at 65536 bytes, 16 * 32 * 65536 = 33554432 bytes may be
        // held at once, which equals the pool's totalSize; raising kBatch or the sizes raises that
        // demand.
        for (int i = 0; i < kBatch; ++i)
            held[i] = m->malloc(size);
        benchmark::DoNotOptimize(held);
        for (int i = 0; i < kBatch; ++i)
            m->free(held[i]);
    }
    // One iteration handles 32 blocks, so scaling by kBatch keeps the rate per block and
    // comparable with the one-at-a-time benchmarks.
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_MallocFreeBatch(benchmark::State& state)
{
    const size_t size = size_t(state.range(0));
    void* held[kBatch];
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            held[i] = std::malloc(size);
        benchmark::DoNotOptimize(held);
        for (int i = 0; i < kBatch; ++i)
            std::free(held[i]);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_PacketCreateRelease(benchmark::State& state)
{
    const size_t size = size_t(state.range(0));
    for (auto _ : state) {
        // The packet's scope is the loop body, so its destructor runs, and is timed, in the same
        // iteration as its constructor.
        CPacket p(size, 16);
        benchmark::DoNotOptimize(p.getBuffer());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PacketCopyRelease(benchmark::State& state)
{
    // A function-local static is built once, on first entry, and is then the one source that the
    // threads of a run copy from.
    static CPacket shared(1000, 16);
    for (auto _ : state) {
        CPacket copy(shared);
        benchmark::DoNotOptimize(copy.getBuffer());
    }
    state.SetItemsProcessed(state.iterations());
}

// Gives pool and heap benchmarks the same grid: 3 sizes by 3 thread counts, 9 runs each. Real time
// is used so that multi-threaded rates follow the wall clock rather than CPU time.
void sizes(benchmark::internal::Benchmark* b)
{
    for (int s : {1024, 4096, 65536})
        b->Arg(s);
    b->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
}

} // namespace

BENCHMARK(BM_PoolAllocFree)->Apply(sizes);
BENCHMARK(BM_MallocFree)->Apply(sizes);
BENCHMARK(BM_PoolAllocFreeBatch)->Apply(sizes);
BENCHMARK(BM_MallocFreeBatch)->Apply(sizes);
BENCHMARK(BM_PacketCreateRelease)->Arg(1000)->Arg(32768)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_PacketCopyRelease)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
