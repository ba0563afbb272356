/*
 * Decodes compressed audio frames to PCM through decoder libraries loaded at run time and through
 * two compiled-in kits. Each loaded library is one function-local static CComponentLibrary, shared
 * by the objects of its codec, with its functions reached by index. For the codecs built on
 * CContextCodec, Open binds the library and makes the first context, Decode picks the context by
 * channel and hands the frame to the codec's DecodeWith, and Close releases the contexts but
 * leaves the library bound. DecodeWith puts the samples in the caller's block and sets its length;
 * only AAC may point the block at a larger buffer of its own. CIMA and CHisi stand apart: the
 * first splits stereo itself around a single handle, the second keeps its decoder state inside the
 * object and needs no Open.
 */
#include "AudioCodecLibs.h"

#include "Common/PlayCommon.h"

#include "aacdec/aacdec.h"
#include "audiocodecs/AudioCodecLibs.h"
#include "g7231kit/G7231Kit.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Vidrel {
namespace Media {

// ---------------------------------------------------------------------------------------------
// Binding

CComponentLibrary::CComponentLibrary(const char* file, std::initializer_list<const char*> functions)
    : m_file(file), m_names(functions), m_functions(functions.size(), nullptr), m_bound(false)
{
}

// Double-checked locking: once the library is bound, callers return on the atomic flag alone, and
// the lock is taken only while a binding may still have to be made.
bool CComponentLibrary::Bind()
{
    if (m_bound.load())
        return true;
    std::lock_guard<std::mutex> lock(m_lock);
    // Another thread may have finished the binding while this one waited for the lock; without
    // this second look the library would be loaded again.
    if (m_bound.load())
        return true;
    void* module = loadLibraryFromModuleDir(m_file);
    if (!module)
        return false;
    // Addresses are gathered in a local list, so a failure halfway leaves m_functions as it was.
    std::vector<void*> found(m_names.size(), nullptr);
    for (size_t i = 0; i < m_names.size(); ++i)
    {
        found[i] = dlsym(module, m_names[i]);
        if (!found[i])
        {
            // A library that lacks even one of the names is refused whole, so a bound table holds
            // no null entry. Closing the module lets the next Bind start afresh.
            dlclose(module);
            return false;
        }
    }
    // Function reads this table without the lock or a check of the flag, so it may be called only
    // after Bind has returned true.
    m_functions = found;
    // Only once every address is stored.
    m_bound.store(true);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Codecs with a context per channel

CContextCodec::CContextCodec() : m_context{nullptr, nullptr} {}

// Contexts cannot be released here: by now the derived part is gone and ReleaseContext is pure
// virtual in this class. That is why each derived class must call Close in its own destructor.
CContextCodec::~CContextCodec() {}

// Opening again while open keeps the existing first context and its decoding state. The result is
// 1 when a context exists, otherwise -1.
int CContextCodec::Open()
{
    if (!BindLibrary())
        return -1;
    if (!m_context[0])
        m_context[0] = CreateContext();
    return m_context[0] ? 1 : -1;
}

// Open must have succeeded first, because it alone binds the library and makes context 0; only
// context 1 is made here. A failed second context is tried again at that channel's next frame.
int CContextCodec::Decode(SourceFrameInfo* frame, DecodedAudio* block)
{
    const int index = contextIndex(frame);
    if (!m_context[index] && index == 1)
    {
        m_context[1] = CreateContext();
        if (!m_context[1])
        {
            OnSecondContextFailed();
            return -1;
        }
    }
    if (!m_context[index] || !frame->frameBody)
        return -1;
    // The codec's own result is passed on. On success it is the number of PCM bytes, the same
    // value as block->length, and not a plain 1 as from Open.
    return DecodeWith(index, m_context[index], frame, block);
}

int CContextCodec::Close()
{
    // The loop variable is a reference to the pointer, so setting it to null clears the member
    // itself. That makes a second Close harmless and lets Open make new contexts.
    for (void*& context : m_context)
    {
        if (context)
            ReleaseContext(context);
        context = nullptr;
    }
    return 1;
}

namespace {

bool bindOrLog(CComponentLibrary& library, const char* message)
{
    if (library.Bind())
        return true;
    PLAY_LOG(PLAY_LOG_ERROR, "%s", message);
    return false;
}

// Room left in the block from `used` on.
int32_t room(const DecodedAudio* block, int64_t used) { return int32_t(block->capacity - used); }

// The functions of a library with three: open, decode, close.
enum
{
    // These are indexes into the name list of each three-function library, so every such list must
    // keep the order open, decode, close.
    FN_OPEN,
    FN_DECODE,
    FN_CLOSE
};

// One decode call with the six-field output record, straight into the block.
template <typename DecodeFn>
int decodeIntoBlock(DecodeFn decode, void* context, const SourceFrameInfo* frame, DecodedAudio* block,
                    int32_t bitsPerSample = 0)
{
    AUDIO_DEC_OUTPUT out;
    // The result of the decode call is not looked at; the length comes from this record alone.
    // Zeroing it first makes a call that writes nothing count as 0 bytes.
    std::memset(&out, 0, sizeof out);
    out.pcm = block->data;
    out.bitsPerSample = bitsPerSample;
    decode(context, frame->frameBody, int(frame->bodyLength), &out);
    block->length = out.outputLength;
    return block->length;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// AAC through Sonlet

namespace {

CComponentLibrary& aacLibrary()
{
    // Made at the first call and kept for the life of the process; C++ guarantees that threads
    // arriving together construct it once.
    static CComponentLibrary library("aacdec.dll", {"AAC_DEC_Init", "AAC_DEC_Decode", "AAC_DEC_Cleanup"});
    return library;
}

// Sonlet writes every frame it completes in one call. Handing it at most this many bytes at a
// time, of which a whole frame takes at least 8, bounds one call to three frames of up to four
// blocks of 1024 stereo samples, which the scratch buffer holds.
const int kAacPiece = 16;
// 1024 stereo samples of 16 bits take 4096 bytes, so the product is 49152 bytes.
const int kAacScratch = 3 * 4 * 4096;
// A transport stream's PES packet holds many frames (ffmpeg's, 18 of 48 kHz stereo: more than the
// caller's block); the samples of one frame given are bounded all the same.
const int64_t kAacMostPcm = int64_t(8) << 20;

} // namespace

CAAC::CAAC() : m_scratch(nullptr) {}

CAAC::~CAAC()
{
    Close();
    std::free(m_scratch);
}

// The scratch buffer is made along with the binding, so Open fails if there is no memory for it
// and DecodeWith can rely on it. It outlives Close and is freed only by the destructor.
bool CAAC::BindLibrary()
{
    if (!bindOrLog(aacLibrary(), "load aacdec dll failed."))
        return false;
    if (!m_scratch)
        m_scratch = static_cast<uint8_t*>(std::malloc(kAacScratch));
    return m_scratch != nullptr;
}

void* CAAC::CreateContext()
{
    void* handle = nullptr;
    // The result of the call is ignored: a handle that is still null afterwards is what tells the
    // caller of a failure.
    aacLibrary().Function<AAC_DEC_InitFn>(FN_OPEN)(&handle);
    return handle;
}

// The cleanup function takes the address of a handle. It gets that of the local parameter, so the
// member is left for Close to clear.
void CAAC::ReleaseContext(void* context) { aacLibrary().Function<AAC_DEC_CleanupFn>(FN_CLOSE)(&context); }

// Feeds the frame in pieces of 16 bytes and gathers what comes out: a body of 40 bytes goes in as
// 16, 16 and 8. On -1 block->length is not updated, though earlier pieces may already have changed
// the block's format fields.
int CAAC::DecodeWith(int, void* context, SourceFrameInfo* frame, DecodedAudio* block)
{
    const auto decode = aacLibrary().Function<AAC_DEC_DecodeFn>(FN_DECODE);
    const uint8_t* data = frame->frameBody;
    const int64_t length = frame->bodyLength;
    int64_t total = 0;
    for (int64_t at = 0; at < length; at += kAacPiece)
    {
        AAC_DEC_OUTPUT out;
        std::memset(&out, 0, sizeof out);
        out.pcm = m_scratch;
        const int32_t piece = int32_t(length - at < kAacPiece ? length - at : kAacPiece);
        decode(context, data + at, piece, &out);
        // A piece that yields no samples is no error here, since a frame can span several pieces;
        // the next one follows.
        if (out.outputLength <= 0)
            continue;
        if (out.outputLength > kAacScratch ||
            (out.outputLength > room(block, total) && !Grow(block, total, total + out.outputLength)))
            return -1;
        // block->data must be read afresh for each copy, because Grow may just have moved the
        // block to another buffer.
        std::memcpy(block->data + total, m_scratch, size_t(out.outputLength));
        total += out.outputLength;
        // The samples as decoded, whatever the container said of them.
        if (out.bitsPerSample > 0)
            block->bitsPerSample = out.bitsPerSample;
        if (out.channels > 0)
            block->channels = out.channels;
        if (out.sampleRate > 0)
            block->sampleRate = out.sampleRate;
    }
    block->length = int32_t(total);
    return block->length;
}

// Makes the block hold at least `need` bytes while keeping the first `used`. On false the block
// still has its former buffer and capacity.
bool CAAC::Grow(DecodedAudio* block, int64_t used, int64_t need)
{
    if (need > kAacMostPcm)
        return false;
    // At least doubling keeps the number of copies low over many pieces: with a capacity of 10000
    // and a need of 12000 the new size is 20000. Since need is at most 8 MiB and above the old
    // capacity, the size stays below 16 MiB and fits the int32_t capacity.
    const size_t size = size_t(std::max<int64_t>(need, 2 * int64_t(block->capacity)));
    try
    {
        if (block->data == m_pcm.data())
        {
            // The block already lives in m_pcm, so the new buffer is filled before the swap. If
            // the allocation throws, m_pcm and the block's pointer to it remain valid.
            std::vector<uint8_t> bigger(size);
            std::memcpy(bigger.data(), m_pcm.data(), size_t(used));
            m_pcm.swap(bigger);
        }
        else
        {
            // The caller's block is full: what it holds moves on into ours.
            if (m_pcm.size() < size_t(need))
                m_pcm.resize(size);
            std::memcpy(m_pcm.data(), block->data, size_t(used));
        }
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    // The block now borrows memory that belongs to this codec; the caller must not free it or use
    // it after the codec is destroyed.
    block->data = m_pcm.data();
    block->capacity = int32_t(m_pcm.size());
    return true;
}

// ---------------------------------------------------------------------------------------------
// AMR

namespace {

CComponentLibrary& amrLibrary()
{
    static CComponentLibrary library(AMR_DEC_LIBRARY, {"amr_dec_open", "amr_dec_write", "amr_dec_close"});
    return library;
}

} // namespace

bool CAMR::BindLibrary() { return bindOrLog(amrLibrary(), "load amr dll failed."); }

// An exception from the library stops here and leaves the handle null, which Open and Decode treat
// as a context that could not be made.
void* CAMR::CreateContext()
{
    void* handle = nullptr;
    try
    {
        handle = amrLibrary().Function<amr_dec_open_fn>(FN_OPEN)();
    }
    catch (...)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "amr decode init failed.");
    }
    return handle;
}

void CAMR::ReleaseContext(void* context) { amrLibrary().Function<amr_dec_close_fn>(FN_CLOSE)(context); }

// The library reports how many bytes it took, and the loop moves on by that amount until the frame
// is used up.
int CAMR::DecodeWith(int, void* context, SourceFrameInfo* frame, DecodedAudio* block)
{
    const auto write = amrLibrary().Function<amr_dec_write_fn>(FN_DECODE);
    const uint8_t* in = frame->frameBody;
    int64_t left = frame->bodyLength;
    int64_t total = 0;
    try
    {
        while (left > 0)
        {
            // The library is not told the room; a frame it could overrun is refused whole.
            if (room(block, total) < AMR_DEC_MAX_OUTPUT)
                return -1;
            int produced = 0;
            const int used = write(context, in, int(left), block->data + total, &produced);
            // Without this stop, a call that takes no input would repeat forever. Samples from the
            // earlier rounds are kept and the rest of the frame is dropped.
            if (used < 1)
                break;
            in += used;
            left -= used;
            total += produced > 0 ? produced : 0;
        }
    }
    catch (...)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "amr decode failed.");
        // An exception gives 0, not -1, and block->length keeps the value it had before the call.
        return 0;
    }
    block->length = int32_t(total);
    return block->length;
}

// ---------------------------------------------------------------------------------------------
// G.722.1

namespace {

enum
{
    // This library has four functions, so it needs indexes of its own; they follow the order of
    // the names in g7221Library.
    G7221_INIT,
    G7221_SET_FORMAT,
    G7221_DECODE,
    G7221_DEINIT
};

CComponentLibrary& g7221Library()
{
    static CComponentLibrary library(G7221_DEC_LIBRARY,
                                     {"G7221_Dec_Init", "G7221_Dec_SetFormat", "G7221_Decode", "G7221_Dec_DeInit"});
    return library;
}

} // namespace

CG722_1::CG722_1() : m_formatBitRate{0, 0}, m_formatSampleRate{0, 0} {}

bool CG722_1::BindLibrary() { return bindOrLog(g7221Library(), "load G7221 dll failed."); }

void* CG722_1::CreateContext()
{
    void* handle = nullptr;
    if (g7221Library().Function<G7221_Dec_Init_fn>(G7221_INIT)(&handle) != 0)
        return nullptr;
    return handle;
}

void CG722_1::ReleaseContext(void* context)
{
    g7221Library().Function<G7221_Dec_DeInit_fn>(G7221_DEINIT)(context);
    // The remembered formats belong to the contexts. Were they kept, a context made after Close
    // and Open could match an old entry and never be given its format. Clearing both at once fits
    // Close, which releases both contexts together.
    m_formatBitRate[0] = m_formatBitRate[1] = 0;
    m_formatSampleRate[0] = m_formatSampleRate[1] = 0;
}

void CG722_1::OnSecondContextFailed() { PLAY_LOG(PLAY_LOG_ERROR, "G7221 init failed."); }

int CG722_1::DecodeWith(int index, void* context, SourceFrameInfo* frame, DecodedAudio* block)
{
    // The format is set only when the frame's rates differ from those last used for this context,
    // so a steady stream sets it once per channel.
    if (frame->audioBitRate != m_formatBitRate[index] || frame->samplesPerSec != m_formatSampleRate[index])
    {
        G7221_FORMAT format;
        // Only two values of each setting are passed on. A frame with 24000 bit/s and 16000 Hz
        // gives bit rate 32000 and bandwidth 7000; only 32000 Hz gives bandwidth 14000.
        format.bitRate = frame->audioBitRate == 16000 ? 16000 : 32000;
        format.bandwidth = frame->samplesPerSec == 32000 ? 14000 : 7000;
        format.reserved = 0;
        if (g7221Library().Function<G7221_Dec_SetFormat_fn>(G7221_SET_FORMAT)(&format, &m_context[index]) != 0)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "G7221 SetFormat failed.");
            return -1;
        }
        // The frame's own values are stored, not the adjusted ones, since the next comparison is
        // with a frame. They are stored only after success, so a failed setting is tried again at
        // the next frame.
        m_formatBitRate[index] = frame->audioBitRate;
        m_formatSampleRate[index] = frame->samplesPerSec;
    }
    return decodeIntoBlock(g7221Library().Function<G7221_Decode_fn>(G7221_DECODE), context, frame, block);
}

