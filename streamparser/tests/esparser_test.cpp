// Elementary-stream parsers, on hand-made headers and on streams encoded by ffmpeg (checked
// against what ffprobe reports for the same files).
#include "StreamParser/ESParser.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>

using namespace Orvex::StreamParser;
using namespace sptest;

namespace {

// Builds headers bit by bit, highest bit first, as the video standards lay them out. Fields are
// appended with u() and ue(). Then either nal() closes them into a unit with a stop bit, or
// bytes() hands them out without one, which the MPEG-4 layer needs.
class BitWriter
{
public:
    // Writes the low n bits of v, the highest of them first; n may be up to 32, and 0 writes
    // nothing.
    void u(int n, uint32_t v)
    {
        for (int i = n - 1; i >= 0; --i)
            bit((v >> i) & 1);
    }
    // Exp-Golomb code: v + 1 in binary, led by as many zeros as it has digits behind its first
    // one. For v = 119, x is 120 or 1111000, so len is 6 and the code takes 6 + 7 = 13 bits. For v
    // = 0 it is a single 1 bit.
    void ue(uint32_t v)
    {
        uint32_t x = v + 1;
        int len = 0;
        while ((x >> len) > 1)
            ++len;
        u(len, 0);
        u(len + 1, x);
    }
    // NAL with start code, header byte and the bits (stop bit and padding added).
    Bytes nal(uint8_t header)
    {
        // The stop bit goes into the writer's own buffer, so a writer is good for one unit; a
        // second call would put another stop bit behind the first.
        bit(1);
        while (m_n % 8)
            bit(0);
        // The zero fill already supplies the three leading zeros of the four-byte start code, so
        // just the 1 and the header byte are set.
        Bytes out(5 + m_bytes.size(), 0);
        out[3] = 1;
        out[4] = header;
        std::copy(m_bytes.begin(), m_bytes.end(), out.begin() + 5);
        return out;
    }
    // The bits written so far, the last byte padded with zeros.
    const Bytes& bytes() const { return m_bytes; }

private:
    // A new zero byte is opened at each multiple of eight bits, so zero bits need no store of
    // their own. The eleventh bit (m_n is 10) opens none and uses the mask 0x80 >> 2 = 0x20.
    void bit(uint32_t b)
    {
        if (m_n % 8 == 0)
            m_bytes.push_back(0);
        if (b)
            m_bytes.back() |= static_cast<uint8_t>(0x80 >> (m_n % 8));
        ++m_n;
    }
    Bytes m_bytes;
    // Counts bits, not bytes; its remainder by 8 is the position in the last byte.
    int m_n = 0;
};

// Baseline SPS: size in macroblocks, optional field coding, poc type and timing.
Bytes h264Sps(int wMbs, int hMaps, bool frameMbsOnly, int pocType, int pocCycle, uint32_t units, uint32_t scale)
{
    BitWriter w;
    // Profile 66 has no chroma format or bit depth fields behind the set id. A high profile would
    // need them written there.
    w.u(8, 66);
    w.u(8, 0);
    w.u(8, 30);
    w.ue(0);
    w.ue(0); // log2_max_frame_num_minus4
    w.ue(static_cast<uint32_t>(pocType));
    // The picture order count type decides which fields follow. Type 0 has one more length, type 1
    // a flag, two offsets and a counted list of offsets, and type 2 nothing.
    if (pocType == 0)
        w.ue(0);
    else if (pocType == 1)
    {
        w.u(1, 0);
        w.ue(0);
        w.ue(0);
        // The count must match the number of offsets written by the loop, or all later fields are
        // read from the wrong bit.
        w.ue(static_cast<uint32_t>(pocCycle));
        for (int k = 0; k < pocCycle; ++k)
            w.ue(0);
    }
    w.ue(1);
    w.u(1, 0);
    // Sizes are stored less one: 80 macroblocks are written as 79 and mean 80 * 16 = 1280 pixels.
    w.ue(static_cast<uint32_t>(wMbs - 1));
    // With field coding a map unit covers two macroblock rows, so 18 units mean 18 * 2 * 16 = 576
    // lines; with frames only, 45 units mean 720.
    w.ue(static_cast<uint32_t>(hMaps - 1));
    w.u(1, frameMbsOnly);
    // The flag for macroblock-adaptive coding exists only in sets that allow fields.
    if (!frameMbsOnly)
        w.u(1, 0);
    w.u(1, 1);
    w.u(1, 0); // no cropping
    // The usability information is present only when a timing is asked for; units 0 leaves it out
    // entirely.
    w.u(1, units ? 1 : 0);
    if (units)
    {
        // Four absent optional parts (aspect ratio, overscan, signal type, chroma position) come
        // before the flag that announces the timing.
        w.u(1, 0);
        w.u(1, 0);
        w.u(1, 0);
        w.u(1, 0);
        w.u(1, 1);
        // H.264 counts field times, so the frame rate is scale / (2 * units): units 1 and scale 60
        // make 30 frames a second.
        w.u(32, units);
        w.u(32, scale);
        w.u(1, 1);
        w.u(1, 0);
        w.u(1, 0);
        w.u(1, 0);
        w.u(1, 0);
    }
    return w.nal(0x67);
}

Bytes h264Pps()
{
    BitWriter w;
    // Set id 0, referring to sequence set 0, matches the ids that h264Sps and h264Slice write.
    w.ue(0);
    w.ue(0);
    // Entropy coding flag, then the flag for extra picture order fields. As both are 0, slices
    // carry no further order count for the bottom field.
    w.u(1, 0);
    w.u(1, 0);
    w.ue(0);
    w.ue(0);
    w.ue(0);
    w.u(1, 0);
    w.u(2, 0);
    w.ue(0);
    w.ue(0);
    w.ue(0);
    w.u(1, 0);
    w.u(1, 0);
    w.u(1, 0);
    return w.nal(0x68);
}

// Slice header only: first_mb 0, type, pps 0, frame_num, field flags when field coded.
Bytes h264Slice(bool idr, uint32_t sliceType, int field)
{
    BitWriter w;
    w.ue(0);
    w.ue(sliceType);
    w.ue(0);
    // The frame number is four bits wide because h264Sps writes 0 for log2_max_frame_num_minus4.
    // Both have to change together.
    w.u(4, 0);
    // These flags exist only under a sequence set with field coding, so a nonzero field has to go
    // with frameMbsOnly false; 1 is the top field and 2 the bottom field.
    if (field)
    {
        w.u(1, 1);
        w.u(1, field == 2);
    }
    // The IDR picture id stands in the header of IDR slices only.
    if (idr)
        w.ue(0);
    w.u(8, 0xAA);
    return w.nal(idr ? 0x65 : 0x41);
}

// Keeps a copy of each frame description in the order of delivery. The copy is shallow, so tests
// read its plain fields; a test that compares picture bytes copies them inside its callback, as
// Keep does further down.
struct Collect : IFrameCallBack
{
    std::vector<SP_FrameInfo> frames;
    int OnFrame(SP_FrameInfo* f) override
    {
        frames.push_back(*f);
        return 0;
    }
};

// Units from each start code to the next (a leading zero of a four-byte code stays with its unit).
std::vector<Bytes> splitUnits(const Bytes& d)
{
    std::vector<size_t> starts;
    // Written as i + 3 <= size so that input shorter than three bytes cannot wrap the unsigned
    // arithmetic.
    for (size_t i = 0; i + 3 <= d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1)
        {
            // For 00 00 00 01 67 the match is at 1 and the unit starts at 0. Of a longer run of
            // zeros only the last extra one moves over; the others stay at the end of the unit
            // before.
            starts.push_back(i > 0 && d[i - 1] == 0 ? i - 1 : i);
            // Together with the loop's own step this jumps behind the start code just found.
            i += 2;
        }
    std::vector<Bytes> units;
    for (size_t k = 0; k < starts.size(); ++k)
    {
        // The last unit runs to the end of the data. Bytes ahead of the first start code belong to
        // no unit and are dropped.
        size_t end = k + 1 < starts.size() ? starts[k + 1] : d.size();
        units.emplace_back(d.begin() + static_cast<long>(starts[k]), d.begin() + static_cast<long>(end));
    }
    return units;
}

// The byte behind a unit's start code, -1 when the unit ends before it.
int codeOf(const Bytes& u)
{
    // Expects a unit from splitUnits, which begins with a three-byte or a four-byte start code;
    // the third byte tells which.
    const size_t at = u.size() > 2 && u[2] == 1 ? 3 : 4;
    return at < u.size() ? u[at] : -1;
}

// What ffprobe says of a file: one key flag per packet, in packet order, and the picture size,
// which stays 0 by 0 when no size could be read.
struct Probe
{
    std::vector<bool> keys;
    int width = 0, height = 0;
};

Probe ffprobe(const std::string& path)
{
    Probe p;
    std::istringstream flags(runOutput("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 " + path));
    std::string line;
    while (std::getline(flags, line))
        if (!line.empty())
            p.keys.push_back(line[0] == 'K');
    std::string size = runOutput("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " + path);
    sscanf(size.c_str(), "%d,%d", &p.width, &p.height);
    return p;
}

// Encodes three seconds of a test picture at 25 frames a second, about 75 pictures. That is why
// the tests can demand more than 50 packets before they compare anything, which also stops them
// from passing on an empty file.
std::string encode(const std::string& name, const std::string& codecArgs, const std::string& format,
                   const std::string& size = "352x288")
{
    std::string path = tempDir() + "/" + name;
    std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=" + size + ":rate=25 -t 3 -pix_fmt yuv420p " +
                      codecArgs + " -f " + format + " " + path;
    // A fatal ASSERT needs a function returning void, so a failed command is only recorded here
    // and the path is returned all the same.
    EXPECT_EQ(run(cmd), 0) << cmd;
    return path;
}

} // namespace

