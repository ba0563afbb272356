/*
 * Packs H.264 and audio frames with the three program stream flavours and checks the bytes that
 * come out. Small builders make the input records, pack feeds one frame to a writer and returns
 * just that frame's output, and a minimal parser picks the packets and clocks out of it. A writer
 * keeps its clocks and its started state between calls, so the order of pack calls within a test
 * matters. The last test writes whole files and lets an outside reader judge them.
 */
#include <gtest/gtest.h>

#include "StreamPackage/PsPacket.h"
#include "StreamPackage/QzpsDescriptor.h"
#include "WriterTestKit.h"

using namespace Orvex::StreamPackage;
using namespace WriterTest;

namespace {

// Reads a 33-bit PES time stamp spread over five bytes as 3, 8, 7, 8 and 7 bits; the shifts drop
// the marker bits in between. Last three bytes of 0x03, 0xF0, 0xE1 give 32768 + 30720 + 112 =
// 63600.
uint64_t timeStampAt(const uint8_t* p)
{
    return uint64_t((p[0] >> 1) & 7) << 30 | uint64_t(p[1]) << 22 | uint64_t(p[2] >> 1) << 15 | uint64_t(p[3]) << 7 |
           uint64_t(p[4] >> 1);
}

// Takes a pointer to the pack start code, so the clock begins at byte 4. Bit 2 of bytes 4, 6 and 8
// is a marker and is skipped, and the 9-bit extension is not read. For 3600, byte 7 is 112 and the
// top of byte 8 is 16: 112 * 32 + 16.
uint64_t scrAt(const uint8_t* p)
{
    return uint64_t((p[4] >> 3) & 7) << 30 | uint64_t(p[4] & 3) << 28 | uint64_t(p[5]) << 20 |
           uint64_t(p[6] >> 3) << 15 | uint64_t(p[6] & 3) << 13 | uint64_t(p[7]) << 5 | uint64_t(p[8] >> 3);
}

// One PES packet: at is the offset of its start code, and length counts the bytes after the
// six-byte prefix. In flags, 0xC0 means both PTS and DTS, 0x80 PTS alone and 0 neither.
struct Pes
{
    size_t at;
    uint8_t id;
    uint32_t length;
    uint8_t flags;
    uint8_t headerLength;
};

// PES packets found by walking the stream's own structure.
std::vector<Pes> pesPackets(const std::vector<uint8_t>& b)
{
    std::vector<Pes> out;
    size_t i = 0;
    while (i + 6 <= b.size()) {
        if (!(b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1)) {
            ++i;
            continue;
        }
        const uint8_t code = b[i + 3];
        if (code == 0xBA) {
            // 14 bytes is a pack header without stuffing.
            i += 14;
        } else if (code == 0xBB || code == 0xBC) {
            i += 6 + be16(&b[i + 4]);
        } else if (code == 0xE0 || code == 0xC0) {
            Pes p{i, code, be16(&b[i + 4]), b[i + 7], b[i + 8]};
            out.push_back(p);
            // Jumping over the payload keeps start codes inside the H.264 data from being taken
            // for stream structure.
            i += 6 + p.length;
        } else {
            ++i;
        }
    }
    return out;
}

// An H.264 key frame: SPS, PPS and an IDR slice, each behind a four-byte start code.
std::vector<uint8_t> keyFrame(size_t sliceBytes = 200)
{
    // The bytes ahead of the slice filler add up to 24: 11 for the SPS, 8 for the PPS and 5 for
    // the slice start.
    std::vector<uint8_t> f = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
    f.insert(f.end(), {0, 0, 0, 1, 0x65});
    // The filler runs from 0x11 to 0xD8 and never holds a zero, so it cannot form a start code.
    for (size_t i = 0; i < sliceBytes; ++i)
        f.push_back(uint8_t(0x11 + i % 200));
    return f;
}

// Clears the file first, so the result holds this frame's bytes alone. The return code is not
// passed on; a dropped frame shows up as an empty vector.
std::vector<uint8_t> pack(CPackage& w, MemoryFile& file, const PackageFrameInfo& r)
{
    file.bytes.clear();
    file.position = 0;
    w.inputFrame(&r, nullptr);
    return file.bytes;
}

// The record is built from a pointer into d, so the vector must outlive its use. Callers pass
// subType 0 for key frames and 1 for the others.
PackageFrameInfo video(const std::vector<uint8_t>& d, int subType, int rate = 25)
{
    PackageFrameInfo r = record(d.data(), int(d.size()), frameVideo, subType, 2);
    r.frameRate = rate;
    r.width = 320;
    r.height = 240;
    return r;
}

} // namespace