// ---------------------------------------------------------------------------------------------
// G.729

namespace {

CComponentLibrary& g729Library()
{
    static CComponentLibrary library(G729_DEC_LIBRARY, {"g729ab_dec_init", "g729ab_dec", "g729ab_dec_deInit"});
    return library;
}

const int kG729Frame = 10;

} // namespace

bool CG729::BindLibrary() { return bindOrLog(g729Library(), "load g729dec dll failed."); }

void* CG729::CreateContext()
{
    void* handle = nullptr;
    if (g729Library().Function<g729ab_dec_init_fn>(FN_OPEN)(&handle) != 0)
        return nullptr;
    return handle;
}

void CG729::ReleaseContext(void* context) { g729Library().Function<g729ab_dec_deInit_fn>(FN_CLOSE)(&context); }

// Decodes 10 input bytes per call and appends the results: a body of 25 bytes is passed as 10, 10
// and 5.
int CG729::DecodeWith(int, void* context, SourceFrameInfo* frame, DecodedAudio* block)
{
    const auto decode = g729Library().Function<g729ab_dec_fn>(FN_DECODE);
    const int64_t length = frame->bodyLength;
    int64_t total = 0;
    for (int64_t at = 0; at < length; at += kG729Frame)
    {
        // The output record has no room filled in, so the largest possible output must fit before
        // each call; otherwise the frame fails.
        if (room(block, total) < G729_DEC_MAX_OUTPUT)
            return -1;
        AUDIO_DEC_OUTPUT out;
        std::memset(&out, 0, sizeof out);
        out.pcm = block->data + total;
        const int piece = int(length - at < kG729Frame ? length - at : kG729Frame);
        decode(context, frame->frameBody + at, piece, &out);
        // A negative length counts as nothing, so it cannot move the write position backwards.
        total += out.outputLength > 0 ? out.outputLength : 0;
    }
    block->length = int32_t(total);
    return block->length;
}

