// Packets, the packet manager's policies and its buddy pool.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "Infra/Log.h"
#include "Memory/Packet.h"
#include "Memory/PacketManager.h"
#include "Memory/SharedPtr.h"

using namespace Orvex::Memory;
using Orvex::Infra::PrintProc;

namespace {

// The manager can be configured only before its first use, once per process: every test
// that makes packets runs in a child process of its own, so the test process never makes it.
template <class F>
void inChild(F body)
{
    // Text still buffered at the fork would be copied into the child and printed twice, so both
    // streams are emptied first.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A failed ASSERT in body returns only from body, so control still reaches the exit below,
        // where HasFailure turns any recorded failure into exit status 1.
        body();
        // _exit runs no exit handlers and flushes no stdio buffers, so the child's failure text
        // has to be pushed out by hand.
        std::fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status, so WIFEXITED is tested first and a crash
    // counts as a failure too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child process reported failures";
}

// Must run before anything in the process uses the manager. The defaults give 2097152 / 1024 =
// 2048 chunks. A failed ASSERT here leaves only this helper, and the calling test body carries on.
void usePool(CPacketManager::Policy policy, uint32_t total = 2097152, uint32_t chunk = 1024)
{
    CPacketManager::PoolParameter p;
    p.totalSize = total;
    p.chunkSize = chunk;
    ASSERT_TRUE(CPacketManager::config(policy, nullptr, &p));
}

PacketManagerInternal* mgr() { return PacketManagerInternal::instance(); }

// Element k is the number of free runs of 1 << k chunks, so {0, 1, 1} means one run of two chunks
// and one of four.
std::vector<int> freeRuns()
{
    std::vector<int> v;
    for (int k = 0; k < mgr()->orderCount(); ++k)
        v.push_back(mgr()->freeRunCount(k));
    return v;
}

// The range is half open: the address just past the last pool byte is outside. Useful only under a
// policy that has a pool.
bool inPool(const void* p)
{
    const uint8_t* b = mgr()->poolBase();
    return p >= b && p < b + CPacketManager::instance()->getTotalSize();
}

// Target for a packet's free procedure. It records the call but releases nothing, so tests can
// pass stack buffers; the object has to outlive the packets bound to it.
struct Counter
{
    int calls = 0;
    void* lastPtr = nullptr;
    size_t lastSize = 0;
    void onFree(void* p, size_t n)
    {
        ++calls;
        lastPtr = p;
        lastSize = n;
    }
};

} // namespace

// ---------------------------------------------------------------------------------
// Buddy pool

TEST(PacketPool, FirstSmallAllocationTakesHighestChunkAndLeavesOneRunPerLowerOrder)
{
    inChild([] {
        usePool(CPacketManager::policyPool);
        CPacketManager* m = CPacketManager::instance();
        // 2048 chunks are 2 to the power 11, so the orders run from 0 to 11 and the untouched pool
        // is a single run of order 11.
        EXPECT_EQ(mgr()->orderCount(), 12);
        EXPECT_EQ(freeRuns(), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
        void* p = m->malloc(1000);
        // Each split leaves the lower half free and goes on with the upper half: 1024 + 512 + ...
        // + 1 = 2047, so the chunk handed out is number 2047.
        EXPECT_EQ(p, mgr()->poolBase() + 2047 * 1024);
        EXPECT_EQ(freeRuns(), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}));
        EXPECT_EQ(m->getFreeSize(), 2097152u - 1024u);
        m->free(p);
        // Freeing chunk 2047 joins it with 2046, that pair with the pair at 2044, and so on up,
        // until the single run of order 11 is back.
        EXPECT_EQ(freeRuns(), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
        EXPECT_EQ(m->getFreeSize(), 2097152u);
    });
}

TEST(PacketPool, GrantsWholePowerOfTwoRuns)
{
    inChild([] {
        usePool(CPacketManager::policyPool);
        struct
        {
            size_t wanted, granted;
        } cases[] = {{1, 1024}, {1024, 1024}, {1025, 2048}, {2048, 2048}, {4097, 8192}, {2097152, 2097152}};
        for (const auto& c : cases) {
            // allocate takes the size by reference and overwrites it with the bytes granted. 4097
            // bytes need five chunks, which round up to a run of eight, or 8192 bytes.
            size_t n = c.wanted;
            void* p = mgr()->allocate(n);
            ASSERT_NE(p, nullptr) << c.wanted;
            EXPECT_EQ(n, c.granted) << c.wanted;
            // Releasing before the next case matters for the last one, which asks for the entire
            // pool and needs it to be merged again.
            mgr()->release(p);
        }
        EXPECT_EQ(CPacketManager::instance()->getFreeSize(), 2097152u);
    });
}

