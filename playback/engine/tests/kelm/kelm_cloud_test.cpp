// A recording in the cloud store played through the cloud-store adapter beside the program,
// against the fake cloud on loopback: the same frames as the local file, and the password in no
// log line of the engine.
#include "FakeCatalog.h"
#include "FakeCloudProcess.h"
#include "FakeDnProcess.h"
#include "FileSource/FileStreamSource.h"
#include "Kelm/Kelm.h"
#include "MediaKit.h"
#include "NetSource/SFStreamParser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using namespace Vidrel;
using namespace MediaKit;

namespace {

const char* const kPassword = "s3cret-Pw";

void anchor() {}

struct Graph : ISFDataCallback, ISFFileSourceListener
{
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<uint64_t, Bytes>> frames;
    int flushes = 0;
    int OnFrame(int32_t, PlayFrameRecord* r, int32_t) override
    {
        std::lock_guard<std::mutex> g(lock);
        frames.emplace_back(r->fileOffset, Bytes(r->info.frameData, r->info.frameData + r->info.frameLength));
        return 0;
    }
    int OnRawData(const uint8_t*, uint32_t) override { return 0; }
    int OnFlush(int32_t, PlayFrameRecord*) override
    {
        std::lock_guard<std::mutex> g(lock);
        ++flushes;
        changed.notify_all();
        return 0;
    }
    int OnPercent(int32_t) override { return 1; }
    int OnIndexFinished(int32_t, int32_t) override { return 0; }
    int OnFileTimeDone(uint32_t, uint32_t) override { return 0; }
    int OnAnalyzeFrame(PlayFrameRecord*, int32_t) override { return 0; }
    int OnSeek() override { return 0; }
    int OnIndexProgress(float) override { return 0; }
    bool waitFlush()
    {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(60), [this] { return flushes > 0; });
    }
};

} // namespace

TEST(CloudRecording, PlaysTheSameFramesAsTheLocalFile)
{
    setLibraryModule(reinterpret_cast<const void*>(&anchor));
    ASSERT_EQ(CSFStreamParser::Startup(), 1);
    FakeDnProcess nodes(6);
    ASSERT_EQ(6u, nodes.nodes());
    std::string ports;
    for (int i = 0; i < 6; ++i)
        ports += (i ? "," : "") + std::to_string(nodes.port(i));
    FakeCloudProcess mds(42, "token-of-officer", {"--dn-ports", ports, "--piece", "4096", "--strips", "4"});
    ASSERT_NE(0, mds.port());
    CloudCatalogKit::FakeCatalog catalog;
    ASSERT_TRUE(catalog.running());
    catalog.command(std::string("user officer ") + kPassword);
    catalog.command("mds " + std::to_string(mds.port()));

    const std::string dir = tempDir();
    DavOptions o;
    o.seconds = 3;
    const Recording r = makeDav(dir, "clip.dav", o);
    {
        using namespace Orvex::Kelm;
        CKelmFileSystem fs;
        const Config cfg = {"127.0.0.1", catalog.port(), "officer", kPassword};
        ASSERT_TRUE(fs.initialize(cfg)) << getLastError();
        ASSERT_TRUE(fs.createBucket("cam").isValid()) << getLastError();
        CFile file = fs.create("cam/clip.dav", 4, 2, true);
        ASSERT_TRUE(file.isValid()) << getLastError();
        for (size_t done = 0; done < r.bytes.size();)
        {
            const unsigned n = unsigned(std::min<size_t>(4096, r.bytes.size() - done));
            const int w = file.write(reinterpret_cast<const char*>(r.bytes.data()) + done, n);
            ASSERT_GE(w, 0) << getLastError();
            done += size_t(w);
            if (w == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(file.close()) << getLastError();
        fs.close();
    }

    LogCapture log;
    const std::string url =
        std::string("kelm://officer:") + kPassword + "@127.0.0.1:" + std::to_string(catalog.port()) + "/cam/clip.dav";
    Graph g;
    CFileStreamSource s;
    s.SetListener(&g);
    ASSERT_EQ(s.SetFile(url.c_str()), 1) << log.text();
    uint64_t size = 0;
    ASSERT_EQ(s.GetFileSize(&size), 1);
    EXPECT_EQ(size, r.bytes.size());
    s.SetDataCallback(&g);
    ASSERT_EQ(s.StartIndex(), 1);
    ASSERT_EQ(s.StartRead(), 0);
    ASSERT_TRUE(g.waitFlush());
    s.Close();
    {
        std::lock_guard<std::mutex> hold(g.lock);
        ASSERT_EQ(g.frames.size(), r.frames.size());
        for (size_t i = 0; i < r.frames.size(); ++i)
        {
            ASSERT_EQ(g.frames[i].first, r.frames[i].offset) << i;
            ASSERT_EQ(g.frames[i].second, r.frameBytes(i)) << i;
        }
    }
    EXPECT_TRUE(log.contains("Kelm initfile success")) << log.text();
    EXPECT_TRUE(log.contains(":***@127.0.0.1")) << log.text();
    EXPECT_FALSE(log.contains(kPassword)) << log.text();
    run("rm -rf " + dir);
}
