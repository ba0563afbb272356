// Handles of the C interface: kinds, limits, reuse and destruction during a call.
#include "StreamParser/StreamParser.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace sptest;

namespace {

// Counts how many of the six stream calls answer 1, the result for a handle that names no live
// stream parser. Each comparison adds 0 or 1, so 6 means that every call refused the handle; a
// lower count does not tell which call differed.
int callEveryStreamFunction(int h)
{
    SP_FrameInfo f;
    intptr_t data = 0;
    int len = 0;
    uint8_t block[8] = {};
    int bad = 0;
    bad += SP_InputData(h, block, 8) == 1;
    bad += SP_GetNextFrame(h, &f) == 1;
    bad += SP_GetBufferState(h, &data, &len) == 1;
    bad += SP_Flush(h) == 1;
    bad += SP_ClearBuffer(h) == 1;
    bad += SP_SetDecryptKey(h, 1, block, 8) == 1;
    return bad;
}

} // namespace

TEST(ParserHandles, BadFreedAndWrongKindHandlesGiveOne)
{
    for (int h : {0, -1, 1024, 5000})
    {
        EXPECT_EQ(callEveryStreamFunction(h), 6) << h;
        SP_IndexInfo idx{};
        SP_FrameInfo f;
        EXPECT_EQ(SP_GetFrameByIndexInfo(h, &idx, &f), 1);
        EXPECT_EQ(SP_Destroy(h), 1);
    }
    int h = SP_CreateStreamParser(1048576);
    ASSERT_GT(h, 0);
    // A stream handle is not a file handle.
    SP_IndexInfo idx{};
    SP_FrameInfo f;
    EXPECT_EQ(SP_GetFrameByIndexInfo(h, &idx, &f), 1);
    // 14 means that no frame is queued. Getting it here instead of 1 shows that the refused file
    // call left the stream handle usable.
    EXPECT_EQ(SP_GetNextFrame(h, &f), 14);
    EXPECT_EQ(SP_Destroy(h), 0);
    EXPECT_EQ(callEveryStreamFunction(h), 6);
    EXPECT_EQ(SP_Destroy(h), 1);
}

TEST(ParserHandles, TableHoldsExactly1023AndReusesTheLowestFreeSlot)
{
    std::vector<int> hs;
    // Creates parsers until one is refused. The assertion inside the loop bounds it: a 1024th
    // handle ends the test instead of letting the loop run on.
    for (;;)
    {
        int h = SP_CreateStreamParser(1024);
        if (h == 0)
            break;
        hs.push_back(h);
        ASSERT_LE(hs.size(), 1023u);
    }
    EXPECT_EQ(hs.size(), 1023u);
    EXPECT_EQ(SP_CreateStreamParser(1024), 0);
    // The table is full, so this slot is the only free one and the next create must return the
    // same number. That also makes hs[10] live again, which is why the closing loop can expect 0
    // for all 1023 handles.
    EXPECT_EQ(SP_Destroy(hs[10]), 0);
    EXPECT_EQ(SP_CreateStreamParser(1024), hs[10]);
    for (int h : hs)
        EXPECT_EQ(SP_Destroy(h), 0);
}

TEST(ParserHandles, BufferStateChecksItsPointers)
{
    int h = SP_CreateStreamParser(65536);
    // 77 is a marker: if a refused call wrote to the one valid pointer it was given, the checks
    // below would see it change.
    intptr_t data = 77;
    int len = 77;
    EXPECT_EQ(SP_GetBufferState(h, nullptr, &len), 6);
    EXPECT_EQ(len, 77);
    EXPECT_EQ(SP_GetBufferState(h, &data, nullptr), 6);
    EXPECT_EQ(data, 77);
    Bytes junk(100, 0x11);
    // 15 does not mean that the input was thrown away: the state call below still finds all 100
    // bytes.
    EXPECT_EQ(SP_InputData(h, junk.data(), 100), 15);
    EXPECT_EQ(SP_GetBufferState(h, &data, &len), 0);
    EXPECT_EQ(len, 100); // everything is kept while the format is unknown
    EXPECT_EQ(SP_InputData(h, nullptr, 10), 13);
    EXPECT_EQ(SP_Flush(h), 15);
    SP_Destroy(h);
}

