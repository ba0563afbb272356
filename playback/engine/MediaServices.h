// What the play graph calls of the playback library's decoders, renderers, audio output,
// recorders, picture algorithms, post-processing and outside decryption. The media part of the
// library implements these classes and installs a factory that makes them; a graph made while no
// factory is installed has none of them and decodes, shows and records nothing.
#ifndef VIDREL_MEDIASERVICES_H
#define VIDREL_MEDIASERVICES_H

#include "FileSource/FrameRecords.h"
#include "PlayMethod/DecodedMedia.h"
#include "PlayMethod/PlayTimer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Vidrel {

// A window of the caller's; 0 none, kAnyWindow ("-1") plays without a window at normal speed.
typedef uintptr_t PlayWindowHandle;
const PlayWindowHandle kAnyWindow = ~PlayWindowHandle(0);

struct PlayRect
{
    int32_t left, top, right, bottom;
};

// Decode input of one frame.
struct DEC_INPUT_PARAM
{
    RefFrameEntry* refFrame; // the buffer to decode into
    const uint8_t* data;     // the frame body
    int32_t length;
    int32_t mode;            // 1 (3 is the decoder's own choice for some streams)
    int32_t reserved;        // 1
    int32_t speedFlag;       // kDecodeNormalSpeed at normal speed, else 0
    int32_t subType;         // the frame's subtype
};

const int32_t kDecodeNormalSpeed = int32_t(0x80000000u);

// The decoder's side information of one decode; zeroed by the graph before each decode.
struct VideoDecodeInfo
{
    int32_t sideDataFlag;   // non-zero when the decoder produced side information
    int32_t encodeType;     // written by the decoder front after each decode
    int32_t sideDataLength;
    uint8_t sideData[4024];
    uint8_t reserved[16456];
    uint32_t codecSetup;    // the frame's first four bytes of codec set-up data
    uint32_t frameByte;     // one further byte of the frame
};
static_assert(offsetof(VideoDecodeInfo, codecSetup) == 20492, "decode information layout");
static_assert(sizeof(VideoDecodeInfo) == 20500, "decode information size");

// Picture algorithm slots.
enum
{
    ALGORITHM_DEHAZE = 0,
    ALGORITHM_EDGE_ENHANCE = 1,
    ALGORITHM_IVSE = 2,
    ALGORITHM_STABLE = 3,
    ALGORITHM_FISHEYE = 4,
    ALGORITHM_SPLIT = 5,
    ALGORITHM_SLOTS = 6
};

// Display regions: 0 the play window, 16 the fisheye view's second picture.
enum
{
    DISPLAY_REGION_MAIN = 0,
    DISPLAY_REGION_SECOND = 16,
    DISPLAY_REGIONS = 17
};

// Recorder kinds.
enum
{
    RECORDER_NONE = -1,
    RECORDER_RAW = 0,
    RECORDER_AVI = 1,
    RECORDER_ASF = 2,
    RECORDER_SEGMENT = 3,
    RECORDER_PICTURES = 4
};

// Told after a picture was drawn into a region, before it is shown.
class ISFVideoRenderCallback
{
public:
    virtual ~ISFVideoRenderCallback() {}
    virtual int OnDraw(PlayWindowHandle window, void* deviceContext, int userValue) = 0;
};

// Receives the pictures of tiled frames, the tiles joined into one picture.
class IMultiVideoDecode
{
public:
    virtual ~IMultiVideoDecode() {}
    virtual int OnVideoDecoded(int userValue, PlayFrameRecord* frame, DecodedPicture* picture) = 0;
};

// Told by the recorders.
class IRecordEventListener
{
public:
    virtual ~IRecordEventListener() {}
    // continueFlag and newName (512 bytes) are the listener's answer.
    virtual int OnFrameRateChange(int frameRate, uint32_t frameTime, int* continueFlag, char* newName) = 0;
    virtual int OnResolutionChange(int width, int height, uint32_t frameTime, int* continueFlag, char* newName) = 0;
    virtual int OnWriteFail() = 0;
};

