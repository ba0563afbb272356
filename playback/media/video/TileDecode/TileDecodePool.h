// The tile workers of a play graph: a frame whose picture is cut into a row of up to eight
// independently coded tiles is decoded by one worker thread per tile, each with its own decoder
// and picture buffers; the calling thread waits for all of them, joins the tiles side by side in
// the engine's buffer and hands the picture to the engine.
#ifndef VIDREL_MEDIA_TILEDECODEPOOL_H
#define VIDREL_MEDIA_TILEDECODEPOOL_H

#include "Common/SFSystem.h"
#include "MediaServices.h"
#include "VideoDecode/VideoDecode.h"

#include <atomic>
#include <memory>
#include <vector>

namespace Vidrel {
namespace Media {

// One entry of a frame's tile table, as read.
struct TileRecord
{
    uint16_t encodeType;
    const uint8_t* data;
    uint32_t length;
    uint16_t width;
    uint16_t height;
    uint32_t offset;
};

class CTileDecodePool : public Vidrel::CTileDecodePool
{
public:
    enum
    {
        kMaxTiles = 8,
        kTileEntrySize = 16,
        kDefaultThreads = 4,
        kFramesPerTile = 4,
        kIdleSleepMs = 10
    };

    CTileDecodePool(IMultiVideoDecode* listener, int port);
    ~CTileDecodePool() override;
    CTileDecodePool(const CTileDecodePool&) = delete;
    CTileDecodePool& operator=(const CTileDecodePool&) = delete;

    int Decode(int userValue, PlayFrameRecord* frame, RefFrameEntry* refFrame) override;
    int Stop() override;

    // Reads and checks a frame's tile table: rows 1, columns 1 to 8, a table of rows x columns
    // entries inside the frame's header, tile data in order inside the body, tile widths adding
    // up to the picture's width and each tile of the picture's height. False otherwise.
    static bool ReadTileTable(const SourceFrameInfo& info, std::vector<TileRecord>* tiles);

    int GetThreadCount() const { return m_nThreadNum; }
    bool IsStarted() const { return m_bStarted != 0; }

private:
    struct Tile
    {
        CSFMutex workLock;
        CSFMutex resultLock;
        int32_t work = 0;
        int32_t done = 0;
        TileRecord record{0, nullptr, 0, 0, 0, 0};
        DecodedPicture result{};
        CRefFramePool pool;
        CVideoDecode decoder;
    };
    struct WorkerArg
    {
        CTileDecodePool* pool;
        int tile;
    };

    static unsigned int WorkerProc(void* arg);
    void WorkerLoop(int tile);
    // One pass of a worker: true when it decoded (or tried) a tile.
    bool WorkerPass(int tile);
    int StartWorkers(int count);
    void StopWorkers();
    bool Join(RefFrameEntry* refFrame, DecodedPicture* picture);
    void FinishTile(bool failed);

    std::vector<std::unique_ptr<CSFThread>> m_threads;
    std::vector<std::unique_ptr<WorkerArg>> m_args;
    CSFMutex m_mutex;
    Tile m_tiles[kMaxTiles];
    CSFEvent m_doneEvent;
    int32_t m_nThreadNum;
    std::atomic<int32_t> m_bStop;
    std::atomic<int32_t> m_bStarted;
    std::atomic<int32_t> m_bAbort;
    // Tiles of the frame in hand whose workers have not finished with it.
    std::atomic<int32_t> m_nOutstanding;
    int32_t m_nWidth;
    int32_t m_nHeight;
    int32_t m_nRows;
    int32_t m_nColumns;
    IMultiVideoDecode* m_pListener;
    int32_t m_nPort;
};

} // namespace Media
} // namespace Vidrel

#endif
