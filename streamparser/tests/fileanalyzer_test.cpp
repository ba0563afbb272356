// File parsers: indexing on their own thread, statistics, read-back by offset.
#include "StreamParser/FileAnalyzer.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using namespace sptest;

namespace {

// Shared between the parser's thread, which runs the callbacks, and the test. The lock guards the
// lists and the end marks. The two switches are atomic instead, because onIndex polls them without
// holding the lock.
struct Indexed
{
    std::mutex lock;
    std::condition_variable changed;
    std::vector<SP_IndexInfo> entries;
    std::vector<SP_FrameInfo> frames;
    std::vector<int> progress;
    bool ended = false;
    int endCalls = 0;
    SP_IndexStatistics stats{};
    std::atomic<bool> holdAfterFirst{false};
    std::atomic<bool> release{false};
};

// Records each indexed frame with its progress. A null frame is the notice that indexing is over,
// and index is not touched in that case.
int onIndex(void*, SP_FrameInfo* frame, SP_IndexInfo* index, int progress, void* user)
{
    Indexed* ix = static_cast<Indexed*>(user);
    {
        std::lock_guard<std::mutex> lock(ix->lock);
        ix->progress.push_back(progress);
        if (!frame)
            ix->ended = true;
        else
        {
            ix->entries.push_back(*index);
            ix->frames.push_back(*frame);
        }
    }
    ix->changed.notify_all();
    // Runs outside the lock, so a test can look at the entries while the parser's thread is held
    // here. The thread goes on only when release is set.
    if (frame && ix->holdAfterFirst)
        while (!ix->release)
            std::this_thread::yield();
    return 0;
}

int onEnd(void*, const void* stats, void* user)
{
    Indexed* ix = static_cast<Indexed*>(user);
    std::lock_guard<std::mutex> lock(ix->lock);
    ++ix->endCalls;
    // Copied, so that the numbers do not depend on memory the parser owns.
    std::memcpy(&ix->stats, stats, sizeof ix->stats);
    return 0;
}

void waitEnd(Indexed& ix)
{
    std::unique_lock<std::mutex> lock(ix.lock);
    // The condition is tested before sleeping, so an end that came earlier is not missed.
    ix.changed.wait(lock, [&] { return ix.ended; });
}

std::string generate(const std::string& name, const std::string& options)
{
    std::string path = tempDir() + "/" + name + ".dav";
    EXPECT_EQ(run("python3 " + generator() + " " + path + " " + options), 0);
    return path;
}

} // namespace

TEST(FileParser, IndexesEveryFrameAndReadsEachBack)
{
    std::string path = generate("index", "--frames 3000 --gop 25 --body 200 --audio-every 5 --fault badbody:7 --fault badsum:9");
    Bytes file = readFile(path);
    Indexed ix;
    int h = SP_CreateFileParser(0, path.c_str(), onIndex, onEnd, &ix);
    ASSERT_GT(h, 0);
    waitEnd(ix);
    // The generator puts an audio frame behind every frame whose count reaches a multiple of 5.
    uint32_t audio = 0;
    // Here v counts video frames and index all frames. The fifth frame brings an audio frame as
    // number 6, then each fourth video frame brings another (10 brings 11, 14 would be 15 brings
    // 16). For 3000 video frames that makes 749.
    for (int v = 0, index = 0; v < 3000; ++v)
        if (++index % 5 == 0)
        {
            ++audio;
            ++index;
        }
    // The re-cut frame (status 2) is not indexed, the frame with the bad body is.
    EXPECT_EQ(ix.entries.size(), 3000u + audio - 1);
    EXPECT_EQ(ix.progress.back(), 100);
    // The value 100 is reserved for the last call.
    for (size_t k = 0; k + 1 < ix.progress.size(); ++k)
        EXPECT_LT(ix.progress[k], 100);
    EXPECT_EQ(ix.endCalls, 1);
    EXPECT_EQ(ix.stats.fileLength, file.size());
    // Both damaged frames are left out of the statistics, although one of them is in the index:
    // 3000 - 2 = 2998.
    EXPECT_EQ(ix.stats.videoFrames, 2998u);
    EXPECT_EQ(ix.stats.audioFrames, audio);
    EXPECT_EQ(ix.stats.keyFrames, 120u);
    EXPECT_EQ(ix.stats.frameCount, 2998u + audio);
    // At 40 ms a frame this is 119920 ms, cut to 119 whole seconds.
    EXPECT_EQ(ix.stats.duration, 2998u * 40 / 1000);
    for (size_t k = 0; k < ix.entries.size(); k += 37)
    {
        SP_IndexInfo idx{};
        // Only the offset is given; the call has to fill in the body offset and the length, which
        // are compared below.
        idx.frameOffset = ix.entries[k].frameOffset;
        SP_FrameInfo f;
        ASSERT_EQ(SP_GetFrameByIndexInfo(h, &idx, &f), 0);
        EXPECT_EQ(idx.bodyOffset, ix.entries[k].bodyOffset);
        EXPECT_EQ(idx.frameLength, static_cast<uint32_t>(f.frameDataLen));
        ASSERT_EQ(f.frameDataLen, ix.frames[k].frameDataLen);
        EXPECT_EQ(std::memcmp(f.frameData, file.data() + idx.frameOffset, static_cast<size_t>(f.frameDataLen)), 0);
        EXPECT_EQ(f.frameBody - f.frameData, idx.bodyOffset - idx.frameOffset);
        EXPECT_EQ(f.frameSeq, ix.frames[k].frameSeq);
    }
    SP_IndexInfo missing{};
    // No frame starts at offset 1, so the lookup gives 14, while a null index gives 6.
    missing.frameOffset = 1;
    SP_FrameInfo f;
    EXPECT_EQ(SP_GetFrameByIndexInfo(h, &missing, &f), 14);
    EXPECT_EQ(SP_GetFrameByIndexInfo(h, nullptr, &f), 6);
    EXPECT_EQ(SP_Destroy(h), 0);
}

