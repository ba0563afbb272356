/*
 * Writes the same hundred MPEG-4 Part 2 frames into five container types and has outside tools
 * read each file back from disk, checking the stream list, a full decode and the frame count.
 */
#include <gtest/gtest.h>

#include "StreamPackage/Package.h"
#include "WriterTestKit.h"

using namespace Orvex::StreamPackage;
using namespace WriterTest;

// MPEG-4 Part 2 video keeps its configuration where each container expects it.
TEST(Mpeg4Video, OutsideReaderDecodesEveryContainer)
{
    const Sources& src = Sources::get();
    ASSERT_EQ(src.mpeg4().size(), 100u);
    const struct
    {
        int type;
        const char* extension;
    } cases[] = {{packagePs, "mpg"}, {packageTs, "ts"}, {packageAvi, "avi"}, {packageMkv, "mkv"}, {packageAsfFile, "asf"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        const std::string path = src.dir() + "/mpeg4." + c.extension;
        writeFile(path, writeAll(c.type, src.mpeg4()));
        const std::vector<std::string> streams = probeStreams(path);
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(streams[0], "video mpeg4 100");
        std::string messages;
        EXPECT_TRUE(decodesCleanly(path, &messages)) << messages;
        // With -count_frames ffprobe reads through the stream to fill nb_read_frames, so the 100
        // is counted and not taken from a container header. The width is printed first.
        CommandResult frames = run("ffprobe -v error -count_frames -show_entries stream=nb_read_frames,width -of csv=p=0 '" +
                                   path + "'");
        // (a transport stream lists its program's streams once more in front)
        EXPECT_EQ(frames.out.substr(frames.out.rfind("320,")), "320,100\n") << frames.out;
    }
}
