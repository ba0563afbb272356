// The exports that control how a port shows its pictures, take pictures out of it and write
// pictures the caller holds, and the exports kept for callers that bind them but do nothing.
#include "Common/FileImpl.h"
#include "Common/PictureFiles.h"
#include "PlayApiFrame.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>

using namespace Vidrel;
using namespace Vidrel::api;

namespace {

// Gives 1 when the port has a graph to run the lambda on. Exports that take a setting without
// acting on it use this, so that a valid port can still be told from an invalid one.
int withGraphOnly(int port, GraphStep step)
{
    return withGraph(port, 0, step, [](CPlayGraph&) { return 1; });
}

// Returns the masked name by value. Callers use c_str() on the temporary, which lives until the
// end of the log call's full expression, so that pointer must not be kept.
std::string logPath(const char* fileName) { return maskPathForLog(fileName); }

} // namespace

// ---------------------------------------------------------------------------------------------
// Display

int PLAY_SetDisplayRegion(int port, unsigned int region, PlayRectangle* source, PLAY_HWND window, int enable)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetDisplayRegion.port:%d, regionnum:%d, srcrect:%p, destwnd:%p, enable:%d", port,
             int(region), static_cast<void*>(source), window, enable);
    return withGraph(port, 0, kNullLine, [&](CPlayGraph& g) {
        // Declared outside the test so that its address stays valid through the call below.
        PlayRect rect;
        if (source)
            rect = PlayRect{source->left, source->top, source->right, source->bottom};
        // A null source is passed on as null, so the graph can tell "no rectangle given" from an
        // empty one.
        return g.SetDisplayRegion(int(region), source ? &rect : nullptr, windowHandle(window), enable);
    });
}

int PLAY_RefreshPlay(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_RefreshPlay.port:%d", port);
    return withGraph(port, 0, kNullLine, [](CPlayGraph& g) { return g.RefreshPlay(); });
}

// The region is logged but has no other effect: the whole port is refreshed, with a second trace
// line from PLAY_RefreshPlay.
int PLAY_RefreshPlayEx(int port, unsigned int region)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_RefreshPlayEx.port:%d,regionnum:%d", port, int(region));
    return PLAY_RefreshPlay(port);
}

int PLAY_VerticalSyncEnable(int port, int enable)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_VerticalSyncEnable.port:%d, enable:%d", port, enable);
    return withGraph(port, 0, kNullLine, [&](CPlayGraph& g) { return g.VerticalSyncEnable(enable); });
}

int PLAY_SetColor(int port, unsigned int region, int brightness, int contrast, int saturation, int hue)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetColor.port:%d, regionnum:%d, bri:%d, con:%d, sat:%d, hue:%d", port,
             int(region), brightness, contrast, saturation, hue);
    // The region stays behind in the log line. The four values are applied to the port's graph as
    // a whole, and PLAY_GetColor likewise reads them without a region.
    return withGraph(port, 0, kNullLine,
                     [&](CPlayGraph& g) { return g.SetColor(brightness, contrast, saturation, hue); });
}

int PLAY_GetColor(int port, unsigned int, int* brightness, int* contrast, int* saturation, int* hue)
{
    return withGraph(port, 0, kSilent,
                     [&](CPlayGraph& g) { return g.GetColor(brightness, contrast, saturation, hue); });
}

int PLAY_SetRotateAngle(int port, int rotation)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetRotateAngle.port:%d, rotatetype:%d", port, rotation);
    return withGraph(port, 0, kNullLine, [&](CPlayGraph& g) {
        // The rotation is not checked here, and the 1 that follows says that the graph was
        // reached, not that the angle was taken.
        g.SetRotateAngle(rotation);
        return 1;
    });
}

int PLAY_SetPicQuality(int port, int highQuality)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetPicQuality.port:%d, highquality:%d", port, highQuality);
    return withGraph(port, 0, kNullLine, [&](CPlayGraph& g) {
        g.SetPicQuality(highQuality);
        return 1;
    });
}

int PLAY_GetPictureQuality(int port, int* highQuality)
{
    // A null pointer is refused rather than written through.
    if (!highQuality)
        return 0;
    // The caller's variable is written inside the lambda, so it keeps its old value when the port
    // has no graph.
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) {
        *highQuality = g.GetPicQuality();
        return 1;
    });
}