TEST(EsParsers, H264SequenceParameterSets)
{
    CH264ESParser p;
    SpsInfo s;
    Bytes plain = h264Sps(80, 45, true, 0, 0, 0, 0);
    // Starting one byte in turns the start code into its three-byte form; the other calls pass the
    // four-byte form, so both get read.
    ASSERT_EQ(p.ParseSps(plain.data() + 1, static_cast<int>(plain.size() - 1), &s), 0);
    EXPECT_EQ(s.width, 1280);
    EXPECT_EQ(s.height, 720);
    EXPECT_EQ(s.frameRate, 25); // no timing: 25
    // 60000 / (2 * 1001) is 29.97, and the result is cut to 29, not rounded.
    Bytes timed = h264Sps(80, 45, true, 0, 0, 1001, 60000);
    p.ParseSps(timed.data(), static_cast<int>(timed.size()), &s);
    EXPECT_EQ(s.frameRate, 29);
    // A cycle of 16 offsets must give zeros. As s still holds the size and rate of the set before,
    // this also shows that old results are overwritten.
    Bytes cycle = h264Sps(80, 45, true, 1, 16, 1, 50);
    p.ParseSps(cycle.data(), static_cast<int>(cycle.size()), &s);
    EXPECT_EQ(s.width, 0);
    EXPECT_EQ(s.height, 0);
    EXPECT_EQ(s.frameRate, 0);
    // 18 map units in field coding give 18 * 2 * 16 = 576 lines.
    Bytes fields = h264Sps(45, 18, false, 0, 0, 0, 0);
    p.ParseSps(fields.data(), static_cast<int>(fields.size()), &s);
    EXPECT_EQ(s.height, 576);
    EXPECT_EQ(s.spsInterlaced, 1);
    // Sizes no picture has (they would overflow the field doubling) are not reported.
    Bytes huge = h264Sps(1 << 27, 1 << 27, false, 0, 0, 0, 0);
    p.ParseSps(huge.data(), static_cast<int>(huge.size()), &s);
    EXPECT_EQ(s.width, 0);
    EXPECT_EQ(s.height, 0);
    SliceInfo si;
    // The field flags of this slice are valid syntax only under a field-coded set, which the last
    // one parsed into p is.
    Bytes bottom = h264Slice(false, 5, 2);
    p.ParseSliceHeader(bottom.data(), static_cast<int>(bottom.size()), &si);
    EXPECT_EQ(si.frameType, 1);
    EXPECT_EQ(si.slicePictureStructure, 2);
    EXPECT_EQ(p.GetPictureStructure(bottom.data(), static_cast<int>(bottom.size())), 2);
}

