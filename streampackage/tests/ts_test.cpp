/*
 * Checks the transport stream writer packet by packet on small made-up frames, then as a whole
 * file with outside readers. Most tests go through input(), which returns just the bytes one frame
 * produced, so an empty result means the frame was skipped. The PIDs the tests rely on are 0 for
 * the PAT, 0x10 for the PMT and 0x12 for video. The last test needs tshark besides the probing and
 * decoding helpers of the kit.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "StreamPackage/TsPacket.h"
#include "WriterTestKit.h"

using namespace Orvex::StreamPackage;
using namespace WriterTest;

namespace {

uint32_t pidOf(const uint8_t* p)
{
    // The PID is 13 bits wide: the low five bits of the second byte and all of the third.
    return (uint32_t(p[1] & 0x1F) << 8) | p[2];
}

std::vector<uint8_t> input(CPackage& w, MemoryFile& file, const PackageFrameInfo& r)
{
    // Emptying the file and rewinding it before the call leaves only this frame's packets in it.
    // The writer itself keeps its state, so frame counts and the key frame already seen carry over
    // between calls.
    file.bytes.clear();
    file.position = 0;
    w.inputFrame(&r, nullptr);
    return file.bytes;
}

PackageFrameInfo video(const std::vector<uint8_t>& d, int subType)
{
    PackageFrameInfo r = record(d.data(), int(d.size()), frameVideo, subType, 2);
    r.frameRate = 25;
    return r;
}

} // namespace

TEST(TsWriter, SmallKeyFrameIsTablesAndOneRightAlignedPacket)
{
    MemoryFile file;
    auto w = makeWriter(packageTs, file);
    const std::vector<uint8_t> frame = {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 5};
    const std::vector<uint8_t> out = input(*w, file, video(frame, 0));
    // Three packets: PAT, PMT and one for the frame. The PES takes 35 bytes, so 153 remain in the
    // last packet: 4 for the header, 1 for the adaptation length and 148 of adaptation field.
    ASSERT_EQ(out.size(), 3u * 188);
    EXPECT_EQ(pidOf(&out[0]), 0u);
    EXPECT_EQ(pidOf(&out[188]), 0x10u);
    const uint8_t* p = &out[376];
    EXPECT_EQ(pidOf(p), 0x12u);
    EXPECT_EQ(p[1] & 0x40, 0x40);
    EXPECT_GT(p[4], 7); // adaptation field grown to right-align the payload
    // Only the PCR flag is set. The clock fills the six bytes from p[6], so p[12] is the first
    // stuffing byte.
    EXPECT_EQ(p[5], 0x10);
    EXPECT_EQ(p[12], 0xFF);
    // PES at the end: header 19 bytes, delimiter 6, frame 10.
    const uint8_t* pes = p + 188 - 35;
    EXPECT_EQ(be32(pes), 0x1E0u);
    // The PES length counts what follows it: 3 flag and length bytes, 10 bytes of time stamps, the
    // 6-byte delimiter and the 10-byte frame, 29 in all.
    EXPECT_EQ(be16(pes + 4), 3u + 10 + 6 + 10);
    // The 33-bit time is spread over five bytes with marker bits between its parts. At 25 frames a
    // second one frame lasts 90000 / 25 = 3600 ticks, which is what the first frame is expected to
    // carry.
    const uint64_t pts = uint64_t((pes[9] >> 1) & 7) << 30 | uint64_t(pes[10]) << 22 | uint64_t(pes[11] >> 1) << 15 |
                         uint64_t(pes[12]) << 7 | (pes[13] >> 1);
    EXPECT_EQ(pts, 3600u);
    EXPECT_EQ(std::vector<uint8_t>(pes + 19, pes + 25), (std::vector<uint8_t>{0, 0, 0, 1, 0x09, 0xF0}));
}

TEST(TsWriter, TablesPrecedeEveryTenthFrameOfAStream)
{
    MemoryFile file;
    auto w = makeWriter(packageTs, file);
    const std::vector<uint8_t> frame(300, 0x44);
    // The tables come with frame 1 and again ten frames later with frame 11; twelve frames show
    // that frame 12 goes without them.
    for (int i = 1; i <= 12; ++i) {
        const std::vector<uint8_t> out = input(*w, file, video(frame, i == 1 ? 0 : 1));
        ASSERT_FALSE(out.empty());
        const bool tables = pidOf(&out[0]) == 0;
        EXPECT_EQ(tables, i == 1 || i == 11) << "frame " << i;
    }
}

TEST(TsWriter, SkippedFrames)
{
    MemoryFile file;
    auto w = makeWriter(packageTs, file);
    const std::vector<uint8_t> d(100, 0x33);
    PackageFrameInfo aac = record(d.data(), int(d.size()), frameAudio, 0, 26);
    EXPECT_TRUE(input(*w, file, aac).empty()); // audio before the first key frame
    EXPECT_FALSE(input(*w, file, video(d, 0)).empty());
    EXPECT_TRUE(input(*w, file, video(d, 2)).empty()); // B frame
    PackageFrameInfo g711 = record(d.data(), int(d.size()), frameAudio, 0, 14);
    EXPECT_TRUE(input(*w, file, g711).empty());
    EXPECT_FALSE(input(*w, file, aac).empty());
}

TEST(TsWriter, PmtNamesAacAsAac)
{
    MemoryFile file;
    auto w = makeWriter(packageTs, file);
    const std::vector<uint8_t> d(100, 0x33);
    input(*w, file, video(d, 0));
    PackageFrameInfo aac = record(d.data(), int(d.size()), frameAudio, 0, 26);
    const std::vector<uint8_t> out = input(*w, file, aac);
    // This is the first audio frame, and it brings tables of its own although the video frame
    // before it had them.
    ASSERT_GE(out.size(), 3u * 188);
    ASSERT_EQ(pidOf(&out[188]), 0x10u);
    // The section starts after 4 header bytes and the pointer byte. Its 12 fixed bytes and the
    // 5-byte video entry put the second stream type at offset 17, and 0x0F stands for AAC in ADTS
    // form.
    EXPECT_EQ(out[188 + 5 + 17], 0x0F);
}

TEST(TsWriter, PacketRoomIsTheSizeOnEntry)
{
    MemoryFile file;
    auto w = makeWriter(packageTs, file);
    const std::vector<uint8_t> frame(1000, 0x12);
    PackageFrameInfo r = video(frame, 0);
    // A packet carries at most 184 payload bytes, so 1000 bytes need six packets and the tables
    // two more. Three packets of room are too few, twenty are plenty.
    Orvex::Memory::CPacket small(188 * 3, 0);
    EXPECT_EQ(w->inputFrameToPacket(&r, small), packageOk);
    EXPECT_EQ(small.size(), 0u); // does not fit: nothing rather than an overrun
    Orvex::Memory::CPacket big(188 * 20, 0);
    EXPECT_EQ(w->inputFrameToPacket(&r, big), packageOk);
    EXPECT_EQ(big.size() % 188, 0u);
    EXPECT_GT(big.size(), 1000u);
}

TEST(TsWriter, OutsideReaderChecksTablesAndSeesCodecsAndTimes)
{
    const Sources& src = Sources::get();
    const std::string path = src.dir() + "/out.ts";
    const std::vector<uint8_t> bytes = writeAll(packageTs, interleave(src.video(), src.aac()));
    writeFile(path, bytes);
    const std::vector<std::string> streams = probeStreams(path);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0], "video h264 100");
    EXPECT_EQ(streams[1].rfind("audio aac ", 0), 0u) << streams[1];
    const std::vector<double> times = probePacketTimes(path, "v");
    ASSERT_EQ(times.size(), 100u);
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_NEAR(times[i] - times[i - 1], 0.04, 0.0005);
    std::string messages;
    EXPECT_TRUE(decodesCleanly(path, &messages)) << messages;

    // A packet analyser verifies every table's CRC and names the streams.
    auto sections = [&](const std::string& file) {
        CommandResult r = run("tshark -o mpeg_sect.verify_crc:TRUE -r '" + file +
                              "' -T fields -E separator=, -e mpeg_sect.tid -e mpeg_sect.crc.status "
                              "-e mpeg_pmt.stream.type 2>/dev/null");
        return r.out;
    };
    // Each stream counts its own frames towards the tables, so the two round-ups are added: 100
    // video frames give 10 sets, and 41 audio frames would give 5.
    const size_t tables = (100 + 9) / 10 + (src.aac().size() + 9) / 10;
    const std::string good = sections(path);
    std::istringstream in(good);
    std::string line;
    size_t pat = 0, pmt = 0;
    while (std::getline(in, line)) {
        if (line.rfind("0x00,1", 0) == 0)
            ++pat;
        if (line.rfind("0x02,1,", 0) == 0) {
            ++pmt;
            // Until the first audio frame arrives the PMT may list video alone; afterwards it
            // lists both.
            EXPECT_TRUE(line == "0x02,1,0x1b,0x0f" || line == "0x02,1,0x1b") << line;
        }
    }
    EXPECT_EQ(pat, tables) << good;
    EXPECT_EQ(pmt, tables);
    EXPECT_NE(good.find("0x02,1,0x1b,0x0f"), std::string::npos);

    std::vector<uint8_t> spoilt = bytes;
    for (size_t at = 0; at + 188 <= spoilt.size(); at += 188)
        if (pidOf(&spoilt[at]) == 0x10) {
            // The 12-bit section length sits in the second and third bytes of the section, which
            // begins at packet offset 5. It counts the bytes after itself, the CRC included, so
            // the last CRC byte is at 5 + 3 + length - 1.
            const uint32_t sectionLength = (uint32_t(spoilt[at + 6] & 0x0F) << 8) | spoilt[at + 7];
            spoilt[at + 5 + 3 + sectionLength - 1] ^= 0xFF; // last CRC byte
        }
    const std::string bad = src.dir() + "/spoilt.ts";
    writeFile(bad, spoilt);
    const std::string checked = sections(bad);
    // Proves that the analyser really checks the CRC: with the byte flipped no PMT may still count
    // as good.
    EXPECT_EQ(checked.find("0x02,1"), std::string::npos);
    EXPECT_NE(checked.find("0x02,0"), std::string::npos);
}