int PLAY_EnableLargePicAdjustment(int port, int enable)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_EnableLargePicAdjustment.port:%d, enable:%d", port, enable);
    return withGraph(port, 0, kNullLine, [&](CPlayGraph& g) {
        g.SetLargePicMode(enable);
        return 1;
    });
}

int PLAY_GetPictureSize(int port, int* width, int* height)
{
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) { return g.GetPictureSize(width, height); });
}

int PLAY_SetEngine(int port, int decodeEngine, int renderType)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetEngine.nPort:%d, decodeType:%d, renderType:%d", port, decodeEngine,
             renderType);
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) { return g.SetEngine(decodeEngine, renderType); });
}

int PLAY_SetRenderMode(int port, int renderType)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetRenderMode.nPort:%d, nMode:%d", port, renderType);
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) { return g.SetRenderMode(renderType); });
}

int PLAY_OutsideRender(int port, int region, int x, int y, int width, unsigned int height)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_OutsideRender.nPort:%d, nRegionNum:%d, nX:%d, nY:%d, nWidth:%d, nHeight:%d",
             port, region, x, y, width, int(height));
    // The height is unsigned in the export but signed in the graph, hence the cast. The other
    // values pass through unchanged.
    return withGraph(port, 0, kSilent,
                     [&](CPlayGraph& g) { return g.OutsideRender(region, x, y, width, int(height)); });
}

// The last parameter has no name because its value is not used.
int PLAY_RenderPrivateData(int port, int enable, int)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_RenderPrivateData.nPort:%d, bTrue:%d", port, enable);
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) {
        g.RenderPrivateData(enable);
        return 1;
    });
}

int PLAY_CleanScreen(int port, float red, float green, float blue, float alpha, int region)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_CleanScreen.nPort:%d, red:%f, green:%f, blue:%f, alpha:%f, nRegionNum:%d", port,
             double(red), double(green), double(blue), double(alpha), region);
    // The colour and region go no further than the log. The answer tells whether the port has a
    // graph.
    return withGraphOnly(port, kSilent);
}

int PLAY_SetDisplayScale(int port, float scale, int region)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetDisplayScale.nPort:%d, fScale:%f, nRegionNum:%d", port, double(scale),
             region);
    // The result of the lookup is dropped: the export gives 0 for a valid port too, so callers
    // cannot use it to test a port.
    withGraphOnly(port, kSilent);
    return 0;
}

int PLAY_ViewResolutionChanged(int port, int width, int height, int region)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_ViewResolutionChanged.nPort:%d, nWidth:%d, nHeight:%d, nRegionNum:%d", port,
             width, height, region);
    // Dropped in the same way as in PLAY_SetDisplayScale. The new size is logged and not stored.
    withGraphOnly(port, kSilent);
    return 0;
}

int PLAY_SurfaceChange(int port, PLAY_HWND window)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SurfaceChange.nPort:%d, hWnd:%p", port, window);
    return withGraphOnly(port, kSilent);
}

int PLAY_SetDisplayBuf(int port, unsigned int count)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetDisplayBuf.port:%d,num:%d", port, int(count));
    // The count is logged and not kept, so it does not alter what PLAY_GetDisplayBuf reports.
    return withGraphOnly(port, kNullLine);
}

// A fixed answer: 4 for a port with a graph and 0 otherwise. After PLAY_SetDisplayBuf(port, 10) it
// is still 4.
unsigned int PLAY_GetDisplayBuf(int port) { return withGraphOnly(port, kSilent) ? 4 : 0; }

int PLAY_Scale(int port, int, int) { return withGraphOnly(port, kSilent); }

int PLAY_Translate(int port, int, int, int) { return withGraphOnly(port, kSilent); }

int PLAY_SetIdentity(int port, int) { return withGraphOnly(port, kSilent); }

// Gives 0.0 for valid and invalid ports alike, and the two translation getters below share that
// answer.
float PLAY_GetScale(int port, int)
{
    withGraphOnly(port, kSilent);
    return 0.0f;
}

float PLAY_GetTranslateX(int port, int a) { return PLAY_GetScale(port, a); }

float PLAY_GetTranslateY(int port, int a) { return PLAY_GetScale(port, a); }