// ---------------------------------------------------------------------------------------------
// MPEG audio layer II

namespace {

CComponentLibrary& mp2Library()
{
    static CComponentLibrary library(MP2_DEC_LIBRARY, {"MP2L2_dec_init", "MP2L2_dec", "MP2L2_dec_deInit"});
    return library;
}

} // namespace

// Replaces the common Open in order to tell two failures apart: -1 when the library cannot be
// bound, -3 when the decoder cannot be initialised.
int CMP2::Open()
{
    if (m_context[0])
        return 1;
    if (!BindLibrary())
        return -1;
    void* handle = nullptr;
    if (mp2Library().Function<MP2L2_dec_init_fn>(FN_OPEN)(&handle) < 0)
        return -3;
    m_context[0] = handle;
    return handle ? 1 : -3;
}

bool CMP2::BindLibrary() { return bindOrLog(mp2Library(), "load mp2dec dll failed."); }

// Because Open makes the first context itself, this serves only the second one, made by Decode.
void* CMP2::CreateContext()
{
    void* handle = nullptr;
    if (mp2Library().Function<MP2L2_dec_init_fn>(FN_OPEN)(&handle) < 0)
        return nullptr;
    return handle;
}

void CMP2::ReleaseContext(void* context) { mp2Library().Function<MP2L2_dec_deInit_fn>(FN_CLOSE)(context); }

