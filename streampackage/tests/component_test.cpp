// The "FilePackage" and "StreamPackage" components, the map conversion and the C entry points.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "Infra/Error.h"
#include "Infra/Log.h"
#include "StreamPackage/StreamPackage.h"
#include "TestUtil.h"

using namespace Orvex::StreamPackage;
using Orvex::Component::createComponentObject;
using Orvex::Component::localClassID;
using Orvex::Component::localServerInfo;
using Orvex::Component::TComPtr;
using Orvex::Infra::getLastError;
using Orvex::Infra::setLastError;
typedef Orvex::Infra::flex_string<char> Name;

namespace {

// Registers the factories before each lookup, so a test works when run alone or in another order.
// The name decides which writer the component gets; an unknown name still gives a valid component.
TComPtr<IFilePackage> filePackage(const char* name)
{
    registerFactories();
    return createComponentObject<IFilePackage>(Name(name), localClassID, localServerInfo);
}

TComPtr<IStreamPackage> streamPackage(const char* name)
{
    registerFactories();
    return createComponentObject<IStreamPackage>(Name(name), localClassID, localServerInfo);
}

// Looks up without inserting, unlike operator[], and gives -1 for a missing key. A key that was
// added with the value 0 can so be told from one that was never there.
int64_t value(const FrameInfoMap& m, const char* key)
{
    auto it = m.find(Name(key));
    return it == m.end() ? -1 : it->second;
}

// Twenty bytes of Annex B: SPS and PPS behind four-byte start codes, then an IDR slice behind a
// three-byte one. Parameter sets and picture in one buffer let a single frame start an MP4 file.
const uint8_t kBody[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x80};

// A fresh map for each use, because inputFrame takes the map by reference and may add keys to it.
FrameInfoMap keyFrameMap()
{
    return PackageTest::makeMap({{"frametype", 86}, {"framesubtype", 1}, {"encodetype", 2}, {"width", 352},
                                 {"height", 288}, {"rate", 25}});
}

} // namespace

