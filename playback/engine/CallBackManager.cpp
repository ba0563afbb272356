/*
 * Passes what happens during playback on to the callbacks an application has registered: demuxed
 * frames, decoded and displayed pictures and sound, and file and recording events. A method loads
 * the function from its slot, skips it when null, and otherwise turns the engine's records into
 * the structs that callback takes. IVS data goes a longer way: OnPrivateData runs the parser,
 * which comes back through OnIVSElement, and both feed the callback and the overlay. Packed
 * pictures live in buffers of the manager that later pictures reuse. Callbacks run on the calling
 * thread, except the file-end notice, which gets its own.
 */
#include "CallBackManager.h"
#include "overlay/IvsOverlay.h"

#include "Common/PlayCommon.h"
#include "StreamParser/SPIvs.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace Vidrel {

namespace {

// File-end notices run on threads of their own that nobody joins; the library waits for them
// before it goes away.
std::mutex g_noticeLock;
std::condition_variable g_noticeDone;
// Notices started and not yet finished, guarded by g_noticeLock. It goes up before the thread is
// created and down after the callback has returned.
int g_noticeThreads = 0;

// Callers keep the result in a local and both test and call that copy. Loading the slot a second
// time for the call could yield null if the callback was removed in between.
template <typename F>
F slotFn(const CallbackSlot<F>& slot)
{
    return slot.fn.load();
}

// 8 bits give 100, 16 bits give 101, and other sizes give 0.
int32_t audioSampleType(int32_t bitsPerSample) { return bitsPerSample == 8 ? 100 : bitsPerSample == 16 ? 101 : 0; }

// Describes a packed picture. The size is that of plane 0, and the time stamp is narrowed to 32
// bits.
PlayFrameInfo videoFrameInfo(const SourceFrameInfo& info, const DecodedPicture& picture)
{
    PlayFrameInfo fi;
    fi.width = picture.widths[0];
    fi.height = picture.heights[0];
    fi.stamp = int32_t(info.timeStamp);
    fi.type = 3;
    fi.rate = info.frameRate;
    return fi;
}

// Uses the same struct for sound: there is no size, type carries the sample format, and rate is
// the sample rate where a picture has its frame rate.
PlayFrameInfo audioFrameInfo(const SourceFrameInfo& info, const DecodedAudio& audio)
{
    PlayFrameInfo fi;
    fi.width = 0;
    fi.height = 0;
    fi.stamp = int32_t(info.timeStamp);
    fi.type = audioSampleType(audio.bitsPerSample);
    fi.rate = audio.sampleRate;
    return fi;
}

// Both records are zeroed first, so the sound fields and whatever a caller does not add, such as
// keyFrame or bufferDelay, read as 0. The plane pointers refer to the decoder's picture and are
// not copies, so they are good only as long as that picture is.
void videoRecords(const SourceFrameInfo& info, const DecodedPicture& picture, PlayFrameData* data, PlayFrameInfoEx* ex)
{
    std::memset(data, 0, sizeof *data);
    std::memset(ex, 0, sizeof *ex);
    data->kind = 0;
    for (int p = 0; p < 3; ++p)
    {
        data->planes[p] = picture.planes[p];
        data->pitches[p] = picture.strides[p];
        data->widths[p] = picture.widths[p];
        data->heights[p] = picture.heights[p];
    }
    ex->kind = 0;
    ex->frameSeq = int32_t(info.frameSeq);
    ex->stamp = int32_t(info.timeStamp);
    ex->width = picture.widths[0];
    ex->height = picture.heights[0];
    ex->frameRate = info.frameRate;
    ex->year = info.year;
    ex->month = info.month;
    ex->day = info.day;
    ex->hour = info.hour;
    ex->minute = info.minute;
    ex->second = info.second;
}

// The counterpart for sound, marked by kind 1 in both records. The samples are not copied either.
void audioRecords(const SourceFrameInfo& info, const DecodedAudio& audio, PlayFrameData* data, PlayFrameInfoEx* ex)
{
    std::memset(data, 0, sizeof *data);
    std::memset(ex, 0, sizeof *ex);
    data->kind = 1;
    data->pcm = audio.data;
    data->pcmLength = audio.length;
    ex->kind = 1;
    ex->frameSeq = int32_t(info.frameSeq);
    ex->stamp = int32_t(info.timeStamp);
    ex->channels = audio.channels;
    ex->bitsPerSample = audio.bitsPerSample;
    ex->samplesPerSec = audio.sampleRate;
}

// True only if the conversion worked and produced bytes. The result stays in pack until its next
// conversion, so a buffer still in use must not be packed into again.
bool packed(CYuvConvert& pack, const DecodedPicture* picture)
{
    return pack.Convert(picture) && pack.GetSize() > 0;
}

// The callback types take a writable pointer, hence the cast.
unsigned char* packBuffer(CYuvConvert& pack) { return const_cast<unsigned char*>(pack.GetBuffer()); }

// Bridges the parser's plain function callback to the object; user is the this pointer that
// OnPrivateData handed to SP_ParseIVS.
void ivsElement(int kind, const void* records, int byteLength, void* user)
{
    static_cast<CCallBackManager*>(user)->OnIVSElement(kind, records, byteLength);
}

} // namespace

