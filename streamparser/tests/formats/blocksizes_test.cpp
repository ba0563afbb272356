// Wrapped formats give the same frames whatever the sizes of the inputs they arrive in: an input
// may end anywhere, also exactly behind a frame, a tag or an index block.
#include "FormatHelpers.h"

#include <gtest/gtest.h>

using namespace ftest;

namespace {

// The file name carries no extension, so `args` has to name the container with -f. A failed run is
// recorded with EXPECT because googletest's ASSERT macros need a function that returns void; the
// path is returned either way.
std::string ffmpegFile(const std::string& name, const std::string& args)
{
    const std::string path = ctest::tempDir() + "/blk-" + name;
    EXPECT_EQ(0, ctest::run("ffmpeg -y -v error " + args + " '" + path + "'"));
    return path;
}

// The script builds the stream from the pictures of the shared H.264 fixture; `format` picks the
// wrapping and also keeps the output files apart.
Bytes makerStream(const std::string& format)
{
    const std::string out = ctest::tempDir() + "/blk-" + format + ".bin";
    EXPECT_EQ(0, ctest::run(std::string("python3 ") + MAKERSTREAMS_PATH + " " + format + " '" + h264Fixture() + "' '" +
                            out + "'"));
    return ctest::readFile(out);
}

// `make` is handed the whole row, so `arg` can be a format of the script for fromMaker or ffmpeg's
// arguments for fromFfmpeg.
struct Case
{
    // Also the suffix of the test's name, which googletest wants unique and made of letters,
    // digits and underscores: the format "star-qzav" therefore runs as "starqzav".
    const char* name;
    int type;
    Bytes (*make)(const Case&);
    const char* arg;
};

Bytes fromMaker(const Case& c) { return makerStream(c.arg); }
Bytes fromFfmpeg(const Case& c) { return ctest::readFile(ffmpegFile(c.name, c.arg)); }

class BlockSizes : public ::testing::TestWithParam<Case>
{
};

TEST_P(BlockSizes, SameFramesForEveryInputSize)
{
    const Case c = GetParam();
    const Bytes stream = c.make(c);
    ASSERT_FALSE(stream.empty());
    // The reference run: a block as long as the stream means a single input, then the flush.
    const std::vector<Got> whole = feedAll(stream, stream.size(), c.type);
    // Two empty lists would compare equal, so a minimum is demanded. It is why the WAV row lasts
    // three seconds: 3 * 8000 * 2 = 48000 bytes make eleven full frames of 4096, one second not
    // even four.
    ASSERT_GE(whole.size(), 10u);
    // Blocks of one byte end an input behind every byte of the stream; the larger ones end at
    // shifting places inside headers and payloads.
    for (size_t block : {size_t(1), size_t(2), size_t(5), size_t(64), size_t(997)})
    {
        SCOPED_TRACE(block);
        const std::vector<Got> got = feedAll(stream, block, c.type);
        // Has to stop the test on a mismatch, as the loop indexes both lists with the same n.
        ASSERT_EQ(whole.size(), got.size());
        for (size_t n = 0; n < got.size(); ++n)
        {
            SCOPED_TRACE(n);
            // Compared field by field, since the record also holds pointers that differ between
            // parsers; the bytes are compared through the copies feedAll made.
            EXPECT_EQ(whole[n].info.frameType, got[n].info.frameType);
            EXPECT_EQ(whole[n].info.frameSubType, got[n].info.frameSubType);
            EXPECT_EQ(whole[n].info.frameStatus, got[n].info.frameStatus);
            EXPECT_EQ(whole[n].info.frameSeq, got[n].info.frameSeq);
            EXPECT_EQ(whole[n].info.timeStamp, got[n].info.timeStamp);
            EXPECT_EQ(whole[n].data, got[n].data);
            EXPECT_EQ(whole[n].body, got[n].body);
        }
    }
}

// After SP_ClearBuffer (a seek) the next input is read from its first byte, even when the input
// before it ended exactly behind a frame, and nothing gathered from the input before (the first
// block of a picture) is joined to it.
TEST(BlockSizes, InputAfterAClearIsReadFromItsFirstByte)
{
    // An FLV audio tag: 11 header bytes naming 5 bytes of data, the sound flags 0x72, four bytes
    // of sound, then the trailing size 16 = 11 + 5. The flags are not part of the expected body.
    const Bytes tag = {8, 0, 0, 5, 0, 0, 0x28, 0, 0, 0, 0, 0x72, 1, 2, 3, 4, 0, 0, 0, 16};
    Bytes wavHead = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                     1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a',
                     0, 0, 0x10, 0}; // 1 MiB of samples
    Bytes wavFirst = wavHead;
    for (int k = 0; k < 4096; ++k)
        wavFirst.push_back(uint8_t(k));
    // No header here: the parser must still know it is inside the samples after the clear. The
    // different pattern shows up bytes left from the first input.
    Bytes wavNext;
    for (int k = 0; k < 4096; ++k)
        wavNext.push_back(uint8_t(k * 7));
    // H3c: a block of sound, then the first of a picture's two blocks; after the clear only the
    // second, which ends the picture, and nothing of the first is joined to it.
    auto h3cBlock = [](uint8_t kind, bool end, const Bytes& payload) {
        // A 24-byte header, then the payload. Only the low byte of the length is written, so a
        // payload must stay below 256 bytes.
        Bytes b(24, 0);
        b[0] = 0x57, b[1] = 0x13, b[12] = end ? 0x80 : 0, b[17] = kind, b[18] = uint8_t(payload.size());
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    };
    Bytes h3cFirst = h3cBlock(0, true, Bytes(8, 0x11));
    const Bytes h3cHalf = h3cBlock(6, false, {0, 0, 0, 1, 0x09, 0x10});
    h3cFirst.insert(h3cFirst.end(), h3cHalf.begin(), h3cHalf.end());
    // Ends in 0x30 where the first half ends in 0x10, so a body made of the wrong block is noticed
    // as well as a joined one.
    const Bytes h3cPicture = {0, 0, 0, 1, 0x09, 0x30};
    struct Case
    {
        const char* name;
        int type;
        Bytes first, next;
        Bytes firstBodyAfter;
    } cases[] = {
        {"flv tag", 18, tag, tag, Bytes{1, 2, 3, 4}},
        {"wav frame", 17, wavFirst, wavNext, wavNext},
        {"h3c picture", 135, h3cFirst, h3cBlock(6, true, h3cPicture), h3cPicture},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const int h = SP_CreateStreamParserOfType(c.type, 1048576);
        ASSERT_NE(0, h);
        SP_FrameInfo f;
        ASSERT_EQ(0, SP_InputData(h, c.first.data(), int(c.first.size())));
        int before = 0;
        // Drained without a flush, which could push out the unfinished picture; only the complete
        // frame may come.
        while (SP_GetNextFrame(h, &f) == 0)
            ++before;
        EXPECT_EQ(1, before);
        ASSERT_EQ(0, SP_ClearBuffer(h));
        ASSERT_EQ(0, SP_InputData(h, c.next.data(), int(c.next.size())));
        ASSERT_EQ(0, SP_GetNextFrame(h, &f));
        ASSERT_TRUE(f.frameBody);
        // Compared before SP_Destroy, because the body belongs to the parser.
        EXPECT_EQ(c.firstBodyAfter, Bytes(f.frameBody, f.frameBody + f.frameBodyLen));
        SP_Destroy(h);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, BlockSizes,
    ::testing::Values(Case{"dali", 133, fromMaker, "dali"}, Case{"dvr", 139, fromMaker, "dvr"},
                      Case{"hengyi", 129, fromMaker, "hengyi"}, Case{"huanghe", 130, fromMaker, "huanghe"},
                      Case{"langchi", 131, fromMaker, "langchi"}, Case{"lvff", 134, fromMaker, "lvff"},
                      Case{"mdvrx", 137, fromMaker, "mdvrx"}, Case{"pu8000", 138, fromMaker, "pu8000"},
                      Case{"sanli", 143, fromMaker, "sanli"}, Case{"tdwy", 132, fromMaker, "tdwy"},
                      Case{"zwsj", 142, fromMaker, "zwsj"}, Case{"hik", 144, fromMaker, "hik"},
                      Case{"h3c", 135, fromMaker, "h3c"}, Case{"liyuan", 147, fromMaker, "liyuan"},
                      Case{"kaer", 148, fromMaker, "kaer"}, Case{"star", 146, fromMaker, "star"},
                      Case{"starqzav", 146, fromMaker, "star-qzav"}, Case{"starhik", 146, fromMaker, "star-hik"},
                      Case{"flv", 18, fromFfmpeg,
                           "-f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i sine=sample_rate=22050 -t 1 "
                           "-c:v libx264 -g 10 -bf 0 -c:a aac -b:a 32k -f flv"},
                      Case{"avi", 14, fromFfmpeg,
                           "-f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i sine=sample_rate=8000 -t 1 "
                           "-c:v libx264 -g 10 -bf 0 -c:a pcm_s16le -f avi"},
                      Case{"wav", 17, fromFfmpeg, "-f lavfi -i sine=sample_rate=8000 -t 3 -c:a pcm_s16le -f wav"},
                      Case{"rm", 30, fromFfmpeg,
                           "-f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i sine=sample_rate=44100 -t 1 "
                           "-c:v rv20 -g 10 -b:v 100k -c:a ac3 -b:a 96k -f rm"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

} // namespace