int CMP2::DecodeWith(int, void* context, SourceFrameInfo* frame, DecodedAudio* block)
{
    // This library uses the shorter record of buffer and length; the length starts at 0 in case
    // the call writes none.
    AUDIO_DEC_OUTPUT2 out = {block->data, 0};
    mp2Library().Function<MP2L2_dec_fn>(FN_DECODE)(context, frame->frameBody, int(frame->bodyLength), &out);
    block->length = out.outputLength;
    return block->length;
}

// ---------------------------------------------------------------------------------------------
// MPEG audio layer III

namespace {

CComponentLibrary& mp3Library()
{
    static CComponentLibrary library(MP3_DEC_LIBRARY, {"MP3_dec_init", "MP3_dec", "MP3_dec_deInit"});
    return library;
}

} // namespace

bool CMP3::BindLibrary() { return bindOrLog(mp3Library(), "load mp3dec dll failed."); }

// As with AMR, an exception is logged and ends here, and a null handle reports the failure.
void* CMP3::CreateContext()
{
    void* handle = nullptr;
    try
    {
        mp3Library().Function<MP3_dec_init_fn>(FN_OPEN)(&handle);
    }
    catch (...)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "mp3 decode init failed.");
    }
    return handle;
}

void CMP3::ReleaseContext(void* context) { mp3Library().Function<MP3_dec_deInit_fn>(FN_CLOSE)(context); }