// Stream 3 delivers pictures and sound. The key size of -1 by -1 matches no real picture, so the
// first key frame with a size is reported as a change.
CCallBackManager::CCallBackManager(int port)
    : m_port(port), m_decodeStream(3), m_lastVideoSeq(-1), m_overlay(nullptr), m_lastKeyWidth(-1), m_lastKeyHeight(-1)
{
    for (std::atomic<int32_t>& flag : m_drawRegions)
        flag = 0;
}

CCallBackManager::~CCallBackManager() {}

// Accepts 1 for pictures, 2 for sound and 3 for both. Any other value returns 0 and leaves the
// current choice in force.
int CCallBackManager::SetDecodeStream(int stream)
{
    if (stream < 1 || stream > 3)
        return 0;
    m_decodeStream = stream;
    return 1;
}

bool CCallBackManager::WantsVideo() const
{
    // Read once, so both comparisons see the same value even if the stream is switched meanwhile.
    const int32_t s = m_decodeStream;
    return s == 1 || s == 3;
}

bool CCallBackManager::WantsAudio() const
{
    const int32_t s = m_decodeStream;
    return s == 2 || s == 3;
}

// Turns on the extended draw callback for one region, from 0 to kDrawRegions - 1. The check comes
// before the array is indexed.
bool CCallBackManager::SetDrawRegion(int region)
{
    if (region < 0 || region >= kDrawRegions)
        return false;
    m_drawRegions[region] = 1;
    return true;
}

// Does nothing without a window or without a media factory. The receiver gets the port number in
// both message parameters.
void CCallBackManager::PostMessage(const MessageTarget& target)
{
    const PlayWindowHandle window = target.window;
    if (!window)
        return;
    if (IPlayMediaFactory* f = playMediaFactory())
        f->PostWindowMessage(window, target.message, uintptr_t(m_port), intptr_t(m_port));
}

// ---------------------------------------------------------------------------------------------
// Frame stage

int CCallBackManager::OnWaterMark(const SourceFrameInfo* info)
{
    // Returns 1 when no callback was called and 0 after one was. If both kinds are registered,
    // only the extended one is called.
    if (!info)
        return 1;
    const PlayWaterMarkCallBackEx ex = slotFn(m_waterMarkEx);
    const PlayWaterMarkCallBack plain = slotFn(m_waterMark);
    if (!ex && !plain)
        return 1;
    int result;
    // Translates the frame's validity into the result codes of the callback; several inputs share
    // one code. For example 3 becomes 3, 7 becomes 4, and unlisted values such as 1 or 6 become 0.
    switch (info->validity)
    {
    case 0: result = 1; break;
    case 2:
    case 3:
    case 4: result = 3; break;
    case 5: result = 6; break;
    case 7: result = 4; break;
    case 8: result = 2; break;
    default: result = 0; break;
    }
    // Stays -1 unless this is a data frame with validity 0; then subtype 4 gives 0, and 5 and 6
    // give 1.
    int second = -1;
    if (info->frameType == FRAME_TYPE_DATA && info->validity == 0)
        second = info->frameSubType == 4 ? 0 : info->frameSubType == 5 || info->frameSubType == 6 ? 1 : -1;
    unsigned char* body = const_cast<unsigned char*>(info->frameBody);
    const int length = int(info->bodyLength);
    if (ex)
    {
        // The time is built only from a complete date. If year, month or day is 0, the callback
        // receives 0 and not a time made from a partial date.
        const uint32_t t = info->year && info->month && info->day
                               ? makeTime(info->year, info->month, info->day, info->hour, info->minute, info->second)
                               : 0;
        ex(m_port, body, t, second, length, length, result, m_waterMarkEx.user);
    }
    else
        plain(body, second, length, length, result, m_waterMark.user);
    return 0;
}