TEST(PackageNames, OnlyAllUpperOrAllLowerSelectAWriterType)
{
    // The two numbers are the file and stream writer types, with -1 where the name has no writer
    // of that sort.
    struct Case
    {
        const char* name;
        int file;
        int stream;
    };
    // The same name can lead to different numbers: "ASF" is 1 as a file and 5 as a stream, while
    // "DAV" is 3 for both. Matching is exact, so "Mp4" fails for its mixed case and "MP4 " for its
    // trailing space.
    const Case cases[] = {{"MP4", 0, -1},  {"mp4", 0, -1},   {"Mp4", -1, -1},      {"MP4NOSEEK", 12, -1}, {"mp464", 14, -1},
                          {"MOV64", 15, -1}, {"3gp", 7, -1},   {"mov", 6, -1},       {"DAV", 3, 3},         {"dav", 3, 3},
                          {"Dav", -1, -1}, {"ASF", 1, 5},    {"FLV", 4, 8},        {"AVI", 2, -1},        {"mkv", 13, -1},
                          {"WAV", 16, -1}, {"ts", -1, 10},   {"RTP", -1, 9},       {"ps", -1, 11},        {"QZPS", -1, 17},
                          {"zoviri", -1, 18}, {"", -1, -1}, {"MP4 ", -1, -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(filePackageType(c.name), c.file) << c.name;
        EXPECT_EQ(streamPackageType(c.name), c.stream) << c.name;
    }
    EXPECT_EQ(filePackageType(nullptr), -1);
}

TEST(PackageComponents, NamesWithoutAWriterMakeAComponentThatAnswersNoWriter)
{
    // Mixed case, and names of no writer.
    for (const char* name : {"Mp4", "Avi", "Wav", "Mkv", "Asf", "Flv", "nothing"}) {
        TComPtr<IFilePackage> p = filePackage(name);
        ASSERT_TRUE(p.valid()) << name;
        // The error is cleared before every checked call. Otherwise the code left by the call
        // before would satisfy the next check.
        setLastError(0);
        EXPECT_FALSE(p->open("/tmp/never-written.mp4")) << name;
        EXPECT_EQ(getLastError(), errorNoWriter) << name;
        FrameInfoMap m = keyFrameMap();
        setLastError(0);
        EXPECT_FALSE(p->inputFrame(kBody, sizeof kBody, m));
        EXPECT_EQ(getLastError(), errorNoWriter);
        setLastError(0);
        EXPECT_FALSE(p->close());
        EXPECT_EQ(getLastError(), errorNoWriter);
        PackageDataPtr data;
        EXPECT_FALSE(p->getIndexInfo(data, m));
    }
    // "Ps", "Rtp" and the others would name stream writers in one case throughout; here the mixed
    // case alone takes the writer away.
    for (const char* name : {"Ps", "Rtp", "Flv", "Asf", "Qzps", "Zoviri", "Ts", "nothing"}) {
        TComPtr<IStreamPackage> s = streamPackage(name);
        ASSERT_TRUE(s.valid()) << name;
        FrameInfoMap m = keyFrameMap();
        setLastError(0);
        EXPECT_FALSE(s->inputFrame(kBody, sizeof kBody, m)) << name;
        EXPECT_EQ(getLastError(), errorNoWriter) << name;
        // Has plenty of room, so a refusal comes from the absent writer and not from the packet's
        // size.
        Orvex::Memory::CPacket packet(4096, 0);
        EXPECT_FALSE(s->inputFrameToPacket(kBody, sizeof kBody, m, packet));
        EXPECT_FALSE(s->setOption("rtp_ssrc", 1));
        int64_t v = 5;
        EXPECT_FALSE(s->getOption("max_rtp_packet_length", &v));
        EXPECT_FALSE(s->setOptionData("rtp_extension_data", kBody, 4));
        PackageDataPtr data;
        EXPECT_FALSE(s->getOptionData("rtp_extension_data", data));
    }
    // 3GP and TS are not offered through the entry points.
    for (int type : {7, 10, 19, -1})
        EXPECT_EQ(createPackage(type, nullptr), nullptr) << type;
}

TEST(PackageComponents, VersionAndReservedOperations)
{
    TComPtr<IFilePackage> p = filePackage("DAV");
    TComPtr<IStreamPackage> s = streamPackage("dav");
    // Both components must report the same version, so one set of checks serves for the two.
    for (Orvex::Infra::CBuildVersion v : {p->getVersion(), s->getVersion()}) {
        EXPECT_STREQ(v.name, "Application");
        EXPECT_EQ(v.major, 1);
        EXPECT_EQ(v.minor, 0);
        EXPECT_EQ(v.revision, 0);
        EXPECT_EQ(v.sourceRevision, 23572);
        EXPECT_EQ(v.year, 2016);
        EXPECT_EQ(v.month, 3);
        EXPECT_EQ(v.day, 3);
    }
    setLastError(0);
    // A reserved operation fails with its own error code, which differs from the missing-writer
    // case: this component does have a writer.
    EXPECT_FALSE(p->reserved10());
    EXPECT_EQ(getLastError(), 0x10030010);
    setLastError(0);
    EXPECT_FALSE(s->reserved35());
    EXPECT_EQ(getLastError(), 0x10030010);
}

TEST(PackageComponents, StreamPackageHandsEachPacketOutOnce)
{
    TComPtr<IStreamPackage> s = streamPackage("dav");
    PackageDataPtr packet;
    setLastError(0);
    // Nothing has been fed in yet, so there is no packet to hand out, and the caller learns this
    // from the error code.
    EXPECT_FALSE(s->getPacket(packet));
    EXPECT_EQ(getLastError(), errorNoPacket);

    FrameInfoMap m = keyFrameMap();
    ASSERT_TRUE(s->inputFrame(kBody, sizeof kBody, m));
    ASSERT_TRUE(s->getPacket(packet));
    ASSERT_TRUE(packet);
    // The frame adds 48 bytes to its body: a 24-byte header, 16 bytes of extra fields and an
    // 8-byte trailer. A 20-byte body gives 68.
    EXPECT_EQ(packet->getLength(), int(sizeof kBody) + 16 + 32);
    EXPECT_EQ(0, std::memcmp(packet->getBuffer(), "QZAV", 4));
    // The body is copied unchanged and begins behind the header and the extra fields, at byte 40.
    EXPECT_EQ(0, std::memcmp(packet->getBuffer() + 24 + 16, kBody, sizeof kBody));
    setLastError(0);
    // Taking the packet empties the writer's output, so a second call without new input fails like
    // the first one did.
    EXPECT_FALSE(s->getPacket(packet));
    EXPECT_EQ(getLastError(), errorNoPacket);

    // Into the caller's packet, with the "tp" keys of the packet form.
    FrameInfoMap p = keyFrameMap();
    // Sub type 2 turns into record value 1, a P frame, which shows as 0xFC in the type byte.
    p[Name("framesubtype")] = 2;
    p[Name("tpcompanytype")] = 3;
    p[Name("tpstreamheaderlen")] = 40;
    Orvex::Memory::CPacket out(4096, 0);
    ASSERT_TRUE(s->inputFrameToPacket(kBody, sizeof kBody, p, out));
    ASSERT_EQ(out.size(), sizeof kBody + 16 + 32);
    EXPECT_EQ(out.getBuffer()[4], 0xFC);
    // The 16 bytes of extra fields cover offsets 24 to 39. The entry tagged 0x92 starts at 32 and
    // carries the company type in its third byte and the stream header length in its fifth.
    EXPECT_EQ(out.getBuffer()[32], 0x92);
    EXPECT_EQ(out.getBuffer()[34], 3);
    EXPECT_EQ(out.getBuffer()[36], 40);
    Orvex::Memory::CPacket empty;
    // A default-made packet offers no room for the 68 bytes, so the call fails although the frame
    // itself is good.
    EXPECT_FALSE(s->inputFrameToPacket(kBody, sizeof kBody, p, empty));

    // Options belong to the RTP writer; other writers ignore them.
    EXPECT_TRUE(s->setOption("rtp_ssrc", 7));
    int64_t v = 5;
    EXPECT_TRUE(s->getOption("rtp_ssrc", &v));
    // The call reports success but leaves the caller's variable alone, so a caller must set a
    // default before asking.
    EXPECT_EQ(v, 5);
}

TEST(PackageComponents, MapWithoutFrameTypeGainsTheThreeKeysAndIsRefused)
{
    TComPtr<IStreamPackage> s = streamPackage("DAV");
    // The map lacks a frame type but is not empty, which shows that existing keys survive the
    // call.
    FrameInfoMap m = PackageTest::makeMap({{"width", 10}});
    setLastError(0);
    EXPECT_FALSE(s->inputFrame(kBody, sizeof kBody, m));
    EXPECT_EQ(getLastError(), errorFrameRefused);
    // The expected 0 means that the key was added; a missing key would read as -1.
    EXPECT_EQ(value(m, "frametype"), 0);
    EXPECT_EQ(value(m, "framesubtype"), 0);
    EXPECT_EQ(value(m, "encodetype"), 0);
    // One key of its own plus the three added ones.
    EXPECT_EQ(m.size(), 4u);
}

TEST(FrameRecord, MapKeysConvert)
{
    // The first three values are what the map holds, the last three what the record must contain.
    struct Case
    {
        int64_t frameType, subType, encodeType;
        int kind, sub, enc;
    };
    // Sub types 1, 2, 3 and 9 become 0, 1, 2 and 8, but 25 and 26 become 18 and 19, so the mapping
    // is a table and not a subtraction. Sound gets sub type 20, and codes 32 and 42 without an
    // entry become 0. The last row checks narrowing: 86 + 2^32 keeps its low 32 bits, 86, and
    // still counts as video.
    const Case cases[] = {{65, 0, 33, 2, 20, 26}, {86, 1, 2, 1, 0, 2},   {86, 2, 4, 1, 1, 11},  {86, 3, 5, 1, 2, 12},
                          {86, 9, 3, 1, 8, 3},    {86, 25, 6, 1, 18, 9}, {86, 26, 7, 1, 19, 35}, {88, 6, 13, 3, 20, 129},
                          {65, 0, 21, 2, 20, 7},  {65, 0, 31, 2, 20, 22}, {65, 0, 38, 2, 20, 31}, {65, 0, 41, 2, 20, 34},
                          {65, 0, 32, 2, 20, 0},  {65, 0, 42, 2, 20, 0},  {66, 0, 0, 0, 20, 0},
                          {86 + (int64_t(1) << 32), 1, 2, 1, 0, 2}};
    for (const Case& c : cases) {
        FrameInfoMap m = PackageTest::makeMap({{"frametype", c.frameType}, {"framesubtype", c.subType}, {"encodetype", c.encodeType}});
        PackageFrameInfo rec;
        std::vector<PackageBlock> blocks;
        frameInfoToRecord(kBody, 5, m, false, rec, blocks);
        // The conversion fills in the record size itself. The C entry point refuses a record whose
        // size is wrong, so leaving it out would reject each frame.
        EXPECT_EQ(rec.size, 256u);
        // The record points at the caller's bytes instead of copying them, so they must stay alive
        // while the record is in use.
        EXPECT_EQ(rec.data, kBody);
        EXPECT_EQ(rec.length, 5);
        EXPECT_EQ(rec.frameKind, c.kind) << c.frameType;
        EXPECT_EQ(rec.subType, c.sub) << c.subType;
        EXPECT_EQ(rec.encodeType, c.enc) << c.encodeType;
    }

    // Video keys only for video, audio keys only for audio; bit rate not in the packet form.
    FrameInfoMap all = PackageTest::makeMap({{"frametype", 65}, {"width", 1}, {"height", 2}, {"rate", 3}, {"deinterlace", 1},
                                             {"samplespersec", 8000}, {"bitspersample", 16}, {"channels", 2},
                                             {"bitrate", 32000}, {"timestamp", 1234}, {"rotationangle", 180},
                                             {"tpcompanytype", 5}, {"tpstreamheaderlen", 6}});
    // One record serves for all three conversions below, so values left from an earlier one would
    // show up. The bit rate has to fall from 32000 to 0, and the sample rate from 8000 to 0.
    PackageFrameInfo rec;
    std::vector<PackageBlock> blocks;
    frameInfoToRecord(kBody, 5, all, false, rec, blocks);
    // The map has a width, but the frame is sound, so the video keys are passed over.
    EXPECT_EQ(rec.width, 0);
    EXPECT_EQ(rec.frameRate, 0);
    EXPECT_EQ(rec.samplesPerSecond, 8000);
    EXPECT_EQ(rec.bitsPerSample, 16);
    EXPECT_EQ(rec.channels, 2);
    EXPECT_EQ(rec.bitRate, 32000);
    EXPECT_EQ(rec.timeStamp, 1234u);
    EXPECT_EQ(rec.rotationAngle, 180);
    // The company type and stream header length are read in the packet form only, which the next
    // conversion turns on with its fourth argument.
    EXPECT_EQ(rec.companyType, 0);
    frameInfoToRecord(kBody, 5, all, true, rec, blocks);
    EXPECT_EQ(rec.bitRate, 0);
    EXPECT_EQ(rec.companyType, 5);
    EXPECT_EQ(rec.streamHeaderLength, 6);
    // Changing this one key swaps the groups: the picture size is now taken and the sound format
    // is dropped.
    all[Name("frametype")] = 86;
    frameInfoToRecord(kBody, 5, all, false, rec, blocks);
    EXPECT_EQ(rec.width, 1);
    EXPECT_EQ(rec.height, 2);
    EXPECT_EQ(rec.frameRate, 3);
    EXPECT_EQ(rec.deinterlace, 1);
    EXPECT_EQ(rec.samplesPerSecond, 0);
}

TEST(FrameRecord, AbsoluteTimeFromCalendarKeys)
{
    PackageFrameInfo rec;
    std::vector<PackageBlock> blocks;
    // A year of 0 means that no time was given. The result is 0 instead of some date computed from
    // the month and day.
    FrameInfoMap zero = PackageTest::makeMap({{"frametype", 86}, {"year", 0}, {"month", 3}, {"day", 3}});
    frameInfoToRecord(kBody, 5, zero, false, rec, blocks);
    EXPECT_EQ(rec.absoluteTime, 0u);

    // TZ=UTC: 2016-03-03 12:34 with no "second" key is second 0.
    FrameInfoMap noSecond = PackageTest::makeMap({{"frametype", 86}, {"year", 2016}, {"month", 3}, {"day", 3}, {"hour", 12}, {"minute", 34}});
    frameInfoToRecord(kBody, 5, noSecond, false, rec, blocks);
    EXPECT_EQ(rec.absoluteTime, 1457008440u);
    // Adding 56 seconds moves the result from 1457008440 to 1457008496 and nothing else, so a
    // missing key really did count as 0.
    noSecond[Name("second")] = 56;
    frameInfoToRecord(kBody, 5, noSecond, false, rec, blocks);
    EXPECT_EQ(rec.absoluteTime, 1457008496u);
}

TEST(FrameRecord, BlockTableFromNumberedKeys)
{
    PackageFrameInfo rec;
    std::vector<PackageBlock> blocks;
    // Both slice counts must be nonzero. With one of them 0 there is no table: the flag stays 0
    // and the pointer null.
    FrameInfoMap half = PackageTest::makeMap({{"frametype", 86}, {"n_slice", 2}, {"m_slice", 0}});
    frameInfoToRecord(kBody, 5, half, false, rec, blocks);
    EXPECT_EQ(rec.blockFlag, 0);
    EXPECT_EQ(rec.blocks, nullptr);

    // Keys are numbered from 1 and table entries from 0, so the names ending in _1 fill blocks[0].
    // The second block leaves out three of its edges on purpose.
    FrameInfoMap m = PackageTest::makeMap({{"frametype", 86}, {"n_slice", 2}, {"m_slice", 1}, {"blockpos_left_1", 10},
                                           {"blockpos_top_1", 11}, {"blockpos_right_1", 12}, {"blockpos_bottom_1", 13},
                                           {"blockdata_offset_1", 1000}, {"blockpos_left_2", 0x10020},
                                           {"blockdata_offset_2", 2000}});
    frameInfoToRecord(kBody, 5, m, false, rec, blocks);
    EXPECT_EQ(rec.blockFlag, 1);
    EXPECT_EQ(rec.blockN, 2);
    EXPECT_EQ(rec.blockM, 1);
    ASSERT_NE(rec.blocks, nullptr);
    EXPECT_EQ(rec.blocks[0].left, 10);
    EXPECT_EQ(rec.blocks[0].top, 11);
    EXPECT_EQ(rec.blocks[0].right, 12);
    EXPECT_EQ(rec.blocks[0].bottom, 13);
    EXPECT_EQ(rec.blocks[0].dataOffset, 1000u);
    // Positions are narrowed to 16 bits, so 0x10020 loses its top bit and becomes 0x20. The data
    // offset is checked on its own in a wider field.
    EXPECT_EQ(rec.blocks[1].left, 0x20); // 16 bits
    // A missing edge key gives 0 and does not cancel the table.
    EXPECT_EQ(rec.blocks[1].top, 0);
    EXPECT_EQ(rec.blocks[1].dataOffset, 2000u);
}

namespace {
std::mutex s_logLock;
std::string s_log;
// Appends instead of replacing, so the expected text is found even when other lines are logged
// around it.
void onLog(const char* line)
{
    std::lock_guard<std::mutex> g(s_logLock);
    s_log += line;
}
} // namespace

TEST(PackageEntryPoints, RecordLayoutCheckAndNullWriters)
{
    CPackage* w = createPackage(packageDav, nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->getType(), packageDav);
    PackageTest::MemoryFile out;
    // The writer was made without parameters, so its output needs a target before the first frame
    // arrives.
    w->setCallback(&PackageTest::MemoryFile::proc, &out);
    ASSERT_EQ(startPackage(w, nullptr), 0);

    PackageFrameInfo f;
    // Zeroing leaves the size field at 0 as well, which is the mismatch that the first call below
    // has to detect.
    std::memset(&f, 0, sizeof f);
    f.data = kBody;
    f.length = sizeof kBody;
    f.frameKind = frameVideo;
    f.encodeType = 2;
    Orvex::Infra::setLogLevel(3);
    Orvex::Infra::attachPrint(Orvex::Infra::PrintProc(&onLog));
    // Emptied after the hook is attached, so that the search sees only what the call itself logs.
    s_log.clear();
    // A record of the wrong size is refused with 3 before the writer sees it, which is why the
    // output is still empty afterwards.
    EXPECT_EQ(inputPackageFrame(w, &f), 3);
    Orvex::Infra::detachPrint(Orvex::Infra::PrintProc(&onLog));
    EXPECT_NE(s_log.find("<StreamPackageAPI.h> not match! May cause unknown exception, Please update!"), std::string::npos)
        << s_log;
    EXPECT_TRUE(out.bytes.empty());
    // The size is the only thing that changes, so it alone accounts for the earlier refusal.
    f.size = 256;
    EXPECT_EQ(inputPackageFrame(w, &f), 0);
    EXPECT_FALSE(out.bytes.empty());
    EXPECT_EQ(inputPackageFrame(w, nullptr), 3);

    PackageIndexInfo index;
    // Succeeds at this level even for a type without an index, unlike getIndexInfo of the
    // component, which then returns false.
    EXPECT_EQ(getPackageIndexInfo(w, &index), 0);
    RtpPackageParam rtp;
    std::memset(&rtp, 0, sizeof rtp);
    // Goes in as the buffer's capacity and comes back as the number of bytes supplied. This writer
    // has no parameters, so it becomes 0.
    unsigned size = 48;
    EXPECT_EQ(setPackageParam(w, 0, &rtp, 48), 0);
    // A null argument gives 3, while a null writer gives 1, so callers can tell the two mistakes
    // apart.
    EXPECT_EQ(setPackageParam(w, 0, nullptr, 48), 3);
    EXPECT_EQ(getPackageParam(w, 0, &rtp, &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(getPackageParam(w, 0, &rtp, nullptr), 3);
    EXPECT_EQ(stopPackage(w), 0);
    EXPECT_EQ(destroyPackage(w), 0);

    // Every entry point accepts a null writer and answers 1 instead of using the pointer.
    EXPECT_EQ(destroyPackage(nullptr), 1);
    EXPECT_EQ(startPackage(nullptr, nullptr), 1);
    EXPECT_EQ(inputPackageFrame(nullptr, &f), 1);
    EXPECT_EQ(stopPackage(nullptr), 1);
    EXPECT_EQ(getPackageIndexInfo(nullptr, &index), 1);
    EXPECT_EQ(setPackageParam(nullptr, 0, &rtp, 48), 1);
    EXPECT_EQ(getPackageParam(nullptr, 0, &rtp, &size), 1);
}

TEST(FilePackage, DavFileIsReadByTheIndependentChecker)
{
    const std::string dir = PackageTest::makeTempDir();
    const std::string path = dir + "/out.dav";
    TComPtr<IFilePackage> p = filePackage("DAV");
    setLastError(0);
    // A null name and a path in a directory that doesn't exist fail with the same code, and the
    // component can still be opened afterwards.
    EXPECT_FALSE(p->open(nullptr));
    EXPECT_EQ(getLastError(), errorOpenFile);
    EXPECT_FALSE(p->open((dir + "/missing/x.dav").c_str()));
    EXPECT_EQ(getLastError(), errorOpenFile);
    ASSERT_TRUE(p->open(path.c_str()));

    std::vector<std::vector<uint8_t>> bodies;
    for (int i = 0; i < 60; ++i) {
        // Each body has its own length, from 100 to 100 + 59 x 37 = 2283 bytes, so a frame that is
        // lost, doubled or out of order shows in the lengths alone.
        std::vector<uint8_t> body(size_t(100 + i * 37), uint8_t(i));
        body[0] = uint8_t(i * 7);
        bodies.push_back(body);
        FrameInfoMap m;
        // Every third frame is sound, number 10 is of the third kind and the remaining 39 are
        // video, with key frames at 0 and 30. The sound test comes first, but 10 % 3 is 1, so
        // frame 10 does reach its own branch.
        if (i % 3 == 2)
            m = PackageTest::makeMap({{"frametype", 65}, {"encodetype", 22}, {"samplespersec", 8000}, {"channels", 1},
                                      {"bitspersample", 8}, {"timestamp", i * 40}});
        else if (i == 10)
            m = PackageTest::makeMap({{"frametype", 88}, {"framesubtype", 6}});
        else
            m = PackageTest::makeMap({{"frametype", 86}, {"framesubtype", i % 30 == 0 ? 1 : 2}, {"encodetype", 2},
                                      {"width", 1280}, {"height", 720}, {"rate", 25}, {"year", 2024}, {"month", 5},
                                      {"day", 17}, {"hour", 8}, {"minute", 9}, {"second", 10}});
        ASSERT_TRUE(p->inputFrame(body.data(), int(body.size()), m)) << i;
    }
    PackageDataPtr index;
    FrameInfoMap info;
    EXPECT_FALSE(p->getIndexInfo(index, info)); // a ".dav" file has no index
    // Closing comes before the check, since small frames may still be gathered in memory until
    // then.
    ASSERT_TRUE(p->close());

    // The checker is a separate Python program, so an error in the writer's own idea of the format
    // can't hide itself.
    const auto r = PackageTest::run("python3 " + PackageTest::checkerDir() + "/davcheck.py --lines " + path);
    EXPECT_EQ(r.status, 0) << r.out;
    const auto frames = PackageTest::linesOf(r.out, "frame");
    ASSERT_EQ(frames.size(), 60u);
    // Video frames are numbered in one sequence and all the others in a second one, each starting
    // at 1. The counters follow the two sequences as the file is walked.
    uint32_t video = 0, other = 0;
    for (size_t i = 0; i < 60; ++i) {
        const auto& f = frames[i];
        const int type = std::stoi(f[2]);
        EXPECT_EQ(std::stoul(f[8]), bodies[i].size()) << i;
        if (type == 0xF0 || type == 0xF1)
            EXPECT_EQ(std::stoul(f[4]), ++other) << i;
        else
            EXPECT_EQ(std::stoul(f[4]), ++video) << i;
        if (type == 0xFD || type == 0xFC) {
            const uint32_t packed = uint32_t(std::stoul(f[10]));
            // The time is packed into 32 bits as year since 2000, month, day, hour, minute and
            // second, with 6, 4, 5, 5, 6 and 6 bits from the top. For 2024-05-17 08:09:10 that is
            // 1633845834.
            EXPECT_EQ(packed, (24u << 26) | (5u << 22) | (17u << 17) | (8u << 12) | (9u << 6) | 10u) << i;
        }
    }
    EXPECT_EQ(std::stoi(frames[10][2]), 0xF1);
    EXPECT_EQ(std::stoi(frames[10][3]), 20); // "framesubtype" values outside the table become 20

    // Opening again truncates the file and numbering goes on.
    ASSERT_TRUE(p->open(path.c_str()));
    FrameInfoMap m = keyFrameMap();
    ASSERT_TRUE(p->inputFrame(kBody, sizeof kBody, m));
    ASSERT_TRUE(p->close());
    // Exactly one 68-byte frame is left, so nothing of the 60 earlier frames remains in the file.
    EXPECT_EQ(PackageTest::readFile(path).size(), sizeof kBody + 16 + 32);
    PackageTest::removeTree(dir);
}

TEST(FilePackage, CheckerRejectsDamagedFrames)
{
    // The checker must itself catch what it is trusted to catch.
    const std::string dir = PackageTest::makeTempDir();
    TComPtr<IFilePackage> p = filePackage("dav");
    const std::string path = dir + "/good.dav";
    ASSERT_TRUE(p->open(path.c_str()));
    // Three equal frames of 68 bytes let the damage fall in the middle one, with good data on both
    // sides.
    for (int i = 0; i < 3; ++i) {
        FrameInfoMap m = keyFrameMap();
        ASSERT_TRUE(p->inputFrame(kBody, sizeof kBody, m));
    }
    ASSERT_TRUE(p->close());
    const std::vector<uint8_t> good = PackageTest::readFile(path);
    const size_t frame = sizeof kBody + 16 + 32;
    // The damage offsets below are multiples of this length, so they are only right if the total
    // is.
    ASSERT_EQ(good.size(), 3 * frame);
    struct Damage
    {
        const char* what;
        size_t at;
        const char* expect;
    };
    // Byte 23 is the last of the first header and holds its checksum. The others hit the second
    // frame: 68 + 43 = 111 in its body, 136 - 3 = 133 in its trailer and 68 + 8 = 76 in its
    // sequence number.
    const Damage damages[] = {{"header checksum", 23, "header checksum"},
                              {"body byte", frame + 24 + 16 + 3, "body checksum"},
                              {"trailer", 2 * frame - 3, "bad trailer"},
                              {"sequence", frame + 8, "video sequence"}};
    for (const Damage& d : damages) {
        std::vector<uint8_t> bad = good;
        bad[d.at] ^= 0x01;
        // The second frame has number 2, and flipping the low bit makes it 3. The header checksum
        // is a sum of bytes, so it grows by the same 1. Without this the checker would stop at the
        // checksum and the sequence test would prove nothing.
        if (d.at == frame + 8) // keep the header checksum right so only the number is wrong
            bad[frame + 23] = uint8_t(bad[frame + 23] + 1);
        PackageTest::writeFile(dir + "/bad.dav", bad);
        const auto r = PackageTest::run("python3 " + PackageTest::checkerDir() + "/davcheck.py --lines " + dir + "/bad.dav");
        EXPECT_EQ(r.status, 1) << d.what;
        EXPECT_NE(r.out.find(d.expect), std::string::npos) << d.what << "\n" << r.out;
    }
    // Five bytes fewer leave just three of the last frame's 8-byte trailer.
    std::vector<uint8_t> cut(good.begin(), good.end() - 5);
    PackageTest::writeFile(dir + "/cut.dav", cut);
    const auto r = PackageTest::run("python3 " + PackageTest::checkerDir() + "/davcheck.py --lines " + dir + "/cut.dav");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("cut"), std::string::npos) << r.out;
    PackageTest::removeTree(dir);
}

TEST(FilePackage, DelegateReceivesPiecesWithTheirOffsets)
{
    struct Sink
    {
        PackageTest::MemoryFile file;
        std::vector<std::pair<int64_t, int64_t>> offsets;
        // Rebuilds an output record from the map and the data and hands it to the memory file,
        // which writes each piece at its offset. Rewritten parts so land in place and the bytes
        // end up as the finished file.
        void onData(FrameInfoMap& m, PackageDataPtr& data)
        {
            offsets.emplace_back(m[Name("fileoffset")], m[Name("offsettype")]);
            PackageOutput out{28, data->getBuffer(), uint32_t(data->getLength()), int32_t(m[Name("offsettype")]), 0,
                              m[Name("fileoffset")]};
            PackageTest::MemoryFile::proc(&out, &file);
        }
    } sink;
    // Created after the sink, so it is destroyed first and can't call a delegate whose target is
    // gone.
    TComPtr<IFilePackage> p = filePackage("MP4");
    // An empty delegate is refused, and the component can still be opened with a real one
    // afterwards.
    EXPECT_FALSE(p->openWithProc(PackageDataProc()));
    ASSERT_TRUE(p->openWithProc(PackageDataProc(&Sink::onData, &sink)));
    FrameInfoMap m = keyFrameMap();
    ASSERT_TRUE(p->inputFrame(kBody, sizeof kBody, m));

    PackageDataPtr index;
    FrameInfoMap info;
    // Asked for before closing, the index is built from the frames so far but not written. Its
    // position is the current end of the file, where a caller could append it to make the
    // recording playable.
    ASSERT_TRUE(p->getIndexInfo(index, info));
    ASSERT_TRUE(index);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(index->getBuffer()) + 4, 4), "moov");
    EXPECT_EQ(value(info, "seektype"), 0);
    EXPECT_EQ(value(info, "seekpos"), int64_t(sink.file.bytes.size()));
    ASSERT_TRUE(p->close());

    // ftyp, free, mdat header, one sample, moov, then the mdat header again at its place.
    ASSERT_EQ(sink.offsets.size(), 6u);
    EXPECT_EQ(sink.offsets[0], std::make_pair(int64_t(0), int64_t(0)));
    EXPECT_EQ(sink.offsets[1], std::make_pair(int64_t(32), int64_t(0)));
    EXPECT_EQ(sink.offsets[2], std::make_pair(int64_t(40), int64_t(0)));
    EXPECT_EQ(sink.offsets[3], std::make_pair(int64_t(48), int64_t(0)));
    EXPECT_EQ(sink.offsets[5], std::make_pair(int64_t(40), int64_t(0)));
    const std::string dir = PackageTest::makeTempDir();
    PackageTest::writeFile(dir + "/d.mp4", sink.file.bytes);
    const auto r = PackageTest::run("python3 " + PackageTest::checkerDir() + "/mp4walk.py --lines " + dir + "/d.mp4");
    EXPECT_EQ(r.status, 0) << r.out;
    PackageTest::removeTree(dir);
}