int CMP3::DecodeWith(int, void* context, SourceFrameInfo* frame, DecodedAudio* block)
{
    return decodeIntoBlock(mp3Library().Function<MP3_dec_fn>(FN_DECODE), context, frame, block);
}

// ---------------------------------------------------------------------------------------------
// Ogg Vorbis

namespace {

CComponentLibrary& vorbisLibrary()
{
    static CComponentLibrary library(VORBIS_DEC_LIBRARY, {"vorbis_dec_init", "vorbis_dec", "vorbis_dec_deInit"});
    return library;
}

} // namespace

bool COGG::BindLibrary() { return bindOrLog(vorbisLibrary(), "load oggdec dll failed."); }

void* COGG::CreateContext()
{
    void* handle = nullptr;
    vorbisLibrary().Function<vorbis_dec_init_fn>(FN_OPEN)(&handle);
    return handle;
}

void COGG::ReleaseContext(void* context) { vorbisLibrary().Function<vorbis_dec_deInit_fn>(FN_CLOSE)(context); }

int COGG::DecodeWith(int, void* context, SourceFrameInfo* frame, DecodedAudio* block)
{
    // The record's bits per sample carries the frame's.
    return decodeIntoBlock(vorbisLibrary().Function<vorbis_dec_fn>(FN_DECODE), context, frame, block,
                           frame->bitsPerSample);
}

