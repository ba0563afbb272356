// Recording doubles of the media part for the play graph: decoders, renderers, sound output,
// recorder, picture algorithms, post-processing, outside decryption and tile decoding, made by a
// factory that installs itself while it lives.
#ifndef VIDREL_TESTS_MEDIADOUBLES_H
#define VIDREL_TESTS_MEDIADOUBLES_H

#include "MediaServices.h"
#include "PlayKit.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace PlayKit {

// An entry keeps the body as Bytes of its own instead of a pointer into the decoder's input, so it
// can still be compared after the input buffer has been reused.
struct DecodeCall
{
    int encodeType;
    uint32_t seq;
    int subType;
    int speedFlag;
    int refIndex;
    Bytes body;
};

class FakeVideoDecode : public CVideoDecode
{
public:
    int Decode(int encodeType, DEC_INPUT_PARAM* input, DecodedPicture* picture) override;
    int DecodeEx(DEC_INPUT_PARAM* input, int encodeType, DecodedPicture* picture, VideoDecodeInfo* info) override;
    int Close() override;
    int SetResolution(int width, int height) override;
    int SetDecodeThreadNum(int count) override;
    int SetDecodeKey(int length, const uint8_t* key) override;
    int GetLastFrame(DecodedPicture* picture) override;
    int GetKeyFrameSubType() override { return keySubType; }
    void SetKeyFrameSubType(int s) override { keySubType = s; }
    int SetDecodeStrategy(int s) override;
    // Engines 1 to 4; refusedEngine is refused as a failed hardware test would.
    int SetDecodeEngine(int e) override;
    std::atomic<int> engine{1};
    // The default 0 lies outside engines 1 to 4, so no engine is refused until a test names one.
    std::atomic<int> refusedEngine{0};

    // Returned by value: a test walks its own list while later decodes may still add to m_calls.
    std::vector<DecodeCall> calls();

    // Behaviour the test sets before frames arrive.
    std::atomic<int> holdBack{0};      // pictures come out this many frames late
    std::atomic<int> useBytes{0};      // bytes taken per decode, 0: the whole body
    std::atomic<int> fieldHeight{0};   // pictures of this height (a field of a taller buffer)
    std::atomic<int> fail{0};          // DecodeEx returns -1
    // SetKeyFrameSubType writes this same field, so a call from the engine replaces what a test
    // put here. It reads -1 until one of them sets it.
    int keySubType = -1;
    std::atomic<int> closes{0};
    std::atomic<int> threadNum{-100};
    Bytes key;

private:
    // Takes the parameters that Decode and DecodeEx have in common, with ex added. The
    // VideoDecodeInfo of DecodeEx is not passed in, so it has to be filled by DecodeEx itself.
    int decodeInto(DEC_INPUT_PARAM* input, DecodedPicture* picture, int encodeType, bool ex);
    std::mutex m_lock;
    std::vector<DecodeCall> m_calls;
    // Each picture stays paired with its reference entry while it waits. With holdBack at 2, the
    // picture of frame 0 comes out with frame 2. The entries are plain pointers, so clearing this
    // list frees none of them.
    std::vector<std::pair<DecodedPicture, RefFrameEntry*>> m_held;
    int m_width = 0;
    int m_height = 0;
    int m_strategy = 0;
    bool m_open = false;
};

class FakeAudioDecode : public CAudioDecode
{
public:
    FakeAudioDecode() : m_pcm(65536) {}
    int Decode(SourceFrameInfo* frame, DecodedAudio* audio) override;
    // Keeps the ratio as given, without clamping, so GetAudioScaling gives back exactly what was
    // set: 2.5 in, 2.5 out. Success is 0 here, while the record scaling calls of FakeMedia answer
    // 1.
    int SetAudioScaling(float ratio) override
    {
        scaling = ratio;
        return 0;
    }
    int GetAudioScaling(float* ratio) override
    {
        *ratio = scaling;
        return 0;
    }
    std::atomic<int> count{0};
    std::atomic<float> scaling{1.0f};

private:
    Bytes m_pcm;
};

// Holds numbers only and no pointer to picture data, so an entry stays valid after the engine
// reuses or frees the picture.
struct Rendered
{
    uint32_t stamp;
    int selector;
    int width;
    int height;
};