// Times run at 90 kHz, so one frame at 25 per second is 3600 ticks. The first frame has SCR 3600,
// PTS 3600 + 60000 and DTS 3600 + 50000; the second moves SCR and PTS on by 3600.
TEST(PsWriter, StandardClocksStartAtTheirOffsets)
{
    MemoryFile file;
    auto w = makeWriter(packagePs, file);
    const std::vector<uint8_t> key = keyFrame();
    std::vector<uint8_t> out = pack(*w, file, video(key, 0));
    ASSERT_GE(out.size(), 14u);
    EXPECT_EQ(scrAt(out.data()), 3600u);
    std::vector<Pes> pes = pesPackets(out);
    // One packet each for the SPS, the PPS and the slice. Only the first carries a DTS, yet all
    // three share one PTS.
    ASSERT_EQ(pes.size(), 3u);
    EXPECT_EQ(pes[0].flags, 0xC0);
    EXPECT_EQ(timeStampAt(&out[pes[0].at + 9]), 63600u);
    EXPECT_EQ(timeStampAt(&out[pes[0].at + 14]), 53600u);
    for (size_t i = 1; i < pes.size(); ++i) {
        EXPECT_EQ(pes[i].flags, 0x80);
        EXPECT_EQ(timeStampAt(&out[pes[i].at + 9]), 63600u);
    }

    const std::vector<uint8_t> p = {0, 0, 0, 1, 0x41, 0x9A, 0x22, 0x33};
    out = pack(*w, file, video(p, 1));
    pes = pesPackets(out);
    ASSERT_EQ(pes.size(), 1u);
    EXPECT_EQ(pes[0].flags, 0x80);
    EXPECT_EQ(timeStampAt(&out[pes[0].at + 9]), 67200u);
    EXPECT_EQ(scrAt(out.data()), 7200u);
}

TEST(PsWriter, FramesBeforeTheFirstKeyFrameOrAudioAreDropped)
{
    for (int type : {packagePs, packageQzps, packageZoviri}) {
        SCOPED_TRACE(type);
        MemoryFile file;
        auto w = makeWriter(type, file);
        const std::vector<uint8_t> p = {0, 0, 0, 1, 0x41, 0x9A, 0x22, 0x33};
        const PackageFrameInfo early = video(p, 1);
        EXPECT_EQ(w->inputFrame(&early, nullptr), packageOk);
        EXPECT_TRUE(file.bytes.empty());
        const std::vector<uint8_t> mp2(400, 0x55);
        PackageFrameInfo a = record(mp2.data(), int(mp2.size()), frameAudio, 0, 31);
        a.samplesPerSecond = 48000;
        a.bitsPerSample = 16;
        a.channels = 1;
        // Audio opens the stream, after which the same non-key frame that was dropped above is
        // accepted.
        EXPECT_FALSE(pack(*w, file, a).empty());
        EXPECT_FALSE(pack(*w, file, video(p, 1)).empty());
    }
}

TEST(PsWriter, KeyFramePesPacketsPerFlavour)
{
    const struct
    {
        int type;
        size_t videoPes;
    } cases[] = {{packagePs, 3}, {packageQzps, 3}, {packageZoviri, 1}};
    const std::vector<uint8_t> key = keyFrame();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        MemoryFile file;
        auto w = makeWriter(c.type, file);
        const std::vector<uint8_t> out = pack(*w, file, video(key, 0));
        size_t n = 0;
        size_t payload = 0;
        for (const Pes& p : pesPackets(out))
            if (p.id == 0xE0) {
                ++n;
                // The PES length also covers two flag bytes, the header length byte and the
                // optional header, which all come off to leave the payload.
                payload += p.length - 3 - p.headerLength;
            }
        EXPECT_EQ(n, c.videoPes);
        EXPECT_EQ(payload, key.size());
        EXPECT_EQ(out[11], c.type == packageZoviri ? 0x5F : 0x60); // mux rate
    }
}

