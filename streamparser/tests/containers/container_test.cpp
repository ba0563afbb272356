// Pushed streams: transport streams, program streams, raw elementary streams and RTP packets.
#include "Helpers.h"

#include "StreamParser/PSStream.h"
#include "StreamParser/RTPStream.h"
#include "StreamParser/RawStreams.h"

#include <gtest/gtest.h>

#include <map>

using namespace ctest;
using namespace Orvex::StreamParser;

namespace {

// Picks the video frames (frameType 1) and keeps their order, so that entry i can be set beside
// ffprobe's packet i. A negative program or channel accepts whatever the frame carries; program 2
// with channel 1, for example, leaves just the second picture stream of program 2.
std::vector<Seen> videoOf(const std::vector<Seen>& all, int program = -1, int channel = -1)
{
    std::vector<Seen> v;
    for (const Seen& s : all)
        if (s.info.frameType == 1 && (program < 0 || s.info.programNumber == program) &&
            (channel < 0 || s.info.maCurChannel == channel))
            v.push_back(s);
    return v;
}

TEST(TransportStream, ProgramsAndStreamsMatchProbe)
{
    // Program 1: H.264 and AAC; program 2: a second H.264 stream and an MPEG-2 stream.
    const std::string path = tempDir() + "/two.ts";
    // The order of the -map options sets the stream indexes: 0 is testsrc as H.264, 1 the sine as
    // AAC, 2 testsrc2 as H.264 at 30 pictures a second, 3 testsrc again as MPEG-2. The st= lists
    // of -program and the table of expectations below refer to these indexes.
    ASSERT_EQ(run("ffmpeg -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 "
                  "-f lavfi -i testsrc2=size=176x144:rate=30 -t 2 -map 0:v -map 1:a -map 2:v -map 0:v "
                  "-c:v:0 libx264 -g 10 -bf 0 -c:a aac -c:v:1 libx264 -g 15 -bf 0 -c:v:2 mpeg2video -g 12 -bf 0 "
                  "-program program_num=1:st=0:st=1 -program program_num=2:st=2:st=3 -f mpegts '" + path + "'"),
              0);
    Bytes data = readFile(path);
    // 7000 is no multiple of the 188-byte packet (37 packets and 44 bytes), so that packets also
    // lie across the cuts.
    std::vector<Seen> frames = feed(data, 7000, 0);
    std::map<int, std::vector<Probe>> probe;
    for (const Probe& p : probePackets(path))
        probe[p.stream].push_back(p);
    struct Expect
    {
        // The ffprobe stream index, then the program number and the channel within it under which
        // the parser should report the same stream. Streams 2 and 3 are channels 0 and 1 of
        // program 2; the audio, stream 1, has its own check further down.
        int stream, program, channel;
    } expects[] = {{0, 1, 0}, {2, 2, 0}, {3, 2, 1}};
    for (const Expect& e : expects)
    {
        std::vector<Seen> v = videoOf(frames, e.program, e.channel);
        // The loop reads both lists by the same index, so a difference in length has to end the
        // test here.
        ASSERT_EQ(v.size(), probe[e.stream].size()) << e.stream;
        for (size_t i = 0; i < v.size(); ++i)
        {
            EXPECT_EQ(v[i].info.frameDataLen, probe[e.stream][i].size) << e.stream << " " << i;
            // A frameSubType of 0 marks a key frame; comparing the two truth values checks the
            // other pictures as well as the key ones.
            EXPECT_EQ(v[i].info.frameSubType == 0, probe[e.stream][i].key) << e.stream << " " << i;
            EXPECT_EQ(v[i].info.programCount, 2);
        }
    }
    // Program 2 carries two video streams, so each of them reports a total of 2. The rates 30 and
    // 25 are those of the two lavfi sources, which shows that a rate belongs to its stream and is
    // not shared between the programs.
    EXPECT_EQ(videoOf(frames, 2, 0)[0].info.maTotalChannels, 2);
    EXPECT_EQ(videoOf(frames, 2, 0)[3].info.frameRate, 30);
    EXPECT_EQ(videoOf(frames, 1, 0)[3].info.frameRate, 25);
    // Audio: every AAC byte once, at 48 kHz.
    long probed = 0, got = 0;
    // Sums are compared and not single sizes, so the check holds however the audio is divided into
    // frames on either side.
    for (const Probe& p : probe[1])
        probed += p.size;
    for (const Seen& s : frames)
        if (s.info.frameType == 2)
        {
            got += s.info.frameDataLen;
            EXPECT_EQ(s.info.samplesPerSec, 48000);
            // Program 1 has one video and one audio stream, yet the expected total is 1: the count
            // covers streams of the same kind.
            EXPECT_EQ(s.info.maTotalChannels, 1);
        }
    EXPECT_EQ(got, probed);
    // The first program's video decodes as it came out.
    Bytes es;
    // The pictures are joined without anything between them, so a lost or repeated piece damages
    // the elementary stream. decodedFrames gives -1 as soon as ffmpeg prints an error, and the
    // comparison with the packet count then fails.
    for (const Seen& s : videoOf(frames, 1, 0))
        es.insert(es.end(), s.bytes.begin(), s.bytes.end());
    writeFile(path + ".h264", es);
    EXPECT_EQ(decodedFrames(path + ".h264", "h264"), static_cast<int>(probe[0].size()));
}

TEST(TransportStream, SyncIsFoundAfterGarbageAndAShortPacket)
{
    const std::string path = tempDir() + "/sync.ts";
    ASSERT_EQ(run("ffmpeg -y -f lavfi -i testsrc=size=160x120:rate=25 -t 1 -c:v libx264 -bf 0 -f mpegts '" + path + "'"), 0);
    Bytes clean = readFile(path);
    // The undamaged file, taken in steps of exactly 20 packets, gives the frames to compare with.
    // The damaged copy is taken in steps of 4096 bytes, which is 21 packets and 148 bytes.
    std::vector<Seen> reference = videoOf(feed(clean, 188 * 20, 12));
    // Stray sync bytes in front and a packet cut short by a new sync byte 100 bytes in.
    Bytes data(50, 0x47);
    data.insert(data.end(), clean.begin(), clean.end());
    // Header of a null packet (PID 0x1FFF) with payload. It belongs to no stream, so cutting it
    // short costs no picture data and the output can be required to equal the reference byte for
    // byte.
    Bytes cut = {0x47, 0x1F, 0xFF, 0x10};
    cut.resize(100, 0xFF);
    // Behind the 50 stray bytes and three whole packets, so the short packet lies on a packet
    // boundary and the sync byte of the fourth packet follows after 100 bytes instead of 188.
    data.insert(data.begin() + 50 + 188 * 3, cut.begin(), cut.end());
    std::vector<Seen> out = videoOf(feed(data, 4096, 12));
    ASSERT_EQ(out.size(), reference.size());
    // Two empty lists would have the same size and pass the loop below without a single
    // comparison.
    ASSERT_FALSE(reference.empty());
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(out[i].bytes, reference[i].bytes) << i;
}

// A transport stream file is indexed frame by frame at the first packet of each, and every frame
// read back is the one the same bytes give as a stream, also behind lost sync; pictures sent out
// of order (B frames) get the stream's frame rate from the first on, in the file and the stream.
TEST(TransportStream, AFileIsIndexedAndReadBackAsTheStreamGivesIt)
{
    const std::string path = tempDir() + "/file.ts";
    // The ultrafast preset turns B frames off; -bf 3 asks for them again, since the frame rate has
    // to hold for pictures whose times are out of order. Two seconds at 25 pictures a second give
    // the 50 video frames expected of the statistics.
    ASSERT_EQ(run("ffmpeg -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=16000 -t 2 "
                  "-c:v libx264 -preset ultrafast -bf 3 -g 25 -c:a aac '" + path + "'"), 0);
    const Bytes clean = readFile(path);
    Bytes damaged(50, 0x47);
    damaged.insert(damaged.end(), clean.begin(), clean.end());
    Bytes cut = {0x47, 0x1F, 0xFF, 0x10};
    cut.resize(100, 0xFF);
    // The offset is 50 + 188 * 40 = 7570, a packet boundary of the shifted stream.
    damaged.insert(damaged.begin() + 50 + 188 * 40, cut.begin(), cut.end());
    const struct
    {
        const char* name;
        Bytes bytes;
    } cases[] = {{"clean", clean}, {"lost sync", damaged}};
    for (const auto& c : cases)
    {
        const std::string file = tempDir() + "/" + c.name + ".ts";
        writeFile(file, c.bytes);
        // Each case is compared with the stream parser's result for the same bytes, damage
        // included, so the file parser has to find sync again at the same places.
        const std::vector<Seen> stream = feed(c.bytes, 4096, 12);
        Collector col;
        const int h = indexFile(file, &col);
        ASSERT_GT(h, 0) << c.name;
        // indexFile also returns when its wait runs out. The end must have been seen before the
        // frames are read, as this is done without the collector's lock while onIndex could still
        // be adding to them.
        ASSERT_TRUE(col.done) << c.name;
        ASSERT_EQ(col.frames.size(), stream.size()) << c.name;
        EXPECT_EQ(col.stats.videoFrames, 50u) << c.name;
        for (size_t i = 0; i < stream.size(); ++i)
        {
            SP_IndexInfo idx = col.frames[i].index;
            // Working copies, because SP_GetFrameByIndexInfo takes both by pointer. The type and
            // rate are checked before that call, so they are the values reported while indexing
            // and not those of the frame read back.
            SP_FrameInfo f = col.frames[i].frame;
            EXPECT_EQ(f.frameType, stream[i].info.frameType) << c.name << " " << i;
            if (f.frameType == 1)
            {
                EXPECT_EQ(f.frameRate, 25) << c.name << " " << i;
                EXPECT_EQ(stream[i].info.frameRate, 25) << c.name << " " << i;
            }
            ASSERT_EQ(SP_GetFrameByIndexInfo(h, &idx, &f), 0) << c.name << " " << i;
            EXPECT_EQ(Bytes(f.frameData, f.frameData + f.frameDataLen), stream[i].bytes) << c.name << " " << i;
        }
        // Destroyed after the last read, since the handle is needed for each frame fetched by its
        // index entry.
        SP_Destroy(h);
    }
}

TEST(ProgramStream, PicturesOfAProgramStreamMatchProbe)
{
    // The muxer puts H.264 under stream id 0xE2; without a stream map only 0xE0 is video, so the
    // ids are moved to 0xE0 (pictures then also start inside PES payloads).
    const std::string made = tempDir() + "/ps.src.mpg", path = tempDir() + "/ps.mpg";
    ASSERT_EQ(run("ffmpeg -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine -t 2 -c:v libx264 -g 12 "
                  "-bf 0 -c:a mp2 -f vob '" + made + "'"), 0);
    // The replacement has the same length as what it replaces, so the PES lengths and pack
    // positions stay valid. ffprobe later reads the changed file too, which puts both sides on the
    // same ids.
    ASSERT_EQ(run("python3 -c \"import sys; d=open(sys.argv[1],'rb').read(); "
                  "open(sys.argv[2],'wb').write(d.replace(bytes([0,0,1,0xE2]), bytes([0,0,1,0xE0])))\" '" + made +
                  "' '" + path + "'"), 0);
    std::vector<Seen> frames = feed(readFile(path), 5000, 7);
    std::vector<Seen> v = videoOf(frames);
    std::map<int, std::vector<Probe>> probe;
    for (const Probe& p : probePackets(path))
        probe[p.stream].push_back(p);
    // In both program stream tests ffprobe's stream 0 is the video and stream 1 the audio.
    ASSERT_EQ(v.size(), probe[0].size());
    Bytes es;
    for (size_t i = 0; i < v.size(); ++i)
    {
        EXPECT_EQ(v[i].info.streamType, 7);
        EXPECT_EQ(v[i].info.frameDataLen, probe[0][i].size) << i;
        EXPECT_EQ(v[i].info.frameSubType == 0, probe[0][i].key) << i;
        es.insert(es.end(), v[i].bytes.begin(), v[i].bytes.end());
    }
    // Sizes alone would not show wrong bytes, so the joined pictures are also decoded and counted.
    writeFile(path + ".h264", es);
    EXPECT_EQ(decodedFrames(path + ".h264", "h264"), static_cast<int>(probe[0].size()));
    // One audio frame per PES: every audio byte once.
    long audio = 0, probed = 0;
    for (const Seen& s : frames)
        audio += s.info.frameType == 2 ? s.info.frameDataLen : 0;
    for (const Probe& p : probe[1])
        probed += p.size;
    EXPECT_EQ(audio, probed);
}

TEST(ProgramStream, Mpeg2PicturesOfAProgramStreamDecode)
{
    const std::string path = tempDir() + "/ps2.mpg";
    ASSERT_EQ(run("ffmpeg -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine -t 2 -c:v mpeg2video -g 12 "
                  "-bf 2 -c:a mp2 -f vob '" + path + "'"), 0);
    std::vector<Seen> v = videoOf(feed(readFile(path), 4000, 7));
    std::map<int, std::vector<Probe>> probe;
    for (const Probe& p : probePackets(path))
        probe[p.stream].push_back(p);
    ASSERT_EQ(v.size(), probe[0].size());
    Bytes es;
    for (const Seen& s : v)
    {
        // 9 is the encode type of MPEG-2 video here; the H.264 streams of the tests below report
        // 4.
        EXPECT_EQ(s.info.encodeType, 9);
        es.insert(es.end(), s.bytes.begin(), s.bytes.end());
    }
    writeFile(path + ".m2v", es);
    EXPECT_EQ(decodedFrames(path + ".m2v", "mpegvideo"), static_cast<int>(probe[0].size()));
}

// Stores a copy of each SP_FrameInfo but not the bytes its frameData points to. The test reads
// just the number, kind, rate and date fields after Input has returned, never the data.
class DemuxSink : public IPsDemuxOwner
{
public:
    std::vector<SP_FrameInfo> frames;
    void OnDemuxedFrame(SP_FrameInfo* f) override { frames.push_back(*f); }
};

// Builds a program stream by hand, so that a test decides each header field. The calls append in
// stream order: a pack header first, then a map if the pack is to have one, then its PES packets.
struct PsWriter
{
    Bytes b;
    // A 14-byte MPEG-2 pack header whose last byte, 0xFE, announces six stuffing bytes in its low
    // three bits. Two are 0xFF and the other four carry seq, highest byte first: pack(10) ends in
    // 00 00 00 0A, and the frame after it is expected to have frameSeq 10.
    void pack(uint32_t seq)
    {
        Bytes p = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xFE, 0xFF, 0xFF};
        for (int k = 3; k >= 0; --k)
            p.push_back(static_cast<uint8_t>(seq >> (8 * k)));
        b.insert(b.end(), p.begin(), p.end());
    }
    // A program stream map with two descriptors in its program part. time must hold exactly six
    // bytes, because the second descriptor states a fixed length of 10: four zeros and the time.
    void map(uint8_t bframes, uint16_t interval, const Bytes& time)
    {
        // The B frame number fills the top three bits of its byte, so 2 becomes 0x40. The interval
        // is moved up by one bit over two bytes: 3600 becomes 1C 20.
        Bytes desc = {0x42, 14, 0, 0, 0, 0, 0x05, 0x00, 0x02, 0xD0, static_cast<uint8_t>(bframes << 5), 0, 0, 0,
                      static_cast<uint8_t>(interval >> 7), static_cast<uint8_t>(interval << 1)};
        Bytes t = {0x40, 10, 0, 0, 0, 0};
        t.insert(t.end(), time.begin(), time.end());
        // One stream entry: type 0x1B (H.264), id 0xE0 and no descriptors of its own.
        Bytes es = {0x1B, 0xE0, 0, 0};
        Bytes m = {0, 0, 1, 0xBC, 0, 0, 0x80, 0x01};
        const size_t info = desc.size() + t.size();
        m.push_back(static_cast<uint8_t>(info >> 8));
        m.push_back(static_cast<uint8_t>(info));
        m.insert(m.end(), desc.begin(), desc.end());
        m.insert(m.end(), t.begin(), t.end());
        m.push_back(0);
        m.push_back(static_cast<uint8_t>(es.size()));
        m.insert(m.end(), es.begin(), es.end());
        m.insert(m.end(), {0, 0, 0, 0});
        // The length counts what follows the length field, so the start code and the field itself,
        // 6 bytes, are taken off. With the two descriptors the map has 48 bytes and the field
        // reads 42. It is filled in last, when the size is known.
        const size_t len = m.size() - 6;
        m[4] = static_cast<uint8_t>(len >> 8);
        m[5] = static_cast<uint8_t>(len);
        b.insert(b.end(), m.begin(), m.end());
    }
    void pes(uint8_t id, bool aligned, uint64_t pts, int payload)
    {
        // 0x80 announces a PTS without a DTS. The 6 is the length of the optional header: five
        // bytes of PTS and the one flags byte behind them.
        Bytes p = {0, 0, 1, id, 0, 0, static_cast<uint8_t>(aligned ? 0x84 : 0x80), 0x80, 6};
        // The 33 bits of the PTS are spread over five bytes with a marker bit at the end of the
        // first, third and fifth. 90000 becomes 21 00 05 BF 21.
        p.push_back(static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)));
        p.push_back(static_cast<uint8_t>(pts >> 22));
        p.push_back(static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1));
        p.push_back(static_cast<uint8_t>(pts >> 7));
        p.push_back(static_cast<uint8_t>((pts << 1) | 1));
        p.push_back(0); // flags byte: a whole frame
        p.insert(p.end(), static_cast<size_t>(payload), 0x11);
        const size_t len = p.size() - 6;
        p[4] = static_cast<uint8_t>(len >> 8);
        p[5] = static_cast<uint8_t>(len);
        b.insert(b.end(), p.begin(), p.end());
    }
};