int CCallBackManager::OnDemux(const SourceFrameInfo* info)
{
    const PlayDemuxCallBack fn = slotFn(m_demux);
    // The result tells whether to keep the frame: 1 keeps it, which is also the answer when nobody
    // listens.
    if (!fn || !info)
        return 1;
    PlayDemuxInfo di;
    std::memset(&di, 0, sizeof di);
    di.frameType = info->frameType;
    // The callback counts subtypes from 1, so 0 becomes 1 and 2 becomes 3. Subtype 8 is the
    // exception: it is reported as 1 as well, not as 9.
    di.subType = info->frameSubType == 8 ? 1 : info->frameSubType + 1;
    di.encodeType = info->encodeType;
    di.frameSeq = int32_t(info->frameSeq);
    di.width = info->width;
    di.height = info->height;
    di.frameRate = info->frameRate;
    di.year = info->year;
    di.month = info->month;
    di.day = info->day;
    di.hour = info->hour;
    di.minute = info->minute;
    di.second = info->second;
    di.stamp = int32_t(info->timeStamp);
    di.channels = info->channels;
    di.bitsPerSample = info->bitsPerSample;
    di.samplesPerSec = int32_t(info->samplesPerSec);
    PlayDemuxData dd;
    // Zeroing also clears drop, so a callback that never touches it keeps the frame.
    std::memset(&dd, 0, sizeof dd);
    dd.frame = const_cast<unsigned char*>(info->frameData);
    dd.frameLength = int32_t(info->frameLength);
    dd.body = const_cast<unsigned char*>(info->frameBody);
    dd.bodyLength = int32_t(info->bodyLength);
    fn(m_port, dd.frame, dd.frameLength, &di, &dd, m_demux.user);
    // The callback may have set drop in dd. Only the value 1 discards the frame; anything else
    // lets it pass.
    return dd.drop == 1 ? 0 : 1;
}

void CCallBackManager::OnOSDInfo(const SourceFrameInfo* info)
{
    const PlayOSDInfoCallBack fn = slotFn(m_osdInfo);
    if (fn && info)
        fn(m_port, reinterpret_cast<unsigned char*>(const_cast<char*>(info->osdData)), info->osdLength, m_osdInfo.user);
}

void CCallBackManager::OnCheckFailed(uint32_t frameSeq)
{
    if (const PlayDigitalSignCallBack fn = slotFn(m_digitalSign))
        fn(m_port, int(frameSeq), 0, m_digitalSign.user);
}

