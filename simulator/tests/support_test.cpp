// The support library: reference counts, the packet buffer, the reader-writer mutex whose
// reader gate may be released on another thread, events and threads with their wait results.
#include "support/AutoBuffer.h"
#include "support/DebugOutput.h"
#include "support/Interlocked.h"
#include "support/OSThread.h"
#include "support/ReadWriteMutex.h"
#include "support/Utf16.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Runs f on another thread; true when it finished within the time.
bool FinishesWithin(std::future<void> &f, std::chrono::milliseconds ms)
{
    // Asking does not use up the future, so one future can be asked several times, as
    // WriterWaitsForEveryReader does.
    return f.wait_for(ms) == std::future_status::ready;
}

} // namespace

TEST(AutoBuffer, CreationForms)
{
    // A size of zero or below is refused with null, whichever way the copy flag is set.
    EXPECT_EQ(nullptr, CAutoBuffer::CreateBuffer(0, nullptr, false));
    EXPECT_EQ(nullptr, CAutoBuffer::CreateBuffer(-5, nullptr, true));

    uint8_t text[] = {'a', 'b', 'c'};
    CAutoBuffer *copy = CAutoBuffer::CreateBuffer(3, text, true);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(3, copy->GetSize());
    EXPECT_STREQ("abc", reinterpret_cast<const char *>(copy->GetBuffer())) << "a zero byte behind the copy";
    EXPECT_NE(text, copy->GetBuffer());

    // With no source bytes a positive size gives a block filled with zeros.
    CAutoBuffer *zeros = CAutoBuffer::CreateBuffer(16, nullptr, false);
    ASSERT_NE(nullptr, zeros);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(0, zeros->GetBuffer()[i]);

    // Adopting: the block from malloc is freed with the buffer (a leak checker sees it).
    auto *block = static_cast<uint8_t *>(std::malloc(8));
    // A source with the copy flag off is taken over, not copied: the buffer holds the very same
    // pointer, so this test must not free the block itself.
    CAutoBuffer *adopted = CAutoBuffer::CreateBuffer(8, block, false);
    ASSERT_NE(nullptr, adopted);
    EXPECT_EQ(block, adopted->GetBuffer());

    // The count starts at 0. AddRef takes it to 1, and Release brings it back to 0 and answers
    // true, which tells the caller to delete; Release does not delete by itself, hence the
    // explicit delete.
    for (CAutoBuffer *b : {copy, zeros, adopted}) {
        EXPECT_EQ(0, b->GetRefCount()) << "the first holder takes the first reference";
        EXPECT_TRUE(b->AddRef());
        EXPECT_TRUE(b->Release());
        delete b;
    }

    // Adopting with a release function: the block goes back through it once, never to free.
    static std::vector<uint8_t *> returned;
    // The list is static, so the lambda needs no capture and can convert to a plain function
    // pointer.
    auto giveBack = [](uint8_t *p) { returned.push_back(p); };
    uint8_t kept[4] = {};
    EXPECT_EQ(nullptr, CAutoBuffer::Adopt(kept, 0, giveBack));
    EXPECT_TRUE(returned.empty()) << "a refused block stays the caller's";
    CAutoBuffer *recycled = CAutoBuffer::Adopt(kept, 4, giveBack);
    ASSERT_NE(nullptr, recycled);
    EXPECT_EQ(kept, recycled->GetBuffer());
    recycled->AddRef();
    // This drops the only reference and destroys the buffer, which hands the block back. The block
    // lies on the stack, so passing it to free would be an error.
    QZTools::ReleaseAndDestroy(recycled);
    EXPECT_EQ(std::vector<uint8_t *>{kept}, returned);
}

TEST(Referable, LastReleaseDestroys)
{
    // Static because a local struct cannot use the automatic variables of the function around it.
    static std::atomic<int> destroyed{0};
    struct Counted : QZTools::IReferable {
        ~Counted() override { ++destroyed; }
    };
    auto *object = new Counted;
    object->AddRef();
    object->AddRef();
    // Two references were taken, so the first release leaves 1 and answers false; the next one
    // reaches 0 and runs the destructor.
    EXPECT_FALSE(object->Release());
    QZTools::ReleaseAndDestroy(object);
    EXPECT_EQ(1, destroyed.load());
}

TEST(ReadWriteMutex, ReaderGateLeftOnAnotherThread)
{
    QZTools::CReadWriteMutex mutex;
    // Each thread is joined before the next one starts, so entering and leaving happen in a fixed
    // order on two different threads. A std::mutex could not serve as the gate, since it must be
    // unlocked by the thread that locked it.
    std::thread([&] { mutex.EnterReading(false); }).join();
    std::thread([&] { mutex.LeaveReading(); }).join();
    auto writer = std::async(std::launch::async, [&] {
        mutex.EnterWriting(true);
        mutex.LeaveWriting();
    });
    EXPECT_TRUE(FinishesWithin(writer, 5s)) << "the last reader opened the gate";
}

