/*
 * Checks the program stream layouts on two levels. The packaging tests call one packager directly
 * and read its bytes back: pack header, map, system header, then the PES packets that pesPackets
 * finds and the clocks that scr and stamp decode. The conversion test sends a generated recording
 * through the stream manager, gathers the output with collect and lets ffprobe count the frames.
 * The packagers take the output room in the length argument and return the bytes written there, so
 * it is set again before each call.
 */
#include "ConvTestUtil.h"
#include "StreamConvertor/ConvManager.h"
#include "StreamConvertor/ConvToPs.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Orvex::StreamConvertor;

namespace {

// Joins the 33 bits of a PTS or DTS from five bytes as 3 + 8 + 7 + 8 + 7, dropping the marker bits
// between the groups.
uint64_t stamp(const uint8_t* p)
{
    return (uint64_t((p[0] >> 1) & 7) << 30) | (uint64_t(p[1]) << 22) | (uint64_t(p[2] >> 1) << 15) | (uint64_t(p[3]) << 7)
        | (p[4] >> 1);
}

// Joins the 33-bit base as 3 + 2 + 8 + 5 + 2 + 8 + 5 bits around the marker bits. The 9-bit
// extension is left out, so results are in 90 kHz units and compare directly with stamp.
uint64_t scr(const uint8_t* p) // the 6 SCR bytes after 00 00 01 BA
{
    return (uint64_t((p[0] >> 3) & 7) << 30) | (uint64_t(p[0] & 3) << 28) | (uint64_t(p[1]) << 20)
        | (uint64_t(p[2] >> 3) << 15) | (uint64_t(p[2] & 3) << 13) | (uint64_t(p[3]) << 5) | (p[4] >> 3);
}

// Start offsets of every PES packet (00 00 01 E0/C0) in a program stream.
std::vector<size_t> pesPackets(const std::vector<uint8_t>& ps, size_t n)
{
    std::vector<size_t> out;
    size_t i = 0;
    while (i + 6 <= n) {
        if (ps[i] == 0 && ps[i + 1] == 0 && ps[i + 2] == 1) {
            const uint8_t id = ps[i + 3];
            if (id == 0xBA) {
                // A pack header has no length field: it is 14 bytes plus the stuffing count in the
                // low three bits of its last byte.
                i += (ps[i + 13] & 7) + 14;
                continue;
            }
            const size_t len = (size_t(ps[i + 4]) << 8) | ps[i + 5];
            if (id == 0xE0 || id == 0xC0)
                out.push_back(i);
            // Jumping by the packet's own length matters because video payloads contain 00 00 01
            // themselves; a plain search for start codes would look inside them.
            i += 6 + len;
            continue;
        }
        ++i;
    }
    return out;
}

// An SPS, a PPS and an IDR slice, each behind a four-byte start code, 1020 bytes in all. The 0x11
// filler has no zero bytes, so it can't form another start code.
const std::vector<uint8_t> kKeyFrame = [] {
    std::vector<uint8_t> f = {0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x68, 4, 5, 0, 0, 0, 1, 0x65};
    f.resize(f.size() + 1000, 0x11);
    return f;
}();

} // namespace

TEST(PsPackaging, StandardKeyFrameLayoutAndClocks)
{
    CStdPSPackaging p;
    std::vector<uint8_t> out(1 << 20);
    int n = int(out.size());
    ASSERT_EQ(p.packKeyFrame(kKeyFrame.data(), int(kKeyFrame.size()), out.data(), &n, 25, 352, 288, 2), 0);
    // One frame at 25 frames per second lasts 90000 / 25 = 3600 ticks. The clock and the DTS stand
    // at 3600, and the PTS is one frame later at 7200.
    EXPECT_EQ(scr(out.data() + 4), 3600u);
    EXPECT_EQ(out[14 + 3], 0xBC); // stream map
    EXPECT_EQ(out[14 + 36 + 3], 0xBB); // system header
    auto pes = pesPackets(out, size_t(n));
    ASSERT_EQ(pes.size(), 3u); // one per NAL unit
    // 0xC0 announces both stamps, PTS at offset 9 and DTS five bytes on at 14; the 0x80 on the
    // second packet announces a PTS alone.
    EXPECT_EQ(out[pes[0] + 7], 0xC0);
    EXPECT_EQ(stamp(out.data() + pes[0] + 9), 7200u);
    EXPECT_EQ(stamp(out.data() + pes[0] + 14), 3600u);
    EXPECT_EQ(out[pes[1] + 7], 0x80);
    int m = 16;
    EXPECT_EQ(p.packFrame(kKeyFrame.data(), int(kKeyFrame.size()), out.data(), &m), -1); // no room: refused
    m = int(out.size());
    EXPECT_EQ(p.packFrame(kKeyFrame.data(), 0, out.data(), &m), -1);
}

TEST(PsPackaging, ZezaPacketsAreWholeWords)
{
    CGDPSPackaging p;
    std::vector<uint8_t> frame = kKeyFrame;
    frame.resize(200000, 0x22); // the slice runs past one 61440-byte piece
    std::vector<uint8_t> out(1 << 20);
    int n = int(out.size());
    ASSERT_EQ(p.packKeyFrame(frame.data(), int(frame.size()), out.data(), &n, 25, 352, 288, 2), 0);
    auto pes = pesPackets(out, size_t(n));
    // The slice is about 199985 bytes, which needs four pieces of up to 61440; with the SPS and
    // PPS packets that makes six.
    ASSERT_GE(pes.size(), 6u);
    for (size_t k = 0; k < pes.size(); ++k) {
        // The length field does not count the six bytes before its end, so they are added to get
        // the whole packet, which must be a multiple of 4.
        const size_t size = 6 + ((size_t(out[pes[k] + 4]) << 8) | out[pes[k] + 5]);
        EXPECT_EQ(size % 4, 0u) << k;
        EXPECT_EQ(out[pes[k] + 7], k == 0 ? 0x80 : 0x00) << k;
    }
}