TEST(PsWriter, ZoviriCutsLargeFramesIntoPiecesWithoutTimeStamps)
{
    MemoryFile file;
    auto w = makeWriter(packageZoviri, file);
    std::vector<uint8_t> key = keyFrame(100000 - 24);
    ASSERT_EQ(key.size(), 100000u);
    const std::vector<uint8_t> out = pack(*w, file, video(key, 0));
    const std::vector<Pes> pes = pesPackets(out);
    ASSERT_EQ(pes.size(), 2u);
    // The extra 8 is three fixed header bytes plus a five-byte PTS. 100000 bytes split into 61440
    // and 38560.
    EXPECT_EQ(pes[0].length, 61440u + 8);
    EXPECT_EQ(pes[0].flags, 0x80);
    EXPECT_EQ(pes[1].length, 38560u + 8);
    EXPECT_EQ(pes[1].flags, 0x00);
    // The second piece has no time stamp flag but still holds five header bytes, so the payload
    // offset is the same in both pieces.
    EXPECT_EQ(pes[1].headerLength, 5);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + long(pes[1].at + 9), out.begin() + long(pes[1].at + 14)),
              (std::vector<uint8_t>{0x21, 0x00, 0x01, 0x00, 0x01}));
    // Pack header, system header and stream map come before the first piece.
    EXPECT_EQ(be32(&out[0]), 0x1BAu);
    EXPECT_EQ(be32(&out[14]), 0x1BBu);
    EXPECT_EQ(be32(&out[32]), 0x1BCu);
    // 14 bytes of pack header, 18 of system header and 36 of stream map.
    EXPECT_EQ(pes[0].at, 68u);
}

TEST(PsWriter, LongNalUnitsAreCutSoNoPesLengthWraps)
{
    // A 100,000-byte slice followed by another NAL unit: its PES length would pass 65,535.
    std::vector<uint8_t> frame = keyFrame(100000);
    // The extra unit makes the long slice one that is not last in the frame, so its end is found
    // from the next start code.
    frame.insert(frame.end(), {0, 0, 0, 1, 0x06, 0x05, 0x01, 0x80});
    for (int type : {packagePs, packageQzps}) {
        SCOPED_TRACE(type);
        MemoryFile file;
        auto w = makeWriter(type, file);
        const std::vector<uint8_t> out = pack(*w, file, video(frame, 0));
        size_t payload = 0;
        for (const Pes& p : pesPackets(out)) {
            // 61440 is the payload limit, with 19 bytes left for header fields, well below what
            // the 16-bit length can hold.
            EXPECT_LE(p.length, 61440u + 19);
            payload += p.length - 3 - p.headerLength;
        }
        // The sum proves that cutting neither loses nor repeats bytes.
        EXPECT_EQ(payload, frame.size());
    }
}

TEST(PsWriter, AudioCodecsPerFlavour)
{
    const std::vector<uint8_t> aac(300, 0x21);
    PackageFrameInfo a = record(aac.data(), int(aac.size()), frameAudio, 0, 26);
    a.samplesPerSecond = 48000;
    a.bitsPerSample = 16;
    a.channels = 2;
    {
        MemoryFile file;
        auto w = makeWriter(packagePs, file);
        // The standard flavour reports success for codec 26 but writes nothing, so the return code
        // alone does not show that a frame was stored.
        EXPECT_EQ(w->inputFrame(&a, nullptr), packageOk);
        EXPECT_TRUE(file.bytes.empty());
    }
    MemoryFile file;
    auto w = makeWriter(packageQzps, file);
    const std::vector<uint8_t> out = pack(*w, file, a);
    const size_t map = findBytes(out, {0, 0, 1, 0xBC});
    ASSERT_NE(map, std::string::npos);
    // Two entries of 24 bytes: type, id and descriptor length take 4, the descriptor 20. The video
    // entry comes first even though only audio was given.
    EXPECT_EQ(be16(&out[map + 10]), 48u);
    // Second entry: the audio one.
    const uint8_t* e = &out[map + 12 + 24];
    EXPECT_EQ(e[0], 0x0F);
    EXPECT_EQ(e[1], 0xC0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e + 4), 4), "QZES");
    EXPECT_EQ(be16(e + 10), 26u);
    // Numeric fields are stored with kQzpsDescriptorOffset added, so a reader has to subtract it.
    // The codec number above is stored as it is.
    EXPECT_EQ(be32(e + 12), 48000u + kQzpsDescriptorOffset);
    EXPECT_EQ(be16(e + 16), 16u + kQzpsDescriptorOffset);
    EXPECT_EQ(be16(e + 18), 2u + kQzpsDescriptorOffset);
}

