/*
 * Wraps several codec libraries, loaded at run time, behind one decoder interface. Each Open first
 * has its library bound into a process-wide table of function pointers, and the decoder's other
 * methods call through that table with an instance handle of their own. Decoding takes the
 * compressed bytes and a reference frame buffer and fills in a picture; some libraries are given
 * that buffer, while for SVAC, H.26L and FFmpeg the code here copies the planes into it. Some
 * decoders open their instance only with the first frame, because they need data from it or a work
 * area. Close can be called repeatedly and is also run by the destructors.
 */
#include "VideoDecode/VideoDecoders.h"

#include "Common/PlayCommon.h"
#include "Common/SFSystem.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>

namespace Vidrel {
namespace Media {

namespace {

// ---------------------------------------------------------------------------------------------
// Library binding: each library is loaded once per process on first need and its functions
// bound into process-wide entry points. A library missing a required function stays loaded and
// is bound again at the next open, unless its failure is to be remembered.

struct Symbol
{
    const char* name;
    // Address of the typed function pointer that Load fills in.
    void** slot;
    // A missing optional function leaves its slot null without failing the load, so its callers
    // must test the slot before use.
    bool required;
};

// Once m_bound is set the slots no longer change, and the handle is never closed, so decoders can
// call through them without taking m_lock.
class LibraryBinding
{
public:
    LibraryBinding(const char* file, std::initializer_list<Symbol> symbols, bool rememberFailure,
                   std::function<void()> init = nullptr)
        : m_file(file), m_symbols(symbols), m_rememberFailure(rememberFailure), m_init(std::move(init))
    {
    }

