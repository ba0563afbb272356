/*
 * Indexes an ASF file and reads single frames back from it. Prepare takes the stream descriptions
 * from the header; ParseFile then walks the fixed-size data packets, gathers their payloads into
 * media objects and reports each object to the receiver as a frame. Where the pieces of a frame
 * lie is remembered under the file offset of its first payload, and GetFrameByIndex uses that
 * offset to find them, so a video frame can be read only after the walk has reached it. m_mapLock
 * guards these maps, m_frameLock the read handle and the frame fixer.
 */
#include "StreamParser/ASFFile.h"

#include "StreamParser/ChunkStreams.h"
#include "StreamParser/PSStream.h"
#include "StreamParser/PrivateStreams.h"
#include "StreamParser/Utils.h"

#include <cmath>
#include <cstring>
#include <new>

namespace Orvex {
namespace StreamParser {

namespace {

struct Guid
{
    uint8_t b[16];
};

// GUID text as published -> bytes as stored (first three groups little-endian).
Guid guid(uint32_t a, uint16_t b, uint16_t c, uint64_t d)
{
    Guid g;
    // Lowest byte first, so 0x75B22630 is stored as 30 26 B2 75.
    for (int i = 0; i < 4; ++i)
        g.b[i] = static_cast<uint8_t>(a >> (8 * i));
    g.b[4] = static_cast<uint8_t>(b), g.b[5] = static_cast<uint8_t>(b >> 8);
    g.b[6] = static_cast<uint8_t>(c), g.b[7] = static_cast<uint8_t>(c >> 8);
    // The last eight bytes keep the order in which they are written, unlike the groups before
    // them.
    for (int i = 0; i < 8; ++i)
        g.b[8 + i] = static_cast<uint8_t>(d >> (8 * (7 - i)));
    return g;
}

const Guid kHeader = guid(0x75B22630, 0x668E, 0x11CF, 0xA6D900AA0062CE6CULL);
const Guid kData = guid(0x75B22636, 0x668E, 0x11CF, 0xA6D900AA0062CE6CULL);
const Guid kStreamProps = guid(0xB7DC0791, 0xA9B7, 0x11CF, 0x8EE600C00C205365ULL);
const Guid kFileProps = guid(0x8CABDCA1, 0xA947, 0x11CF, 0x8EE400C00C205365ULL);
const Guid kVideoMedia = guid(0xBC19EFC0, 0x5B4D, 0x11CF, 0xA8FD00805F5C442BULL);
const Guid kAudioMedia = guid(0xF8699E40, 0x5B4D, 0x11CF, 0xA8FD00805F5C442BULL);

// 4 MiB, the most that OnPayload gathers for one audio frame before it closes the frame.
const uint64_t kMaxAudioFrame = 1u << 22;

bool is(const uint8_t* p, const Guid& g) { return std::memcmp(p, g.b, 16) == 0; }
uint64_t le64(const uint8_t* p) { return uint64_t(readLE32(p)) | (uint64_t(readLE32(p + 4)) << 32); }

int fourccType(const uint8_t* cc)
{
    // The code is raised to upper case first, so "h264" in a file finds "H264". An unknown code
    // gives 0, which Prepare takes as a video stream that can't be read.
    char t[5] = {0};
    std::memcpy(t, cc, 4);
    toUpperAscii(reinterpret_cast<uint8_t*>(t), 4);
    static const struct
    {
        char code[5];
        int type;
    } kTypes[] = {{"X264", 4},  {"H264", 4},  {"MP4S", 1},  {"M4S2", 1},   {"MCM4", 1},   {"MP43", 39},
                  {"MP42", 38}, {"WMV1", 40}, {"WMV2", 41}, {"HKH4", 130}, {"N264", 131}, {"MJPG", 3}};
    for (const auto& k : kTypes)
        if (std::memcmp(t, k.code, 4) == 0)
            return k.type;
    return 0;
}

int waveType(uint16_t tag)
{
    // Translates a wave format tag into the encode type used in frame records; 0 means that the
    // tag is not known.
    switch (tag)
    {
    case 1: return 16;
    case 2: case 17: return 13;
    case 6: return 14;
    case 7: return 10;
    case 20: return 25;
    case 64: return 11;
    case 68: return 8;
    case 85: return 33;
    case 101: return 34;
    case 176: case 384: return 26;
    case 16897: return 15;
    default: return 0;
    }
}

// Reads a field of the given length type (0 absent, 1 byte, 2 word, 3 dword); false past `end`.
bool readVar(const uint8_t* p, int* at, int end, int type, uint32_t* out)
{
    static const int sizes[4] = {0, 1, 2, 4};
    // The mask lets callers pass a flag byte merely shifted, with other fields still in the upper
    // bits. A field of type 0 takes no bytes and reads as 0, and on failure the position stays
    // where it was.
    const int n = sizes[type & 3];
    if (*at + n > end)
        return false;
    *out = n == 0 ? 0 : n == 1 ? p[*at] : n == 2 ? readLE16(p + *at) : readLE32(p + *at);
    *at += n;
    return true;
}

// Reports the frames a private-stream object finds under one index entry.
class ForwardIndex : public IFrameCallBack
{
public:
    ForwardIndex(IIndexCallBack* cb, SP_IndexInfo* index) : m_cb(cb), m_index(index) {}
    int OnFrame(SP_FrameInfo* frame) override
    {
        // The receiver's answer is kept for emitFrame instead of being returned, so the
        // private-stream object sees SP_OK whatever the receiver says.
        result = m_cb ? m_cb->OnIndex(m_index, frame) : 0;
        return SP_OK;
    }
    int result = 0;

private:
    IIndexCallBack* m_cb;
    SP_IndexInfo* m_index;
};

// Keeps the frames a private-stream object hands back when reading one frame.
class KeepFrame : public IFrameCallBack
{
public:
    int OnFrame(SP_FrameInfo* frame) override
    {
        if (!got)
            first = *frame;
        got = true;
        return SP_OK;
    }
    bool got = false;
    SP_FrameInfo first{};
};

// The head of one payload: stream byte, object numbers and the replicated data (object size and
// time when it holds them). False when it is cut or compressed, which is not indexed.
bool readPayloadHead(const uint8_t* p, int* at, int end, uint8_t props, AsfPayloadInfo* r)
{
    if (*at + 1 > end)
        return false;
    // The top bit marks a key frame and the other seven are the stream number, so 0x81 is a key
    // frame of stream 1.
    const uint8_t sb = p[(*at)++];
    r->keyFrame = sb >> 7;
    r->stream = sb & 0x7F;
    // Two bits of props give the width of each field. With 0x5D the object number takes 1 byte,
    // the offset 4 and the length of the replicated data 1.
    if (!readVar(p, at, end, props >> 4, &r->mediaObject) || !readVar(p, at, end, props >> 2, &r->objectOffset) ||
        !readVar(p, at, end, props, &r->replicatedLength))
        return false;
    // A replicated length of exactly 1 marks a compressed payload. The second test keeps the reads
    // and the step below inside the packet.
    if (r->replicatedLength == 1 || r->replicatedLength > uint32_t(end - *at))
        return false;
    // With fewer than 8 bytes the size and the time stay 0, as the callers clear the record; for
    // audio a size of 0 makes the payload a frame by itself.
    if (r->replicatedLength >= 8)
    {
        r->objectSize = readLE32(p + *at);
        r->presentationTime = readLE32(p + *at + 4);
    }
    *at += static_cast<int>(r->replicatedLength);
    return true;
}

} // namespace

// The copy of the file properties includes the 24-byte object header, which the offset 92 counts
// as well. The walk takes this value as the length of all data packets.
uint32_t AsfStreamInfo::minPacketSize() const { return readLE32(fileProperties + 92); }
// The 11 bytes in front of the bitmap header are skipped; in that header the width is at 4 and the
// height at 8.
int AsfStreamInfo::width() const { return static_cast<int32_t>(readLE32(video + 11 + 4)); }
// A bitmap header may give a negative height for rows stored top-down; the sign is dropped.
int AsfStreamInfo::height() const { return std::abs(static_cast<int32_t>(readLE32(video + 11 + 8))); }

int CMultiPayloadParser::ParsePayloads(std::vector<AsfPayloadInfo>* out, const uint8_t* p, int at, int end,
                                       int64_t base, uint8_t props)
{
    if (at + 1 > end)
        return end;
    // The low six bits are the number of payloads, the top two the width of their length fields:
    // 0x82 means two payloads with 16-bit lengths.
    const uint8_t pf = p[at++];
    const int count = pf & 0x3F;
    const int lenType = (pf >> 6) & 3;
    for (int k = 0; k < count; ++k)
    {
        AsfPayloadInfo r{};
        if (!readPayloadHead(p, &at, end, props, &r))
            return end;
        // A payload that claims more than the packet has left ends the list. Payloads found before
        // it stay in out and are still used.
        if (!readVar(p, &at, end, lenType, &r.length) || r.length > uint32_t(end - at))
            return end;
        // base is the packet's place in the file, so the offset kept is absolute and the packet
        // buffer can be reused.
        r.offset = base + at;
        at += static_cast<int>(r.length);
        out->push_back(r);
    }
    return at;
}

int CSinglePayloadParser::ParsePayloads(std::vector<AsfPayloadInfo>* out, const uint8_t* p, int at, int end,
                                        int64_t base, uint8_t props)
{
    AsfPayloadInfo r{};
    if (!readPayloadHead(p, &at, end, props, &r))
        return end;
    // A lone payload has no length field and takes everything up to end, which is why the caller
    // must already have taken the padding off.
    r.length = static_cast<uint32_t>(end - at);
    r.offset = base + at;
    out->push_back(r);
    return end;
}

std::vector<uint8_t> CAsfFrameFixer::Fix(const std::vector<uint8_t>& in, const SP_FrameInfo& f)
{
    // The result depends on frames seen earlier, since m_stored lasts from call to call; callers
    // hold m_frameLock for that reason.
    const bool key = f.frameType == 1 && f.frameSubType == 0;
    if (f.encodeType == 1)
    {
        static const uint8_t vos[4] = {0, 0, 1, 0xB0}, vo[4] = {0, 0, 1, 0};
        // An MPEG-4 key frame that opens with neither a visual object sequence nor a video object
        // start code lacks its configuration, so the codec's private data is put in front. Frames
        // under 4 bytes and frames that are not key frames pass unchanged.
        if (key && in.size() >= 4 && std::memcmp(in.data(), vos, 4) != 0 && std::memcmp(in.data(), vo, 4) != 0)
        {
            std::vector<uint8_t> out = m_streams.codecPrivate;
            out.insert(out.end(), in.begin(), in.end());
            return out;
        }
        return in;
    }
    // The first H.264 key object of at most 99 bytes is remembered and put in front of later key
    // frames: after one of 40 bytes, a key frame of 9000 comes out as 9040. An object equal to the
    // stored one is returned as it is, so it isn't doubled.
    if (key && f.encodeType == 4 && in.size() <= 99 && m_stored.empty())
    {
        m_stored = in;
        return in;
    }
    if (m_stored.empty())
        return in;
    if (key)
    {
        if (in == m_stored)
            return in;
        std::vector<uint8_t> out = m_stored;
        out.insert(out.end(), in.begin(), in.end());
        return out;
    }
    // The fourth byte is the unit header only behind a three-byte start code; behind a
    // four-byte one it is part of the code, which must stay.
    std::vector<uint8_t> out = in;
    // For example 00 00 01 41 becomes 00 00 01 61: the unit type in the low five bits is still 1.
    if (f.frameType == 1 && f.frameSubType == 1 && out.size() >= 4 && out[0] == 0 && out[1] == 0 && out[2] == 1)
        out[3] = 0x61;
    return out;
}

CASFFile::CASFFile() : m_fixer(m_streams) {}

CASFFile::~CASFFile()
{
    if (m_frameFile)
        m_frameFile->Close();
}

int CASFFile::GetProgress(int* percent)
{
    if (!percent)
        return SP_ERR_ARGUMENT;
    // An unknown or zero length leaves the caller's value alone but still counts as success.
    // Multiplying before dividing keeps the fraction: 250 of 1000 bytes gives 25.
    if (m_fileLength != 0)
        *percent = static_cast<int>(m_position * 100 / m_fileLength);
    return SP_OK;
}

int CASFFile::Prepare(CSPSmartPtr<IFileManipulate>* source)
{
    if (!source || !*source)
        return SP_ERR_ARGUMENT;
    m_fileLength = (*source)->GetLength();
    // Two handles on the same path: this one serves frame reads under m_frameLock, while
    // m_indexReader belongs to the header and the walk. Neither moves the other's file position.
    // The source passed in supplies just its length and path.
    m_frameFile = createFileManipulate((*source)->GetPath(), 0);
    if (!m_frameFile || !m_frameFile->IsOpen())
        return SP_ERR_FILE_OPEN;
    m_indexReader = createFileManipulate((*source)->GetPath(), 0);
    if (!m_indexReader || !m_indexReader->IsOpen())
        return SP_ERR_MEMORY;
    // Returns no result; a header that can't be read shows in the checks below as a file without
    // streams.
    readHeader();
    // One stream of a known codec is enough; the file is turned down when neither pictures nor
    // sound can be read.
    const bool video = m_streams.videoStream >= 0 && m_streams.videoEncodeType != 0;
    const bool sound = m_streams.audioStream >= 0 && waveType(readLE16(m_streams.wave)) != 0;
    if (!video && !sound)
        return refuseUnplayable(m_streams.videoStream < 0 && m_streams.audioStream < 0
                                    ? "it describes no stream of pictures or sound"
                                    : "none of its streams is of a codec that is read");
    m_prepared = true;
    return SP_OK;
}

int CASFFile::ParseFile(CSPSmartPtr<IFileManipulate>* source, IIndexCallBack* receiver)
{
    m_callback = receiver;
    // Prepare may have been called beforehand; its work is not repeated then.
    if (!m_prepared)
    {
        const int rc = Prepare(source);
        if (rc != SP_OK)
            return rc;
    }
    const int rc = walkData();
    // The statistics go out even when the walk failed or was stopped, and then cover the frames
    // found so far. The counters hold the number the next frame would get, hence the minus one.
    IndexStatistics st{};
    st.fileLength = static_cast<uint32_t>(m_fileLength);
    st.audioFrames = static_cast<uint32_t>(m_audioSeq - 1);
    st.videoFrames = static_cast<uint32_t>(m_videoSeq - 1);
    st.frameCount = st.audioFrames + st.videoFrames;
    // Whole seconds at the last measured rate: 110 frames at 25 a second give 4. Without a rate
    // the duration is 0.
    st.duration = m_frameRate > 0 ? st.videoFrames / static_cast<uint32_t>(m_frameRate) : 0;
    st.keyFrames = static_cast<uint32_t>(m_keyFrames);
    st.maxFrameLen = static_cast<uint32_t>(m_largestFrame);
    if (receiver)
        receiver->OnIndexDone(&st);
    return rc;
}

void CASFFile::readHeader()
{
    uint8_t head[30];
    if (!m_indexReader->Seek(0, 0) || m_indexReader->Read(head, 30) != 30 || !is(head, kHeader))
        return;
    const uint64_t size = le64(head + 16);
    // Checked before the buffer is allocated, so a damaged size field can't ask for more than the
    // file's length or 64 MiB.
    if (size < 30 || size > uint64_t(m_fileLength) || size > (64u << 20))
        return;
    std::vector<uint8_t> h(static_cast<size_t>(size));
    if (!m_indexReader->Seek(0, 0) || m_indexReader->Read(h.data(), int64_t(size)) != int64_t(size))
        return;
    uint64_t at = 30;
    while (at + 24 <= size)
    {
        const uint8_t* o = h.data() + at;
        const uint64_t osize = le64(o + 16);
        // An object shorter than its own 24-byte header would hold up the loop, with size 0 for
        // ever. Comparing with size - at avoids a sum that could overflow.
        if (osize < 24 || osize > size - at)
            break;
        if (is(o, kStreamProps) && osize >= 78)
        {
            const uint32_t tsLen = readLE32(o + 64);
            const uint32_t ecLen = readLE32(o + 68);
            const uint16_t flags = readLE16(o + 72);
            const uint8_t* ts = o + 78;
            // The stream's own data begins 78 bytes into the object: 24 of object header and 54 of
            // fixed fields. tsLen is what the file claims, avail what the object really has, and
            // both must cover the copy.
            const uint64_t avail = osize - 78;
            if (is(o + 24, kVideoMedia) && tsLen >= 51 && avail >= 51)
            {
                // 51 bytes are the 11 leading bytes and the 40-byte bitmap header; the codec's
                // four letters are 16 bytes into the latter.
                std::memcpy(m_streams.video, ts, 51);
                m_streams.videoEncodeType = fourccType(ts + 11 + 16);
                m_streams.videoStream = flags & 0x7F;
                // What follows those 51 bytes, less the error correction data, is the codec's
                // private data; 129 is 78 + 51. An object of 180 bytes with 8 of error correction
                // leaves 43. The first video stream that has such data keeps it.
                const int64_t extra = int64_t(osize) - int64_t(ecLen) - 129;
                if (extra > 0 && !m_streams.codecPrivateSet && uint64_t(extra) <= avail - 51)
                {
                    m_streams.codecPrivate.assign(ts + 51, ts + 51 + extra);
                    m_streams.codecPrivateSet = true;
                }
            }
            else if (is(o + 24, kAudioMedia) && tsLen >= 18 && avail >= 18)
            {
                // These 18 bytes hold the format tag at 0, the channels at 2, the sample rate at
                // 4, the bytes per second at 8 and the bits per sample at 14; Prepare and
                // emitAudio read them from there.
                std::memcpy(m_streams.wave, ts, 18);
                m_streams.audioStream = flags & 0x7F;
            }
        }
        else if (is(o, kFileProps) && osize >= 104)
            std::memcpy(m_streams.fileProperties, o, 104);
        at += osize;
    }
}

int CASFFile::walkData()
{
    uint8_t head[30];
    if (!m_indexReader->Seek(0, 0) || m_indexReader->Read(head, 30) != 30)
        return 9;
    // The data object follows straight after the header object, so the header's size is also its
    // position.
    const int64_t dataAt = static_cast<int64_t>(le64(head + 16));
    uint8_t d[50];
    if (dataAt <= 0 || !m_indexReader->Seek(dataAt, 0) || m_indexReader->Read(d, 50) != 50 || !is(d, kData))
        return 9;
    const uint64_t packets = le64(d + 40);
    // Packets have a fixed size, so the next one is found by adding it. A size under 8 bytes or
    // over 16 MiB ends the walk with SP_OK and no frames.
    const uint32_t packetSize = m_streams.minPacketSize();
    if (packetSize < 8 || packetSize > (1u << 24))
        return SP_OK;
    std::vector<uint8_t> pk(packetSize);
    CMultiPayloadParser multi;
    CSinglePayloadParser single;
    int64_t pos = dataAt + 50;
    for (uint64_t k = 0; k < packets && !m_stop; ++k, pos += packetSize)
    {
        m_position = pos;
        // A file cut short ends the loop here, and what was gathered up to then is still reported.
        if (!m_indexReader->Seek(pos, 0) || m_indexReader->Read(pk.data(), packetSize) != int64_t(packetSize))
            break;
        const uint8_t* p = pk.data();
        const int end = static_cast<int>(packetSize);
        int at = 0;
        int ecBytes = 0;
        if (p[0] & 0x80)
        {
            const int lenType = (p[0] >> 5) & 3;
            const int dataLen = p[0] & 0xF;
            // Skips the optional error correction data: 0x82 is the flag byte plus 2 data bytes, 3
            // in all. With a length type other than 0 the flag byte alone is skipped.
            ecBytes = (lenType == 0 && dataLen) ? 1 + dataLen : 1;
            at = ecBytes;
        }
        if (at + 2 > end)
            continue;
        AsfPacketInfo info;
        const uint8_t flags = p[at++];
        const uint8_t props = p[at++];
        uint32_t sendTime = 0, duration = 0;
        // The fields must be read in this order, since the width of each one fixes where the next
        // begins. The first three take their widths from flags, while the send time has always 4
        // bytes and the duration 2. A packet too short for them is passed over.
        if (!readVar(p, &at, end, flags >> 5, &info.packetLength) || !readVar(p, &at, end, flags >> 1, &info.sequence) ||
            !readVar(p, &at, end, flags >> 3, &info.padding) || !readVar(p, &at, end, 3, &sendTime) ||
            !readVar(p, &at, end, 2, &duration))
            continue;
        info.sendTime = sendTime;
        info.duration = static_cast<uint16_t>(duration);
        info.multiple = flags & 1;
        info.parseInfoLength = static_cast<uint32_t>(at - ecBytes);
        int payloadEnd = end;
        // Padding lies at the end: 200 bytes of it in a 3200-byte packet end the payloads at 3000.
        // A padding as large as all that is left is ignored.
        if (info.padding < uint32_t(end - at))
            payloadEnd = end - static_cast<int>(info.padding);
        std::vector<AsfPayloadInfo> list;
        CDataPacketsParserBase* parser = info.multiple ? static_cast<CDataPacketsParserBase*>(&multi) : &single;
        parser->ParsePayloads(&list, p, at, payloadEnd, pos, props);
        for (const AsfPayloadInfo& r : list)
            OnPayload(r);
    }
    // The last media object has no successor to close it; it is a frame all the same.
    if (!m_stop && m_haveObject)
        emitFrame(m_pendingTime);
    if (!m_stop)
        emitAudio();
    // Brings GetProgress to 100, also after a stop.
    m_position = m_fileLength;
    return SP_OK;
}

bool CASFFile::readPayloads(const std::vector<AsfPayloadInfo>& list, std::vector<uint8_t>* out)
{
    // The lock spans seek and read, because another thread's seek in between would change what is
    // read. emitFrame and GetFrameByIndex take the same lock for the fixer only after this has
    // returned. On failure out may hold part of the frame, and the callers don't use it.
    CSPAutoMutexLock lock(m_frameLock);
    for (const AsfPayloadInfo& r : list)
    {
        const size_t at = out->size();
        out->resize(at + r.length);
        if (!m_frameFile->Seek(r.offset, 0) || m_frameFile->Read(out->data() + at, r.length) != int64_t(r.length))
            return false;
    }
    return true;
}

int CASFFile::deliver(SP_IndexInfo* index, SP_FrameInfo* f)
{
    // Without a receiver the answer is 0, so frames are still counted and remembered. A negative
    // answer makes the callers stop loading frame bytes, but the walk goes on.
    return m_callback ? m_callback->OnIndex(index, f) : 0;
}

void CASFFile::OnPayload(const AsfPayloadInfo& r)
{
    if (m_streams.audioStream >= 0 && r.stream == uint32_t(m_streams.audioStream))
    {
        // A packet boundary may cut an audio object; its pieces make one frame, as they do for
        // video. A new object closes one whose pieces were lost, and no audio frame grows
        // beyond a bound whatever size its object claims.
        if (!m_audioPending.empty() && (r.mediaObject != m_audioPending.front().mediaObject || r.objectOffset == 0 ||
                                        m_audioGathered + r.length > kMaxAudioFrame))
            emitAudio();
        m_audioPending.push_back(r);
        m_audioGathered += r.length;
        // A piece that reaches the claimed size closes the object at once: of 1000 bytes, 600 at
        // offset 0 and 400 at offset 600. An object without a size is closed after each payload.
        if (r.objectSize == 0 || uint64_t(r.objectOffset) + r.length >= r.objectSize)
            emitAudio();
        return;
    }
    // Payloads that are not audio end up here. Their objects are closed by the arrival of another
    // object number, not by size, so the first payload merely opens one.
    if (!m_haveObject)
    {
        m_haveObject = true;
        m_lastObject = r.mediaObject;
        m_pendingTime = r.presentationTime;
    }
    else if (r.mediaObject != m_lastObject)
    {
        m_lastObject = r.mediaObject;
        // Must run before the new time is stored and before this payload is added: emitFrame
        // stamps the old object with m_pendingTime and moves m_pendingFrame on to the slot the new
        // one goes into.
        emitFrame(r.presentationTime);
        m_pendingTime = r.presentationTime;
    }
    // Taken only now, as emitFrame takes the same lock itself.
    CSPAutoMutexLock lock(m_mapLock);
    m_framePayloads[m_pendingFrame].push_back(r);
}

void CASFFile::emitAudio()
{
    if (m_audioPending.empty())
        return;
    std::vector<AsfPayloadInfo> list;
    // Empties the pending list for the next object while this one is being reported.
    list.swap(m_audioPending);
    m_audioGathered = 0;
    const AsfPayloadInfo& first = list.front();
    int64_t total = 0;
    for (const AsfPayloadInfo& r : list)
        total += r.length;
    // Only objects in several pieces need remembering. A single piece can be read back from the
    // offset and length in its index entry and frame record.
    if (list.size() > 1)
    {
        CSPAutoMutexLock lock(m_mapLock);
        m_audioPieces[first.offset] = list;
    }
    SP_IndexInfo index;
    std::memset(&index, 0, sizeof index);
    index.bodyOffset = index.frameOffset = first.offset;
    index.frameLength = static_cast<uint32_t>(total);
    SP_FrameInfo f;
    std::memset(&f, 0, sizeof f);
    f.streamType = 9;
    f.frameType = 2;
    f.frameDataLen = f.frameBodyLen = static_cast<int32_t>(total);
    f.frameSeq = m_audioSeq++;
    f.timeStamp = static_cast<int32_t>(first.presentationTime);
    const uint8_t* w = m_streams.wave;
    f.channels = readLE16(w + 2);
    f.samplesPerSec = static_cast<int32_t>(readLE32(w + 4));
    // The wave header gives bytes per second, hence the factor 8.
    f.audioBitRate = static_cast<int32_t>(readLE32(w + 8) * 8);
    // Bit rate over sample rate: 16000 bytes a second at 8000 samples gives 16. For compressed
    // sound the division can come to 0, as with 32000 bits at 44100 samples; then the header's own
    // field is used, and 16 if that is 0 too.
    f.bitsPerSample = f.samplesPerSec ? f.audioBitRate / f.samplesPerSec : readLE16(w + 14);
    if (f.bitsPerSample == 0)
        f.bitsPerSample = readLE16(w + 14) ? readLE16(w + 14) : 16;
    f.encodeType = waveType(readLE16(w));
    if (m_readFrameData)
    {
        std::vector<uint8_t> bytes;
        if (readPayloads(list, &bytes))
        {
            // The bytes given to the receiver last until the next frame clears this list, so a
            // receiver that wants to keep them must copy them. If reading fails, the frame is
            // reported without data.
            m_indexBlocks.clear();
            m_indexBlocks.push_back(std::move(bytes));
            f.frameData = f.frameBody = m_indexBlocks.back().data();
        }
    }
    if (deliver(&index, &f) < 0)
        m_readFrameData = false;
}

// Reports the object gathered under m_pendingFrame; nextTime is the time of the object after it.
// For the last object the caller passes its own time, which leaves the measured frame rate as it
// is.
void CASFFile::emitFrame(uint32_t nextTime)
{
    std::vector<AsfPayloadInfo> list;
    {
        CSPAutoMutexLock lock(m_mapLock);
        auto it = m_framePayloads.find(m_pendingFrame);
        if (it == m_framePayloads.end() || it->second.empty())
            return;
        // Copied so that the file reads further down don't hold m_mapLock.
        list = it->second;
    }
    const AsfPayloadInfo& first = list.front();
    // The distance to the next object gives the rate, rounded to the nearest whole number: 40 ms
    // gives 1020 / 40 = 25 and 33 ms gives 1016 / 33 = 30. Equal times are skipped, as they would
    // divide by zero.
    if (nextTime != first.presentationTime)
    {
        const uint32_t diff = nextTime > first.presentationTime ? nextTime - first.presentationTime
                                                                 : first.presentationTime - nextTime;
        m_frameRate = static_cast<int>((1000 + diff / 2) / diff);
    }
    SP_IndexInfo index;
    std::memset(&index, 0, sizeof index);
    {
        CSPAutoMutexLock lock(m_mapLock);
        // The link GetFrameByIndex follows back, from the offset in the index entry to the number
        // the payloads are filed under.
        m_frameNumbers[first.offset] = m_pendingFrame;
    }
    index.bodyOffset = index.frameOffset = first.offset;
    SP_FrameInfo f;
    std::memset(&f, 0, sizeof f);
    int64_t total = 0;
    for (const AsfPayloadInfo& r : list)
        total += r.length;
    index.frameLength = static_cast<uint32_t>(total);
    const bool video = m_streams.videoStream >= 0 && first.stream == uint32_t(m_streams.videoStream);
    if (video)
    {
        f.frameType = 1;
        f.frameSubType = first.keyFrame ? 0 : 1;
        if (first.keyFrame)
            ++m_keyFrames;
        f.width = m_streams.width();
        f.height = m_streams.height();
        f.encodeType = m_streams.videoEncodeType;
        // One parser serves the whole file. Its use here is to find the rate of a key frame while
        // none has been measured.
        if (!m_es && f.encodeType == 4)
            m_es.reset(new (std::nothrow) CH264ESParser);
        else if (!m_es && f.encodeType == 1)
            m_es.reset(new (std::nothrow) CMPEG4ESParser);
        f.frameDataLen = f.frameBodyLen = static_cast<int32_t>(total);
        if (total > m_largestFrame)
            m_largestFrame = static_cast<int>(total);
        f.streamType = 9;
        f.frameSeq = m_videoSeq++;
        f.timeStamp = static_cast<int32_t>(m_pendingTime);
        f.deinterlace = 2;
    }
    std::vector<uint8_t> bytes;
    const bool haveBytes = video && m_readFrameData && readPayloads(list, &bytes);
    if (haveBytes)
    {
        m_indexBlocks.clear();
        CSPAutoMutexLock lock(m_frameLock);
        m_indexBlocks.push_back(m_fixer.Fix(bytes, f));
        std::vector<uint8_t>& b = m_indexBlocks.back();
        f.frameData = f.frameBody = b.empty() ? nullptr : b.data();
        f.frameDataLen = f.frameBodyLen = static_cast<int32_t>(b.size());
        f.privData = m_streams.codecPrivate.empty() ? nullptr : m_streams.codecPrivate.data();
        f.privDataLen = static_cast<int32_t>(m_streams.codecPrivate.size());
    }
    if (video)
    {
        // The measured rate is preferred. Without one, a frame that is not a key frame gets 25,
        // and a key frame asks the parser, which needs the frame's bytes.
        if (f.frameSubType == 1)
            f.frameRate = m_frameRate > 0 ? m_frameRate : 25;
        else if (m_frameRate > 0)
            f.frameRate = m_frameRate;
        else if (m_es && f.frameBody)
        {
            // A copy, so that nothing but the rate is taken over from what the parser fills in.
            SP_FrameInfo probe = f;
            m_es->GetFrameInfo(f.frameBody, f.frameBodyLen, &probe);
            f.frameRate = probe.frameRate;
        }
    }
    // Decided once and kept for the file. For encode type 130 the first four bytes choose the
    // kind, so it stays 0 until a frame with loaded bytes shows one of the two patterns; 00 00 01
    // BA is the pack start code of an MPEG program stream.
    if (m_privateKind == 0)
    {
        if (f.encodeType == 130)
        {
            if (f.frameData && f.frameDataLen >= 4)
            {
                if (readBE32(f.frameData) == 0x000001BA)
                    m_privateKind = 145;
                else if (readBE32(f.frameData) == 0x01000000)
                    m_privateKind = 144;
            }
        }
        else if (f.encodeType == 131)
            m_privateKind = 147;
        else if (video)
            m_privateKind = 9;
    }
    int rc = 0;
    if (video && m_privateKind == 145 && f.frameData)
    {
        if (!m_hikPs)
            m_hikPs.reset(new (std::nothrow) CHikPsStream);
        // This kind reports its frames itself, so the receiver is reached through the forwarder
        // and may be called under the same index entry for what the object finds.
        ForwardIndex fw(m_callback, &index);
        if (m_hikPs)
            m_hikPs->DescribeFrame(&f, &fw);
        rc = fw.result;
    }
    else if (video && m_privateKind == 144 && f.frameData)
    {
        if (!m_hikPrivate)
            m_hikPrivate.reset(new (std::nothrow) CHikPrivateStream);
        if (m_hikPrivate)
            m_hikPrivate->DescribeFrame(&f);
        rc = deliver(&index, &f);
    }
    else if (video && m_privateKind == 147 && f.frameData)
    {
        m_conversion.clear();
        ConvertN264(f.frameData, f.frameDataLen, &m_conversion);
        // The frame data is the stored object followed by the converted units, and the body points
        // at the units: 1000 stored and 900 converted bytes give a data length of 1900 and a body
        // of 900 starting at 1000.
        std::vector<uint8_t> joined(f.frameData, f.frameData + f.frameDataLen);
        joined.insert(joined.end(), m_conversion.begin(), m_conversion.end());
        const int32_t own = f.frameDataLen;
        m_indexBlocks.push_back(std::move(joined));
        std::vector<uint8_t>& b = m_indexBlocks.back();
        f.frameData = b.data();
        f.frameDataLen = static_cast<int32_t>(b.size());
        f.frameBody = b.data() + own;
        f.frameBodyLen = static_cast<int32_t>(m_conversion.size());
        // The receiver gets the converted type, so a record coming back to GetFrameByIndex no
        // longer tells the codec of the stream.
        f.encodeType = 4;
        f.streamType = 9;
        rc = deliver(&index, &f);
    }
    else
        rc = deliver(&index, &f);
    if (rc < 0)
        m_readFrameData = false;
    // Later payloads go into a new slot; this one stays in the map for GetFrameByIndex.
    ++m_pendingFrame;
}

void CASFFile::ConvertN264(const uint8_t* p, int length, std::vector<uint8_t>* out)
{
    extractLiyuanUnits(p, length, out);
}

int CASFFile::GetFrameByIndex(SP_IndexInfo* index, SP_FrameInfo* frame)
{
    if (!index || !frame)
        return SP_ERR_ARGUMENT;
    if (!m_frameFile)
        return SP_ERR_FILE_OPEN;
    // Ends the life of the data handed out by the previous call.
    m_readBlocks.clear();
    if (frame->frameType == 2)
    {
        std::vector<uint8_t> bytes;
        std::vector<AsfPayloadInfo> pieces;
        {
            CSPAutoMutexLock lock(m_mapLock);
            auto it = m_audioPieces.find(index->frameOffset);
            if (it != m_audioPieces.end())
                pieces = it->second;
        }
        // No entry means the object came in one piece, so the record itself says where it lies; a
        // negative length counts as 0.
        if (pieces.empty())
        {
            AsfPayloadInfo r{};
            r.offset = index->frameOffset;
            r.length = frame->frameDataLen > 0 ? static_cast<uint32_t>(frame->frameDataLen) : 0;
            pieces.push_back(r);
        }
        try
        {
            if (!readPayloads(pieces, &bytes))
                return SP_ERR_NO_FRAME;
        }
        catch (const std::bad_alloc&)
        {
            return SP_ERR_MEMORY;
        }
        m_readBlocks.push_back(std::move(bytes));
        frame->frameData = frame->frameBody = m_readBlocks.back().data();
        return SP_OK;
    }
    if (frame->frameType != 1)
        return SP_ERR_NO_FRAME;
    std::vector<AsfPayloadInfo> list;
    {
        // Two steps under one lock: offset to frame number, then number to payloads. The list is
        // copied so that the lock is free again while the file is read.
        CSPAutoMutexLock lock(m_mapLock);
        auto n = m_frameNumbers.find(index->frameOffset);
        if (n == m_frameNumbers.end())
            return SP_ERR_NO_FRAME;
        auto it = m_framePayloads.find(n->second);
        if (it == m_framePayloads.end())
            return SP_ERR_NO_FRAME;
        list = it->second;
    }
    std::vector<uint8_t> bytes;
    try
    {
        if (!readPayloads(list, &bytes))
            return SP_ERR_NO_FRAME;
    }
    catch (const std::bad_alloc&)
    {
        return SP_ERR_MEMORY;
    }
    // Program stream data goes back as it was read, without the fixer.
    if (m_privateKind == 145)
        m_readBlocks.push_back(std::move(bytes));
    else
    {
        // Fixed as when indexed: by the stream's codec, not by what the record says after a
        // conversion.
        SP_FrameInfo asIndexed = *frame;
        asIndexed.encodeType = m_streams.videoEncodeType;
        CSPAutoMutexLock lock(m_frameLock);
        m_readBlocks.push_back(m_fixer.Fix(bytes, asIndexed));
    }
    std::vector<uint8_t>& b = m_readBlocks.back();
    frame->frameData = frame->frameBody = b.empty() ? nullptr : b.data();
    frame->frameDataLen = frame->frameBodyLen = static_cast<int32_t>(b.size());
    frame->privData = m_streams.codecPrivate.empty() ? nullptr : m_streams.codecPrivate.data();
    frame->privDataLen = static_cast<int32_t>(m_streams.codecPrivate.size());
    if (m_privateKind == 144)
    {
        // Read-back does not count frames: the record keeps the number it was indexed with.
        if (!m_readHikPrivate)
            m_readHikPrivate.reset(new (std::nothrow) CHikPrivateStream);
        const int32_t seq = frame->frameSeq;
        if (m_readHikPrivate && m_readHikPrivate->DescribeFrame(frame) == SP_OK)
            frame->frameSeq = seq;
    }
    else if (m_privateKind == 147)
    {
        // As indexed: the object as stored, followed by the units; the body is the units.
        std::vector<uint8_t> conv;
        ConvertN264(b.data(), static_cast<int>(b.size()), &conv);
        std::vector<uint8_t> joined(b);
        joined.insert(joined.end(), conv.begin(), conv.end());
        m_readBlocks.push_back(std::move(joined));
        std::vector<uint8_t>& c = m_readBlocks.back();
        frame->frameData = c.empty() ? nullptr : c.data();
        frame->frameDataLen = static_cast<int32_t>(c.size());
        frame->frameBody = c.data() + b.size();
        frame->frameBodyLen = static_cast<int32_t>(conv.size());
    }
    return SP_OK;
}

} // namespace StreamParser
} // namespace Orvex
