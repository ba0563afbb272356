/*
 * Checks the MKV writer against its fixed layout: a front of 1059 bytes with room kept for the
 * Tracks, then the clusters, then the Cues. Three tests keep the output in memory and compare
 * bytes at known offsets, for an empty file, a single key frame and a track too large for its
 * room. The fourth writes a long video to disk and has outside tools read back its frames, times,
 * clusters and cues. The Segment's data starts at offset 59, and positions stored in the file
 * count from there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "StreamPackage/MkvPacket.h"
#include "WriterTestKit.h"

using namespace Orvex::StreamPackage;
using namespace WriterTest;

namespace {

// Reads an element size in its eight-byte form. The first byte only marks that length and is
// skipped, and the other seven hold the value, big-endian.
uint64_t eightByteSize(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 1; i < 8; ++i)
        v = v << 8 | p[i];
    return v;
}

} // namespace

// With no frames, the file is the 1059-byte front plus an empty Cues element of 12 bytes, 4 for
// the ID and 8 for the size. The Segment's size is thus 1071 - 59 = 1012.
TEST(MkvWriter, EmptyFileHasTheFixedFront)
{
    MemoryFile file;
    auto w = makeWriter(packageMkv, file);
    ASSERT_EQ(w->init(), packageOk);
    ASSERT_EQ(w->start(nullptr, nullptr), packageOk);
    ASSERT_EQ(w->stop(nullptr, nullptr), packageOk);
    const std::vector<uint8_t>& b = file.bytes;
    ASSERT_EQ(b.size(), 1059u + 12);
    EXPECT_EQ(be32(&b[0]), 0x1A45DFA3u);
    EXPECT_EQ(be32(&b[47]), 0x18538067u);
    EXPECT_EQ(eightByteSize(&b[51]), 1012u);
    EXPECT_EQ(be32(&b[59]), 0x114D9B74u);
    EXPECT_EQ(be32(&b[559]), 0x1549A966u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[559 + 12 + 7 + 11 + 3]), 13), "Lavf55.33.100");
    EXPECT_EQ(be32(&b[621]), 0x1654AE6Bu);
    EXPECT_EQ(eightByteSize(&b[625]), 0u);
    // A Void element fills the room kept for the Tracks: 1 + 8 + 417 = 426 bytes from 633, which
    // ends exactly at 1059.
    EXPECT_EQ(b[633], 0xEC);
    EXPECT_EQ(eightByteSize(&b[634]), 417u);
    EXPECT_EQ(be32(&b[1059]), 0x1C53BB6Bu);
    EXPECT_EQ(eightByteSize(&b[1063]), 0u);
    // Seek entries: Info, Tracks and Cues relative to the Segment's data.
    EXPECT_EQ(be32(&b[59 + 5 + 13]), 500u);
    EXPECT_EQ(be32(&b[59 + 5 + 17 + 13]), 562u);
    EXPECT_EQ(be32(&b[59 + 5 + 34 + 13]), 1000u);
}

// The frame mixes four-byte and three-byte start codes. Each unit must come out behind a four-byte
// big-endian length, whichever code it had. The audio record is refused with packageBadFrame.
TEST(MkvWriter, ThreeByteStartCodesBecomeLengthsToo)
{
    MemoryFile file;
    auto w = makeWriter(packageMkv, file);
    w->init();
    w->start(nullptr, nullptr);
    const std::vector<uint8_t> sps = {0x67, 0x42, 0xC0, 0x1E, 0xDA};
    const std::vector<uint8_t> pps = {0x68, 0xCE, 0x3C, 0x80};
    const std::vector<uint8_t> idr = {0x65, 0x88, 0x84, 0x00, 0x33};
    std::vector<uint8_t> frame = {0, 0, 0, 1};
    frame.insert(frame.end(), sps.begin(), sps.end());
    frame.insert(frame.end(), {0, 0, 1});
    frame.insert(frame.end(), pps.begin(), pps.end());
    frame.insert(frame.end(), {0, 0, 0, 1});
    frame.insert(frame.end(), idr.begin(), idr.end());
    PackageFrameInfo r = record(frame.data(), int(frame.size()), frameVideo, 0, 2);
    r.frameRate = 25;
    r.width = 64;
    r.height = 48;
    ASSERT_EQ(w->inputFrame(&r, nullptr), packageOk);
    PackageFrameInfo audio = record(frame.data(), int(frame.size()), frameAudio, 0, 26);
    EXPECT_EQ(w->inputFrame(&audio, nullptr), packageBadFrame);
    w->stop(nullptr, nullptr);
    const std::vector<uint8_t>& b = file.bytes;
    std::vector<uint8_t> expected;
    for (const auto* n : {&sps, &pps, &idr}) {
        expected.insert(expected.end(), {0, 0, 0, uint8_t(n->size())});
        expected.insert(expected.end(), n->begin(), n->end());
    }
    // Cluster at 1059: ID, size, 32-bit timecode; the block behind it.
    EXPECT_EQ(be32(&b[1059]), 0x1F43B675u);
    EXPECT_EQ(b[1077], 0xA3);
    // The three units take 3 * 4 + 5 + 4 + 5 = 26 bytes, and the block's own header adds 4 for
    // track, time and flags. 30 fits the one-byte size form, 0x80 | 30 = 0x9E.
    EXPECT_EQ(b[1078], 0x80 | (expected.size() + 4));
    // The flags byte, with the key frame bit set.
    EXPECT_EQ(b[1082], 0x80);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 1083, b.begin() + 1083 + long(expected.size())), expected);
    const size_t priv = findBytes(b, {0x63, 0xA2});
    ASSERT_NE(priv, std::string::npos);
    // Skips the two ID bytes and a one-byte size. The decoder record then starts with version 1,
    // three bytes copied from the SPS, 0xFF for four-byte lengths and 0xE1 for one SPS.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + long(priv) + 3, b.begin() + long(priv) + 9),
              (std::vector<uint8_t>{0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1}));
}

// 350 frames at 0.2 s each run for 70 s. A block's time is a signed 16-bit offset from its
// cluster, at most 32.767 s in milliseconds, so the late frames are only right if new clusters
// keep being started.
TEST(MkvWriter, OutsideToolsSeeClustersCuesAndTimesPastTheSixteenBitRange)
{
    const Sources& src = Sources::get();
    const std::vector<Frame>& v = src.longVideo();
    ASSERT_EQ(v.size(), 350u);
    // Frames before the first key frame are dropped.
    std::vector<Frame> frames;
    // Frames 1 to 9 depend on key frame 0, which has not been sent at this point. They must
    // neither be counted nor shift the times, so the first frame kept is still at 0.
    for (size_t i = 1; i < 10; ++i)
        frames.push_back(v[i]);
    frames.insert(frames.end(), v.begin(), v.end());
    const std::string path = src.dir() + "/out.mkv";
    writeFile(path, writeAll(packageMkv, frames));

    const std::vector<std::string> streams = probeStreams(path);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0], "video h264 350");
    const std::vector<double> times = probePacketTimes(path, "v");
    ASSERT_EQ(times.size(), 350u);
    for (size_t i = 0; i < times.size(); ++i)
        ASSERT_NEAR(times[i], double(i) * 0.2, 0.0005) << i;
    std::string messages;
    EXPECT_TRUE(decodesCleanly(path, &messages)) << messages;

    CommandResult info = run("mkvinfo -a -P '" + path + "' 2>&1");
    ASSERT_EQ(info.status, 0) << info.out;
    size_t cueTimes = 0;
    std::vector<uint64_t> clusterAt, cueAt;
    std::istringstream in(info.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("+ Cue time:") != std::string::npos)
            ++cueTimes;
        // 14 is the length of the matched prefix, and 24 below is that of the cue text, so both
        // numbers depend on mkvinfo's exact wording.
        if (line.rfind("|+ Cluster at ", 0) == 0)
            clusterAt.push_back(std::stoull(line.substr(14)));
        const size_t c = line.find("+ Cue cluster position: ");
        if (c != std::string::npos)
            cueAt.push_back(std::stoull(line.substr(c + 24)));
    }
    EXPECT_EQ(cueTimes, 35u); // a key frame every 10 frames
    // One cluster for each of the 70 seconds, five frames apiece. With a key frame every second
    // cluster, half of them are named by a cue.
    EXPECT_EQ(clusterAt.size(), 70u);
    ASSERT_EQ(cueAt.size(), 35u);
    // Every cue names the position of a cluster, relative to the Segment's data at 59.
    for (uint64_t at : cueAt)
        EXPECT_NE(std::find(clusterAt.begin(), clusterAt.end(), at + 59), clusterAt.end()) << at;
    EXPECT_NE(info.out.find("Cluster timestamp: 00:01:09.000000000"), std::string::npos);
    // Without its first letter the word matches both "Error" and "error".
    EXPECT_EQ(info.out.find("rror"), std::string::npos) << info.out;
}

// SPS and PPS are 250 bytes each, so the decoder record alone needs 11 + 500 = 511 bytes, more
// than the 426 kept for the Tracks. The frame still returns packageOk, and the effect shows only
// in the file, which ends up as long as one without frames.
TEST(MkvWriter, TrackThatCannotFitItsRoomDoesNotStart)
{
    MemoryFile file;
    auto w = makeWriter(packageMkv, file);
    w->init();
    w->start(nullptr, nullptr);
    std::vector<uint8_t> frame = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E};
    // The filler bytes are neither 0 nor 1, so they can't form a start code and split the unit.
    frame.resize(4 + 250, 0x11);
    frame.insert(frame.end(), {0, 0, 0, 1, 0x68});
    frame.resize(frame.size() + 249, 0x22);
    frame.insert(frame.end(), {0, 0, 0, 1, 0x65, 0x88});
    PackageFrameInfo r = record(frame.data(), int(frame.size()), frameVideo, 0, 2);
    r.frameRate = 25;
    EXPECT_EQ(w->inputFrame(&r, nullptr), packageOk);
    w->stop(nullptr, nullptr);
    // Nothing behind the front: the Tracks stay empty and no cluster was written over them.
    EXPECT_EQ(file.bytes.size(), 1059u + 12);
    // Still the Void element's ID, so no part of the Tracks was written into the room.
    EXPECT_EQ(file.bytes[633], 0xEC);
}