    bool Load()
    {
        // Held over the whole load, the init call included, so that two decoders opening at the
        // same time bind and initialise the library once.
        std::lock_guard<std::mutex> g(m_lock);
        if (m_bound)
            return true;
        if (m_failed)
            return false;
        // A handle from an earlier attempt that lacked a function is used again; only a library
        // that did not load is looked for anew.
        if (!m_handle)
            m_handle = loadLibraryFromModuleDir(m_file);
        bool ok = m_handle != nullptr;
        // Every slot is written on every attempt, with null when there is no handle, so no pointer
        // from an earlier attempt is left behind.
        for (const Symbol& s : m_symbols)
        {
            *s.slot = m_handle ? ::dlsym(m_handle, s.name) : nullptr;
            if (!*s.slot && s.required)
                ok = false;
        }
        if (!ok)
        {
            // With rememberFailure set, later calls return false at the m_failed test and do not
            // touch the disk again. Without it, the next open makes a full new attempt.
            m_failed = m_rememberFailure;
            return false;
        }
        // Runs once, after the required functions are bound and before a decoder can open, so it
        // may call through the slots.
        if (m_init)
            m_init();
        m_bound = true;
        return true;
    }

private:
    const char* m_file;
    std::vector<Symbol> m_symbols;
    bool m_rememberFailure;
    std::function<void()> m_init;
    std::mutex m_lock;
    void* m_handle = nullptr;
    bool m_bound = false;
    bool m_failed = false;
};

// Taking the slot by its own type lets the callers keep typed function pointers, while Load can
// treat all of them as void pointers, the form in which dlsym returns them.
template <typename F>
Symbol required(const char* name, F*& slot)
{
    return Symbol{name, reinterpret_cast<void**>(&slot), true};
}
template <typename F>
Symbol optional(const char* name, F*& slot)
{
    return Symbol{name, reinterpret_cast<void**>(&slot), false};
}

// The types come from the library's header through decltype, so a changed declaration there shows
// up at compile time in the calls below.
struct
{
    decltype(&::H264_Dec_Init) Init;
    decltype(&::H264_Dec_Open) Open;
    decltype(&::H264_Dec_Decode) Decode;
    decltype(&::H264_Dec_Close) Close;
} g_h264;
// The slots are captured by address, so the table has to be an object that lives as long as the
// binding; both are globals here.
LibraryBinding g_h264Library(VDEC_LIB_H264,
                             {required("H264_Dec_Init", g_h264.Init), required("H264_Dec_Open", g_h264.Open),
                              required("H264_Dec_Decode", g_h264.Decode), required("H264_Dec_Close", g_h264.Close)},
                             false, [] { g_h264.Init(13); });

struct
{
    decltype(&::Hevc_Dec_Init) Init;
    decltype(&::Hevc_Dec_Open) Open;
    decltype(&::Hevc_Dec_Decode) Decode;
    decltype(&::Hevc_Dec_Close) Close;
} g_h265;
// Init is optional for this library, hence the null test in the lambda. A failed load is
// remembered, so H.265 stays unavailable for the rest of the process.
LibraryBinding g_h265Library(VDEC_LIB_H265,
                             {optional("Hevc_Dec_Init", g_h265.Init), required("Hevc_Dec_Open", g_h265.Open),
                              required("Hevc_Dec_Decode", g_h265.Decode), required("Hevc_Dec_Close", g_h265.Close)},
                             true, [] {
                                 if (g_h265.Init)
                                     g_h265.Init();
                             });

struct
{
    decltype(&::MJPEG_Dec_Init) Init;
    decltype(&::MJPEG_Dec_Open) Open;
    decltype(&::MJPEG_Dec_Decode) Decode;
    decltype(&::MJPEG_Dec_Close) Close;
} g_mjpeg;
LibraryBinding g_mjpegLibrary(VDEC_LIB_MJPEG,
                              {required("MJPEG_Dec_Init", g_mjpeg.Init), required("MJPEG_Dec_Open", g_mjpeg.Open),
                               required("MJPEG_Dec_Decode", g_mjpeg.Decode), required("MJPEG_Dec_Close", g_mjpeg.Close)},
                              false, [] { g_mjpeg.Init(0); });

struct
{
    decltype(&::MP4_Dec_Init) Init;
    decltype(&::MP4_Dec_Open) Open;
    decltype(&::MP4_Dec_Decode) Decode;
    decltype(&::MP4_Dec_Close) Close;
} g_mpeg4;
LibraryBinding g_mpeg4Library(VDEC_LIB_MPEG4,
                              {required("MP4_Dec_Init", g_mpeg4.Init), required("MP4_Dec_Open", g_mpeg4.Open),
                               required("MP4_Dec_Decode", g_mpeg4.Decode), required("MP4_Dec_Close", g_mpeg4.Close)},
                              false, [] { g_mpeg4.Init(0); });

struct
{
    decltype(&::QZ_SVAC_Dec_GetCPUCaps) GetCPUCaps;
    decltype(&::QZ_SVAC_Dec_Init) Init;
    decltype(&::QZ_SVAC_Dec_DeInit) DeInit;
    decltype(&::QZ_SVAC_Dec_Open) Open;
    decltype(&::QZ_SVAC_Dec_Close) Close;
    decltype(&::QZ_SVAC_Dec_Decode) Decode;
    decltype(&::QZ_SVAC_Get_LastFrame) GetLastFrame;
    decltype(&::QZ_SVAC_Dec_GetVersion) GetVersion;
    decltype(&::QZ_SVAC_Set_Key) SetKey;
} g_svac;
// SetKey and GetVersion may be missing from the library; CQZSvacDecode::SetKey then answers -1.
// Init is given what GetCPUCaps returns, so both must be bound before the lambda runs.
LibraryBinding g_svacLibrary(VDEC_LIB_SVAC,
                             {required("QZ_SVAC_Dec_GetCPUCaps", g_svac.GetCPUCaps), required("QZ_SVAC_Dec_Init", g_svac.Init),
                              required("QZ_SVAC_Dec_DeInit", g_svac.DeInit), required("QZ_SVAC_Dec_Open", g_svac.Open),
                              required("QZ_SVAC_Dec_Close", g_svac.Close), required("QZ_SVAC_Dec_Decode", g_svac.Decode),
                              required("QZ_SVAC_Get_LastFrame", g_svac.GetLastFrame),
                              optional("QZ_SVAC_Dec_GetVersion", g_svac.GetVersion),
                              optional("QZ_SVAC_Set_Key", g_svac.SetKey)},
                             false, [] { g_svac.Init(g_svac.GetCPUCaps()); });

struct
{
    decltype(&::H26L_Dec_Open) Open;
    decltype(&::H26L_Dec_Start) Start;
    decltype(&::H26L_Dec_Close) Close;
} g_h26l;
LibraryBinding g_h26lLibrary(VDEC_LIB_H26L,
                             {required("H26L_Dec_Open", g_h26l.Open), required("H26L_Dec_Start", g_h26l.Start),
                              required("H26L_Dec_Close", g_h26l.Close)},
                             false);

struct
{
    decltype(&::MSDK_Dec_Init) Init;
    decltype(&::MSDK_Dec_Open) Open;
    decltype(&::MSDK_Dec_Decode) Decode;
    decltype(&::MSDK_Dec_Close) Close;
} g_msdk;
LibraryBinding g_msdkLibrary(VDEC_LIB_MSDK,
                             {required(MSDK_DEC_INIT_NAME, g_msdk.Init), required(MSDK_DEC_OPEN_NAME, g_msdk.Open),
                              required(MSDK_DEC_DECODE_NAME, g_msdk.Decode), required(MSDK_DEC_CLOSE_NAME, g_msdk.Close)},
                             false);

HardwareDecoderLibrary g_hw;
// The hardware module loads its library once; the outcome is kept.
LibraryBinding g_hwLibrary(VDEC_LIB_HWDEC,
                           {required("HWDEC_TestOpenCL", g_hw.TestOpenCL), required("HWDEC_Create", g_hw.Create),
                            required("HWDEC_Destroy", g_hw.Destroy), required("HWDEC_Refresh", g_hw.Refresh),
                            required("HWDEC_DecodeFrame", g_hw.DecodeFrame)},
                           true);

// Both sides must reach the limit: against 3840 x 2160, a picture of 3840 x 2160 is large, while
// an upright one of 2160 x 3840 is not, as its width falls short.
bool isLarge(const VideoOpenParams* p, int width, int height) { return p->width >= width && p->height >= height; }

// Threads for a large picture: the processors, at most 16 and then at most the decoder's limit.
int largePictureThreads(int limit) { return std::min(limitToProcessorCount(16), limit); }

// Closes a library instance when there is one; 1.
template <typename Close>
int closeInstance(void*& instance, Close close)
{
    // The handle is passed by reference and set to null, so a second Close, such as the
    // destructor's after an explicit one, does nothing.
    if (instance && close)
        close(instance);
    instance = nullptr;
    return 1;
}

// The hardware decoder's picture record into the engine's.
void pictureFromOutput(const HWDEC_FRAME_OUTPUT& out, DecodedPicture* picture)
{
    picture->isUseful = int32_t(out.flag);
    for (int p = 0; p < 3; ++p)
    {
        picture->planes[p] = out.planes[p];
        picture->widths[p] = int32_t(out.widths[p]);
        picture->heights[p] = int32_t(out.heights[p]);
        picture->strides[p] = int32_t(out.strides[p]);
    }
    picture->index = int32_t(out.index);
}

// An index of -1 matches no buffer, where the 0 left by memset could be taken for the first one.
void clearPicture(DecodedPicture* picture)
{
    std::memset(picture, 0, sizeof *picture);
    picture->index = -1;
}

} // namespace

// Gives null when the library could not be bound. The table is shared by the whole process, so
// callers must not free it.
const HardwareDecoderLibrary* hardwareDecoderLibrary() { return g_hwLibrary.Load() ? &g_hw : nullptr; }

// ---------------------------------------------------------------------------------------------
// H.264

H264VideoDecoder::H264VideoDecoder() : m_hDecoder(nullptr), m_nThreadNum(0), m_nStrategy(0) {}

H264VideoDecoder::~H264VideoDecoder() { Close(); }

int H264VideoDecoder::SetThreadNum(int count)
{
    if (count < 0)
        return -1;
    // Larger requests are cut to 8 without an error: 12 becomes 8. A count of 0 is kept and means
    // that Open chooses.
    m_nThreadNum = std::min(count, 8);
    return 1;
}

int H264VideoDecoder::SetStrategy(int value)
{
    m_nStrategy = value;
    return 1;
}

int H264VideoDecoder::Open(const VideoOpenParams* params)
{
    if (!params)
        return -1;
    if (!g_h264Library.Load())
    {
        PLAY_LOG(PLAY_LOG_ERROR, "load h264 dll failed.");
        return -1;
    }
    // Only an unset count is chosen here. With 0 requested, a 3840 x 2160 picture on a machine
    // with 16 processors gets 8 threads, and a 1920 x 1080 one gets 1 from the next test. The
    // choice is stored in m_nThreadNum, so opening the same object again keeps it.
    if (isLarge(params, 3840, 2160) && m_nThreadNum == 0)
        m_nThreadNum = largePictureThreads(8);
    if (m_nThreadNum == 0)
        m_nThreadNum = 1;
    // The library reads this record by position: the thread count comes first and the strategy
    // third.
    const int32_t record[6] = {m_nThreadNum, 1, m_nStrategy, 0, 0, 0};
    PLAY_LOG(PLAY_LOG_INFO, "h264 open thread num:%d, strategy:%d", int(m_nThreadNum), int(m_nStrategy));
    m_hDecoder = g_h264.Open(record);
    return m_hDecoder ? 1 : -1;
}

int H264VideoDecoder::Decode(DEC_INPUT_PARAM* input, DecodedPicture* picture)
{
    if (!m_hDecoder || !input || !picture)
        return -1;
    int r = g_h264.Decode(m_hDecoder, input, picture);
    // If 40 of 1000 bytes were used and no picture came out, the second call gets the remaining
    // 960. The caller's input is moved forward as well, and the answer is that of the second call
    // alone. A body used up completely is not tried again.
    if (r > 0 && r < input->length && !picture->isUseful)
    {
        // Part of the body was used without a picture: the rest once more.
        input->data += r;
        input->length -= r;
        r = g_h264.Decode(m_hDecoder, input, picture);
    }
    return r;
}

int H264VideoDecoder::GetLastFrame(DecodedPicture* picture, int)
{
    if (!m_hDecoder || !picture)
        return -1;
    // A zeroed input with an empty reference frame calls the decoder without new data, so that it
    // can hand out a picture it still holds. The frame is a local, and its address is valid for
    // this call only.
    RefFrameEntry none;
    std::memset(&none, 0, sizeof none);
    DEC_INPUT_PARAM input;
    std::memset(&input, 0, sizeof input);
    input.refFrame = &none;
    const int r = g_h264.Decode(m_hDecoder, &input, picture);
    return picture->isUseful ? r : -1;
}

int H264VideoDecoder::Close() { return closeInstance(m_hDecoder, g_h264.Close); }

// ---------------------------------------------------------------------------------------------
// H.265

H265VideoDecoder::H265VideoDecoder() : m_hDecoder(nullptr), m_nThreadNum(0) {}

H265VideoDecoder::~H265VideoDecoder() { Close(); }

int H265VideoDecoder::SetThreadNum(int count)
{
    if (count < 0)
        return -1;
    // The limit is 4 here, against 8 for H.264, and Open passes the same 4 to largePictureThreads.
    m_nThreadNum = std::min(count, 4);
    return 1;
}

int H265VideoDecoder::Open(const VideoOpenParams* params)
{
    if (!params)
        return -1;
    if (!g_h265Library.Load())
    {
        PLAY_LOG(PLAY_LOG_ERROR, "load h265 dll failed.");
        return -1;
    }
    // The same choice as for H.264, but already from 2560 x 1440 on. With 0 requested and 16
    // processors that gives 4 threads, and a smaller picture gets 1.
    if (isLarge(params, 2560, 1440) && m_nThreadNum == 0)
        m_nThreadNum = largePictureThreads(4);
    if (m_nThreadNum == 0)
        m_nThreadNum = 1;
    const int32_t record[5] = {m_nThreadNum, 1, 0, 7, 0};
    PLAY_LOG(PLAY_LOG_INFO, "h265 open thread num:%d", int(m_nThreadNum));
    m_hDecoder = g_h265.Open(record);
    return m_hDecoder ? 1 : -1;
}

int H265VideoDecoder::Decode(DEC_INPUT_PARAM* input, DecodedPicture* picture)
{
    if (!m_hDecoder || !input || !picture)
        return -1;
    // The library takes a record of its own with just the buffer, the data and the length; the
    // other fields of the input are not passed on.
    HEVC_DEC_INPUT in{input->refFrame, input->data, input->length};
    return g_h265.Decode(m_hDecoder, &in, picture);
}

int H265VideoDecoder::GetLastFrame(DecodedPicture* picture, int)
{
    if (!m_hDecoder || !picture)
        return -1;
    // No buffer, no data and a length of 0 ask for a held picture. An answer of 0 from this method
    // therefore means that nothing was left, and -1 that the call failed.
    HEVC_DEC_INPUT in{nullptr, nullptr, 0};
    const int r = g_h265.Decode(m_hDecoder, &in, picture);
    if (r < 0)
        return -1;
    // Above 0 only with a picture: the engine takes held pictures while the answer is positive.
    return picture->isUseful ? 1 : 0;
}

int H265VideoDecoder::Close() { return closeInstance(m_hDecoder, g_h265.Close); }

// ---------------------------------------------------------------------------------------------
// MJPEG and MPEG-4

MjpegDecode::MjpegDecode() : m_hDecoder(nullptr) {}

MjpegDecode::~MjpegDecode() { Close(); }

int MjpegDecode::Open(const VideoOpenParams* params)
{
    if (!params || !g_mjpegLibrary.Load())
        return -1;
    // The size is fixed at 4096 x 4096 rather than taken from params; the encode type is the one
    // value that is passed through.
    const int32_t open[3] = {4096, 4096, params->encodeType};
    m_hDecoder = g_mjpeg.Open(open);
    return m_hDecoder ? 1 : -1;
}

int MjpegDecode::Decode(DEC_INPUT_PARAM* input, DecodedPicture* picture)
{
    if (!m_hDecoder || !input || !picture || !input->refFrame)
        return -1;
    // Set before the call because CVideoDecode::Decode drops a picture whose index is not that of
    // the input's buffer.
    picture->index = input->refFrame->index;
    return g_mjpeg.Decode(m_hDecoder, input, picture);
}

int MjpegDecode::Close() { return closeInstance(m_hDecoder, g_mjpeg.Close); }

Mpeg4Decoder::Mpeg4Decoder() : m_hDecoder(nullptr) {}

Mpeg4Decoder::~Mpeg4Decoder() { Close(); }

int Mpeg4Decoder::Open(const VideoOpenParams* params)
{
    if (!params || !g_mpeg4Library.Load())
        return -1;
    // Opened at the size in params, so a stream that changes size needs a new decoder;
    // CVideoDecode::SetResolution closes the old one for that.
    const int32_t open[3] = {params->width, params->height, params->encodeType};
    m_hDecoder = g_mpeg4.Open(open);
    return m_hDecoder ? 1 : -1;
}

int Mpeg4Decoder::Decode(DEC_INPUT_PARAM* input, DecodedPicture* picture)
{
    if (!m_hDecoder || !input || !picture)
        return -1;
    return g_mpeg4.Decode(m_hDecoder, input, picture);
}

int Mpeg4Decoder::Close() { return closeInstance(m_hDecoder, g_mpeg4.Close); }

// ---------------------------------------------------------------------------------------------
// SVAC

CQZSvacDecode::CQZSvacDecode() : m_pDecode(nullptr) {}

CQZSvacDecode::~CQZSvacDecode() { Close(); }

int CQZSvacDecode::Open(const VideoOpenParams* params)
{
    if (!params)
        return -1;
    if (!g_svacLibrary.Load())
    {
        PLAY_LOG(PLAY_LOG_ERROR, "LoadQZSVACLibrary error!");
        return -1;
    }
    if (!g_svac.Open)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "s_fQZSvacDecOpen is null!");
        return -1;
    }
    const int32_t open[3] = {4096, 4096, params->encodeType};
    m_pDecode = g_svac.Open(open);
    if (!m_pDecode)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "m_pDecode is null while open success!");
        return -1;
    }
    return 1;
}