class CVideoDecode
{
public:
    virtual ~CVideoDecode() {}
    // The decoder's result; -1 on failure. Used for the second field of a frame.
    virtual int Decode(int encodeType, DEC_INPUT_PARAM* input, DecodedPicture* picture) = 0;
    // The ordinary decode path: bytes of the body used, 0 without a picture, negative on failure.
    virtual int DecodeEx(DEC_INPUT_PARAM* input, int encodeType, DecodedPicture* picture, VideoDecodeInfo* info) = 0;
    virtual int Close() = 0;
    virtual int SetResolution(int width, int height) = 0;
    virtual int SetDecodeThreadNum(int count) = 0;
    // 1 when SetDecodeThreadNum(count) would close the decoder instance that exists now.
    virtual int ThreadNumCloses(int count)
    {
        (void)count;
        return 0;
    }
    // 1 when SetResolution(width, height) would close the decoder instance that exists now.
    virtual int ResolutionCloses(int width, int height)
    {
        (void)width;
        (void)height;
        return 0;
    }
    virtual int SetDecodeKey(int length, const uint8_t* key) = 0;
    // A picture the decoder still holds at the end of the data: above 0 while pictures come.
    virtual int GetLastFrame(DecodedPicture* picture) = 0;
    // The stream's key-frame subtype (0 or 18; -1 until the engine writes it).
    virtual int GetKeyFrameSubType() = 0;
    virtual void SetKeyFrameSubType(int subType) = 0;
    // 1 when stored; 0 while a decoder exists.
    virtual int SetDecodeStrategy(int strategy) = 0;
    // The decode engine (1 software, 2 hardware, 3 hardware into the surface renderer, 4 media
    // SDK) for the decoders made from now on; 1 when taken, 0 when refused.
    virtual int SetDecodeEngine(int engine)
    {
        (void)engine;
        return 0;
    }
};

class CAudioDecode
{
public:
    virtual ~CAudioDecode() {}
    // 0 when a block was produced, -2 when none was, -1 on failure. Some codecs correct the
    // frame's bits per sample to that of their output.
    virtual int Decode(SourceFrameInfo* frame, DecodedAudio* audio) = 0;
    // The factor the decoded samples are multiplied by; 0.
    virtual int SetAudioScaling(float factor) { (void)factor; return -1; }
    virtual int GetAudioScaling(float* factor) { (void)factor; return -1; }
};

class CVideoRender
{
public:
    virtual ~CVideoRender() {}
    virtual int Init() = 0;
    // Selector 16 draws region 16 only, any other value regions 0 to 15.
    virtual int Render(DecodedPicture* picture, int selector) = 0;
    // Above 0 when the renderer showed its last picture again by itself.
    virtual int Refresh() = 0;
    virtual int CloseAll() = 0;
    virtual int SetRegion(PlayWindowHandle window, int region, const PlayRect* rect) = 0;
    virtual int SetRegionCallback(ISFVideoRenderCallback* callback, int region) = 0;
    // The render type (1, 2, 3 or 5), set under the renderer's lock.
    virtual void SetRenderType(int type) = 0;
    // Closes a display region (region 0 keeps its window and renderer); 0.
    virtual int CloseRegion(int region)
    {
        (void)region;
        return 0;
    }
    virtual int SetVerticalSync(int flag)
    {
        (void)flag;
        return 0;
    }
    virtual int Update() { return 0; }
    // 0 for a region index of 17 or more, else 1.
    virtual int OutsideRender(int region, int x, int y, int width, int height)
    {
        (void)x;
        (void)y;
        (void)width;
        (void)height;
        return region >= 0 && region < DISPLAY_REGIONS ? 1 : 0;
    }
};

class CAudioRender
{
public:
    virtual ~CAudioRender() {}
    // 0 when opened now or open already; -1 on failure.
    virtual int Open() = 0;
    // 0 when the block went to its channel's output.
    virtual int OpenChannel(DecodedAudio* audio) = 0;
    virtual int Clean() = 0;
    virtual int Pause(int flag) = 0;
    virtual int Close() = 0;
    // -1 without channels; else the state answer of the channel's output (0 without one).
    virtual int GetChannelState(int channel) = 0;
    // Makes the speech enhancer on first use (0 when it cannot) and sets its mode.
    virtual int SetSEnhanceMode(int mode) = 0;
    // The output device's volume, 0 to 0xFFFF; -1 before the output was opened.
    virtual int GetAudioVolume() { return -1; }
    // 0 when set; -2 when the device refused it; -1 before the output was opened.
    virtual int SetAudioVolume(int volume) { (void)volume; return -1; }
    // Gain in percent added to 100 (100 doubles, -50 halves; 0 off); 0.
    virtual int SetAdjustWaveAudioCoefficient(int coefficient) { (void)coefficient; return 0; }
    // Audio channels 0 to 9: whether each is heard. 1, or 0 for a channel out of range.
    virtual int ChooseAudio(int channel, int flag) { (void)channel, (void)flag; return 0; }
    virtual int GetAudioChooseState(int channel, int* chosen) { (void)channel, (void)chosen; return 0; }
    // Left (0) and right (1) of a stereo block. 1, or 0 for another channel number.
    virtual int EnableAudioChannel(int channel, int enable) { (void)channel, (void)enable; return 0; }
};