TEST(EsParsers, DetectorAndMpeg2Headers)
{
    // The byte behind the start code, 0x40, holds H.265 type 32, a parameter set.
    const Bytes vps = {0, 0, 0, 1, 0x40, 0x01, 0x0C};
    EXPECT_EQ(DetectEsCodec(vps.data(), static_cast<unsigned>(vps.size())), 2);
    // A sequence header code followed by 00 00 01 67, which alone would look like an H.264
    // parameter set; the first code has to decide.
    const Bytes m2 = {0, 0, 1, 0xB3, 0x16, 0, 0, 1, 0x67, 0};
    EXPECT_EQ(DetectEsCodec(m2.data(), static_cast<unsigned>(m2.size())), 3);
    // Three bytes hold the start code but not the byte that would tell the codec.
    EXPECT_EQ(DetectEsCodec(m2.data(), 3), -1);
    EXPECT_EQ(DetectEsCodec(nullptr, 10), -1);
    CMPEG2ESParser p;
    // 720 x 576, aspect 2, rate code 4, then a picture and a slice.
    Bytes seq = {0, 0, 1, 0xB3, 0x2D, 0x02, 0x40, 0x24, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x00, 0x08, 0, 0, 0, 0, 1, 0x01, 0};
    SP_FrameInfo f{};
    EXPECT_EQ(p.GetFrameInfo(seq.data(), static_cast<int>(seq.size()), &f), 0);
    // The sizes are 12 bits each, packed in three bytes: 2D 02 40 splits into 0x2D0 = 720 and
    // 0x240 = 576.
    EXPECT_EQ(f.width, 720);
    EXPECT_EQ(f.height, 576);
    // Rate code 4 means 29.97, which this parser reports as 30, while the H.264 parser cuts the
    // same rate to 29.
    EXPECT_EQ(f.frameRate, 30);
    EXPECT_EQ(p.GetFrameType(seq.data(), static_cast<int>(seq.size())), 0);
    Bytes bad = seq;
    // The low half of this byte is the rate code and the high half the aspect, which stays 2.
    // MPEG-2 defines rate codes only up to 8.
    bad[7] = 0x2D; // rate code 13
    // A fresh parser, so that nothing read from the good header can fill in for the bad one.
    CMPEG2ESParser q;
    SP_FrameInfo g{};
    EXPECT_EQ(q.GetFrameInfo(bad.data(), static_cast<int>(bad.size()), &g), -3);
    EXPECT_EQ(g.width, 0);
}