TEST(ProgramStreamDemux, FrameKindsBFrameNumbersAndTimeRollover)
{
    PsWriter w;
    // 2016-12-31 23:59:59.900: year byte 16, month 12, day 31, hour 23, minute 59, second 59, ms 900.
    const int ms = 900;
    // The fields are packed without gaps and run across byte borders: 8 bits of year, 4 of month,
    // 5 of day, 5 of hour, 6 of minute, 6 of second and 10 of milliseconds, then three zero bits.
    // This time gives 10 CF DF BE DC 20.
    Bytes time = {16, static_cast<uint8_t>((12 << 4) | (31 >> 1)), static_cast<uint8_t>(((31 & 1) << 7) | (23 << 2) | (59 >> 4)),
                  static_cast<uint8_t>(((59 & 0x0F) << 4) | (59 >> 2)), static_cast<uint8_t>(((59 & 3) << 6) | (ms >> 5)),
                  static_cast<uint8_t>((ms & 0x1F) << 3)};
    w.pack(10);
    w.map(2, 0, time);
    w.pes(0xE0, true, 90000, 300);
    w.pes(0xE0, false, 93600, 100); // B frame before any P frame: dropped
    w.pack(100);
    // 99000 lies 9000 ticks of the 90 kHz clock, 100 ms, after the first picture. Added to
    // 23:59:59.900 this reaches midnight exactly, so one step carries through second, minute,
    // hour, day, month and year. The pack has no map, so the time has to be carried on from the
    // earlier one.
    w.pes(0xE0, true, 99000, 200);
    w.pes(0xE0, false, 102600, 100);
    w.pes(0xE0, false, 106200, 100);
    w.pes(0xC0, true, 106200, 50);
    CMPEG2PSDemux demux;
    DemuxSink sink;
    ASSERT_EQ(demux.Init(), 0);
    demux.SetOwner(&sink);
    demux.Input(0, w.b.data(), static_cast<int>(w.b.size()));
    std::vector<int> types, seqs;
    for (const SP_FrameInfo& f : sink.frames)
        if (f.frameType == 1)
        {
            types.push_back(f.frameSubType);
            seqs.push_back(f.frameSeq);
        }
    // 0 is the picture behind a map, 1 the aligned picture in a pack without one, 2 the unaligned
    // pictures after it. Four entries for five video packets show that the early B frame is gone.
    EXPECT_EQ(types, (std::vector<int>{0, 1, 2, 2}));
    EXPECT_EQ(seqs, (std::vector<int>{10, 100, 101, 102}));
    ASSERT_GE(sink.frames.size(), 2u);
    // The second frame delivered is the P frame, as the B frame before it was dropped.
    const SP_FrameInfo& p = sink.frames[1];
    EXPECT_EQ(p.frameRate, 25); // interval 0 reads as 3600
    EXPECT_EQ(p.year, 2017);
    EXPECT_EQ(p.month, 1);
    EXPECT_EQ(p.day, 1);
    EXPECT_EQ(p.hour, 0);
    EXPECT_EQ(p.second, 0);
    EXPECT_EQ(p.encodeType, 4);
}

