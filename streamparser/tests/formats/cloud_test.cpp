// Cloud paths read through the adapter library (the local-folder stand-in beside the program).
#include "FormatHelpers.h"

#include "Infra/Log.h"
#include "StreamParser/KelmFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace ftest;
using Orvex::StreamParser::CKelmFile;
using Orvex::StreamParser::IFileManipulate;

namespace {

struct Sink
{
    std::mutex lock;
    std::string text;
    void take(const char* s)
    {
        std::lock_guard<std::mutex> g(lock);
        text += s;
    }
};

class Cloud : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = ctest::tempDir() + "/cloudroot";
        mkdir(root.c_str(), 0700);
        mkdir((root + "/bucket").c_str(), 0700);
        setenv("KELM_ADAPTER_ROOT", root.c_str(), 1);
        Orvex::Infra::setLogLevel(6);
        Orvex::Infra::setPrintHook(Orvex::Infra::PrintProc(&Sink::take, &sink));
    }
    void TearDown() override
    {
        Orvex::Infra::setPrintHook(Orvex::Infra::PrintProc());
        Orvex::Infra::setLogLevel(3);
        // The password never reaches the log.
        EXPECT_EQ(std::string::npos, sink.text.find("s3cret"));
    }
    std::string root;
    Sink sink;
};

TEST_F(Cloud, SameFramesAsTheLocalFile)
{
    const std::string local = ctest::tempDir() + "/cloud-src.file";
    ASSERT_EQ(0, ctest::run(std::string("python3 ") + MAKERSTREAMS_PATH + " ifv '" + h264Fixture() + "' '" + local + "'"));
    ctest::writeFile(root + "/bucket/rec.ifv", ctest::readFile(local));

    Collector a, b;
    const int hl = indexFile(local, &a, 140);
    const int hc = indexFile("kelm://officer:s3cret@127.0.0.1:7000/bucket/rec.ifv", &b, 140);
    ASSERT_GT(hl, 0);
    ASSERT_GT(hc, 0);
    ASSERT_TRUE(b.done);
    ASSERT_EQ(a.frames.size(), b.frames.size());
    ASSERT_FALSE(b.frames.empty());
    for (size_t n = 0; n < a.frames.size(); ++n)
    {
        SP_FrameInfo fa = a.frames[n].frame, fb = b.frames[n].frame;
        ASSERT_EQ(0, SP_GetFrameByIndexInfo(hl, &a.frames[n].index, &fa));
        Bytes la(fa.frameBody, fa.frameBody + fa.frameBodyLen);
        ASSERT_EQ(0, SP_GetFrameByIndexInfo(hc, &b.frames[n].index, &fb));
        EXPECT_EQ(la, Bytes(fb.frameBody, fb.frameBody + fb.frameBodyLen)) << n;
    }
    SP_Destroy(hl);
    SP_Destroy(hc);
}

TEST_F(Cloud, PathsThatAreNotCloudPathsOrNameNoObject)
{
    Collector c;
    for (const char* path : {"kelm://officer:s3cret@127.0.0.1:7000/", "kelm://officer:s3cret@127.0.0.1:7000/bucket/none.ifv",
                             "kelm://officer:s3cret@127.0.0.1:7000/../etc/passwd", "kelm://:s3cret@h:1/o"})
    {
        SCOPED_TRACE(path);
        EXPECT_EQ(0, SP_CreateFileParser(140, path, onIndex, onEnd, &c));
    }
    // The failed open is logged, with the password masked.
    EXPECT_NE(std::string::npos, sink.text.find("kelm://officer:***@127.0.0.1:7000/bucket/none.ifv"));
}

TEST_F(Cloud, OneCharacterPartsAndLengthKeepsThePosition)
{
    Bytes data;
    for (int k = 0; k < 100; ++k)
        data.push_back(static_cast<uint8_t>(k));
    ctest::writeFile(root + "/o", data);
    std::unique_ptr<IFileManipulate> f(CKelmFile::Make("kelm://u:p@h:1/o"));
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->IsOpen());
    ASSERT_TRUE(f->Seek(5, 0));
    EXPECT_EQ(100, f->GetLength());
    uint8_t four[4];
    ASSERT_EQ(4, f->Read(four, 4));
    EXPECT_EQ(Bytes({5, 6, 7, 8}), Bytes(four, four + 4));
    // Reading past the end returns what there is.
    std::vector<uint8_t> rest(200);
    EXPECT_EQ(91, f->Read(rest.data(), 200));
    EXPECT_EQ(0, f->Write(four, 4));
}

} // namespace