void CCallBackManager::OnPrivateData(const SourceFrameInfo* info)
{
    // Other frame types, and data frames whose validity is not 0, go no further.
    if (!info || info->frameType != FRAME_TYPE_DATA || info->validity != 0)
        return;
    unsigned char* body = const_cast<unsigned char*>(info->frameBody);
    const int length = int(info->bodyLength);
    const PlayIVSCallBack ivs = slotFn(m_ivs);
    const bool overlayOpen = m_overlay && m_overlay->opened;
    int kind = 0;
    // Subtypes 12, 15 and 14 only choose a kind and are delivered below the switch. The others
    // finish inside their own case and return.
    switch (info->frameSubType)
    {
    case 12: kind = 9; break;
    case 15: kind = 5; break;
    case 14: kind = 4; break;
    case 7:
        // Parsing only feeds the overlay and the IVS callback.
        if (ivs || overlayOpen)
            SP_ParseIVS(body, length, 1, &ivsElement, this);
        // Each parsed element has been delivered through OnIVSElement by now, so the raw body must
        // not be sent as well.
        return;
    case 11:
        if (ivs || overlayOpen)
        {
            // Set before parsing, because OnIVSElement passes this number on with each element. It
            // also stays in place for later data: until a frame of subtype 11 has been handled
            // here, deliveries carry the -1 from the constructor.
            m_lastVideoSeq = int32_t(info->frameSeq);
            SP_ParseIVS(body, length, 2, &ivsElement, this);
            // A body that begins with 0xA1 is also sent whole, as kind 10, after its parsed
            // elements. This goes to the callback only, not to the overlay. The length is tested
            // before the first byte is read.
            if (body && length > 0 && body[0] == 0xA1 && ivs)
                ivs(body, 10, length, m_lastVideoSeq, 10, m_ivs.user);
        }
        return;
    case 10:
        // GPS data has its own callback, which gets neither port nor sequence number, and it
        // bypasses the overlay.
        if (const PlayGPSCallBack gps = slotFn(m_gps))
            gps(body, length, m_gps.user);
        return;
    default:
        return;
    }
    // Callback and overlay are served independently: an open overlay gets the data with no
    // callback registered, and the other way round.
    if (ivs)
        ivs(body, kind, length, m_lastVideoSeq, kind, m_ivs.user);
    if (overlayOpen)
        ivsOverlayInput(m_overlay, m_lastVideoSeq, body, kind, length);
}

int CCallBackManager::OnIVSElement(int kind, const void* data, int length)
{
    // Element kind 1 is delivered as 6 and kind 64 as 7. The rest are skipped, and the parser gets
    // 1 in either case.
    const int ivsKind = kind == 1 ? 6 : kind == 64 ? 7 : 0;
    if (ivsKind == 0)
        return 1;
    if (const PlayIVSCallBack ivs = slotFn(m_ivs))
        ivs(static_cast<unsigned char*>(const_cast<void*>(data)), ivsKind, length, m_lastVideoSeq, ivsKind, m_ivs.user);
    if (m_overlay && m_overlay->opened)
        ivsOverlayInput(m_overlay, m_lastVideoSeq, static_cast<const uint8_t*>(data), ivsKind, length);
    return 1;
}

void CCallBackManager::OnFishEyeInfo(const SourceFrameInfo* info)
{
    const PlayFishEyeInfoCallBack fn = slotFn(m_fishEyeInfo);
    if (fn && info)
        fn(m_port, info->fisheyeCorrectMode, info->fisheyeRadius, info->fisheyeCircleX, info->fisheyeCircleY,
           int(info->displayWidth), int(info->displayHeight), info->fisheyeGain, info->fisheyeDenoiseLevel,
           info->fisheyeInstallStyle, m_fishEyeInfo.user);
}

// ---------------------------------------------------------------------------------------------
// Decode stage

int CCallBackManager::OnDecodedVideo(const SourceFrameInfo* info, const DecodedPicture* picture, int subIndex)
{
    // A picture decoded only for those that refer to it is no picture of the file.
    if (!info || !picture || info->frameType != FRAME_TYPE_VIDEO || info->decodeOnly || !WantsVideo())
        return 0;
    // Reached only by a picture that is to be shown and only while pictures are wanted. From here
    // on, 0 means that packing failed.
    PlayFrameInfo fi = videoFrameInfo(*info, *picture);
    // This callback gets every picture of a multi-picture frame, told apart by subIndex; those
    // below get only the first. With subIndex 0, 1 and 2 it is called three times and m_decode
    // once.
    if (const PlayMultiFrameDecCallBack fn = slotFn(m_multiFrameDecoded))
    {
        if (!packed(m_decodedPack, picture))
            return 0;
        fn(m_port, subIndex, packBuffer(m_decodedPack), int(m_decodedPack.GetSize()), &fi, m_multiFrameDecoded.user, 0);
    }
    if (subIndex > 0)
        return 1;
    // Needs no packing, since the record points at the separate planes.
    if (const PlayDecodeCallBack fn = slotFn(m_decode))
    {
        PlayFrameData data;
        PlayFrameInfoEx ex;
        videoRecords(*info, *picture, &data, &ex);
        // Added here because videoRecords leaves it 0; the display stage does not set it.
        ex.keyFrame = isKeyFrameSubtype(info->frameSubType);
        fn(m_port, &data, &ex, m_decode.user);
    }
    if (const PlayDecCallBack fn = slotFn(m_decoded))
    {
        // A failure here returns 0 although m_decode, and perhaps the multi-frame callback, has
        // already been called for this picture.
        if (!packed(m_decodedPack, picture))
            return 0;
        fn(m_port, packBuffer(m_decodedPack), int(m_decodedPack.GetSize()), &fi, m_decoded.user, int(info->frameSeq));
    }
    return 1;
}