TEST(ProgramStreamDemux, TheOtherMakersStreamWithItsMediaHeader)
{
    // A 40-byte media header (audio format, channels, bits, rate) and then the program stream.
    Bytes header = {'I', 'M', 'K', 'H', 1, 1, 0, 0, 2, 0, 0x00, 0x01, 0x11, 0x71, 2, 16, 0x80, 0x3E, 0, 0};
    header.resize(40, 0);
    PsWriter w;
    w.pack(7);
    w.map(0, 3600, Bytes(6, 0));
    w.pes(0xE0, true, 90000, 300);
    w.pes(0xC0, true, 90000, 80);
    // The second pack has no map, which makes its picture a P frame: hence 0 and then 1 in the
    // kinds expected below.
    w.pack(8);
    w.pes(0xE0, true, 93600, 120);
    w.pes(0xC0, true, 93600, 80);
    Bytes data = header;
    data.insert(data.end(), w.b.begin(), w.b.end());
    data.resize(data.size() + 5000, 0); // detection needs 4096 bytes; the padding is skipped
    std::vector<Seen> frames = feed(data, 1000, 145);
    std::vector<int> video, audioRates;
    for (const Seen& s : frames)
    {
        EXPECT_EQ(s.info.streamType, 145);
        if (s.info.frameType == 1)
            video.push_back(s.info.frameSubType);
        else if (s.info.frameType == 2)
        {
            audioRates.push_back(s.info.samplesPerSec);
            EXPECT_EQ(s.info.channels, 2);
            EXPECT_EQ(s.info.frameDataLen, 80);
        }
    }
    EXPECT_EQ(video, (std::vector<int>{0, 1}));
    EXPECT_EQ(audioRates, (std::vector<int>{16000, 16000}));
}

