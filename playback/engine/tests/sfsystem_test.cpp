// System wrappers: event and thread wait results, the recursive mutex, the file holder, memory
// sections and the block store, processor count and module folder.
#include "Common/SFSystem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

using namespace Vidrel;

namespace {

// The steady clock keeps changes to the wall clock out of the measured spans; fractions of a
// millisecond are cut off.
int64_t msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Mappings of our sections in this process right now.
int sectionMappings()
{
    // Each line of this file describes one mapping, so counting the lines with the section name
    // counts the mapped views.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int n = 0;
    while (std::getline(maps, line))
        n += line.find("vidrel-block") != std::string::npos;
    return n;
}

// The event passed as the argument must outlive the thread, which holds only a pointer to it.
unsigned int waitOnEvent(void* arg)
{
    static_cast<CSFEvent*>(arg)->Wait(SF_INFINITE);
    return 7;
}

unsigned int returnAtOnce(void*) { return 0; }

} // namespace

TEST(SFEvent, WaitResultsOfAutoAndManualEvents)
{
    CSFEvent none;
    EXPECT_EQ(none.Wait(0), SF_WAIT_FAILED);
    // Without an event no signal could ever end the wait, so even an infinite one has to fail at
    // once.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(none.Wait(SF_INFINITE), SF_WAIT_FAILED);
    EXPECT_LT(msSince(start), 1000);
    none.Signal(); // nothing to signal, nothing happens

    CSFEvent autoEvent;
    ASSERT_EQ(autoEvent.SFCreateEvent(0), 1);
    EXPECT_EQ(autoEvent.Wait(0), SF_WAIT_TIMEOUT);
    autoEvent.Signal();
    EXPECT_EQ(autoEvent.Wait(0), SF_WAIT_OBJECT_0);
    EXPECT_EQ(autoEvent.Wait(0), SF_WAIT_TIMEOUT) << "an automatic event is consumed by one wait";

    // Created with 1, the event stays signalled through both waits until Reset clears it.
    CSFEvent manual;
    ASSERT_EQ(manual.SFCreateEvent(1), 1);
    manual.Signal();
    EXPECT_EQ(manual.Wait(0), SF_WAIT_OBJECT_0);
    EXPECT_EQ(manual.Wait(10), SF_WAIT_OBJECT_0);
    manual.Reset();
    EXPECT_EQ(manual.Wait(0), SF_WAIT_TIMEOUT);

    EXPECT_EQ(manual.Close(), 1);
    EXPECT_EQ(manual.Wait(0), SF_WAIT_FAILED);
}