// Decodes into the library's own planes, checks them against the reference buffer, then copies
// them there packed. Side data is looked at afterwards, even when no picture came out.
int CQZSvacDecode::DecodeEx(DEC_INPUT_PARAM* input, DecodedPicture* picture, VideoDecodeInfo* info)
{
    if (!g_svac.Decode)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "decoder inavailable!");
        return -1;
    }
    if (!input || !picture || !m_pDecode || !input->refFrame)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "invaild param!");
        return -1;
    }
    // Unlike the other paths, this one passes on input->reserved, so callers have to fill that
    // field in.
    const SVAC_DEC_INPUT in{input->data, input->length, 3, input->reserved};
    SVAC_PICTURE out;
    std::memset(&out, 0, sizeof out);
    uint8_t side[kSvacSideDataSize];
    std::memset(side, 0, sizeof side);
    const int r = g_svac.Decode(m_pDecode, &in, &out, side);
    // At 0 there is nothing to copy and the caller's picture stays as it was. Otherwise the record
    // must hold a usable picture: out was zeroed before the call, so one the library left unfilled
    // has a width of 0 and is refused below.
    if (r != 0)
    {
        RefFrameEntry* ref = input->refFrame;
        const int32_t widths[3] = {out.width, out.width / 2, out.width / 2};
        const int32_t heights[3] = {out.height, out.height / 2, out.height / 2};
        // All three planes are checked before the first byte is copied, so a refusal leaves the
        // buffer unchanged. The products are made in 64 bits to keep large sizes from overflowing.
        for (int p = 0; p < 3; ++p)
        {
            // Lines are packed at the plane's width; the buffer must hold them all.
            if (widths[p] <= 0 || heights[p] <= 0 || !out.planes[p] || !ref->planes[p] ||
                int64_t(widths[p]) * heights[p] > int64_t(ref->widths[p]) * ref->heights[p])
            {
                PLAY_LOG(PLAY_LOG_ERROR, "invaild param!");
                return -1;
            }
        }
        for (int p = 0; p < 3; ++p)
        {
            for (int y = 0; y < heights[p]; ++y)
                std::memcpy(ref->planes[p] + size_t(y) * size_t(widths[p]),
                            out.planes[p] + size_t(y) * size_t(out.strides[p]), size_t(widths[p]));
            picture->planes[p] = ref->planes[p];
            picture->strides[p] = widths[p];
            picture->widths[p] = widths[p];
            picture->heights[p] = heights[p];
        }
        picture->isUseful = out.flag;
        picture->index = ref->index;
        // The state changes last, when the pixels and the index are already in place. A buffer
        // without a state is allowed.
        if (ref->state)
            ref->state->store(REF_FRAME_RELEASED);
    }
    uint32_t first = 0;
    // The first four bytes tell whether there is side data: zero means none. They are copied out
    // because a byte array need not be aligned for a 32-bit read.
    std::memcpy(&first, side, 4);
    if (first != 0 && info)
    {
        info->sideDataFlag = 1;
        // The length comes from the target, so info->sideData must not be larger than
        // kSvacSideDataSize, the size of the local array.
        std::memcpy(info->sideData, side, sizeof info->sideData);
        info->sideDataLength = kSvacSideDataSize;
    }
    return r;
}

