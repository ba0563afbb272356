// Whole-process driver for the playback comparison: plays a file through the playback engine
// (play graph, decoder, pacer and renderer) at the highest play speed into a memory window, the
// way the station's player does, and exits at the file's end.
//
//   orvex_play FILE [--md5 OUT]
//
// --md5 writes the checksum of each decoded picture, as ffmpeg's framemd5 computes it, one per
// line to OUT: the check that both sides decoded the same pictures.
#include "Common/PlayCommon.h"
#include "PlayGraph.h"
#include "MediaFactory.h"
#include "Utils/Md5.h"
#include "VideoDecode/VideoDecode.h"
#include "VideoSurface/VideoSurface.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Vidrel;

namespace {

std::atomic<int> g_ended{0};
std::atomic<uint64_t> g_pictures{0};
std::mutex g_sumsLock;
std::vector<std::string> g_sums;
bool g_md5 = false;
const char* g_md5Path = nullptr;

class BenchGraph : public CPlayGraph
{
public:
    explicit BenchGraph(int port) : CPlayGraph(port) {}
    int OnPlayEnd(int backward) override
    {
        g_ended = 1;
        return CPlayGraph::OnPlayEnd(backward);
    }
};

// Counts (and on request checksums) the pictures the decoder hands the engine.
class CountingDecode : public Media::CVideoDecode
{
public:
    int DecodeEx(DEC_INPUT_PARAM* input, int encodeType, DecodedPicture* picture, VideoDecodeInfo* info) override
    {
        const int r = Media::CVideoDecode::DecodeEx(input, encodeType, picture, info);
        if (r > 0 && picture->isUseful)
            keep(*picture);
        return r;
    }
    int GetLastFrame(DecodedPicture* picture) override
    {
        const int r = Media::CVideoDecode::GetLastFrame(picture);
        if (r > 0 && picture->isUseful)
            keep(*picture);
        return r;
    }

private:
    void keep(const DecodedPicture& p)
    {
        ++g_pictures;
        if (!g_md5)
            return;
        Orvex::Utils::CMd5 md5;
        md5.init();
        for (int k = 0; k < 3; ++k)
            for (int y = 0; y < p.heights[k]; ++y)
                md5.update(p.planes[k] + size_t(y) * size_t(p.strides[k]), unsigned(p.widths[k]));
        char hex[33] = {0};
        md5.hex(hex);
        std::lock_guard<std::mutex> g(g_sumsLock);
        g_sums.emplace_back(hex, 32);
    }
};

class BenchFactory : public Vidrel::CPlayMediaFactory
{
public:
    Vidrel::CVideoDecode* CreateVideoDecode() override { return new CountingDecode; }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--md5") == 0))
    {
        std::fprintf(stderr, "usage: %s FILE [--md5 OUT]\n", argv[0]);
        return 2;
    }
    g_md5 = argc == 4;
    g_md5Path = g_md5 ? argv[3] : nullptr;
    // The engine is linked in: its component libraries lie in the library folder, beside the
    // surface layer.
    setLibraryModule(reinterpret_cast<const void*>(&VideoSurface::IsWindow));
    BenchFactory factory;
    setPlayMediaFactory(&factory);
    const VideoSurface::WindowHandle window = VideoSurface::CreateWindow(VideoSurface::Rect{0, 0, 1920, 1080});
    const auto start = std::chrono::steady_clock::now();
    {
        BenchGraph graph(100);
        if (graph.OpenFile(argv[1]) != 1 || graph.Play(window) != 1 || graph.SetPlaySpeed(64.0f) != 1)
        {
            std::fprintf(stderr, "cannot play %s\n", argv[1]);
            return 1;
        }
        while (!g_ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        graph.Stop();
        graph.CloseFile();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (g_md5)
    {
        FILE* out = std::fopen(g_md5Path, "w");
        if (!out)
        {
            std::fprintf(stderr, "cannot write %s\n", g_md5Path);
            return 1;
        }
        for (const std::string& s : g_sums)
            std::fprintf(out, "%s\n", s.c_str());
        std::fclose(out);
    }
    else
        std::fprintf(stderr, "%llu pictures decoded, %llu shown, %.2f s\n",
                     static_cast<unsigned long long>(g_pictures.load()),
                     static_cast<unsigned long long>(VideoSurface::PresentCount(window)), seconds);
    setPlayMediaFactory(nullptr);
    return 0;
}