TEST(RawStreams, AccessUnitsMatchProbe)
{
    struct Case
    {
        const char* name;
        const char* codec;
        const char* format;
        // The stream type handed to the parser, which each frame has to report back in streamType.
        int type;
    } cases[] = {{"h264", "libx264 -pix_fmt yuv420p -bf 2 -g 12", "h264", 22},
                 {"hevc", "libx265 -x265-params log-level=none:keyint=10", "hevc", 23},
                 {"m4v", "mpeg4 -g 10", "m4v", 21},
                 {"m2v", "mpeg2video -g 10", "mpeg2video", 25}};
    for (const Case& c : cases)
    {
        const std::string path = tempDir() + "/raw." + c.name;
        ASSERT_EQ(run(std::string("ffmpeg -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v ") + c.codec + " -f " +
                      c.format + " '" + path + "'"), 0);
        std::vector<Seen> frames = feed(readFile(path), 3000, c.type);
        std::vector<Probe> probe = probePackets(path);
        ASSERT_EQ(frames.size(), probe.size()) << c.name;
        int keys = 0, probeKeys = 0;
        for (size_t i = 0; i < frames.size(); ++i)
        {
            EXPECT_EQ(frames[i].info.streamType, c.type) << c.name;
            EXPECT_EQ(frames[i].info.frameStatus, 0) << c.name << " " << i;
            // ffmpeg's HEVC parser leaves the first zero of a four-byte start code with the unit
            // before it; here the unit begins at that zero.
            EXPECT_NEAR(frames[i].info.frameDataLen, probe[i].size, c.type == 23 ? 1 : 0) << c.name << " " << i;
            // Key frames are compared by their number and not picture by picture.
            keys += frames[i].info.frameSubType == 0;
            probeKeys += probe[i].key;
        }
        EXPECT_EQ(keys, probeKeys) << c.name;
        Bytes es;
        for (const Seen& s : frames)
            es.insert(es.end(), s.bytes.begin(), s.bytes.end());
        // The joined frames must equal the file exactly. This also covers the last access unit,
        // which has no following start code to end it.
        EXPECT_EQ(es, readFile(path)) << c.name;
    }
}