// ---------------------------------------------------------------------------------------------
// Pictures

int PLAY_CatchPic(int port, const char* fileName)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_CatchPic.port:%d, sFileName:%s", port, logPath(fileName).c_str());
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) { return g.CatchPic(fileName); });
}

int PLAY_CatchPicEx(int port, const char* fileName, int format)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_CatchPicEx.port:%d, sFileName:%s, ePicfomat:%d", port,
             logPath(fileName).c_str(), format);
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) { return g.CatchPicEx(fileName, format); });
}

int PLAY_CatchResizePic(int port, const char* fileName, int width, int height, int format)
{
    PLAY_LOG(PLAY_LOG_TRACE,
             "Enter PLAY_CatchResizePic.port:%d, sFileName:%s, lTargetWidth:%d, lTargetHeight:%d, ePicfomat:%d", port,
             logPath(fileName).c_str(), width, height, format);
    return withGraph(port, 0, kSilent,
                     [&](CPlayGraph& g) { return g.CatchResizePic(fileName, width, height, format); });
}

int PLAY_GetPicBMP(int port, unsigned char* buffer, unsigned int size, unsigned int* written)
{
    // The three zeros stand for width, height and bitmap type, which this shorter form does not
    // let the caller choose.
    return PLAY_GetPicBMPEx(port, buffer, size, written, 0, 0, 0);
}

int PLAY_GetPicBMPEx(int port, unsigned char* buffer, unsigned int size, unsigned int* written, int width, int height,
                     int bmpType)
{
    // Buffer, size and the written pointer are passed on unchecked, and the result is the graph's
    // own. The JPEG and TIFF exports below work the same way.
    return withGraph(port, 0, kSilent,
                     [&](CPlayGraph& g) { return g.GetPicBMP(buffer, size, written, width, height, bmpType); });
}

int PLAY_GetPicJPEG(int port, unsigned char* buffer, unsigned int size, unsigned int* written, int quality)
{
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) { return g.GetPicJPEG(buffer, size, written, quality); });
}

int PLAY_GetPicTIFF(int port, unsigned char* buffer, unsigned int size, unsigned int* written)
{
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) { return g.GetPicTIFF(buffer, size, written); });
}

int PLAY_GetLastYUVFrame(int port, PlayFrameData* frame)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_GetLastYUVFrame.nPort:%d", port);
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) { return g.GetLastYUVFrame(frame); });
}

// ---------------------------------------------------------------------------------------------
// The picture of a file at a calendar second

namespace {

// Each wait is bounded: a file whose index never completes, or that ends without a picture of
// the wanted second, gives 0 instead of keeping the caller for ever.
const auto kIndexWait = std::chrono::seconds(60);
// This wait follows the one for the index, so one call can spend about 120 seconds in the two
// waits together.
const auto kPictureWait = std::chrono::seconds(60);

// Fetches one picture through a graph of its own. The calling thread opens the file, then sleeps
// while the graph's callbacks report first the finished index and later the decoded frames or the
// end of the file. The flags shared between the threads are guarded by m_lock. m_delivered is not
// reset, so an object serves one request.
class CTakePicture
{
public:
    enum
    {
        // The number given to the private graph, and the port number that the caller's callback
        // receives.
        kPort = 600
    };