TEST(PacketPool, RefusesMoreThanTheLargestFreeRun)
{
    inChild([] {
        usePool(CPacketManager::policyPool, 8 * 1024);
        LogCapture log;
        CPacketManager* m = CPacketManager::instance();
        void* a = m->malloc(1024); // splits 8 into 4 + 2 + 1 + [1]
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(m->getFreeSize(), 7u * 1024);
        // Five chunks round up to a run of eight, and the largest run left is four. The free total
        // alone therefore does not tell whether a request will succeed.
        EXPECT_EQ(m->malloc(5 * 1024), nullptr); // 7 chunks free, none 8 in a row
        EXPECT_TRUE(log.has("CPacket No Free Space\n"));
        EXPECT_EQ(m->malloc(0), nullptr);
        m->free(a);
    });
}

TEST(PacketPool, PoolOfSixChunksNeverMergesPastItsEnd)
{
    inChild([] {
        usePool(CPacketManager::policyPool, 6 * 1024);
        // Six chunks are laid out as a run of four at chunk 0 and a run of two at chunk 4, with no
        // single chunk left over.
        EXPECT_EQ(freeRuns(), (std::vector<int>{0, 1, 1}));
        std::vector<void*> got;
        for (int i = 0; i < 6; ++i) {
            void* p = CPacketManager::instance()->malloc(1024);
            ASSERT_NE(p, nullptr);
            got.push_back(p);
        }
        EXPECT_EQ(CPacketManager::instance()->malloc(1), nullptr);
        std::mt19937 rng(7);
        // The fixed seed makes the release order repeatable. Whatever that order is, merging has
        // to arrive at the starting layout. The pair at chunk 4 would have its partner at chunk 6,
        // which is past the end, so it must stay a pair.
        std::shuffle(got.begin(), got.end(), rng);
        for (void* p : got)
            CPacketManager::instance()->free(p);
        EXPECT_EQ(freeRuns(), (std::vector<int>{0, 1, 1}));
        EXPECT_EQ(CPacketManager::instance()->getFreeSize(), 6u * 1024);
    });
}

TEST(PacketPool, DumpShowsOneRunPerSetBitOfTheChunkCount)
{
    inChild([] {
        usePool(CPacketManager::policyPool, 13 * 1024);
        LogCapture log;
        CPacketManager::instance()->dump();
        EXPECT_TRUE(log.has("CPacketManager: dump FreeList\n"));
        // 13 = 8 + 4 + 1: runs at chunks 0, 8 and 12
        EXPECT_TRUE(log.has("realIdx(0)"));
        EXPECT_TRUE(log.has("realIdx(8)"));
        EXPECT_TRUE(log.has("realIdx(12)"));
        EXPECT_EQ(freeRuns(), (std::vector<int>{1, 0, 1, 1}));
    });
}

// An independent model of the allocator: free runs per order as plain lists.
struct BuddyModel
{
    // chunks is the pool length in chunks and orders the number of run sizes. lists[k] holds the
    // first chunk of each free run of 1 << k chunks, with the next one to hand out at the front.
    int chunks, orders;
    std::vector<std::deque<int>> lists;
    explicit BuddyModel(int n) : chunks(n)
    {
        orders = 0;
        // Counts the powers of two that do not exceed n. For n = 1000 that is 1 up to 512, so
        // orders becomes 10.
        while ((1 << orders) <= n)
            ++orders;
        lists.resize(orders);
        int placed = 0;
        // Places the largest runs first, which keeps each start a multiple of its run length, as
        // the XOR in free requires. For 1000 chunks the runs start at 0, 512, 768, 896, 960 and
        // 992.
        for (int k = orders - 1; k >= 0; --k)
            while (n - placed >= (1 << k)) {
                lists[k].push_back(placed);
                placed += 1 << k;
            }
    }
    int alloc(int order)
    {
        // Searches upward from the wanted order for the first list with a free run; -1 means that
        // no run is long enough, even if enough chunks are free in total.
        int k = order;
        while (k < orders && lists[k].empty())
            ++k;
        if (k >= orders)
            return -1;
        int id = lists[k].front();
        lists[k].pop_front();
        // Each pass frees the lower half and keeps the upper one. With eight chunks and order 0,
        // the runs at 0, 4 and 6 go to the lists of orders 2, 1 and 0, and chunk 7 is returned.
        while (k > order) {
            --k;
            lists[k].push_front(id);
            id += 1 << k;
        }
        return id;
    }
    void free(int id, int k)
    {
        // Two runs of order k are partners when their starts differ only in bit k. Merging goes on
        // while the partner is free as a whole run of the same order, and stops at the top order.
        while (k + 1 < orders) {
            const int buddy = id ^ (1 << k);
            auto it = std::find(lists[k].begin(), lists[k].end(), buddy);
            if (buddy >= chunks || it == lists[k].end())
                break;
            lists[k].erase(it);
            // Clearing bit k gives the start of the joined run, whichever half was freed. Chunk 7
            // joins 6 to make the pair at 6, which joins 4 to make the run at 4.
            id &= ~(1 << k);
            ++k;
        }
        // Adding at the front makes the latest freed run the next one handed out. The real pool
        // must use the same order, because the random test compares exact addresses.
        lists[k].push_front(id);
    }
    size_t freeChunks() const
    {
        size_t n = 0;
        for (int k = 0; k < orders; ++k)
            n += lists[k].size() << k;
        return n;
    }
};

