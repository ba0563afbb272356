// The "FileParser" and "StreamParser" components and the frame-information map they fill.
#include "StreamParser/ParserComponents.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

using namespace Orvex::StreamParser;
using namespace sptest;
using Orvex::Component::createComponentObject;
using Orvex::Component::localClassID;
using Orvex::Component::localServerInfo;
using Orvex::Component::TComPtr;
using Orvex::Infra::getLastError;
using Orvex::Infra::setLastError;
typedef Orvex::Infra::flex_string<char> Name;

namespace {

// Returns -999 for an absent key, so that a missing entry is not mistaken for a stored 0, -1 or
// -5. It looks up with find, which adds nothing to the map.
int64_t value(const FrameInfoMap& m, const char* key)
{
    auto it = m.find(Name(key));
    return it == m.end() ? -999 : it->second;
}

bool has(const FrameInfoMap& m, const char* key)
{
    return m.count(Name(key)) != 0;
}

// Registers the factories on every call, so no test depends on another one having run first;
// registration therefore has to tolerate being repeated.
TComPtr<IFileParser> fileParser()
{
    registerFactories();
    return createComponentObject<IFileParser>(Name("UNKNOWN"), localClassID, localServerInfo);
}

TComPtr<IStreamParser> streamParser(const char* type)
{
    registerFactories();
    return createComponentObject<IStreamParser>(Name(type), localClassID, localServerInfo);
}

// Everything not set here is zero, which leaves the optional groups of the record switched off.
// Tests then set just the fields they are about.
SP_FrameInfo videoRecord()
{
    SP_FrameInfo r;
    std::memset(&r, 0, sizeof r);
    r.frameType = 1;
    r.encodeType = 4;
    r.streamType = 8;
    r.frameRate = 25;
    r.width = 1280;
    r.height = 720;
    return r;
}

// A QZAV recording: a key frame, P frames and audio, with the time advancing one second per
// key frame.
struct Recording
{
    // The whole recording as it would lie in a file. bodies and types run parallel to it, with
    // entry i describing frame i, and serve as the expected values.
    Bytes bytes;
    std::vector<Bytes> bodies;
    std::vector<uint8_t> types;
};

// Packs a time into 32 bits: year since 2000 from bit 26, month from 22, day from 17, hour from
// 12, minute from 6, second from 0. 2016-03-24 10:00:02 becomes 0x40F0A002. The six bits left for
// the year limit it to 2000 to 2063.
uint32_t packed(int y, int mo, int d, int h, int mi, int s)
{
    return uint32_t(y - 2000) << 26 | uint32_t(mo) << 22 | uint32_t(d) << 17 | uint32_t(h) << 12 | uint32_t(mi) << 6 |
           uint32_t(s);
}

Recording makeRecording(int frames)
{
    Recording r;
    uint32_t seq = 0;
    for (int i = 0; i < frames; ++i) {
        // Both length and content depend on i: frame 0 has 300 bytes, frame 1 has 307 and starts
        // with 31. A frame that is cut wrongly or swapped with its neighbour therefore fails the
        // comparison.
        Bytes body(300 + size_t(i) * 7);
        for (size_t k = 0; k < body.size(); ++k)
            body[k] = uint8_t(i * 31 + k);
        const bool key = i % 5 == 0;
        // Audio wins where both patterns match: frames 5 and 20 are multiples of five but also
        // leave 2 when divided by three, so they become audio and not key frames.
        const bool audio = i % 3 == 2;
        Bytes ext;
        uint8_t type;
        if (audio) {
            type = 0xF0;
            ext = {0x83, 1, 14, 0};
        } else {
            type = key ? 0xFD : 0xFC;
            // Width and height are written in units of eight, 1280 / 8 = 160 and 720 / 8 = 90, so
            // that each fits into one byte.
            if (key)
                ext = {0x80, 2, 1280 / 8, 720 / 8, 0x81, 0, 2, 25};
        }
        // Audio frames carry sequence 0 and do not advance the counter, so the video numbers have
        // no gaps: frames 0, 1, 2, 3 get 0, 1, 0, 2. The second is i / 5, which the read-back test
        // checks again.
        const Bytes f = qzavFrame(type, 0, audio ? 0 : seq++, ext, body, packed(2016, 3, 24, 10, 0, i / 5));
        r.bytes.insert(r.bytes.end(), f.begin(), f.end());
        r.bodies.push_back(body);
        r.types.push_back(type);
    }
    return r;
}

// The library's messages are GBK while the literals here are compared as UTF-8. If the converter
// cannot be opened the result is empty, so the comparison fails visibly.
std::string gbkToUtf8(const char* text)
{
    iconv_t cd = iconv_open("UTF-8", "GBK");
    if (cd == iconv_t(-1))
        return "";
    // Three output bytes for each input byte are enough, as a GBK character of one or two bytes
    // needs at most three in UTF-8.
    std::string in(text), out(in.size() * 3, '\0');
    char* src = &in[0];
    char* dst = &out[0];
    size_t inLeft = in.size(), outLeft = out.size();
    iconv(cd, &src, &inLeft, &dst, &outLeft);
    iconv_close(cd);
    // iconv lowers outLeft by what it writes, so the difference is the real length of the text.
    out.resize(out.size() - outLeft);
    return out;
}

// What the index delegate saw.
struct IndexLog
{
    // Guards all the members below while the delegate may still run. The test reads maps and
    // lengths without it, but only after waitDone() has seen the final call.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<FrameInfoMap> maps;
    std::vector<int> lengths;
    bool done = false;

