// The file layer: back ends by prefix, open modes, positions, whole-file load, 64-bit files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "TestSupport.h"
#include "Infra/File.h"
#include "Infra/Log.h"

using namespace Orvex::Infra;

namespace {

// The default back end, counting what reaches it.
class CountingFs : public FileDefaultOpt
{
public:
    // Both seek widths raise the same counter, so a test sees the seek whichever one the file
    // class calls.
    int seeks = 0, stats = 0;
    std::string lastMode;
    void* fopen(const char* path, const char* mode) override
    {
        // Noted before the call, so the mode text is there even when the open fails.
        lastMode = mode;
        return FileDefaultOpt::fopen(path, mode);
    }
    int fseek(void* f, long o, int w) override
    {
        ++seeks;
        return FileDefaultOpt::fseek(f, o, w);
    }
    int fseek64(void* f, int64_t o, int w) override
    {
        ++seeks;
        return FileDefaultOpt::fseek64(f, o, w);
    }
    int stat(const char* path, FileEntryInfo* info) override
    {
        ++stats;
        return FileDefaultOpt::stat(path, info);
    }
};

class FileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/orvex-file-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Paths under the counting prefix go through the counting back end.
        prefix = dir + "/counted";
        // The key is a plain text prefix and not a directory: dir/counted also covers
        // dir/counted-a, while dir/a stays with the default back end.
        registerFileSystem(prefix.c_str(), &counting);
    }
    void TearDown() override
    {
        // Null takes the entry out again. The registry holds the address of a member of this
        // fixture, so the entry has to go before the fixture does.
        registerFileSystem(prefix.c_str(), nullptr);
        std::string cmd = dir;
        // Names that a test did not create just fail to unlink. A test that makes a file under a
        // new name has to add it here or remove it itself, because rmdir refuses a directory that
        // is not empty.
        for (const char* sub : {"/counted-a", "/counted-b", "/a", "/b", "/empty", "/five", "/sparse", "/d/x", "/d/y.txt",
                                "/renamed", "/e"})
            ::unlink((dir + sub).c_str());
        ::rmdir((dir + "/d").c_str());
        ::rmdir(dir.c_str());
    }
    std::string path(const char* name) { return dir + "/" + name; }
    void put(const char* name, const std::string& content)
    {
        // The temporary stream closes at the end of the statement, so the content has left its
        // buffer before the caller opens the file.
        std::ofstream(path(name), std::ios::binary) << content;
    }
    std::string get(const char* name)
    {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream ss;
        // A missing file gives an empty string, the same as an empty file.
        ss << in.rdbuf();
        return ss.str();
    }

    std::string dir, prefix;
    CountingFs counting;
};

} // namespace

TEST(FileMode, ModeTexts)
{
    // The low values 0, 1 and 2 pick reading, writing and both; 3 and 0xF give an empty text. With
    // 1, the flag 0x2000 alone is enough for "ab", but with 2 it needs 0x1000 as well: 0x2002
    // gives "rb+" and 0x3002 gives "ab+". The flag 0x80 adds a closing "e".
    const struct
    {
        unsigned mode;
        const char* text;
    } cases[] = {
        {0, "rb"},           {0x1000 | 0x2000, "rb"},  {1, "wb"},         {0x1001, "wb"},
        {0x2001, "ab"},      {0x3001, "ab"},           {2, "rb+"},        {0x2002, "rb+"},
        {0x1002, "wb+"},     {0x3002, "ab+"},          {0x80, "rbe"},     {0x1081, "wbe"},
        {0x1082, "wb+e"},    {3, ""},                  {0xF, ""},
    };
    for (const auto& c : cases) {
        char text[8];
        fileModeText(c.mode, text);
        EXPECT_STREQ(text, c.text) << std::hex << c.mode;
    }
}

