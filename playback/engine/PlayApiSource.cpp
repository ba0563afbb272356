// The exports that hand out ports and put a file or a pushed stream on them.
#include "Common/FileImpl.h"
#include "PlayApiFrame.h"

#include <cstring>

using namespace Vidrel;
using namespace Vidrel::api;

namespace Vidrel {
namespace api {

void logNullGraph(int port) { PLAY_LOG(PLAY_LOG_ERROR, "PlayGraph is null.port:%d", port); }

// Any state but free and reserved counts as opened, so a port that was stopped still passes.
bool isOpened(int32_t state) { return state != PORT_FREE && state != PORT_RESERVED; }

// Ends what the port is doing, closes its source and frees it, all under the port's mutex so that
// no other call holding that mutex sees a half-closed port. The port must be in range, because the
// mutex table is indexed before anything is checked; the exports below test IsPort first.
int closePort(int port, bool stream)
{
    CPortMgr& table = portMgr();
    CSFAutoMutexLock lock(&table.m_portMutex[port]);
    CPlayGraph* graph = table.GetPlayGraph(port);
    if (!graph)
    {
        logNullGraph(port);
        return 0;
    }
    const int32_t state = table.m_portState[port];
    if (state == PORT_FREE)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "closed state.port:%d", port);
        return 0;
    }
    // Only a playing port is stopped; a reserved, open or stopped one goes straight to the close.
    if (state == PORT_PLAYING)
    {
        // Draining has to come before Stop: Stop resets the net source's buffer, so blocks still
        // queued there would be lost.
        if (stream)
            graph->DrainStream();
        graph->Stop();
    }
    if (!table.HasSoundPort() && table.HasShareSoundPorts())
        PLAY_StopSoundShare(port);
    if (stream)
        graph->CloseStream();
    else
        graph->CloseFile();
    // Comes last because the graph is used up to here, and a freed port can be handed out again by
    // PLAY_GetFreePort.
    table.FreePort(port);
    return 1;
}

} // namespace api
} // namespace Vidrel

namespace {

// Opens a port through its graph; a failed open leaves the port free and without a graph.
template <typename F>
int openPort(int port, const char* failureText, F&& open)
{
    if (!CPortMgr::IsPort(port))
        return 0;
    CPortMgr& table = portMgr();
    CSFAutoMutexLock lock(&table.m_portMutex[port]);
    const int32_t state = table.m_portState[port];
    // Free is accepted besides reserved, so a caller may open a port number of its own choice
    // without asking PLAY_GetFreePort first.
    if (state != PORT_FREE && state != PORT_RESERVED)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "already in used.port:%d", port);
        return 0;
    }
    CPlayGraph* graph = table.GetPlayGraph(port);
    if (!graph)
    {
        logNullGraph(port);
        return 0;
    }
    // The open methods of the graph report success as exactly 1; any other value frees the port.
    if (open(*graph) != 1)
    {
        // failureText is used as the format itself, so it must hold one %d for the port and no
        // other conversion.
        PLAY_LOG(PLAY_LOG_ERROR, failureText, port);
        table.FreePort(port);
        return 0;
    }
    // Marked open once the open has succeeded and still under the mutex, so a second open of the
    // same port is refused from here on.
    table.m_portState[port] = PORT_OPEN;
    return 1;
}

// Port 100 carries a framing header before every block.
uint8_t g_port100Header[8] = {0x00, 0x00, 0x01, 0xF0, 0x1E, 0x02, 0x00, 0x00};
const int kFramedPort = 100;

// Blocks past the signed size the sources count in are refused like empty ones.
int blockSize(unsigned int size) { return size > 0x7FFFFFFFu ? 0 : int(size); }

