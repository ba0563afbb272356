/*
 * Records frames into an AVI container through a packaging library that hands its output back by
 * callback. Without a target size, compressed video is passed on as it arrives; with one, decoded
 * pictures are first encoded again as MPEG-4 at that size. Audio is stored from the decoded
 * samples. Writer calls run under m_lock, and the callback writes to the file from inside them.
 * When a key frame brings a new size or frame rate, the listener can stop the recording or name a
 * file to continue in.
 */
#include "Recorders.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Common/PlayCommon.h"
#include "LibraryBinding.h"
#include "Mpeg4EncoderLib.h"
#include "StreamPackage/Package.h"
#include "StreamPackage/StreamPackage.h"

namespace Vidrel {

namespace SP = Orvex::StreamPackage;

namespace {

// Entry points of an encoder library that is bound at run time. load() fills them as an array
// starting at init, so the order of the members has to match the order of the names there. They
// are null until a load has succeeded.
struct Mpeg4Library
{
    void (*init)() = nullptr;
    void* (*open)(void*) = nullptr;
    int (*encode)(void*, MPEG4_INPUT_PARAM*, MPEG4_OUTPUT_PARAM*) = nullptr;
    int (*close)(void*) = nullptr;

    // 0 when bound; -1 tries again next time. The library is initialised once, when first bound.
    int load()
    {
        static LibraryBinding binding;
        static const char* const names[] = {"Mpeg4_Enc_Init", "Mpeg4_Enc_Open", "Mpeg4_Enc_Encode", "Mpeg4_Enc_Close"};
        if (!binding.bind("qzmpeg4enc.dll", names, reinterpret_cast<void**>(&init), 4))
            return -1;
        // The flag is static, so init() runs once for the process even when several recorders load
        // the library at the same time.
        static std::once_flag initialised;
        std::call_once(initialised, [this] { init(); });
        return 0;
    }
};

Mpeg4Library& mpeg4Library()
{
    static Mpeg4Library lib;
    return lib;
}

// Asks for at least one byte, because malloc(0) may return null and would then look like a
// failure.
void* allocateProc(int size) { return std::malloc(size_t(size > 0 ? size : 1)); }
void releaseProc(void* p, int) { std::free(p); }

} // namespace

class CAVIRecorderImpl
{
public:
    // The encoder is closed separately, because Close() leaves it open. That way it can be reused
    // when recording moves on to another file.
    ~CAVIRecorderImpl()
    {
        Close();
        closeEncoder();
    }

    int Open(const char* fileName, int width, int height, IRecordEventListener* listener)
    {
        // A target counts only if both sides are positive. Otherwise both become 0, which
        // InputFrame() reads as passing the video through.
        m_targetWidth = width > 0 && height > 0 ? width : 0;
        m_targetHeight = width > 0 && height > 0 ? height : 0;
        m_continuity.Reset();
        std::lock_guard<std::mutex> g(m_lock);
        m_listener = listener;
        if (!m_file.Create(fileName, true))
            return 0;
        // The callback receives this object as its context, so the object must stay where it is
        // while the writer exists. The file is created first because outputProc() discards output
        // when no file is open.
        SP::PackageCreateParam param = {20, this, &allocateProc, &releaseProc, &outputProc};
        m_writer = SP::createPackage(SP::packageAvi, &param);
        if (!m_writer || SP::startPackage(m_writer, nullptr) != 0)
        {
            if (m_writer)
                SP::destroyPackage(m_writer);
            m_writer = nullptr;
            m_file.Close();
            return 0;
        }
        return 1;
    }