TEST(EsParsers, SvacSizeCorrection)
{
    BitWriter w;
    w.u(8, 0x20); // profile
    w.u(8, 0x10); // level
    w.ue(0);
    w.u(2, 1);
    w.ue(119); // 1920
    // 68 units of 16 make 1088 lines, and the parser must report the 1080 that are meant to be
    // shown.
    w.ue(67);  // 1088
    w.u(3, 0);
    w.u(2, 0);
    // The unit type, 7, sits two bits up in the header byte, which makes it 0x1C.
    Bytes seq = w.nal(7 << 2);
    CSvacESParser p;
    SP_FrameInfo f{};
    EXPECT_EQ(p.GetFrameInfo(seq.data(), static_cast<int>(seq.size()), &f), 0);
    EXPECT_EQ(f.width, 1920);
    EXPECT_EQ(f.height, 1080);
    EXPECT_EQ(f.frameRate, 25);
}

// A rectangular 176x144 video object layer with its start code. A fixed increment of 0 means no
// fixed_vop_rate; VBV parameters push the rate past the bytes a raw stream's layer reader takes.
Bytes mpeg4Layer(uint32_t resolution, uint32_t fixedIncrement, bool vbv)
{
    BitWriter w;
    w.u(1, 0);
    w.u(8, 1); // simple object
    w.u(1, 0);
    w.u(4, 1);
    w.u(1, 1); // control parameters: chroma format, low delay, VBV
    w.u(2, 1);
    w.u(1, 1);
    w.u(1, vbv);
    if (vbv) // bit rate and buffer size halves, each behind a marker, then the occupancy
    {
        // Three 15-bit halves with their markers, then the shorter fields below: 48 + 3 + 11 + 1 +
        // 15 + 1 = 79 bits. These move the rate fields almost ten bytes back.
        for (int k = 0; k < 3; ++k)
        {
            w.u(15, 0x2AAA);
            w.u(1, 1);
        }
        w.u(3, 5);
        w.u(11, 0x2AA);
        w.u(1, 1);
        w.u(15, 0x2AAA);
        w.u(1, 1);
    }
    w.u(2, 0); // rectangular
    w.u(1, 1);
    w.u(16, resolution);
    w.u(1, 1);
    w.u(1, fixedIncrement != 0);
    if (fixedIncrement)
    {
        // The increment is as wide as values below the resolution need. For 30 the loop stops at
        // 5, since 16 is below 30 and 32 is not. A wrong width would shift the width and height
        // behind it.
        int bits = 1;
        while (bits < 16 && (1u << bits) < resolution)
            ++bits;
        w.u(bits, fixedIncrement);
    }
    w.u(1, 1);
    w.u(13, 176);
    w.u(1, 1);
    w.u(13, 144);
    w.u(1, 1);
    w.u(2, 1); // progressive, OBMC off
    // Layer start codes run from 0x20 to 0x2F. The bits are taken through bytes(), padded with
    // zeros and without the stop bit nal() would add.
    Bytes out = {0, 0, 1, 0x20};
    out.insert(out.end(), w.bytes().begin(), w.bytes().end());
    return out;
}