TEST(ParserHandles, TypedParserRefusesTypesWithoutStreamClass)
{
    EXPECT_EQ(SP_CreateStreamParserOfType(0, 1048576), 0);
    EXPECT_EQ(SP_CreateStreamParserOfType(9999, 1048576), 0);
    int h = SP_CreateStreamParserOfType(8, 1048576);
    EXPECT_GT(h, 0);
    // A preset type needs no 4096 bytes of detection.
    Bytes f = qzavFrame(0xFD, 0, 1, {}, Bytes(40, 1));
    // The frame is 24 + 0 + 40 + 8 = 72 bytes long, far short of the detection amount, yet it can
    // be taken after this single input.
    EXPECT_EQ(SP_InputData(h, f.data(), static_cast<int>(f.size())), 0);
    EXPECT_EQ(drain(h).size(), 1u);
    SP_Destroy(h);
}

TEST(ParserHandles, FramesNotTakenAreDroppedByTheNextInput)
{
    int h = SP_CreateStreamParserOfType(8, 1048576);
    Bytes a = qzavFrame(0xFD, 0, 1, {}, Bytes(40, 1));
    Bytes b = qzavFrame(0xFC, 0, 2, {}, Bytes(40, 2));
    Bytes c = qzavFrame(0xFC, 0, 3, {}, Bytes(40, 3));
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    // Only 10 of the third frame's 72 bytes go in with the first block. The next input must
    // therefore drop the complete frame 2 but keep this partial tail, or frame 3 could not be put
    // together from the remaining 62 bytes.
    both.insert(both.end(), c.begin(), c.begin() + 10);
    SP_InputData(h, both.data(), static_cast<int>(both.size()));
    SP_FrameInfo f;
    ASSERT_EQ(SP_GetNextFrame(h, &f), 0);
    EXPECT_EQ(f.frameSeq, 1);
    // The second frame is left queued and goes with the next input.
    SP_InputData(h, c.data() + 10, static_cast<int>(c.size() - 10));
    ASSERT_EQ(SP_GetNextFrame(h, &f), 0);
    EXPECT_EQ(f.frameSeq, 3);
    EXPECT_EQ(SP_GetNextFrame(h, &f), 14);
    SP_Destroy(h);
}

namespace {
struct SlowFile
{
    // Shared between the callback, which counts its entries, and the test's threads, which open
    // the gate; both are atomic because no lock guards them.
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};
};
SlowFile g_slow;
int slowIndex(void*, SP_FrameInfo* frame, SP_IndexInfo*, int, void*)
{
    // Only calls that carry a frame are counted and held; a call with a null frame returns at
    // once.
    if (frame)
    {
        ++g_slow.calls;
        while (!g_slow.release)
            std::this_thread::yield();
    }
    return 0;
}
} // namespace

