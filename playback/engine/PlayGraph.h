// One port's playback pipeline: its file and stream sources, decoders, pacer, renderers and
// recorder, wired together, with the control operations (open, close, input, play, stop, pause,
// step, speed, direction, fluency) and the frame path every frame takes from a source to the
// screen and the speakers.
//
// Lock order: the port lock of the export layer, the stream source's lock (its reset), then
// m_deliveryMutex; under m_deliveryMutex only the seek counts are read or raised and the decode
// callbacks called. m_recordMutex and m_keyMutex come after the port lock and are never held
// together or with m_deliveryMutex.
#ifndef VIDREL_PLAYGRAPH_H
#define VIDREL_PLAYGRAPH_H

#include "CallBackManager.h"
#include "Common/ParameterSets.h"
#include "Common/SFSystem.h"
#include "FileSource/FileStreamSource.h"
#include "FileSource/MotionDetect.h"
#include "MediaServices.h"
#include "NetSource/NetStreamSource.h"
#include "PlayMethod/PlayMethod.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace Orvex {
namespace StreamParser {
class CSPAes;
}
} // namespace Orvex

namespace Vidrel {

// What the play groups compare of their ports.
struct PlayState
{
    int32_t nStartTime;
    int32_t nEndTime;
    int32_t nCurPlayTime;
    int32_t endFlag;
    int32_t pauseFlag;
    int32_t openMode;
};

class CPlayGraph : public INetFrame,
                   public ISFDataCallback,
                   public ISFFileSourceListener,
                   public IPlayMethod,
                   public IRecordEventListener,
                   public IMultiVideoDecode,
                   public IIvsOverlayHost,
                   public ISFFileFrameInfoListener
{
public:
    enum
    {
        kRefFrames = CPlayMethod::kRefFrames,
        kStartTime = 120000,
        kSlowTime = 0,
        kFastTime = 240000,
        kFailedTime = 1920000
    };

    // timer: null for the process-wide play timer.
    explicit CPlayGraph(int port, CPlayTimer* timer = nullptr);
    ~CPlayGraph() override;
    CPlayGraph(const CPlayGraph&) = delete;
    CPlayGraph& operator=(const CPlayGraph&) = delete;

    // Control
    int OpenFile(const char* fileName);
    int CloseFile();
    int OpenStream(int bufferSize);
    int CloseStream();
    // A playing stream port being closed: the frame thread ends and the pictures the decoder
    // still holds go out before the port stops.
    void DrainStream();
    int InputData(const uint8_t* data, int size);
    int Play(PlayWindowHandle window);
    int Stop();
    int Pause(int flag);
    int Fast();
    int Slow();
    int OneByOne();
    int OneByOneBack();
    int SetPlaySpeed(float speed);
    int ChangeRate(int framesPerSecond);
    int SetPlayDirection(int direction);
    int SetPlayMethod(int startMs, int slowMs, int fastMs, int maximumMs);
    int ResetBuffer(int kind);
    int GetBufferValue(int kind);
    float GetCurrentFrameRateEx();
    int SetRenderMode(int type);
    int SetDecodeStrategy(int strategy);
    int PlaySoundShare();
    int SetSEnhanceMode(int mode);
    // 1 when an AES key was made of the key (16 or 32 bytes).
    int SetSecurityKey(const uint8_t* key, int length);
    int SetDelayTime(int delayMs, int thresholdMs);
    int SetCurrentFrameNum(uint32_t number);
    int StartFileFrameDetect(const FileInfoFrameSearch* search);
    int StopFileFrameDetect();
    int SetFileInfoFrameCallback(int imageType, PlayFileInfoFrameCallBack callback, void* user);
    // Hands the callback manager (or nothing) to the renderer as a region's draw callback; the
    // renderer's result, -1 without a renderer.
    int SetDrawCallback(int region, bool enable);

    // Display, pictures and picture algorithms (PlayGraphPicture.cpp).
    int SetDisplayRegion(int region, const PlayRect* source, PlayWindowHandle window, int enable);
    int SetColor(int brightness, int contrast, int saturation, int hue);
    int GetColor(int* brightness, int* contrast, int* saturation, int* hue);
    int GetPicQuality() const { return m_nPicQuality; }
    int CatchPic(const char* fileName);
    int CatchPicEx(const char* fileName, int code);
    int CatchResizePic(const char* fileName, int width, int height, int code);
    // bmpType 1 gives 24 bits, any other 32; width and height above 0 scale the picture.
    int GetPicBMP(uint8_t* buffer, uint32_t size, uint32_t* written, int width, int height, int bmpType);
    int GetPicJPEG(uint8_t* buffer, uint32_t size, uint32_t* written, int quality);
    int GetPicTIFF(uint8_t* buffer, uint32_t size, uint32_t* written);
    int StartFisheye();
    int StartFisheyeEx(int startType, int funcType, void* channels, int count, const int32_t* maxOutput);
    int OptFisheyeParams(int operation, void* params);
    int FisheyeEptzUpdate(void* params, int secondRegion);
    int FisheyeSecondRegion(PlayWindowHandle window, void* params, int enable);
    int FisheyeTrackFrame(uintptr_t a, uintptr_t b);
    int StopFisheye();
    int StartDeHaze();
    int SetDehazeParams(int light, int autoLight, int autoRun);
    int StopDeHaze();
    int StartIVSE();
    int SetIVSEParams(void* params, int enable);
    int StopIVSE();
    int StartEdgeEnhance(int level, int mode);
    int StopEdgeEnhance();
    int StartVideoStable();
    int StopVideoStable();
    int SplitProc(int mode);
    int SplitProcUpdate(const PlayRect* area);
    int SetEngine(int engine, int renderType);
    int VerticalSyncEnable(int enable);
    int OutsideRender(int region, int x, int y, int width, int height);
    int RefreshPlay();
    // Opens (not 0) or closes the port's IVS overlay.
    void RenderPrivateData(int enable);

    // Recording (PlayGraphRecord.cpp).
    int StartDataRecord(const char* fileName, int kind, bool makeFolders);
    int StartDataRecordEx(const char* fileName, int kind, PlayRecordWriteFailedCallBack listener, void* user);
    int StartAVIConvert(const char* fileName, PlayConvertCallBack callback, void* user);
    int StartAVIResizeConvert(const char* fileName, int width, int height);
    int StopDataRecord();
    int WriteData(const uint8_t* data, uint32_t length);
    int SetupPrepareTime(int seconds, const char* path);
    int StartPrepareRecord(const char* path);
    int StopPrepareRecord();
    int SetDecodeThreadNum(int count);
    int SetDecodeKey(const uint8_t* key, int length);

    // Positions and queries (PlayGraphPosition.cpp). A file port is positioned through its index
    // once that is complete, else through the file source by ratio.
    int SetPlayPos(float fraction);
    float GetPlayPos();
    uint32_t GetFileTime();
    int32_t GetPlayedFrames();
    int32_t GetPlayedTimeEx();
    int SetPlayedTimeEx(uint32_t ms);
    int SetPlayedAbsTime(const PlayTimeRecord* time);
    // 0 when the index found the time, -1 when not.
    int SeekByAbsTime(const PlayTimeRecord* time);
    // type KEY_POS_BY_FRAME or KEY_POS_BY_MS.
    int GetKeyFramePos(int32_t value, int32_t type, KeyFramePosition* position);
    int GetNextKeyFramePos(int32_t value, int32_t type, KeyFramePosition* position);
    int GetKeyFramePosByAbsTime(PlaySystemTime* time, KeyFramePosition* position);
    int GetNextKeyFramePosByAbsTime(PlaySystemTime* time, KeyFramePosition* position);
    int QueryInfo(int kind, char* buffer, int length, int* returned);
    int GetPictureSize(int* width, int* height);
    int GetLastYUVFrame(PlayFrameData* frame);
    // 1, or -1 before the first picture.
    int GetPlayState(PlayState* state);

    // INetFrame
    int OnNetFrame(int userValue, SourceFrameInfo* info, uint32_t resets) override;
    int OnNetRawData(const uint8_t* data, int size, int flag) override;
    int OnNetIdle(int userValue) override;
    void OnNetReset() override;
    // ISFDataCallback
    int OnFrame(int32_t direction, PlayFrameRecord* record, int32_t flags) override;
    int OnRawData(const uint8_t* data, uint32_t length) override;
    int OnFlush(int32_t direction, PlayFrameRecord* record) override;
    int OnPercent(int32_t percent) override;
    // ISFFileSourceListener
    int OnIndexFinished(int32_t result, int32_t notRestored) override;
    int OnFileTimeDone(uint32_t begin, uint32_t end) override;
    int OnAnalyzeFrame(PlayFrameRecord* record, int32_t isLast) override;
    int OnSeek() override;
    int OnIndexProgress(float progress) override;
    // IPlayMethod
    int OnPlayVideo(DecodedPicture* picture, SourceFrameInfo* info, int throwFlag) override;
    int OnRefreshVideo(DecodedPicture* picture, SourceFrameInfo* info, int noCallback) override;
    int OnPlayAudio(DecodedAudio* audio, SourceFrameInfo* info, int dropFlag) override;
    int OnPlayEnd(int backward) override;
    int GetAudioRenderState(SourceFrameInfo* info) override;
    // IRecordEventListener
    int OnFrameRateChange(int frameRate, uint32_t frameTime, int* continueFlag, char* newName) override;
    int OnResolutionChange(int width, int height, uint32_t frameTime, int* continueFlag, char* newName) override;
    int OnWriteFail() override;
    // IMultiVideoDecode
    int OnVideoDecoded(int userValue, PlayFrameRecord* frame, DecodedPicture* picture) override;
    // IIvsOverlayHost
    int OverlayFrameNumber() override;
    int OverlayFrameRate() override;
    // ISFFileFrameInfoListener: the picture of a motion event's start to the caller.
    int OnFileFrameInfo(MotionEventRecord* event) override;

    // Frame path stages, entered from the sources' threads.
    int DecodeVideo(PlayFrameRecord* record, int userValue, int flags);
    int DecodeAudio(SourceFrameInfo* info, int userValue, int flags);
    // Cuts the decoded sound to what the frame's edit plays; false when nothing is left.
    static bool TrimDecodedAudio(const SourceFrameInfo& info, DecodedAudio* audio);

    // What the export layer reads and sets.
    int GetPort() const { return m_nPort; }
    int GetStreamMode() const { return m_nStreamMode; }
    void SetStreamMode(int mode) { m_nStreamMode = mode; }
    float GetPlaySpeed() const { return m_fSpeed; }
    int IsStopped() const { return m_bStopped; }
    int IsPaused() const { return m_bPause; }
    PlayWindowHandle GetWindow() const { return m_hWnd; }
    void GetFluency(int* start, int* slow, int* fast, int* failed) const;
    void SetLargePicMode(int mode) { m_nLargePicMode = mode; }
    void SetPicQuality(int on) { m_nPicQuality = on; }
    void SetRotateAngle(int angle) { m_nRotateAngle = angle; }
    void SetColour(int brightness, int contrast, int saturation, int hue);
    void SetChooseFrame(int index) { m_nChooseFrame = index; }
    void SetMemMinimized(int flag) { m_bMemMinimized = flag; }
    bool IsFile() const { return m_nStreamMode == STREAM_MODE_FILE; }
    int GetFrameRate() const { return m_nFrameRate; }
    int GetAudioChannels() const { return m_nAudioChannels; }
    CAudioRender* GetAudioRender() { return m_audioRender.get(); }
    CAudioDecode* GetAudioDecode() { return m_audioDecode.get(); }
    CVideoRender* GetVideoRender() { return m_videoRender.get(); }
    CVideoDecode* GetVideoDecode() { return m_videoDecode.get(); }
    CRecorder* GetRecorder() { return m_recorder.get(); }
    CVideoAlgorithmProc* GetVideoAlgorithm() { return m_videoAlgorithm.get(); }
    CVideoAlgorithmProc* GetSecondAlgorithm() { return m_pSecondAlgorithm.get(); }
    CPreRecord* GetPreRecord() { return m_pPreRecord.get(); }
    CPlayMethod& GetPlayMethod() { return m_playMethod; }
    CFileStreamSource& GetFileSource() { return m_fileSource; }
    CNetStreamSource& GetNetSource() { return m_netSource; }
    CCallBackManager& GetCallBackManager() { return m_callBack; }

private:
    // Frame path helpers (PlayGraphFramePath.cpp).
    // seeks: the seek count the frame belongs to.
    int Dispatch(int userValue, PlayFrameRecord* record, int flags, uint32_t seeks);
    int DecryptFrame(SourceFrameInfo* info);
    int KeyFrameOnlyTest(const SourceFrameInfo& info);
    int FrameDuration(const SourceFrameInfo& info);
    int CheckFrame(const SourceFrameInfo& info);
    int CheckSvcFrame(const SourceFrameInfo& info);
    // A buffer of the pacer to decode into; logs when there is none.
    RefFrameEntry* TakeDecodeBuffer(const uint8_t* avoid);
    int DecodeSingle(PlayFrameRecord* record, DecodedPicture* picture);
    // Hands every picture the decoder still holds to the callbacks and the pacer, in order.
    void DrainDecoder(int userValue, PlayFrameRecord* record);
    // A seek came while the current frame was decoded: its picture belongs to the old position.
    bool SeekedSinceDispatch() const { return m_nSeekCount.load() != m_nDecoderSeekCount; }
    // After a seek to a frame behind its key frame, the frames before it are decoded, not shown.
    // Pictures come out in the order they are shown, a reordering decoder's some frames after
    // their own: NoteSeekFlag takes each frame's seek flag as it is fed, HiddenBySeek tells of a
    // picture that came out (its own frame's record) whether it lies before the target's own.
    void NoteSeekFlag(int flags, const PlayFrameRecord& fed);
    bool HiddenBySeek(const PlayFrameRecord& picture);
    // Calls hand (the decode callbacks of a picture) under m_deliveryMutex unless a seek or reset
    // came since the frame was dispatched; false then.
    template <typename F>
    bool DeliverDecoded(F&& hand);
    int DecodeTwoPictures(PlayFrameRecord* record, DecodedPicture* picture);
    int PostProcess(PlayFrameRecord* record, DecodedPicture* picture, int consumed);
    void SetupAlgorithms(const SourceFrameInfo& info, const DecodedPicture& picture);
    // A free picture buffer as the output of a post-processing step; false when none.
    bool TakeOutputBuffer(const DecodedPicture& input, DecodedPicture* output);
    DecodedPicture* RunAlgorithms(CVideoAlgorithmProc* holder, DecodedPicture* picture, DecodedPicture work[2],
                                  bool regionZero);
    void AdaptRealtimeSpeed();
    void FillDecodeInput(DEC_INPUT_PARAM* input, RefFrameEntry* ref, const SourceFrameInfo& info,
                         const uint8_t* data, uint32_t length);
    void QueueWithoutPicture(int userValue, PlayFrameRecord* record);
    // The frame thread's hand-over of a picture to the pacer: dropped there, under the pacer's
    // lock, when a seek or reset came since the frame was dispatched (OnSeek raises the count,
    // then resets the pacer).
    int QueueVideo(DecodedPicture* picture, int userValue, PlayFrameRecord* record, int duration);
    // Hands a decoded picture to a recorder that re-encodes pictures.
    void RecordPicture(const SourceFrameInfo& info, DecodedPicture* picture);
    // The side-information block, cleared, with the frame's codec set-up bytes; null without one.
    VideoDecodeInfo* PrepareDecodeInfo(const SourceFrameInfo& info);
    int RecorderKind();
    // The port's pre-record ring, made when missing; null when none can be made. Under the record
    // lock.
    CPreRecord* PreRecordRing();
    int32_t BufferingDelay();
    bool IsSvc(const SourceFrameInfo& info) const { return info.svcAllLevels > 1 && info.streamType == 13; }
    // An audio-only file is known once a frame of it has been indexed.
    bool IsAudioOnlyFile()
    {
        CAudioFrameList& list = m_fileSource.GetAudioList();
        return IsFile() && list.IsActive() && (m_fileSource.IsIndexComplete() || list.GetCount() > 0);
    }
    int KeyFramePos(int32_t value, int32_t type, KeyFramePosition* position, bool next);
    int KeyFramePosByAbsTime(PlaySystemTime* time, KeyFramePosition* position, bool next);

    CFileStreamSource m_fileSource;
    CNetStreamSource m_netSource;
    std::unique_ptr<CVideoDecode> m_videoDecode;
    std::unique_ptr<CAudioDecode> m_audioDecode;
    CPlayMethod m_playMethod;
    std::unique_ptr<CVideoRender> m_videoRender;
    std::unique_ptr<CAudioRender> m_audioRender;
    std::unique_ptr<CRecorder> m_recorder;
    std::atomic<int32_t> m_nStreamMode;
    std::atomic<PlayWindowHandle> m_hWnd;
    std::atomic<int32_t> m_bStopped;
    std::atomic<int32_t> m_bPause;
    std::atomic<int32_t> m_nStartTime;
    std::atomic<int32_t> m_nSlowTime;
    std::atomic<int32_t> m_nFastTime;
    std::atomic<int32_t> m_nFailedTime;
    std::atomic<int32_t> m_nFrameRate;
    std::atomic<float> m_fFrameRate;
    int32_t m_nPort;
    CCallBackManager m_callBack;
    int32_t m_nPicWidth;
    int32_t m_nPicHeight;
    int32_t m_nPicStride;
    // Seeks of the file source and resets of the stream source (counted on the caller's thread)
    // and the count the video decoder's state belongs to (the decoding thread's own): a decoder
    // that still holds pictures and reorder state from before is closed before the next frame.
    // A reset raises the count under m_deliveryMutex, and a picture goes to the decode callbacks
    // only under it after its count was checked: a reset waits for a picture on its way, and none
    // from before comes after it.
    std::atomic<uint32_t> m_nSeekCount{0};
    uint32_t m_nDecoderSeekCount = 0;
    // The decoding thread's own: frames before a seek target were fed (m_bSeekLeadIn); the
    // target (file offset, sequence and time) was fed and its picture has not come out yet, with
    // the frames fed since.
    bool m_bSeekLeadIn = false;
    bool m_bSeekTargetPending = false;
    uint64_t m_nSeekTargetOffset = 0;
    uint32_t m_nSeekTargetSeq = 0;
    uint32_t m_nSeekTargetTime = 0;
    int32_t m_nFramesAfterTarget = 0;
    CSFMutex m_deliveryMutex;
    // Reset by a seek on the caller's thread while the read thread writes them.
    std::atomic<int32_t> m_nLastFrameSeq;
    std::atomic<int32_t> m_nLastSubType;
    std::atomic<float> m_fSpeed;
    std::atomic<int32_t> m_nLargePicMode;
    std::atomic<int32_t> m_nPicQuality;
    std::atomic<int32_t> m_nRotateAngle;
    std::atomic<int32_t> m_bDeHazeStopped;
    CSFMutex m_recordMutex;
    std::unique_ptr<CPreRecord> m_pPreRecord; // made by the pre-record exports
    std::atomic<int32_t> m_nBrightness;
    std::atomic<int32_t> m_nContrast;
    std::atomic<int32_t> m_nSaturation;
    std::atomic<int32_t> m_nHue;
    int32_t m_nSvcLastSeq;
    int32_t m_nSvcKeySeq;
    CSFMutex m_keyMutex;
    char m_keyCheck[64];
    int32_t m_nKeyCheckLen;
    Orvex::StreamParser::CSPAes* m_pAesKey;
    std::unique_ptr<CTileDecodePool> m_pMultiDecode;
    std::atomic<int32_t> m_nChooseFrame;
    IvsOverlayContext m_ivsOverlay;
    int32_t m_bMemMinimized;
    std::unique_ptr<CVideoAlgorithmProc> m_videoAlgorithm;
    std::unique_ptr<CVideoAlgorithmProc> m_pSecondAlgorithm;
    int32_t m_nFisheyeOutWidth;
    int32_t m_nFisheyeOutHeight;
    int32_t m_nFisheyeStartType = 0;
    int32_t m_nFisheyeFuncType = 0;
    std::unique_ptr<C3rdDecryptBase> m_p3rdDecrypt;
    std::unique_ptr<CPostProcess> m_postProcess;
    PlayFrameRecord m_frameRecords[kRefFrames];
    // The decoding thread's own: what a key frame without parameter sets gets in front.
    CParameterSets m_parameterSets;
    // The decode thread's side-information block, reused for every frame.
    std::unique_ptr<VideoDecodeInfo> m_decodeInfo;
    // Total audio channels of the last audio frame.
    std::atomic<int32_t> m_nAudioChannels;
    // The position the last SetPlayedTimeEx asked for, and the time played before it.
    int32_t m_nSeekFromTime;
    int32_t m_nSeekTime;
    std::unique_ptr<FileInfoFrameSearch> m_pDetectParam;
    std::unique_ptr<CVideoDecode> m_pInfoFrameDecode;
    std::unique_ptr<CMotionDetect> m_pMotionDetect;
    int32_t m_nInfoFramePicType;
    // The time of the last video frame a frame scan analysed.
    PlayAnalyzeTime m_lastAnalyzeTime;
};

} // namespace Vidrel

#endif