// A raw MPEG-4 stream takes its rate from a layer that fixes one, else from the byte the maker's
// encoders put 7 bytes behind a user data code (255 meaning 1, 0 and values above 100 meaning 25).
TEST(RawMpeg4Stream, RateFromTheLayerOrElseFromTheUserData)
{
    const Bytes none;
    struct Case
    {
        const char* name;
        // userBefore is not a finished unit: it holds just the rate byte to be wrapped below, or
        // nothing when no user data precedes the layer.
        Bytes userBefore, layer;
        int userRate; // -1: no user data behind the layer
        int rate;
    } cases[] = {
        {"fixed rate of the layer", none, mpeg4Layer(30, 1, false), 15, 30},
        {"layer without a fixed rate", none, mpeg4Layer(30, 0, false), 15, 15},
        {"layer fixing a rate after user data", {12}, mpeg4Layer(30, 1, false), -1, 30},
        {"user data before a layer without one", {12}, mpeg4Layer(30, 0, false), -1, 12},
        {"no rate anywhere", none, mpeg4Layer(30, 0, false), -1, 25},
        {"user data 255", none, mpeg4Layer(30, 0, false), 255, 1},
        {"user data 0", none, mpeg4Layer(30, 0, false), 0, 25},
        {"user data 150", none, mpeg4Layer(30, 0, false), 150, 25},
        {"no layer, user data 255", none, none, 255, 1},
        {"fixed rate past the layer reader's bytes", none, mpeg4Layer(30, 1, true), 15, 15},
        {"fixed rate past them and no user data", none, mpeg4Layer(30, 1, true), -1, 25},
    };
    // The start code ends with B2 at index 3 and the rate is at index 10, which is the distance of
    // 7. The six letters only fill the space between.
    auto userData = [](int rate) { return Bytes{0, 0, 1, 0xB2, 'Q', 'Z', 'r', 'a', 't', 'e', uint8_t(rate)}; };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes s = {0, 0, 1, 0xB0, 1};
        if (!c.userBefore.empty())
        {
            const Bytes u = userData(c.userBefore[0]);
            s.insert(s.end(), u.begin(), u.end());
        }
        s.insert(s.end(), c.layer.begin(), c.layer.end());
        if (c.userRate >= 0)
        {
            const Bytes u = userData(c.userRate);
            s.insert(s.end(), u.begin(), u.end());
        }
        s.insert(s.end(), {0, 0, 1, 0xB3, 0x08, 0x20, 0x40}); // group of VOPs at 01:01:01
        s.insert(s.end(), {0, 0, 1, 0xB6, 0x00});
        // A body without zero bytes cannot contain a start code by accident.
        s.insert(s.end(), 120, 0x55);
        s.insert(s.end(), {0, 0, 1, 0xB6, 0x40});
        s.insert(s.end(), 120, 0x55);
        const std::vector<Seen> frames = feed(s, s.size(), 21);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].info.frameSubType, 0);
        EXPECT_EQ(frames[0].info.frameRate, c.rate);
        EXPECT_EQ(frames[1].info.frameRate, c.rate); // from the key frame
        EXPECT_EQ(frames[0].info.hour, 1);
        EXPECT_EQ(frames[0].info.minute, 1);
        EXPECT_EQ(frames[0].info.second, 1);
        // Without a layer the stream states no size, so there is nothing to compare.
        if (!c.layer.empty())
        {
            EXPECT_EQ(frames[0].info.width, 176);
            EXPECT_EQ(frames[0].info.height, 144);
        }
    }
}