    int GetTimePicture(const char* fileName, PlayPictureTime* time, PlayDecCallBack callback, void* user)
    {
        // The callback may be null and is not tested here; onDecoded checks it before calling.
        if (!fileName || !time)
            return 0;
        CCallBackManager& cb = m_graph.GetCallBackManager();
        // Set before OpenFile, so an index that completes during opening is not missed. The signal
        // stays in m_signalled, and a wait that starts later returns at once.
        cb.m_fileRefEx.Set(&CTakePicture::onIndexed, this);
        if (m_graph.OpenFile(fileName) != 1)
            return 0;
        // The seek below goes by calendar time, so it has to wait for the index.
        if (!waitFor(kIndexWait))
        {
            m_graph.CloseFile();
            return 0;
        }

        // Copied out now because *time is overwritten below. This record keeps the caller's form,
        // with months from 1 and full years.
        const PlayTimeRecord wanted = {time->year, time->month, time->day, time->hour, time->minute, time->second};
        std::tm tm = {};
        tm.tm_sec = time->second;
        tm.tm_min = time->minute;
        tm.tm_hour = time->hour;
        tm.tm_mday = time->day;
        // std::tm counts months from 0 and years from 1900: March 2024 becomes month 2 and year
        // 124.
        tm.tm_mon = time->month - 1;
        tm.tm_year = time->year - 1900;
        // A negative value lets mktime work out whether daylight saving time applies on that date.
        tm.tm_isdst = -1;
        // mktime also brings out-of-range fields into range and fills in the week day and the day
        // of the year. The caller's structure then receives these tm values, so 2024 comes back as
        // 124 and March as 2. It must be filled afresh before it is used for another request.
        const time_t seconds = std::mktime(&tm);
        *time = PlayPictureTime{tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon,
                                tm.tm_year, tm.tm_wday, tm.tm_yday, tm.tm_isdst};
        // The wanted second, the callback and its user pointer are stored before onDecoded is set,
        // since it reads all three.
        m_seconds = int64_t(seconds);
        m_callback = callback;
        m_user = user;

        // Here success is 0, whereas OpenFile and Play report it as 1.
        if (m_graph.SeekByAbsTime(&wanted) != 0)
        {
            m_graph.CloseFile();
            return 0;
        }
        {
            std::lock_guard<std::mutex> g(m_lock);
            // Clears a signal left over from indexing, which would end the picture wait at once.
            // It must come before the two callbacks below are set, or it could wipe out a real
            // one.
            m_signalled = false;
        }
        cb.m_decode.Set(&CTakePicture::onDecoded, this);
        cb.m_fileEnd.Set(&CTakePicture::onEnd, this);
        // Played with 0 for the window. The picture reaches the caller through the decode
        // callback.
        if (m_graph.Play(0) != 1)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "play method start failed.");
            m_graph.CloseFile();
            return 0;
        }
        // The result is not needed: a picture, the end of the file and the time limit all continue
        // here, and m_delivered tells them apart.
        waitFor(kPictureWait);
        // Both callbacks carry a pointer to this object, so they are detached before the graph is
        // stopped and closed.
        cb.m_decode.Set(nullptr, nullptr);
        cb.m_fileEnd.Set(nullptr, nullptr);
        m_graph.Stop();
        m_graph.CloseFile();
        std::lock_guard<std::mutex> g(m_lock);
        // 1 means that a frame of the wanted second turned up, whether or not the caller supplied
        // a callback.
        return m_delivered ? 1 : 0;
    }