TEST(PacketPool, RandomisedRunMatchesModel)
{
    inChild([] {
        const int chunks = 1000; // not a power of two: 512+256+128+64+32+8
        usePool(CPacketManager::policyPool, chunks * 1024);
        BuddyModel model(chunks);
        struct Held
        {
            uint8_t* p;
            int order;
            uint8_t fill;
        };
        std::vector<Held> held;
        std::mt19937 rng(12345);
        for (int step = 0; step < 20000; ++step) {
            // Slightly more allocations than releases push the pool towards full, so refusals are
            // exercised too. With nothing held, only an allocation is possible.
            const bool doAlloc = held.empty() || (rng() % 100) < 55;
            if (doAlloc) {
                // Sizes run from 1 to 71680 bytes, that is from order 0 up to order 7, since 71680
                // bytes need 70 chunks and round up to 128.
                const size_t size = 1 + rng() % (70 * 1024);
                int order = 0;
                while ((size_t(1024) << order) < size)
                    ++order;
                size_t granted = size;
                uint8_t* p = static_cast<uint8_t*>(mgr()->allocate(granted));
                // The model must make the same move at each step, refusals included, or its lists
                // drift away from the pool's and later address checks fail.
                const int expect = model.alloc(order);
                if (expect < 0) {
                    ASSERT_EQ(p, nullptr) << "step " << step;
                    continue;
                }
                ASSERT_EQ(p, mgr()->poolBase() + size_t(expect) * 1024) << "step " << step;
                ASSERT_EQ(granted, size_t(1024) << order);
                // The fill is the low byte of the step number, so values repeat every 256 steps.
                // It travels with the run in Held and is checked when the run is released.
                const uint8_t fill = uint8_t(step);
                std::memset(p, fill, granted);
                if (rng() % 4 == 0) {
                    // given back at once, as a packet made and dropped
                    mgr()->release(p);
                    model.free(expect, order);
                } else {
                    held.push_back({p, order, fill});
                }
            } else {
                const size_t i = rng() % held.size();
                // The entry is copied out before its slot is overwritten by the last one. This
                // removes it without shifting the others, as the order of held does not matter.
                Held h = held[i];
                held[i] = held.back();
                held.pop_back();
                const size_t n = size_t(1024) << h.order;
                // Reading every 97th byte is enough to notice a run shared with another holder,
                // and keeps the largest run of 131072 bytes at 1352 reads.
                for (size_t b = 0; b < n; b += 97)
                    ASSERT_EQ(h.p[b], h.fill) << "run overwritten by another allocation";
                mgr()->release(h.p);
                // The model knows runs by chunk number, so the byte distance from the pool base is
                // divided by the chunk size. The order comes from Held.
                model.free(int((h.p - mgr()->poolBase()) / 1024), h.order);
            }
            if (step % 5 == 0) {
                ASSERT_EQ(CPacketManager::instance()->getFreeSize(), model.freeChunks() * 1024) << "step " << step;
            }
        }
        // Comparing counts per order catches a missed merge, which the total free size would not
        // show: two single chunks and one pair add up to the same.
        for (int k = 0; k < model.orders; ++k)
            EXPECT_EQ(mgr()->freeRunCount(k), int(model.lists[k].size())) << "order " << k;
    });
}

TEST(PacketPoolDeathTest, FreeOfAForeignPointerIsCaught)
{
    inChild([] {
        usePool(CPacketManager::policyPool, 8 * 1024);
        CPacketManager* m = CPacketManager::instance();
        uint8_t* p = static_cast<uint8_t*>(m->malloc(1024));
        ASSERT_NE(p, nullptr);
        // beyond the pool's end, inside a run, and a run given back twice
        EXPECT_DEATH(m->free(mgr()->poolBase() + 8 * 1024), "assertion");
        EXPECT_DEATH(m->free(p + 16), "assertion");
        m->free(p);
        // p has already been given back once in this process, so the call in the forked copy is
        // the second release.
        EXPECT_DEATH(m->free(p), "assertion");
    });
}