class FakeVideoRender : public CVideoRender
{
public:
    int Init() override;
    int Render(DecodedPicture* picture, int selector) override;
    // Counts the call before answering, so refreshes goes up even when refreshAnswer reports a
    // failure. The answer is -1 unless the test changes it.
    int Refresh() override
    {
        ++refreshes;
        return refreshAnswer;
    }
    int CloseAll() override;
    int SetRegion(PlayWindowHandle window, int region, const PlayRect* rect) override;
    int SetRegionCallback(ISFVideoRenderCallback* callback, int region) override;
    void SetRenderType(int type) override { renderType = type; }
    int CloseRegion(int region) override;
    int SetVerticalSync(int enable) override
    {
        verticalSync = enable;
        return 0;
    }
    int OutsideRender(int region, int x, int y, int width, int height) override;
    std::vector<Rendered> rendered();
    // "set <region> <window> [<rect>]", "close <region>", "outside <region> ..." in order.
    std::vector<std::string> regionCalls();

    // Starts at -1 so that a sync switched off, which stores 0, can be told from a call that was
    // not made.
    std::atomic<int> verticalSync{-1};
    std::atomic<int> refreshes{0};
    std::atomic<int> failRegion{-1}; // SetRegion and CloseRegion of this region fail

    std::atomic<int> refreshAnswer{-1};
    std::atomic<int> renderType{4};
    std::atomic<int> inits{0};
    std::atomic<int> closes{0};
    std::atomic<PlayWindowHandle> window{0};
    // Borrowed from the engine: a plain pointer that the double does not delete.
    ISFVideoRenderCallback* callback = nullptr;

private:
    std::mutex m_lock;
    std::vector<Rendered> m_rendered;
    std::vector<std::string> m_regionCalls;
};

class FakeAudioRender : public CAudioRender
{
public:
    int Open() override;
    int OpenChannel(DecodedAudio* audio) override;
    int Clean() override;
    int Pause(int flag) override;
    int Close() override;
    // Echoes the channel number, so asking for channel 3 gives 3 and a test can see that the
    // number arrived unchanged.
    int GetChannelState(int channel) override { return channel; }
    int SetSEnhanceMode(int mode) override;
    // The volume is the process's: every output of the doubles shares it.
    int GetAudioVolume() override;
    int SetAudioVolume(int volume) override;
    int SetAdjustWaveAudioCoefficient(int c) override
    {
        coefficient = c;
        return 0;
    }
    int ChooseAudio(int channel, int flag) override;
    int GetAudioChooseState(int channel, int* chosen) override;
    int EnableAudioChannel(int channel, int enable) override;
    std::vector<Bytes> blocks();
    std::vector<int> catchUps();
    // For each block, the pictures the video double had drawn before it.
    std::vector<size_t> picturesBefore();
    // Set by FakeMedia::CreateAudioRender and not owned. It is null when no video render was made
    // before this output, as in a graph with sound only.
    FakeVideoRender* video = nullptr;

    std::atomic<int> opened{0};
    std::atomic<int> everOpened{0};
    std::atomic<int> closes{0};
    std::atomic<int> cleans{0};
    std::atomic<int> paused{-1};
    std::atomic<int> enhanceMode{-100};
    std::atomic<int> coefficient{0};
    // Ten slots, all 0 at first, so a valid index is 0 to 9.
    std::atomic<int> chosen[10] = {};
    std::atomic<int> channelEnabled[2] = {};
    // Being static, it outlives each double: a volume set in one test is still there for the next
    // test in the same process, until something sets it again.
    static std::atomic<int> volume;

private:
    std::mutex m_lock;
    std::vector<Bytes> m_blocks;
    std::vector<int> m_catchUps;
    // Entry i belongs to entry i of m_blocks, so the two lists must grow together. Two pictures, a
    // block, one more picture and a block give 2 and 3.
    std::vector<size_t> m_picturesBefore;
};

class FakeRecorder : public CRecorder
{
public:
    // Kinds 0 to 3; a file name of "fail" fails to open.
    int StartRecord(int kind, const char* fileName, int width, int height, IRecordEventListener* listener) override;
    int StopRecord() override;
    int GetKind() override { return kind; }
    std::string fileName;
    std::atomic<int> width{0};
    std::atomic<int> height{0};
    IRecordEventListener* listener = nullptr;
    std::atomic<int> stops{0};
    Bytes lastInput;
    int InputData(const SourceFrameInfo* frame, DecodedPicture* picture, DecodedAudio* audio) override;
    int WriteData(const uint8_t* data, uint32_t length) override;