private:
    bool waitFor(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> g(m_lock);
        // The predicate covers both a signal that came before the wait and a wake-up without a
        // signal. The result is false when the limit passes with the flag still unset.
        const bool done = m_event.wait_for(g, limit, [this] { return m_signalled; });
        // Each wait uses up the signal, so the flag can serve for the index first and for the
        // picture afterwards.
        m_signalled = false;
        return done;
    }

    void signal()
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Changed under the lock that the waiter holds while it tests the flag, so a signal cannot
        // slip in between its test and its sleep.
        m_signalled = true;
        m_event.notify_all();
    }

    static void onIndexed(int, int, void* user) { static_cast<CTakePicture*>(user)->signal(); }
    // Ends the picture wait early when the file runs out. m_delivered is then still false unless a
    // match came first, and the request gives 0.
    static void onEnd(int, void* user) { static_cast<CTakePicture*>(user)->signal(); }

    // The picture is matched by the calendar second the frame was recorded at: the frame's time
    // stamp counts from the stream's start and never equals a calendar time.
    static void onDecoded(int, PlayFrameData* data, PlayFrameInfoEx* info, void* user)
    {
        CTakePicture* self = static_cast<CTakePicture*>(user);
        // Frames whose kind is not 0 are passed over before their time is looked at.
        if (!data || !info || info->kind != 0)
            return;
        const int64_t at = int64_t(makeTime(info->year, info->month, info->day, info->hour, info->minute, info->second));
        {
            std::lock_guard<std::mutex> g(self->m_lock);
            // Many frames share one calendar second: at 25 frames a second, 25 of them have the
            // same value of at. Testing and setting the flag under one lock lets just the first
            // through.
            if (self->m_delivered || at != self->m_seconds)
                return;
            self->m_delivered = true;
        }
        // The lock is released by now. The caller's callback thus runs without it, and signal()
        // below can take it; locking this mutex twice on one thread would not work.
        DecodedPicture picture = {};
        for (int p = 0; p < 3; ++p)
        {
            // Pointers are copied, not pixels, so the planes in data must stay valid until Convert
            // has finished.
            picture.planes[p] = data->planes[p];
            picture.strides[p] = data->pitches[p];
            picture.widths[p] = data->widths[p];
            picture.heights[p] = data->heights[p];
        }
        CYuvConvert yuv;
        if (self->m_callback && yuv.Convert(&picture))
        {
            // Width and height are those of the converted picture, while the stamp and the frame
            // rate come from the decoded frame.
            PlayFrameInfo fi = {yuv.GetWidth(), yuv.GetHeight(), info->stamp, 3, info->frameRate};
            // The pixels belong to the local converter and are gone once this function returns. A
            // callback that wants to keep them must copy them.
            self->m_callback(kPort, const_cast<unsigned char*>(yuv.GetBuffer()), int(yuv.GetSize()), &fi,
                             self->m_user, 0);
        }
        // Comes last, so GetTimePicture does not stop and close the graph while the caller's
        // callback is still running. It is also reached when the conversion fails, which spares
        // the caller the full wait.
        self->signal();
    }

    // Built directly with its own number, not obtained through withGraph as in the other exports.
    CPlayGraph m_graph{kPort};
    std::mutex m_lock;
    std::condition_variable m_event;
    // Remembers a signal until a wait takes it. Read and written under m_lock.
    bool m_signalled = false;
    bool m_delivered = false;
    // The wanted time in seconds, compared for equality with makeTime of each frame's recording
    // time, so both have to count seconds in the same way.
    int64_t m_seconds = -1;
    PlayDecCallBack m_callback = nullptr;
    void* m_user = nullptr;
};

} // namespace

int PLAY_GetTimePicture(const char* fileName, PlayPictureTime* time, PlayDecCallBack callback, void* user)
{
    // When there is no memory for the object, the result is a null pointer and the export gives 0
    // instead of throwing at its caller.
    std::unique_ptr<CTakePicture> take(new (std::nothrow) CTakePicture);
    return take ? take->GetTimePicture(fileName, time, callback, user) : 0;
}

// ---------------------------------------------------------------------------------------------
// Pictures the caller holds

int PLAY_ConvertToJpegFile(unsigned char* yuv, int width, int height, int yuvType, int quality, const char* fileName)
{
    PLAY_LOG(PLAY_LOG_TRACE,
             "Enter PLAY_ConvertToJpegFile.pYUVBuf:%p, nWidth:%d, nHeight:%d, YUVtype:%d, quality:%d, sFileName:%s",
             static_cast<void*>(yuv), width, height, yuvType, quality, logPath(fileName).c_str());
    // Positive sizes are needed for the size sum below: a negative int turned into size_t would
    // become a huge number.
    if (!yuv || width <= 0 || height <= 0)
        return 0;
    // One full plane and two planes of half the width and height, with halves rounded up for odd
    // sizes. A 5 by 3 picture takes 15 + 2 * 3 * 2 = 27 bytes. The factors are widened first so
    // that the products are not computed in int.
    const size_t size = size_t(width) * size_t(height) + 2 * size_t((width + 1) / 2) * size_t((height + 1) / 2);
    // The buffer must hold that many bytes. The YUV type is logged but does not change how the
    // buffer is read.
    return writeJpegFile(PlanarPicture{yuv, size, width, height}, fileName, quality);
}

int PLAY_ConvertToBmpFileEx(unsigned char* buffer, int size, int width, int height, int type, const char* fileName,
                            int bmpType)
{
    PLAY_LOG(PLAY_LOG_TRACE,
             "Enter PLAY_ConvertToBmpFileEx.pBuf:%p, nSize:%d, nWidth:%d, nHeight:%d, nType:%d, sFileName:%s, "
             "nBmpType:%d",
             static_cast<void*>(buffer), size, width, height, type, logPath(fileName).c_str(), bmpType);
    if (!buffer || width <= 0 || height <= 0)
        return 0;
    // The length comes from the dimensions, not from the size argument, which is just logged. At
    // 1920 by 1080 the buffer must hold 2073600 + 2 * 960 * 540 = 3110400 bytes.
    const size_t packed = size_t(width) * size_t(height) + 2 * size_t((width + 1) / 2) * size_t((height + 1) / 2);
    // Type 1 writes 24 bits per pixel; all other values write 32.
    return writeBmpFile(PlanarPicture{buffer, packed, width, height}, fileName, bmpType == 1 ? 24 : 32);
}

