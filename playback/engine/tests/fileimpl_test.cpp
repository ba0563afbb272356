// File back-ends: the kind chosen from the path, local files, recorder disk recordings over the
// image-file disks (stored index, data offset, the parser reading through the disk, paths kept
// inside the disk folder) and the masking of cloud passwords in logged paths.
#include "Common/FileImpl.h"
#include "Common/RecorderDiskFiles.h"
#include "MediaKit.h"
#include "QZDiskImage/QZDiskImage.h"
#include "StreamParser/StreamParser.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/stat.h>

using namespace Vidrel;
using namespace MediaKit;

TEST(FileKind, ChosenFromThePathAlone)
{
    const struct
    {
        const char* path;
        int kind;
    } cases[] = {
        {"kelm://u:p@10.0.0.1:80/bucket/a.dav", FILE_KIND_KELM},
        {"/data/rec/kelm://u:p@h:1/x.dav", FILE_KIND_KELM}, // the scheme anywhere
        {"/mnt/idea0/2016-6-23/1/a.dav", FILE_KIND_QZ},
        {"/mnt/", FILE_KIND_QZ},
        {"/mnt2/a.dav", FILE_KIND_LOCAL},
        {"/mnt", FILE_KIND_LOCAL},
        {"mnt/a.dav", FILE_KIND_LOCAL},
        {"/home/x/a.mp4", FILE_KIND_LOCAL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(getFileKind(c.path), c.kind) << c.path;
    EXPECT_EQ(createFileImpl(4), nullptr);
}

TEST(FileKind, PasswordsAreMaskedWhereverTheSchemeStands)
{
    const struct
    {
        const char* path;
        const char* logged;
    } cases[] = {
        {"kelm://officer:s3cret@10.0.0.1:80/cam/a.dav", "kelm://officer:***@10.0.0.1:80/cam/a.dav"},
        {"kelm://officer:p@ss@10.0.0.1:80/cam/a.dav", "kelm://officer:***@10.0.0.1:80/cam/a.dav"},
        {"/x/kelm://officer:s3cret@h:80/a", "/x/kelm://officer:***@h:80/a"},
        {"kelm://officer:s3cret@no-port/a", "kelm://***"},
        {"/home/a.dav", "/home/a.dav"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(maskPathForLog(c.path), c.logged) << c.path;
}

TEST(LocalFile, ReadsSeeksAndWrites)
{
    const std::string dir = tempDir();
    Bytes data(10000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    writeFile(dir + "/a.bin", data);
    struct stat st;
    ASSERT_EQ(::stat((dir + "/a.bin").c_str(), &st), 0);

    IFileImpl* slot = nullptr;
    int32_t open = 0;
    ASSERT_EQ(openFileImpl((dir + "/a.bin").c_str(), &slot, &open, nullptr), 1);
    EXPECT_EQ(open, 1);
    EXPECT_EQ(openFileImpl((dir + "/a.bin").c_str(), &slot, &open, nullptr), 0) << "the slot is taken";
    FileStat fs;
    ASSERT_EQ(slot->GetStat(&fs), 1);
    EXPECT_EQ(fs.size, 10000u);
    EXPECT_EQ(fs.modifyTime, uint64_t(st.st_mtime));

    uint8_t buf[16];
    const struct
    {
        uint32_t low;
        int32_t origin;
        size_t at;
    } seeks[] = {{1000, 2, 9000}, {500, 0, 500}, {84, 1, 500 + 16 + 84}};
    for (const auto& s : seeks)
    {
        ASSERT_EQ(seekFileImpl(&slot, s.low, 0, s.origin), 1);
        ASSERT_EQ(slot->Read(buf, sizeof buf), 16);
        EXPECT_EQ(Bytes(buf, buf + 16), Bytes(data.begin() + long(s.at), data.begin() + long(s.at) + 16)) << s.at;
    }
    ASSERT_EQ(seekFileImpl(&slot, 4, 0, 2), 1);
    EXPECT_EQ(slot->Read(buf, sizeof buf), 4) << "only what is left";
    EXPECT_EQ(slot->Read(buf, sizeof buf), 0);
    closeFileImpl(&slot, &open);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(open, 0);
    EXPECT_EQ(seekFileImpl(&slot, 0, 0, 0), 0);

    EXPECT_EQ(openFileImpl((dir + "/missing").c_str(), &slot, &open, nullptr), 0);
    EXPECT_EQ(slot, nullptr);

    CFileLocal w;
    EXPECT_EQ(w.Open((dir + "/a.bin").c_str(), 3), 0);
    ASSERT_EQ(w.Open((dir + "/b.bin").c_str(), FILE_MODE_WRITE), 1);
    EXPECT_EQ(w.Write(data.data(), 300), 300);
    w.Close();
    EXPECT_EQ(readFile(dir + "/b.bin"), Bytes(data.begin(), data.begin() + 300));
    run("rm -rf " + dir);
}

namespace {

struct IndexSink : IFileIndexListener
{
    Bytes records;
    uint64_t size = 0;
    int calls = 0;
    void OnDiskIndex(const uint8_t* r, uint32_t length, uint32_t low, uint32_t high) override
    {
        records.assign(r, r + length);
        size = uint64_t(high) << 32 | low;
        ++calls;
    }
};

class RecorderDisk : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = tempDir();
        ASSERT_EQ(::mkdir((dir + "/idea0").c_str(), 0755), 0);
        disk.reset(new QZDiskImage::CImageDiskFiles(dir));
        setRecorderDiskFiles(disk.get());
    }
    void TearDown() override
    {
        setRecorderDiskFiles(nullptr);
        disk.reset();
        run("rm -rf " + dir);
    }
    std::string dir;
    std::unique_ptr<QZDiskImage::CImageDiskFiles> disk;
};

} // namespace

TEST_F(RecorderDisk, StoredIndexReachesTheListenerAndReadingStartsAtTheData)
{
    DavOptions o;
    o.seconds = 2;
    const Recording dav = makeDav(dir, "src.dav", o);
    const Recording image = makeDiskImage(dav, dir + "/idea0/rec.dav", 4096);
    CFileQZ qz;
    IndexSink sink;
    ASSERT_EQ(qz.OpenEx("/mnt/idea0/rec.dav", FILE_MODE_READ, &sink), 1);
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(sink.size, image.bytes.size());
    EXPECT_EQ(sink.records, Bytes(image.bytes.begin() + 64, image.bytes.begin() + 64 + 2 * 84)) << "two key frames";
    uint8_t head[24];
    ASSERT_EQ(qz.Read(head, sizeof head), 24);
    EXPECT_EQ(Bytes(head, head + 24), Bytes(dav.bytes.begin(), dav.bytes.begin() + 24));
    FileStat st;
    ASSERT_EQ(qz.GetStat(&st), 1);
    EXPECT_EQ(st.size, image.bytes.size());
    EXPECT_EQ(st.modifyTime, 0u);
    // Back from the end by a positive distance.
    ASSERT_EQ(qz.Seek(8, 0, 2), 1);
    ASSERT_EQ(qz.Read(head, 8), 8);
    EXPECT_EQ(Bytes(head, head + 8), Bytes(image.bytes.end() - 8, image.bytes.end()));
    qz.Close();

    // Without the head mark the recording is read from its first byte; without a listener the
    // index is not read.
    writeFile(dir + "/idea0/plain.dav", dav.bytes);
    CFileQZ plain;
    ASSERT_EQ(plain.OpenEx("/mnt/idea0/plain.dav", FILE_MODE_READ, &sink), 1);
    EXPECT_EQ(sink.calls, 1);
    ASSERT_EQ(plain.Read(head, 4), 4);
    EXPECT_EQ(std::memcmp(head, "QZAV", 4), 0);

    CFileQZ writer;
    EXPECT_EQ(writer.OpenEx("/mnt/idea0/rec.dav", FILE_MODE_WRITE, nullptr), 1) << "opens nothing";
    EXPECT_EQ(writer.Read(head, 4), 0);
    EXPECT_EQ(writer.GetStat(&st), 0);
    EXPECT_EQ(writer.Open("/mnt/idea0/rec.dav", FILE_MODE_READ), 0);
}

TEST_F(RecorderDisk, TheParserReadsRecordingsThroughTheDisk)
{
    DavOptions o;
    o.seconds = 2;
    const Recording dav = makeDav(dir, "src.dav", o);
    writeFile(dir + "/idea0/plain.dav", dav.bytes);
    // Many recordings opened and closed one after another: the file layer's table of path
    // prefixes must not fill up.
    for (int i = 0; i < 40; ++i)
    {
        CFileQZ qz;
        ASSERT_EQ(qz.OpenEx("/mnt/idea0/plain.dav", FILE_MODE_READ, nullptr), 1) << i;
    }
    const std::vector<std::pair<int64_t, uint32_t>> frames = MediaKit::indexFrames("/mnt/idea0/plain.dav");
    ASSERT_EQ(frames.size(), dav.frames.size());
    for (size_t i = 0; i < dav.frames.size(); ++i)
    {
        EXPECT_EQ(uint64_t(frames[i].first), dav.frames[i].offset) << i;
        EXPECT_EQ(frames[i].second, dav.frames[i].length) << i;
    }
}

TEST_F(RecorderDisk, PathsStayInsideTheDiskFolderAndAGoneImageIsReported)
{
    writeFile(dir + "/secret", Bytes(100, 1));
    for (const char* path : {"/mnt/../secret", "/mnt/idea0/../../secret", "/mnt//secret", "/mnt/./secret", "/srv/x"})
        EXPECT_EQ(disk->qz_fopen(path, "rb"), nullptr) << path;
    EXPECT_EQ(disk->qz_fopen("/mnt/secret", "wb"), nullptr) << "read only";
    void* f = disk->qz_fopen("/mnt/secret", "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(disk->qz_fseek(f, 101, 0), -1) << "beyond the end";
    EXPECT_EQ(disk->qz_fseek(f, -10, 2), 0);
    EXPECT_EQ(disk->qz_ftell(f), 90);
    ::unlink((dir + "/secret").c_str());
    uint8_t b[4];
    errno = 0;
    EXPECT_EQ(disk->qz_fread(b, 1, 4, f), 0u);
    EXPECT_EQ(errno, ENODEV);
    disk->qz_fclose(f);
    EXPECT_EQ(disk->qz_ftell(f), -1) << "a closed handle is refused";

    setRecorderDiskFiles(nullptr);
    CFileQZ qz;
    EXPECT_EQ(qz.OpenEx("/mnt/idea0/x.dav", FILE_MODE_READ, nullptr), 0) << "no recorder disk file system";
}