// The destroy exports: the port closed, then given back; each step's failure has its line.
int destroyPort(int port, int (*close)(int), const char* closeFailed)
{
    // close is PLAY_CloseFile or PLAY_CloseStream. When it fails the release is not tried; when it
    // succeeds the port is free, which PLAY_ReleasePort then confirms.
    if (!close(port))
    {
        PLAY_LOG(PLAY_LOG_ERROR, "%s", closeFailed);
        return 0;
    }
    if (!PLAY_ReleasePort(port))
    {
        PLAY_LOG(PLAY_LOG_ERROR, "release port failed.");
        return 0;
    }
    return 1;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Ports

int PLAY_GetFreePort(int* port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_GetFreePort.");
    if (!port)
        return 0;
    CPortMgr& table = portMgr();
    // Takes the lowest free port. The state is tested and set under that port's own mutex, so two
    // callers cannot reserve the same one. With all ports taken the result is 0 and *port stays
    // untouched.
    for (int p = CPortMgr::kFirstFreePort; p < CPortMgr::kPortCount; ++p)
    {
        CSFAutoMutexLock lock(&table.m_portMutex[p]);
        if (table.m_portState[p] == PORT_FREE)
        {
            table.m_portState[p] = PORT_RESERVED;
            *port = p;
            return 1;
        }
    }
    return 0;
}

// Frees nothing itself: it answers 1 when the port is already free, which is the state closePort
// and a failed open leave behind.
int PLAY_ReleasePort(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_ReleasePort.port:%d", port);
    if (!CPortMgr::IsPort(port))
        return 0;
    CPortMgr& table = portMgr();
    CSFAutoMutexLock lock(&table.m_portMutex[port]);
    return table.m_portState[port] == PORT_FREE ? 1 : 0;
}

unsigned int PLAY_GetSdkVersion(void) { return 0x33500; }

// ---------------------------------------------------------------------------------------------
// Files

int PLAY_OpenFile(int port, const char* fileName)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_OpenFile.port:%d,file:%s", port, maskPathForLog(fileName).c_str());
    return openPort(port, "open file failed. port:%d", [&](CPlayGraph& g) { return g.OpenFile(fileName); });
}

int PLAY_CloseFile(int port)
{
    PLAY_TRACE(trace, "PLAY_CloseFile");
    trace.print("Enter PLAY_CloseFile.port:%d", port);
    return CPortMgr::IsPort(port) ? closePort(port, false) : 0;
}

unsigned int PLAY_GetFileTime(int port)
{
    PLAY_TRACE(trace, "PLAY_GetFileTime");
    trace.print("PLAY_GetFileTime %d", port);
    return withGraph(port, 0u, kNullLine, [](CPlayGraph& g) { return g.GetFileTime(); });
}

unsigned int PLAY_GetFileTotalFrames(int port)
{
    PLAY_TRACE(trace, "PLAY_GetFileTotalFrames");
    trace.print("PLAY_GetFileTotalFrames %d", port);
    return withGraph(port, 0u, kSilent, [](CPlayGraph& g) -> unsigned int {
        if (!g.IsFile())
            return 0;
        return g.GetFileSource().GetTotalFrames();
    });
}

int PLAY_SetPlayPosByFileOffset(int port, unsigned int offset)
{
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) {
        return g.IsFile() ? g.GetFileSource().SetPosByFileOffset(offset) : 0;
    });
}

int PLAY_StartFileFrameDetect(int port, FileInfoFrameSearch* search)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_StartFileFrameDetect.nPort:%d, pFileInfoFrameSearch:%p", port,
             static_cast<void*>(search));
    // The graph copies *search, so the caller may release it once this returns; a null pointer
    // gives 0.
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) { return g.StartFileFrameDetect(search); });
}

int PLAY_StopFileFrameDetect(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_StopFileFrameDetect.nPort:%d", port);
    return withGraph(port, 0, kSilent, [](CPlayGraph& g) { return g.StopFileFrameDetect(); });
}

unsigned int PLAY_CreateFile(const char* fileName)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_CreateFile.filename:%s", maskPathForLog(fileName).c_str());
    int port = 0;
    // Reserving first keeps other callers of PLAY_GetFreePort off the port until the open below
    // takes it over.
    if (!PLAY_GetFreePort(&port))
    {
        PLAY_LOG(PLAY_LOG_ERROR, "no free port.");
        return 0;
    }
    // When the file itself cannot be opened, openPort has already freed the port, so the release
    // below just confirms it.
    if (!PLAY_OpenFile(port, fileName))
    {
        PLAY_LOG(PLAY_LOG_ERROR, "open file failed.");
        PLAY_ReleasePort(port);
        return 0;
    }
    // The port number is the handle that PLAY_DestroyFile takes later; 0 stands for failure.
    return unsigned(port);
}