// ---- RTP ----

struct Rtp
{
    // A 12-byte RTP header (version 2, no padding, extension or contributing sources) and the
    // payload. pt must stay below 128, as the marker shares its byte: 96 with the marker gives
    // 0xE0. The last four bytes are a fixed source id.
    static Bytes packet(uint8_t pt, bool marker, uint16_t seq, uint32_t ts, const Bytes& payload)
    {
        Bytes p = {0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | pt), static_cast<uint8_t>(seq >> 8),
                   static_cast<uint8_t>(seq), static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                   static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts), 1, 2, 3, 4};
        p.insert(p.end(), payload.begin(), payload.end());
        return p;
    }
};

class Collect : public IFrameCallBack
{
public:
    std::vector<Seen> frames;
    // Copies the bytes during the callback, so the comparisons made later don't depend on how long
    // the parser keeps frameData valid. A frame without data is kept with empty bytes.
    int OnFrame(SP_FrameInfo* f) override
    {
        Seen s{*f, {}};
        if (f->frameData)
            s.bytes.assign(f->frameData, f->frameData + f->frameDataLen);
        frames.push_back(s);
        return 0;
    }
};

// Hands over exactly one packet per ParseData call and returns its result: 0 for a packet taken, 6
// for one refused. buf must have been prepared. A temporary packet is fine, as it lives until push
// has returned.
int push(CRTPStream& s, CLogicData& buf, Collect& c, const Bytes& p)
{
    buf.SetInput(p.data(), static_cast<int>(p.size()));
    return s.ParseData(&buf, &c);
}

TEST(Rtp, H264FragmentsBecomeOneStartCodeFrame)
{
    CRTPStream s;
    CLogicData buf;
    buf.Prepare();
    Collect c;
    s.SetParam("rtp_channel_id", 5); // before the container exists: no effect
    s.SetParam("rtp_payload_type", 96);
    s.SetParam("rtp_encode_type", 4);
    Bytes sps = {0x67, 0x42, 0xC0, 0x0D, 0xDA, 0x05, 0x07, 0xEC, 0x04, 0x40};
    Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
    // The marker is set, but parameter sets alone make no frame; they are held and lead the first
    // slice.
    EXPECT_EQ(push(s, buf, c, Rtp::packet(96, true, 1, 9000, sps)), 0);
    EXPECT_TRUE(c.frames.empty()); // no slice yet
    push(s, buf, c, Rtp::packet(96, false, 2, 9000, pps));
    // A FU-A fragment: 0x7C holds the importance bits and type 28, 0x85 the start bit and the real
    // type 5. The unit's first byte is rebuilt from both, 0x60 | 5 = 0x65, and appears once in the
    // result. 0x05 is a middle fragment and 0x45 the last.
    push(s, buf, c, Rtp::packet(96, false, 3, 9000, {0x7C, 0x85, 0x88, 0x80}));
    push(s, buf, c, Rtp::packet(96, false, 4, 9000, {0x7C, 0x05, 0x11, 0x22}));
    push(s, buf, c, Rtp::packet(96, false, 5, 9000, {0x7C, 0x05})); // a fragment with no bytes of its own
    push(s, buf, c, Rtp::packet(96, true, 6, 9000, {0x7C, 0x45, 0x33}));
    ASSERT_EQ(c.frames.size(), 1u);
    Bytes expect = {0, 0, 0, 1};
    expect.insert(expect.end(), sps.begin(), sps.end());
    expect.insert(expect.end(), {0, 0, 0, 1});
    expect.insert(expect.end(), pps.begin(), pps.end());
    expect.insert(expect.end(), {0, 0, 0, 1, 0x65, 0x88, 0x80, 0x11, 0x22, 0x33});
    EXPECT_EQ(c.frames[0].bytes, expect);
    EXPECT_EQ(c.frames[0].info.maCurChannel, 0);
    EXPECT_EQ(c.frames[0].info.streamType, 20);
    // A packet of another payload type is refused.
    EXPECT_EQ(push(s, buf, c, Rtp::packet(97, true, 7, 9000, {0x65, 1})), 6);
}