// ---------------------------------------------------------------------------------
// Configuration and policies

namespace {
// Call counts for the operators below. Each process has its own copy, so a test running in a child
// begins at zero.
std::atomic<int> s_opMallocs{0}, s_opCopies{0};
void* countingMalloc(size_t n)
{
    ++s_opMallocs;
    return ::malloc(n);
}
void plainFree(void* p) { ::free(p); }
void* countingMemcpy(void* d, const void* s, size_t n)
{
    ++s_opCopies;
    return ::memcpy(d, s, n);
}
// Supplies the three operators as a set. Only malloc and memcpy are counted; free goes straight to
// the C library.
CPacketManager::MemoryOperator countingOperators()
{
    CPacketManager::MemoryOperator op;
    op.malloc = Orvex::Infra::TFunction1<void*, size_t>(&countingMalloc);
    op.free = Orvex::Infra::TFunction1<void, void*>(&plainFree);
    op.memcpy = Orvex::Infra::TFunction3<void*, void*, const void*, size_t>(&countingMemcpy);
    return op;
}
} // namespace

TEST(PacketManagerConfig, FrozenOnceTheManagerExists)
{
    inChild([] {
        EXPECT_TRUE(CPacketManager::config(CPacketManager::Policy(0), nullptr, nullptr));
        // Making a packet brings the manager into being, and from then on config returns false and
        // leaves the policy as it was.
        CPacket first(10, 0);
        ASSERT_TRUE(first.valid());
        LogCapture log;
        CPacketManager::PoolParameter p;
        EXPECT_FALSE(CPacketManager::config(CPacketManager::policyPool, nullptr, &p));
        EXPECT_TRUE(log.has("PacketManagerInternal::config() failured: Packet Manager has been configured!\n"));
        EXPECT_EQ(mgr()->policy(), CPacketManager::policySystem);
        // The heap policy has no pool, so both sizes are zero and the buffer is null.
        EXPECT_EQ(CPacketManager::instance()->getTotalSize(), 0u);
        EXPECT_EQ(CPacketManager::instance()->getFreeSize(), 0u);
        EXPECT_EQ(CPacketManager::instance()->getPoolBuffer(), nullptr);
        CPacketManager::instance()->dump();
        EXPECT_TRUE(log.has("CPacketManager dump: SYS Policy\n"));
    });
}

TEST(PacketManagerConfigDeathTest, BadParametersEndTheProgram)
{
    CPacketManager::PoolParameter small;
    small.chunkSize = 512;
    EXPECT_DEATH(CPacketManager::config(CPacketManager::policyPool, nullptr, &small), "chunkSize >= 1024");
    CPacketManager::PoolParameter uneven;
    // 3000 is not a multiple of 1024: two such chunks leave 952 bytes over.
    uneven.totalSize = 3000;
    EXPECT_DEATH(CPacketManager::config(CPacketManager::policyPool, nullptr, &uneven), "totalSize");
    // A default-built operator set has empty functions. In the pattern the dot matches any
    // character, so it also covers the arrow or dot of the asserted expression.
    CPacketManager::MemoryOperator none;
    EXPECT_DEATH(CPacketManager::config(CPacketManager::policyPool, &none, nullptr), "malloc.empty");
}

TEST(PacketManagerConfig, PoolDataPolicyKeepsRecordsOnTheHeap)
{
    inChild([] {
        usePool(CPacketManager::policyPoolData);
        LogCapture log;
        CPacketManager* m = CPacketManager::instance();
        EXPECT_EQ(m->getTotalSize(), 2097152u);
        CPacket p(3000, 24);
        ASSERT_TRUE(p.valid());
        EXPECT_TRUE(inPool(p.getBuffer()));
        EXPECT_FALSE(inPool(p.getExtBuffer()));
        // 3000 bytes need three chunks and get a run of four. The extra area lies outside the
        // pool, so the whole 4096 bytes count as data capacity.
        EXPECT_EQ(p.capacity(), 4096u);
        EXPECT_EQ(m->getFreeSize(), 2097152u - 4096u);
        // A packet without data is still valid here because its extra area comes from the heap; no
        // pool run backs it, hence the null buffer.
        CPacket empty(0, 8);
        ASSERT_TRUE(empty.valid());
        EXPECT_EQ(empty.getBuffer(), nullptr);
        EXPECT_EQ(empty.capacity(), 0u);
        m->dump();
        EXPECT_TRUE(log.has("CPacketManager dump: SYS Policy\n"));
        p.reset();
        EXPECT_EQ(m->getFreeSize(), 2097152u);
    });
}