void CCallBackManager::OnDecodedAudio(const SourceFrameInfo* info, const DecodedAudio* audio)
{
    if (!info || !audio || info->frameType != FRAME_TYPE_AUDIO || !WantsAudio())
        return;
    // Sound needs no packing: both callbacks get the decoder's samples directly, first as records,
    // then as a plain buffer with its length.
    if (const PlayDecodeCallBack fn = slotFn(m_decode))
    {
        PlayFrameData data;
        PlayFrameInfoEx ex;
        audioRecords(*info, *audio, &data, &ex);
        fn(m_port, &data, &ex, m_decode.user);
    }
    if (const PlayDecCallBack fn = slotFn(m_decoded))
    {
        PlayFrameInfo fi = audioFrameInfo(*info, *audio);
        fn(m_port, audio->data, audio->length, &fi, m_decoded.user, int(info->frameSeq));
    }
}

void CCallBackManager::OnDecodeInfo(const VideoDecodeInfo* info)
{
    const PlayDecInfoCallBack fn = slotFn(m_decInfo);
    if (!fn || !info)
        return;
    PlayDecodeInfo d;
    std::memset(&d, 0, sizeof d);
    d.encodeType = info->encodeType;
    d.sideInfo = info->encodeType;
    d.data = const_cast<unsigned char*>(info->sideData);
    fn(m_port, &d, m_decInfo.user, 0);
}

void CCallBackManager::OnMultiFrame(int lastIndex)
{
    if (const PlayMultiFrameCallBack fn = slotFn(m_multiFrame))
        fn(m_port, lastIndex, m_multiFrame.user, 0);
}

// ---------------------------------------------------------------------------------------------
// Display stage

int CCallBackManager::OnDisplayVideo(const SourceFrameInfo* info, const DecodedPicture* picture,
                                     const DecodedPicture* second, int32_t bufferingDelay)
{
    // An empty picture is refused before anything is called, so display callbacks can rely on a
    // positive width and height.
    if (!info || !picture || picture->widths[0] <= 0 || picture->heights[0] <= 0 ||
        info->frameType != FRAME_TYPE_VIDEO || !WantsVideo())
        return 0;
    if (const PlayDecodeCallBack fn = slotFn(m_visibleDecode))
    {
        PlayFrameData data;
        PlayFrameInfoEx ex;
        videoRecords(*info, *picture, &data, &ex);
        // Only the display stage knows this delay; records from the decode stage leave it 0.
        ex.bufferDelay = bufferingDelay;
        fn(m_port, &data, &ex, m_visibleDecode.user);
    }
    const PlayDecCallBack visible = slotFn(m_visible);
    const PlayDisplayCallBack display = slotFn(m_display);
    const PlayDoubleVisibleCallBack both = slotFn(m_doubleVisible);
    // Packing costs a pass over the picture, so it is left out when none of the three callbacks
    // needs the packed bytes.
    if (!visible && !display && !both)
        return 1;
    if (!packed(m_displayPack, picture))
        return 0;
    // One buffer serves all three callbacks in turn. As they get a writable pointer, changes made
    // by the first are seen by those after it.
    unsigned char* buffer = packBuffer(m_displayPack);
    const int size = int(m_displayPack.GetSize());
    const int width = picture->widths[0];
    const int height = picture->heights[0];
    if (visible)
    {
        PlayFrameInfo fi = videoFrameInfo(*info, *picture);
        visible(m_port, buffer, size, &fi, m_visible.user, int(info->frameSeq));
    }
    if (display)
        display(m_port, buffer, size, width, height, int(info->timeStamp), 3, m_display.user);
    // The second picture needs a buffer of its own, because the first one's is passed in the same
    // call. A missing or unpackable second picture skips this callback alone; the result is still
    // 1.
    if (both && second && packed(m_secondPack, second))
        both(m_port, buffer, size, width, height, packBuffer(m_secondPack), int(m_secondPack.GetSize()),
             m_secondPack.GetWidth(), m_secondPack.GetHeight(), m_doubleVisible.user);
    return 1;
}