int CQZSvacDecode::GetLastFrame(DecodedPicture* picture, int)
{
    if (!m_pDecode || !picture || !g_svac.GetLastFrame)
        return -1;
    SVAC_PICTURE out;
    std::memset(&out, 0, sizeof out);
    if (g_svac.GetLastFrame(m_pDecode, 3, &out) < 0)
        return -1;
    // Nothing is copied here: the picture points at the planes the library returned and uses the
    // library's strides, unlike the packed result of DecodeEx. The index is left as the caller set
    // it.
    for (int p = 0; p < 3; ++p)
    {
        picture->planes[p] = out.planes[p];
        picture->strides[p] = out.strides[p];
        picture->widths[p] = p ? out.width / 2 : out.width;
        picture->heights[p] = p ? out.height / 2 : out.height;
    }
    picture->isUseful = out.flag;
    return 1;
}

int CQZSvacDecode::SetKey(const uint8_t* key, int length)
{
    // Without an instance the key goes nowhere, so it has to be set after Open, the order
    // CVideoDecode::CreateDecoder keeps.
    if (!m_pDecode || !g_svac.SetKey)
        return -1;
    return g_svac.SetKey(m_pDecode, key, length);
}

int CQZSvacDecode::Close() { return closeInstance(m_pDecode, g_svac.Close); }