    bool onIndex(FrameInfoMap& map, IStreamParserData& data)
    {
        std::lock_guard<std::mutex> guard(lock);
        // Stores a copy, so later changes to the delegate's map do not reach the log.
        maps.push_back(map);
        // -1 records a call that came without data, which keeps it apart from a frame of length 0.
        lengths.push_back(data.getData() ? data.getLength() : -1);
        // A map without "process" gives -999 here and so does not count as the end.
        if (value(map, "process") >= 100)
            done = true;
        changed.notify_all();
        return false;
    }
    void waitDone()
    {
        std::unique_lock<std::mutex> guard(lock);
        // The predicate is checked before waiting, so an index that finished earlier does not
        // block the test, and spurious wake-ups are ignored.
        changed.wait(guard, [&] { return done; });
    }
};

} // namespace

TEST(FrameInfoMap, CoreNumbersBecomeTheMapsNumbering)
{
    struct Case
    {
        const char* what;
        int64_t got;
        int64_t want;
    };
    // A codec number has meaning only together with the frame type: 4 becomes 2 for video but 0
    // for data. Several core numbers can share one result, as valid 6 and 12 both give 10, and
    // numbers without a counterpart, such as stream 147, give 0.
    const Case cases[] = {
        {"frame type video", frameTypeValue(1), 86},   {"frame type data", frameTypeValue(3), 88},
        {"frame type 7", frameTypeValue(7), 85},       {"key frame", frameSubTypeValue(0), 1},
        {"subtype 12", frameSubTypeValue(12), 0},      {"subtype 255", frameSubTypeValue(255), 22},
        {"subtype 16", frameSubTypeValue(16), 24},     {"video codec 4", encodeTypeValue(1, 4), 2},
        {"video codec 41", encodeTypeValue(1, 41), 12}, {"audio codec 20", encodeTypeValue(2, 20), 0},
        {"audio codec 26 (AAC)", encodeTypeValue(2, 26), 33}, {"audio codec 14", encodeTypeValue(2, 14), 28},
        {"data codec 4", encodeTypeValue(3, 4), 0},    {"stream 8", streamTypeValue(8), 6},
        {"stream 140", streamTypeValue(140), 140},     {"stream 147", streamTypeValue(147), 0},
        {"stream 13", streamTypeValue(13), 0},         {"valid 11", validValue(11), 6},
        {"valid 6", validValue(6), 10},                {"valid 12", validValue(12), 10},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, c.got) << c.what;
}

