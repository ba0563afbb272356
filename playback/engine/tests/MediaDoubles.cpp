/*
 * Test doubles for the media modules of a play graph: they do the least work that gives plausible
 * results and record what they were asked. FakeMedia registers itself as the media factory. The
 * video decoder stamps each picture with the number of its decode call, algorithms add 1000 to the
 * stamp, and the renderer stores it, so a test can follow a drawn picture back to the body it came
 * from. Public fields such as fail, holdBack or failRegion choose the failures and delays. Lists
 * of calls are kept under a lock and handed out as copies.
 */
#include "MediaDoubles.h"

#include <cstring>

namespace PlayKit {

// Does the work of Decode and DecodeEx and returns the bytes consumed, or -1. Only the DecodeEx
// path obeys fail, so a test can make that path fail while Decode still works. A refused call is
// not recorded and does not open the decoder.
int FakeVideoDecode::decodeInto(DEC_INPUT_PARAM* input, DecodedPicture* picture, int encodeType, bool ex)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (!input || !picture || !input->refFrame)
        return -1;
    if (ex && fail)
        return -1;
    m_open = true;
    RefFrameEntry* ref = input->refFrame;
    DecodeCall call;
    call.encodeType = encodeType;
    // Taken before the call is stored, so the stamp equals the call's index in calls().
    call.seq = uint32_t(m_calls.size());
    call.subType = input->subType;
    call.speedFlag = input->speedFlag;
    call.refIndex = ref->index;
    // With useBytes 10, a body of 64 bytes is consumed only up to 10; 0, or a value not below the
    // length, consumes it all.
    const int used = useBytes > 0 && useBytes < input->length ? int(useBytes) : input->length;
    if (input->data && used > 0)
        call.body.assign(input->data, input->data + used);
    m_calls.push_back(call);
    DecodedPicture made;
    std::memset(&made, 0, sizeof made);
    // fieldHeight replaces the configured height, which lets a test produce single fields. The
    // strides come from the lent buffer, so they may differ from the picture widths.
    const int h = fieldHeight > 0 ? int(fieldHeight) : m_height;
    for (int p = 0; p < 3; ++p)
    {
        made.planes[p] = ref->planes[p];
        made.strides[p] = ref->widths[p];
        made.widths[p] = p ? m_width / 2 : m_width;
        made.heights[p] = p ? h / 2 : h;
    }
    made.isUseful = 1;
    made.index = ref->index;
    stampPicture(&made, call.seq);
    // Imitates a decoder with delay. With holdBack 2, calls 0 and 1 consume their input but return
    // an empty picture with index -1; call 2 returns the picture of call 0, and each later call
    // the oldest one held.
    if (holdBack > 0)
    {
        // Held pictures are references the pool must not hand out again.
        ref->state->store(REF_FRAME_REFERENCE);
        m_held.emplace_back(made, ref);
        if (int(m_held.size()) <= holdBack)
        {
            std::memset(picture, 0, sizeof *picture);
            picture->index = -1;
            return used;
        }
        made = m_held.front().first;
        // The picture leaves the decoder here, so its buffer stops being a reference and the pool
        // may reuse it once it is no longer shown or waiting.
        m_held.front().second->state->store(REF_FRAME_RELEASED);
        m_held.erase(m_held.begin());
    }
    *picture = made;
    return used;
}

int FakeVideoDecode::Decode(int encodeType, DEC_INPUT_PARAM* input, DecodedPicture* picture)
{
    return decodeInto(input, picture, encodeType, false);
}

// The encode type is written to info even when the decode fails; a null info is refused before
// anything is recorded.
int FakeVideoDecode::DecodeEx(DEC_INPUT_PARAM* input, int encodeType, DecodedPicture* picture, VideoDecodeInfo* info)
{
    if (!info)
        return -1;
    const int r = decodeInto(input, picture, encodeType, true);
    info->encodeType = encodeType;
    return r;
}

// Returns 1 only if a decode has opened the decoder since the last close. The recorded calls stay,
// so stamps go on counting across a close.
int FakeVideoDecode::Close()
{
    std::lock_guard<std::mutex> g(m_lock);
    ++closes;
    m_held.clear();
    const bool was = m_open;
    m_open = false;
    keySubType = -1;
    return was ? 1 : -1;
}

int FakeVideoDecode::SetResolution(int width, int height)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (width <= 0 || height <= 0)
        return -1;
    m_width = width;
    m_height = height;
    return 1;
}

