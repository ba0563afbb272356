/*
 * Feeds video and audio frames to a package writer, with one converter class per container format,
 * and sends the writer's bytes to a file, a delegate or a stream callback. open() or openStream()
 * starts the writer, convert() fills a record and hands it on through input(), and the writer
 * answers through onOutput(), which leads to write(). Where a converter does not pass audio on as
 * it came, a transcoder opened on the first audio frame converts it. finish() stops the writer
 * before the file closes. The MP4 converter also drops its writer there, which lets it split a
 * recording into several files.
 */
#include "StreamConvertor/StreamConv.h"

#include "StreamPackage/Mp4Packet.h"
#include "StreamPackage/PsPacket.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace Orvex {
namespace StreamConvertor {

using StreamPackage::PackageFrameInfo;
using StreamPackage::PackageOutput;

namespace {

// Returns null for a size of zero or less and when memory runs out, so no exception passes through
// the writer that calls it.
void* heapAlloc(int size) { return size > 0 ? ::operator new(static_cast<size_t>(size), std::nothrow) : nullptr; }
void heapFree(void* p, int) { ::operator delete(p); }

// Converters set only the fields that apply to their frame; all others reach the writer as zero.
PackageFrameInfo emptyRecord()
{
    PackageFrameInfo r;
    std::memset(&r, 0, sizeof r);
    r.size = StreamPackage::kFrameInfoTag;
    return r;
}

SP_FrameInfo audioRecord(const uint8_t* data, int length, const ConvFrameInfo& info)
{
    SP_FrameInfo f;
    std::memset(&f, 0, sizeof f);
    f.frameType = 2;
    f.encodeType = info.encodeType;
    // Points at the caller's bytes without copying, so the record is good only as long as that
    // buffer is.
    f.frameBody = f.frameData = const_cast<uint8_t*>(data);
    f.frameBodyLen = f.frameDataLen = length;
    f.samplesPerSec = info.sampleRate;
    f.bitsPerSample = info.bitsPerSample;
    f.channels = info.channels;
    return f;
}

constexpr size_t kAudioArea = 1 << 20;

// Opens the target file afresh in place of any file open before; false when it cannot be made.
bool openTarget(std::FILE*& file, std::string& name, const char* target)
{
    name = target;
    if (file)
        std::fclose(file);
    // The old file is closed first, so reopening the same path starts clean. When this fails the
    // handle is null and nothing later closes the old one twice.
    file = std::fopen(target, "wb");
    return file != nullptr;
}

} // namespace

CFileStreamConv::CFileStreamConv(int convType, int writerType, bool streamOutput)
    : m_convType(convType), m_writerType(writerType), m_streamOutput(streamOutput)
{
    // A failure here is not lost: the open calls run makeWriter() again and report it.
    makeWriter();
}

CFileStreamConv::~CFileStreamConv()
{
    // Destroyed without finishing: the writer is dropped and the file closed as it stands.
    if (m_writer)
        StreamPackage::destroyPackage(m_writer);
    if (m_file)
        std::fclose(m_file);
}

bool CFileStreamConv::makeWriter()
{
    if (m_writer)
        return true;
    // The object itself is the context that comes back in onOutput(), so it must stay at the same
    // address while the writer lives.
    StreamPackage::PackageCreateParam p{20, this, &heapAlloc, &heapFree, &CFileStreamConv::onOutput};
    m_writer = StreamPackage::createPackage(m_writerType, &p);
    return m_writer != nullptr;
}

int CFileStreamConv::setOutputProc(ConvOutputProc proc, void* owner)
{
    // A delegate takes precedence over a file in write(), and it must be set before open() is
    // called without a target.
    m_delegate = proc;
    m_delegateOwner = owner;
    return 0;
}

int CFileStreamConv::open(const char* target, int64_t)
{
    if (m_streamOutput || !makeWriter())
        return -1;
    if (target) {
        if (!openTarget(m_file, m_target, target))
            return -1;
    } else if (!m_delegate) {
        return -1;
    }
    // The file or delegate is in place before the writer starts, so bytes it gives out during the
    // start already have somewhere to go. input() refuses frames until this has succeeded.
    m_started = StreamPackage::startPackage(m_writer, nullptr) == 0;
    return m_started ? 0 : -1;
}

int CFileStreamConv::openStream(ConvStreamCallback callback, void* owner)
{
    if (!m_streamOutput || !callback || !makeWriter())
        return -1;
    // Set before the writer starts for the same reason: output during the start goes through this
    // callback.
    m_callback = callback;
    m_callbackOwner = owner;
    // Some writers insist on a start record; an empty one asks for nothing special.
    StreamPackage::Mp4StartParam start;
    std::memset(&start, 0, sizeof start);
    start.size = sizeof start;
    m_started = StreamPackage::startPackage(m_writer, &start) == 0;
    return m_started ? 0 : -1;
}

int CFileStreamConv::finish()
{
    // The writer is stopped while the file is still open, because its closing bytes pass through
    // write(). It is kept afterwards, so open() can start it again. A second finish() finds the
    // flag and the handle cleared and does nothing.
    if (m_writer && m_started)
        StreamPackage::stopPackage(m_writer);
    m_started = false;
    if (m_file)
        std::fclose(m_file);
    m_file = nullptr;
    return 0;
}

int CFileStreamConv::getIndexInfo(StreamPackage::PackageIndexInfo* info)
{
    // Without a writer (finished MP4) there is no index to give.
    return m_writer ? StreamPackage::getPackageIndexInfo(m_writer, info) : 0;
}

void CFileStreamConv::onOutput(PackageOutput* out, void* context)
{
    if (out && context)
        static_cast<CFileStreamConv*>(context)->write(*out);
}

void CFileStreamConv::write(const PackageOutput& out)
{
    if (m_streamOutput) {
        // A stream cannot seek, so the offset is left out and the receiver gets the pieces in the
        // order the writer makes them.
        if (m_callback)
            m_callback(out.data, static_cast<int>(out.length), m_callbackOwner);
        return;
    }
    if (m_delegate) {
        m_delegate(out.data, static_cast<int>(out.length), out.offset, out.offsetType, m_delegateOwner);
    } else if (m_file) {
        // The writer may return to earlier bytes, so each piece is placed by its own offset: type
        // 1 counts from the current position, 2 from the end, and others from the start.
        fseeko(m_file, out.offset, out.offsetType == 1 ? SEEK_CUR : (out.offsetType == 2 ? SEEK_END : SEEK_SET));
        std::fwrite(out.data, 1, out.length, m_file);
        std::fflush(m_file);
    }
}

int CFileStreamConv::input(const PackageFrameInfo& record)
{
    if (!m_writer || !m_started)
        return -1;
    // The writer's own error codes are folded into -1, so callers can test only for success.
    return StreamPackage::inputPackageFrame(m_writer, &record) == 0 ? 0 : -1;
}

void CFileStreamConv::fillVideo(PackageFrameInfo& r, const uint8_t* data, int length, const ConvFrameInfo& info)
{
    r.data = data;
    r.length = length;
    r.frameKind = StreamPackage::frameVideo;
    // Only two kinds are told apart here, 0 for a key frame and 1 for anything else, so callers
    // that need B frames marked must set this themselves.
    r.subType = info.kind == convVideoKey ? 0 : 1;
    r.encodeType = info.encodeType;
    r.width = info.width;
    r.height = info.height;
    r.frameRate = info.frameRate;
    r.deinterlace = 2;
}

// Decodes one audio frame to 16-bit mono at the given rate and points the record at the result.
// False means there is nothing to send, either from an error or because the whole frame fell into
// the delay being dropped.
bool CFileStreamConv::toPcm(PackageFrameInfo& r, const uint8_t* data, int length, const ConvFrameInfo& info, int rate)
{
    if (!m_pcm) {
        auto path = std::make_unique<CAudioToPcm>();
        if (path->create() != 0 || path->open({info.sampleRate, rate, info.bitsPerSample, 1}) != 0)
            return false; // tried again on the next audio frame
        // Stored only after a successful open, so a non-null m_pcm can be used without further
        // checks.
        m_pcm = std::move(path);
        m_audioOut.resize(kAudioArea);
        // PCM has no priming to skip: the resampler's delay is dropped from the front instead,
        // so that the sound starts at its time stamp.
        m_pcmSkip = m_pcm->delaySamples();
    }
    SP_FrameInfo f = audioRecord(data, length, info);
    // Goes in as the capacity of the work area and comes back as the number of bytes decoded.
    int n = static_cast<int>(m_audioOut.size());
    if (m_pcm->convert(&f, m_audioOut.data(), &n) != 0 || n <= 0)
        return false;
    // The drop may span several frames. With 200 samples to skip and frames of 320 bytes, the
    // first loses all 320 and leaves 40 samples, and the second loses 80 bytes and sends 240.
    const int skip = std::min(m_pcmSkip * 2, n & ~1); // 16-bit mono
    m_pcmSkip -= skip / 2;
    n -= skip;
    if (n <= 0)
        return false;
    // Lies in m_audioOut, which the next decode overwrites, so the record has to go to input()
    // before then.
    r.data = m_audioOut.data() + skip;
    r.length = n;
    r.frameKind = StreamPackage::frameAudio;
    r.encodeType = kAudioPcm16;
    r.samplesPerSecond = rate;
    r.bitsPerSample = 16;
    r.channels = 1;
    return true;
}

// ---- per-format converters ----

int CAVIStreamConv::convert(uint8_t*, int*, const uint8_t* data, int length, const ConvFrameInfo& info)
{
    // Audio goes in as it came, with its own codec, rate and channel count. Frames that are
    // neither key, plain video nor audio, B frames among them, are refused.
    PackageFrameInfo r = emptyRecord();
    if (info.kind == convVideoKey || info.kind == convVideo) {
        fillVideo(r, data, length, info);
    } else if (info.kind == convAudio) {
        r.data = data;
        r.length = length;
        r.frameKind = StreamPackage::frameAudio;
        r.encodeType = info.encodeType;
        r.samplesPerSecond = info.sampleRate;
        r.bitsPerSample = info.bitsPerSample;
        r.channels = info.channels;
    } else {
        return -1;
    }
    return input(r);
}

// Gives the frame's calendar time as seconds since 1970, or 0 when it has none.
uint32_t CDAVStreamConv::absoluteTime(const ConvFrameInfo& info)
{
    const int32_t* t = info.dateTime;
    // A year before 2000, or 2000 with month, day and hour all zero, counts as a clock that was
    // not set.
    if (!(t[0] > 2000 || (t[0] == 2000 && (t[1] != 0 || t[2] != 0 || t[3] != 0))))
        return 0;
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so May 2024 becomes 124 and 4.
    tm.tm_year = t[0] - 1900;
    tm.tm_mon = t[1] - 1;
    tm.tm_mday = t[2];
    tm.tm_hour = t[3];
    tm.tm_min = t[4];
    tm.tm_sec = t[5];
    // The fields are local time, and -1 lets mktime() decide whether summer time applied on that
    // day.
    tm.tm_isdst = -1;
    const time_t s = std::mktime(&tm);
    // mktime() reports failure as -1, which becomes 0, the same value as no time at all.
    return s < 0 ? 0 : static_cast<uint32_t>(s);
}

// Frames are stored untouched together with their time stamp and calendar time. Whatever is not
// audio is taken as video, B frames included.
int CDAVStreamConv::convert(uint8_t*, int*, const uint8_t* data, int length, const ConvFrameInfo& info)
{
    PackageFrameInfo r = emptyRecord();
    r.data = data;
    r.length = length;
    r.timeStamp = static_cast<uint32_t>(info.timeStamp);
    r.absoluteTime = absoluteTime(info);
    r.encodeType = info.encodeType;
    if (info.kind == convAudio) {
        r.frameKind = StreamPackage::frameAudio;
        r.samplesPerSecond = info.sampleRate;
        r.bitsPerSample = info.bitsPerSample;
        r.channels = info.channels;
        r.bitRate = info.bitRate;
    } else {
        r.frameKind = StreamPackage::frameVideo;
        r.subType = info.kind; // 0 key, 1 other, 2 B
        r.width = info.width;
        r.height = info.height;
        r.frameRate = info.frameRate;
        r.deinterlace = info.deinterlace;
        r.companyType = info.companyType;
        r.streamHeaderLength = info.streamHeaderLength;
    }
    return input(r);
}

void CDAVStreamConv::write(const PackageOutput& out)
{
    // This writer places its pieces by the 32-bit offset.
    PackageOutput o = out;
    o.offset = out.offset32;
    CFileStreamConv::write(o);
}

int CASFStreamConv::convert(uint8_t*, int*, const uint8_t* data, int length, const ConvFrameInfo& info)
{
    PackageFrameInfo r = emptyRecord();
    // Video goes in as it is and audio becomes 16 kHz PCM. toPcm() runs only for audio frames,
    // since the kind is tested first.
    if (info.kind == convVideoKey || info.kind == convVideo)
        fillVideo(r, data, length, info);
    else if (info.kind != convAudio || !toPcm(r, data, length, info, 16000))
        return -1;
    return input(r);
}

// Picks the next higher of the four rates, so the sound keeps its full band up to 44100: 8000
// gives 11025, 16000 gives 22050, and 48000 comes down to 44100.
int CFLVStreamConv::flvRate(int sourceRate)
{
    // The rates the format's four rate indexes stand for (as players read them): a file labelled
    // 11 kHz holding 11000 samples a second would play 0.23% fast and leave its pictures behind.
    return sourceRate <= 5512 ? 5512 : sourceRate <= 11025 ? 11025 : sourceRate <= 22050 ? 22050 : 44100;
}

int CFLVStreamConv::convert(uint8_t*, int*, const uint8_t* data, int length, const ConvFrameInfo& info)
{
    PackageFrameInfo r = emptyRecord();
    if (info.kind == convVideoKey || info.kind == convVideo)
        fillVideo(r, data, length, info);
    else if (info.kind != convAudio || !toPcm(r, data, length, info, flvRate(info.sampleRate)))
        return -1;
    // The PCM path always delivers 16-bit samples, 8-bit sources included, and the record says so.
    return input(r);
}

int CWAVStreamConv::convert(uint8_t*, int*, const uint8_t* data, int length, const ConvFrameInfo& info)
{
    PackageFrameInfo r = emptyRecord();
    // Only sound is taken, decoded to 8 kHz mono. Video frames return -1, which a caller feeding a
    // mixed stream should expect.
    if (info.kind != convAudio || !toPcm(r, data, length, info, 8000))
        return -1;
    return input(r);
}

int CQZPSStreamConv::convert(uint8_t*, int*, const uint8_t* data, int length, const ConvFrameInfo& info)
{
    PackageFrameInfo r = emptyRecord();
    if (info.kind == convVideoKey || info.kind == convVideo) {
        fillVideo(r, data, length, info);
        return input(r);
    }
    if (info.kind != convAudio)
        return -1;
    // Null when the writer is of another type. Audio is then still sent, but without stamps set
    // from here.
    auto* ps = dynamic_cast<StreamPackage::CPsPacket*>(m_writer);
    if (!m_mpegOpen) {
        auto path = std::make_unique<CAudioToMpeg2>();
        if (path->create() != 1 || path->open(info.encodeType, info.sampleRate, info.bitsPerSample, info.channels, 16000) != 1)
            return -1;
        m_mpeg = std::move(path);
        m_mpegOpen = true;
        // The sound starts with the picture before it; the transcoder's output sounds late by its delay.
        const uint64_t clock = ps ? ps->videoClock() : 0, delay = uint64_t(m_mpeg->delay90k());
        // The comparison keeps the unsigned difference from wrapping when the sound begins before
        // the clock has passed the delay.
        m_audioNext = clock > delay ? clock - delay : 0;
    }
    const uint8_t* out = nullptr;
    int n = 0;
    // Ends here too when the transcoder has no output for this call. The audio clock is left
    // alone, as it counts only sound that came out.
    if (m_mpeg->convert(data, length, &out, &n) != 1 || n <= 0)
        return -1;
    // Stamped by the samples before it, not by when the transcoder had a frame ready.
    if (ps)
        ps->stampNextAudio(m_audioNext);
    // A 288-byte frame holds 1152 samples at 16 kHz, which is 6480 ticks of 90 kHz. Output of 576
    // bytes moves the clock by 12960.
    m_audioNext += uint64_t(n / 288) * 103680 / 16;
    // The record describes the transcoder's output, so codec and rate are those of the MPEG audio
    // and not those of the source.
    r.data = out;
    r.length = n;
    r.frameKind = StreamPackage::frameAudio;
    r.encodeType = kAudioMpeg;
    r.samplesPerSecond = 16000;
    r.bitsPerSample = info.bitsPerSample;
    r.channels = info.channels;
    return input(r);
}

int CRtpStreamConv::convert(uint8_t*, int*, const uint8_t* data, int length, const ConvFrameInfo& info)
{
    // Frames keep their codec, audio included, and carry the source's time stamp. Any kind that is
    // not one of the three video kinds is sent as audio.
    PackageFrameInfo r = emptyRecord();
    r.timeStamp = static_cast<uint32_t>(info.timeStamp);
    if (info.kind == convVideoKey || info.kind == convVideo) {
        fillVideo(r, data, length, info);
    } else if (info.kind == convVideoB) {
        r.data = data;
        r.length = length;
        r.encodeType = info.encodeType;
    } else {
        r.data = data;
        r.length = length;
        r.frameKind = StreamPackage::frameAudio;
        r.encodeType = info.encodeType;
    }
    return input(r);
}

// ---- MP4 ----

int CMP4StreamConv::setErrorProc(ConvErrorProc proc, void* user)
{
    // Called with 7 when a file write comes up short and with 2 when a key frame has a codec this
    // converter does not take.
    m_errorProc = proc;
    m_errorUser = user;
    return 0;
}

int CMP4StreamConv::setConvertMode(int64_t mode)
{
    // Mode 1 starts a new file whenever a key frame shows a changed format. Other values keep
    // writing to the same file.
    m_convertMode = mode;
    return 0;
}

int CMP4StreamConv::open(const char* target, int64_t preHeader)
{
    // finish() destroys the writer, so each file needs a new one here.
    if (!makeWriter())
        return -1;
    m_preHeader = preHeader;
    if (target) {
        // The name is split only once, from the first target. startNextFile() comes through here
        // with names such as a_1.mp4, and splitting those again would make the third file
        // a_1_2.mp4 and not a_2.mp4.
        if (m_baseName.empty()) {
            const std::string t = target;
            const size_t dot = t.rfind('.');
            const size_t slash = t.rfind('/');
            // A dot inside a folder name is not an extension.
            if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
                m_baseName = t;
                m_extension.clear();
            } else {
                m_baseName = t.substr(0, dot);
                m_extension = t.substr(dot);
            }
        }
        if (!openTarget(m_file, m_target, target))
            return -1;
    } else if (!m_delegate) {
        return -1;
    }
    StreamPackage::Mp4StartParam start;
    std::memset(&start, 0, sizeof start);
    start.size = sizeof start;
    start.reservedHeadLength = static_cast<uint32_t>(preHeader);
    m_started = StreamPackage::startPackage(m_writer, &start) == 0;
    if (!m_started)
        return -1;
    // Counts only files that really started. It is 1 after the first, so the next file is named
    // with _1.
    ++m_fileCount;
    return 0;
}

