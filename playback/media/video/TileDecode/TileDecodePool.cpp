/*
 * Decodes a frame cut into a row of tiles with one worker thread per tile, then joins the tiles
 * into one picture for the listener. Decode checks the tile table, restarts the workers when the
 * tile count changes, gives each tile its record and waits on m_doneEvent. A worker polls its own
 * tile, decodes into that tile's frame pool, leaves the result there and counts m_nOutstanding
 * down; the last one wakes the caller. A failed tile sets m_bAbort, which drops the whole frame,
 * and m_bStop ends the workers and makes a waiting Decode give up.
 */
#include "TileDecode/TileDecodePool.h"

#include "Common/PlayCommon.h"
#include "PlayMethod/PlayClock.h"

#include <cstring>
#include <new>

namespace Vidrel {
namespace Media {

namespace {

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

} // namespace

CTileDecodePool::CTileDecodePool(IMultiVideoDecode* listener, int port)
    : m_nThreadNum(kDefaultThreads), m_bStop(1), m_bStarted(0), m_bAbort(0), m_nOutstanding(0), m_nWidth(0),
      m_nHeight(0), m_nRows(0), m_nColumns(0), m_pListener(listener), m_nPort(port)
{
    m_doneEvent.SFCreateEvent(0);
}

CTileDecodePool::~CTileDecodePool() { Stop(); }

// A tile's length is the distance to the next tile's offset, and the last tile runs to the end of
// the body. With bodyLength 1000 and offsets 0 and 400 the lengths are 400 and 600. On false the
// vector may hold some of the entries.
bool CTileDecodePool::ReadTileTable(const SourceFrameInfo& info, std::vector<TileRecord>* tiles)
{
    tiles->clear();
    const int rows = info.mSlice, columns = info.nSlice;
    if (rows != 1 || columns < 1 || columns > kMaxTiles)
        return false;
    const uint32_t tableLength = uint32_t(rows * columns * kTileEntrySize);
    if (info.blockDataLength != tableLength || !info.frameData || !info.frameBody)
        return false;
    // The table lies in the frame's header, ahead of the body.
    const uint32_t headerLength = info.frameBody >= info.frameData ? uint32_t(info.frameBody - info.frameData) : 0;
    // The sum is made in 64 bits so that a large offset cannot wrap and pass. A body placed before
    // frameData gives a headerLength of 0, which is refused here too.
    if (uint64_t(info.blockDataOffset) + tableLength > headerLength)
        return false;
    const uint8_t* table = info.frameData + info.blockDataOffset;
    uint32_t widthSum = 0;
    for (int i = 0; i < columns; ++i)
    {
        const uint8_t* e = table + i * kTileEntrySize;
        const int left = le16(e), top = le16(e + 2), right = le16(e + 4), bottom = le16(e + 6);
        TileRecord t;
        t.encodeType = info.encodeType;
        t.width = uint16_t(right - left);
        t.height = uint16_t(bottom - top);
        t.offset = le32(e + 8);
        if (right <= left || bottom <= top || bottom - top != info.height || t.offset > info.bodyLength ||
            (i > 0 && t.offset < tiles->back().offset))
            return false;
        widthSum += t.width;
        t.data = info.frameBody + t.offset;
        t.length = 0;
        tiles->push_back(t);
    }
    if (widthSum != info.width)
        return false;
    for (size_t i = 0; i < tiles->size(); ++i)
    {
        const uint32_t end = i + 1 < tiles->size() ? (*tiles)[i + 1].offset : info.bodyLength;
        (*tiles)[i].length = end - (*tiles)[i].offset;
        // Equal offsets, or a last offset equal to bodyLength, pass the loop above and are refused
        // here.
        if ((*tiles)[i].length == 0)
            return false;
    }
    return true;
}

unsigned int CTileDecodePool::WorkerProc(void* arg)
{
    WorkerArg* a = static_cast<WorkerArg*>(arg);
    a->pool->WorkerLoop(a->tile);
    return 0;
}

void CTileDecodePool::FinishTile(bool failed)
{
    // m_bAbort is set before the count goes down, since the last decrement lets Decode go on and
    // read it. With three tiles the calls see 3, 2 and 1, and the one that sees 1 signals.
    if (failed)
        m_bAbort = 1;
    // The caller goes on only once every worker is done with the frame's bytes and buffers.
    if (m_nOutstanding.fetch_sub(1) == 1)
        m_doneEvent.Signal();
}

bool CTileDecodePool::WorkerPass(int i)
{
    Tile& t = m_tiles[i];
    TileRecord record;
    {
        // Clearing work and copying the record under one lock lets the slow decode run without
        // holding it.
        CSFAutoMutexLock lock(&t.workLock);
        if (!t.work)
            return false;
        t.work = 0;
        record = t.record;
    }
    RefFrameEntry* ref = t.pool.GetFrame(nullptr);
    if (!ref)
    {
        FinishTile(true);
        return true;
    }
    DEC_INPUT_PARAM input{ref, record.data, int32_t(record.length), 1, 1, kDecodeNormalSpeed, 0};
    DecodedPicture picture;
    std::memset(&picture, 0, sizeof picture);
    picture.index = -1;
    const int r = t.decoder.Decode(record.encodeType, &input, &picture);
    // A picture of another size than the table's cannot be joined.
    if (r < 1 || picture.widths[0] != record.width || picture.heights[0] != record.height)
    {
        FinishTile(true);
        return true;
    }
    {
        CSFAutoMutexLock lock(&t.resultLock);
        t.result = picture;
        t.done = 1;
    }
    FinishTile(false);
    return true;
}

void CTileDecodePool::WorkerLoop(int tile)
{
    while (!m_bStop)
    {
        // An idle worker polls, so a new tile may wait about 10 ms before it is picked up; a stop
        // is noticed between passes.
        if (!WorkerPass(tile))
            playSleepMs(kIdleSleepMs);
    }
}

int CTileDecodePool::StartWorkers(int count)
{
    // Cleared before the first thread exists, as WorkerLoop would return at once if it still read
    // 1.
    m_bStop = 0;
    for (int i = 0; i < count; ++i)
    {
        // The thread gets a raw pointer to this record, so m_args keeps it alive until StopWorkers
        // has joined the threads.
        std::unique_ptr<WorkerArg> arg(new (std::nothrow) WorkerArg{this, i});
        std::unique_ptr<CSFThread> thread(new (std::nothrow) CSFThread);
        if (!arg || !thread)
            return -1;
        m_tiles[i].pool.Init(kFramesPerTile);
        if (!thread->CreateThread(&CTileDecodePool::WorkerProc, arg.get()))
            return -1;
        m_threads.push_back(std::move(thread));
        m_args.push_back(std::move(arg));
    }
    m_bStarted = 1;
    return 1;
}

void CTileDecodePool::StopWorkers()
{
    // Set before the signal, so that a Decode woken by it sees m_bStop and returns 0 instead of
    // joining tiles.
    m_bStop = 1;
    m_bStarted = 0;
    m_doneEvent.Signal();
    CSFAutoMutexLock lock(&m_mutex);
    while (!m_threads.empty())
    {
        m_threads.back()->Join(SF_INFINITE);
        m_threads.pop_back();
    }
    m_args.clear();
    for (Tile& t : m_tiles)
    {
        t.decoder.Close();
        t.pool.clear();
        t.work = 0;
        t.done = 0;
    }
    m_nThreadNum = kDefaultThreads;
    m_nRows = m_nColumns = 0;
    m_nWidth = m_nHeight = 0;
    m_nOutstanding = 0;
    m_bAbort = 0;
}

int CTileDecodePool::Stop()
{
    StopWorkers();
    return 1;
}

// Lines are packed: with two tiles 1920 wide, each luma line takes 1920 bytes from tile 0, then
// 1920 from tile 1, and the stride becomes 3840. The size and done checks come before the first
// write, so a refused join leaves the buffer untouched.
bool CTileDecodePool::Join(RefFrameEntry* refFrame, DecodedPicture* picture)
{
    const int columns = m_nColumns;
    const int W = m_nWidth, H = m_nHeight;
    const int widths[3] = {W, W / 2, W / 2};
    const int heights[3] = {H, H / 2, H / 2};
    for (int p = 0; p < 3; ++p)
        if (!refFrame->planes[p] || int64_t(widths[p]) * heights[p] > int64_t(refFrame->widths[p]) * refFrame->heights[p])
            return false;
    for (int c = 0; c < columns; ++c)
        if (!m_tiles[c].done)
            return false;
    for (int p = 0; p < 3; ++p)
    {
        uint8_t* out = refFrame->planes[p];
        for (int y = 0; y < heights[p]; ++y)
            for (int c = 0; c < columns; ++c)
            {
                const DecodedPicture& tp = m_tiles[c].result;
                const int w = tp.widths[p];
                std::memcpy(out, tp.planes[p] + size_t(y) * size_t(tp.strides[p]), size_t(w));
                out += w;
            }
        picture->planes[p] = refFrame->planes[p];
        picture->strides[p] = widths[p];
        picture->widths[p] = widths[p];
        picture->heights[p] = heights[p];
    }
    picture->isUseful = 1;
    picture->index = refFrame->index;
    for (int c = 0; c < columns; ++c)
        m_tiles[c].done = 0;
    return true;
}

int CTileDecodePool::Decode(int userValue, PlayFrameRecord* frame, RefFrameEntry* refFrame)
{
    if (!frame || !refFrame)
        return 0;
    const SourceFrameInfo& info = frame->info;
    std::vector<TileRecord> tiles;
    if (!ReadTileTable(info, &tiles))
    {
        PLAY_LOG(PLAY_LOG_ERROR, "tile table refused. rows:%d, columns:%d", int(info.mSlice), int(info.nSlice));
        return 0;
    }
    const int columns = int(tiles.size());
    // Each thread is bound to one tile index, so another tile count needs a new set. StopWorkers
    // also clears m_bStarted, which leads into the start below.
    if (m_bStarted && (info.mSlice != m_nRows || columns != m_nColumns))
        StopWorkers();
    if (!m_bStarted)
    {
        m_nThreadNum = info.mSlice * columns;
        if (StartWorkers(m_nThreadNum) < 0)
            return 0;
        m_nRows = info.mSlice;
        m_nColumns = columns;
    }
    m_nWidth = info.width;
    m_nHeight = info.height;
    for (int c = 0; c < columns; ++c)
    {
        // A tile of another size gets a new decoder.
        Tile& t = m_tiles[c];
        t.pool.SetFrameSize(tiles[size_t(c)].width, tiles[size_t(c)].height);
        t.decoder.SetResolution(tiles[size_t(c)].width, tiles[size_t(c)].height);
    }
    // Clears a signal left by StopWorkers, with which Wait could return before a tile is done.
    m_doneEvent.Reset();
    m_bAbort = 0;
    // The full count must stand before the first tile is handed out, or a fast worker could bring
    // it to 0 too early.
    m_nOutstanding = columns;
    for (int c = 0; c < columns; ++c)
    {
        Tile& t = m_tiles[c];
        {
            CSFAutoMutexLock lock(&t.resultLock);
            t.done = 0; // a tile finished in an aborted frame is not this frame's
        }
        CSFAutoMutexLock lock(&t.workLock);
        t.record = tiles[size_t(c)];
        t.work = 1;
    }
    m_doneEvent.Wait(SF_INFINITE);
    if (m_bStop)
        return 0;
    DecodedPicture joined;
    std::memset(&joined, 0, sizeof joined);
    joined.index = -1;
    if (m_bAbort || !Join(refFrame, &joined))
        return 0;
    if (!m_pListener)
        return 0;
    return m_pListener->OnVideoDecoded(userValue, frame, &joined);
}

} // namespace Media
} // namespace Vidrel