    // GetKind answers straight from this field, so a test can also set it directly to change what
    // the engine is told.
    std::atomic<int> kind{RECORDER_NONE};
    std::atomic<int> frames{0};
    std::atomic<int> pictures{0};
    std::atomic<int> audios{0};
    std::atomic<size_t> rawBytes{0};
};

// What a double was asked to do, in order.
class CallLog
{
public:
    void note(const std::string& s);
    // A snapshot: calls noted later do not appear in it, so fetch it again after each further
    // step.
    std::vector<std::string> log();

private:
    std::mutex m_lock;
    std::vector<std::string> m_log;
};

class FakeAlgorithms : public CVideoAlgorithmProc, public CallLog
{
public:
    int IsStart(int type) override;
    int Start(int type, int a, int b, int c) override;
    int Stop(int type) override;
    int Process(int type, DecodedPicture* input, DecodedPicture* output) override;
    int GetFreeBuffer(DecodedPicture* picture) override;
    int OnSizeChange(int width, int height, int stride) override;
    int SetDehazeParams(int a, int b, int c, int d) override;
    int StartFisheye(const FisheyeStartParam* param) override;
    int OptFisheyeParams(int operation, void* params) override;
    int FisheyeEptzUpdate(void* params) override;
    int SetIVSEParams(void* params, int enable) override;
    int SplitProc(const PlayRect* area) override;

    std::atomic<int> started[ALGORITHM_SLOTS] = {};
    FisheyeStartParam fisheye{};
    // -1 is no index of started, so by default no slot is singled out.
    std::atomic<int> failSlot{-1};
    std::atomic<int> noBuffer{0};
    std::atomic<int> fisheyeWidth{0};

private:
    std::mutex m_bufferLock;
    // This memory goes with the double, so a picture that points into it must not be used after
    // the double is deleted.
    Bytes m_buffers[2];
};

class FakePreRecord : public CPreRecord, public CallLog
{
public:
    // The frame is counted but not looked at, so its content cannot be checked here. It is not
    // noted in the log either, which keeps the log free of a line per frame.
    int InputPrepareFrame(const SourceFrameInfo*) override
    {
        ++frames;
        return 1;
    }
    int SetupPrepareTime(int seconds, const char* path) override;
    int StartPrepareRecord(const char* fileName) override;
    int StopPrepareRecord() override;
    std::atomic<int> frames{0};
    // Counts the rings deleted.
    static std::atomic<int> deleted;
    // Counts into a static because the object's own members are gone by the time a test can ask.
    // The total runs on from test to test, so compare it with a value taken beforehand.
    ~FakePreRecord() override { ++deleted; }
};

class FakePostProcess : public CPostProcess, public CallLog
{
public:
    int ppInterpolateFields(const DecodedPicture* first, const DecodedPicture* second, DecodedPicture* output) override;
    int ppRotate(const DecodedPicture* input, DecodedPicture* output, int type) override;
    int ppStretchLuma(const DecodedPicture* input, DecodedPicture* output) override;
    int ppAdjustColour(const DecodedPicture* input, DecodedPicture* output, int b, int c, int s, int h) override;
};

class FakeDecrypt : public C3rdDecryptBase
{
public:
    // The length comes by pointer, so the double can change what the caller goes on with; lengthen
    // relies on this.
    int Decrypt(int encryptType, uint8_t* body, uint32_t* bodyLength, uint32_t offset, uint32_t length) override;
    std::atomic<uint32_t> lastOffset{0};
    std::atomic<uint32_t> lastLength{0};
    std::atomic<int> lengthen{0}; // claims a body longer than it was
};

class FakeTilePool : public CTileDecodePool
{
public:
    explicit FakeTilePool(IMultiVideoDecode* listener) : m_listener(listener) {}
    int Decode(int userValue, PlayFrameRecord* frame, RefFrameEntry* refFrame) override;
    // Answers 1 at once: the class holds no threads and no queue that would have to be wound down.
    int Stop() override { return 1; }

private:
    IMultiVideoDecode* m_listener;
};

// Captures nothing by itself: the test hands it blocks as a device would.
class FakeAudioRecorder
{
public:
    int Start(AudioRecordProc proc, int bits, int rate, int length, void* user);
    int Stop();
    // A block as the device delivers it; false while not capturing.
    bool capture(Bytes block);