TEST(FrameInfoMap, ReusedMapKeepsWhatALaterFrameDoesNotWrite)
{
    FrameInfoMap map;
    SP_FrameInfo video = videoRecord();
    uint8_t bytes[64] = {};
    video.frameData = bytes;
    // The header length has no field of its own in the record. The 24 expected below is the
    // distance between these two pointers.
    video.frameBody = bytes + 24;
    video.frameDataLen = 64;
    video.frameBodyLen = 32;
    video.year = 2016;
    video.month = 3;
    video.second = -5;
    CStreamParserDataImpl data = buildFrameInfoMap(&video, nullptr, map);
    EXPECT_EQ(bytes, data.getData());
    EXPECT_EQ(64, data.getLength());
    EXPECT_EQ(24, value(map, "headerlen"));
    EXPECT_EQ(-5, value(map, "second"));
    EXPECT_EQ(2, value(map, "encodetype"));

    SP_FrameInfo audio;
    std::memset(&audio, 0, sizeof audio);
    audio.frameType = 2;
    audio.encodeType = 26;
    audio.samplesPerSec = 16000;
    audio.timeStamp = 40; // no time fields: no "timestamp" either
    // 5 << 32 does not fit into 32 bits, so the offset survives only if it is carried in 64 bits
    // all the way.
    const int64_t offset = int64_t(5) << 32;
    buildFrameInfoMap(&audio, &offset, map);
    EXPECT_EQ(65, value(map, "frametype"));
    EXPECT_EQ(1280, value(map, "width"));
    EXPECT_EQ(25, value(map, "rate"));
    // This 0 is left from the video record, whose time fields were set; the audio record's 40 was
    // not written. Width, rate and year are leftovers in the same way, so a caller that reuses a
    // map must look at "frametype" before trusting the rest.
    EXPECT_EQ(0, value(map, "timestamp"));
    EXPECT_EQ(2016, value(map, "year"));
    EXPECT_EQ(offset, value(map, "fileoffset"));

    // In an empty map the same rule shows as absent keys instead of old values.
    FrameInfoMap fresh;
    SP_FrameInfo other;
    std::memset(&other, 0, sizeof other);
    other.frameType = 3;
    other.timeStamp = 40;
    buildFrameInfoMap(&other, nullptr, fresh);
    EXPECT_EQ(88, value(fresh, "frametype"));
    EXPECT_FALSE(has(fresh, "rate"));
    EXPECT_FALSE(has(fresh, "samplespersec"));
    EXPECT_FALSE(has(fresh, "timestamp"));
    EXPECT_EQ(0, value(fresh, "headerlen"));
}