// ---------------------------------------------------------------------------------------------
// H.26L

H26LDecoder::H26LDecoder() : m_nWidth(0), m_nHeight(0), m_bOpened(0), m_hDecoder(nullptr) {}

H26LDecoder::~H26LDecoder() { Close(); }

// Loads the library and notes the size, nothing more; the instance is made by the first DecodeEx.
// An Open that succeeds therefore does not prove that the library accepts the size.
int H26LDecoder::Open(const VideoOpenParams* params)
{
    if (!params)
        return -1;
    if (!g_h26lLibrary.Load())
    {
        PLAY_LOG(PLAY_LOG_ERROR, "load h26l dll failed.");
        return -1;
    }
    m_nWidth = params->width;
    m_nHeight = params->height;
    return 1;
}

int H26LDecoder::DecodeEx(DEC_INPUT_PARAM* input, DecodedPicture* picture, VideoDecodeInfo* info)
{
    if (!input || !picture || !input->refFrame)
        return -1;
    if (!m_bOpened)
    {
        // The work area is made once and kept by Close, so opening again reuses it. The instance
        // is given its address, so it must outlive the instance; the destructor closes first and
        // frees the member afterwards.
        if (!m_workArea)
            m_workArea.reset(new (std::nothrow) uint8_t[kWorkAreaSize]);
        if (!m_workArea)
            return -1;
        H26L_OPEN_RECORD open;
        std::memset(&open, 0, sizeof open);
        open.five = 5;
        open.memory.tableSize = 163840;
        open.memory.workArea = m_workArea.get();
        open.memory.workSize = kWorkAreaSize;
        open.width = m_nWidth;
        open.height = m_nHeight;
        m_hDecoder = g_h26l.Open(&open);
        // m_bOpened is still 0 here, so the next frame tries to open again with the same work
        // area.
        if (!m_hDecoder)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "h26l decode open failed.");
            return -1;
        }
        m_bOpened = 1;
    }
    H26L_INPUT in;
    std::memset(&in, 0, sizeof in);
    in.width = in.width2 = m_nWidth;
    in.height = in.height2 = m_nHeight;
    in.data = input->data;
    in.bufferSize = 1048576;
    in.length = input->length;
    in.subType = input->subType;
    // The word is taken at byte 20496 of the structure, not by a field name, so changing the
    // layout of VideoDecodeInfo changes what is read here without a compile error.
    if (info)
        std::memcpy(&in.infoWord, reinterpret_cast<const uint8_t*>(info) + 20496, 4);
    H26L_OUTPUT out;
    std::memset(&out, 0, sizeof out);
    if (g_h26l.Start(m_hDecoder, &in, &out) < 0)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "h26l decode failed.");
        return -1;
    }
    // Without a picture the buffer and the caller's picture stay untouched and the call still
    // answers input->length, so success alone does not mean that there is a picture.
    if (out.pictureFlag)
    {
        RefFrameEntry* ref = input->refFrame;
        const size_t w = size_t(m_nWidth), h = size_t(m_nHeight);
        // One I420 block from the luma plane on: the buffer's planes lie in one block, in order.
        const uint8_t* end = ref->planes[2] ? ref->planes[2] + size_t(ref->widths[2]) * size_t(ref->heights[2]) : nullptr;
        // The room is measured from the start of the first plane to the end of the third. A
        // picture of 704 x 576 needs 704 * 576 * 3 / 2 = 608256 bytes.
        if (!ref->planes[0] || !end || end < ref->planes[0] || size_t(end - ref->planes[0]) < w * h * 3 / 2)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "h26l decode failed.");
            return -1;
        }
        uint8_t* to = ref->planes[0];
        // A picture in two fields is written one field below the other within each plane: with a
        // height of 576, 288 luma lines of the first field and then 288 of the second.
        const size_t rows = out.fieldFlag ? h / 2 : h;
        for (int p = 0; p < 3; ++p)
        {
            const size_t cols = p ? w / 2 : w;
            const size_t stride = size_t(p ? out.chromaStride : out.lumaStride);
            const size_t planeRows = p ? rows / 2 : rows;
            for (int f = 0; f < (out.fieldFlag ? 2 : 1); ++f)
            {
                const uint8_t* from = out.fieldFlag ? (f ? out.secondField[p] : out.firstField[p]) : out.frame[p];
                // The target pointer runs on through lines, fields and planes without a reset,
                // which packs the three planes one after another.
                for (size_t y = 0; y < planeRows; ++y, to += cols)
                    std::memcpy(to, from + y * stride, cols);
            }
        }
        uint8_t* base = ref->planes[0];
        const int32_t iw = m_nWidth, ih = m_nHeight;
        // The plane addresses follow the packed copy, not ref->planes. For 704 x 576 the second
        // plane starts at byte 405504 and the third at 506880.
        picture->planes[0] = base;
        picture->planes[1] = base + w * h;
        picture->planes[2] = base + w * h * 5 / 4;
        const int32_t widths[3] = {iw, iw / 2, iw / 2};
        const int32_t heights[3] = {ih, ih / 2, ih / 2};
        for (int p = 0; p < 3; ++p)
        {
            picture->strides[p] = widths[p];
            picture->widths[p] = widths[p];
            picture->heights[p] = heights[p];
        }
        picture->isUseful = out.pictureFlag;
        picture->index = ref->index;
        if (ref->state)
            ref->state->store(REF_FRAME_RELEASED);
    }
    return input->length;
}