class CRecorder
{
public:
    virtual ~CRecorder() {}
    // Ends any recording, then records to the file: kind 0 raw bytes, 1 AVI (of the target size
    // when both values are above 0), 2 ASF, 3 QZAV segments fed by the caller. 1 when recording.
    virtual int StartRecord(int kind, const char* fileName, int width, int height, IRecordEventListener* listener)
    {
        (void)kind, (void)fileName, (void)width, (void)height, (void)listener;
        return 0;
    }
    // 1 when a recording was ended.
    virtual int StopRecord() { return 0; }
    virtual int GetKind() = 0;
    virtual int InputData(const SourceFrameInfo* frame, DecodedPicture* picture, DecodedAudio* audio) = 0;
    // Raw bytes as read or received.
    virtual int WriteData(const uint8_t* data, uint32_t length) = 0;
};

class CPreRecord
{
public:
    virtual ~CPreRecord() {}
    virtual int InputPrepareFrame(const SourceFrameInfo* frame) = 0;
    // Seconds kept ahead of a start, and where the ring keeps them; 1 when taken.
    virtual int SetupPrepareTime(int seconds, const char* path) { (void)seconds, (void)path; return 0; }
    // Writes the ring and what follows to the file; 1 when started.
    virtual int StartPrepareRecord(const char* fileName) { (void)fileName; return 0; }
    virtual int StopPrepareRecord() { return 0; }
};

// What the fisheye correction starts with.
struct FisheyeStartParam
{
    int32_t width;
    int32_t height;
    int32_t startType;
    int32_t funcType;
    void* channelParams;
    int32_t channelCount;
    int32_t maxOutWidth;
    int32_t maxOutHeight;
};

class CVideoAlgorithmProc
{
public:
    virtual ~CVideoAlgorithmProc() {}
    virtual int IsStart(int type) = 0;
    virtual int Start(int type, int a, int b, int c) = 0;
    virtual int Stop(int type) = 0;
    // 0 on success.
    virtual int Process(int type, DecodedPicture* input, DecodedPicture* output) = 0;
    // 0 with the picture's planes moved to a work buffer that is not its own luma plane.
    virtual int GetFreeBuffer(DecodedPicture* picture) = 0;
    virtual int OnSizeChange(int width, int height, int stride) = 0;
    virtual int SetDehazeParams(int a, int b, int c, int d) = 0;
    // The operations of single algorithms; 0 on success, -1 when the algorithm does not run.
    virtual int StartFisheye(const FisheyeStartParam* param) { (void)param; return -1; }
    // Operation 0 sets the correction's parameters from the block, 1 reads them into it.
    virtual int OptFisheyeParams(int operation, void* params) { (void)operation, (void)params; return -1; }
    virtual int FisheyeEptzUpdate(void* params) { (void)params; return -1; }
    virtual int FisheyeTransformTrackFrame(uintptr_t a, uintptr_t b) { (void)a, (void)b; return -1; }
    virtual int SetIVSEParams(void* params, int enable) { (void)params, (void)enable; return -1; }
    virtual int SplitProc(const PlayRect* area) { (void)area; return -1; }
};

class C3rdDecryptBase
{
public:
    virtual ~C3rdDecryptBase() {}
    // Above 0 after decrypting the body in place; may shorten *bodyLength.
    virtual int Decrypt(int encryptType, uint8_t* body, uint32_t* bodyLength, uint32_t offset, uint32_t length) = 0;
};

class CTileDecodePool
{
public:
    virtual ~CTileDecodePool() {}
    // The listener's result for the joined picture, or 0.
    virtual int Decode(int userValue, PlayFrameRecord* frame, RefFrameEntry* refFrame) = 0;
    virtual int Stop() = 0;
};

// The post-processing steps. Each writes its result into the output picture, whose planes the
// caller points at a free buffer; 1 when done, -1 when the step cannot run.
class CPostProcess
{
public:
    virtual ~CPostProcess() {}
    // Two field pictures into one frame picture of twice the height.
    virtual int ppInterpolateFields(const DecodedPicture* first, const DecodedPicture* second, DecodedPicture* output) = 0;
    // Types 1 and 3 swap width and height; the output is packed (strides equal widths).
    virtual int ppRotate(const DecodedPicture* input, DecodedPicture* output, int type) = 0;
    virtual int ppStretchLuma(const DecodedPicture* input, DecodedPicture* output) = 0;
    virtual int ppAdjustColour(const DecodedPicture* input, DecodedPicture* output, int brightness, int contrast,
                               int saturation, int hue) = 0;
};

