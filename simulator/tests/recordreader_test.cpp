// The record file reader: any station recording read as QZAV packets from its first key frame,
// the frames' bodies and times kept, positioned by time.
#include "RecordingKit.h"

#include "RecordFileReader.h"

#include "ProgramTempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace reckit;
using namespace std::chrono_literals;

namespace {

// Removed with everything in it when the program ends.
std::string TempDir()
{
    static testkit::ProgramTempDir dir("mimora-reader-");
    return dir.path();
}

std::string WriteRecording(const std::string &name, const Bytes &bytes)
{
    const std::string path = TempDir() + "/" + name;
    WriteFile(path, bytes);
    return path;
}

// Every packet until the end (-1); stops after the time when the reader keeps answering 0.
std::vector<Packet> ReadAll(CRecordFileReader &reader, int *endResult = nullptr)
{
    std::vector<Packet> packets;
    Orvex::Memory::CPacket packet;
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        const int n = reader.ReadPacket(packet);
        if (n < 0) {
            if (endResult)
                *endResult = n;
            break;
        }
        if (n == 0) {
            if (std::chrono::steady_clock::now() > until)
                break;
            std::this_thread::sleep_for(1ms);
            continue;
        }
        EXPECT_GE(packet.size(), size_t(n));
        const Bytes bytes(packet.getBuffer(), packet.getBuffer() + n);
        EXPECT_TRUE(SplitQzav(bytes, packets)) << "packet " << packets.size();
    }
    return packets;
}

void WaitIndexed(CRecordFileReader &reader)
{
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (reader.GetState() != CRecordFileReader::kIndexComplete && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(CRecordFileReader::kIndexComplete, reader.GetState());
}

// Ten seconds at 25 frames per second, a key frame every second, audio behind every fifth
// picture, each frame stamped with its own second.
std::vector<Frame> TenSeconds()
{
    std::vector<Frame> frames;
    for (int i = 0; i < 250; ++i) {
        const uint32_t when = Packed(2016, 3, 24, 10, 0, i / 25);
        frames.push_back({uint8_t(i % 25 == 0 ? 0xFD : 0xFC), when, Body(200 + size_t(i % 7) * 50, uint32_t(i))});
        if (i % 5 == 4)
            frames.push_back({0xF0, when, Body(320, 1000u + uint32_t(i))});
    }
    return frames;
}

} // namespace

TEST(RecordFileReader, StartsAtTheFirstKeyFrameAndKeepsEveryFrame)
{
    std::vector<Frame> frames = {{0xF0, Packed(2016, 3, 24, 9, 59, 58), Body(320, 1)},
                                 {0xF0, Packed(2016, 3, 24, 9, 59, 59), Body(320, 2)}};
    const std::vector<Frame> rest = TenSeconds();
    frames.insert(frames.end(), rest.begin(), rest.end());
    CRecordFileReader reader(WriteRecording("audio_first.dav", Recording(frames)).c_str());
    int end = 0;
    const std::vector<Packet> packets = ReadAll(reader, &end);
    EXPECT_EQ(-1, end);
    ASSERT_EQ(rest.size(), packets.size());
    for (size_t i = 0; i < rest.size(); ++i) {
        EXPECT_EQ(rest[i].type, packets[i].type) << i;
        EXPECT_EQ(rest[i].body, packets[i].body) << i;
        // The frame's own calendar time, year included.
        EXPECT_EQ(rest[i].when, packets[i].when) << i;
    }
    // The end stays the end.
    Orvex::Memory::CPacket packet;
    EXPECT_EQ(-1, reader.ReadPacket(packet));
}