// ---------------------------------------------------------------------------------------------
// G.723.1 (compiled-in kit)

void* CG723_1::CreateContext()
{
    void* context = nullptr;
    G7231_DecCreate(&context);
    return context;
}

void CG723_1::ReleaseContext(void* context) { G7231_DecRelease(&context); }

int CG723_1::DecodeWith(int, void* context, SourceFrameInfo* frame, DecodedAudio* block)
{
    // The body must be smaller than half the block: with a capacity of 1000, 499 bytes pass and
    // 500 are refused.
    if (int64_t(frame->bodyLength) >= block->capacity / 2)
        return -1;
    AUDIO_DEC_OUTPUT out;
    std::memset(&out, 0, sizeof out);
    out.pcm = block->data;
    // This field works both ways: it carries the block's room into the call and is read as the
    // decoded length afterwards.
    out.outputLength = block->capacity; // the kit's room
    if (G7231_Decode(context, frame->frameBody, int(frame->bodyLength), &out) == -3)
        return -1;
    block->length = out.outputLength;
    return block->length;
}

// ---------------------------------------------------------------------------------------------
// IMA ADPCM

namespace {

CComponentLibrary& imaLibrary()
{
    static CComponentLibrary library(IMA_DEC_LIBRARY, {"IMA_Init", "IMA_Decode", "IMA_Cleanup"});
    return library;
}

// Size of each work buffer, used both for one channel's split input and for its decoded output.
const int kImaBuffer = 10240;

// Bytes a mono block of that length decodes to: the header's sample and two per byte after it.
int64_t imaOutputBytes(int64_t length) { return 2 + 4 * (length - 4); }

} // namespace

CIMA::CIMA() : m_handle(nullptr), m_decode{nullptr, nullptr}, m_split{nullptr, nullptr} {}

// Close releases only the decoder handle, so that the work buffers can be reused after another
// Open; they are freed here, and free accepts those never allocated.
CIMA::~CIMA()
{
    Close();
    for (int i = 0; i < 2; ++i)
    {
        std::free(m_decode[i]);
        std::free(m_split[i]);
    }
}

int CIMA::Open()
{
    if (!imaLibrary().Bind())
    {
        PLAY_LOG(PLAY_LOG_ERROR, "load adpcm dll failed.\n");
        return -1;
    }
    // A failed initialisation may have left something in the handle; clearing it keeps Decode from
    // using it and lets a later Open try again.
    if (!m_handle && imaLibrary().Function<IMA_Init_fn>(FN_OPEN)(&m_handle) != 0)
        m_handle = nullptr;
    return m_handle ? 1 : -1;
}

int CIMA::Close()
{
    // With a null handle the library is not called, which matters when Open never bound it.
    if (m_handle)
        imaLibrary().Function<IMA_Cleanup_fn>(FN_CLOSE)(m_handle);
    m_handle = nullptr;
    return 1;
}

// The order of the list matters: mono needs only the first buffer, stereo all four. Buffers are
// kept between frames, and those obtained before a failure stay for the next attempt.
bool CIMA::EnsureBuffers(bool stereo)
{
    uint8_t** needed[4] = {&m_decode[0], &m_decode[1], &m_split[0], &m_split[1]};
    for (int i = 0; i < (stereo ? 4 : 1); ++i)
        if (!*needed[i] && !(*needed[i] = static_cast<uint8_t*>(std::calloc(1, kImaBuffer))))
            return false;
    return true;
}

// Decodes one channel's data, which for mono is the whole frame. `produced` is written only on
// success, so callers set it to 0 beforehand.
int CIMA::DecodeHalf(const uint8_t* data, int length, uint8_t* out, int* produced)
{
    AUDIO_DEC_OUTPUT2 record = {out, 0};
    if (imaLibrary().Function<IMA_Decode_fn>(FN_DECODE)(m_handle, data, length, length, &record) != 0)
        return -1;
    *produced = record.outputLength;
    return 0;
}