    std::atomic<float> scaling{1.0f};
    std::atomic<int> bits{0};
    std::atomic<int> rate{0};
    std::atomic<int> length{0};

private:
    std::mutex m_lock;
    // Belongs with m_user: both come from the same Start call, and the user pointer only makes
    // sense to that proc.
    AudioRecordProc m_proc = nullptr;
    void* m_user = nullptr;
};

struct PostedMessage
{
    PlayWindowHandle window;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
};

// Installs itself as the media factory while it lives; keeps the objects it made last.
class FakeMedia : public IPlayMediaFactory
{
public:
    // Keep the object alive for as long as the engine may ask for media objects, because it is the
    // factory only during its own lifetime.
    FakeMedia();
    ~FakeMedia() override;
    // The engine gets the same pointer that is kept in videoDecode. A second call replaces the
    // kept one, so a test with two decoders must save the first pointer before the second is made.
    // The other Create methods work the same way.
    CVideoDecode* CreateVideoDecode() override { return videoDecode = new FakeVideoDecode; }
    CAudioDecode* CreateAudioDecode() override { return audioDecode = new FakeAudioDecode; }
    CVideoRender* CreateVideoRender() override { return videoRender = new FakeVideoRender; }
    // Links the output to the video render made last, which lets it relate blocks to pictures. The
    // order matters: a video render made afterwards is not passed on to an output that already
    // exists.
    CAudioRender* CreateAudioRender() override
    {
        audioRender = new FakeAudioRender;
        audioRender->video = videoRender;
        return audioRender;
    }
    CRecorder* CreateRecorder() override { return recorder = new FakeRecorder; }
    CVideoAlgorithmProc* CreateVideoAlgorithmProc() override { return algorithms = new FakeAlgorithms; }
    C3rdDecryptBase* Create3rdDecrypt() override { return decrypt = new FakeDecrypt; }
    // The second argument is dropped, so the pool is the same whatever number is asked for.
    CTileDecodePool* CreateTileDecodePool(IMultiVideoDecode* listener, int) override { return tiles = new FakeTilePool(listener); }
    CPostProcess* CreatePostProcess() override { return postProcess = new FakePostProcess; }
    // With noPreRecord set the engine gets null, and preRecord keeps whatever it pointed to
    // before.
    CPreRecord* CreatePreRecord(int) override { return noPreRecord ? nullptr : preRecord = new FakePreRecord; }
    // Only handles listed in windows count as windows. By default that is 0x1234 alone, so handle
    // 0 is answered with 0.
    int IsWindow(PlayWindowHandle window) override { return windows.count(window) ? 1 : 0; }
    int PostWindowMessage(PlayWindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    int StartAudioRecord(AudioRecordProc proc, int bits, int rate, int length, void* user) override
    {
        return audioRecorder.Start(proc, bits, rate, length, user);
    }
    int StopAudioRecord() override { return audioRecorder.Stop(); }
    int SetAudioRecScaling(float ratio) override
    {
        audioRecorder.scaling = ratio;
        return 1;
    }
    int GetAudioRecScaling(float* ratio) override
    {
        *ratio = audioRecorder.scaling;
        return 1;
    }
    std::vector<PostedMessage> messages();

    // This and the pointers below are not reset when the engine deletes the object, so read
    // through them only while the object is known to be alive.
    FakeVideoDecode* videoDecode = nullptr;
    FakeAudioDecode* audioDecode = nullptr;
    FakeVideoRender* videoRender = nullptr;
    FakeAudioRender* audioRender = nullptr;
    FakeRecorder* recorder = nullptr;
    FakeAlgorithms* algorithms = nullptr;
    FakeDecrypt* decrypt = nullptr;
    FakeTilePool* tiles = nullptr;
    FakePostProcess* postProcess = nullptr;
    FakePreRecord* preRecord = nullptr;
    std::atomic<int> noPreRecord{0};
    FakeAudioRecorder audioRecorder;
    // The set has no lock of its own, so change it only while no other thread can be calling
    // IsWindow.
    std::set<PlayWindowHandle> windows{0x1234};

private:
    std::mutex m_lock;
    std::vector<PostedMessage> m_messages;
};

} // namespace PlayKit

#endif
