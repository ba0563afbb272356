// Writer base: growable buffer, byte writers, time helpers and the defaults of a writer.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "StreamPackage/DavPacket.h"
#include "StreamPackage/Package.h"
#include "TestUtil.h"

using namespace Orvex::StreamPackage;

// Two growth rules are pinned here. Small buffers double: 20000 bytes do not fit in 16384, so the
// capacity becomes 32768. A large one grows by a fixed 65536: one byte beyond 300000 gives 365536,
// not 600000.
TEST(PackageBuffer, GrowsByDoublingThenBySteps)
{
    PackageBuffer b;
    std::vector<uint8_t> bytes(20000, 0x5A);
    ASSERT_EQ(b.append(bytes.data(), 16384), 0);
    EXPECT_EQ(b.capacity(), 16384u);
    ASSERT_EQ(b.append(bytes.data(), 20000 - 16384), 0);
    EXPECT_EQ(b.capacity(), 32768u);
    EXPECT_EQ(b.length(), 20000u);
    EXPECT_EQ(0, std::memcmp(b.data(), bytes.data(), 20000));

    PackageBuffer big;
    // allocate takes the exact size asked for and leaves the length at zero, which is why the
    // 300000-byte append below fits without growing.
    ASSERT_EQ(big.allocate(300000), 0);
    EXPECT_EQ(big.capacity(), 300000u);
    EXPECT_EQ(big.data()[299999], 0);
    std::vector<uint8_t> fill(300000, 1);
    ASSERT_EQ(big.append(fill.data(), 300000), 0);
    EXPECT_EQ(big.capacity(), 300000u);
    ASSERT_EQ(big.append(fill.data(), 1), 0);
    EXPECT_EQ(big.capacity(), 365536u);

    // A null source with a non-zero length is refused with 6, while a zero length succeeds and
    // changes nothing.
    EXPECT_EQ(b.append(nullptr, 4), 6);
    EXPECT_EQ(b.append(bytes.data(), 0), 0);
    // reset drops the contents but keeps the memory, so the next frame can reuse the 32768 bytes.
    b.reset();
    EXPECT_EQ(b.length(), 0u);
    EXPECT_EQ(b.capacity(), 32768u);
}