TEST(PacketManagerConfig, PoolCopyUsesTheOperatorOnlyInsideThePool)
{
    inChild([] {
        CPacketManager::MemoryOperator op = countingOperators();
        CPacketManager::PoolParameter p;
        ASSERT_TRUE(CPacketManager::config(CPacketManager::policyPool, &op, &p));
        CPacketManager* m = CPacketManager::instance();
        // The pool is reserved with one call to the operator. Blocks handed out later are cut from
        // it and do not raise the count.
        EXPECT_EQ(s_opMallocs.load(), 1); // the pool block
        char* a = static_cast<char*>(m->malloc(100));
        char* b = static_cast<char*>(m->malloc(100));
        char heap[16] = "from the heap";
        // The source lies outside the pool, so the configured memcpy is bypassed, yet the bytes
        // must still arrive: the string check on b depends on both copies.
        m->memcpy(a, heap, sizeof heap);
        EXPECT_EQ(s_opCopies.load(), 0);
        m->memcpy(b, a, sizeof heap);
        EXPECT_EQ(s_opCopies.load(), 1);
        EXPECT_STREQ(b, "from the heap");
        m->free(a);
        m->free(b);
    });
}

TEST(PacketManagerConfig, HeapPolicyGoesThroughTheConfiguredOperators)
{
    inChild([] {
        CPacketManager::MemoryOperator op = countingOperators();
        ASSERT_TRUE(CPacketManager::config(CPacketManager::policySystem, &op, nullptr));
        {
            CPacket p(100, 8);
            ASSERT_TRUE(p.valid());
            EXPECT_EQ(s_opMallocs.load(), 1); // data, extra area and record in one block
            // Under this policy append copies through the configured memcpy, which is what raises
            // the copy count to 1.
            EXPECT_EQ(p.append("abc", 3), 3u);
            EXPECT_EQ(s_opCopies.load(), 1);
        }
        EXPECT_EQ(s_opMallocs.load(), 1);
    });
}

namespace {
void* noMemory(size_t) { return nullptr; }
} // namespace

TEST(PacketManagerConfigDeathTest, PoolThatCannotBeReservedEndsTheProgram)
{
    CPacketManager::MemoryOperator op = countingOperators();
    op.malloc = Orvex::Infra::TFunction1<void*, size_t>(&noMemory);
    // Both calls sit inside the death statement, so neither the configuration nor the failed
    // reservation reaches the test process.
    EXPECT_DEATH(
        {
            CPacketManager::config(CPacketManager::policyPool, &op, nullptr);
            CPacketManager::instance();
        },
        "NULL != m_pOriginBuffer");
}

TEST(PacketManagerConfig, NonePolicyRefusesManagedPacketsOnly)
{
    inChild([] {
        ASSERT_TRUE(CPacketManager::config(CPacketManager::policyNone, nullptr, nullptr));
        LogCapture log;
        CPacket managed(100, 0);
        EXPECT_FALSE(managed.valid());
        EXPECT_TRUE(log.has("tracepoint: "));
        char buf[8] = "abcdefg";
        // Packets over memory supplied by the caller work without any pool or heap policy. The
        // empty free procedure leaves buf to the test.
        CPacket wrapped(buf, 7, PacketFreeProc());
        ASSERT_TRUE(wrapped.valid());
        // Offset 2 and size 3 select "cde" from "abcdefg"; the last argument asks for 4 extra
        // bytes that belong to the slice.
        CPacket slice(wrapped, 2, 3, 4);
        ASSERT_TRUE(slice.valid());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(slice.getBuffer()), 3), "cde");
        CPacket ref(64, PacketFreeProc(), nullptr, 0);
        EXPECT_TRUE(ref.valid());
    });
}

// ---------------------------------------------------------------------------------
// Packets

TEST(Packet, EmptyPacketAnswersNeutrally)
{
    inChild([] {
        CPacket p;
        EXPECT_FALSE(p.valid());
        EXPECT_EQ(p.size(), 0u);
        EXPECT_EQ(p.capacity(), 0u);
        EXPECT_EQ(p.getBuffer(), nullptr);
        EXPECT_EQ(p.getExtBuffer(), nullptr);
        EXPECT_EQ(p.getExtSize(), 0u);
        EXPECT_EQ(p.append("x", 1), 0u);
        // Even a resize to zero fails when there is no packet behind the handle, whereas a valid
        // packet accepts it.
        EXPECT_FALSE(p.resize(0));
    });
}

