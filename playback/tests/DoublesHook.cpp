/*
 * Supplies one global factory of media doubles and looks up the doubles inside a port's graph, so
 * that a test can inspect what the library did with them. Resizing and image conversion are the
 * exception: they run the library's real picture code, so snapshots hold real images.
 */
#include "DoublesHook.h"

#include "ImageConvert.h"

#include "PlayGraph.h"
#include "PortMgr.h"

namespace {

// The doubles, with the media part's own picture code for snapshots.
class SnapshotMedia : public PlayKit::FakeMedia
{
public:
    int ResizePicture(uint8_t* dst, int srcWidth, int srcHeight, const uint8_t* src, int dstWidth, int dstHeight) override
    {
        return Vidrel::resizeYuv420(dst, srcWidth, srcHeight, src, dstWidth, dstHeight) ? 1 : 0;
    }
    int ConvertPicture(int width, int height, const uint8_t* yuv, int type, int quality, std::vector<uint8_t>* image) override
    {
        return Vidrel::convertToImage(width, height, yuv, type, quality, image);
    }
};

// Made at load, before any port can make a graph.
SnapshotMedia g_media;

} // namespace

PlayKit::FakeMedia* VidrelDoubles_Media() { return &g_media; }

int VidrelDoubles_Port(int port, PlayKit::PortDoubles* doubles)
{
    // The range check must come first, because the port indexes the mutex and graph tables below.
    if (!Vidrel::CPortMgr::IsPort(port) || !doubles)
        return 0;
    Vidrel::CPortMgr& table = Vidrel::portMgr();
    // The graph is read and queried under the port's mutex, which is released on return.
    Vidrel::CSFAutoMutexLock lock(&table.m_portMutex[port]);
    Vidrel::CPlayGraph* graph = table.m_playGraph[port];
    if (!graph)
        return 0;
    // Each dynamic_cast gives null when the graph has no such part or the part is not a double.
    doubles->videoDecode = dynamic_cast<PlayKit::FakeVideoDecode*>(graph->GetVideoDecode());
    doubles->audioDecode = dynamic_cast<PlayKit::FakeAudioDecode*>(graph->GetAudioDecode());
    doubles->videoRender = dynamic_cast<PlayKit::FakeVideoRender*>(graph->GetVideoRender());
    doubles->audioRender = dynamic_cast<PlayKit::FakeAudioRender*>(graph->GetAudioRender());
    doubles->recorder = dynamic_cast<PlayKit::FakeRecorder*>(graph->GetRecorder());
    doubles->algorithms = dynamic_cast<PlayKit::FakeAlgorithms*>(graph->GetVideoAlgorithm());
    doubles->secondAlgorithms = dynamic_cast<PlayKit::FakeAlgorithms*>(graph->GetSecondAlgorithm());
    doubles->preRecord = dynamic_cast<PlayKit::FakePreRecord*>(graph->GetPreRecord());
    return 1;
}