int FakeVideoDecode::SetDecodeThreadNum(int count)
{
    threadNum = count;
    return 1;
}

int FakeVideoDecode::SetDecodeKey(int length, const uint8_t* k)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (!k || length <= 0)
        return 0;
    key.assign(k, k + length);
    return 1;
}

// Drains the pictures kept by holdBack, oldest first and one per call, until -1 says that none is
// left.
int FakeVideoDecode::GetLastFrame(DecodedPicture* picture)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_held.empty())
        return -1;
    *picture = m_held.front().first;
    m_held.front().second->state->store(REF_FRAME_RELEASED);
    m_held.erase(m_held.begin());
    return 1;
}

// Accepts engines 1 to 4 except refusedEngine, which lets a test force a fallback; a refusal keeps
// the engine set before.
int FakeVideoDecode::SetDecodeEngine(int e)
{
    if (e < 1 || e > 4 || e == refusedEngine)
        return 0;
    engine = e;
    return 1;
}

// The strategy can change only while the decoder is closed; the first accepted decode opens it,
// and Close makes the change possible again.
int FakeVideoDecode::SetDecodeStrategy(int s)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_open)
        return 0;
    m_strategy = s;
    return 1;
}

std::vector<DecodeCall> FakeVideoDecode::calls()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_calls;
}

// Passes the frame body through unchanged as PCM, so a test can compare rendered sound with what
// it sent. The result points into m_pcm, which the next decode overwrites. An empty body, or one
// larger than m_pcm, gives -2.
int FakeAudioDecode::Decode(SourceFrameInfo* frame, DecodedAudio* audio)
{
    if (!frame || !audio || !frame->frameBody || frame->bodyLength == 0 || frame->bodyLength > m_pcm.size())
        return -2;
    std::memcpy(m_pcm.data(), frame->frameBody, frame->bodyLength);
    audio->data = m_pcm.data();
    audio->capacity = int32_t(m_pcm.size());
    audio->length = int32_t(frame->bodyLength);
    audio->sampleRate = int32_t(frame->samplesPerSec);
    audio->bitsPerSample = frame->bitsPerSample;
    audio->channels = frame->channels;
    ++count;
    return 0;
}

// ---------------------------------------------------------------------------------------------

int FakeVideoRender::Init()
{
    ++inits;
    return 0;
}

int FakeVideoRender::Render(DecodedPicture* picture, int selector)
{
    if (!picture)
        return -1;
    std::lock_guard<std::mutex> g(m_lock);
    // The stamp is read now, because the buffer may be decoded into again before the test looks.
    m_rendered.push_back({pictureStamp(picture), selector, picture->widths[0], picture->heights[0]});
    return 0;
}

int FakeVideoRender::CloseAll()
{
    ++closes;
    return 0;
}

// The call is noted before failRegion is checked, so refused attempts show up too. Window 0x1234
// on region 0 without a rectangle is noted as "set 0 4660". The window field follows only
// successful calls for region 0.
int FakeVideoRender::SetRegion(PlayWindowHandle w, int region, const PlayRect* rect)
{
    std::lock_guard<std::mutex> g(m_lock);
    std::string call = "set " + std::to_string(region) + " " + std::to_string(w);
    if (rect)
        call += " " + std::to_string(rect->left) + "," + std::to_string(rect->top) + "," + std::to_string(rect->right) +
                "," + std::to_string(rect->bottom);
    m_regionCalls.push_back(call);
    if (region == failRegion)
        return -1;
    if (region == 0)
        window = w;
    return 0;
}

int FakeVideoRender::CloseRegion(int region)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_regionCalls.push_back("close " + std::to_string(region));
    return region == failRegion ? -1 : 0;
}

int FakeVideoRender::OutsideRender(int region, int x, int y, int width, int height)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_regionCalls.push_back("outside " + std::to_string(region) + " " + std::to_string(x) + "," + std::to_string(y) +
                            "," + std::to_string(width) + "," + std::to_string(height));
    return 0;
}

std::vector<std::string> FakeVideoRender::regionCalls()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_regionCalls;
}

int FakeVideoRender::SetRegionCallback(ISFVideoRenderCallback* cb, int)
{
    callback = cb;
    return 0;
}

std::vector<Rendered> FakeVideoRender::rendered()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_rendered;
}

// One volume shared by all audio renderers, so a value set by one test is still there in the next.
std::atomic<int> FakeAudioRender::volume{0xFFFF};

int FakeAudioRender::Open()
{
    opened = 1;
    everOpened = 1;
    return 0;
}

