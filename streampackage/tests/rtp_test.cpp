/*
 * Drives the RTP writer with synthetic and sample frames and takes its output apart again to check
 * it. The fixture keeps the output as separate pieces, one for each unit, and units() turns them
 * into header fields and payload. A unit is a two-byte big-endian length, a 12-byte RTP header and
 * the payload, with optional custom bytes in front of it all. Options set through
 * IRtpPackageOptions have to be in place before the frames they should affect. The last test
 * passes the stream through outside tools, so it needs python3 and tshark on the machine.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "StreamPackage/RtpPacket.h"
#include "StreamPackage/StreamPackage.h"
#include "WriterTestKit.h"

using namespace Orvex::StreamPackage;
using namespace WriterTest;

namespace {

struct Rtp
{
    uint32_t unitLength;
    uint16_t sequence;
    bool marker;
    uint8_t payloadType;
    uint32_t timeStamp;
    std::vector<uint8_t> payload;
};

std::vector<Rtp> units(const MemoryFile& file, size_t custom = 0)
{
    // Offsets count from the length field, so the RTP header starts at p + 2: p[3] holds the
    // marker bit and the payload type, the sequence number is at p + 4, the time stamp at p + 6
    // and the payload at p + 14. The custom argument must equal the number of prefix bytes in use,
    // or every one of these fields is read from the wrong place.
    std::vector<Rtp> out;
    for (const auto& u : file.pieces) {
        const uint8_t* p = u.data() + custom;
        Rtp r;
        r.unitLength = uint32_t(u.size());
        r.sequence = uint16_t(be16(p + 4));
        r.marker = (p[3] & 0x80) != 0;
        r.payloadType = p[3] & 0x7F;
        r.timeStamp = be32(p + 6);
        r.payload.assign(p + 2 + 12, u.data() + u.size());
        out.push_back(r);
    }
    return out;
}

struct RtpFixture : ::testing::Test
{
    RtpFixture()
    {
        // Without this the output could not be told apart unit by unit; units() and several tests
        // read file.pieces directly.
        file.keepPieces = true;
        writer = makeWriter(packageRtp, file);
        // A second view of the object that writer owns, so it must not be deleted and is good only
        // as long as writer lives.
        options = dynamic_cast<IRtpPackageOptions*>(writer.get());
    }
    void feed(const std::vector<uint8_t>& d, int kind, int subType, int encodeType, uint32_t timeStamp = 0)
    {
        PackageFrameInfo r = record(d.data(), int(d.size()), kind, subType, encodeType);
        // Set after record() so that the caller's time stamp is the one the writer sees; tests
        // that don't care about time pass 0.
        r.timeStamp = timeStamp;
        result = writer->inputFrame(&r, nullptr);
    }
    // Declared before writer and therefore destroyed after it, so the place the output goes to
    // outlives the writer.
    MemoryFile file;
    std::unique_ptr<CPackage> writer;
    IRtpPackageOptions* options;
    int result = -1;
};

std::vector<uint8_t> nal(uint8_t header, size_t n)
{
    // n counts the header byte but not the four-byte start code, so nal(0x41, 3000) is 3004 bytes
    // long. The filler steps by 7 modulo 256 and never has two zero bytes in a row, which keeps
    // false start codes out of the body.
    std::vector<uint8_t> v = {0, 0, 0, 1, header};
    for (size_t i = 1; i < n; ++i)
        v.push_back(uint8_t(i * 7));
    return v;
}

// NAL units of an Annex B frame (three- and four-byte start codes).
std::vector<std::vector<uint8_t>> nalUnits(const std::vector<uint8_t>& f)
{
    std::vector<size_t> starts, bodies;
    for (size_t i = 0; i + 3 <= f.size(); ++i)
        if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1) {
            // A zero just before 00 00 01 belongs to the start code, so the unit before it ends
            // one byte earlier. For 00 00 00 01 at index 20 the match is at 21, the start is 20
            // and the body begins at 24.
            starts.push_back(i > 0 && f[i - 1] == 0 ? i - 1 : i);
            bodies.push_back(i + 3);
            // Together with the loop's own step this moves past the three code bytes.
            i += 2;
        }
    std::vector<std::vector<uint8_t>> out;
    for (size_t k = 0; k < bodies.size(); ++k) {
        // A unit runs up to the next start code, and the last one up to the end of the frame.
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : f.size();
        out.emplace_back(f.begin() + long(bodies[k]), f.begin() + long(end));
    }
    return out;
}

std::vector<uint8_t> fromHex(std::string s)
{
    std::vector<uint8_t> out;
    // Separators between the digits are dropped first, so both "5c81" and "5c:81" give two bytes;
    // a digit left without a partner is ignored.
    std::string clean;
    for (char c : s)
        if (isxdigit(static_cast<unsigned char>(c)))
            clean += c;
    for (size_t i = 0; i + 1 < clean.size(); i += 2)
        out.push_back(uint8_t(std::stoul(clean.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace

TEST_F(RtpFixture, LargeNalUnitGoesOutAsFuAFragments)
{
    const std::vector<uint8_t> frame = nal(0x41, 3000);
    feed(frame, frameVideo, 1, 2);
    EXPECT_EQ(result, packageOk);
    const std::vector<Rtp> u = units(file);
    // The header byte 0x41 is not sent as such, which leaves 2999 bytes. A 1000-byte unit holds 2
    // length, 12 header and 2 fragment bytes plus 984 of data, so the pieces are 984, 984, 984 and
    // 47.
    ASSERT_EQ(u.size(), 4u);
    std::vector<uint8_t> joined = {0x41};
    for (size_t i = 0; i < u.size(); ++i) {
        EXPECT_EQ(u[i].sequence, i + 1);
        EXPECT_EQ(u[i].marker, i == 3);
        EXPECT_LE(u[i].unitLength, 1000u);
        ASSERT_GE(u[i].payload.size(), 2u);
        // The first byte keeps the top three bits of the NAL header and takes type 28, here 0x5C.
        // The second carries the original type 1 with the start bit 0x80 on the first piece and
        // the end bit 0x40 on the last.
        EXPECT_EQ(u[i].payload[0], (0x41 & 0xE0) | 28);
        EXPECT_EQ(u[i].payload[1], 0x01 | (i == 0 ? 0x80 : 0) | (i == 3 ? 0x40 : 0));
        EXPECT_LE(u[i].payload.size() - 2, 984u);
        joined.insert(joined.end(), u[i].payload.begin() + 2, u[i].payload.end());
    }
    EXPECT_EQ(u[0].payload.size() - 2, 984u);
    EXPECT_EQ(joined, std::vector<uint8_t>(frame.begin() + 4, frame.end()));
}

TEST_F(RtpFixture, SmallNalUnitsGoOneEachWithMarker)
{
    std::vector<uint8_t> frame = nal(0x67, 10);
    // A three-byte start code between two four-byte ones checks that the writer splits at both
    // kinds.
    const std::vector<uint8_t> pps = {0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
    frame.insert(frame.end(), pps.begin(), pps.end());
    const std::vector<uint8_t> idr = nal(0x65, 200);
    frame.insert(frame.end(), idr.begin(), idr.end());
    feed(frame, frameVideo, 0, 2);
    const std::vector<Rtp> u = units(file);
    ASSERT_EQ(u.size(), 3u);
    for (const Rtp& r : u)
        EXPECT_TRUE(r.marker);
    EXPECT_EQ(u[0].payload[0], 0x67);
    EXPECT_EQ(u[1].payload, std::vector<uint8_t>(pps.begin() + 3, pps.end()));
    EXPECT_EQ(u[2].payload.size(), 200u);
}

TEST_F(RtpFixture, TimeStampsLagOneFrame)
{
    options->setRtpOption(IRtpPackageOptions::optionAudioSample, 8000);
    const std::vector<uint8_t> pcm(320, 0x10);
    for (uint32_t t : {1000u, 1040u, 1080u})
        feed(pcm, frameAudio, 0, 16, t);
    // The input advances by 40 ms, which is 320 ticks at 8000 a second. The step shows up one
    // packet late: the second packet still carries 0 and the third is the first to carry 320.
    const std::vector<Rtp> u = units(file);
    ASSERT_EQ(u.size(), 3u);
    EXPECT_EQ(u[0].timeStamp, 0u);
    EXPECT_EQ(u[1].timeStamp, 0u);
    EXPECT_EQ(u[2].timeStamp, 320u);
    for (const Rtp& r : u)
        EXPECT_TRUE(r.marker);
}

TEST_F(RtpFixture, SequenceOptionNamesTheNextPacket)
{
    options->setRtpOption(IRtpPackageOptions::optionSequenceNumber, 100);
    // The value kept is the last number used, and it is raised before a packet goes out. Setting
    // 100 therefore reads back as 99 and the next packet bears 100.
    EXPECT_EQ(options->getRtpOption(IRtpPackageOptions::optionSequenceNumber), 99u);
    options->setRtpOption(IRtpPackageOptions::optionPayloadType, 96);
    feed(std::vector<uint8_t>(50, 1), frameAudio, 0, 16);
    const std::vector<Rtp> u = units(file);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].sequence, 100);
    EXPECT_EQ(u[0].payloadType, 96);
}

TEST_F(RtpFixture, CustomBytesPrefixEveryUnitWithinTheMaximum)
{
    const uint8_t custom[4] = {0x24, 0x00, 0xAB, 0xCD};
    ASSERT_TRUE(options->setCustomData(custom, 4));
    // After 4 custom, 2 length and 12 header bytes a 500-byte unit has 482 left, or 480 for a
    // fragment with its two extra bytes. The first frame then needs at least 7 units and the
    // second at least 5, hence more than 10 pieces.
    options->setRtpOption(IRtpPackageOptions::optionMaxPacketLength, 500);
    feed(nal(0x41, 3000), frameVideo, 1, 2);
    feed(std::vector<uint8_t>(2000, 3), frameVideo, 1, 1); // MPEG-4: plain chunks
    ASSERT_GT(file.pieces.size(), 10u);
    for (const auto& u : file.pieces) {
        EXPECT_LE(u.size(), 500u);
        EXPECT_EQ(std::vector<uint8_t>(u.begin(), u.begin() + 4), std::vector<uint8_t>(custom, custom + 4));
        // The length field counts neither the custom bytes nor itself, so it is 6 less than the
        // piece.
        EXPECT_EQ(be16(&u[4]), u.size() - 6);
    }
    // The custom length is one signed byte.
    const std::vector<uint8_t> tooLong(128, 1);
    EXPECT_FALSE(options->setCustomData(tooLong.data(), 128));
}

// The parameter record is read and written only when the caller's record is as long as ours; a
// shorter one (the 48-byte layout of 32-bit builds among them) is refused and left untouched.
TEST_F(RtpFixture, ParameterRecordOfTheRealSizeOnly)
{
    RtpPackageParam p;
    std::memset(&p, 0, sizeof p);
    p.size = sizeof p;
    p.maxPacketLength = 600;
    p.ssrc = 0x1234;
    p.payloadType = 96;
    ASSERT_EQ(setPackageParam(writer.get(), 0, &p, sizeof p), 0);
    RtpPackageParam got;
    std::memset(&got, 0, sizeof got);
    unsigned size = sizeof got;
    ASSERT_EQ(getPackageParam(writer.get(), 0, &got, &size), 0);
    EXPECT_EQ(size, sizeof(RtpPackageParam));
    EXPECT_EQ(got.size, sizeof(RtpPackageParam));
    EXPECT_EQ(got.maxPacketLength, 600u);
    EXPECT_EQ(got.ssrc, 0x1234u);
    EXPECT_EQ(got.payloadType, 96u);

    for (unsigned shortSize : {0u, 47u, 48u, unsigned(sizeof(RtpPackageParam) - 1)}) {
        SCOPED_TRACE(shortSize);
        // The fixed pattern makes a single byte written by a refused read visible.
        const std::vector<uint8_t> untouched(sizeof(RtpPackageParam), 0xA5);
        std::vector<uint8_t> record = untouched;
        unsigned n = shortSize;
        EXPECT_EQ(getPackageParam(writer.get(), 0, reinterpret_cast<RtpPackageParam*>(record.data()), &n), 3);
        EXPECT_EQ(n, shortSize);
        EXPECT_EQ(record, untouched);
        RtpPackageParam other = p;
        other.ssrc = 0x9999;
        EXPECT_EQ(setPackageParam(writer.get(), 0, &other, shortSize), 3);
    }
    size = sizeof got;
    ASSERT_EQ(getPackageParam(writer.get(), 0, &got, &size), 0);
    EXPECT_EQ(got.ssrc, 0x1234u); // the refused records changed nothing
}

TEST_F(RtpFixture, UnsupportedCodecIsRefused)
{
    feed(std::vector<uint8_t>(100, 1), frameVideo, 0, 9);
    EXPECT_EQ(result, packageBadFrame);
    EXPECT_TRUE(file.pieces.empty());
    EXPECT_EQ(writer->start(nullptr, nullptr), packageBadFrame);
}

TEST_F(RtpFixture, PacketAnalyserReadsTheStreamAndFuAReassemblesTheSource)
{
    const Sources& src = Sources::get();
    options->setRtpOption(IRtpPackageOptions::optionPayloadType, 96);
    std::vector<std::vector<uint8_t>> sourceNals;
    for (const Frame& f : src.video()) {
        PackageFrameInfo r = record(f);
        ASSERT_EQ(writer->inputFrame(&r, nullptr), packageOk);
        for (auto& n : nalUnits(f.data))
            sourceNals.push_back(n);
    }
    std::vector<uint8_t> stream;
    for (const auto& u : file.pieces)
        stream.insert(stream.end(), u.begin(), u.end());
    const std::string units = src.dir() + "/rtp.units", pcap = src.dir() + "/rtp.pcap";
    writeFile(units, stream);
    CommandResult wrap = run("python3 '" + checkerDir() + "/rtp_to_pcap.py' '" + units + "' 0 '" + pcap + "'");
    ASSERT_EQ(wrap.status, 0);
    CommandResult shark = run("tshark -r '" + pcap +
                              "' -d udp.port==5004,rtp -T fields -E separator=/t -e rtp.seq -e rtp.marker "
                              "-e rtp.p_type -e rtp.payload 2>/dev/null");
    ASSERT_EQ(shark.status, 0);
    std::istringstream in(shark.out);
    std::string line;
    std::vector<std::vector<uint8_t>> rebuilt;
    std::vector<uint8_t> pending;
    size_t packets = 0;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string seq, marker, type, payloadHex;
        std::getline(ls, seq, '\t');
        std::getline(ls, marker, '\t');
        std::getline(ls, type, '\t');
        std::getline(ls, payloadHex, '\t');
        ++packets;
        // Numbering starts at 1 and has no gaps, so the sequence number has to match the running
        // count of lines.
        EXPECT_EQ(std::stoul(seq), packets);
        EXPECT_EQ(type, "96");
        const std::vector<uint8_t> p = fromHex(payloadHex);
        ASSERT_FALSE(p.empty());
        // Both spellings of a set boolean field in the tool's output are accepted.
        const bool m = marker == "1" || marker == "True";
        if ((p[0] & 0x1F) == 28) {
            // The start bit opens a new unit, whose header byte is put together from the top bits
            // of the first byte and the type in the second: 0x7C and 0x85 give 0x65.
            if (p[1] & 0x80)
                pending.assign(1, uint8_t((p[0] & 0xE0) | (p[1] & 0x1F)));
            pending.insert(pending.end(), p.begin() + 2, p.end());
            if (p[1] & 0x40) {
                EXPECT_TRUE(m);
                rebuilt.push_back(pending);
            } else {
                EXPECT_FALSE(m);
            }
        } else {
            EXPECT_TRUE(m);
            rebuilt.push_back(p);
        }
    }
    EXPECT_EQ(packets, file.pieces.size());
    EXPECT_EQ(rebuilt.size(), sourceNals.size());
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print the whole video as bytes.
    EXPECT_TRUE(rebuilt == sourceNals);
}