TEST(EsParsers, AssemblerJoinsFieldsAndFillsFromTheKeyFrame)
{
    CESFrameAssembler a(4);
    Collect c;
    a.SetReceiver(&c);
    // Two fields of a key picture, then two fields of a P picture, top before bottom. Four slices
    // must therefore come out as two frames.
    std::vector<Bytes> units = {h264Sps(45, 18, false, 0, 0, 1, 60), h264Pps(), h264Slice(true, 7, 1), h264Slice(true, 7, 2),
                                h264Slice(false, 5, 1), h264Slice(false, 5, 2)};
    for (const Bytes& u : units)
        a.Input(u.data(), static_cast<int>(u.size()));
    // A picture ends when the next one begins, so the last one is delivered only by the flush.
    a.Flush();
    ASSERT_EQ(c.frames.size(), 2u);
    EXPECT_EQ(c.frames[0].frameSubType, 0);
    EXPECT_EQ(c.frames[0].height, 576);
    EXPECT_EQ(c.frames[0].frameRate, 30);
    EXPECT_EQ(c.frames[1].frameSubType, 1);
    EXPECT_EQ(c.frames[1].frameSeq, 1);

    // A P frame whose own parameter set says otherwise reports the key frame's description.
    CESFrameAssembler b(4);
    Collect d;
    b.SetReceiver(&d);
    // The second set means 640 by 480 at 50 / 2 = 25, while the key frame's set means 1280 by 720
    // at 60 / 2 = 30. The expectations below can thus tell which of them was used.
    std::vector<Bytes> more = {h264Sps(80, 45, true, 0, 0, 1, 60), h264Pps(), h264Slice(true, 7, 0),
                               h264Sps(40, 30, true, 0, 0, 1, 50), h264Pps(), h264Slice(false, 5, 0)};
    for (const Bytes& u : more)
        b.Input(u.data(), static_cast<int>(u.size()));
    b.Flush();
    ASSERT_EQ(d.frames.size(), 2u);
    EXPECT_EQ(d.frames[1].width, 1280);
    EXPECT_EQ(d.frames[1].height, 720);
    EXPECT_EQ(d.frames[1].frameRate, 30);
}

