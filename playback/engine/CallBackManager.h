// The points at which a port's play graph hands frames, pictures, sound and file events to the
// user's callbacks. The callback slots, the records the user receives and their registration
// belong to the callback exports; while a slot is not registered each point does what it does
// without a callback, which is what this class does.
#ifndef VIDREL_CALLBACKMANAGER_H
#define VIDREL_CALLBACKMANAGER_H

#include "FileSource/FrameRecords.h"
#include "MediaServices.h"
#include "PlayMethod/DecodedMedia.h"

#include <atomic>
#include <cstdint>

namespace Vidrel {

// The IVS overlay of a port.
struct IvsOverlayContext
{
    PlayWindowHandle window;
    int32_t port;
    int32_t opened;
};

class CCallBackManager : public ISFVideoRenderCallback
{
public:
    explicit CCallBackManager(int port);
    ~CCallBackManager() override;
    CCallBackManager(const CCallBackManager&) = delete;
    CCallBackManager& operator=(const CCallBackManager&) = delete;

    void SetOverlayContext(IvsOverlayContext* overlay) { m_overlay = overlay; }
    void SetLastVideoSeq(int32_t seq) { m_lastVideoSeq = seq; }
    int32_t GetLastVideoSeq() const { return m_lastVideoSeq; }

    // 0 ends the frame path for the frame (a watermark callback took it).
    int OnWaterMark(const SourceFrameInfo* info);
    // 0 when the user dropped the frame.
    int OnDemux(const SourceFrameInfo* info);
    void OnOSDInfo(const SourceFrameInfo* info);
    void OnCheckFailed(uint32_t frameSeq);
    void OnPrivateData(const SourceFrameInfo* info);
    void OnFishEyeInfo(const SourceFrameInfo* info);
    int OnDecodedVideo(const SourceFrameInfo* info, const DecodedPicture* picture, int subIndex);
    void OnDecodedAudio(const SourceFrameInfo* info, const DecodedAudio* audio);
    void OnDecodeInfo(const VideoDecodeInfo* info);
    int OnDisplayVideo(const SourceFrameInfo* info, const DecodedPicture* picture, const DecodedPicture* second,
                       int32_t bufferingDelay);
    void OnDisplayAudio(const SourceFrameInfo* info, const DecodedAudio* audio);
    // Keeps the size of the last video key frame; 1 when the frame was a sized key frame.
    int CheckPictureSize(const SourceFrameInfo* info);
    void OnOutputSizeChange(int width, int height);
    // The two-picture decode: the index of the last sub-picture decoded.
    void OnMultiFrame(int lastIndex);
    int NotifyPlayEnd();
    int OnPercent(int percent);
    void OnFileRef(int result);
    void OnIndexProgress(float progress);
    void OnFileTimeDone(uint32_t begin, uint32_t end);
    // kind 1 a frame-rate change, 2 a resolution change; the user answers through both.
    int OnConvertEvent(int kind, int* continueFlag, char* newName);
    int OnRecordWriteFailed();

    int OnDraw(PlayWindowHandle window, void* deviceContext, int region) override;

    int32_t GetLastKeyWidth() const { return m_lastKeyWidth; }
    int32_t GetLastKeyHeight() const { return m_lastKeyHeight; }

private:
    int32_t m_port;
    std::atomic<int32_t> m_lastVideoSeq;
    IvsOverlayContext* m_overlay;
    int32_t m_lastKeyWidth;
    int32_t m_lastKeyHeight;
};

} // namespace Vidrel

#endif