TEST(RecordFileReader, WithoutKeyFramesEveryFrameAfterIndexing)
{
    std::vector<Frame> frames;
    for (int i = 0; i < 30; ++i)
        frames.push_back({0xF0, Packed(2016, 3, 24, 10, 0, i / 10), Body(320, uint32_t(i))});
    CRecordFileReader reader(WriteRecording("audio_only.dav", Recording(frames)).c_str());
    const std::vector<Packet> packets = ReadAll(reader);
    EXPECT_EQ(CRecordFileReader::kIndexComplete, reader.GetState());
    ASSERT_EQ(frames.size(), packets.size());
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].body, packets[i].body) << i;
}

TEST(RecordFileReader, EmptyOrMissingFilesEndAtOnce)
{
    for (const std::string &path : {WriteRecording("empty.dav", {}), TempDir() + "/missing.dav"}) {
        CRecordFileReader reader(path.c_str());
        int end = 0;
        EXPECT_TRUE(ReadAll(reader, &end).empty()) << path;
        EXPECT_EQ(-1, end) << path;
    }
}

TEST(RecordFileReader, PositionedBySeconds)
{
    const std::vector<Frame> frames = TenSeconds();
    CRecordFileReader reader(WriteRecording("ten_seconds.dav", Recording(frames)).c_str());
    WaitIndexed(reader);
    // The index positions of the pictures (audio frames sit between them).
    std::vector<int> picture;
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i].type != 0xF0)
            picture.push_back(int(i));
    Orvex::Memory::CPacket packet;
    auto next = [&] {
        std::vector<Packet> one;
        const int n = reader.ReadPacket(packet);
        EXPECT_GT(n, 0);
        if (n > 0)
            SplitQzav(Bytes(packet.getBuffer(), packet.getBuffer() + n), one);
        return one.empty() ? Bytes() : one[0].body;
    };

    // 25 pictures a second: 4 s is the picture numbered 100, the first entry with that play time.
    reader.SeekTime(4);
    EXPECT_EQ(picture[100], reader.GetNextPosition());
    EXPECT_EQ(frames[size_t(picture[100])].body, next());
    reader.SeekTime(0);
    EXPECT_EQ(frames[0].body, next());
    reader.SeekTime(9);
    EXPECT_EQ(reader.GetIndexedCount() - 1, reader.GetNextPosition());

    // Outside the recording nothing moves.
    reader.SeekTime(2);
    const int at = reader.GetNextPosition();
    testing::internal::CaptureStdout();
    reader.SeekTime(10);
    reader.SeekTime(-1);
    const std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(at, reader.GetNextPosition());
    EXPECT_NE(std::string::npos, trace.find("Seeeeeeeeeeek failed time err\n"));
    EXPECT_EQ(frames[size_t(at)].body, next());
}

TEST(RecordFileReader, Mp4RecordingAsQzavPackets)
{
    const std::string mp4 = TempDir() + "/clip.mp4";
    Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=16000 "
        "-t 2 -c:v libx264 -preset ultrafast -bf 0 -g 25 -pix_fmt yuv420p -c:a aac -b:a 32k '" + mp4 + "'");
    CRecordFileReader reader(mp4.c_str());
    const std::vector<Packet> packets = ReadAll(reader);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(0xFD, packets[0].type);
    Bytes video, audio;
    for (const Packet &p : packets)
        (p.type == 0xF0 ? audio : video).insert((p.type == 0xF0 ? audio : video).end(), p.body.begin(), p.body.end());
    // The pictures decode as the file's own, and the AAC frames are the file's.
    const std::string h264 = TempDir() + "/clip_out.h264";
    WriteFile(h264, video);
    const std::string frames = Shell("ffmpeg -v error -i '" + mp4 + "' -map 0:v -f framemd5 - | grep -v '^#'");
    EXPECT_FALSE(frames.empty());
    EXPECT_EQ(frames, Shell("ffmpeg -v error -i '" + h264 + "' -f framemd5 - | grep -v '^#'"));
    const std::string adts = TempDir() + "/clip.adts";
    Shell("ffmpeg -v error -y -i '" + mp4 + "' -map 0:a -c copy -f adts '" + adts + "'");
    EXPECT_EQ(ReadFile(adts), audio);
}