TEST_F(FileTest, OpenModesTruncateAppendOrNeedTheFile)
{
    const struct
    {
        unsigned mode;
        bool opens;
        const char* after; // file content after writing "XY" at the opening position
    } cases[] = {
        {1, true, "XY"},
        {0x2001, true, "abcdefXY"},
        {0x1002, true, "XY"},
        {2, true, "XYcdef"},
        {0x3002, true, "abcdefXY"},
    };
    for (const auto& c : cases) {
        // Every case starts from the same six bytes, so a truncating mode does not pass its result
        // on to the next one. Mode 2 keeps the content and starts at 0, which turns "abcdef" into
        // "XYcdef".
        put("a", "abcdef");
        CFile f;
        ASSERT_EQ(f.open(path("a").c_str(), c.mode), c.opens) << std::hex << c.mode;
        EXPECT_EQ(f.write("XY", 2), 2);
        f.close();
        EXPECT_EQ(get("a"), c.after) << std::hex << c.mode;
    }
    CFile f;
    EXPECT_FALSE(f.open(path("b").c_str(), 2)); // read-write without create needs the file
    EXPECT_FALSE(f.open(path("b").c_str(), 0));
    EXPECT_FALSE(f.isOpen());
    EXPECT_FALSE(f.open(path("b").c_str(), 3)); // undefined access
    // Has to come last, since this mode creates the file that the refused opens above need to be
    // absent. It also shows that a failed open leaves the object ready for another one.
    EXPECT_TRUE(f.open(path("b").c_str(), 0x1002));
}

TEST_F(FileTest, PositionsAndLengthFollowWritesAndSeeks)
{
    CFile f;
    const std::string p = prefix + "-a";
    ASSERT_TRUE(f.open(p.c_str(), 0x1002));
    EXPECT_EQ(counting.stats, 0); // created and truncated: length known to be 0
    EXPECT_EQ(counting.lastMode, "wb+");
    EXPECT_EQ(f.write("0123456789", 10), 10);
    EXPECT_EQ(f.getPosition(), 10u);
    EXPECT_EQ(f.getLength(), 10u);

    // The checks compare against this reading, so seeks made while opening or writing do not
    // matter.
    const int before = counting.seeks;
    EXPECT_EQ(f.seek(10, 0), 10u);
    EXPECT_EQ(f.seek(0, 1), 10u);
    EXPECT_EQ(counting.seeks, before); // already there: the back end is not asked
    EXPECT_EQ(f.seek(-4, 2), 6u);
    EXPECT_EQ(counting.seeks, before + 1);
    EXPECT_EQ(f.seek(0, 2), 10u);
    EXPECT_EQ(counting.seeks, before + 2); // whence 2 always seeks

    EXPECT_EQ(f.seek(2, 0), 2u);
    // Zeroed and one byte larger than the read, so the three characters end in a terminator.
    char buf[4] = {0};
    EXPECT_EQ(f.read(buf, 3), 3);
    EXPECT_STREQ(buf, "234");
    EXPECT_EQ(f.getPosition(), 5u);
    // The five bytes go over "56789", which brings the position back to 10 without making the file
    // longer.
    EXPECT_EQ(f.puts("line\n"), 0);
    EXPECT_EQ(f.getPosition(), 10u);
    EXPECT_EQ(f.fdOperation(1, 2), -1); // not supported by the default back end
    EXPECT_EQ(f.getPosition(), 10u);
    // A C stream opened for update needs a flush or a seek between a write and the read that
    // follows it.
    f.flush();
    f.seek(0, 0);
    char line[32];
    ASSERT_NE(f.gets(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "01234line\n");
    EXPECT_EQ(f.getPosition(), 10u);
    f.close();

    CFile r;
    // An existing file opened for reading gets its length from the status, which makes this the
    // first stat call of the test.
    ASSERT_TRUE(r.open(p.c_str(), 0x80));
    EXPECT_EQ(counting.lastMode, "rbe");
    EXPECT_EQ(counting.stats, 1);
    EXPECT_EQ(r.getLength(), 10u);
}

TEST_F(FileTest, ClosedFileAnswersWithItsClosedValues)
{
    CFile f;
    char buf[8];
    EXPECT_FALSE(f.isOpen());
    EXPECT_EQ(f.read(buf, 8), -1);
    EXPECT_EQ(f.write(buf, 8), -1);
    EXPECT_EQ(f.seek(3, 0), 0u);
    EXPECT_EQ(f.getPosition(), 0u);
    EXPECT_EQ(f.getLength(), 0u);
    EXPECT_EQ(f.gets(buf, 8), nullptr);
    // The answer is 0 just as after a successful write, so the result of puts does not tell a
    // closed file from an open one.
    EXPECT_EQ(f.puts("x"), 0);
    EXPECT_EQ(f.fdOperation(0, 0), -1);
    f.flush();
    f.close();
    CLfsFile l;
    EXPECT_EQ(l.read(buf, 8), -1);
    EXPECT_EQ(l.write(buf, 8), -1);
    EXPECT_EQ(l.getLength(), 0u);
}

TEST_F(FileTest, WholeFileLoad)
{
    put("empty", "");
    put("five", "hello");
    CFile f;
    // Null stands alike for an empty file, a missing one and a refused second load; isOpen tells
    // the empty case apart.
    EXPECT_EQ(f.load(path("empty").c_str()), nullptr);
    EXPECT_TRUE(f.isOpen()); // an empty file stays open
    // The empty file is still open at this point. What blocks a load is a buffer that was not
    // unloaded, as the second load below shows.
    unsigned char* b = f.load(path("five").c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 5), "hello");
    EXPECT_EQ(f.getLength(), 5u);
    EXPECT_EQ(f.load(path("five").c_str()), nullptr); // a second load without unload
    f.unload();
    EXPECT_FALSE(f.isOpen());
    EXPECT_EQ(f.load(path("missing").c_str()), nullptr);

    CLfsFile l;
    b = l.load(path("five").c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 5), "hello");
}