TEST(Packet, AppendTakesWhatFitsAndResizeStopsAtCapacity)
{
    inChild([] {
        CPacket p(0, 0);
        ASSERT_TRUE(p.valid());
        const size_t cap = p.capacity();
        std::vector<char> data(cap + 10, 'a');
        // A packet made for zero bytes may have any capacity, even zero, so the expected counts
        // are worked out from cap.
        EXPECT_EQ(p.append(data.data(), 3), std::min<size_t>(3, cap));
        // append stores as much as still fits and returns that number, so a caller has to compare
        // the result with the length it passed.
        EXPECT_EQ(p.append(data.data(), data.size()), cap - std::min<size_t>(3, cap));
        EXPECT_EQ(p.size(), cap);
        EXPECT_EQ(p.append("z", 1), 0u);

        CPacket q(10, 0);
        EXPECT_GE(q.capacity(), 10u);
        EXPECT_TRUE(q.resize(q.capacity()));
        EXPECT_FALSE(q.resize(q.capacity() + 1));
        // The refused resize must leave the size at the last accepted value.
        EXPECT_EQ(q.size(), q.capacity());
        // append writes at the current size, so going back to zero makes "hello" land at the start
        // of the buffer.
        EXPECT_TRUE(q.resize(0));
        EXPECT_EQ(q.append("hello", 5), 5u);
        EXPECT_EQ(std::memcmp(q.getBuffer(), "hello", 5), 0);
    });
}

TEST(Packet, ExtraAreaKeepsItsFullSize)
{
    inChild([] {
        struct
        {
            // The sizes include both sides of 255, the largest value one byte can hold, so a
            // length cut to eight bits would show up: 256 would come back as 0 and 300 as 44.
            size_t ext;
        } cases[] = {{0}, {1}, {200}, {255}, {256}, {300}, {4096}};
        for (const auto& c : cases) {
            CPacket p(100, c.ext);
            ASSERT_TRUE(p.valid());
            EXPECT_EQ(p.getExtSize(), c.ext);
            if (c.ext == 0) {
                EXPECT_EQ(p.getExtBuffer(), nullptr);
                continue;
            }
            ASSERT_NE(p.getExtBuffer(), nullptr);
            // the whole area is usable and does not overlap the data
            std::memset(p.getExtBuffer(), 0x5a, c.ext);
            // The data is filled after the extra area and over its full capacity, so any overlap
            // would replace 0x5a with 0x11.
            std::memset(p.getBuffer(), 0x11, p.capacity());
            EXPECT_EQ(p.getExtBuffer()[c.ext - 1], 0x5a);
            EXPECT_EQ(p.getExtBuffer()[0], 0x5a);
        }
    });
}

TEST(Packet, SliceRefusesRangesOutsideItsParent)
{
    inChild([] {
        LogCapture log;
        CPacket parent(100, 0);
        struct
        {
            // The offset must lie below the parent's size, so 100 is refused even with size 0,
            // while 10 with size 0 is accepted. In the last case 1 + SIZE_MAX wraps to 0, so a
            // plain check of the sum would let it through.
            size_t offset, size;
            bool ok;
        } cases[] = {{0, 100, true}, {99, 1, true}, {10, 0, true}, {100, 0, false}, {50, 51, false},
                     {1, SIZE_MAX, false}};
        for (const auto& c : cases) {
            CPacket s(parent, c.offset, c.size, 0);
            EXPECT_EQ(s.valid(), c.ok) << c.offset << "+" << c.size;
            if (c.ok) {
                EXPECT_EQ(s.getBuffer(), parent.getBuffer() + c.offset);
                EXPECT_EQ(s.size(), c.size);
                // A slice's capacity is its own size, so it cannot grow into the parent's bytes
                // behind it.
                EXPECT_EQ(s.capacity(), c.size);
            }
        }
        EXPECT_TRUE(log.has("PacketInternal::create() offset or size is invalid!! huge_size(100), offset(50), size(51)"));
        CPacket none;
        EXPECT_FALSE(CPacket(none, 0, 0, 0).valid());
    });
}

TEST(Packet, SliceKeepsItsParentAlive)
{
    inChild([] {
        Counter c;
        char* buf = static_cast<char*>(::malloc(16));
        std::memcpy(buf, "0123456789abcdef", 16);
        CPacket slice;
        {
            CPacket parent(buf, 16, PacketFreeProc(&Counter::onFree, &c));
            slice = CPacket(parent, 4, 6, 8);
            // Offsets are relative to the slice, not to the first buffer: 1 within a slice that
            // starts at 4 is byte 5, giving "56".
            CPacket sliceOfSlice(slice, 1, 2, 0);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(sliceOfSlice.getBuffer()), 2), "56");
        }
        // The parent handle is gone by now, but the slice still refers to the underlying packet,
        // so the free procedure has to wait.
        EXPECT_EQ(c.calls, 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(slice.getBuffer()), 6), "456789");
        slice.reset();
        // The last reference goes here. Counter only records the call, so the test itself still
        // has to free buf.
        EXPECT_EQ(c.calls, 1);
        EXPECT_EQ(c.lastPtr, buf);
        ::free(buf);
    });
}