namespace {

// A file system that takes only so many bytes and then refuses every write.
class FillingFileSystem : public Orvex::Infra::FileDefaultOpt
{
public:
    // Bytes that may still be written. Tests set it anew before each export.
    size_t budget = 0;
    size_t fwrite(const void* buffer, size_t size, size_t count, void* file) override
    {
        const size_t bytes = size * count;
        // A write that is too large is refused whole and costs nothing, so a later, smaller one
        // may still get through.
        if (bytes > budget)
            return 0;
        budget -= bytes;
        return FileDefaultOpt::fwrite(buffer, size, count, file);
    }
};

} // namespace

TEST(FilePackage, AFileThatTakesNoMoreBytesFailsTheExport)
{
    const std::string dir = PackageTest::makeTempDir();
    FillingFileSystem fs;
    // Paths that begin with this directory now go through the object above, while other files use
    // the normal functions.
    Orvex::Infra::registerFileSystem((dir + "/").c_str(), &fs);
    FrameInfoMap m = keyFrameMap();

    // A large frame goes straight to the file and fails at once.
    fs.budget = 1 << 20;
    TComPtr<IFilePackage> p = filePackage("MP4");
    ASSERT_TRUE(p->open((dir + "/a.mp4").c_str()));
    // 3 MiB against a budget of 1 MiB. The first four bytes form a start code and an IDR header,
    // so the frame is accepted as a picture and fails in the write alone.
    std::vector<uint8_t> big(3u << 20, 0);
    big[2] = 1;
    big[3] = 0x65;
    setLastError(0);
    EXPECT_FALSE(p->inputFrame(big.data(), int(big.size()), m));
    EXPECT_EQ(getLastError(), errorOpenFile);
    setLastError(0);
    // The failure is remembered: closing reports it too, so a caller who checks only the close
    // still learns that the export is broken.
    EXPECT_FALSE(p->close());
    EXPECT_EQ(getLastError(), errorOpenFile);

    // Small frames are gathered; the failure shows when they are written at the latest.
    fs.budget = 100;
    TComPtr<IFilePackage> small = filePackage("DAV");
    ASSERT_TRUE(small->open((dir + "/b.dav").c_str()));
    // Two frames take 136 bytes and the budget is 100, yet both calls succeed, as the bytes are
    // still held in memory. Only the close writes them and fails, so success here is no proof that
    // the data is on disk.
    ASSERT_TRUE(small->inputFrame(kBody, sizeof kBody, m));
    ASSERT_TRUE(small->inputFrame(kBody, sizeof kBody, m));
    setLastError(0);
    EXPECT_FALSE(small->close());
    EXPECT_EQ(getLastError(), errorOpenFile);

    // With room enough the same export succeeds.
    fs.budget = 1 << 20;
    // The component that just failed is used again, which shows that opening clears the earlier
    // error.
    ASSERT_TRUE(small->open((dir + "/c.dav").c_str()));
    ASSERT_TRUE(small->inputFrame(kBody, sizeof kBody, m));
    EXPECT_TRUE(small->close());
    // The object lives on the stack, so the registration has to be dropped before the function
    // returns.
    Orvex::Infra::registerFileSystem((dir + "/").c_str(), nullptr);
    PackageTest::removeTree(dir);
}

TEST(FilePackage, Mp4OpenedAgainWritesAFreshFile)
{
    const std::string dir = PackageTest::makeTempDir();
    // One component writes both files, so anything that outlives a close would reach the second
    // one.
    TComPtr<IFilePackage> p = filePackage("mp4");
    for (const char* name : {"/first.mp4", "/second.mp4"}) {
        ASSERT_TRUE(p->open((dir + name).c_str()));
        FrameInfoMap m = keyFrameMap();
        ASSERT_TRUE(p->inputFrame(kBody, sizeof kBody, m));
        ASSERT_TRUE(p->close());
        const auto r = PackageTest::run("python3 " + PackageTest::checkerDir() + "/mp4walk.py --lines " + dir + name);
        EXPECT_EQ(r.status, 0) << name << "\n" << r.out;
        EXPECT_EQ(PackageTest::linesOf(r.out, "box").at(0).at(1), "ftyp") << name;
    }
    // Equal input must give equal sizes. Samples or index entries carried over from the first
    // export would make the second file larger.
    EXPECT_EQ(PackageTest::readFile(dir + "/first.mp4").size(), PackageTest::readFile(dir + "/second.mp4").size());
    PackageTest::removeTree(dir);
}