int CMP4StreamConv::finish()
{
    // The encoder's last frames belong to this file; the next file starts an encoder of its own.
    if (m_aacOpen && m_writer && m_started) {
        // The flush and the edit data must reach the writer before it is stopped below, and they
        // need the encoder that is released right after.
        int n = static_cast<int>(m_audioOut.size());
        if (m_aac->flush(m_audioOut.data(), &n) == 0)
            sendAac(m_audioOut.data(), n, m_aacInfo);
        // Players skip the priming and stop after the last source sample.
        if (auto* mp4 = dynamic_cast<StreamPackage::CMp4Packet*>(m_writer))
            mp4->setAudioEdit(uint32_t(m_aac->delay()), uint64_t(m_aac->samplesTaken()));
    }
    m_aac.reset();
    m_aacOpen = false;
    // The next file has to wait for its own key frame before it takes audio.
    m_videoStarted = false;
    CFileStreamConv::finish();
    if (m_writer)
        StreamPackage::destroyPackage(m_writer);
    // A null writer makes open() build a new one, keeps input() from sending frames to the
    // destroyed one, and tells getIndexInfo() that there is no index.
    m_writer = nullptr;
    return 0;
}

int CMP4StreamConv::startNextFile()
{
    finish();
    const std::string next = m_baseName + "_" + std::to_string(m_fileCount) + m_extension;
    // With a delegate there is no file to name, so open() gets null and the new file's bytes go to
    // the same delegate.
    return open(m_delegate ? nullptr : next.c_str(), m_preHeader);
}

