// Object-store upload: id, 20 MiB multipart chunks, merge, and the running flag.
#include "support.h"

#include <chrono>
#include <thread>

using namespace qt;

namespace {

// 20971520 bytes. The tests use this size, one byte more, and small sizes to reach both sides of
// the chunk boundary.
constexpr std::size_t kChunk = 20u * 1024 * 1024;

// Keeps the source bytes, the output buffer and the running flag together, so a test can compare
// what was stored with what localFile() wrote. It does not log in: the log is empty until the
// first upload.
class Upload : public PlatformTest {
protected:
    std::string localFile(std::size_t size) {
        std::string path = fake.dir() + "/clip.mp4";
        // The size is also the seed, so files of different sizes have different contents although
        // they share one path.
        content = patternBytes(size, static_cast<unsigned>(size));
        writeFile(path, content);
        return path;
    }

    int upload(const std::u16string& name, const std::string& path, double size) {
        // Refilled for each call, without a terminator. After a failure a test may therefore look
        // only at single characters, where an 'x' proves that no path was written.
        std::fill(std::begin(stored), std::end(stored), u'x');
        return VkMgrUploadFile(url.c_str(), name.c_str(), u16(path).c_str(), size, stored, running);
    }

    std::string content;
    char16_t stored[257];
    // Atomic because one test clears it while the upload is reading it on another thread.
    std::atomic<bool> running{true};
};

TEST_F(Upload, FileOfMoreThanOneChunkIsStoredByteIdentical) {
    std::string path = localFile(kChunk + 1);
    // 20971521 bytes is the smallest size that needs a second chunk, so the chunk numbers must be
    // 0 and 1 and the total 2.
    ASSERT_EQ(upload(u"clip.mp4", path, kChunk + 1), 0);
    EXPECT_EQ(std::u16string(stored), u"/orvexFS/store/up1/clip.mp4");

    value id = only("/getid.do");
    EXPECT_EQ(id.at("headers").at("content-type").as_string(), "application/x-www-form-urlencoded; charset=utf-8");
    // The size is passed as a double but must be written as a whole number, without exponent or
    // decimals.
    EXPECT_EQ(id.at("body_text").as_string(), "filename=clip.mp4&md5=test&length=20971521");

    auto chunks = fake.requests("/upload.do");
    ASSERT_EQ(chunks.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        value parts = chunks[i].at("parts");
        EXPECT_EQ(parts.at("filename").as_string(), "clip.mp4");
        EXPECT_EQ(parts.at("chunk").as_string(), std::to_string(i));
        EXPECT_EQ(parts.at("chunks").as_string(), "2");
        EXPECT_EQ(parts.at("id").as_string(), "up1");
        EXPECT_EQ(chunks[i].at("headers").at("content-length").as_string(),
                  std::to_string(chunks[i].at("body_size").as_integer()));
    }
    value merge = only("/getFilePathAndMerge.do");
    EXPECT_EQ(merge.at("body_text").as_string(), "id=up1");
    // EXPECT_TRUE with == keeps a mismatch from printing two strings of 20 MiB.
    EXPECT_TRUE(readFile(merge.at("stored_file").as_string()) == content);
}

TEST_F(Upload, ChunkCountFollowsTheSize) {
    // An empty file sends no chunk and still gets its id and its merge; exactly 20971520 bytes is
    // one chunk, not one full chunk and an empty second.
    struct Case {
        std::size_t size;
        std::size_t chunks;
    } cases[] = {{0, 0}, {1000, 1}, {kChunk, 1}};
    for (auto& c : cases) {
        // Drops the requests of the case before; otherwise only() would find several merges.
        fake.reset();
        std::string path = localFile(c.size);
        ASSERT_EQ(upload(u"clip.mp4", path, static_cast<double>(c.size)), 0) << c.size;
        auto chunks = fake.requests("/upload.do");
        ASSERT_EQ(chunks.size(), c.chunks) << c.size;
        for (auto& r : chunks) {
            EXPECT_EQ(r.at("parts").at("chunk").as_string(), "0");
            EXPECT_EQ(r.at("parts").at("chunks").as_string(), "1");
        }
        value merge = only("/getFilePathAndMerge.do");
        EXPECT_TRUE(readFile(merge.at("stored_file").as_string()) == content) << c.size;
    }
}

TEST_F(Upload, RefusedOrFailedChunkEndsWithoutMerge) {
    std::string path = localFile(1000);
    struct Case {
        const char* name;
        // One answer for the one chunk: a refusing code, an HTTP error, or a reply without a code.
        // The counts below show that the chunk is not sent again and nothing is merged.
        value script;
    } cases[] = {
        {"code 1001", parse(R"([{"json":{"code":"1001"}}])")},
        {"status 500", parse(R"([{"status":500}])")},
        {"no code", parse(R"([{"json":{"id":"x"}}])")},
    };
    for (auto& c : cases) {
        fake.reset();
        fake.script("upload.do", c.script);
        EXPECT_EQ(upload(u"clip.mp4", path, 1000), -1) << c.name;
        EXPECT_EQ(fake.requests("/upload.do").size(), 1u) << c.name;
        EXPECT_EQ(fake.requests("/getFilePathAndMerge.do").size(), 0u) << c.name;
    }
    // "2000" accepts a chunk as well as "1000".
    fake.reset();
    fake.script("upload.do", parse(R"([{"code":"1000"}])"));
    EXPECT_EQ(upload(u"clip.mp4", path, 1000), 0);
}

TEST_F(Upload, ClearedFlagStopsBetweenChunks) {
    std::string path = localFile(kChunk + 1);
    // The fake holds back the answer to the first chunk until release(), which keeps the upload in
    // the middle of chunk 0 of 2.
    fake.script("upload.do", parse(R"([{"hold":true}])"));
    int result = 0;
    std::thread worker([&] { result = upload(u"clip.mp4", path, kChunk + 1); });
    // Wait (bounded) until the first chunk has reached the store, then clear the flag.
    for (int i = 0; i < 500 && fake.requests("/upload.do").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Cleared before release(): in the other order the worker could get its answer and start the
    // second chunk while the flag was still true.
    running = false;
    fake.release();
    // The worker writes result and stored, so both may be read only after the join.
    worker.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(fake.requests("/upload.do").size(), 1u);
    EXPECT_EQ(fake.requests("/getFilePathAndMerge.do").size(), 0u);
    EXPECT_EQ(std::u16string(stored, 1), u"x");
}

TEST_F(Upload, MergeAnswerDecidesTheResult) {
    std::string path = localFile(1000);
    // 15 + 300 = 315 characters. The last case expects the first 255 of them and a result of 0: a
    // long path is cut and not refused.
    std::string longPath = "/orvexFS/store/" + std::string(300, 'p');
    struct Case {
        const char* name;
        std::string script;
        int expected;
        std::u16string out;  // the stored path on success
    } cases[] = {
        {"1101 with a path", R"([{"code":"1101","path":"/store/0123456789012345678901234567890123"}])", 0,
         u"/store/0123456789012345678901234567890123"},
        {"1107 with an empty path", R"([{"code":"1107","path":""}])", -1, u"x"},
        {"waiting code for one chunk", R"([{"code":"1104"}])", -1, u"x"},
        {"unknown code", R"([{"code":"1200"}])", -1, u"x"},
        {"path longer than the buffer", R"([{"code":"1107","path":")" + longPath + R"("}])", 0,
         u16(longPath.substr(0, 255))},
    };
    for (auto& c : cases) {
        fake.reset();
        fake.script("getFilePathAndMerge.do", parse(c.script));
        EXPECT_EQ(upload(u"clip.mp4", path, 1000), c.expected) << c.name;
        if (c.expected == 0) {
            EXPECT_EQ(std::u16string(stored), c.out) << c.name;
        } else {
            EXPECT_EQ(stored[0], u'x') << c.name;
        }
        // One merge request in each case, so code 1104 for a single chunk fails at once and is not
        // asked again.
        EXPECT_EQ(fake.requests("/getFilePathAndMerge.do").size(), 1u) << c.name;
    }
}

TEST_F(Upload, NameIsEscapedInTheFormAndSentInCodePage936InTheParts) {
    std::string path = localFile(1000);
    // The space, '&', '=' and '+' would change or split the form fields if sent raw, and the
    // Chinese characters take different bytes in UTF-8 and in code page 936.
    const std::u16string name = u"案件 a&b=c+d.mp4";
    ASSERT_EQ(upload(name, path, 1000), 0);
    value id = only("/getid.do");
    // The fake's decoded field must equal the name again, while the raw body checked next may hold
    // no plain space.
    EXPECT_EQ(id.at("form").at("filename").as_string(), u8(name));
    EXPECT_EQ(id.at("body_text").as_string().find(' '), std::string::npos);
    value parts = only("/upload.do").at("parts");
    EXPECT_EQ(parts.at("filename").as_string(), u8(name));
    EXPECT_EQ(parts.at("file_filename").as_string(), u8(name));
}

TEST_F(Upload, UnsafeOrMissingInputEndsTheCall) {
    std::string path = localFile(1000);
    // A line break in the name would end a header line inside the multipart body. This name and
    // the negative size are both turned down before any request, which the empty log proves.
    EXPECT_EQ(upload(u"a\r\nb.mp4", path, 1000), -1);
    EXPECT_EQ(upload(u"clip.mp4", path, -1), -1);
    EXPECT_EQ(fake.log().size(), 0u);

    EXPECT_EQ(upload(u"clip.mp4", fake.dir() + "/missing.mp4", 1000), -1);
    // The log is not reset from here on, so each zero covers the calls above it too.
    EXPECT_EQ(fake.requests("/upload.do").size(), 0u);

    // A file shorter than the size given fails at the chunk that cannot be read whole.
    EXPECT_EQ(upload(u"clip.mp4", path, 1001), -1);
    EXPECT_EQ(fake.requests("/upload.do").size(), 0u);
    EXPECT_EQ(fake.requests("/getFilePathAndMerge.do").size(), 0u);

    // A name the code page cannot carry would leave the parts empty.
    EXPECT_EQ(upload(u"clip\U0001F600.mp4", path, 1000), -1);
    EXPECT_EQ(fake.requests("/upload.do").size(), 0u);
}

}  // namespace