TEST(EsParsersOutsideCheck, H264ByFfmpegMatchesFfprobe)
{
    // Equal largest and smallest key distances without scene cuts put a key picture at each
    // twelfth place, and B pictures are allowed so that their type gets checked as well.
    std::string path = encode("x264.h264", "-c:v libx264 -bf 2 -x264-params keyint=12:min-keyint=12:scenecut=0", "h264", "320x180");
    Probe probe = ffprobe(path);
    ASSERT_GT(probe.keys.size(), 50u);
    CESFrameAssembler a;
    Collect c;
    a.SetReceiver(&c);
    for (const Bytes& u : splitUnits(readFile(path)))
        a.Input(u.data(), static_cast<int>(u.size()));
    a.Flush();
    ASSERT_EQ(c.frames.size(), probe.keys.size());
    int bFrames = 0;
    for (size_t k = 0; k < c.frames.size(); ++k)
    {
        EXPECT_EQ(c.frames[k].frameSubType == 0, probe.keys[k]) << k;
        EXPECT_EQ(c.frames[k].width, probe.width);
        EXPECT_EQ(c.frames[k].height, probe.height);
        EXPECT_EQ(c.frames[k].encodeType, 4);
        bFrames += c.frames[k].frameSubType == 2;
    }
    // Guards the test itself: without a B picture in the file the type check would cover less than
    // intended.
    EXPECT_GT(bFrames, 0);
    EXPECT_EQ(c.frames[0].frameRate, 25);
}

// Pieces of a stream as a program stream's PES payloads carry them: cut anywhere, start codes too.
// Each picture comes out with the bytes of its access unit, from its first start code to the next
// picture's.
TEST(EsParsersOutsideCheck, AssemblerFindsPicturesAnywhereInItsInput)
{
    const std::string path = encode("x264-aud.h264", "-c:v libx264 -bf 0 -x264-params keyint=12:aud=1", "h264", "176x144");
    const Bytes es = readFile(path);
    // With delimiters, each access unit runs from one delimiter to the next.
    std::vector<Bytes> units;
    for (const Bytes& u : splitUnits(es))
    {
        // A delimiter (type 9) opens a new access unit. The test for an empty list catches a first
        // unit that is no delimiter, since back() needs an element.
        if (units.empty() || codeOf(u) == 0x09)
            units.emplace_back();
        units.back().insert(units.back().end(), u.begin(), u.end());
    }
    ASSERT_GT(units.size(), 50u);
    // Pieces of 1 to 3 bytes can never hold a four-byte start code, so the assembler must find
    // codes across calls.
    for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(4099)})
    {
        CESFrameAssembler a(4); // told the codec: a byte alone cannot tell it
        struct Keep : IFrameCallBack
        {
            std::vector<Bytes> frames;
            int OnFrame(SP_FrameInfo* f) override
            {
                // The bytes are copied during the callback, so the comparison below does not
                // depend on how long the assembler keeps its buffer.
                frames.emplace_back(f->frameData, f->frameData + f->frameDataLen);
                return 0;
            }
        } keep;
        a.SetReceiver(&keep);
        for (size_t at = 0; at < es.size(); at += piece)
            a.Input(es.data() + at, static_cast<int>(std::min(piece, es.size() - at)));
        a.Flush();
        ASSERT_EQ(units.size(), keep.frames.size()) << piece;
        for (size_t k = 0; k < units.size(); ++k)
            EXPECT_EQ(units[k], keep.frames[k]) << piece << " picture " << k;
    }
}

TEST(EsParsersOutsideCheck, H265ByFfmpegMatchesFfprobe)
{
    // Closed groups make each key picture an IDR picture, and the fixed key distance makes the
    // pattern predictable.
    std::string path = encode("x265.hevc", "-c:v libx265 -x265-params log-level=error:keyint=12:min-keyint=12:scenecut=0:open-gop=0:bframes=2", "hevc");
    Probe probe = ffprobe(path);
    ASSERT_GT(probe.keys.size(), 50u);
    CH265ESParser p;
    std::vector<SP_FrameInfo> frames;
    Bytes unit;
    auto describe = [&] {
        SP_FrameInfo f{};
        p.GetFrameInfo(unit.data(), static_cast<int>(unit.size()), &f);
        frames.push_back(f);
        unit.clear();
    };
    for (const Bytes& u : splitUnits(readFile(path)))
    {
        // The unit in hand is finished when a new picture starts and it already has one. Without
        // the second condition, parameter sets gathered ahead of a picture would be described as a
        // picture of their own. This runs before the insert, because u belongs to the next
        // picture.
        if (!unit.empty() && p.IsPictureStart(u.data(), static_cast<int>(u.size())) &&
            p.HasPicture(unit.data(), static_cast<int>(unit.size())))
            describe();
        unit.insert(unit.end(), u.begin(), u.end());
    }
    describe();
    ASSERT_EQ(frames.size(), probe.keys.size());
    for (size_t k = 0; k < frames.size(); ++k)
    {
        EXPECT_EQ(frames[k].frameSubType == 0, probe.keys[k]) << k;
        EXPECT_EQ(frames[k].width, probe.width);
        EXPECT_EQ(frames[k].height, probe.height);
    }
}

