// A recording that a recorder process wrote onto a recorder disk plays through the library's
// exports on its "/mnt/" path as the same recording does from an ordinary file: the same decoded
// pictures, frame count and file time, with or without the frame index a recorder stores beside it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "ApiKit.h"
#include "ApiMedia.h"
#include "DiskImage.h"

using namespace ApiKit;

namespace {

struct Played
{
    unsigned time = 0;
    unsigned frames = 0;
    std::mutex lock;
    std::map<int, std::vector<uint8_t>> pictures; // by frame number
};

void onDecoded(int, unsigned char* buffer, int size, PlayFrameInfo* info, void* user, int frameSeq)
{
    Played& p = *static_cast<Played*>(user);
    std::lock_guard<std::mutex> g(p.lock);
    if (info->type == 3 && size == info->width * info->height * 3 / 2)
        p.pictures[frameSeq].assign(buffer, buffer + size);
}

void play(int port, const std::string& path, Played* out)
{
    Calls calls;
    ASSERT_EQ(PLAY_SetFileRefCallBack(port, &fileRef, &calls), 1);
    ASSERT_EQ(PLAY_SetFileEndCallBack(port, &fileEnd, &calls), 1);
    ASSERT_EQ(PLAY_OpenFile(port, path.c_str()), 1) << path;
    ASSERT_TRUE(eventually([&] { return calls.count("ref") > 0; })) << "indexed";
    out->time = PLAY_GetFileTime(port);
    out->frames = PLAY_GetFileTotalFrames(port);
    ASSERT_EQ(PLAY_SetDecCallBackEx(port, &onDecoded, out), 1);
    ASSERT_EQ(PLAY_Play(port, nullptr), 1);
    ASSERT_TRUE(eventually([&] { return calls.count("end") > 0; }));
    EXPECT_EQ(PLAY_CloseFile(port), 1);
}

// Runs the recorder process over the disks; its "done" line.
std::string record(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{QZFS_RECORDER};
    argv.insert(argv.end(), args.begin(), args.end());
    const diskimage::CommandResult r = diskimage::run(argv);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

TEST(RecorderDisk, ARecordingOnTheDiskPlaysAsTheSameRecordingFromAFile)
{
    diskimage::TempDir dir;
    const std::string image = dir.file("disk.img");
    ASSERT_TRUE(diskimage::makeSparseImage(image, 3ull << 30));
    std::vector<uint8_t> sector(512, 0);
    std::memcpy(sector.data(), "QZFS4.1", 8);
    const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::pwrite(fd, sector.data(), 512, 0), 512);
    ::close(fd);
    ::setenv("VIDREL_RECORDER_DISKS", image.c_str(), 1);
    ASSERT_EQ(PLAY_InitDisk(), 1);
    ASSERT_EQ(PLAY_FormatDisk(0), 0);

    struct Case
    {
        const char* name;
        const MediaKit::Recording& recording;
        int channel;
        bool stored;
    };
    // The stored index has one record per key frame: every 25 frames, or every 50.
    const Case cases[] = {{"without its index", dav4(), 2, false},
                          {"with its index", dav4(), 3, true},
                          {"with its index, a key frame every 2 s", davGop50(), 4, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const MediaKit::Recording& r = c.recording;
        // The frame index as a recorder stores it: a "QZII" head and one record per key frame,
        // which locates the frames behind the 256 KiB the index takes in front of the recording.
        const uint32_t kIndexArea = 262144;
        const std::string index = dir.file("index.bin");
        {
            const MediaKit::Recording image = MediaKit::makeDiskImage(r, dir.file("image.bin"), kIndexArea);
            MediaKit::writeFile(index, MediaKit::Bytes(image.bytes.begin(), image.bytes.begin() + kIndexArea - 1));
        }
        std::istringstream done(
            record({std::to_string(r.begin), std::to_string(c.channel), "1", "@" + r.path + (c.stored ? "+" + index : "")}));
        std::string word;
        unsigned first = 0;
        ASSERT_TRUE(done >> word >> std::hex >> first);
        ASSERT_EQ(word, "done");
        ASSERT_EQ(PLAY_InitDisk(), 1);

        // The recorder named it by its clock: r.begin is 2016-03-03 12:34:56 UTC.
        char path[128];
        std::snprintf(path, sizeof path, "/mnt/idea0/2016-03-03/%d/12.34.56-12.34.56[R][@%x][0].dav", c.channel, first);
        Played fromFile, fromDisk;
        play(60, r.path, &fromFile);
        play(61, path, &fromDisk);

        EXPECT_EQ(fromFile.frames, unsigned(r.videoCount()));
        EXPECT_GT(fromFile.time, 0u);
        EXPECT_EQ(fromDisk.frames, fromFile.frames);
        EXPECT_EQ(fromDisk.time, fromFile.time);
        ASSERT_GT(fromFile.pictures.size(), 50u);
        EXPECT_EQ(fromDisk.pictures.size(), fromFile.pictures.size());
        EXPECT_TRUE(fromDisk.pictures == fromFile.pictures) << "the same decoded pictures";
    }
    ::unsetenv("VIDREL_RECORDER_DISKS");
    PLAY_InitDisk();
}

} // namespace