void CMP4StreamConv::write(const PackageOutput& out)
{
    if (m_delegate) {
        m_delegate(out.data, static_cast<int>(out.length), out.offset, out.offsetType, m_delegateOwner);
        return;
    }
    if (!m_file)
        return;
    fseeko(m_file, out.offset, out.offsetType == 1 ? SEEK_CUR : (out.offsetType == 2 ? SEEK_END : SEEK_SET));
    // A short write, as on a full disk, is reported each time it happens. The writer is not told
    // and goes on.
    if (std::fwrite(out.data, 1, out.length, m_file) != out.length && m_errorProc)
        m_errorProc(7, m_errorUser);
    std::fflush(m_file);
}

// Splits a run of ADTS frames and sends each one, header included, as a record of its own.
int CMP4StreamConv::sendAac(const uint8_t* data, int length, const ConvFrameInfo& info)
{
    int pos = 0;
    // An ADTS header without checksum is 7 bytes, so fewer than that cannot begin a frame. With
    // length 0, as when the encoder has not filled a frame yet, the loop does not run and the call
    // still succeeds.
    while (pos + 7 <= length) {
        if (data[pos] != 0xFF || data[pos + 1] != 0xF1) {
            // Bytes that do not match the sync pattern are stepped over one at a time until the
            // next header is found.
            ++pos;
            continue;
        }
        // The 13-bit length, header included, is spread over three bytes. 0x80, 0x2E, 0x60 give 0
        // + 368 + 3 = 371.
        const int frameLength = ((data[pos + 3] & 3) << 11) | (data[pos + 4] << 3) | (data[pos + 5] >> 5);
        // A length under 7 could leave the loop standing still, and one past the end would read
        // beyond the buffer, so either ends the split.
        if (frameLength < 7 || pos + frameLength > length)
            break;
        PackageFrameInfo r = emptyRecord();
        r.data = data + pos;
        r.length = frameLength;
        r.frameKind = StreamPackage::frameAudio;
        r.encodeType = kAudioAac;
        r.samplesPerSecond = info.sampleRate;
        r.bitsPerSample = info.bitsPerSample;
        r.channels = info.channels;
        input(r);
        pos += frameLength;
    }
    return 0;
}