int PLAY_DestroyFile(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_DestroyFile.port:%d", port);
    return destroyPort(port, &PLAY_CloseFile, "close file failed.");
}

// ---------------------------------------------------------------------------------------------
// Streams

int PLAY_SetStreamOpenMode(int port, unsigned int mode)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetStreamOpenMode.port:%d,streammode:%d", port, int(mode));
    // The mode is refused on a playing or stopped port and accepted on a free, reserved or open
    // one.
    const auto notPlayed = [port](int32_t state) {
        if (state != PORT_PLAYING && state != PORT_STOPPED)
            return true;
        PLAY_LOG(PLAY_LOG_ERROR, "already in used.port:%d", port);
        return false;
    };
    // Made on a free port too: the mode waits there for the open.
    return withGraphIf(port, 0, kNullLine, notPlayed, [&](CPlayGraph& g) {
        // Other modes are refused, the file mode included: CPlayGraph::OpenFile sets that one
        // itself.
        if (mode != STREAM_MODE_REALTIME && mode != STREAM_MODE_FILESTREAM)
            return 0;
        g.SetStreamMode(int(mode));
        return 1;
    });
}

int PLAY_GetStreamOpenMode(int port)
{
    return withGraph(port, 0, kSilent, [](CPlayGraph& g) {
        const int mode = g.GetStreamMode();
        // A port opened on a file is in STREAM_MODE_FILE and so answers -1.
        return mode == STREAM_MODE_REALTIME || mode == STREAM_MODE_FILESTREAM ? mode : -1;
    });
}

int PLAY_OpenStream(int port, unsigned char* header, unsigned int headerSize, unsigned int poolSize)
{
    // The format is recognised from the data: the header is only logged.
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_OpenStream.port:%d,buf:%p,size:%d, poolsize:%d", port,
             static_cast<void*>(header), int(headerSize), int(poolSize));
    // A pool of 0x80000000 would turn negative as an int, so it ends as a failed open, after which
    // openPort frees the port. A pool of 0 fails in CPlayGraph::OpenStream.
    return openPort(port, "open stream failed.port:%d", [&](CPlayGraph& g) {
        // The source counts its pool in a signed size.
        return poolSize > 0x7FFFFFFFu ? 0 : g.OpenStream(int(poolSize));
    });
}

int PLAY_InputData(int port, unsigned char* data, unsigned int size)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_InputData.port:%d,buf:%p,size:%d", port, static_cast<void*>(data), int(size));
    const auto playing = [port](int32_t state) {
        if (state == PORT_PLAYING)
            return true;
        PLAY_LOG(PLAY_LOG_ERROR, "not play state.port:%d", port);
        return false;
    };
    return withGraphIf(port, 0, kNullLine, playing, [&](CPlayGraph& g) {
        if (port == kFramedPort)
        {
            // The size goes in low byte first: a block of 0x1234 bytes gives 0x34 in byte 6 and
            // 0x12 in byte 7. The header is queued as a block of its own ahead of the data, and
            // the result returned is that of the data alone.
            g_port100Header[6] = uint8_t(size & 0xFF);
            g_port100Header[7] = uint8_t((size >> 8) & 0xFF);
            g.InputData(g_port100Header, int(sizeof g_port100Header));
        }
        // An oversized block arrives as size 0, which CPlayGraph::InputData refuses with a warning
        // and 0.
        return g.InputData(data, blockSize(size));
    });
}

int PLAY_CloseStream(int port)
{
    PLAY_TRACE(trace, "PLAY_CloseStream");
    trace.print("Enter PLAY_CloseStream.port:%d", port);
    return CPortMgr::IsPort(port) ? closePort(port, true) : 0;
}

unsigned int PLAY_CreateStream(unsigned int poolSize)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_CreateStream.poolsize:%d", int(poolSize));
    int port = 0;
    if (!PLAY_GetFreePort(&port))
    {
        PLAY_LOG(PLAY_LOG_ERROR, "no free port.");
        return 0;
    }
    if (!PLAY_OpenStream(port, nullptr, 0, poolSize))
    {
        PLAY_LOG(PLAY_LOG_ERROR, "open stream failed.port:%d", port);
        PLAY_ReleasePort(port);
        return 0;
    }
    return unsigned(port);
}