TEST(PsWriter, QzpsVideoDescriptorCarriesPictureAndRate)
{
    MemoryFile file;
    auto w = makeWriter(packageQzps, file);
    const std::vector<uint8_t> key = keyFrame();
    const std::vector<uint8_t> out = pack(*w, file, video(key, 0));
    const size_t map = findBytes(out, {0, 0, 1, 0xBC});
    ASSERT_NE(map, std::string::npos);
    // The map length counts what follows it: 6 bytes of flags and lengths, one 24-byte entry and a
    // 4-byte checksum.
    EXPECT_EQ(be16(&out[map + 4]), 34u);
    const uint8_t* e = &out[map + 12];
    EXPECT_EQ(e[0], 0x1B);
    EXPECT_EQ(e[1], 0xE0);
    EXPECT_EQ(be16(e + 2), 20u);
    const uint8_t* d = e + 4;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), 4), "QZES");
    EXPECT_EQ(be16(d + 6), 2u);
    EXPECT_EQ(be16(d + 8), 320u + kQzpsDescriptorOffset);
    EXPECT_EQ(be16(d + 10), 240u + kQzpsDescriptorOffset);
    // The default rate of 25 appears as 250 over 10.
    EXPECT_EQ(be16(d + 12), 250u);
    EXPECT_EQ(be16(d + 14), 10u);
}

TEST(PsWriter, ToPacketFillsThePacketAndKeepsItsSize)
{
    MemoryFile file;
    auto w = makeWriter(packagePs, file);
    Orvex::Memory::CPacket packet(65536, 0);
    ASSERT_TRUE(packet.valid());
    const std::vector<uint8_t> key = keyFrame();
    PackageFrameInfo r = video(key, 0);
    EXPECT_EQ(w->inputFrameToPacket(&r, packet), packageOk);
    ASSERT_GT(packet.size(), key.size());
    EXPECT_EQ(be32(packet.getBuffer()), 0x1BAu);
    // A packet too small for the frame gets nothing rather than an overrun.
    Orvex::Memory::CPacket small(64, 0);
    // Success is returned here too, so a caller has to look at the packet size to learn that the
    // frame did not fit.
    EXPECT_EQ(w->inputFrameToPacket(&r, small), packageOk);
    EXPECT_EQ(small.size(), 0u);
}

TEST(PsWriter, OutsideReaderSeesCodecsCountsAndTimes)
{
    const Sources& src = Sources::get();
    const struct
    {
        int type;
        const std::vector<Frame>* audio;
        const char* audioCodec;
    } cases[] = {
        {packagePs, &src.mp2(), "mp2"},
        {packageQzps, &src.aac(), "aac"},
        {packageZoviri, &src.mp2(), "mp2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string path = src.dir() + "/out" + std::to_string(c.type) + ".mpg";
        writeFile(path, writeAll(c.type, interleave(src.video(), *c.audio)));
        const std::vector<std::string> streams = probeStreams(path);
        ASSERT_EQ(streams.size(), 2u);
        EXPECT_EQ(streams[0], "video h264 100");
        // rfind with position 0 is a prefix test: the audio codec must match, while the packet
        // count after it is left open.
        EXPECT_EQ(streams[1].rfind(std::string("audio ") + c.audioCodec + " ", 0), 0u) << streams[1];
        const std::vector<double> times = probePacketTimes(path, "v");
        ASSERT_EQ(times.size(), 100u);
        // 0.04 seconds is one frame at 25 per second, or 3600 ticks. Comparing neighbours leaves
        // the starting offset out of the check.
        for (size_t i = 1; i < times.size(); ++i)
            EXPECT_NEAR(times[i] - times[i - 1], 0.04, 0.0005);
        std::string messages;
        EXPECT_TRUE(decodesCleanly(path, &messages)) << messages;
    }
}