// Depends on everOpened, which Close leaves set: the volume can still be read and changed after a
// close, but not before the first open.
int FakeAudioRender::GetAudioVolume() { return everOpened ? int(volume) : -1; }

int FakeAudioRender::SetAudioVolume(int v)
{
    if (!everOpened)
        return -1;
    volume = v;
    return 0;
}

// Here and in the two methods below, 0 means a channel out of range and 1 means done. Any nonzero
// flag is stored as 1.
int FakeAudioRender::ChooseAudio(int channel, int flag)
{
    if (channel < 0 || channel >= 10)
        return 0;
    chosen[channel] = flag ? 1 : 0;
    return 1;
}

int FakeAudioRender::GetAudioChooseState(int channel, int* state)
{
    if (channel < 0 || channel >= 10)
        return 0;
    *state = chosen[channel];
    return 1;
}

int FakeAudioRender::EnableAudioChannel(int channel, int enable)
{
    if (channel < 0 || channel > 1)
        return 0;
    channelEnabled[channel] = enable;
    return 1;
}

int FakeAudioRender::OpenChannel(DecodedAudio* audio)
{
    if (!opened || !audio)
        return -1;
    // Counts the pictures drawn before this block, to check the order of sound and picture. It is
    // read before m_lock is taken, so the renderer's lock and this one are not held together.
    const size_t pictures = video ? video->rendered().size() : 0;
    std::lock_guard<std::mutex> g(m_lock);
    // The three lists grow together: entry n of each describes the same block.
    m_blocks.emplace_back(audio->data, audio->data + audio->length);
    m_catchUps.push_back(audio->catchUp);
    m_picturesBefore.push_back(pictures);
    return 0;
}

int FakeAudioRender::Clean()
{
    ++cleans;
    return 1;
}

int FakeAudioRender::Pause(int flag)
{
    paused = flag;
    return 1;
}

int FakeAudioRender::Close()
{
    opened = 0;
    ++closes;
    return 0;
}

int FakeAudioRender::SetSEnhanceMode(int mode)
{
    enhanceMode = mode;
    return 1;
}

std::vector<Bytes> FakeAudioRender::blocks()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_blocks;
}

std::vector<size_t> FakeAudioRender::picturesBefore()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_picturesBefore;
}

std::vector<int> FakeAudioRender::catchUps()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_catchUps;
}

int FakeRecorder::InputData(const SourceFrameInfo* frame, DecodedPicture* picture, DecodedAudio* audio)
{
    ++frames;
    // Only segment recording keeps the bytes of the latest frame; the other kinds just count.
    if (kind == RECORDER_SEGMENT && frame && frame->frameData)
        lastInput.assign(frame->frameData, frame->frameData + frame->frameLength);
    if (picture)
        ++pictures;
    if (audio)
        ++audios;
    return 1;
}

int FakeRecorder::StartRecord(int k, const char* name, int w, int h, IRecordEventListener* l)
{
    // A running recording is stopped before the arguments are checked, so a refused start still
    // ends it. The name "fail" lets a test ask for a refusal.
    if (kind != RECORDER_NONE)
        StopRecord();
    if (k < RECORDER_RAW || k > RECORDER_SEGMENT || !name || std::string(name) == "fail")
        return 0;
    fileName = name;
    width = w;
    height = h;
    listener = l;
    kind = k;
    return 1;
}

// Only a stop that ends a running recording is counted in stops; otherwise the result is 0.
int FakeRecorder::StopRecord()
{
    if (kind == RECORDER_NONE)
        return 0;
    kind = RECORDER_NONE;
    ++stops;
    return 1;
}

int FakeRecorder::WriteData(const uint8_t*, uint32_t length)
{
    rawBytes += length;
    return int(length);
}

// ---------------------------------------------------------------------------------------------

void CallLog::note(const std::string& s)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_log.push_back(s);
}

std::vector<std::string> CallLog::log()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_log;
}

int FakeAlgorithms::IsStart(int type) { return type >= 0 && type < ALGORITHM_SLOTS ? started[type].load() : 0; }