TEST(FrameInfoMap, BlockLayoutAndItsTable)
{
    struct Case
    {
        // The layout has n times m blocks. blocks is the expected outcome: 6 for all entries
        // written, 0 for a layout without usable table, -1 for no layout keys at all.
        uint16_t n, m, tableLength, tableOffset;
        int blocks;
    };
    // An entry takes 16 bytes, so six need 2 * 3 * 16 = 96. A longer table is accepted, while 80
    // bytes yield no entry at all, not the five that would fit. In the last case 40 + 96 = 136
    // exceeds the 128 bytes of the frame.
    const Case cases[] = {
        {2, 3, 96, 0, 6},
        {2, 3, 100, 0, 6},
        {2, 3, 80, 0, 0},
        {2, 0, 96, 0, -1},  // no layout at all
        {2, 3, 96, 40, 0},  // the table would reach past the frame's bytes
    };
    for (const Case& c : cases) {
        Bytes frame(128, 0);
        for (int i = 0; i < 6; ++i) {
            uint8_t* e = frame.data() + c.tableOffset + 16 * i;
            // Keeps the test inside its own buffer: with offset 40 the sixth entry would end at 40
            // + 80 + 16 = 136, so just five are filled in.
            if (size_t(c.tableOffset) + 16 * size_t(i) + 16 > frame.size())
                break;
            // The bytes FF FF must be read as a signed 16-bit number to give the -1 expected
            // below.
            e[0] = 0xFF, e[1] = 0xFF; // left -1
            e[2] = uint8_t(i);
            e[8] = uint8_t(100 + i);
        }
        SP_FrameInfo r = videoRecord();
        r.frameData = frame.data();
        r.frameDataLen = int32_t(frame.size());
        r.nSlice = c.n;
        r.mSlice = c.m;
        r.blockWidth = 640;
        r.blockHeight = 360;
        r.blockTableLen = c.tableLength;
        r.blockTableOffset = c.tableOffset;
        FrameInfoMap map;
        buildFrameInfoMap(&r, nullptr, map);
        const std::string what = std::to_string(c.n) + "x" + std::to_string(c.m) + " table " +
                                 std::to_string(c.tableLength) + "@" + std::to_string(c.tableOffset);
        if (c.blocks < 0) {
            EXPECT_FALSE(has(map, "n_slice")) << what;
            EXPECT_EQ(1280, value(map, "width")) << what;
            continue;
        }
        // With a layout, "width" and "height" hold the size of one block, 640 by 360, in place of
        // the record's 1280 by 720. This holds even when the table cannot be used.
        EXPECT_EQ(640, value(map, "width")) << what;
        EXPECT_EQ(360, value(map, "height")) << what;
        EXPECT_EQ(c.blocks > 0, has(map, "blockpos_left_1")) << what;
        EXPECT_EQ(c.blocks == 6, has(map, "blockdata_offset_6")) << what;
        EXPECT_FALSE(has(map, "blockpos_left_7")) << what;
        // The keys count from 1 while the loop above counts from 0, so the keys ending in _6 show
        // entry i = 5: top 5 and data offset 100 + 5 = 105.
        if (c.blocks > 0) {
            EXPECT_EQ(-1, value(map, "blockpos_left_1")) << what;
            EXPECT_EQ(5, value(map, "blockpos_top_6")) << what;
            EXPECT_EQ(105, value(map, "blockdata_offset_6")) << what;
        }
    }
}

TEST(FrameInfoMap, ExtensionGroupsWrittenOnlyBehindTheirGuards)
{
    SP_FrameInfo r = videoRecord();
    r.fogThMode = 3; // presence 0: skipped
    r.encryptOffset = 7; // type 0: skipped
    r.signSampleLen = 16;
    r.signDigestAlgorithm = 2;
    r.signEncryptAlgorithm = 1;
    r.ratioWidth = 4; // height 0: no ratio keys
    r.fisheyeInstallStyle = 2;
    r.fisheyeRadius = 700;
    r.rateDenominator = 1001;
    r.rateValue = 30000;
    FrameInfoMap map;
    buildFrameInfoMap(&r, nullptr, map);
    EXPECT_FALSE(has(map, "fogthmode"));
    EXPECT_FALSE(has(map, "encryptoffset"));
    EXPECT_FALSE(has(map, "ratiowidth"));
    // The algorithm numbers are translated on their way into the map: digest 2 becomes 0, while
    // encryption 1 stays 1. Key spellings are matched letter by letter and are part of what
    // callers rely on, so they have to stay exactly as they are.
    EXPECT_EQ(0, value(map, "digtalsignaturedigestalgorithm"));
    EXPECT_EQ(1, value(map, "digtalsignatureencryptalogrithm"));
    EXPECT_EQ(16, value(map, "digtalsignaturesamplelen"));
    EXPECT_EQ(700, value(map, "fisheyeradius"));
    EXPECT_EQ(2, value(map, "fishinstallstyle"));
    EXPECT_EQ(1001, value(map, "ratedenominator"));

    // Now each guard is met, and the values set at the start, which were held back in the first
    // pass, appear in the same map.
    r.encryptType = 1;
    r.ratioHeight = 3;
    r.fogInfoValid = 1;
    buildFrameInfoMap(&r, nullptr, map);
    EXPECT_EQ(7, value(map, "encryptoffset"));
    EXPECT_EQ(3, value(map, "ratioheigth"));
    EXPECT_EQ(3, value(map, "fogthmode"));
}