TEST_F(FileTest, BackEndsByPrefix)
{
    EXPECT_EQ(fileSystemFor((prefix + "-a").c_str()), &counting);
    EXPECT_EQ(fileSystemFor(path("a").c_str()), FileDefaultOpt::instance());
    CountingFs other;
    registerFileSystem(prefix.c_str(), &other); // a second entry under the same prefix is never reached
    EXPECT_EQ(fileSystemFor((prefix + "-a").c_str()), &counting);
    // Null removes one entry, the first under the prefix, and so uncovers the next one. The second
    // removal is needed too, because the other back end is a local object that must not stay
    // registered past this test.
    registerFileSystem(prefix.c_str(), nullptr);
    EXPECT_EQ(fileSystemFor((prefix + "-a").c_str()), &other);
    registerFileSystem(prefix.c_str(), nullptr);
    EXPECT_EQ(fileSystemFor((prefix + "-a").c_str()), FileDefaultOpt::instance());
    // Put back so that the open below is recorded by the fixture's back end.
    registerFileSystem(prefix.c_str(), &counting);

    CFile f;
    ASSERT_TRUE(f.open((prefix + "-b").c_str(), 0x1001));
    EXPECT_EQ(counting.lastMode, "wb");
    EXPECT_TRUE(CFile::remove((prefix + "-b").c_str()));
}