TEST(Rtp, LossDropsTheFrameWhenAskedAndAacGetsAdts)
{
    CRTPStream s;
    CLogicData buf;
    buf.Prepare();
    Collect c;
    s.SetParam("rtp_payload_type", 96);
    s.SetParam("rtp_encode_type", 4);
    s.SetParam("rtp_discard_flag", 1);
    push(s, buf, c, Rtp::packet(96, false, 10, 0, {0x65, 0x88}));
    push(s, buf, c, Rtp::packet(96, false, 11, 0, {0x41, 0x9A}));
    // Number 12 is missing between 11 and 13. With the discard flag set, the marker therefore
    // delivers nothing; packet 14 follows without a gap and gives the first frame.
    push(s, buf, c, Rtp::packet(96, true, 13, 0, {0x41, 0x9B}));
    EXPECT_TRUE(c.frames.empty());
    push(s, buf, c, Rtp::packet(96, true, 14, 3600, {0x41, 0x9C}));
    ASSERT_EQ(c.frames.size(), 1u);

    s.SetParam("rtp_audio_payload_type", 97);
    s.SetParam("rtp_audio_encode_type", 26);
    s.SetParam("rtp_audio_sample", 44100);
    s.SetParam("rtp_audio_channels", 2);
    // The AU header section as sent for AAC: 00 10 says that 16 bits of headers follow, and 00 50
    // holds the size in its upper 13 bits, 0x50 >> 3 = 10 bytes.
    Bytes au = {0x00, 0x10, 0x00, 0x50};
    au.insert(au.end(), 10, 0xAB);
    // Audio numbers start at 1 after video reached 14. Both audio frames are expected although
    // loss drops frames here, so the two payload types are numbered apart.
    push(s, buf, c, Rtp::packet(97, true, 1, 1024, au));
    push(s, buf, c, Rtp::packet(97, true, 2, 2048, au));
    ASSERT_EQ(c.frames.size(), 3u);
    for (int k = 1; k <= 2; ++k)
    {
        const Bytes& f = c.frames[k].bytes;
        // Seven bytes of ADTS header and the ten bytes of the access unit.
        ASSERT_EQ(f.size(), 17u);
        // FF F1 is the sync word without a checksum; 50 gives AAC LC and rate index 4 (44100 Hz);
        // 80 gives two channels and the top bits of the length, which are zero.
        EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), (Bytes{0xFF, 0xF1, 0x50, 0x80}));
        const int frameLength = ((f[3] & 3) << 11) | (f[4] << 3) | (f[5] >> 5);
        EXPECT_EQ(frameLength, 17);
        EXPECT_EQ(c.frames[k].info.samplesPerSec, 44100);
    }
    // Time runs in milliseconds from the first audio packet: 2048 - 1024 = 1024 samples, which is
    // 23 ms in whole numbers.
    EXPECT_EQ(c.frames[2].info.timeStamp, 1024 * 1000 / 44100);
}

TEST(Rtp, MalformedPacketsAreRefusedWithoutReadingPastThem)
{
    CRTPStream s;
    CLogicData buf;
    buf.Prepare();
    Collect c;
    s.SetParam("rtp_payload_type", 96);
    s.SetParam("rtp_encode_type", 3);
    s.SetParam("rtp_frame_rate", 12);
    // Four bytes, less than the fixed RTP header of twelve.
    Bytes shortPacket = {0x80, 0xE0, 0, 1};
    EXPECT_EQ(push(s, buf, c, shortPacket), 6);
    Bytes ext = Rtp::packet(96, true, 1, 0, {});
    ext[0] |= 0x10; // extension announced, not there
    push(s, buf, c, ext);
    // The last byte of a padded packet is the padding count: 200 against three bytes of payload.
    Bytes pad = Rtp::packet(96, true, 2, 0, {1, 2, 200});
    pad[0] |= 0x20; // padding longer than the packet
    push(s, buf, c, pad);
    EXPECT_TRUE(c.frames.empty());
    // A JPEG start with a small APP0 segment and a frame header, in which the height (120) stands
    // before the width (160). JPEG carries no frame rate, so the 12 expected below is the
    // parameter set above.
    Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, 0xC0, 0, 11, 8, 0, 120, 0, 160, 1, 1, 0x11, 0};
    push(s, buf, c, Rtp::packet(96, true, 3, 0, jpeg));
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0].info.width, 160);
    EXPECT_EQ(c.frames[0].info.height, 120);
    EXPECT_EQ(c.frames[0].info.frameRate, 12);
}

// A frame whose packets run on without an end (H.264 without a marker; JPEG in which no frame
// header comes, which is gathered across markers) is dropped once it passes the largest frame the
// parser takes: the join stays bounded, and the frames sent after it come as sent.
TEST(Rtp, AFrameThatNeverEndsIsDroppedAndTheFramesAfterItCome)
{
    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, 0xC0, 0, 11, 8, 0, 120, 0, 160, 1, 1, 0x11, 0};
    Bytes slices(60000, 0x5A);
    slices[0] = 0x41;
    // A JPEG segment of its own in each packet (not a frame header).
    Bytes segment(60000, 0x11);
    // An APP1 segment whose length, 59998 or EA 5E, counts its own two bytes but not the marker,
    // so it fills the packet exactly.
    segment[0] = 0xFF, segment[1] = 0xE1, segment[2] = (60000 - 2) >> 8, segment[3] = (60000 - 2) & 0xFF;
    const struct
    {
        const char* name;
        int encodeType;
        bool marker; // on the flood's packets
        // The packet payload repeated in the flood, the payload sent afterwards, and the frame
        // expected from that: H.264 gains a start code, JPEG comes out as sent.
        Bytes flood, good, frame;
    } cases[] = {
        {"h264", 4, false, slices, {0x65, 0x88, 0x80}, {0, 0, 0, 1, 0x65, 0x88, 0x80}},
        {"jpeg", 3, true, segment, jpeg, jpeg},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CRTPStream s;
        CLogicData buf;
        buf.Prepare();
        Collect got;
        s.SetParam("rtp_payload_type", 96);
        s.SetParam("rtp_encode_type", c.encodeType);
        uint16_t seq = 1;
        // 700 * 60000 is 42,000,000 bytes, about two and a half times the limit of 16 MiB, so the
        // limit is passed more than once and the parser has to go on after dropping.
        for (int k = 0; k < 700; ++k) // 40 MiB
            push(s, buf, got, Rtp::packet(96, c.marker, seq++, 0, c.flood));
        // The sequence numbers run on without a gap, so no loss is involved; the new timestamps
        // and the marker separate these frames from the flood.
        for (uint32_t k = 1; k <= 3; ++k)
            push(s, buf, got, Rtp::packet(96, true, seq++, 3600 * k, c.good));
        ASSERT_GE(got.frames.size(), 2u);
        for (const Seen& f : got.frames)
            EXPECT_LE(f.bytes.size(), size_t(16 << 20));
        // The first good one may go with the frame it ended.
        EXPECT_EQ(got.frames[got.frames.size() - 2].bytes, c.frame);
        EXPECT_EQ(got.frames.back().bytes, c.frame);
    }
}

} // namespace