TEST(SFEvent, TimedWaitLastsItsTimeAndWakesOnASignalFromAnotherThread)
{
    CSFEvent e;
    ASSERT_EQ(e.SFCreateEvent(0), 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(e.Wait(60), SF_WAIT_TIMEOUT);
    // The bound is 5 ms below the requested 60 to leave room for timer granularity and the
    // truncation in msSince.
    EXPECT_GE(msSince(start), 55);

    // The order of signal and wait does not matter: an automatic event signalled early stays set
    // until a wait consumes it. The delay just makes it likely that the wait has already begun.
    std::thread t([&e] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        e.Signal();
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(e.Wait(SF_INFINITE), SF_WAIT_OBJECT_0);
    EXPECT_LT(msSince(start), 5000);
    // The thread refers to the local event, so it has to end before the event is destroyed.
    t.join();
}

TEST(SFThread, JoinTimesOutOnARunningThreadWhichCannotBeEndedByForce)
{
    CSFEvent release;
    ASSERT_EQ(release.SFCreateEvent(1), 1);
    CSFThread t;
    EXPECT_EQ(t.Join(0), SF_WAIT_FAILED) << "no thread yet";
    ASSERT_EQ(t.CreateThread(&waitOnEvent, &release), 1);

    EXPECT_EQ(t.Join(20), SF_WAIT_TIMEOUT);
    EXPECT_EQ(t.Close(), 0) << "a running thread is not killed";
    // A timeout, unlike SF_WAIT_FAILED, shows that the refused Close left the handle usable.
    EXPECT_EQ(t.Join(0), SF_WAIT_TIMEOUT) << "and its handle is kept";

    release.Signal();
    // A successful Join also gives up the handle, which is why the next Join fails and Close has
    // nothing left to close.
    EXPECT_EQ(t.Join(SF_INFINITE), SF_WAIT_OBJECT_0);
    EXPECT_EQ(t.Join(0), SF_WAIT_FAILED) << "the handle was closed";
    EXPECT_EQ(t.Close(), 0);
}

TEST(SFThread, CloseOfAnEndedThreadClosesItsHandle)
{
    CSFThread t;
    ASSERT_EQ(t.CreateThread(&returnAtOnce, nullptr), 1);
    // The thread ends at its own pace, so Close is retried up to 500 times, 2 ms apart, or about
    // one second. Join would not do here, as its success closes the handle by itself.
    for (int i = 0; i < 500 && t.Close() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(t.Join(0), SF_WAIT_FAILED);
    EXPECT_EQ(t.CreateThread(nullptr, nullptr), 0);
}

TEST(SFThread, DestroyingTheHolderLeavesTheThreadRunning)
{
    // The thread outlives its holder, so what it uses is static. This also lets the lambda work
    // without captures, as conversion to a plain function pointer requires.
    static CSFEvent release;
    static std::atomic<int> finished{0};
    ASSERT_EQ(release.SFCreateEvent(1), 1);
    {
        CSFThread t;
        ASSERT_EQ(t.CreateThread(
                      [](void*) -> unsigned int {
                          release.Wait(SF_INFINITE);
                          finished = 1;
                          return 0;
                      },
                      nullptr),
                  1);
    }
    // The event is still unsignalled here, so a destructor that waited for the thread would never
    // have returned.
    EXPECT_EQ(finished.load(), 0);
    release.Signal();
    // With the holder gone there is nothing to join, so the flag is polled for about two seconds.
    for (int i = 0; i < 1000 && !finished.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(finished.load(), 1);
}

TEST(SFMutex, IsRecursiveAndCanBeTriedAndReleasedEarly)
{
    CSFMutex m;
    // The attempt needs a second thread because the mutex always admits its owner again. That
    // thread also does the unlocking, and the join makes the result ready to read.
    auto otherThreadTakes = [&m] {
        int got = 0;
        std::thread([&] {
            got = m.TryLock();
            if (got)
                m.Unlock();
        }).join();
        return got;
    };

    m.Lock();
    m.Lock();
    EXPECT_EQ(m.TryLock(), 1) << "the owner enters again";
    EXPECT_EQ(otherThreadTakes(), 0);
    // Two Lock calls and one successful TryLock make three holds, so two Unlock calls still leave
    // one.
    m.Unlock();
    m.Unlock();
    EXPECT_EQ(otherThreadTakes(), 0) << "still held once";
    m.Unlock();
    EXPECT_EQ(otherThreadTakes(), 1);

    {
        CSFAutoMutexLock lock(&m);
        EXPECT_EQ(otherThreadTakes(), 0);
        lock.Release();
        EXPECT_EQ(otherThreadTakes(), 1);
    }
    EXPECT_EQ(otherThreadTakes(), 1);
    CSFAutoMutexLock nothing(nullptr); // no mutex, nothing to do
}

TEST(SFFile, WritesAndClosesTheDescriptorItWasGiven)
{
    // mkstemp writes the chosen name over the X characters, so the path must be a writable array.
    char path[] = "/tmp/vidrel_sffile_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    {
        CSFFile f;
        EXPECT_EQ(f.Write("x", 1), 0u) << "no descriptor yet";
        f.SetHandle(fd);
        EXPECT_EQ(f.Write("abc", 3), 3u);
        EXPECT_EQ(f.Write("defg", 4), 4u);
    }
    // This check comes before the file is opened again, since a new descriptor could receive the
    // same number.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the destructor closed it";
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "abcdefg");

    CSFFile f;
    // A read-only descriptor makes the write fail without any other setup.
    f.SetHandle(::open(path, O_RDONLY));
    EXPECT_EQ(f.Write("abc", 3), 0u) << "a failed write reports 0";
    f.Close();
    EXPECT_EQ(f.GetHandle(), -1);
    ::unlink(path);
}

TEST(SFFileMemory, ParkedContentsSurviveWhileNothingIsMapped)
{
    const int before = sectionMappings();
    CSFFileMemory m;
    EXPECT_EQ(m.MapView(), nullptr);
    EXPECT_EQ(m.Create(0), 0);
    // A 4:2:0 picture takes one and a half bytes per pixel: 3,110,400 bytes here.
    const size_t size = 1920 * 1080 * 3 / 2;
    ASSERT_EQ(m.Create(size), 1);
    EXPECT_EQ(m.GetSize(), size);

    uint8_t* v = static_cast<uint8_t*>(m.MapView());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(sectionMappings(), before + 1);
    // The stride is just under a 4096-byte page, so no page is skipped on the way. The loop stops
    // at offset 3,106,587, and the last page is reached by the separate write to the final byte.
    for (size_t i = 0; i < size; i += 4093)
        v[i] = uint8_t(i * 31);
    v[size - 1] = 0xAB;
    m.UnmapView(v);
    EXPECT_EQ(sectionMappings(), before) << "a parked picture occupies no address space";

    const uint8_t* back = static_cast<const uint8_t*>(m.MapView());
    ASSERT_NE(back, nullptr);
    bool same = back[size - 1] == 0xAB;
    for (size_t i = 0; i < size; i += 4093)
        same = same && back[i] == uint8_t(i * 31);
    EXPECT_TRUE(same);
    m.UnmapView(const_cast<uint8_t*>(back));
    m.Close();
    EXPECT_FALSE(m.IsCreated());
}

TEST(BlockVirtualMemory, BlocksKeepTheirSectionForTheSameSize)
{
    CBlockVirtualMemory store;
    EXPECT_EQ(store.Alloc(4096), -1) << "nothing prepared";
    store.Prepare(500);
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(store.Alloc(4096), i);
    EXPECT_EQ(store.Alloc(4096), -1);
    EXPECT_EQ(store.GetFreeCount(), 0);

    uint8_t* v = static_cast<uint8_t*>(store.GetMemory(7)->MapView());
    ASSERT_NE(v, nullptr);
    std::memset(v, 0x5C, 4096);
    store.GetMemory(7)->UnmapView(v);

    store.Free(7);
    EXPECT_EQ(store.GetFreeCount(), 1);
    // Block 7 is the only free one, so it must be the one handed out.
    ASSERT_EQ(store.Alloc(4096), 7);
    v = static_cast<uint8_t*>(store.GetMemory(7)->MapView());
    EXPECT_EQ(v[4095], 0x5C) << "same size: the old section is reused";
    store.GetMemory(7)->UnmapView(v);

    store.Free(7);
    ASSERT_EQ(store.Alloc(8192), 7);
    EXPECT_EQ(store.GetMemory(7)->GetSize(), 8192u) << "another size: a new section";

    // Indices outside the store, or a block freed twice, leave the counts alone.
    for (int bad : {-1, 500, 511, 600})
        store.Free(bad);
    // All 500 blocks are in use at this point; the first call raises the free count from 0 to 1
    // and the second must not make it 2.
    store.Free(3);
    store.Free(3);
    EXPECT_EQ(store.GetFreeCount(), 1);

    EXPECT_EQ(store.ReleaseAll(), 1);
    // The blocks still allocated become free as well, and numbering starts again at 0.
    EXPECT_EQ(store.GetFreeCount(), 500);
    const int again = store.Alloc(4096);
    ASSERT_EQ(again, 0);
    void* fresh = store.GetMemory(again)->MapView();
    EXPECT_NE(fresh, nullptr) << "after a release a block gets a live section";
    store.GetMemory(again)->UnmapView(fresh);
}

TEST(SFHelpers, ProcessorCountLimitsRequests)
{
    const int p = int(::sysconf(_SC_NPROCESSORS_ONLN));
    ASSERT_GT(p, 0);
    EXPECT_EQ(limitToProcessorCount(p + 16), p);
    EXPECT_EQ(limitToProcessorCount(p), p);
    EXPECT_EQ(limitToProcessorCount(1), 1);
    EXPECT_EQ(limitToProcessorCount(0), 0);
}

TEST(SFHelpers, ModuleDirectoryOfProgramAndLibrary)
{
    char exe[4096] = {};
    // readlink adds no terminator; the zeroed array and the byte held back supply it.
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string exeDir(exe);
    // The slash is kept, so "/a/b/prog" becomes "/a/b/", the form getModuleDirectory returns.
    exeDir.erase(exeDir.rfind('/') + 1);

    char buf[1024];
    EXPECT_EQ(std::string(getModuleDirectory(reinterpret_cast<const void*>(&msSince), buf, sizeof buf)), exeDir);
    EXPECT_EQ(std::string(getModuleDirectory(nullptr, buf, sizeof buf)), "./");
    // Four bytes cannot hold the program's folder, and the result is then "./" instead of a
    // cut-off path.
    char tiny[4];
    EXPECT_EQ(std::string(getModuleDirectory(reinterpret_cast<const void*>(&msSince), tiny, sizeof tiny)), "./");

    // The library has to lie beside the test program. It stays loaded during the lookup, because
    // the symbol's address identifies the module only while it is mapped.
    void* lib = ::dlopen((exeDir + "libVrProbe.so").c_str(), RTLD_NOW);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(std::string(getModuleDirectory(::dlsym(lib, "vrprobe_id"), buf, sizeof buf)), exeDir);
    ::dlclose(lib);
}