int FakeAlgorithms::Start(int type, int a, int b, int c)
{
    if (type < 0 || type >= ALGORITHM_SLOTS)
        return -1;
    started[type] = 1;
    note("start " + std::to_string(type) + " " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
    return 0;
}

// Stopping a slot that is not running gives -1 and leaves no note.
int FakeAlgorithms::Stop(int type)
{
    if (type < 0 || type >= ALGORITHM_SLOTS || !started[type])
        return -1;
    started[type] = 0;
    note("stop " + std::to_string(type));
    return 0;
}

// The request is noted even when failSlot makes it fail, and the output then stays untouched.
int FakeAlgorithms::Process(int type, DecodedPicture* input, DecodedPicture* output)
{
    note("process " + std::to_string(type));
    if (type == failSlot)
        return -1;
    // Each step adds 1000: call 7 after two algorithms carries 2007. The remainder by 1000 is
    // still the decode call, which is how shown() in GraphKit.h finds the body.
    stampPicture(output, pictureStamp(input) + 1000);
    if (type == ALGORITHM_FISHEYE && fisheyeWidth > 0)
        output->widths[0] = fisheyeWidth;
    return 0;
}

// Finds a buffer other than the one the picture already uses, so input and output do not overlap.
// Nothing is marked as taken, so a later call may return the same buffer again.
int FakeAlgorithms::GetFreeBuffer(DecodedPicture* picture)
{
    if (noBuffer)
        return -1;
    std::lock_guard<std::mutex> g(m_bufferLock);
    for (Bytes& b : m_buffers)
    {
        // For stride 64 and height 48, luma is 3072 and the buffer 9216 bytes; the chroma planes
        // start at 3072 and 3840.
        const size_t luma = size_t(picture->strides[0]) * size_t(picture->heights[0]);
        if (b.size() < luma * 3)
            b.assign(luma * 3, 0);
        if (b.data() == picture->planes[0])
            continue;
        picture->planes[0] = b.data();
        picture->planes[1] = b.data() + luma;
        picture->planes[2] = b.data() + luma + luma / 4;
        return 0;
    }
    return -1;
}

int FakeAlgorithms::OnSizeChange(int width, int height, int stride)
{
    note("size " + std::to_string(width) + "x" + std::to_string(height) + " " + std::to_string(stride));
    return 0;
}

// Setting failSlot to the fisheye slot refuses the start as well as the processing. The parameters
// are copied, so the test can read them after the caller's are gone.
int FakeAlgorithms::StartFisheye(const FisheyeStartParam* p)
{
    if (!p || failSlot == ALGORITHM_FISHEYE)
        return -1;
    fisheye = *p;
    started[ALGORITHM_FISHEYE] = 1;
    note("fisheye " + std::to_string(p->width) + "x" + std::to_string(p->height) + " " + std::to_string(p->startType) +
         " " + std::to_string(p->funcType) + " " + std::to_string(p->channelCount) + " " +
         std::to_string(p->maxOutWidth) + "x" + std::to_string(p->maxOutHeight));
    return 0;
}

int FakeAlgorithms::OptFisheyeParams(int operation, void* params)
{
    if (!started[ALGORITHM_FISHEYE] || !params || (operation != 0 && operation != 1))
        return -1;
    note("opt " + std::to_string(operation));
    return 0;
}

int FakeAlgorithms::FisheyeEptzUpdate(void*)
{
    if (!started[ALGORITHM_FISHEYE])
        return -1;
    note("eptz");
    return 0;
}

int FakeAlgorithms::SetIVSEParams(void*, int enable)
{
    if (!started[ALGORITHM_IVSE])
        return -1;
    note("ivse " + std::to_string(enable));
    return 0;
}

int FakeAlgorithms::SplitProc(const PlayRect* area)
{
    // Noted before the slot is checked, so a call on a stopped split is visible too. Only the
    // right edge of the area is recorded.
    note(area ? "split " + std::to_string(area->right) : std::string("split none"));
    return started[ALGORITHM_SPLIT] ? 0 : -1;
}

int FakeAlgorithms::SetDehazeParams(int a, int b, int c, int d)
{
    note("dehaze " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(d));
    return 0;
}

// Two fields of height 24 give a picture of height 48. Only the heights and the stamp are set, the
// stamp from the first field; planes, widths and strides stay as the caller prepared them.
int FakePostProcess::ppInterpolateFields(const DecodedPicture* first, const DecodedPicture* second, DecodedPicture* out)
{
    note("fields " + std::to_string(first->heights[0]) + " " + std::to_string(second->heights[0]));
    for (int p = 0; p < 3; ++p)
        out->heights[p] = first->heights[p] * 2;
    stampPicture(out, pictureStamp(first));
    return 1;
}

int FakePostProcess::ppRotate(const DecodedPicture* in, DecodedPicture* out, int type)
{
    note("rotate " + std::to_string(type));
    if (type < 1 || type > 3)
        return -1;
    // Types 1 and 3 exchange width and height, and type 2 keeps them.
    const bool swap = type != 2;
    for (int p = 0; p < 3; ++p)
    {
        out->widths[p] = swap ? in->heights[p] : in->widths[p];
        out->heights[p] = swap ? in->widths[p] : in->heights[p];
        out->strides[p] = out->widths[p];
    }
    // The planes are packed behind the caller's first plane without padding. A 64x48 picture
    // turned to 48x64 has its chroma planes at 3072 and 3072 + 24 * 32 = 3840.
    out->planes[1] = out->planes[0] + out->widths[0] * out->heights[0];
    out->planes[2] = out->planes[1] + out->widths[1] * out->heights[1];
    stampPicture(out, pictureStamp(in));
    return 1;
}

int FakePostProcess::ppStretchLuma(const DecodedPicture* in, DecodedPicture* out)
{
    note("stretch");
    stampPicture(out, pictureStamp(in));
    return 1;
}

int FakePostProcess::ppAdjustColour(const DecodedPicture* in, DecodedPicture* out, int b, int c, int s, int h)
{
    note("colour " + std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(s) + " " + std::to_string(h));
    stampPicture(out, pictureStamp(in));
    return 1;
}

int FakeDecrypt::Decrypt(int, uint8_t* body, uint32_t* bodyLength, uint32_t offset, uint32_t length)
{
    lastOffset = offset;
    lastLength = length;
    // XOR with a constant undoes itself, so a test can prepare an encrypted body with the same
    // operation. Bytes outside offset and length stay as they were.
    for (uint32_t i = 0; i < length; ++i)
        body[offset + i] ^= 0x5A;
    // Reports 100 bytes more than it was given without extending the body, to test how the caller
    // treats a length that has grown.
    if (lengthen)
        *bodyLength += 100;
    return 1;
}

// Delivers the picture to the listener before returning, on the caller's thread, and passes back
// the listener's result. The stamp is the frame's sequence number here, not a decode call number.
int FakeTilePool::Decode(int userValue, PlayFrameRecord* frame, RefFrameEntry* ref)
{
    DecodedPicture picture;
    std::memset(&picture, 0, sizeof picture);
    for (int p = 0; p < 3; ++p)
    {
        picture.planes[p] = ref->planes[p];
        picture.strides[p] = ref->widths[p];
        picture.widths[p] = p ? frame->info.width / 2 : frame->info.width;
        picture.heights[p] = p ? frame->info.height / 2 : frame->info.height;
    }
    picture.isUseful = 1;
    picture.index = ref->index;
    stampPicture(&picture, frame->info.frameSeq);
    return m_listener->OnVideoDecoded(userValue, frame, &picture);
}

// Holds one capture at a time: a second Start returns 0 and changes nothing until Stop clears the
// callback.
int FakeAudioRecorder::Start(AudioRecordProc proc, int b, int r, int l, void* user)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_proc)
        return 0;
    m_proc = proc;
    m_user = user;
    bits = b;
    rate = r;
    length = l;
    return 1;
}