TEST(ParserComponents, NamesErrorsAndReservedSlots)
{
    // Three container names share one type. The lookup is case-sensitive, and a name it does not
    // know gives 0.
    EXPECT_EQ(15, streamTypeFromName("MP4"));
    EXPECT_EQ(15, streamTypeFromName("MOV"));
    EXPECT_EQ(15, streamTypeFromName("3GP"));
    EXPECT_EQ(0, streamTypeFromName("mp4"));
    EXPECT_EQ(0, streamTypeFromName("UNKNOWN"));

    auto qzav = streamParser("QZAV");
    ASSERT_TRUE(qzav.valid());
    long long type = 0;
    // The type is known before any input because the class name presets it. 6 is the map's
    // numbering, the value streamTypeValue(8) gives.
    EXPECT_TRUE(qzav->getOption("streamtype", &type));
    EXPECT_EQ(6, type);
    FrameInfoMap map;
    ParserDataPtr data;
    // The marker shows that having no frame ready is not an error: getNextFrame returns false and
    // leaves the last error alone, whereas the reserved slot sets its own.
    setLastError(1234);
    EXPECT_FALSE(qzav->getNextFrame(map, data));
    EXPECT_EQ(1234, getLastError());
    EXPECT_FALSE(qzav->reserved20());
    EXPECT_EQ(0x10030010, getLastError());

    auto file = fileParser();
    ASSERT_TRUE(file.valid());
    IndexLog log;
    setLastError(0);
    EXPECT_FALSE(file->startIndex(IFileParser::IndexProc(&IndexLog::onIndex, &log)));
    EXPECT_EQ(5, getLastError());
    // The failed startIndex left 5 behind, so it has to be cleared before the next check can prove
    // anything.
    setLastError(0);
    // open returns true even though the file does not exist; the failure shows only in the last
    // error. A caller has to check that as well as the result.
    EXPECT_TRUE(file->open((tempDir() + "/missing.dav").c_str()));
    EXPECT_EQ(5, getLastError());
    EXPECT_FALSE(file->setOption("encryptkey_aes", nullptr, 16));
    EXPECT_TRUE(file->setOption("anything", "x", 1));
    // Has an offset but no header length, so the read is refused. The call still adds "headerlen"
    // with 0 to the caller's map: a missing key would read as -999 below.
    FrameInfoMap noHeader;
    noHeader[Name("fileoffset")] = 0;
    EXPECT_FALSE(file->getFrameDataByIndexInfo(noHeader, data));
    EXPECT_EQ(0, value(noHeader, "headerlen"));
    EXPECT_FALSE(file->reserved20());
    EXPECT_EQ(0x10030010, getLastError());

    EXPECT_EQ(5, libraryErrorOf(11));
    EXPECT_EQ(0, libraryErrorOf(-1));
    EXPECT_EQ("文件打开出错，可能已被互斥打开", gbkToUtf8(Orvex::Infra::getErrorMessage(5)));
    EXPECT_EQ("成功", gbkToUtf8(Orvex::Infra::getErrorMessage(0)));
}