int PLAY_ConvertToBmpFile(unsigned char* buffer, int size, int width, int height, int type, const char* fileName)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_ConvertToBmpFile.pBuf:%p, nSize:%d, nWidth:%d, nHeight:%d, nType:%d, sFileName:%s",
             static_cast<void*>(buffer), size, width, height, type, logPath(fileName).c_str());
    if (!buffer || width <= 0 || height <= 0)
        return 0;
    const size_t packed = size_t(width) * size_t(height) + 2 * size_t((width + 1) / 2) * size_t((height + 1) / 2);
    // Fixed at 24 bits, the same file as PLAY_ConvertToBmpFileEx writes for bitmap type 1.
    return writeBmpFile(PlanarPicture{buffer, packed, width, height}, fileName, 24);
}

// ---------------------------------------------------------------------------------------------
// Exports that do nothing

void PLAY_ReleaseDDrawDevice(void) {}
int PLAY_GetFileHeadLength(void) { return 0; }
int PLAY_InitDDrawDevice(void) { return 0; }
int PLAY_GetDDrawDeviceTotalNums(void) { return 0; }
// This export and PLAY_RealeseDDraw answer 1 although they do no work, so callers that treat 0 as
// a failed set-up can carry on.
int PLAY_InitDDraw(PLAY_HWND) { return 1; }
int PLAY_RealeseDDraw(void) { return 1; }
int PLAY_GetCaps(void)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_GetCaps(no available).");
    return 0;
}
// Gives 0 after a failed call as well. The failing export's own return value and the log are the
// places to look.
int PLAY_GetLastError(int) { return 0; }
int PLAY_GetOverlayMode(int) { return 0; }
int PLAY_GetColorKey(int) { return 0; }
int PLAY_GetCapsEx(int) { return 0; }
int PLAY_GetDisplayType(int) { return 0; }
int PLAY_SetVideoPerTimer(int) { return 0; }
int PLAY_GetVideoPerTimer(int) { return 0; }
int PLAY_StartDeNoise(int) { return 0; }
int PLAY_StopDeNoise(int) { return 0; }
int PLAY_CloseYuvRender(int) { return 0; }
int PLAY_SetDDrawDevice(int, int) { return 0; }
int PLAY_ThrowBFrameNum(int, int) { return 0; }
int PLAY_SetDisplayType(int, int) { return 0; }
int PLAY_SetMDThreShold(int, int) { return 0; }
int PLAY_SetDeNoiseParams(int, int) { return 0; }
int PLAY_EnableRecitfy(int, int) { return 0; }
int PLAY_SetOverlayMode(int, int, int) { return 0; }
int PLAY_SetDDrawDeviceEx(int, int, int) { return 0; }
int PLAY_SetTimerType(int, int, int) { return 0; }
// The pointer is not written through, so the caller's variable keeps its value.
int PLAY_GetTimerType(int, int*, int) { return 0; }
// The callback is neither stored nor called.
int PLAY_OpenYuvRender(int, PLAY_HWND, void (*)(int, void*)) { return 0; }
int PLAY_GetMDPosition(int, int, int, int) { return 0; }
int PLAY_SetMDRange(int, int, int, int, int) { return 0; }
int PLAY_FisheyeGetPosition(int, int, int, int, int) { return 0; }
int PLAY_GetDDrawDeviceInfo(int, int, int, int, int, int) { return 0; }
int PLAY_CutFileSegment(int, int, int, int, int, int) { return 0; }
int PLAY_SetFisheyeParams(int, int, int, int, int, int) { return 0; }
// Nothing is drawn and the three plane pointers are not read, so the caller's buffers are free as
// soon as it returns.
int PLAY_RenderYuv(int, unsigned char*, unsigned char*, unsigned char*, int, int) { return 0; }
int PLAY_OldFisheyeEptzUpdate(int, int, int, int, int, int, int, int, int, int) { return 0; }