TEST(PsPackaging, ZoviriCutsIntoPiecesAndPassesLawAudio)
{
    CGAYSPackaging p;
    // No start code appears in this frame, so the cuts follow from size alone: 61440 + 61440 +
    // 7120 = 130000.
    std::vector<uint8_t> frame(130000, 0x33);
    std::vector<uint8_t> out(1 << 20);
    int n = int(out.size());
    ASSERT_EQ(p.packKeyFrame(frame.data(), int(frame.size()), out.data(), &n, 25, 352, 288, 2), 0);
    auto pes = pesPackets(out, size_t(n));
    ASSERT_EQ(pes.size(), 3u);
    const size_t sizes[3] = {61440, 61440, 7120};
    // Eight header bytes follow the length field in every piece, even in the second, whose flags
    // announce no stamp.
    for (size_t k = 0; k < 3; ++k)
        EXPECT_EQ(((size_t(out[pes[k] + 4]) << 8) | out[pes[k] + 5]) - 8, sizes[k]);
    EXPECT_EQ(out[pes[0] + 7], 0x80);
    EXPECT_EQ(out[pes[1] + 7], 0x00);

    ConvFrameInfo audio{};
    audio.kind = convAudio;
    audio.encodeType = kAudioG711U;
    audio.sampleRate = 8000;
    audio.bitsPerSample = 16;
    audio.channels = 1;
    std::vector<uint8_t> law(320, 0x7F);
    n = int(out.size());
    ASSERT_EQ(p.packAudio(law.data(), 320, out.data(), &n, 0, audio), 0);
    // Pack header 14, system header 18, map 36, PES header 14, then the 320 law bytes: 402 in all.
    // The map follows the system header here, the reverse of the standard layout.
    ASSERT_EQ(n, 14 + 18 + 36 + 14 + 320);
    EXPECT_EQ(out[14 + 18 + 28], 0x90); // audio stream type in the map
    EXPECT_EQ(std::memcmp(out.data() + n - 320, law.data(), 320), 0);
    audio.encodeType = kAudioAac;
    n = int(out.size());
    // An audio type this layout does not carry is skipped, not failed: the result is 0 with no
    // bytes, so callers must look at the length too.
    EXPECT_EQ(p.packAudio(law.data(), 320, out.data(), &n, 0, audio), 0);
    EXPECT_EQ(n, 0);
}

namespace {
// The owner is the vector given to openToStream, which must stay alive until the context is
// destroyed. The bytes are copied in call order.
void collect(const void* data, int length, void* owner)
{
    auto* out = static_cast<std::vector<uint8_t>*>(owner);
    out->insert(out->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
}
} // namespace

// Whole recordings through the three layouts, read by ffprobe.
TEST(PsConversion, RecordingsReadBack)
{
    const std::string dir = convtest::tempDir();
    // Fifty frames without B-frames, with a key frame at least every ten; the frame count is
    // checked again at the end.
    convtest::run("ffmpeg -v error -y -f lavfi -i testsrc=size=352x288:rate=25 -frames:v 50 -c:v libx264 -preset ultrafast "
                  "-bf 0 -g 10 -x264-params aud=1 -pix_fmt yuv420p -f h264 '" + dir + "/a.h264'");
    convtest::run("python3 '" QZAVGEN "' '" + dir + "/rec.dav' --h264 '" + dir
                  + "/a.h264' --audio-every 1 --width 352 --height 288");
    const auto recording = convtest::readFile(dir + "/rec.dav");
    ASSERT_FALSE(recording.empty());
    struct Case { int type; const char* audio; };
    auto* m = CStreamConvManager::instance();
    // The outside reader names G.711 in a program stream only for a layout it knows, so for the two
    // G.711 layouts it is enough that it finds the audio stream.
    for (const Case c : {Case{1, "codec_name=mp2"}, Case{4, "codec_type=audio"}, Case{5, "codec_type=audio"}}) {
        SCOPED_TRACE(c.type);
        std::vector<uint8_t> ps;
        ConvContext* ctx = nullptr;
        ASSERT_EQ(m->openToStream(0, c.type, &collect, &ps, &ctx), 0);
        // Blocks of 5000 bytes ignore frame borders, so the manager has to piece frames together
        // across calls. The last block is whatever remains.
        for (size_t pos = 0; pos < recording.size(); pos += 5000)
            ASSERT_EQ(m->inputData(ctx, recording.data() + pos, int(std::min<size_t>(5000, recording.size() - pos))), 0);
        // The output is used only after finish, so that a last frame still waiting in the context
        // is not missing from the count of 50.
        m->finish(ctx);
        m->destroyContext(ctx);
        const std::string out = dir + "/t" + std::to_string(c.type) + ".mpg";
        convtest::writeFile(out, ps.data(), ps.size());
        const std::string probe = convtest::run("ffprobe -v error -count_frames -show_streams '" + out + "'");
        EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
        EXPECT_NE(probe.find(c.audio), std::string::npos) << probe;
        EXPECT_NE(probe.find("nb_read_frames=50"), std::string::npos) << probe;
    }
    convtest::run("rm -rf '" + dir + "'");
}
