// Recordings read through the cloud-store adapter from a fake cloud on loopback (catalog, metadata
// server and data nodes): the same frames as from the local file, clear failures, and the password
// in no log line.
#include "FormatHelpers.h"

#include "FakeCatalog.h"
#include "FakeCloudProcess.h"
#include "FakeDnProcess.h"
#include "Infra/Log.h"
#include "Kelm/Kelm.h"
#include "StreamParser/KelmFile.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libgen.h>
#include <memory>
#include <unistd.h>

using namespace ftest;
using Orvex::StreamParser::CKelmFile;
using Orvex::StreamParser::IFileManipulate;

namespace {

const char* const kPassword = "s3cret-Pw";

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

// Everything written to the standard output and error (the cloud client's own log among it) goes
// to a file while it is captured.
class OutputCapture
{
public:
    explicit OutputCapture(const std::string& path) : m_path(path)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        m_out = dup(1);
        m_err = dup(2);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
    // Restores the outputs and returns what was written meanwhile.
    std::string finish()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(m_out, 1);
        dup2(m_err, 2);
        close(m_out);
        close(m_err);
        const Bytes b = ctest::readFile(m_path);
        return std::string(b.begin(), b.end());
    }

private:
    std::string m_path;
    int m_out;
    int m_err;
};

std::string without(std::string text, const std::string& secret)
{
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
        text.replace(at, secret.size(), "***");
    return text;
}

class Cloud : public ::testing::Test
{
protected:
    void SetUp() override
    {
        capture.reset(new OutputCapture(ctest::tempDir() + "/cloud-output.txt"));
        Orvex::Infra::setLogLevel(6);
        Orvex::Infra::setPrintHook(Orvex::Infra::PrintProc(&Sink::take, &sink));
        nodes.reset(new FakeDnProcess(6));
        ASSERT_EQ(6u, nodes->nodes());
        std::string ports;
        for (int i = 0; i < 6; ++i)
            ports += (i ? "," : "") + std::to_string(nodes->port(i));
        // The catalog hands out this token and user id at login; the metadata server checks them.
        mds.reset(new FakeCloudProcess(42, "token-of-officer", {"--dn-ports", ports, "--piece", "4096", "--strips", "4"}));
        ASSERT_NE(0, mds->port());
        ASSERT_TRUE(catalog.running());
        catalog.command(std::string("user officer ") + kPassword);
        catalog.command("mds " + std::to_string(mds->port()));
    }
    void TearDown() override
    {
        Orvex::Infra::setPrintHook(Orvex::Infra::PrintProc());
        Orvex::Infra::setLogLevel(3);
        const std::string printed = capture->finish();
        std::fputs(without(printed, kPassword).c_str(), stdout);
        EXPECT_EQ(std::string::npos, sink.text.find(kPassword)) << "the parser's log holds the password";
        EXPECT_EQ(std::string::npos, printed.find(kPassword)) << "the output holds the password";
        // The cloud client's own log files (in "log" under the working folder), as far as written.
        if (DIR* d = opendir("log"))
        {
            while (dirent* e = readdir(d))
            {
                if (e->d_type != DT_REG)
                    continue;
                const Bytes b = ctest::readFile(std::string("log/") + e->d_name);
                EXPECT_EQ(std::string::npos, std::string(b.begin(), b.end()).find(kPassword)) << e->d_name;
            }
            closedir(d);
        }
    }

    std::string url(const std::string& object, const char* password = kPassword)
    {
        return std::string("kelm://officer:") + password + "@127.0.0.1:" + std::to_string(catalog.port()) + "/" + object;
    }