TEST(Packet, WrappedBufferIsFreedOnceWithItsSizeAtThatMoment)
{
    inChild([] {
        Counter c;
        char buf[32];
        {
            CPacket a(buf, sizeof buf, PacketFreeProc(&Counter::onFree, &c));
            CPacket b(a);
            CPacket d;
            d = b;
            // Self-assignment must not drop the reference that d holds on the way.
            d = d;
            EXPECT_EQ(b.size(), 32u);
            // All handles refer to one packet, so a resize through b also changes the size passed
            // to the free procedure when d, the last handle, goes.
            EXPECT_TRUE(b.resize(12));
            a.reset();
            b.reset();
            EXPECT_EQ(c.calls, 0);
        }
        EXPECT_EQ(c.calls, 1);
        EXPECT_EQ(c.lastPtr, buf);
        EXPECT_EQ(c.lastSize, 12u);
        // an empty free procedure is simply not called
        { CPacket quiet(buf, 4, PacketFreeProc()); }
    });
}

TEST(Packet, ReferencePacketAttachesWithoutCopying)
{
    inChild([] {
        Counter c;
        char data[100];
        {
            CPacket r(16, PacketFreeProc(&Counter::onFree, &c), &c, 20);
            ASSERT_TRUE(r.valid());
            // Before anything is attached there is no buffer, although size and capacity already
            // report the 16 given at construction.
            EXPECT_EQ(r.getBuffer(), nullptr);
            EXPECT_EQ(r.size(), 16u);
            EXPECT_EQ(r.capacity(), 16u);
            EXPECT_EQ(r.getExtSize(), 20u);
            // Here append only attaches the caller's pointer and takes its length as the new size,
            // so 100 is accepted despite the capacity of 16. The data must therefore outlive the
            // packet's use of it.
            EXPECT_EQ(r.append(data, 100), 100u);
            EXPECT_EQ(r.getBuffer(), reinterpret_cast<uint8_t*>(data));
            EXPECT_EQ(r.size(), 100u);
        }
        EXPECT_EQ(c.calls, 1);
        // The free procedure gets the pointer and the size given to the constructor, not the
        // attached buffer or its length of 100.
        EXPECT_EQ(c.lastPtr, &c);
        EXPECT_EQ(c.lastSize, 16u);
        // nothing attached: no release call
        { CPacket unused(16, PacketFreeProc(&Counter::onFree, &c), &c, 0); }
        EXPECT_EQ(c.calls, 1);
    });
}

TEST(Packet, PoolPacketsLiveWhollyInThePoolAndGiveItBack)
{
    inChild([] {
        usePool(CPacketManager::policyPool);
        CPacketManager* m = CPacketManager::instance();
        {
            CPacket p(1000, 64);
            ASSERT_TRUE(p.valid());
            EXPECT_GE(p.capacity(), 1000u);
            EXPECT_TRUE(inPool(p.getBuffer()));
            EXPECT_TRUE(inPool(p.getExtBuffer()));
            // In the pool the extra area begins right after the data capacity, so both lie in the
            // same run.
            EXPECT_EQ(p.getExtBuffer(), p.getBuffer() + p.capacity());
            CPacket s(p, 10, 20, 4);
            // The slice still holds the parent's run, so pool space stays in use until s goes out
            // of scope as well.
            p.reset();
            EXPECT_LT(m->getFreeSize(), 2097152u);
        }
        EXPECT_EQ(m->getFreeSize(), 2097152u);
        LogCapture log;
        // 3145728 bytes exceed the whole 2097152-byte pool, so creation fails with a log entry and
        // leaves an invalid handle.
        CPacket huge(3 * 1024 * 1024, 0);
        EXPECT_FALSE(huge.valid());
        EXPECT_TRUE(log.has("PacketInternal::create(): NO enough, need size(3145728) ext(0)"));
    });
}