int FakeAudioRecorder::Stop()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_proc = nullptr;
    return 1;
}

bool FakeAudioRecorder::capture(Bytes block)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_proc)
        return false;
    // The callback runs under m_lock, so a Stop from another thread returns only after it has
    // finished. The callback itself must not call Start or Stop, since the mutex is not recursive.
    m_proc(block.data(), int(block.size()), m_user);
    return true;
}

int FakeMedia::PostWindowMessage(PlayWindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_messages.push_back({window, message, wParam, lParam});
    return 1;
}

std::vector<PostedMessage> FakeMedia::messages()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_messages;
}

std::atomic<int> FakePreRecord::deleted{0};

int FakePreRecord::SetupPrepareTime(int seconds, const char* path)
{
    note("setup " + std::to_string(seconds) + " " + (path ? path : ""));
    return 1;
}

int FakePreRecord::StartPrepareRecord(const char* fileName)
{
    note(std::string("start ") + (fileName ? fileName : ""));
    return 1;
}

int FakePreRecord::StopPrepareRecord()
{
    note("stop");
    return 1;
}

// The fixtures in GraphKit.h declare their FakeMedia before the graph, so the factory is set
// before the graph is made and cleared only after it is gone. Keep that order in new fixtures.
FakeMedia::FakeMedia() { setPlayMediaFactory(this); }

FakeMedia::~FakeMedia() { setPlayMediaFactory(nullptr); }

} // namespace PlayKit