int PLAY_DestroyStream(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_DestroyStream.port:%d", port);
    return destroyPort(port, &PLAY_CloseStream, "close stream failed.");
}

int PLAY_OpenStreamEx(int port, unsigned char* header, unsigned int headerSize, unsigned int poolSize)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_OpenStreamEx.port:%d,buf:%p,size:%d, poolsize:%d", port,
             static_cast<void*>(header), int(headerSize), int(poolSize));
    return PLAY_OpenStream(port, header, headerSize, poolSize);
}

int PLAY_CloseStreamEx(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_CloseStreamEx.port:%d", port);
    return PLAY_CloseStream(port);
}

int PLAY_InputVideoData(int port, unsigned char* data, unsigned int size)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_InputVideoData.port:%d, nSize:%d", port, int(size));
    // Unlike PLAY_InputData, this does not ask for the playing state and adds no framing header on
    // port 100. The block goes to the same CPlayGraph::InputData as sound does, which is not told
    // the kind.
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) { return g.InputData(data, blockSize(size)); });
}

int PLAY_InputAudioData(int port, unsigned char* data, unsigned int size)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_InputAudioData:%d, nSize:%d", port, int(size));
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) { return g.InputData(data, blockSize(size)); });
}

unsigned int PLAY_GetSourceBufferRemain(int port)
{
    const auto opened = [port](int32_t state) {
        if (isOpened(state))
            return true;
        PLAY_LOG(PLAY_LOG_ERROR, "Error port state.port:%d", port);
        return false;
    };
    return withGraphIf(port, 0u, kNullLine, opened,
                       [](CPlayGraph& g) { return unsigned(g.GetNetSource().GetRemainDataSize()); });
}

int PLAY_ResetSourceBuffer(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_ResetSourceBuffer.port:%d", port);
    const auto notFree = [port](int32_t state) {
        // A reserved port passes too, unlike in PLAY_ResetBuffer, which asks for an opened one.
        if (state != PORT_FREE)
            return true;
        PLAY_LOG(PLAY_LOG_ERROR, "closed state.port:%d", port);
        return false;
    };
    return withGraphIf(port, 0, kNullLine, notFree, [](CPlayGraph& g) {
        g.GetNetSource().ResetBuffer();
        return 1;
    });
}

int PLAY_ResetSourceBufFlag(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_ResetSourceBufFlag.port:%d", port);
    // The graph is found but not touched, so 1 means no more than that the port has one.
    return withGraph(port, 0, kNullLine, [](CPlayGraph&) { return 1; });
}

int PLAY_ResetBuffer(int port, unsigned int bufferType)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_ResetBuffer.port:%d, buftype:%d", port, int(bufferType));
    const auto opened = [port](int32_t state) {
        if (isOpened(state))
            return true;
        PLAY_LOG(PLAY_LOG_ERROR, "error port state.port:%d", port);
        return false;
    };
    return withGraphIf(port, 0, kNullLine, opened, [&](CPlayGraph& g) { return g.ResetBuffer(int(bufferType)); });
}

unsigned int PLAY_GetBufferValue(int port, unsigned int bufferType)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_GetBufferValue.port:%d, buftype:%d", port, int(bufferType));
    // The unit depends on bufferType: remaining bytes for 1 and 2, a count for 3 and 4.
    return withGraphIf(port, 0u, kSilent, isOpened,
                       [&](CPlayGraph& g) { return unsigned(g.GetBufferValue(int(bufferType))); });
}

int PLAY_SetDelayTime(int port, int delay, int threshold)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetDelayTime.port:%d, delay:%d, threshold:%d", port, delay, threshold);
    // Both times are milliseconds. The pairs (0, 0) and (1, 1) are special settings; others go
    // through the range checks of CPlayGraph::SetPlayMethod.
    return withGraph(port, 0, kNullLine, [&](CPlayGraph& g) { return g.SetDelayTime(delay, threshold); });
}