TEST(ParserComponents, FileParserIndexesAndReadsEveryFrameBack)
{
    const Recording rec = makeRecording(23);
    const std::string path = tempDir() + "/component_index.dav";
    writeFile(path, rec.bytes);

    auto file = fileParser();
    ASSERT_TRUE(file.valid());
    FrameInfoMap info;
    // Before indexing the call succeeds but has no counts to give, so callers must test for the
    // key.
    EXPECT_TRUE(file->getFileInfo(info));
    EXPECT_FALSE(has(info, "framecount"));
    IndexLog log;
    ASSERT_TRUE(file->open(path.c_str()));
    ASSERT_TRUE(file->startIndex(IFileParser::IndexProc(&IndexLog::onIndex, &log)));
    // The delegate holds a pointer to log and runs while indexing goes on, so nothing in log may
    // be read before this returns.
    log.waitDone();

    // One call for each frame, plus a closing one whose map holds only "process" = 100 and which
    // brings no data.
    ASSERT_EQ(rec.bodies.size() + 1, log.maps.size());
    const FrameInfoMap& last = log.maps.back();
    EXPECT_EQ(1u, last.size());
    EXPECT_EQ(100, value(last, "process"));
    EXPECT_EQ(-1, log.lengths.back());

    // Every indexed frame is read back by its offset and header length, into one reused map.
    FrameInfoMap work;
    for (size_t i = 0; i < rec.bodies.size(); ++i) {
        const FrameInfoMap& m = log.maps[i];
        EXPECT_LT(value(m, "process"), 100);
        EXPECT_EQ(rec.types[i] == 0xF0 ? 65 : 86, value(m, "frametype")) << i;
        // Just these two keys select the frame. Whatever else work still holds from the previous
        // round is not cleared first.
        work[Name("fileoffset")] = value(m, "fileoffset");
        work[Name("headerlen")] = value(m, "headerlen");
        ParserDataPtr data;
        ASSERT_TRUE(file->getFrameDataByIndexInfo(work, data)) << i;
        const int64_t header = value(work, "headerlen");
        // "framedatalen" covers the frame as a whole, while the body starts after the header and
        // is cut to "framebodylen", which leaves out the tail.
        const Bytes body(data->getData() + header, data->getData() + header + value(work, "framebodylen"));
        EXPECT_EQ(rec.bodies[i], body) << i;
        EXPECT_EQ(value(work, "framedatalen"), data->getLength());
        EXPECT_EQ(i / 5, size_t(value(work, "second"))) << i;
        // Key frames must give 1 and P frames 2. For audio the expected value is the actual one,
        // so its subtype is left open.
        EXPECT_EQ(rec.types[i] == 0xFD ? 1 : rec.types[i] == 0xFC ? 2 : value(work, "framesubtype"),
                  value(work, "framesubtype"))
            << i;
    }

    EXPECT_TRUE(file->getFileInfo(info));
    EXPECT_EQ(int64_t(rec.bytes.size()), value(info, "filelength"));
    // Of frames 0 to 22, seven leave 2 when divided by three and are audio: 2, 5, 8, 11, 14, 17
    // and 20. Key frames remain at 0, 10 and 15, which leaves 13 P frames among the 16 video
    // frames.
    EXPECT_EQ(23, value(info, "framecount"));
    EXPECT_EQ(7, value(info, "audiocount"));
    EXPECT_EQ(16, value(info, "videocount"));
    EXPECT_EQ(3, value(info, "keyframecount"));
    EXPECT_EQ(13, value(info, "pframecount"));
    EXPECT_TRUE(file->close());
}

TEST(ParserComponents, StreamParserCutsFramesWhateverTheBlockSize)
{
    // Twelve frames come to 4478 bytes: 4062 of bodies, 384 of headers and tails, 32 of extension
    // items. That is above the 4096 bytes used for detection, which matters as the parsers below
    // get no preset type.
    const Recording rec = makeRecording(12);
    // Blocks of one to three bytes split even the four-byte markers at the start and end of a
    // frame, so these must be recognised across inputs.
    for (size_t block : {size_t(1), size_t(2), size_t(3), size_t(4096), rec.bytes.size()}) {
        auto parser = streamParser("UNKNOWN");
        ASSERT_TRUE(parser.valid());
        std::vector<Bytes> bodies;
        for (size_t at = 0; at < rec.bytes.size(); at += block) {
            const size_t n = std::min(block, rec.bytes.size() - at);
            parser->inputData(rec.bytes.data() + at, int(n));
            FrameInfoMap map;
            ParserDataPtr data;
            // All frames are taken before the next block goes in, and each body is copied out at
            // once, so nothing depends on the parser's data after a later input.
            while (parser->getNextFrame(map, data)) {
                const int64_t header = value(map, "headerlen");
                bodies.emplace_back(data->getData() + header, data->getData() + header + value(map, "framebodylen"));
            }
        }
        // The last frame waits for what would follow it.
        ASSERT_GE(bodies.size(), rec.bodies.size() - 1) << block;
        // Nothing flushes the parser, so only the last frame may be missing, and the bodies can be
        // compared by index from the front.
        for (size_t i = 0; i < bodies.size(); ++i)
            EXPECT_EQ(rec.bodies[i], bodies[i]) << "block " << block << " frame " << i;
        long long type = 0;
        parser->getOption("streamtype", &type);
        EXPECT_EQ(6, type) << block;
        EXPECT_TRUE(parser->clearBuffer());
    }
}