TEST(ParserHandles, DestroyDuringACallEndsTheObjectWhenTheCallReturns)
{
    // A file parser's read-back holds a use; so does an index callback that waits.
    std::string path = tempDir() + "/destroy.dav";
    ASSERT_EQ(run("python3 " + generator() + " " + path + " --frames 5"), 0);
    int h = SP_CreateFileParser(0, path.c_str(), slowIndex, nullptr, nullptr);
    ASSERT_GT(h, 0);
    // Destroy must start while the callback is inside the parser, so wait until it has been
    // entered at least once.
    while (g_slow.calls == 0)
        std::this_thread::yield();
    // -1 stands for "Destroy has not returned yet" and cannot be confused with its results 0 and
    // 1.
    std::atomic<int> destroyed{-1};
    std::atomic<bool> gone{false};
    std::thread t([&] { destroyed = SP_Destroy(h); });
    // Whichever call drops the last use ends the object and joins the index thread: when that is
    // one of our own polling calls below, Destroy has already returned and the callback must be
    // let go from elsewhere.
    std::thread releaser([&] {
        while (destroyed == -1 && !gone)
            std::this_thread::yield();
        g_slow.release = true;
    });
    // Later calls give 1.
    while (SP_GetFrameByIndexInfo(h, nullptr, nullptr) != 1)
        std::this_thread::yield();
    // Lets the releaser go on even if Destroy has not returned yet. Without it both could wait for
    // each other, as the callback spins until release is set.
    gone = true;
    releaser.join();
    t.join();
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(SP_Destroy(h), 1);
}

TEST(ParserHandles, StreamDestroyedWhileAnotherThreadFeedsIt)
{
    // Many rounds of one thread feeding while another destroys: no crash, every later call gives 1.
    Bytes f = qzavFrame(0xFD, 0, 1, {}, Bytes(4000, 1));
    // Each frame is 24 + 4000 + 8 = 4032 bytes, so one input carries 40 * 4032 = 161280 bytes and
    // keeps the feeder inside the library for a while.
    Bytes data;
    for (int i = 0; i < 40; ++i)
        data.insert(data.end(), f.begin(), f.end());
    for (int round = 0; round < 50; ++round)
    {
        int h = SP_CreateStreamParser(1048576);
        std::atomic<bool> go{false};
        std::thread feeder([&] {
            go = true;
            for (int k = 0; k < 20; ++k)
            {
                int rc = SP_InputData(h, data.data(), static_cast<int>(data.size()));
                // Only 1 ends the feeding early. Other results are not checked, since the moment
                // at which the destruction falls differs from round to round.
                if (rc == 1)
                    break;
                drain(h);
            }
        });
        // Makes sure that the feeder is running before Destroy is called. It does not fix where in
        // the feeding the call lands, hence the many rounds.
        while (!go)
            std::this_thread::yield();
        EXPECT_EQ(SP_Destroy(h), 0);
        feeder.join();
        EXPECT_EQ(SP_InputData(h, data.data(), 10), 1);
    }
}

TEST(ParserHandles, MissingFileGivesNoHandleAndFreesItsSlot)
{
    // Creating and destroying a parser reveals the number that the next create will get. If one of
    // the failed file parsers kept its slot, the number taken afterwards would differ.
    int before = SP_CreateStreamParser(1024);
    SP_Destroy(before);
    EXPECT_EQ(SP_CreateFileParser(0, "/nonexistent/x.dav", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(SP_CreateFileParser(0, nullptr, nullptr, nullptr, nullptr), 0);
    int after = SP_CreateStreamParser(1024);
    EXPECT_EQ(after, before);
    SP_Destroy(after);
}

TEST(ParserHandles, CompanionLibrariesOnlyByPlainDllNames)
{
    // Refused in turn: a null name, a name without the .dll ending, and two names with a path.
    // Missing.dll has an acceptable form, but there is no library for it.
    EXPECT_EQ(SP_LoadLibraryBesideModule(nullptr), nullptr);
    EXPECT_EQ(SP_LoadLibraryBesideModule("libm.so.6"), nullptr);
    EXPECT_EQ(SP_LoadLibraryBesideModule("../Probe.dll"), nullptr);
    EXPECT_EQ(SP_LoadLibraryBesideModule("sub/Probe.dll"), nullptr);
    EXPECT_EQ(SP_LoadLibraryBesideModule("Missing.dll"), nullptr);
    // Probe.dll stands for libspprobe... beside this test program.
    void* lib = SP_LoadLibraryBesideModule("SpProbe.dll");
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(SP_SetModuleHandle(nullptr), 0);
}