int CMP4StreamConv::convert(uint8_t*, int*, const uint8_t* data, int length, const ConvFrameInfo& info)
{
    PackageFrameInfo r = emptyRecord();
    if (info.kind == convVideoKey) {
        if (m_convertMode == 1) {
            // Zero in the remembered key frame means not known yet, so the first key frame does
            // not cause a split. A step from 1920x1080 to 1280x720 does.
            const bool differs = (m_lastKey.frameRate != 0 && m_lastKey.frameRate != info.frameRate)
                || (m_lastKey.encodeType != 0 && m_lastKey.encodeType != info.encodeType)
                || ((m_lastKey.width != 0 || m_lastKey.height != 0)
                    && (m_lastKey.width != info.width || m_lastKey.height != info.height));
            if (differs && startNextFile() != 0)
                return -1;
        }
        // Updated only after the new file has opened. If that fails, the old format stays and the
        // next key frame tries the split again.
        m_lastKey = info;
        // Tested on key frames only. A refused one does not set m_videoStarted, so audio stays
        // shut out until an accepted key frame comes.
        if (info.encodeType < 1 || info.encodeType > 4) {
            if (m_errorProc)
                m_errorProc(2, m_errorUser);
            return -1;
        }
    }
    if (info.kind == convVideoKey || info.kind == convVideo) {
        fillVideo(r, data, length, info);
        // After a split finish() has cleared this flag, and the key frame that caused the split
        // sets it again for the new file.
        m_videoStarted = m_videoStarted || info.kind == convVideoKey;
        return input(r);
    }
    if (info.kind != convAudio)
        return -1;
    // The writer takes audio only after the first key frame: sound before it is not encoded either,
    // so the track starts with the encoder's priming, which the edit list skips.
    if (!m_videoStarted)
        return -1;
    // AAC input needs no encoder and goes in as it is. m_aacOpen stays false on this path, so
    // finish() has nothing to flush.
    if (info.encodeType == kAudioAac) {
        r.data = data;
        r.length = length;
        r.frameKind = StreamPackage::frameAudio;
        r.encodeType = kAudioAac;
        r.samplesPerSecond = info.sampleRate;
        r.bitsPerSample = info.bitsPerSample;
        r.channels = info.channels;
        return input(r);
    }
    if (!m_aacOpen) {
        auto path = std::make_unique<CAudioToAac>();
        // A header without a channel count is taken as mono.
        const int channels = info.channels > 0 ? info.channels : 1;
        if (path->create() != 0 || path->open({info.sampleRate, channels, 2 * info.sampleRate, 0}) != 0)
            return -1;
        m_aac = std::move(path);
        m_aacOpen = true;
        // Room for every AAC frame one input frame can complete (the decode area bounds the samples).
        m_audioOut.resize(kAudioArea);
    }
    // Kept for finish(), which flushes the encoder's last frames when no input frame is at hand to
    // describe them.
    m_aacInfo = info;
    SP_FrameInfo f = audioRecord(data, length, info);
    int n = static_cast<int>(m_audioOut.size());
    if (m_aac->convert(&f, m_audioOut.data(), &n) != 0)
        return -1;
    return sendAac(m_audioOut.data(), n, info);
}

} // namespace StreamConvertor
} // namespace Orvex