void CCallBackManager::OnDisplayAudio(const SourceFrameInfo* info, const DecodedAudio* audio)
{
    if (!info || !audio || info->frameType != FRAME_TYPE_AUDIO || !WantsAudio())
        return;
    // The three callbacks below are independent, and a frame goes to each one that is registered.
    // The last takes stamp and sample type directly instead of in a struct.
    if (const PlayDecodeCallBack fn = slotFn(m_visibleDecode))
    {
        PlayFrameData data;
        PlayFrameInfoEx ex;
        audioRecords(*info, *audio, &data, &ex);
        fn(m_port, &data, &ex, m_visibleDecode.user);
    }
    if (const PlayDecCallBack fn = slotFn(m_visible))
    {
        PlayFrameInfo fi = audioFrameInfo(*info, *audio);
        fn(m_port, audio->data, audio->length, &fi, m_visible.user, int(info->frameSeq));
    }
    if (const PlayAudioCallBack fn = slotFn(m_audio))
        fn(m_port, audio->data, audio->length, int(info->timeStamp), audioSampleType(audio->bitsPerSample), m_audio.user);
}

int CCallBackManager::CheckPictureSize(const SourceFrameInfo* info)
{
    // Only key frames that state a size are looked at; for them the result is 1 whether or not the
    // size changed, and for the rest it is 0.
    if (!info || info->frameType != FRAME_TYPE_VIDEO || !isKeyFrameSubtype(info->frameSubType))
        return 0;
    if (info->width == 0 || info->height == 0)
        return 0;
    // Compares with the last key frame: 1920x1080 is reported at first, a second 1920x1080 is
    // silent, and 1280x720 is reported again. A change in either dimension is enough.
    if (info->width != m_lastKeyWidth || info->height != m_lastKeyHeight)
    {
        if (const PlayEncTypeChangeCallBack fn = slotFn(m_encTypeChange))
            fn(m_port, m_encTypeChange.user);
        if (const PlayEncTypeChangeCallBackEx fn = slotFn(m_encTypeChangeEx))
            fn(m_port, m_encTypeChangeEx.user, info->width, info->height);
        PostMessage(m_encChangeMsg);
        // The size is remembered even if nobody was listening, so a callback registered later
        // hears only of the next change.
        m_lastKeyWidth = info->width;
        m_lastKeyHeight = info->height;
    }
    return 1;
}

void CCallBackManager::OnOutputSizeChange(int width, int height)
{
    // Reports without comparing, unlike CheckPictureSize. It neither posts the message nor changes
    // the remembered key size, so the next key frame is still measured against the key frame
    // before it.
    if (const PlayEncTypeChangeCallBack fn = slotFn(m_encTypeChange))
        fn(m_port, m_encTypeChange.user);
    if (const PlayEncTypeChangeCallBackEx fn = slotFn(m_encTypeChangeEx))
        fn(m_port, m_encTypeChangeEx.user, width, height);
}

