// The points at which a port's play graph hands frames, pictures, sound and file events to the
// user's callbacks: the callback slots the registration exports fill, the records the user
// receives, the packed copies of pictures and the window messages.
#ifndef VIDREL_CALLBACKMANAGER_H
#define VIDREL_CALLBACKMANAGER_H

#include "FileSource/FrameRecords.h"
#include "MediaServices.h"
#include "PlayMethod/DecodedMedia.h"
#include "vidrel/PlayApi.h"

#include <atomic>
#include <cstdint>

namespace Vidrel {

// What the IVS overlay asks of its port's graph; the graph answers without the port lock, as
// the overlay runs on the graph's own threads.
class IIvsOverlayHost
{
public:
    virtual ~IIvsOverlayHost() {}
    // The frame number of the picture shown last, or -1 before one was shown.
    virtual int OverlayFrameNumber() = 0;
    // Frames per second of the picture shown last, or -1 before one was shown.
    virtual int OverlayFrameRate() = 0;
};

// The IVS overlay of a port.
struct IvsOverlayContext
{
    PlayWindowHandle window;
    int32_t port;
    int32_t opened;
    IIvsOverlayHost* host;
};

// A user callback and its user value. Registrations replace slots while the library's threads
// call them; each half is read whole, the pair is not read together.
template <typename F>
struct CallbackSlot
{
    std::atomic<F> fn{nullptr};
    std::atomic<void*> user{nullptr};

    void Set(F f, void* u)
    {
        user = u;
        fn = f;
    }
};

// A window and the message posted to it.
struct MessageTarget
{
    std::atomic<PlayWindowHandle> window{0};
    std::atomic<uint32_t> message{0};
};

class CCallBackManager : public ISFVideoRenderCallback
{
public:
    enum
    {
        kDrawRegions = DISPLAY_REGIONS
    };

    explicit CCallBackManager(int port);
    ~CCallBackManager() override;
    CCallBackManager(const CCallBackManager&) = delete;
    CCallBackManager& operator=(const CCallBackManager&) = delete;

    void SetOverlayContext(IvsOverlayContext* overlay) { m_overlay = overlay; }
    void SetLastVideoSeq(int32_t seq) { m_lastVideoSeq = seq; }
    int32_t GetLastVideoSeq() const { return m_lastVideoSeq; }

    // 1 video, 2 audio, 3 both; other values are refused (0).
    int SetDecodeStream(int stream);
    int GetDecodeStream() const { return m_decodeStream; }

    // The frame stage. 0 ends the frame path for the frame (a watermark callback took it).
    int OnWaterMark(const SourceFrameInfo* info);
    // 0 when the user dropped the frame.
    int OnDemux(const SourceFrameInfo* info);
    void OnOSDInfo(const SourceFrameInfo* info);
    void OnCheckFailed(uint32_t frameSeq);
    void OnPrivateData(const SourceFrameInfo* info);
    int OnIVSElement(int kind, const void* data, int length);
    void OnFishEyeInfo(const SourceFrameInfo* info);
    // The decode stage.
    int OnDecodedVideo(const SourceFrameInfo* info, const DecodedPicture* picture, int subIndex);
    void OnDecodedAudio(const SourceFrameInfo* info, const DecodedAudio* audio);
    void OnDecodeInfo(const VideoDecodeInfo* info);
    // The two-picture decode: the index of the last sub-picture decoded.
    void OnMultiFrame(int lastIndex);
    // The display stage.
    int OnDisplayVideo(const SourceFrameInfo* info, const DecodedPicture* picture, const DecodedPicture* second,
                       int32_t bufferingDelay);
    void OnDisplayAudio(const SourceFrameInfo* info, const DecodedAudio* audio);
    // Reports a video key frame of another size than the last; 1 when the frame was a sized key frame.
    int CheckPictureSize(const SourceFrameInfo* info);
    void OnOutputSizeChange(int width, int height);
    // File events.
    int NotifyPlayEnd();
    int OnPercent(int percent);
    void OnFileRef(int result);
    void OnIndexProgress(float progress);
    void OnFileTimeDone(uint32_t begin, uint32_t end);
    // Recording events: kind 1 a frame-rate change, 2 a resolution change; the user answers
    // through both pointers.
    int OnConvertEvent(int kind, int* continueFlag, char* newName);
    int OnRecordWriteFailed();

