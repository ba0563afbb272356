// IFV files: the codec the header names decides how pictures are read while indexing.
#include "FormatHelpers.h"

#include <gtest/gtest.h>

using namespace ftest;

namespace {

std::string ifvFile(const std::string& format, const std::string& es)
{
    const std::string out = ctest::tempDir() + "/" + format + ".ifv";
    EXPECT_EQ(0, ctest::run(std::string("python3 ") + MAKERSTREAMS_PATH + " " + format + " '" + es + "' '" + out + "'"));
    return out;
}

TEST(IfvFile, Mpeg4KeyPicturesGiveTheirSizeWhileIndexing)
{
    const std::string es = ctest::tempDir() + "/ifv-es.m4v";
    ASSERT_EQ(0, ctest::run("ffmpeg -y -v error -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 20 -c:v mpeg4 -bf 0 "
                            "-g 5 -f m4v '" + es + "'"));
    Collector c;
    // Found by the first object's GUID, not told.
    const int h = indexFile(ifvFile("ifv-m4s2", es), &c, 0);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(c.done);
    ASSERT_EQ(20u, c.frames.size());
    for (size_t n = 0; n < c.frames.size(); ++n)
    {
        const SP_FrameInfo& f = c.frames[n].frame;
        EXPECT_EQ(1, f.encodeType) << n;
        EXPECT_EQ(140, f.streamType) << n;
        EXPECT_EQ(n % 5 == 0 ? 0 : 1, f.frameSubType) << n;
        // The pictures that carry the object layer (the key pictures) tell the size.
        if (n % 5 == 0)
        {
            EXPECT_EQ(320, f.width) << n;
            EXPECT_EQ(240, f.height) << n;
        }
    }
    SP_Destroy(h);
}

int refuseFirst(void* parser, SP_FrameInfo* frame, SP_IndexInfo* index, int progress, void* user)
{
    Collector* c = static_cast<Collector*>(user);
    onIndex(parser, frame, index, progress, user);
    std::lock_guard<std::mutex> g(c->lock);
    return c->frames.size() == 1 ? -1 : 0;
}

// A receiver that refuses a frame still gets every frame, but no more pictures are read for it.
TEST(IfvFile, ARefusedFrameEndsReadingWhileIndexing)
{
    const std::vector<Bytes> aus = accessUnits(ctest::readFile(h264Fixture()));
    Collector c;
    const int h = SP_CreateFileParser(140, ifvFile("ifv", h264Fixture()).c_str(), refuseFirst, onEnd, &c);
    ASSERT_GT(h, 0);
    for (int i = 0; i < 60000 && !c.done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(c.done);
    ASSERT_EQ(aus.size(), c.frames.size());
    EXPECT_EQ(176, c.frames[0].frame.width);
    for (size_t n = 1; n < c.frames.size(); ++n)
    {
        EXPECT_EQ(0, c.frames[n].frame.width) << n;
        EXPECT_EQ(int(n + 1), c.frames[n].frame.frameSeq) << n;
    }
    // Read-back does not depend on it.
    SP_FrameInfo f = c.frames.back().frame;
    ASSERT_EQ(0, SP_GetFrameByIndexInfo(h, &c.frames.back().index, &f));
    EXPECT_EQ(aus.back(), Bytes(f.frameBody, f.frameBody + f.frameBodyLen));
    SP_Destroy(h);
}

} // namespace