TEST(ReadWriteMutex, WriterWaitsForEveryReader)
{
    QZTools::CReadWriteMutex mutex;
    QZTools::CReadWriteMutexLock first(mutex, false, true, false);
    std::thread([&] { mutex.EnterReading(false); }).join(); // a second reader, still inside
    std::atomic<bool> written{false};
    auto writer = std::async(std::launch::async, [&] {
        QZTools::CReadWriteMutexLock w(mutex, true);
        written = true;
    });
    // The short waits show that the writer is still held back; the 5 s limit further down costs
    // time only when the test fails.
    EXPECT_FALSE(FinishesWithin(writer, 100ms));
    first.Unlock();
    EXPECT_FALSE(FinishesWithin(writer, 100ms)) << "one reader is still inside";
    std::thread([&] { mutex.LeaveReading(); }).join();
    EXPECT_TRUE(FinishesWithin(writer, 5s));
    EXPECT_TRUE(written);
}

TEST(ReadWriteMutex, WriterNestsWritesAndReads)
{
    QZTools::CReadWriteMutex mutex;
    {
        // One thread takes the write side twice and then reads, without blocking itself. At the
        // end of the block the locks go in reverse order: read, again, outer.
        QZTools::CReadWriteMutexLock outer(mutex, true);
        QZTools::CReadWriteMutexLock again(mutex, true);
        QZTools::CReadWriteMutexLock read(mutex, false, true, false);
        EXPECT_EQ(1u, mutex.GetReaders());
    }
    // This needs another thread: on the same one a new write lock would simply nest and succeed
    // even if a level were still held.
    auto other = std::async(std::launch::async, [&] { QZTools::CReadWriteMutexLock w(mutex, true); });
    EXPECT_TRUE(FinishesWithin(other, 5s)) << "every nesting undone";

    // Made for writing but not locked. Lock(false) then enters as a reader, and Relock repeats
    // that mode. The count of 1 proves it, because writers are not counted: two writes and one
    // read gave 1 above.
    QZTools::CReadWriteMutexLock later(mutex, true, false);
    EXPECT_FALSE(later.IsLocked());
    later.Lock(false);
    EXPECT_EQ(1u, mutex.GetReaders());
    later.Unlock();
    later.Relock();
    EXPECT_EQ(1u, mutex.GetReaders()) << "relocks in the mode last used";
}

TEST(OSEvent, WaitResults)
{
    COSEvent never;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kOSWaitFailed, never.WaitForOSEvent(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "no wait on an event never created";

    COSEvent manual;
    ASSERT_EQ(0, manual.CreateOSEvent(true, false));
    EXPECT_EQ(kOSWaitTimeout, manual.WaitForOSEvent(10));
    manual.SetOSEvent();
    EXPECT_EQ(kOSWaitObject0, manual.WaitForOSEvent(0));
    EXPECT_EQ(kOSWaitObject0, manual.WaitForOSEvent(0)) << "manual reset stays set";
    manual.ResetOSEvent();
    EXPECT_EQ(kOSWaitTimeout, manual.WaitForOSEvent(0));

    COSEvent automatic;
    // The first argument chooses manual reset and the second the starting state, so this event
    // starts set and the first wait clears it.
    ASSERT_EQ(0, automatic.CreateOSEvent(false, true));
    EXPECT_EQ(kOSWaitObject0, automatic.WaitForOSEvent(0));
    EXPECT_EQ(kOSWaitTimeout, automatic.WaitForOSEvent(0)) << "consumed by the wait that saw it";

    // The wait above consumed the signal, so only this thread can end the endless wait. If it
    // signals first, the event stays set until the wait arrives.
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        automatic.SetOSEvent();
    });
    EXPECT_EQ(kOSWaitObject0, automatic.WaitForOSEvent(kOSInfinite));
    setter.join();
    automatic.CloseOSEvent();
    EXPECT_EQ(kOSWaitFailed, automatic.WaitForOSEvent(0));
}

namespace {

// Global because a thread that was let go can outlive the locals of the test that started it.
std::atomic<bool> g_release{false};

unsigned Quick(void *arg)
{
    return *static_cast<unsigned *>(arg);
}

unsigned Stubborn(void *)
{
    while (!g_release)
        std::this_thread::sleep_for(1ms);
    return 7;
}

// A timeout and a failed wait both keep the loop going, so the event has to be created before this
// thread starts.
unsigned Obedient(void *arg)
{
    auto *stop = static_cast<COSEvent *>(arg);
    while (stop->WaitForOSEvent(5) != kOSWaitObject0) {
    }
    return 0;
}

} // namespace

TEST(OSThread, WaitAndExitCode)
{
    COSThread never;
    EXPECT_EQ(kOSWaitFailed, never.WaitForOSThread(5000));

    unsigned value = 42;
    COSThread t;
    ASSERT_EQ(0, t.CreateOSThread(0, Quick, &value, 0, nullptr));
    EXPECT_EQ(kOSWaitObject0, t.WaitForOSThread(5000));
    EXPECT_EQ(42u, t.GetExitCode());
    t.CloseOSThread();
    EXPECT_FALSE(t.IsCreated());
}