namespace {

TEST(VobStream, PacksGiveAudioPerPesAndPicturesAndShortPacksAreSkipped)
{
    const std::string path = tempDir() + "/v.vob";
    ASSERT_EQ(run("ffmpeg -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine -t 2 -c:v mpeg2video -g 12 "
                  "-bf 2 -c:a mp2 -f vob '" + path + "'"), 0);
    Bytes data = readFile(path);
    size_t audioPes = 0;
    // Counts the start codes of audio PES packets (id 0xC0) before the short pack goes in. The
    // copy holds one more, which must not show up in the output.
    for (size_t i = 0; i + 4 <= data.size(); ++i)
        audioPes += data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xC0;
    // A copy of the first audio pack cut to 2000 bytes, put between two packs.
    size_t audioPack = 0;
    for (size_t p = 0; p + 2048 <= data.size(); p += 2048)
        for (size_t i = p; i + 4 <= p + 2048 && !audioPack; ++i)
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xC0)
                audioPack = p;
    Bytes shortPack(data.begin() + static_cast<long>(audioPack), data.begin() + static_cast<long>(audioPack) + 2000);
    // Put on a pack boundary. The packs behind it move by 2000 bytes and no longer lie at
    // multiples of 2048, so they have to be found again by their start codes.
    data.insert(data.begin() + 2048 * 5, shortPack.begin(), shortPack.end());
    std::vector<Seen> frames = feed(data, 3000, 28);
    std::map<int, std::vector<Probe>> probe;
    for (const Probe& p : probePackets(path))
        probe[p.stream].push_back(p);
    std::vector<Seen> v = videoOf(frames);
    ASSERT_EQ(v.size(), probe[0].size());
    Bytes es;
    for (const Seen& s : v)
    {
        EXPECT_EQ(s.info.streamType, 28);
        es.insert(es.end(), s.bytes.begin(), s.bytes.end());
    }
    writeFile(path + ".m2v", es);
    EXPECT_EQ(decodedFrames(path + ".m2v", "mpegvideo"), static_cast<int>(probe[0].size()));
    long audioBytes = 0, probed = 0;
    size_t audio = 0;
    for (const Seen& s : frames)
        if (s.info.frameType == 2)
        {
            ++audio;
            // The body length is summed, as this is the part that matches the audio bytes ffprobe
            // reports.
            audioBytes += s.info.frameBodyLen;
        }
    for (const Probe& p : probe[1])
        probed += p.size;
    EXPECT_EQ(audio, audioPes);
    EXPECT_EQ(audioBytes, probed);
}

// One pack with a single picture: the pack header, a map if asked for, and a PES packet with a
// seven-byte H.264 unit. packedDate goes into the map and has no effect without one.
Bytes qzpsPack(bool withMap, uint64_t pts, uint32_t packedDate)
{
    Bytes b = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xF8};
    if (withMap)
    {
        // The descriptor has 20 bytes, 18 of them behind its tag and length. It sits in the entry
        // of stream 0xE0, not in the program part as PsWriter's do. The date is written lowest
        // byte first.
        Bytes d = {0x40, 18, 'Q', 'Z', 'E', 'S', 0, 8, 0x17, 0xB4, 0x14, 0x74, 0, 25, 0, 1,
                   static_cast<uint8_t>(packedDate), static_cast<uint8_t>(packedDate >> 8),
                   static_cast<uint8_t>(packedDate >> 16), static_cast<uint8_t>(packedDate >> 24)};
        Bytes m = {0, 0, 1, 0xBC, 0, 0, 0x80, 0x01, 0, 0, 0, static_cast<uint8_t>(4 + d.size()), 0x1B, 0xE0, 0,
                   static_cast<uint8_t>(d.size())};
        m.insert(m.end(), d.begin(), d.end());
        m.insert(m.end(), {0, 0, 0, 0});
        // One byte is enough for the length: the map has 40 bytes, so the field reads 34.
        m[5] = static_cast<uint8_t>(m.size() - 6);
        b.insert(b.end(), m.begin(), m.end());
    }
    Bytes p = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5};
    p.push_back(static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)));
    p.push_back(static_cast<uint8_t>(pts >> 22));
    p.push_back(static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1));
    p.push_back(static_cast<uint8_t>(pts >> 7));
    p.push_back(static_cast<uint8_t>((pts << 1) | 1));
    p.insert(p.end(), {0, 0, 0, 1, 0x65, 0x88, 0x84});
    p[5] = static_cast<uint8_t>(p.size() - 6);
    b.insert(b.end(), p.begin(), p.end());
    return b;
}