int H26LDecoder::Close()
{
    // The handle is used only while m_bOpened is set. Clearing both lets the next DecodeEx open a
    // new instance with the size noted by Open.
    if (m_bOpened && m_hDecoder)
        g_h26l.Close(m_hDecoder);
    m_hDecoder = nullptr;
    m_bOpened = 0;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Media SDK

H264IntelDecoder::H264IntelDecoder() : m_pInstance(nullptr) {}

H264IntelDecoder::~H264IntelDecoder() { Close(); }

// Leaves the instance null, because the library's Open wants the first bytes of the stream, which
// arrive with Decode. Success is 0 here, not 1 as in the other decoders.
int H264IntelDecoder::Open(const VideoOpenParams*)
{
    if (!g_msdkLibrary.Load())
    {
        PLAY_LOG(PLAY_LOG_ERROR, "LoadMSDKLibrary error!");
        return -1;
    }
    if (g_msdk.Init() != 0)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "IntelDecoderInit error!");
        return -1;
    }
    m_pInstance = nullptr;
    return 0;
}

int H264IntelDecoder::Decode(DEC_INPUT_PARAM* input, DecodedPicture* picture)
{
    if (!input || !picture || !input->refFrame)
        return -1;
    // A four-character code with the first letter in the lowest byte: 'A', 'V', 'C' and a space
    // give 0x20435641.
    const uint32_t avc = uint32_t('A') | uint32_t('V') << 8 | uint32_t('C') << 16 | uint32_t(' ') << 24;
    if (!m_pInstance && g_msdk.Open(&m_pInstance, avc, input->data, input->length) != 0)
    {
        // Whatever the failed call left in the handle is dropped, so the next frame tries to open
        // again and Close does not pass on a bad handle.
        m_pInstance = nullptr;
        return -1;
    }
    const auto start = std::chrono::steady_clock::now();
    RefFrameEntry* ref = input->refFrame;
    // The picture enters the call with the buffer's plane addresses, so the library has a place to
    // write to and no copy is needed afterwards.
    for (int p = 0; p < 3; ++p)
        picture->planes[p] = ref->planes[p];
    int status = g_msdk.Decode(m_pInstance, input->data, input->length, picture);
    // On -10 the library is called once more without data, and the status of that second call
    // decides the result.
    if (status == -10)
        status = g_msdk.Decode(m_pInstance, nullptr, 0, picture);
    picture->index = ref->index;
    // Set whatever the status was, so a failure shows in the return value alone and callers must
    // test that first.
    picture->isUseful = 1;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    PLAY_LOG(PLAY_LOG_INFO, "H264MSDK Time : %d (ms)", int(spent.count()));
    // The library's 0 for success becomes 1, since the tile workers count a result below 1 as a
    // failure.
    return status == 0 ? 1 : -1;
}

// The library's pictures come out with their frames, each into that call's buffer: nothing is
// held that could be taken out without a buffer.
int H264IntelDecoder::GetLastFrame(DecodedPicture*, int) { return -1; }

int H264IntelDecoder::Close() { return closeInstance(m_pInstance, g_msdk.Close); }

// ---------------------------------------------------------------------------------------------
// Hardware decoder

CHWDecode::CHWDecode(int fastMode) : m_hInstance(nullptr), m_nWidth(0), m_nHeight(0), m_bFastMode(fastMode) {}

CHWDecode::~CHWDecode() { Close(); }

// Loads the library if needed and asks it whether the machine can be used. SetDecodeEngine refuses
// DECODE_HW on a negative answer.
int CHWDecode::TestDXVA2()
{
    const HardwareDecoderLibrary* hw = hardwareDecoderLibrary();
    if (!hw || hw->TestOpenCL() != 0)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "dxva2 TestOpenCL failed.");
        return -1;
    }
    return 1;
}

int CHWDecode::Open(const VideoOpenParams* params)
{
    if (!params)
        return -1;
    // Fast mode decodes nothing itself, so it needs neither the library nor an instance, just the
    // size it will write into the pictures.
    if (m_bFastMode)
    {
        m_nWidth = params->width;
        m_nHeight = params->height;
        return 1;
    }
    const HardwareDecoderLibrary* hw = hardwareDecoderLibrary();
    if (!hw)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "Load HWdec failed.");
        return -1;
    }
    const HWDEC_CREATE record{0, params->width, params->height, 2, 0};
    if (hw->Create(&record, &m_hInstance) != 0)
    {
        // Cleared so that Decode sees no instance and Close does not destroy one that was never
        // made.
        m_hInstance = nullptr;
        PLAY_LOG(PLAY_LOG_ERROR, "dxva2 decode create failed.");
        return -1;
    }
    m_nWidth = params->width;
    m_nHeight = params->height;
    return 1;
}