// A hook that decrypts frames of one encryption type (4 and above) for an outside party.
struct Play3rdDecryptHook
{
    int32_t type;
    int (*init)();
    int (*deinit)();
    void* (*open)(); // a pipe, null on failure
    // outLength: in, the room at out; out, the bytes produced. Above 0 on success.
    int (*decrypt)(void* pipe, const uint8_t* data, int length, uint8_t* out, int* outLength);
    int (*close)(void* pipe);
};

// Receives each captured block of the sound card's input, on the capture thread; the bytes are
// valid only during the call.
typedef void (*AudioRecordProc)(unsigned char* data, int length, void* user);

// Makes the media objects of one play graph. Every maker may return null.
class IPlayMediaFactory
{
public:
    virtual ~IPlayMediaFactory() {}
    virtual CVideoDecode* CreateVideoDecode() = 0;
    virtual CAudioDecode* CreateAudioDecode() = 0;
    virtual CVideoRender* CreateVideoRender() = 0;
    virtual CAudioRender* CreateAudioRender() = 0;
    virtual CRecorder* CreateRecorder() = 0;
    virtual CVideoAlgorithmProc* CreateVideoAlgorithmProc() = 0;
    virtual C3rdDecryptBase* Create3rdDecrypt() = 0;
    virtual CTileDecodePool* CreateTileDecodePool(IMultiVideoDecode* listener, int port) = 0;
    virtual CPostProcess* CreatePostProcess() = 0;
    // The pre-record ring of a port; null when the media part has none.
    virtual CPreRecord* CreatePreRecord(int port) { (void)port; return nullptr; }
    // Whether the handle names a window that can be shown into.
    virtual int IsWindow(PlayWindowHandle window) = 0;
    // Posts a message to a window without waiting; 1 when posted. A media part without windows
    // has nowhere to post.
    virtual int PostWindowMessage(PlayWindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam)
    {
        (void)window, (void)message, (void)wParam, (void)lParam;
        return 0;
    }

    // Library-wide services, without a port.
    // Snapshot pictures are packed 4:2:0 buffers whose chroma planes have half of each size,
    // rounded down. Scales one into dst (room for the target size); 1, or 0 for sizes below 2.
    virtual int ResizePicture(uint8_t* dst, int srcWidth, int srcHeight, const uint8_t* src, int dstWidth, int dstHeight)
    {
        (void)dst, (void)srcWidth, (void)srcHeight, (void)src, (void)dstWidth, (void)dstHeight;
        return 0;
    }
    // Encodes one as picture type 0 JPEG, 1 BMP of 24 bits, 2 BMP of 32 bits or 3 TIFF; 1 with the
    // image in *image, 0 for a bad picture or type or a failed encoder.
    virtual int ConvertPicture(int width, int height, const uint8_t* yuv, int type, int quality, std::vector<uint8_t>* image)
    {
        (void)width, (void)height, (void)yuv, (void)type, (void)quality, (void)image;
        return 0;
    }
    // 1 when the hardware decoder library loads and passes its test, else 0.
    virtual int CheckHWDecEnv() { return 0; }
    // The one audio capture: 1 when it runs; 0 when it cannot be started or runs already.
    virtual int StartAudioRecord(AudioRecordProc proc, int bits, int sampleRate, int bufferBytes, void* user)
    {
        (void)proc, (void)bits, (void)sampleRate, (void)bufferBytes, (void)user;
        return 0;
    }
    // 1.
    virtual int StopAudioRecord() { return 1; }
    // The factor captured samples are multiplied by; 1, or 0 without a capture service.
    virtual int SetAudioRecScaling(float factor) { (void)factor; return 0; }
    virtual int GetAudioRecScaling(float* factor) { (void)factor; return 0; }
    // 1 when the hook was added; 0 when its type has one already or the table is full.
    virtual int Register3rdDecryptHook(const Play3rdDecryptHook* hook) { (void)hook; return 0; }
    // The fisheye library's transforms, loaded once per process; 1 when the transform reports 0.
    virtual int FisheyeTransformCoordinate(intptr_t a, intptr_t b, intptr_t c)
    {
        (void)a, (void)b, (void)c;
        return 0;
    }
    virtual int FisheyeTransformCurve(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e)
    {
        (void)a, (void)b, (void)c, (void)d, (void)e;
        return 0;
    }
    // Loads the key-management library and registers its hook as type 4; 1 on success.
    virtual int InitThirdPartyLibrary(const char* serverAddress, int serverPort, const char* macAddress)
    {
        (void)serverAddress, (void)serverPort, (void)macAddress;
        return 0;
    }
};

// Installed by the media part when the library loads, by tests before they make graphs. Not
// owned; it must outlive the graphs made with it.
void setPlayMediaFactory(IPlayMediaFactory* factory);
IPlayMediaFactory* playMediaFactory();

} // namespace Vidrel

#endif
