// The cloud back-end against a scripted adapter beside the program: what the adapter is handed
// for a path, stat fields, reads that come back empty, seeks from the end, failures, and the
// password kept out of every log line.
#include "Common/FileImpl.h"
#include "Common/PlayCommon.h"
#include "MediaKit.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>
#include <unistd.h>

using namespace Vidrel;

namespace {

void anchor() {}

struct Script
{
    void (*object)(const void*, int, int32_t);
    const char* (*seen)(int);
    int (*count)(int);
    int64_t (*lastSeek)(int32_t*);
};

Script& script()
{
    static Script s = [] {
        setLibraryModule(reinterpret_cast<const void*>(&anchor));
        char exe[1024] = {};
        const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        std::string dir(exe, n > 0 ? size_t(n) : 0);
        dir = dir.substr(0, dir.find_last_of('/'));
        void* lib = ::dlopen((dir + "/libKelmAdapter.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        Script x{};
        if (lib)
        {
            x.object = reinterpret_cast<void (*)(const void*, int, int32_t)>(::dlsym(lib, "scriptObject"));
            x.seen = reinterpret_cast<const char* (*)(int)>(::dlsym(lib, "scriptSeen"));
            x.count = reinterpret_cast<int (*)(int)>(::dlsym(lib, "scriptCount"));
            x.lastSeek = reinterpret_cast<int64_t (*)(int32_t*)>(::dlsym(lib, "scriptLastSeek"));
        }
        return x;
    }();
    return s;
}

enum
{
    READS,
    CREATES,
    CLOSES,
    FILE_CLOSES
};

} // namespace

TEST(KelmBackend, PathPartsReachTheAdapter)
{
    ASSERT_NE(script().object, nullptr);
    const MediaKit::Bytes data(5000, 0x5A);
    script().object(data.data(), int(data.size()), 1);
    MediaKit::LogCapture log;
    const struct
    {
        const char* path;
        const char* host;
        const char* port;
        const char* user;
        const char* password;
        const char* object;
    } cases[] = {
        {"kelm://u:p@10.0.0.1:80/bucket/a.dav", "10.0.0.1", "80", "u", "p", "bucket/a.dav"},
        // The host starts after the last at sign.
        {"kelm://officer:p@ss@store.local:9000/cam/2026/x.dav", "store.local", "9000", "officer", "p@ss", "cam/2026/x.dav"},
    };
    for (const auto& c : cases)
    {
        CFileKelm k;
        ASSERT_EQ(k.Open(c.path, FILE_MODE_READ), 1) << c.path;
        EXPECT_STREQ(script().seen(0), c.host);
        EXPECT_STREQ(script().seen(1), c.port);
        EXPECT_STREQ(script().seen(2), c.user);
        EXPECT_STREQ(script().seen(3), c.password);
        EXPECT_STREQ(script().seen(4), c.object);
    }
    for (const char* bad : {"kelm://:p@h:1/o", "kelm://u:@h:1/o", "kelm://u:p@:1/o", "kelm://u:p@h:/o", "kelm://u:p@h:1/",
                            "/x/kelm://u:p@h:1/o"})
    {
        CFileKelm k;
        EXPECT_EQ(k.Open(bad, FILE_MODE_READ), 0) << bad;
    }
    EXPECT_TRUE(log.contains("2 FileImpl.cpp:")) << log.text();
    EXPECT_TRUE(log.contains("Parse url fail"));
    EXPECT_TRUE(log.contains("Filename=kelm://officer:***@store.local:9000/cam/2026/x.dav, filemode=1")) << log.text();
    EXPECT_TRUE(log.contains("Load symbol success"));
    EXPECT_FALSE(log.contains("p@ss@")) << log.text();
}

TEST(KelmBackend, ReadsStatsAndSeeks)
{
    MediaKit::Bytes data(5000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 3);
    script().object(data.data(), int(data.size()), 1);
    CFileKelm k;
    ASSERT_EQ(k.Open("kelm://u:p@h:1/o", FILE_MODE_READ), 1);
    FileStat st;
    ASSERT_EQ(k.GetStat(&st), 1);
    EXPECT_EQ(st.createTime, 1457000000u);
    EXPECT_EQ(st.modifyTime, 1457000123u);
    EXPECT_EQ(st.size, 5000u);
    ASSERT_EQ(k.Seek(1000, 0, 2), 1);
    int32_t origin = -1;
    EXPECT_EQ(script().lastSeek(&origin), -1000) << "the distance back from the end, negated";
    EXPECT_EQ(origin, 2);
    uint8_t buf[16];
    ASSERT_EQ(k.Read(buf, sizeof buf), 16);
    EXPECT_EQ(MediaKit::Bytes(buf, buf + 16), MediaKit::Bytes(data.begin() + 4000, data.begin() + 4016));
    EXPECT_EQ(k.Seek(6000, 0, 0), 0);
    EXPECT_EQ(k.Write(buf, 4), 0);
    k.Close();
    EXPECT_EQ(script().count(FILE_CLOSES), 1);
    EXPECT_EQ(script().count(CLOSES), 1);
    EXPECT_EQ(k.Read(buf, 4), 0) << "closed";

    // An adapter that keeps answering "ask again" is asked a bounded number of times.
    script().object(data.data(), int(data.size()), 0);
    CFileKelm again;
    ASSERT_EQ(again.Open("kelm://u:p@h:1/o", FILE_MODE_READ), 1);
    EXPECT_EQ(again.Read(buf, 4), 0);
    EXPECT_EQ(script().count(READS), CFileKelm::kReadRetries + 1);
    // Nothing more to come.
    script().object(data.data(), int(data.size()), -1);
    EXPECT_EQ(again.Read(buf, 4), 0);
    EXPECT_EQ(script().count(READS), 1);
}

TEST(KelmBackend, AFileTheStoreDoesNotHaveLeavesNothingOpen)
{
    script().object("x", 1, 1);
    MediaKit::LogCapture log;
    CFileKelm k;
    EXPECT_EQ(k.Open("kelm://u:secret@h:1/missing", FILE_MODE_READ), 0);
    EXPECT_TRUE(log.contains("Kelm open file fail.errorno=77")) << log.text();
    EXPECT_EQ(script().count(CLOSES), 1) << "the store handle is given back";
    EXPECT_FALSE(log.contains("secret"));
}