    int Close()
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_writer)
        {
            // Stopping comes before closing the file, so that what the writer still emits at the
            // end can be written.
            SP::stopPackage(m_writer);
            SP::destroyPackage(m_writer);
        }
        m_writer = nullptr;
        m_file.Close();
        m_started = false;
        m_width = m_height = m_frameRate = 0;
        return 1;
    }

    // Returns -1 for a frame that breaks continuity or when the listener stops the recording, 0
    // for other frame types, and otherwise the frame's length, even if nothing was stored.
    int InputFrame(const SourceFrameInfo* frame, DecodedPicture* picture, DecodedAudio* audio)
    {
        if (!frame || m_continuity.Check(*frame) < 0)
            return -1;
        if (frame->frameType == 2)
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (audio && audio->data && audio->length > 0)
            {
                SP::PackageFrameInfo f = blankFrame();
                f.data = audio->data;
                f.length = audio->length;
                f.frameKind = SP::frameAudio;
                // The type follows from the sample width: 16 for 16 bits, 7 for 8 bits, 0 for
                // other widths.
                f.encodeType = frame->bitsPerSample == 16 ? 16 : (frame->bitsPerSample == 8 ? 7 : 0);
                f.samplesPerSecond = int32_t(frame->samplesPerSec);
                f.bitsPerSample = frame->bitsPerSample;
                f.channels = frame->channels;
                f.timeStamp = frame->timeStamp;
                input(f);
            }
            return int(frame->frameLength);
        }
        if (frame->frameType != 1)
            return 0;
        if (isKeyFrameSubtype(frame->frameSubType))
        {
            // The listener is called without m_lock held, and Close() and Open() below take that
            // lock themselves; holding it here would deadlock. If the listener neither fails nor
            // sets go, the stored size and rate stay as they were, so it is asked again at the
            // next differing key frame.
            if (m_started && (frame->width != m_width || frame->height != m_height || frame->frameRate != m_frameRate) &&
                m_listener)
            {
                int go = 0;
                char name[512];
                std::memset(name, 0, sizeof name);
                // A change of rate takes precedence: if size and rate change together, only
                // OnFrameRateChange() is called.
                const int r = frame->frameRate == m_frameRate
                                  ? m_listener->OnResolutionChange(frame->width, frame->height, frame->timeStamp, &go, name)
                                  : m_listener->OnFrameRateChange(frame->frameRate, frame->timeStamp, &go, name);
                if (r < 0)
                {
                    Close();
                    return -1;
                }
                if (go)
                {
                    // Guarantees a terminator even if the listener fills all 512 bytes.
                    name[sizeof name - 1] = 0;
                    IRecordEventListener* listener = m_listener;
                    const int tw = m_targetWidth, th = m_targetHeight;
                    Close();
                    Open(name, tw, th, listener);
                    // The new file starts with this key frame.
                    m_continuity.Check(*frame);
                }
            }
            if (!m_started)
            {
                m_width = frame->width;
                m_height = frame->height;
                m_frameRate = frame->frameRate;
                m_started = true;
            }
        }
        m_lastSeq = frame->frameSeq;
        // A target size needs a decoded picture. Without one the frame is left out, though its
        // length is still returned.
        if (!m_targetWidth)
        {
            SP::PackageFrameInfo f = blankFrame();
            f.data = frame->frameBody;
            f.length = int32_t(frame->bodyLength);
            f.frameKind = SP::frameVideo;
            f.subType = frame->frameSubType;
            f.encodeType = frame->encodeType;
            f.width = frame->width;
            f.height = frame->height;
            f.frameRate = frame->frameRate;
            f.deinterlace = frame->deinterlace;
            f.timeStamp = frame->timeStamp;
            std::lock_guard<std::mutex> g(m_lock);
            input(f);
        }
        else if (picture && picture->planes[0])
            reencode(*frame, *picture);
        return int(frame->frameLength);
    }