// Success is 1 and the byte count is found only in block->length, unlike the other codecs here,
// which return the count itself.
int CIMA::Decode(SourceFrameInfo* frame, DecodedAudio* block)
{
    if (!m_handle || !frame->frameBody)
        return -1;
    const int64_t length = frame->bodyLength;
    const int channels = frame->channels;
    if (channels != 1 && channels != 2)
        return 1;
    if (!EnsureBuffers(channels == 2))
        return -1;
    // The largest mono frame accepted has 2563 bytes, which decode to 2 + 4 * 2559 = 10238; 2564
    // bytes would need 10242, more than the buffer's 10240.
    if (channels == 1)
    {
        // The library is not told the room of its output: frames that could overrun it are refused.
        if (length < 4 || imaOutputBytes(length) > kImaBuffer)
            return -1;
        int produced = 0;
        if (DecodeHalf(frame->frameBody, int(length), m_decode[0], &produced) != 0 || produced < 0 ||
            produced > kImaBuffer)
            return -1;
        std::memcpy(block->data, m_decode[0], size_t(produced));
        block->length = produced;
        return 1;
    }
    if (length < 8 || length > 2 * kImaBuffer || imaOutputBytes(length / 2) > kImaBuffer)
        return -1;
    // The split buffers still hold the previous frame, so they are cleared before being filled
    // again.
    std::memset(m_split[0], 0, kImaBuffer);
    std::memset(m_split[1], 0, kImaBuffer);
    // Stereo data alternates in words of 4 bytes: the first of each 8 bytes belongs to the first
    // channel, the next 4 to the second. A frame of 16 bytes gives each channel 8, the length / 2
    // passed to DecodeHalf.
    const uint8_t* words = frame->frameBody;
    for (int64_t i = 0; i <= (length - 5) / 8; ++i)
    {
        std::memcpy(m_split[0] + 4 * i, words + 8 * i, 4);
        std::memcpy(m_split[1] + 4 * i, words + 8 * i + 4, 4);
    }
    int left = 0, right = 0;
    if (DecodeHalf(m_split[0], int(length / 2), m_decode[0], &left) != 0 ||
        DecodeHalf(m_split[1], int(length / 2), m_decode[1], &right) != 0)
        return -1;
    // The loop below takes its count from the left channel and reads both buffers with it, so the
    // two lengths must agree.
    if (left != right || left <= 0 || left > kImaBuffer)
        return -1;
    uint8_t* out = block->data;
    // Joins the channels again one 16-bit sample at a time: two bytes from the first, then two
    // from the second.
    for (int i = 0; i + 1 < left; i += 2)
    {
        *out++ = m_decode[0][i];
        *out++ = m_decode[0][i + 1];
        *out++ = m_decode[1][i];
        *out++ = m_decode[1][i + 1];
    }
    block->length = left + right;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Voice codec kit

CHisi::CHisi() : m_state{}, m_reset{false, false} {}

// Each channel has its own state, set up at its first frame from that frame's encode type; later
// frames do not set it up again. A failed reset leaves the flag false, so the next frame retries
// it.
int CHisi::Decode(SourceFrameInfo* frame, DecodedAudio* block)
{
    const int index = contextIndex(frame);
    if (!m_reset[index])
    {
        if (HI_VOICE_DecReset(&m_state[index], int(frame->encodeType) - 15) != 0)
            return -1;
        m_reset[index] = true;
    }
    // The kit reads the frame's length from its header: the frame must hold what it claims.
    if (frame->bodyLength > uint32_t(block->capacity) ||
        HI_VOICE_FrameBytes(frame->frameBody, int(frame->bodyLength)) == 0)
        return -1;
    int16_t count = 0;
    if (HI_VOICE_DecodeFrame(&m_state[index], frame->frameBody, reinterpret_cast<int16_t*>(block->data), &count) != 0)
        return -1;
    // The kit counts 16-bit samples while the block counts bytes: 160 samples give a length of
    // 320.
    block->length = 2 * count;
    return block->length;
}

} // namespace Media
} // namespace Vidrel