TEST(OSThread, TerminateLetsGoWithItsCode)
{
    g_release = false;
    COSThread t;
    ASSERT_EQ(0, t.CreateOSThread(0, Stubborn, nullptr, 0, nullptr));
    EXPECT_EQ(kOSWaitTimeout, t.WaitForOSThread(20));
    // The thread is still looping in Stubborn; the code reported is the one given here, not the 7
    // that its own return would give.
    t.TerminateOSThread(0xFFFFFFFFu);
    EXPECT_EQ(0xFFFFFFFFu, t.GetExitCode());
    EXPECT_EQ(kOSWaitObject0, t.WaitForOSThread(0)) << "a thread let go counts as ended";
    t.CloseOSThread();
    g_release = true; // it ends by itself
}

TEST(OSThread, StopPatternEndsOrLetsGoOfEveryThread)
{
    g_release = false;
    COSEvent stop;
    ASSERT_EQ(0, stop.CreateOSEvent(true, false));
    COSThread obedient, stubborn;
    ASSERT_EQ(0, obedient.CreateOSThread(0, Obedient, &stop, 0, nullptr));
    ASSERT_EQ(0, stubborn.CreateOSThread(0, Stubborn, nullptr, 0, nullptr));
    COSThread *const threads[] = {&obedient, &stubborn};
    const auto start = std::chrono::steady_clock::now();
    // Obedient notices the event within one 5 ms wait, while Stubborn uses up its 100 ms and is
    // let go. Afterwards both threads and the event are closed, so none of them can be waited on.
    StopOSThreads(stop, threads, 2, 100);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 100ms) << "the stubborn thread had its time";
    EXPECT_LT(took, 3s);
    EXPECT_FALSE(obedient.IsCreated());
    EXPECT_FALSE(stubborn.IsCreated());
    EXPECT_FALSE(stop.IsCreated());
    g_release = true;
}

TEST(Interlocked, CountersAndToolkitRelease)
{
    int32_t v = 5;
    // Increment and decrement answer with the new value, exchange with the old one: 5 becomes 6,
    // then 5, then 9 is stored and 5 returned.
    EXPECT_EQ(6, InterlockedIncrementValue(&v));
    EXPECT_EQ(5, InterlockedDecrementValue(&v));
    EXPECT_EQ(5, InterlockedExchangeValue(&v, 9));
    EXPECT_EQ(9, v);

    static int destroyed = 0;
    struct Object {
        virtual ~Object() { ++destroyed; }
        int32_t count = 2;
    };
    auto *o = new Object;
    EXPECT_FALSE(ReleaseToolkitObject(o, &o->count));
    // The count started at 2, so this second release reaches 0 and deletes the object; it must not
    // be touched afterwards.
    EXPECT_TRUE(ReleaseToolkitObject(o, &o->count));
    EXPECT_EQ(1, destroyed);
}

TEST(DebugOutput, UntrustedTextIsEscapedAndCut)
{
    const char raw[] = "ok\x07\\\xff";
    // Five bytes go in, without the terminator: the control byte becomes \x07, the backslash is
    // doubled and the last byte becomes \xFF with capital digits.
    EXPECT_EQ("ok\\x07\\\\\\xFF", EscapeForDebug(raw, sizeof raw - 1));
    EXPECT_EQ("abc...", EscapeForDebug("abcdef", 6, 3));
    std::string seen;
    // The sink refers to a local string, so the old sink is put back before that string goes away.
    DebugOutputSink old = SetDebugOutputSink([&](const std::string &s) { seen = s; });
    OutputDebugFormat("n=%d", 4);
    SetDebugOutputSink(old);
    EXPECT_EQ("n=4", seen);
}

TEST(Utf16, BothWays)
{
    const std::string text = "Orvex \xC3\xA9\xF0\x9F\x98\x80";
    // The two-byte letter becomes one unit and the four-byte emoji a surrogate pair, so 12 bytes
    // turn into 9 units.
    const std::u16string wide = Utf8ToUtf16(text);
    EXPECT_EQ(u"Orvex \u00e9\U0001F600", wide);
    EXPECT_EQ(text, Utf16ToUtf8(wide));
    // C3 announces a second byte that does not follow; it alone is replaced and the b is kept. The
    // literal is split because b would otherwise be read as another hex digit.
    EXPECT_EQ(u"a\uFFFDb", Utf8ToUtf16("a\xC3" "b"));
    // A high surrogate with no low one behind it comes out as the three UTF-8 bytes of U+FFFD.
    const char16_t lone[] = {u'x', 0xD800, u'y', 0};
    EXPECT_EQ("x\xEF\xBF\xBDy", Utf16ToUtf8(lone, 3));
}