    // Stores data as "bucket/name" through the cloud client's own API.
    void upload(const std::string& path, const Bytes& data)
    {
        using namespace Orvex::Kelm;
        CKelmFileSystem fs;
        const Config cfg = {"127.0.0.1", catalog.port(), "officer", kPassword};
        ASSERT_TRUE(fs.initialize(cfg)) << getLastError();
        const std::string bucket = path.substr(0, path.find('/'));
        if (!fs.getBucket(bucket.c_str()).isValid())
        {
            ASSERT_TRUE(fs.createBucket(bucket.c_str()).isValid()) << getLastError();
        }
        CFile file = fs.create(path.c_str(), 4, 2, true);
        ASSERT_TRUE(file.isValid()) << getLastError();
        for (size_t done = 0; done < data.size();)
        {
            const unsigned n = static_cast<unsigned>(std::min<size_t>(4096, data.size() - done));
            const int r = file.write(reinterpret_cast<const char*>(data.data()) + done, n);
            ASSERT_GE(r, 0) << getLastError();
            done += static_cast<size_t>(r);
            if (r == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(file.close()) << getLastError();
        EXPECT_TRUE(fs.close());
    }

    int logins() { return std::stoi(catalog.command("conns")); }

    std::unique_ptr<OutputCapture> capture;
    Sink sink;
    std::unique_ptr<FakeDnProcess> nodes;
    std::unique_ptr<FakeCloudProcess> mds;
    CloudCatalogKit::FakeCatalog catalog;
};

// A file parser whose indexing is awaited to its last frame (the statistics may come first).
struct Indexing : Collector
{
    int handle = 0;
    std::mutex endLock;
    std::condition_variable ended;
    bool last = false;

    static int onFrame(void* parser, SP_FrameInfo* frame, SP_IndexInfo* index, int progress, void* user)
    {
        Indexing* self = static_cast<Indexing*>(user);
        onIndex(parser, frame, index, progress, static_cast<Collector*>(self));
        if (!frame || !index)
        {
            std::lock_guard<std::mutex> g(self->endLock);
            self->last = true;
            self->ended.notify_all();
        }
        return 0;
    }
    static int onStats(void* parser, const void* stats, void* user)
    {
        return onEnd(parser, stats, static_cast<Collector*>(static_cast<Indexing*>(user)));
    }
    int start(const std::string& path)
    {
        handle = SP_CreateFileParser(0, path.c_str(), &onFrame, &onStats, this);
        return handle;
    }
    bool finish()
    {
        std::unique_lock<std::mutex> g(endLock);
        return ended.wait_for(g, std::chrono::minutes(2), [this] { return last; });
    }
    ~Indexing()
    {
        if (handle > 0)
            SP_Destroy(handle);
    }
};

Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>((i * 131 + (i >> 9)) & 0xFF);
    return b;
}

TEST_F(Cloud, RecordingReadsTheSameFramesAsTheLocalFile)
{
    // H.264 and AAC with the index at the end, so that reading it seeks across the object.
    const std::string local = ctest::tempDir() + "/cloud-src.mp4";
    ASSERT_EQ(0, ctest::run("ffmpeg -y -v error -f lavfi -i testsrc=size=176x144:rate=25 -f lavfi "
                            "-i sine=frequency=440:sample_rate=44100 -t 2 -c:v libx264 -g 12 -bf 2 -c:a aac '" +
                            local + "'"));
    upload("cam/2026/clip.mp4", ctest::readFile(local));

    Indexing a, b;
    const int hl = a.start(local);
    const int hc = b.start(url("cam/2026/clip.mp4"));
    ASSERT_GT(hl, 0);
    ASSERT_GT(hc, 0);
    ASSERT_TRUE(a.finish());
    ASSERT_TRUE(b.finish());
    ASSERT_GT(a.frames.size(), 50u);
    ASSERT_EQ(a.frames.size(), b.frames.size());
    size_t audio = 0;
    for (size_t n = 0; n < a.frames.size(); ++n)
    {
        const SP_IndexInfo& ia = a.frames[n].index;
        const SP_IndexInfo& ib = b.frames[n].index;
        ASSERT_EQ(ia.frameOffset, ib.frameOffset) << n;
        ASSERT_EQ(ia.frameLength, ib.frameLength) << n;
        ASSERT_EQ(a.frames[n].frame.frameType, b.frames[n].frame.frameType) << n;
        audio += a.frames[n].frame.frameType == 2;
        SP_IndexInfo xa = ia, xb = ib;
        SP_FrameInfo fa = a.frames[n].frame, fb = b.frames[n].frame;
        ASSERT_EQ(0, SP_GetFrameByIndexInfo(hl, &xa, &fa)) << n;
        const Bytes la(fa.frameData, fa.frameData + fa.frameDataLen);
        ASSERT_EQ(0, SP_GetFrameByIndexInfo(hc, &xb, &fb)) << n;
        ASSERT_EQ(la, Bytes(fb.frameData, fb.frameData + fb.frameDataLen)) << n;
        EXPECT_EQ(fa.timeStamp, fb.timeStamp) << n;
    }
    EXPECT_GT(audio, 0u);
    EXPECT_EQ(a.stats.videoFrames, b.stats.videoFrames);
}

TEST_F(Cloud, ReadersShareOneLoginAndReadInParallel)
{
    const Bytes data = pattern(150 * 1024 + 33);
    upload("cam/blob.bin", data);
    const int before = logins();
    // Made at the same time: the second waits for the first one's login.
    std::unique_ptr<IFileManipulate> one, two;
    std::thread maker([&] { one.reset(CKelmFile::Make(url("cam/blob.bin").c_str())); });
    two.reset(CKelmFile::Make(url("cam/blob.bin").c_str()));
    maker.join();
    ASSERT_TRUE(one && one->IsOpen()) << without(sink.text, kPassword);
    ASSERT_TRUE(two && two->IsOpen()) << without(sink.text, kPassword);
    EXPECT_EQ(before + 1, logins()) << "one login per server";

    // Both read the whole object at once, in blocks of different sizes, front to back.
    auto readAll = [&](IFileManipulate* f, size_t block, Bytes* out) {
        out->assign(data.size(), 0);
        for (size_t at = 0; at < data.size(); at += block)
        {
            const size_t n = std::min(block, data.size() - at);
            if (!f->Seek(static_cast<int64_t>(at), 0) || f->Read(out->data() + at, static_cast<int64_t>(n)) != static_cast<int64_t>(n))
                return;
        }
    };
    Bytes got1, got2;
    std::thread t([&] { readAll(one.get(), 7000, &got1); });
    readAll(two.get(), 4096, &got2);
    t.join();
    EXPECT_TRUE(got1 == data);
    EXPECT_TRUE(got2 == data);

    // The length is found by seeking to the end; the read position stays where it was.
    ASSERT_TRUE(one->Seek(5, 0));
    EXPECT_EQ(static_cast<int64_t>(data.size()), one->GetLength());
    uint8_t four[4];
    ASSERT_EQ(4, one->Read(four, 4));
    EXPECT_EQ(Bytes(data.begin() + 5, data.begin() + 9), Bytes(four, four + 4));
    EXPECT_EQ(0, one->Write(four, 4));

    // Reading past the end returns what there is; at the end nothing more.
    ASSERT_TRUE(one->Seek(-10, 2));
    std::vector<uint8_t> rest(100);
    EXPECT_EQ(10, one->Read(rest.data(), 100));
    EXPECT_EQ(0, one->Read(rest.data(), 100));
    EXPECT_TRUE(one->IsOpen());
}

TEST_F(Cloud, FailuresAreReportedAndLogged)
{
    upload("cam/rec.bin", pattern(5000));
    const std::string server = "@127.0.0.1:" + std::to_string(catalog.port());
    struct Case
    {
        const char* what;
        std::string path;
        const char* logged; // the failure's line, the password masked; null when no cloud path
    } cases[] = {
        {"wrong password", "kelm://officer:wrong-pw" + server + "/cam/rec.bin",
         "kelm://officer:***@127.0.0.1:%d/cam/rec.bin (error -60001: The password is wrong)"},
        {"unknown user", "kelm://nobody:" + std::string(kPassword) + server + "/cam/rec.bin",
         "kelm://nobody:***@127.0.0.1:%d/cam/rec.bin (error -60000: "},
        {"unknown bucket", url("nobucket/rec.bin"), "kelm://officer:***@127.0.0.1:%d/nobucket/rec.bin (error -80004: "},
        {"missing object", url("cam/none.bin"), "kelm://officer:***@127.0.0.1:%d/cam/none.bin (error -80002: "},
        {"no file name", url("cam"), "kelm://officer:***@127.0.0.1:%d/cam (error -10003: "},
        {"nothing listens", std::string("kelm://officer:") + kPassword + "@127.0.0.1:1/cam/rec.bin",
         "kelm://officer:***@127.0.0.1:1/cam/rec.bin (error -10016: "},
        {"port out of range", std::string("kelm://officer:") + kPassword + "@127.0.0.1:70000/cam/rec.bin",
         "kelm://officer:***@127.0.0.1:70000/cam/rec.bin (error -10003: "},
        {"no object path", url(""), nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        sink.text.clear();
        Collector col;
        EXPECT_EQ(0, SP_CreateFileParser(0, c.path.c_str(), onIndex, onEnd, &col));
        if (c.logged)
        {
            char line[512];
            std::snprintf(line, sizeof line, c.logged, catalog.port());
            EXPECT_NE(std::string::npos, sink.text.find(std::string("cloud object not opened: ") + line))
                << without(sink.text, kPassword);
        }
    }
    // The good path still opens after all that.
    std::unique_ptr<IFileManipulate> f(CKelmFile::Make(url("cam/rec.bin").c_str()));
    ASSERT_TRUE(f && f->IsOpen());
    EXPECT_EQ(5000, f->GetLength());
}

// The data nodes go away in the middle of a read: the bytes read so far, then a closed file.
TEST_F(Cloud, DataNodesLostMidReadGiveWhatWasRead)
{
    const Bytes data = pattern(400 * 1024);
    upload("cam/lost.bin", data);
    std::unique_ptr<IFileManipulate> f(CKelmFile::Make(url("cam/lost.bin").c_str()));
    ASSERT_TRUE(f && f->IsOpen());
    Bytes got(data.size());
    ASSERT_EQ(4096, f->Read(got.data(), 4096));
    ASSERT_TRUE(nodes->command("\"stop\":true"));
    const int64_t more = f->Read(got.data() + 4096, static_cast<int64_t>(data.size() - 4096));
    EXPECT_LT(more, static_cast<int64_t>(data.size() - 4096));
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 4096 + more, data.begin()));
    EXPECT_FALSE(f->IsOpen());
    EXPECT_EQ(0, f->Read(got.data(), 10));
    EXPECT_EQ(-1, f->GetLength());
}