TEST_F(FileTest, PathOperations)
{
    const std::string d = path("d");
    EXPECT_TRUE(CFile::makeDirectory(d.c_str()));
    EXPECT_FALSE(CFile::makeDirectory(d.c_str()));
    put("d/x", "123");
    put("d/y.txt", "4567");
    FileEntryInfo info;
    ASSERT_TRUE(CFile::stat((d + "/y.txt").c_str(), &info));
    EXPECT_EQ(info.size, 4);
    // The mask leaves the permission bits out: 0x8000 is set for the regular file here, 0x4000 for
    // the directory below.
    EXPECT_EQ(info.mode & 0x8000, 0x8000);
    EXPECT_EQ(info.mode & 0x0180, 0x0180);
    // stat hands back the path as it was passed, whereas the directory search below fills in the
    // bare entry name.
    EXPECT_STREQ(info.name, (d + "/y.txt").c_str());
    ASSERT_TRUE(CFile::stat(d.c_str(), &info));
    EXPECT_EQ(info.mode & 0x4000, 0x4000);
    EXPECT_FALSE(CFile::stat(path("nothing").c_str(), &info));

    EXPECT_TRUE(CFile::access(d.c_str(), 0));
    EXPECT_TRUE(CFile::access((d + "/x").c_str(), 6));
    EXPECT_FALSE(CFile::access(path("nothing").c_str(), 0));

    IFileSystem* fs = FileDefaultOpt::instance();
    std::set<std::string> found;
    intptr_t h = fs->findfirst((d + "/*").c_str(), &info);
    ASSERT_GE(h, 0);
    // findfirst has already filled info with the first entry, so the body runs before findnext.
    // The names go into a set because the order of directory entries is not fixed.
    do {
        found.insert(std::string(info.name) + ((info.mode & fileAttrDirectory) ? "/" : ""));
    } while (fs->findnext(h, &info) == 0);
    EXPECT_EQ(fs->findclose(h), 0);
    EXPECT_EQ(found, (std::set<std::string>{"./", "../", "x", "y.txt"}));
    h = fs->findfirst((d + "/*.txt").c_str(), &info);
    ASSERT_GE(h, 0);
    EXPECT_STREQ(info.name, "y.txt");
    EXPECT_EQ(info.size, 4);
    EXPECT_LT(fs->findnext(h, &info), 0);
    fs->findclose(h);
    EXPECT_LT(fs->findfirst((d + "/*.none").c_str(), &info), 0);

    uint64_t mine = 0, total = 0, free = 0;
    EXPECT_TRUE(CFile::getFreeSpace(dir.c_str(), &mine, &total, &free));
    EXPECT_GT(total, 0u);
    // File systems may hold blocks back from ordinary users, so the two values need not be equal.
    EXPECT_LE(mine, free);
    EXPECT_FALSE(CFile::getFreeSpace(path("nothing").c_str(), &mine, &total, &free));

    // Moving x away leaves y.txt alone in the directory, so the first removeDirectory still fails
    // and the one after deleting y.txt succeeds.
    EXPECT_TRUE(CFile::rename((d + "/x").c_str(), path("renamed").c_str()));
    EXPECT_EQ(get("renamed"), "123");
    EXPECT_FALSE(CFile::removeDirectory(d.c_str())); // not empty
    EXPECT_TRUE(CFile::remove((d + "/y.txt").c_str()));
    EXPECT_TRUE(CLfsFile::removeDirectory(d.c_str()));
}