// Handles on shared packets are copied and dropped on many threads at once.
static void churn(int threads, int rounds)
{
    // Eight packets of 512 to 2612 bytes that the threads copy and slice. The vector itself must
    // not change while they run, as it is read without a lock.
    std::vector<CPacket> shared;
    for (int i = 0; i < 8; ++i)
        shared.emplace_back(CPacket(512 + i * 300, 16));
    // Mismatches are counted across threads and checked once, after all of them have been joined.
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            // Seeding with the thread number gives each thread its own repeatable sequence of
            // operations.
            std::mt19937 rng{unsigned(t)};
            std::vector<CPacket> mine;
            for (int r = 0; r < rounds; ++r) {
                switch (rng() % 4) {
                case 0: {
                    CPacket p(1 + rng() % 5000, rng() % 32);
                    if (p.valid()) {
                        // Marks the whole capacity with the thread number, so a block given to two
                        // owners can be noticed later. In a pool that has run dry the packet is
                        // invalid, hence the check before it.
                        std::memset(p.getBuffer(), t, p.capacity());
                        mine.push_back(p);
                    }
                    break;
                }
                case 1: {
                    const CPacket& s = shared[rng() % shared.size()];
                    mine.emplace_back(s, 0, s.size() / 2, 8);
                    break;
                }
                case 2:
                    mine.push_back(shared[rng() % shared.size()]);
                    break;
                default:
                    if (!mine.empty()) {
                        CPacket& p = mine[rng() % mine.size()];
                        // Shared packets have 16 extra bytes and slices 8, so an extra size of
                        // zero picks out packets that this thread made and filled itself. Their
                        // first byte must still be its number.
                        if (p.valid() && p.getExtSize() == 0 && p.size() && p.getBuffer()[0] != uint8_t(t))
                            ++bad;
                        // The last handle replaces the chosen one and is then popped, which drops
                        // one reference. If both are the same element, this is a self-assignment.
                        p = mine.back();
                        mine.pop_back();
                    }
                }
                // Keeps each thread from holding on to ever more memory: past 64 handles the
                // oldest 32 are dropped in one go.
                if (mine.size() > 64)
                    mine.erase(mine.begin(), mine.begin() + 32);
            }
        });
    for (auto& th : ts)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(PacketThreads, ConcurrentCreateAndReleaseOnTheHeap)
{
    inChild([] { churn(8, 4000); });
}

TEST(PacketThreads, ConcurrentCreateAndReleaseInThePool)
{
    inChild([] {
        usePool(CPacketManager::policyPool, 8 * 1024 * 1024);
        churn(8, 4000);
        // churn has returned, so the shared packets and every thread's handles are gone; one lost
        // reference or missed release would leave less than the full 8 MB free.
        EXPECT_EQ(CPacketManager::instance()->getFreeSize(), 8u * 1024 * 1024);
    });
}

// ---------------------------------------------------------------------------------
// Shared pointer

namespace {
struct Base
{
    // Counts destroyed objects across all threads. It is virtual because the tests hold Derived
    // objects through pointers to Base.
    virtual ~Base() { ++destroyed; }
    static std::atomic<int> destroyed;
};
std::atomic<int> Base::destroyed{0};
struct Derived : Base
{
    int value = 42;
};
int s_deleted = 0;
void deleteInt(int* p)
{
    ++s_deleted;
    delete p;
}
} // namespace

TEST(SharedPtr, LastCopyEndsTheObjectOnce)
{
    // The counter is static and shared by the tests, so each one sets it back before making an
    // object.
    Base::destroyed = 0;
    {
        TSharedPtr<Base> a(new Derived);
        TSharedPtr<Base> b = a;
        TSharedPtr<Base> c;
        EXPECT_FALSE(c);
        c = b;
        EXPECT_EQ(a.use_count(), 3);
        a.reset();
        b = TSharedPtr<Base>();
        EXPECT_EQ(Base::destroyed.load(), 0);
        // The cast makes a temporary pointer that shares the object for the length of this
        // expression, so c must still own it alone afterwards.
        EXPECT_EQ(dynamic_pointer_cast<Derived>(c)->value, 42);
    }
    EXPECT_EQ(Base::destroyed.load(), 1);

    s_deleted = 0;
    {
        TSharedPtr<int> p(new int(5), &deleteInt);
        TSharedPtr<int> q(p);
        EXPECT_EQ(*q, 5);
    }
    // Both p and q have ended by now; the deleter passed with the raw pointer must have run once,
    // not once per copy.
    EXPECT_EQ(s_deleted, 1);
}

TEST(SharedPtr, CopiesOnManyThreads)
{
    Base::destroyed = 0;
    {
        TSharedPtr<Base> root(new Derived);
        std::vector<std::thread> ts;
        for (int t = 0; t < 8; ++t)
            ts.emplace_back([root] {
                for (int i = 0; i < 10000; ++i) {
                    TSharedPtr<Base> c(root);
                    TSharedPtr<Base> d;
                    d = c;
                }
            });
        for (auto& th : ts)
            th.join();
        // Once the threads are joined, their captured copies and the loop's temporaries are gone,
        // so only root is left. A count updated without atomic steps could end at another value.
        EXPECT_EQ(root.use_count(), 1);
    }
    EXPECT_EQ(Base::destroyed.load(), 1);
}

TEST(SharedPtrDeathTest, DereferencingAnEmptyPointerIsCaught)
{
    TSharedPtr<Derived> empty;
    // The check in the arrow operator ends the process before value is read through the null
    // pointer.
    EXPECT_DEATH((void)empty->value, "px != 0");
}