private:
    static SP::PackageFrameInfo blankFrame()
    {
        SP::PackageFrameInfo f;
        std::memset(&f, 0, sizeof f);
        f.size = SP::kFrameInfoTag;
        return f;
    }

    // The caller must hold m_lock. Frames are dropped when there is no writer, for example after a
    // failed reopen.
    void input(const SP::PackageFrameInfo& f)
    {
        if (m_writer)
            SP::inputPackageFrame(m_writer, &f);
    }

    void closeEncoder()
    {
        if (m_encoder)
            mpeg4Library().close(m_encoder);
        m_encoder = nullptr;
    }

    // Encoding happens outside m_lock, which is taken only to hand over the finished frame. If the
    // library cannot be loaded or opened, the frame is skipped and the next one tries again.
    void reencode(const SourceFrameInfo& frame, const DecodedPicture& picture)
    {
        if (mpeg4Library().load() != 0)
            return;
        const int rate = frame.frameRate;
        MPEG4_OPEN_PARAM p = {{900000, picture.widths[0], picture.heights[0], picture.strides[0], m_targetWidth,
                               m_targetHeight, rate, rate, rate, 20}};
        // A byte-wise comparison of the settings: any change in source size, stride, target or
        // rate opens a new encoder. The settings are stored only after a successful open.
        if (!m_encoder || std::memcmp(&p, &m_encoderParam, sizeof p) != 0)
        {
            closeEncoder();
            m_encoder = mpeg4Library().open(&p);
            if (!m_encoder)
                return;
            m_encoderParam = p;
            // Room for a 4:2:0 picture of the larger height plus 4096 bytes: target 352x288 from a
            // source 576 high gives 352 * 576 * 3 / 2 + 4096 = 308224.
            m_output.assign(size_t(m_targetWidth) * size_t(std::max(picture.heights[0], m_targetHeight)) * 3 / 2 + 4096, 0);
        }
        MPEG4_INPUT_PARAM in = {{picture.planes[0], picture.planes[1], picture.planes[2]},
                                {picture.strides[0], picture.strides[1], picture.strides[2]}};
        MPEG4_OUTPUT_PARAM out = {m_output.data(), int32_t(m_output.size()), 0, 0};
        if (mpeg4Library().encode(m_encoder, &in, &out) < 0 || out.length <= 0 || out.length > out.capacity)
            return;
        SP::PackageFrameInfo f = blankFrame();
        f.data = m_output.data();
        f.length = out.length;
        f.frameKind = SP::frameVideo;
        f.subType = out.keyFrame ? 0 : 1;
        f.encodeType = 1;
        f.width = m_targetWidth;
        f.height = m_targetHeight;
        f.frameRate = rate;
        f.timeStamp = frame.timeStamp;
        std::lock_guard<std::mutex> g(m_lock);
        input(f);
    }

    static void outputProc(SP::PackageOutput* out, void* context)
    {
        CAVIRecorderImpl* self = static_cast<CAVIRecorderImpl*>(context);
        if (!out || out->size != 28 || !self->m_file.IsOpen())
            return;
        // Called from inside the writer calls, under the recorder's lock.
        const int whence = out->offsetType == 0 ? SEEK_SET : (out->offsetType == 1 ? SEEK_CUR : SEEK_END);
        // Offsets from the end arrive as positive distances and are negated for lseek: 100 with
        // type 2 means 100 bytes before the end.
        const int64_t offset = out->offsetType == 2 ? -out->offset : out->offset;
        if (!self->m_file.Seek(offset, whence))
            return;
        self->m_file.Write(out->data, out->length);
    }

    RecordFile m_file;
    SP::CPackage* m_writer = nullptr;
    std::mutex m_lock;
    bool m_started = false;
    int m_width = 0, m_height = 0, m_frameRate = 0;
    uint32_t m_lastSeq = 0;
    int m_targetWidth = 0, m_targetHeight = 0;
    IRecordEventListener* m_listener = nullptr;
    void* m_encoder = nullptr;
    MPEG4_OPEN_PARAM m_encoderParam = {};
    std::vector<uint8_t> m_output;
    FrameContinuity m_continuity;
};

CAVIRecorder::CAVIRecorder() : m_impl(new CAVIRecorderImpl) {}
CAVIRecorder::~CAVIRecorder() {}
int CAVIRecorder::Open(const char* fileName, int width, int height, IRecordEventListener* listener)
{
    return m_impl->Open(fileName, width, height, listener);
}
int CAVIRecorder::Close() { return m_impl->Close(); }
int CAVIRecorder::InputFrame(const SourceFrameInfo* frame, DecodedPicture* picture, DecodedAudio* audio)
{
    return m_impl->InputFrame(frame, picture, audio);
}

} // namespace Vidrel