TEST(EsParsersOutsideCheck, Mpeg2AndMpeg4ByFfmpegMatchFfprobe)
{
    // MPEG-4 Part 2 through the assembler.
    std::string m4v = encode("mp4v.m4v", "-c:v mpeg4 -g 12 -qscale:v 4", "m4v");
    Probe probe = ffprobe(m4v);
    ASSERT_GT(probe.keys.size(), 50u);
    CESFrameAssembler a;
    Collect c;
    a.SetReceiver(&c);
    // Fed as a program stream carries it: headers and the picture behind them in one piece.
    Bytes piece;
    for (const Bytes& u : splitUnits(readFile(m4v)))
    {
        piece.insert(piece.end(), u.begin(), u.end());
        // The picture code closes a piece, so sequence and layer headers travel with the picture
        // that follows them.
        if (codeOf(u) == 0xB6)
        {
            a.Input(piece.data(), static_cast<int>(piece.size()));
            piece.clear();
        }
    }
    a.Flush();
    ASSERT_EQ(c.frames.size(), probe.keys.size());
    for (size_t k = 0; k < c.frames.size(); ++k)
    {
        EXPECT_EQ(c.frames[k].frameSubType == 0, probe.keys[k]) << k;
        EXPECT_EQ(c.frames[k].width, probe.width);
        EXPECT_EQ(c.frames[k].height, probe.height);
        EXPECT_EQ(c.frames[k].frameRate, 25);
    }

    // MPEG-2: a picture begins at a sequence, group or picture header once a picture was seen.
    std::string m2v = encode("mpeg2.m2v", "-c:v mpeg2video -g 12 -bf 2 -qscale:v 4", "mpeg2video", "720x576");
    probe = ffprobe(m2v);
    ASSERT_GT(probe.keys.size(), 50u);
    CMPEG2ESParser p;
    std::vector<SP_FrameInfo> frames;
    Bytes unit;
    bool picture = false;
    auto describe = [&] {
        SP_FrameInfo f{};
        p.GetFrameInfo(unit.data(), static_cast<int>(unit.size()), &f);
        // The picture type is asked for on its own and stored over the field that GetFrameInfo was
        // given.
        f.frameSubType = p.GetFrameType(unit.data(), static_cast<int>(unit.size()));
        frames.push_back(f);
        unit.clear();
        picture = false;
    };
    for (const Bytes& u : splitUnits(readFile(m2v)))
    {
        const int code = codeOf(u);
        // After a picture, B3 (sequence), B8 (group) or 00 (picture) closes the unit. Since
        // describe() clears the flag, a sequence header followed by a group and a picture header
        // closes just once and all three stay together. Slice codes never close anything.
        if (picture && (code == 0xB3 || code == 0xB8 || code == 0x00))
            describe();
        picture = picture || code == 0x00;
        unit.insert(unit.end(), u.begin(), u.end());
    }
    // No header follows the last picture, so it has to be described by hand.
    describe();
    ASSERT_EQ(frames.size(), probe.keys.size());
    int bFrames = 0;
    for (size_t k = 0; k < frames.size(); ++k)
    {
        EXPECT_EQ(frames[k].frameSubType == 0, probe.keys[k]) << k;
        EXPECT_EQ(frames[k].width, probe.width);
        EXPECT_EQ(frames[k].height, probe.height);
        EXPECT_EQ(frames[k].frameRate, 25);
        bFrames += frames[k].frameSubType == 2;
    }
    EXPECT_GT(bFrames, 0);
}