// Each writer returns the number of bytes it stored, and the four tried with a null destination
// return 0.
TEST(ByteWriters, LayoutsAndNullDestination)
{
    struct Case
    {
        int (*write)(uint8_t*);
        std::vector<uint8_t> expected;
    };
    // The 64-bit writers take the low word first and the high word second, in both byte orders.
    // The seven-bit length stores the lowest group first and sets the top bit on every byte after
    // the first: 300 is 2 * 128 + 44, giving 0x2C and then 0x82.
    const Case cases[] = {
        {[](uint8_t* p) { return writeByte(p, 0x1AB); }, {0xAB}},
        {[](uint8_t* p) { return writeBigEndian16(p, 0x1234); }, {0x12, 0x34}},
        {[](uint8_t* p) { return writeBigEndian24(p, 0x123456); }, {0x12, 0x34, 0x56}},
        {[](uint8_t* p) { return writeBigEndian32(p, 0x12345678); }, {0x12, 0x34, 0x56, 0x78}},
        {[](uint8_t* p) { return writeBigEndian64(p, 0x55667788, 0x11223344); }, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
        {[](uint8_t* p) { return writeLittleEndian16(p, 0x1234); }, {0x34, 0x12}},
        {[](uint8_t* p) { return writeLittleEndian32(p, 0x12345678); }, {0x78, 0x56, 0x34, 0x12}},
        {[](uint8_t* p) { return writeLittleEndian64(p, 0x55667788, 0x11223344); }, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
        {[](uint8_t* p) { return writeWords(p, 1, 2, 3, 0x04030201); }, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3, 4}},
        {[](uint8_t* p) { return writeSevenBitLength(p, 300); }, {0x2C, 0x82}},
        {[](uint8_t* p) { return writeSevenBitLength(p, 127); }, {0x7F}},
        {[](uint8_t* p) { return writeSevenBitLength(p, 16384); }, {0x00, 0x80, 0x81}},
        {[](uint8_t* p) { return writeSevenBitLength(p, 2097152); }, {0x00, 0x80, 0x80, 0x81}},
    };
    for (const Case& c : cases) {
        // Sixteen bytes is exactly what the longest case, writeWords, fills.
        uint8_t out[16] = {};
        EXPECT_EQ(c.write(out), int(c.expected.size()));
        EXPECT_EQ(std::vector<uint8_t>(out, out + c.expected.size()), c.expected);
    }
    EXPECT_EQ(writeByte(nullptr, 1), 0);
    EXPECT_EQ(writeBigEndian64(nullptr, 1, 2), 0);
    EXPECT_EQ(writeLittleEndian32(nullptr, 1), 0);
    EXPECT_EQ(writeSevenBitLength(nullptr, 300), 0);
}

TEST(TimeHelpers, PackedDateMp4ClockAndWaveTags)
{
    // TZ=UTC for the test program: 2016-03-03 12:34:56.
    EXPECT_EQ(packLocalTime(1457008496), (16u << 26) | (3u << 22) | (3u << 17) | (12u << 12) | (34u << 6) | 56u);
    // Zero stands for the current time, not for 1970. The year is held as an offset from 2000 in
    // the top six bits, so 2016 packs as 16.
    const uint32_t now = packLocalTime(0);
    EXPECT_GE(now >> 26, 26u); // written after 2025
    // 2082844800 is the number of seconds from 1904, where the MP4 clock starts, to 1970. The
    // reference is read before mp4Now, so the unsigned difference stays small; a clock running
    // behind it would wrap to a huge value and fail.
    const uint32_t before = uint32_t(uint64_t(time(nullptr)) + 2082844800ull);
    const uint32_t mp4 = mp4Now();
    EXPECT_LE(mp4 - before, 2u);

    // Pairs of codec number and expected wave format tag. 26, 31 and 40 come back as 0.
    const int tags[][2] = {{8, 0x44}, {10, 7}, {11, 0x40}, {13, 2}, {14, 6}, {15, 0x4201}, {16, 1}, {22, 7}, {23, 0x14}, {26, 0}, {31, 0}, {40, 0}};
    for (const auto& t : tags)
        EXPECT_EQ(waveFormatTag(t[0]), uint32_t(t[1])) << t[0];
}

TEST(PackageBase, WriterWithoutCreationRecordOutputsNowhereUntilGivenAProcedure)
{
    CDavPacket w;
    PackageFrameInfo f;
    // Zeroing the record gives every field not set below a defined value.
    std::memset(&f, 0, sizeof f);
    f.size = kFrameInfoTag;
    const uint8_t body[] = {1, 2, 3};
    f.data = body;
    f.length = 3;
    f.frameKind = frameExtension;
    EXPECT_EQ(w.inputFrame(&f, nullptr), 0); // discarded, no crash
    EXPECT_EQ(w.bytesOutput(), 43u);      // the default procedure takes every byte

    PackageTest::MemoryFile out;
    w.setCallback(&PackageTest::MemoryFile::proc, &out);
    EXPECT_EQ(w.inputFrame(&f, nullptr), 0);
    EXPECT_EQ(out.bytes.size(), 3u + 8 + 32);
    // The byte count carries on across setCallback: 43 bytes went to the default procedure and 43
    // to the file, so the total is 86 although the file holds only half.
    EXPECT_EQ(w.bytesOutput(), 2 * out.bytes.size());

    PackageIndexInfo index;
    // The fields are filled with non-zero values first, so the zeros checked below must have been
    // written by getIndexInfo.
    index.data = body;
    index.length = 9;
    index.seekType = 2;
    index.seekPosition = 7;
    EXPECT_EQ(w.getIndexInfo(&index), 0);
    EXPECT_EQ(index.data, nullptr);
    EXPECT_EQ(index.length, 0u);
    EXPECT_EQ(index.seekType, 0);
    EXPECT_EQ(index.seekPosition, 0u);
}

namespace {
// The allocation callbacks receive no user pointer, so their counts have to live at file scope.
int s_allocs = 0;
int s_releases = 0;
void* countingAllocate(int size)
{
    ++s_allocs;
    return new uint8_t[size_t(size)];
}
// Must stay paired with countingAllocate: memory from new uint8_t[] has to go back through
// delete[] on the same type.
void countingRelease(void* p, int)
{
    ++s_releases;
    delete[] static_cast<uint8_t*>(p);
}
} // namespace

TEST(PackageBase, CreationRecordEntriesReplaceOnlyTheDefaultsTheyGive)
{
    PackageTest::MemoryFile out;
    PackageCreateParam param{20, &out, &countingAllocate, &countingRelease, &PackageTest::MemoryFile::proc};
    // Static counters outlive a test run, so they are cleared before the writer is created.
    s_allocs = s_releases = 0;
    {
        CPackage* w = createPackage(packageMp4, &param);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(s_allocs, 1); // the work buffer
        EXPECT_EQ(startPackage(w, nullptr), 0);
        EXPECT_FALSE(out.bytes.empty()); // the head went to the record's procedure
        EXPECT_EQ(stopPackage(w), 0);
        EXPECT_EQ(destroyPackage(w), 0);
    }
    // Checked after destroyPackage, when both buffers must have gone back through the record's own
    // release function.
    EXPECT_EQ(s_allocs, 2); // plus the movie box buffer
    EXPECT_EQ(s_releases, 2);

    // Null entries fall back to the defaults, so creation still succeeds with nothing but the
    // first field given.
    PackageCreateParam partial{20, nullptr, nullptr, nullptr, nullptr};
    CPackage* w = createPackage(packageDav, &partial);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(destroyPackage(w), 0);
}