// The adapter's handles after close: refused, never followed.
TEST_F(Cloud, AdapterRefusesClosedHandles)
{
    upload("cam/h.bin", pattern(3000));
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    void* lib = dlopen((std::string(dirname(self)) + "/libKelmAdapter.so").c_str(), RTLD_NOW);
    ASSERT_TRUE(lib != nullptr) << dlerror();
    auto create = reinterpret_cast<int64_t (*)(const Orvex::StreamParser::KelmConnection*)>(dlsym(lib, "kelmCreate"));
    auto closeStore = reinterpret_cast<void (*)(int64_t)>(dlsym(lib, "kelmClose"));
    auto openFile = reinterpret_cast<int64_t (*)(int64_t, const char*, int)>(dlsym(lib, "kelmOpenFile"));
    auto read = reinterpret_cast<int32_t (*)(int64_t, void*, int32_t)>(dlsym(lib, "kelmRead"));
    auto seek = reinterpret_cast<int32_t (*)(int64_t, int64_t, int32_t)>(dlsym(lib, "kelmSeek"));
    auto closeFile = reinterpret_cast<void (*)(int64_t)>(dlsym(lib, "kelmCloseFile"));
    auto storeValid = reinterpret_cast<int (*)(int64_t)>(dlsym(lib, "isKelmHandleValid"));
    auto fileValid = reinterpret_cast<int (*)(int64_t)>(dlsym(lib, "isKelmFileHandleValid"));
    ASSERT_TRUE(create && closeStore && openFile && read && seek && closeFile && storeValid && fileValid);

    Orvex::StreamParser::KelmConnection c;
    std::memset(&c, 0, sizeof c);
    c.host = "127.0.0.1";
    c.port = catalog.port();
    c.user = "officer";
    c.password = kPassword;
    const int64_t store = create(&c);
    ASSERT_EQ(1, storeValid(store));
    EXPECT_EQ(0, openFile(store, "cam/h.bin", 2)) << "read-only";
    const int64_t file = openFile(store, "cam/h.bin", 1);
    ASSERT_EQ(1, fileValid(file));
    char buf[16];
    EXPECT_EQ(16, read(file, buf, 16));
    closeFile(file);
    EXPECT_EQ(0, fileValid(file));
    EXPECT_EQ(-1, read(file, buf, 16));
    EXPECT_EQ(0, seek(file, 0, 0));
    closeFile(file);
    closeStore(store);
    EXPECT_EQ(0, storeValid(store));
    EXPECT_EQ(0, openFile(store, "cam/h.bin", 1));
    dlclose(lib);
}

} // namespace