// A sparse file past 4 GiB keeps its 64-bit length and positions.
TEST_F(FileTest, LargeFilePositionsPastFourGiB)
{
    const std::string p = path("sparse");
    // The cast comes before the shift because 5 << 30 does not fit an int. The value is
    // 5368709243, past the 32-bit range.
    const int64_t far = (int64_t(5) << 30) + 123;
    {
        // The inner scope ends the writer's life before the size is read back through the status.
        CLfsFile f;
        ASSERT_TRUE(f.open(p.c_str(), 0x1002));
        EXPECT_EQ(f.write("head", 4), 4);
        // Seeking past the end stores nothing, so the four bytes written next leave a hole of
        // about 5 GiB.
        EXPECT_EQ(f.seek(far, 0), uint64_t(far));
        EXPECT_EQ(f.write("tail", 4), 4);
        EXPECT_EQ(f.getPosition(), uint64_t(far + 4));
        EXPECT_EQ(f.getLength(), uint64_t(far + 4));
    }
    FileEntryInfo info;
    ASSERT_TRUE(CLfsFile::stat(p.c_str(), &info));
    EXPECT_EQ(info.size, far + 4);
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_LT(int64_t(st.st_blocks) * 512, int64_t(1) << 30) << "the file system did not keep it sparse";

    CLfsFile r;
    ASSERT_TRUE(r.open(p.c_str(), 0));
    EXPECT_EQ(r.getLength(), uint64_t(far + 4)); // taken whole from the status
    EXPECT_EQ(r.seek(-4, 2), uint64_t(far));
    char buf[8] = {0};
    EXPECT_EQ(r.read(buf, 4), 4);
    EXPECT_STREQ(buf, "tail");
    // After the read the position is far + 4, so this step back lands on 0. The offset itself is
    // too large for 32 bits.
    EXPECT_EQ(r.seek(-(far + 4), 1), 0u);
    EXPECT_EQ(r.read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "head");

    // asking for more than is left is a short read, reported in the log
    LogCapture log;
    // Two bytes remain and eight are asked for, hence the "expected 6" in the message.
    r.seek(-2, 2);
    EXPECT_EQ(r.read(buf, 8), 2);
    EXPECT_TRUE(log.has("fread get error,total 8 has read 2,expected 6 return 0"));

    // the 32-bit file sees only the low part of the length
    CFile small;
    ASSERT_TRUE(small.open(p.c_str(), 0));
    // far + 4 is 5368709247; without its upper 32 bits it is 1073741951.
    EXPECT_EQ(small.getLength(), uint32_t(uint64_t(far + 4)));
}

TEST_F(FileTest, LargeFileGetsRefusesHugeSizes)
{
    put("e", "a line\nnext\n");
    CLfsFile f;
    ASSERT_TRUE(f.open(path("e").c_str(), 0));
    LogCapture log;
    char buf[16];
    // The size is 2 to the power 31, one more than an int holds, and far more than the buffer has.
    // It must be refused before anything is read.
    EXPECT_EQ(f.gets(buf, 2147483648ull), nullptr);
    EXPECT_TRUE(log.has("Bytes need to be seeked has been over the ORVEX_MAX_INT_VALUE.\n"));
    // The refused call consumed nothing, so this one still gets the first line: six characters and
    // the line feed, position 7.
    ASSERT_NE(f.gets(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "a line\n");
    EXPECT_EQ(f.getPosition(), 7u);
}

// A disk that fills up: the first write takes what fits, later ones claim to take
// everything (the C library buffers them) although nothing more reaches the disk.
class FillingFs : public FileDefaultOpt
{
public:
    // Spent in units of count, which are bytes only when the caller passes a size of 1.
    size_t room = 4096;
    size_t fwrite(const void* buffer, size_t size, size_t count, void* file) override
    {
        if (room == 0)
            return count;
        const size_t n = count < room ? count : room;
        room -= n;
        return FileDefaultOpt::fwrite(buffer, size, n, file);
    }
};

TEST_F(FileTest, LargeFileWriteOnAFullDiskReportsWhatWasWritten)
{
    FillingFs filling;
    const std::string full = dir + "/filling";
    registerFileSystem(full.c_str(), &filling);
    {
        CLfsFile f;
        ASSERT_TRUE(f.open((full + "-x").c_str(), 0x1001));
        std::string data(1 << 20, 'x');
        LogCapture log;
        // Writing has to stop at the first short count. A retry for the remaining 1044480 bytes
        // would be answered as if all had been taken, and the result would hide the loss.
        EXPECT_EQ(f.write(data.data(), data.size()), 4096);
        EXPECT_TRUE(log.has("fwrite get error"));
    }
    registerFileSystem(full.c_str(), nullptr);
    ::unlink((full + "-x").c_str());
}