int CHWDecode::Decode(DEC_INPUT_PARAM* input, DecodedPicture* picture)
{
    if (!input || !picture || !input->refFrame || !input->data || input->length <= 0)
        return -1;
    RefFrameEntry* ref = input->refFrame;
    if (m_bFastMode)
    {
        // The compressed frame travels in the picture to the surface renderer, which decodes it.
        if (!ref->planes[0] || int64_t(input->length) > int64_t(ref->widths[0]) * ref->heights[0])
            return -1;
        // The luma plane serves as plain storage for the compressed bytes, which is why the length
        // is compared with its area: a 1920 x 1080 plane holds up to 2073600 bytes.
        std::memcpy(ref->planes[0], input->data, size_t(input->length));
        clearPicture(picture);
        picture->planes[0] = ref->planes[0];
        picture->widths[0] = m_nWidth;
        picture->heights[0] = m_nHeight;
        // The second width carries the byte count of the compressed frame, not a plane size. The
        // strides and the other planes stay zero from clearPicture, so this picture must not be
        // read as pixels.
        picture->widths[1] = input->length;
        picture->index = ref->index;
        picture->isUseful = 1;
        return input->length;
    }
    if (!m_hInstance)
        return -1;
    HWDEC_FRAME_INPUT in;
    std::memset(&in, 0, sizeof in);
    // The library gets the buffer's planes, index and state, and the picture is then described by
    // what it reports back.
    for (int p = 0; p < 3; ++p)
        in.planes[p] = ref->planes[p];
    in.data = input->data;
    in.length = input->length;
    in.index = ref->index;
    in.state = ref->state;
    HWDEC_FRAME_OUTPUT out;
    std::memset(&out, 0, sizeof out);
    // The table can be used without another load check, because m_hInstance is set only after Open
    // has bound the library.
    if (g_hw.DecodeFrame(m_hInstance, &in, &out) < 0)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "dxva2 decode failed.");
        return -1;
    }
    pictureFromOutput(out, picture);
    // The full length is returned even if out.flag is 0, so the caller has to look at isUseful to
    // learn whether a picture came out.
    return input->length;
}

int CHWDecode::GetLastFrame(DecodedPicture* picture, int)
{
    if (m_bFastMode || !m_hInstance || !picture)
        return -1;
    // An input of zeroes, without data or planes, asks for a held picture. The caller's picture is
    // written only if there is one.
    HWDEC_FRAME_INPUT in;
    std::memset(&in, 0, sizeof in);
    HWDEC_FRAME_OUTPUT out;
    std::memset(&out, 0, sizeof out);
    if (g_hw.DecodeFrame(m_hInstance, &in, &out) < 0)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "dxva2 decode failed.");
        return -1;
    }
    if (!out.flag)
        return -1;
    pictureFromOutput(out, picture);
    // Above 0 with a picture: the engine takes held pictures while the answer is positive.
    return 1;
}

int CHWDecode::Close()
{
    if (!m_hInstance)
        return 1;
    // Unlike closeInstance, this keeps the handle when the library reports an error, so a later
    // Close or the destructor tries again.
    if (g_hw.Destroy(m_hInstance) != 0)
        return -1;
    m_hInstance = nullptr;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// FFmpeg: Debian's libavcodec and libavutil, loaded by their system names

namespace {

#define LIBAV_SONAME(name, major) "lib" name ".so." #major
// The extra step lets the version macro expand before # turns it into text; with LIBAV_SONAME
// alone the file name would contain the macro's name instead of its number.
#define LIBAV_SONAME_OF(name, major) LIBAV_SONAME(name, major)

struct FFmpegFunctions
{
    decltype(&::avcodec_find_decoder) find_decoder;
    decltype(&::avcodec_alloc_context3) alloc_context3;
    decltype(&::avcodec_open2) open2;
    decltype(&::avcodec_free_context) free_context;
    decltype(&::av_packet_alloc) packet_alloc;
    decltype(&::av_packet_free) packet_free;
    decltype(&::avcodec_send_packet) send_packet;
    decltype(&::avcodec_receive_frame) receive_frame;
    decltype(&::av_frame_alloc) frame_alloc;
    decltype(&::av_frame_free) frame_free;
    decltype(&::av_malloc) malloc;
    decltype(&::av_free) free;
};

FFmpegFunctions g_av;
std::mutex g_avLock;
bool g_avBound = false;

// Binds one library's functions; a library missing one is let go so that the next open tries
// it again.
bool bindAv(const char* soname, const char* loadFailed, const char* funcFailed, std::initializer_list<Symbol> symbols)
{
    void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "%s", loadFailed);
        return false;
    }
    for (const Symbol& s : symbols)
    {
        *s.slot = ::dlsym(lib, s.name);
        // Slots filled before the missing one point into a library that is about to be closed.
        // They are not called, because g_avBound stays false and Open then fails.
        if (!*s.slot)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "%s", funcFailed);
            ::dlclose(lib);
            return false;
        }
    }
    return true;
}

bool loadFFmpeg()
{
    std::lock_guard<std::mutex> g(g_avLock);
    if (g_avBound)
        return true;
    // The major versions are those of the headers used to build, as the code below writes directly
    // into libavcodec's structures and their layout must match. Both libraries have to bind:
    // avutil is tried only after avcodec, and one failure leaves the flag false.
    g_avBound = bindAv(LIBAV_SONAME_OF("avcodec", LIBAVCODEC_VERSION_MAJOR), "load avcodec-55 dll fail.",
                       "load avcodec-55 func fail.",
                       {required("avcodec_find_decoder", g_av.find_decoder),
                        required("avcodec_alloc_context3", g_av.alloc_context3), required("avcodec_open2", g_av.open2),
                        required("avcodec_free_context", g_av.free_context), required("av_packet_alloc", g_av.packet_alloc),
                        required("av_packet_free", g_av.packet_free), required("avcodec_send_packet", g_av.send_packet),
                        required("avcodec_receive_frame", g_av.receive_frame)}) &&
                bindAv(LIBAV_SONAME_OF("avutil", LIBAVUTIL_VERSION_MAJOR), "load avutil-52 dll fail.",
                       "load avutil-52 func fail.",
                       {required("av_frame_alloc", g_av.frame_alloc), required("av_frame_free", g_av.frame_free),
                        required("av_malloc", g_av.malloc), required("av_free", g_av.free)});
    return g_avBound;
}

} // namespace

FFmpegDecoder::FFmpegDecoder() : m_pCodec(nullptr), m_pContext(nullptr), m_pPacket(nullptr), m_bCodecOpen(0) {}

FFmpegDecoder::~FFmpegDecoder() { Close(); }

int FFmpegDecoder::CodecIdOf(int encodeType)
{
    switch (encodeType)
    {
    case 35: return AV_CODEC_ID_H263I;
    case 37: return AV_CODEC_ID_MSMPEG4V1;
    case 38: return AV_CODEC_ID_MSMPEG4V2;
    case 39: return AV_CODEC_ID_MSMPEG4V3;
    case 40: return AV_CODEC_ID_WMV1;
    case 41: return AV_CODEC_ID_WMV2;
    // 0 is AV_CODEC_ID_NONE in FFmpeg, so Open can use it to refuse types that have no mapping.
    default: return 0;
    }
}

