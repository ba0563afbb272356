// A recording opened and played by the file source as the play graph does it: the file head (a
// recorder disk recording's 64-byte "QZII" head and its section table, whose index section is
// taken as the stored index), the index built by the parser, and every frame record read again
// from the file while it plays, until the end is reported.
//
// Byte 0 chooses: 0 a recorder disk recording, 1 an ordinary file, 2 the cloud store's status
// record of an object; the rest is the file (or the record).
#include "Common/FileImpl.h"
#include "FileSource/FileStreamSource.h"
#include "QZDiskImage/QZDiskImage.h"

#include "ProgramTempDir.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

using namespace Vidrel;

namespace {

// The graph's side: frames checked as they arrive, the end and the index's end noted.
struct Graph : ISFDataCallback, ISFFileSourceListener
{
    std::mutex lock;
    std::condition_variable changed;
    bool flushed = false;
    bool indexed = false;
    bool hasVideo = false;
    uint64_t fileSize = 0;

    int OnFrame(int32_t, PlayFrameRecord* r, int32_t) override
    {
        // A frame handed on lies in the file and its body inside the frame.
        if (!r || !r->info.frameData || r->info.frameLength == 0 || r->info.frameLength > fileSize)
            std::abort();
        if (r->info.frameBody && (r->info.frameBody < r->info.frameData ||
                                  r->info.frameBody > r->info.frameData + r->info.frameLength))
            std::abort();
        volatile uint8_t last = r->info.frameData[r->info.frameLength - 1];
        (void)last;
        return 0;
    }
    int OnRawData(const uint8_t* data, uint32_t length) override
    {
        if (length && data)
        {
            volatile uint8_t b = data[0] ^ data[length - 1];
            (void)b;
        }
        return 0;
    }
    int OnFlush(int32_t, PlayFrameRecord*) override { return note(flushed); }
    int OnPercent(int32_t) override { return 1; }
    int OnIndexFinished(int32_t video, int32_t) override
    {
        std::lock_guard<std::mutex> g(lock);
        hasVideo = video != 0;
        indexed = true;
        changed.notify_all();
        return 0;
    }
    int OnFileTimeDone(uint32_t, uint32_t) override { return 0; }
    int OnAnalyzeFrame(PlayFrameRecord*, int32_t) override { return 0; }
    int OnSeek() override { return 0; }
    int OnIndexProgress(float) override { return 0; }

    int note(bool& what)
    {
        std::lock_guard<std::mutex> g(lock);
        what = true;
        changed.notify_all();
        return 0;
    }
    // Until the end is reported, or the index ended without a frame to play.
    void waitEnd()
    {
        std::unique_lock<std::mutex> g(lock);
        changed.wait_for(g, std::chrono::seconds(5), [this] { return flushed || (indexed && !hasVideo); });
    }
};

struct World
{
    World() : dir("vidrelopenfuzz"), disk(dir.path())
    {
        if (dir.path().empty() || ::mkdir((dir.path() + "/idea0").c_str(), 0755) != 0)
            std::abort();
        setRecorderDiskFiles(&disk);
    }
    ~World() { setRecorderDiskFiles(nullptr); }
    testkit::ProgramTempDir dir;
    QZDiskImage::CImageDiskFiles disk;
};

void Play(const std::string& path, uint64_t size)
{
    Graph g;
    g.fileSize = size;
    CFileStreamSource s;
    s.SetListener(&g);
    if (s.SetFile(path.c_str()) != 1)
        return;
    s.SetDataCallback(&g);
    s.SetRestoredIndex(0);
    if (s.StartIndex() == 1 && s.StartRead() == 0)
    {
        s.SetReaderRunning(1);
        g.waitEnd();
    }
    s.StopAll();
    s.Close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World world;
    if (size < 1 || size > (1u << 20))
        return 0;
    if (data[0] % 3 == 2)
    {
        uint8_t record[kKelmStatSize] = {};
        std::memcpy(record, data + 1, size - 1 < sizeof record ? size - 1 : sizeof record);
        FileStat st = FileStat();
        readKelmStat(record, &st);
        return 0;
    }
    const bool disk = data[0] % 3 == 0;
    const std::string file = world.dir.path() + (disk ? "/idea0/rec.dav" : "/rec.dav");
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f)
        std::abort();
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    Play(disk ? "/mnt/idea0/rec.dav" : file, size - 1);
    return 0;
}
