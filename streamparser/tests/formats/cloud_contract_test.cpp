// The parser's side of cloud paths against a scripted adapter beside this program: the parts it
// hands over, short answers gathered, the adapter's read failures, and a length whose seek back
// fails.
#include "StreamParser/KelmFile.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <libgen.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using Orvex::StreamParser::CKelmFile;
using Orvex::StreamParser::IFileManipulate;

namespace {

struct Script
{
    typedef void (*ObjectFn)(const void*, int, int64_t, int32_t, int64_t);
    typedef const char* (*SeenFn)(int);
    ObjectFn object = nullptr;
    SeenFn seen = nullptr;

    Script()
    {
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
            return;
        // The same library the parser loads beside its module.
        void* lib = dlopen((std::string(dirname(self)) + "/libKelmAdapter.so").c_str(), RTLD_NOW);
        if (!lib)
            return;
        object = reinterpret_cast<ObjectFn>(dlsym(lib, "scriptObject"));
        seen = reinterpret_cast<SeenFn>(dlsym(lib, "scriptSeen"));
    }
    void serve(const std::string& data, int64_t failAt = -1, int32_t failWith = 0, int64_t failSeekTo = -1)
    {
        object(data.data(), static_cast<int>(data.size()), failAt, failWith, failSeekTo);
    }
};

class CloudContract : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(script.object && script.seen); }
    Script script;
};

TEST_F(CloudContract, PartsReachTheAdapterAsSplit)
{
    script.serve("0123456789");
    struct
    {
        const char* path;
        std::vector<std::string> parts; // host, port, user, password, object
    } cases[] = {
        {"kelm://u:p@h:1/o", {"h", "1", "u", "p", "o"}},
        {"kelm://user:pa:s@s@host.example:8080/bucket/a/b.mp4", {"host.example", "8080", "user", "pa:s@s", "bucket/a/b.mp4"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        std::unique_ptr<IFileManipulate> f(CKelmFile::Make(c.path));
        ASSERT_TRUE(f && f->IsOpen());
        std::vector<std::string> got;
        for (int k = 0; k < 5; ++k)
            got.push_back(script.seen(k));
        EXPECT_EQ(c.parts, got);
        EXPECT_STREQ(c.path, f->GetPath());
    }
}

TEST_F(CloudContract, ReadsGatherShortAnswersAndStopAtFailures)
{
    struct
    {
        const char* what;
        int64_t failAt;
        int32_t failWith;
        int64_t read;  // of 8 asked
        bool stillOpen;
    } cases[] = {
        {"answers of 3 bytes gathered", -1, 0, 8, true},
        {"a failure that keeps the file", 4, -2, 6, true},
        {"the file no longer usable", 4, -1, 6, false},
        {"the end of the object", 10, 0, 8, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        script.serve("0123456789", c.failAt, c.failWith);
        std::unique_ptr<IFileManipulate> f(CKelmFile::Make("kelm://u:p@h:1/o"));
        ASSERT_TRUE(f && f->IsOpen());
        char buf[8] = {};
        EXPECT_EQ(c.read, f->Read(buf, 8));
        EXPECT_EQ(std::string("01234567", static_cast<size_t>(c.read)), std::string(buf, static_cast<size_t>(c.read)));
        EXPECT_EQ(c.stillOpen, f->IsOpen());
    }
}

TEST_F(CloudContract, LengthWhoseSeekBackFailsIsUnknown)
{
    script.serve(std::string(100, 'x'), -1, 0, 5);
    std::unique_ptr<IFileManipulate> f(CKelmFile::Make("kelm://u:p@h:1/o"));
    ASSERT_TRUE(f && f->IsOpen());
    char buf[5];
    ASSERT_EQ(5, f->Read(buf, 5));
    EXPECT_EQ(-1, f->GetLength()) << "the read position could not be put back";
    script.serve(std::string(100, 'x'));
    ASSERT_TRUE(f->Seek(5, 0));
    EXPECT_EQ(100, f->GetLength());
    ASSERT_EQ(5, f->Read(buf, 5));
}

} // namespace