TEST(FileParser, ReadBackWhileIndexingRuns)
{
    std::string path = generate("during", "--frames 40 --body 500");
    Bytes file = readFile(path);
    Indexed ix;
    // Must be set before the parser is created, since its thread may deliver the first frame at
    // once.
    ix.holdAfterFirst = true;
    int h = SP_CreateFileParser(8, path.c_str(), onIndex, onEnd, &ix);
    ASSERT_GT(h, 0);
    {
        std::unique_lock<std::mutex> lock(ix.lock);
        ix.changed.wait(lock, [&] { return !ix.entries.empty(); });
    }
    SP_IndexInfo idx{};
    idx.frameOffset = 0;
    SP_FrameInfo f;
    // The parser's thread is still inside the first callback, so this read must work without
    // waiting for indexing to go on.
    EXPECT_EQ(SP_GetFrameByIndexInfo(h, &idx, &f), 0);
    EXPECT_EQ(std::memcmp(f.frameData, file.data(), static_cast<size_t>(f.frameDataLen)), 0);
    idx.frameOffset = static_cast<int64_t>(file.size()) / 2;
    EXPECT_EQ(SP_GetFrameByIndexInfo(h, &idx, &f), 14); // not reached yet
    // Has to come before the wait, or the end would never be reached.
    ix.release = true;
    waitEnd(ix);
    EXPECT_EQ(ix.entries.size(), 40u);
    SP_Destroy(h);
}

TEST(FileParser, UnknownFormatsAndTypesWithoutFileClass)
{
    std::string junk = tempDir() + "/junk.bin";
    writeFile(junk, Bytes(3 * 1048576 + 5, 0x33));
    // More than 3 MiB without a known mark gives no parser, so the null user pointer is never used
    // by a callback.
    EXPECT_EQ(SP_CreateFileParser(0, junk.c_str(), onIndex, onEnd, nullptr), 0);
    std::string qz = generate("typed", "--frames 5");
    EXPECT_EQ(SP_CreateFileParser(7, qz.c_str(), onIndex, onEnd, nullptr), 0); // PS has no file class
    Indexed ix;
    int h = SP_CreateFileParser(194, qz.c_str(), onIndex, onEnd, &ix); // the given type is trusted
    ASSERT_GT(h, 0);
    waitEnd(ix);
    // Parsing as the wrong type finds no frames but still reaches its end notice.
    EXPECT_EQ(ix.entries.size(), 0u);
    SP_Destroy(h);
}

TEST(FileParser, TruncatedFileReadBackFails)
{
    std::string path = generate("trunc", "--frames 10 --body 300");
    Indexed ix;
    int h = SP_CreateFileParser(0, path.c_str(), onIndex, onEnd, &ix);
    ASSERT_GT(h, 0);
    waitEnd(ix);
    ASSERT_EQ(ix.entries.size(), 10u);
    Bytes file = readFile(path);
    // Cut only after indexing has ended, so the index still lists the last frame, whose body of at
    // least 300 bytes has lost its tail.
    file.resize(file.size() - 100);
    writeFile(path, file);
    SP_IndexInfo idx{};
    idx.frameOffset = ix.entries.back().frameOffset;
    SP_FrameInfo f;
    f.frameData = nullptr;
    EXPECT_NE(SP_GetFrameByIndexInfo(h, &idx, &f), 0);
    // The first frame is intact and must still be readable after the failed call.
    idx.frameOffset = ix.entries.front().frameOffset;
    EXPECT_EQ(SP_GetFrameByIndexInfo(h, &idx, &f), 0);
    SP_Destroy(h);
}

TEST(FileParser, EncryptedFramesReadBackInClear)
{
    std::string path = generate("encfile", "--frames 6 --body 64 --key 000102030405060708090a0b0c0d0e0f");
    // The same sixteen bytes as the hex digits given to the generator.
    const Bytes key = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    Indexed ix;
    int h = SP_CreateFileParserWithKey(0, path.c_str(), onIndex, onEnd, &ix, key.data(), 16);
    ASSERT_GT(h, 0);
    waitEnd(ix);
    ASSERT_EQ(ix.entries.size(), 6u);
    for (int i = 0; i < 6; ++i)
    {
        SP_IndexInfo idx{};
        idx.frameOffset = ix.entries[static_cast<size_t>(i)].frameOffset;
        SP_FrameInfo f;
        ASSERT_EQ(SP_GetFrameByIndexInfo(h, &idx, &f), 0);
        // Body lengths run 64 to 68 and start over, so frame 5 has 64 bytes again. This covers
        // lengths that are not a multiple of 16.
        ASSERT_EQ(f.frameBodyLen, 64 + i % 5);
        // The generator's clear pattern, cut to a byte: frame 2, byte 20 is 14 + 260 = 274, so 18.
        for (int k = 0; k < f.frameBodyLen; ++k)
            ASSERT_EQ(f.frameBody[k], static_cast<uint8_t>((i * 7 + k * 13) & 0xFF)) << i << ":" << k;
    }
    const Bytes shortKey(8, 1);
    // An 8-byte key is refused by the running parser with 6, and below it prevents a parser from
    // being created at all.
    EXPECT_EQ(SP_SetDecryptKey(h, 1, shortKey.data(), 8), 6);
    EXPECT_EQ(SP_CreateFileParserWithKey(0, path.c_str(), onIndex, onEnd, &ix, shortKey.data(), 8), 0);
    SP_Destroy(h);
}