    int OnDraw(PlayWindowHandle window, void* deviceContext, int region) override;

    int32_t GetLastKeyWidth() const { return m_lastKeyWidth; }
    int32_t GetLastKeyHeight() const { return m_lastKeyHeight; }

    // Marks a region for the extended draw callback; false outside 0 to 16.
    bool SetDrawRegion(int region);
    bool IsRegionDrawn(int region) const { return region >= 0 && region < kDrawRegions && m_drawRegions[region]; }

    CallbackSlot<PlayDecCallBack> m_decoded;
    CallbackSlot<PlayDecodeCallBack> m_decode;
    CallbackSlot<PlayMultiFrameDecCallBack> m_multiFrameDecoded;
    CallbackSlot<PlayDisplayCallBack> m_display;
    CallbackSlot<PlayDecCallBack> m_visible;
    CallbackSlot<PlayDecodeCallBack> m_visibleDecode;
    CallbackSlot<PlayDoubleVisibleCallBack> m_doubleVisible;
    CallbackSlot<PlayAudioCallBack> m_audio;
    CallbackSlot<PlayEncTypeChangeCallBack> m_encTypeChange;
    CallbackSlot<PlayEncTypeChangeCallBackEx> m_encTypeChangeEx;
    CallbackSlot<PlayDemuxCallBack> m_demux;
    CallbackSlot<PlayOSDInfoCallBack> m_osdInfo;
    CallbackSlot<PlayWaterMarkCallBack> m_waterMark;
    CallbackSlot<PlayWaterMarkCallBackEx> m_waterMarkEx;
    CallbackSlot<PlayWaterMarkCallBack> m_zantheWaterMark; // kept, never called
    CallbackSlot<PlaySourceBufCallBack> m_sourceBuf;        // kept, never called
    CallbackSlot<PlayMultiFrameCallBack> m_multiFrame;
    CallbackSlot<PlayIVSCallBack> m_ivs;
    CallbackSlot<PlayGPSCallBack> m_gps;
    CallbackSlot<PlayFishEyeInfoCallBack> m_fishEyeInfo;
    CallbackSlot<PlayDecInfoCallBack> m_decInfo;
    CallbackSlot<PlayDigitalSignCallBack> m_digitalSign;
    CallbackSlot<PlayFileEndCallBack> m_fileEnd;
    CallbackSlot<PlayFileRefCallBack> m_fileRef;
    CallbackSlot<PlayFileRefCallBackEx> m_fileRefEx;
    CallbackSlot<PlayFileIndexProgressCallBack> m_indexProgress;
    CallbackSlot<PlayFileTimeDoneCallBack> m_fileTimeDone;
    CallbackSlot<PlayAnalyzePositionCallBack> m_analyzePosition;
    CallbackSlot<PlayFileInfoFrameCallBack> m_fileInfoFrame;
    CallbackSlot<PlayPercentCallBack> m_percent;
    CallbackSlot<PlayConvertCallBack> m_convert;
    CallbackSlot<PlayRecordWriteFailedCallBack> m_recordWriteFailed;
    CallbackSlot<PlayDrawCallBack> m_draw;
    CallbackSlot<PlayDrawCallBackEx> m_drawEx;
    MessageTarget m_fileEndMsg;
    MessageTarget m_encChangeMsg;

private:
    bool WantsVideo() const;
    bool WantsAudio() const;
    void PostMessage(const MessageTarget& target);

    int32_t m_port;
    CYuvConvert m_decodedPack;
    CYuvConvert m_displayPack;
    std::atomic<int32_t> m_decodeStream;
    std::atomic<int32_t> m_lastVideoSeq;
    IvsOverlayContext* m_overlay;
    std::atomic<int32_t> m_drawRegions[kDrawRegions];
    int32_t m_lastKeyWidth;
    int32_t m_lastKeyHeight;
    CYuvConvert m_secondPack;
};

// Waits until every file-end notification thread has called its callback and ended; the library
// does this before it is unloaded.
void waitForPlayEndNotices();

} // namespace Vidrel

#endif
