// The stream source of a port: pushed blocks are parsed on the caller's thread, each frame is
// copied once into the source's pool, and a frame thread hands the frames to the play graph,
// holding video back while the graph's delivery gate is closed.
//
// Lock order: m_mutex, then m_poolLock (queued copies given back) or the listener's own lock
// (its OnNetReset); the listener is called without m_mutex otherwise.
#ifndef VIDREL_NETSOURCE_NETSTREAMSOURCE_H
#define VIDREL_NETSOURCE_NETSTREAMSOURCE_H

#include "Common/SFSystem.h"
#include "FileSource/FIFOMemPool.h"
#include "FileSource/FrameRecords.h"
#include "NetSource/SFStreamParser.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>

namespace Vidrel {

// The play graph's side of a stream.
class INetFrame
{
public:
    virtual ~INetFrame() {}
    // resets: the source's reset count when the frame was taken off the queue; a frame taken
    // before a reset (resets != GetResetCount()) belongs to the stream from before.
    virtual int OnNetFrame(int userValue, SourceFrameInfo* info, uint32_t resets) = 0;
    virtual int OnNetRawData(const uint8_t* data, int size, int flag) = 0;
    // Frames were delivered and then none came for a while (on the frame thread): pictures the
    // decoder still holds are owed now, not when more data comes.
    virtual int OnNetIdle(int) { return 0; }
    // The queued frames were dropped and the reset count raised (under the source's lock): what
    // the decoder holds belongs to the stream from before.
    virtual void OnNetReset() {}
};

struct NetFrameEntry
{
    int32_t userValue;
    SourceFrameInfo info; // data pointers refer to the copy in the pool
    int32_t duration;     // microseconds
    uint8_t* copy;        // the pool piece, null for a frame without data
    uint32_t copyLength;
};

class CNetStreamSource : public ISFParserCallback
{
public:
    CNetStreamSource();
    ~CNetStreamSource() override;
    CNetStreamSource(const CNetStreamSource&) = delete;
    CNetStreamSource& operator=(const CNetStreamSource&) = delete;

    int Open(INetFrame* listener, int bufferSize);
    int Close();
    int InputData(const uint8_t* data, int size);
    int GetRemainDataSize();
    // The buffer size given to Open: the most the graph lets the source hold.
    int GetBufferSize();
    int ResetBuffer();
    // ResetBuffer calls so far.
    uint32_t GetResetCount() const { return m_nResetCount.load(); }

    int OnFrame(int userValue, SourceFrameInfo* info) override;
    void OnRawData(const uint8_t* data, int size, int bodyOnly) override;

    void SetDirection(int32_t direction) { m_nDirection = direction; }
    int32_t GetDirection() const { return m_nDirection; }
    void SetDeliver(int32_t deliver) { m_bDeliver = deliver; }
    // No further frame goes to the listener until the next Open (the port is being closed).
    void HoldDelivery() { m_bHold = 1; }
    // Microseconds of video waiting; the graph fills its jitter buffer by it.
    int32_t GetQueuedDuration();

    enum { kPoolBlock = 1048576 };
    // How long the queue stays empty after a delivery before the listener is told it is idle.
    enum { kIdleMs = 200 };

private:
    static unsigned int frameThreadProc(void* arg);
    void FrameThread();
    void releaseCopy(NetFrameEntry& entry);
    // Under m_mutex: gives every queued copy back, newest first as the pool expects.
    void dropQueued();

    INetFrame* m_pListener; // m_mutex
    std::atomic<int32_t> m_nDirection;
    CSFStreamParser m_streamParser;
    CSFThread m_threadFrame;
    bool m_frameThreadRunning;
    CSFEvent m_exitEvent;
    std::mutex m_poolLock; // the pool is shared by the caller's and the frame thread
    CFIFOMemPool m_framePool;          // m_poolLock
    std::list<NetFrameEntry> m_frames; // m_mutex
    CSFMutex m_mutex;
    int32_t m_nQueuedDuration; // m_mutex
    int32_t m_nFrameDuration;  // m_mutex
    std::atomic<int32_t> m_bDeliver;
    std::atomic<int32_t> m_bUntilKeyFrame;
    std::atomic<int32_t> m_bHold{0};
    int32_t m_nBufferSize;  // m_mutex
    int32_t m_nQueuedBytes; // m_mutex
    int32_t m_bAllocFailed; // m_mutex
    int32_t m_nQueuedVideo; // m_mutex
    std::atomic<uint32_t> m_nResetCount{0}; // raised under m_mutex, read without it
};

} // namespace Vidrel

#endif
