/*
 * Checks the WAV writer's header, its refusals and its size limit, and has an outside reader play
 * the result. The order of calls matters: start writes a 44-byte header with provisional sizes,
 * inputFrame appends sound, and stop goes back to put in the final sizes. The last test needs
 * ffprobe.
 */
#include <gtest/gtest.h>

#include "StreamPackage/WavPacket.h"
#include "StreamPackage/StreamPackage.h"
#include "WriterTestKit.h"

using namespace Orvex::StreamPackage;
using namespace WriterTest;

TEST(WavWriter, EveryFrameIsWrittenAndSizesAreFinal)
{
    MemoryFile file;
    auto w = makeWriter(packageWav, file);
    ASSERT_EQ(w->start(nullptr, nullptr), packageOk);
    // Until stop runs, the two size fields hold what a total length of 0 gives modulo 2^32: 0 - 8
    // and 0 - 44.
    EXPECT_EQ(le32(&file.bytes[4]), 0xFFFFFFF8u);
    EXPECT_EQ(le32(&file.bytes[40]), 0xFFFFFFD4u);
    std::vector<uint8_t> expected;
    for (int i = 0; i < 3; ++i) {
        const std::vector<uint8_t> pcm(320, uint8_t(i + 1));
        expected.insert(expected.end(), pcm.begin(), pcm.end());
        PackageFrameInfo r = record(pcm.data(), 320, frameAudio, 0, 16);
        ASSERT_EQ(w->inputFrame(&r, nullptr), packageOk);
    }
    ASSERT_EQ(w->stop(nullptr, nullptr), packageOk);
    ASSERT_EQ(file.bytes.size(), 44u + 960);
    // Three frames of 320 bytes make 960, and the file is 1004 bytes long. The RIFF size leaves
    // out its first 8 bytes, hence 996, and the data size leaves out the whole header.
    EXPECT_EQ(le32(&file.bytes[4]), 996u);
    EXPECT_EQ(le32(&file.bytes[40]), 960u);
    EXPECT_EQ(std::vector<uint8_t>(file.bytes.begin() + 44, file.bytes.end()), expected);
}

TEST(WavWriter, RefusedFrames)
{
    MemoryFile file;
    auto w = makeWriter(packageWav, file);
    const std::vector<uint8_t> d(320, 1);
    PackageFrameInfo pcm = record(d.data(), 320, frameAudio, 0, 16);
    // Both inputFrame and stop depend on an earlier start; before it they fail and leave the file
    // empty.
    EXPECT_EQ(w->inputFrame(&pcm, nullptr), packageBadFrame); // not started
    EXPECT_TRUE(file.bytes.empty());
    EXPECT_EQ(w->stop(nullptr, nullptr), packageBadFrame);
    w->start(nullptr, nullptr);
    const struct
    {
        int kind;
        int encodeType;
        // The accepted PCM frame comes after two refusals, which shows that a refused frame
        // doesn't put the writer out of action.
        int result;
    } cases[] = {{frameVideo, 16, packageBadFrame}, {frameAudio, 26, packageBadEncode}, {frameAudio, 16, packageOk},
                 {frameAudio, 14, packageBadEncode}};
    for (const auto& c : cases) {
        PackageFrameInfo r = record(d.data(), 320, c.kind, 0, c.encodeType);
        EXPECT_EQ(w->inputFrame(&r, nullptr), c.result) << c.kind << " " << c.encodeType;
    }
}

TEST(WavWriter, SizeFieldsNeverWrap)
{
    // The output procedure takes the lengths without reading the bytes.
    struct Counter
    {
        static void proc(PackageOutput*, void*) {}
    };
    PackageCreateParam p{20, nullptr, nullptr, nullptr, &Counter::proc};
    std::unique_ptr<CPackage> w(Orvex::StreamPackage::makeWriter(packageWav, &p));
    w->start(nullptr, nullptr);
    const uint8_t byte = 0;
    // The record claims far more bytes than the single one behind it, which works only because
    // nothing on the way reads them. An output procedure that touched the data would run off the
    // variable.
    PackageFrameInfo r = record(&byte, 0x7FFFFFFF, frameAudio, 0, 16);
    EXPECT_EQ(w->inputFrame(&r, nullptr), packageOk);
    // Fills the file to the largest size 32 bits can hold: 44 + 0x7FFFFFFF + 0x7FFFFFD4 =
    // 0xFFFFFFFF. The second length still fits an int.
    r.length = int(0xFFFFFFFFu - 44u - 0x7FFFFFFFu);
    EXPECT_EQ(w->inputFrame(&r, nullptr), packageOk);
    EXPECT_EQ(static_cast<CWavPacket*>(w.get())->bytesWritten(), 0xFFFFFFFFu);
    // One byte more would wrap the count to 0, so it is refused and the count stays where it was.
    r.length = 1;
    EXPECT_EQ(w->inputFrame(&r, nullptr), packageNoMemory);
    EXPECT_EQ(static_cast<CWavPacket*>(w.get())->bytesWritten(), 0xFFFFFFFFu);
}

TEST(WavWriter, OutsideReaderPlaysPcmAndALaw)
{
    const Sources& src = Sources::get();
    const struct
    {
        const std::vector<Frame>* frames;
        const char* codec;
    } cases[] = {{&src.pcm8k(), "pcm_s16le"}, {&src.alaw(), "pcm_alaw"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        const std::string path = src.dir() + "/out_" + c.codec + ".wav";
        const std::vector<uint8_t> b = writeAll(packageWav, *c.frames);
        writeFile(path, b);
        size_t bytes = 0;
        for (const Frame& f : *c.frames)
            bytes += f.data.size();
        EXPECT_EQ(b.size(), 44 + bytes);
        CommandResult r = run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels:format=duration "
                              "-of csv=p=0 '" + path + "'");
        // Four seconds of mono at 8000 samples a second are 32000 samples: 64000 bytes as 16-bit
        // PCM, 32000 as A-law.
        EXPECT_EQ(r.out, std::string(c.codec) + ",8000,1\n4.000000\n");
        std::string messages;
        EXPECT_TRUE(decodesCleanly(path, &messages)) << messages;
    }
}