TEST(QzpsStream, DescriptorSizesAndRunningDateAcrossTheYearEnd)
{
    // 2016-12-31 23:59:59 packed: seconds, minutes, hours, day, month, year - 2000.
    const uint32_t packed = 59u | (59u << 6) | (23u << 12) | (31u << 17) | (12u << 22) | (16u << 26);
    Bytes data = qzpsPack(true, 90000, packed);
    // One second (90000 ticks) after the first pack and without a date of its own, so 23:59:59 has
    // to run on to midnight of the new year.
    Bytes p = qzpsPack(false, 180000, 0);
    data.insert(data.end(), p.begin(), p.end());
    // The start code of a further pack closes the second record. Its four bytes belong to neither
    // frame and are taken off again in the size check below.
    data.insert(data.end(), {0, 0, 1, 0xBA});
    std::vector<Seen> frames = feed(data, data.size(), 31);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].info.width, 1408);
    EXPECT_EQ(frames[0].info.height, 576);
    EXPECT_EQ(frames[0].info.encodeType, 4);
    EXPECT_EQ(frames[0].info.frameSubType, 0);
    EXPECT_EQ(frames[0].info.year, 2016);
    EXPECT_EQ(frames[0].info.second, 59);
    // The record spans the pack; the body is the payload behind its PES header.
    EXPECT_EQ(frames[0].info.frameBodyLen, 7);
    EXPECT_EQ(frames[0].bytes.size(), data.size() - p.size() - 4);
    EXPECT_EQ(Bytes(frames[0].bytes.end() - 7, frames[0].bytes.end()), (Bytes{0, 0, 0, 1, 0x65, 0x88, 0x84}));
    const SP_FrameInfo& f = frames[1].info;
    // Both pictures carry the same IDR unit, so the kind follows from the map: a pack with one
    // gives a key frame, a pack without one a P frame.
    EXPECT_EQ(f.frameSubType, 1);
    EXPECT_EQ(f.timeStamp, 180000 / 90);
    EXPECT_EQ(f.year, 2017);
    EXPECT_EQ(f.month, 1);
    EXPECT_EQ(f.day, 1);
    EXPECT_EQ(f.hour, 0);
    EXPECT_EQ(f.minute, 0);
    EXPECT_EQ(f.second, 0);
    EXPECT_EQ(f.millisecond, 0);
}

} // namespace

namespace {

class Sink : public IFrameCallBack
{
public:
    std::vector<Seen> frames;
    // Copies the bytes at once, as the frames are compared after further ParseData and Flush
    // calls.
    int OnFrame(SP_FrameInfo* f) override
    {
        Seen s{*f, {}};
        s.bytes.assign(f->frameData, f->frameData + f->frameDataLen);
        frames.push_back(s);
        return 0;
    }
};

// NAL units (with their start codes) of a small stream of the given types, in stream order.
std::vector<Bytes> nalUnits(const Bytes& es)
{
    std::vector<Bytes> units;
    int hdr = 0;
    int sc = nextStartCode(es.data(), static_cast<int>(es.size()), 0, &hdr);
    while (sc >= 0)
    {
        int nextHdr = 0;
        // The search goes on from behind the start code just found, otherwise it would find the
        // same one again. The last unit has no successor and runs to the end of the data.
        int next = nextStartCode(es.data(), static_cast<int>(es.size()), hdr, &nextHdr);
        units.emplace_back(es.begin() + sc, next < 0 ? es.end() : es.begin() + next);
        if (next < 0)
            break;
        sc = next;
        hdr = nextHdr;
    }
    return units;
}

TEST(RawH264, ParameterSetsLeadTheKeyFrameAndTheLastUnitWaitsForTheNextStartCode)
{
    const std::string path = tempDir() + "/three.h264";
    ASSERT_EQ(run("ffmpeg -y -f lavfi -i testsrc=size=160x120:rate=25 -frames:v 3 -pix_fmt yuv420p -c:v libx264 "
                  "-bf 0 -x264-params aud=0 -f h264 '" + path + "'"), 0);
    Bytes sps, pps;
    std::vector<Bytes> slices;
    for (const Bytes& u : nalUnits(readFile(path)))
    {
        // The unit type is in the byte after the start code, which is three or four bytes long: a
        // 1 at index 2 means the short form. Units of other types, such as SEI, are left out of
        // the stream built below.
        const int type = u[u[2] == 1 ? 3 : 4] & 0x1F;
        if (type == 7)
            sps = u;
        else if (type == 8)
            pps = u;
        else if (type == 1 || type == 5)
            slices.push_back(u);
    }
    // One slice for each picture, so that a slice and a frame can be compared directly.
    ASSERT_EQ(slices.size(), 3u);
    Bytes stream = sps;
    for (const Bytes* u : {&pps, &slices[0], &slices[1], &slices[2]})
        stream.insert(stream.end(), u->begin(), u->end());
    // Cut inside the second slice: that unit comes out whole after the second block.
    const size_t cut = sps.size() + pps.size() + slices[0].size() + slices[1].size() / 2;
    CRawH264Stream raw;
    CLogicData buffer;
    buffer.Prepare();
    Sink sink;
    buffer.SetInput(stream.data(), static_cast<int>(cut));
    raw.ParseData(&buffer, &sink);
    // Nothing is delivered yet, though the first slice and the start code behind it are already in
    // this block; both frames come with the second call.
    EXPECT_TRUE(sink.frames.empty());
    buffer.SetInput(stream.data() + cut, static_cast<int>(stream.size() - cut));
    raw.ParseData(&buffer, &sink);
    // The third slice is complete too, but no start code follows it. It stays in the buffer until
    // Flush, which needs the same buffer and sink to hand it out.
    ASSERT_EQ(sink.frames.size(), 2u);
    Bytes first = sps;
    first.insert(first.end(), pps.begin(), pps.end());
    first.insert(first.end(), slices[0].begin(), slices[0].end());
    EXPECT_EQ(sink.frames[0].bytes, first);
    EXPECT_EQ(sink.frames[0].info.frameSubType, 0);
    EXPECT_EQ(sink.frames[0].info.width, 160);
    EXPECT_EQ(sink.frames[1].bytes, slices[1]);
    EXPECT_EQ(sink.frames[1].info.frameSubType, 1);
    EXPECT_EQ(sink.frames[1].info.frameSeq, 2);
    raw.Flush(&buffer, &sink);
    ASSERT_EQ(sink.frames.size(), 3u);
    EXPECT_EQ(sink.frames[2].bytes, slices[2]);
}

} // namespace