// Prepares the codec, its context and a packet but does not open the codec. A failure after the
// context is made leaves it to Close, here or in the destructor, to free.
int FFmpegDecoder::Open(const VideoOpenParams* params)
{
    if (!params)
        return -1;
    if (!loadFFmpeg())
    {
        PLAY_LOG(PLAY_LOG_ERROR, "load ffmpeg dll failed.");
        return -1;
    }
    const int id = CodecIdOf(params->encodeType);
    if (id == 0)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "avCodecId is null. nCodecType:%d", int(params->encodeType));
        return -1;
    }
    m_pCodec = g_av.find_decoder(AVCodecID(id));
    if (!m_pCodec)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "Codec not found.");
        return -1;
    }
    m_pContext = g_av.alloc_context3(m_pCodec);
    if (!m_pContext)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "Could not allocate video codec context.");
        return -1;
    }
    // Format and size are put in the context now, so that they are there when OpenCodec calls
    // avcodec_open2.
    m_pContext->pix_fmt = AV_PIX_FMT_YUV420P;
    m_pContext->width = params->width;
    m_pContext->height = params->height;
    m_pPacket = g_av.packet_alloc();
    if (!m_pPacket)
    {
        Close();
        return -1;
    }
    m_bCodecOpen = 0;
    return 1;
}

// The codec opens with the first frame: these decoders read their set-up bytes when they open.
int FFmpegDecoder::OpenCodec(uint32_t extraData)
{
    // The block comes from av_malloc because the context takes it over and libavcodec frees it
    // with the context. The zeroed padding after the 4 bytes is required by its bit readers. If
    // the allocation fails, the codec is opened without set-up bytes.
    uint8_t* extra = static_cast<uint8_t*>(g_av.malloc(4 + AV_INPUT_BUFFER_PADDING_SIZE));
    if (extra)
    {
        std::memset(extra, 0, 4 + AV_INPUT_BUFFER_PADDING_SIZE);
        std::memcpy(extra, &extraData, 4);
        m_pContext->extradata = extra;
        m_pContext->extradata_size = 4;
    }
    if (g_av.open2(m_pContext, m_pCodec, nullptr) < 0)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "Could not open codec.");
        return -1;
    }
    m_bCodecOpen = 1;
    return 1;
}

int FFmpegDecoder::DecodeEx(DEC_INPUT_PARAM* input, DecodedPicture* picture, VideoDecodeInfo* info)
{
    if (!input || !picture || !m_pContext || !input->refFrame || !input->data || input->length <= 0)
        return -1;
    // The set-up word comes from the frame that opens the codec; a null info counts as 0. While
    // the codec is open, the codecSetup of later frames is not looked at.
    if (!m_bCodecOpen && OpenCodec(info ? info->codecSetup : 0) < 0)
        return -1;
    AVFrame* frame = g_av.frame_alloc();
    if (!frame)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "Could not allocate video frame.");
        return -1;
    }
    // libavcodec may read past the end of a packet, so the frame is copied into a longer buffer
    // with zeroes behind it. For 1000 bytes of input, the packet size stays 1000 and the padding
    // follows. The vector is a member, so its memory is reused from frame to frame.
    m_input.resize(size_t(input->length) + AV_INPUT_BUFFER_PADDING_SIZE);
    std::memcpy(m_input.data(), input->data, size_t(input->length));
    std::memset(m_input.data() + input->length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    m_pPacket->data = m_input.data();
    m_pPacket->size = input->length;
    // A packet that is accepted but yields no frame is not an error: the call answers the length,
    // with isUseful at 0. From here on failures go into result instead of returning, so that the
    // frame is freed at the end.
    int result = input->length;
    picture->isUseful = 0;
    if (g_av.send_packet(m_pContext, m_pPacket) < 0)
        result = -1;
    else if (g_av.receive_frame(m_pContext, frame) == 0)
    {
        RefFrameEntry* ref = input->refFrame;
        const int w = frame->width, h = frame->height;
        const int widths[3] = {w, w / 2, w / 2};
        const int heights[3] = {h, h / 2, h / 2};
        // Both formats have the same plane layout and differ in the value range of the samples, so
        // one copy serves for both.
        bool fits = frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P;
        for (int p = 0; p < 3; ++p)
            fits = fits && ref->planes[p] && widths[p] <= ref->widths[p] && heights[p] <= ref->heights[p];
        if (!fits)
            result = -1;
        else
        {
            // Row by row at the picture's width into the buffer's own line pitch.
            for (int p = 0; p < 3; ++p)
            {
                for (int y = 0; y < heights[p]; ++y)
                    std::memcpy(ref->planes[p] + size_t(y) * size_t(ref->widths[p]),
                                frame->data[p] + size_t(y) * size_t(frame->linesize[p]), size_t(widths[p]));
                picture->planes[p] = ref->planes[p];
                // The stride is the buffer's width, not the picture's, and so matches the pitch
                // used in the copy.
                picture->strides[p] = ref->widths[p];
                picture->widths[p] = widths[p];
                picture->heights[p] = heights[p];
            }
            picture->isUseful = 1;
            picture->index = ref->index;
            if (ref->state)
                ref->state->store(REF_FRAME_RELEASED);
        }
    }
    g_av.frame_free(&frame);
    return result;
}

int FFmpegDecoder::Close()
{
    // Freeing the context also closes the codec and releases the set-up bytes. With m_bCodecOpen
    // back at 0, a decoder opened again reads its set-up from the next frame.
    if (m_pContext)
        g_av.free_context(&m_pContext);
    if (m_pPacket)
        g_av.packet_free(&m_pPacket);
    m_pContext = nullptr;
    m_pPacket = nullptr;
    m_bCodecOpen = 0;
    return 1;
}

} // namespace Media
} // namespace Vidrel