int CCallBackManager::OnDraw(PlayWindowHandle, void* deviceContext, int region)
{
    // Region 0 can reach both draw callbacks: the plain one here and, if it was turned on with
    // SetDrawRegion, the extended one below.
    if (region == 0)
    {
        if (const PlayDrawCallBack fn = slotFn(m_draw))
            fn(m_port, deviceContext, m_draw.user);
    }
    // The range test must come first, as region is used as an index.
    if (region >= 0 && region < kDrawRegions && m_drawRegions[region])
    {
        if (const PlayDrawCallBackEx fn = slotFn(m_drawEx))
            fn(m_port, region, deviceContext, m_drawEx.user);
    }
    // Drawn last, so the overlay lies on top of what the callbacks painted.
    if (m_overlay && m_overlay->opened)
        ivsOverlayDraw(m_overlay, deviceContext);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// File and recording events

int CCallBackManager::NotifyPlayEnd()
{
    // The window message is posted from the calling thread at once; only the callback is moved to
    // a thread of its own.
    PostMessage(m_fileEndMsg);
    // The graph may be gone by the time the thread runs: it takes the callback with it.
    const PlayFileEndCallBack fn = slotFn(m_fileEnd);
    void* const user = m_fileEnd.user;
    const int port = m_port;
    {
        // Counted before the thread exists. If the thread counted itself, waitForPlayEndNotices
        // could see 0 and return while a notice was about to start.
        std::lock_guard<std::mutex> g(g_noticeLock);
        ++g_noticeThreads;
    }
    // Captures copies only and never this, so the manager may be destroyed while the callback
    // runs.
    auto notice = [fn, user, port] {
        if (fn)
            fn(port, user);
        // Locked only after the callback has returned, so a callback may itself cause another
        // NotifyPlayEnd without blocking on the lock.
        std::lock_guard<std::mutex> g(g_noticeLock);
        if (--g_noticeThreads == 0)
            g_noticeDone.notify_all();
    };
    try
    {
        std::thread(notice).detach();
    }
    catch (const std::system_error&)
    {
        // std::thread throws when the system cannot start one. The count has to be taken back
        // here, or the wait below would never end. The callback is not called in this case, though
        // the method still returns 1.
        PLAY_LOG(PLAY_LOG_ERROR, "file end notice thread failed. port:%d", port);
        std::lock_guard<std::mutex> g(g_noticeLock);
        if (--g_noticeThreads == 0)
            g_noticeDone.notify_all();
    }
    return 1;
}

void waitForPlayEndNotices()
{
    // Blocks until each counted notice has finished. It must not be called from within a file-end
    // callback: that notice is still counted, so the wait would be for itself.
    std::unique_lock<std::mutex> g(g_noticeLock);
    g_noticeDone.wait(g, [] { return g_noticeThreads == 0; });
}

int CCallBackManager::OnPercent(int percent)
{
    if (const PlayPercentCallBack fn = slotFn(m_percent))
        fn(m_port, percent, m_percent.user);
    return 1;
}

void CCallBackManager::OnFileRef(int result)
{
    // Both forms are called if registered, but only the extended one learns the result.
    if (const PlayFileRefCallBack fn = slotFn(m_fileRef))
        fn(m_port, m_fileRef.user);
    if (const PlayFileRefCallBackEx fn = slotFn(m_fileRefEx))
        fn(m_port, result, m_fileRefEx.user);
}

void CCallBackManager::OnIndexProgress(float progress)
{
    if (const PlayFileIndexProgressCallBack fn = slotFn(m_indexProgress))
        fn(m_port, progress, m_indexProgress.user);
}

void CCallBackManager::OnFileTimeDone(uint32_t begin, uint32_t end)
{
    if (const PlayFileTimeDoneCallBack fn = slotFn(m_fileTimeDone))
        fn(m_port, begin, end, m_fileTimeDone.user);
}

int CCallBackManager::OnConvertEvent(int kind, int* continueFlag, char* newName)
{
    // The callback may write through continueFlag and newName. With none registered they are left
    // untouched, so the caller has to set them to its defaults beforehand.
    if (const PlayConvertCallBack fn = slotFn(m_convert))
        fn(m_port, kind, m_convert.user, continueFlag, newName);
    return 1;
}

int CCallBackManager::OnRecordWriteFailed()
{
    // The result is 1 with or without a listener and says nothing about the recording.
    if (const PlayRecordWriteFailedCallBack fn = slotFn(m_recordWriteFailed))
        fn(m_port, m_recordWriteFailed.user);
    return 1;
}

} // namespace Vidrel
