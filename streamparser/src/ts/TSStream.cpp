/*
 * Splits an MPEG transport stream into 188-byte packets and gathers the PES payload of each audio
 * or video PID into frames. CTSStream::ParseData finds the sync bytes, and onPacket sends tables
 * to readPat and readPmt and other packets to the CTsChnStream of their PID. The PAT must arrive
 * before a PMT, and the PMT before media, or those packets have no effect. A channel sends a frame
 * when the next PES header arrives or on Drain, and OnChannelFrame adds the program's data and
 * copies the bytes for the caller. CTSFile measures frame steps before parsing and can later read
 * a single frame back from its offset.
 */
#include "StreamParser/TSStream.h"

#include "StreamParser/SPLog.h"

#include <cstring>
#include <new>
#include <vector>

namespace Orvex {
namespace StreamParser {

namespace {
const int kPacket = 188;

// Kind (1 video, 2 audio, 0 none) and encode type of a PMT stream type; -1 kind: skip the entry.
void mapStreamType(int st, int* kind, int* enc)
{
    *kind = 0;
    *enc = 0;
    switch (st)
    {
    case 0x02: *kind = 1; *enc = 9; return;
    case 0x03: case 0x04: *kind = 2; *enc = 31; return;
    case 0x0F: *kind = 2; *enc = 26; return;
    case 0x10: *kind = 1; *enc = 1; return;
    case 0x1B: case 0x20: *kind = 1; *enc = 4; return;
    case 0x21: *kind = 1; *enc = 6; return;
    case 0x24: *kind = 1; *enc = 12; return;
    case 0x90: *kind = 2; *enc = 14; return;
    case 0x91: *kind = 2; *enc = 22; return;
    case 0x92: *kind = 2; *enc = 34; return;
    default: break;
    }
    SP_LOGE("Ts StreamType %d is invailed\n", st);
    // Unlisted types in these ranges count as audio with encode type 0. The rest keep kind 0, and
    // readPmt opens no channel for them.
    if ((st >= 0x80 && st <= 0x8F) || (st >= 0x93 && st <= 0xFE))
        *kind = 2;
}

// Offset of a table section inside the packet; -1 when it lies outside.
int sectionStart(const uint8_t* p)
{
    // The section starts after the 4-byte header, the adaptation field if there is one, and, in a
    // packet that begins a section, the pointer byte and the bytes it counts. Without adaptation
    // field and with a pointer of 0 the result is 5.
    int s = 4;
    if (((p[3] >> 4) & 3) == 3)
        s += 1 + p[4];
    if (p[1] & 0x40)
    {
        if (s >= kPacket)
            return -1;
        s += p[s] + 1;
    }
    return s < kPacket ? s : -1;
}

const int kAacRates[12] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
const uint32_t kMaxStep = 900000;

// Payload of a packet (after any adaptation field); null when it carries none.
const uint8_t* packetPayload(const uint8_t* p, int* length)
{
    const int afc = (p[3] >> 4) & 3;
    if (afc == 1)
    {
        *length = kPacket - 4;
        return p + 4;
    }
    // p[4] is the length of the adaptation field after itself. With 7 there, the payload starts at
    // 12 and has 176 bytes; the limit of 183 leaves at least one.
    if (afc == 3 && p[4] < 183)
    {
        *length = 183 - p[4];
        return p + 5 + p[4];
    }
    *length = 0;
    return nullptr;
}
} // namespace

// Expects the start of the PES header and reads bytes 9 to 13, where the time is split into 3, 15
// and 15 bits, each part followed by a marker bit. A part whose marker is 0 counts as zero. Bytes
// 21 00 05 BF 21 give 65536 + 24464 = 90000, one second.
uint32_t ReadPts32(const uint8_t* p)
{
    uint64_t pts = 0;
    if (p[9] & 1)
        pts |= uint64_t((p[9] >> 1) & 7) << 30;
    if (p[11] & 1)
        pts |= uint64_t((uint32_t(p[10]) << 7) | (p[11] >> 1)) << 15;
    if (p[13] & 1)
        pts |= (uint32_t(p[12]) << 7) | (p[13] >> 1);
    // The 33rd bit is cut off, so times start over after 2^32 ticks, about 13 hours.
    return static_cast<uint32_t>(pts);
}

int ReadPesHeader(const uint8_t* payload, int length, PesHeaderInfo* out)
{
    if (!payload || !out)
        return SP_ERR_IVS_TOO_MANY;
    // A PES packet opens with 00 00 01. Continuation packets normally fail here, and Input then
    // treats them as more data.
    if (length < 12 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1)
        return SP_ERR_ARGUMENT;
    std::memcpy(out->head, payload, 4);
    const uint32_t pesLen = (uint32_t(payload[4]) << 8) | payload[5];
    const uint32_t hdl = payload[8];
    out->totalLength = pesLen + 6;
    // The 3 are the two flag bytes and the header length byte. A PES length of 1008 with 5 header
    // bytes leaves 1000 of payload. It is signed because a length field of 0, used for video of
    // open length, gives a negative result.
    out->payloadLength = static_cast<int32_t>(pesLen) - static_cast<int32_t>(hdl) - 3;
    out->headerLength = hdl + 9;
    const int flags = (payload[7] >> 6) & 3;
    // Each time is read only if its flag is set and its bytes are present. Without a PTS it is 0,
    // which noteStep takes as no time; without a DTS the PTS stands in.
    out->pts = (flags == 2 || flags == 3) && length >= 14 ? ReadPts32(payload) : 0;
    // The DTS follows the PTS in the same layout, five bytes on.
    out->dts = flags == 3 && length >= 19 ? ReadPts32(payload + 5) : out->pts;
    return SP_OK;
}

// ---- channel ----

CTsChnStream::CTsChnStream(uint16_t program, uint16_t pid, uint8_t streamIndex)
    : m_pid(pid), m_program(program), m_streamIndex(streamIndex)
{
    m_buffer.Reserve(512000);
}

CTsChnStream::~CTsChnStream() { delete m_parser; }

void CTsChnStream::Configure(int kind, int encodeType, IFrameCallBack* receiver)
{
    m_kind = kind;
    m_encodeType = encodeType;
    m_receiver = receiver;
    // An existing parser is kept. Video types without a case here, such as 6, leave m_parser null,
    // and emit then sends their frames without looking for a picture.
    if (!m_parser && kind == 1)
    {
        switch (encodeType)
        {
        case 1: m_parser = new (std::nothrow) CMPEG4ESParser; break;
        case 4: m_parser = new (std::nothrow) CH264ESParser; break;
        case 12: m_parser = new (std::nothrow) CH265ESParser; break;
        case 9: m_parser = new (std::nothrow) CMPEG2ESParser; break;
        default: break;
        }
    }
}

// Runs each time a PMT names a known PID, so the usual repeat with the same kind and type must
// change nothing.
void CTsChnStream::Update(int kind, int encodeType)
{
    if (kind != m_kind)
    {
        SP_LOGW("Video FrameType %d changed to %d\n", m_kind, kind);
        // Bytes gathered as the old kind would corrupt the first frame of the new one.
        m_buffer.used = 0;
        if (kind == 2)
        {
            delete m_parser;
            m_parser = nullptr;
        }
        if (kind != 1 && kind != 2)
            return;
        m_kind = kind;
        m_encodeType = encodeType;
        return;
    }
    if (encodeType == m_encodeType)
        return;
    if (kind == 1)
    {
        SP_LOGW("Video EncodeType %d changed to %d\n", m_encodeType, encodeType);
        m_buffer.used = 0;
        delete m_parser;
        m_parser = nullptr;
    }
    m_encodeType = encodeType;
}

// A time of 0 means that none was sent. The distance is taken without sign, as times may step
// backwards.
void CTsChnStream::noteStep(uint32_t previous, uint32_t pts)
{
    if (!previous || !pts)
        return;
    SeedStep(previous < pts ? pts - previous : previous - pts);
}

void CTsChnStream::SeedStep(uint32_t step)
{
    // Ten seconds or more is a jump of the clock, not a frame.
    if (step == 0 || step >= kMaxStep)
        return;
    // The slots are used in turn, so old steps are overwritten and the rate can follow a change in
    // the stream.
    m_steps[m_nextStep++ % (sizeof m_steps / sizeof m_steps[0])] = step;
    // Zero slots are still unused and skipped. least can't stay 0, since a nonzero step was stored
    // just above.
    uint32_t least = 0;
    for (uint32_t s : m_steps)
        if (s && (!least || s < least))
            least = s;
    // Works in tenths of a frame per second and rounds: 3600 ticks give 250 and 25, 3003 ticks
    // give 299 and then 304 / 10 = 30.
    m_frameRate = static_cast<int32_t>((900000u / least + 5) / 10);
}

int CTsChnStream::Input(uint16_t pid, const uint8_t* p, int length, int64_t position)
{
    if (!p || length != kPacket || pid != m_pid)
        return SP_ERR_ARGUMENT;
    const int cc = p[3] & 0x0F;
    if (m_started && cc != (m_expectedCC & 0x0F))
        m_expectedCC = cc;
    m_expectedCC = (cc + 1) & 0x0F;

    int payloadLen = 0;
    const uint8_t* payload = packetPayload(p, &payloadLen);

    PesHeaderInfo pes;
    // A new PES header is what ends the previous frame, since a packet doesn't tell that it is the
    // last one. Hence each frame leaves one PES late, and Drain is needed for the final one.
    if ((p[1] & 0x40) && payload && ReadPesHeader(payload, payloadLen, &pes) == SP_OK)
    {
        // Pictures are sent in decode order, one frame apart in decode time; their presentation
        // times step back and forth where B frames are sent out of order (there the smallest
        // step of several is one frame).
        if (m_started)
            noteStep(m_previous.dts, pes.dts);
        m_started = true;
        m_dropping = false;
        // Must run before m_previous is replaced: emit needs the time and payload length of the
        // PES being finished. If emit finds no picture it keeps the bytes, and the new payload is
        // added to them.
        if (m_buffer.used)
            emit(m_frameRate, static_cast<int>(m_previous.pts / 90));
        m_previous = pes;
        // A header that fills the packet leaves nothing to gather; the data follows in later
        // packets.
        if (static_cast<int>(pes.headerLength) < payloadLen)
            return gather(payload + pes.headerLength, payloadLen - static_cast<int>(pes.headerLength), position);
        return SP_OK;
    }
    // Payload before the first PES header belongs to a frame whose beginning was not received.
    if (!m_started || !payload)
        return SP_OK;
    return gather(payload, payloadLen, position);
}

int CTsChnStream::gather(const uint8_t* p, int n, int64_t position)
{
    if (m_dropping || n <= 0)
        return SP_OK;
    if (int64_t(m_buffer.used) + n > kMaxPrivateFrame)
    {
        SP_LOGW("TS PID %d: frame dropped, its bytes ran past %lld without a picture in a PES of its own\n", m_pid,
                static_cast<long long>(kMaxPrivateFrame));
        // m_dropping refuses the rest of this frame, and the next PES header in Input lifts it.
        m_buffer.Free();
        m_frameStart = -1;
        m_dropping = true;
        return SP_OK;
    }
    // Remembers the packet that brought the frame's first bytes. Payload joined from later PES
    // packets doesn't move it.
    if (!m_buffer.used)
        m_frameStart = position;
    return m_buffer.AppendGrow(p, n, false) == SP_OK ? SP_OK : SP_ERR_MEMORY;
}

// Sends the frame still waiting at the end of the stream, where no further PES header will push it
// out.
void CTsChnStream::Drain()
{
    if (m_buffer.used)
        emit(m_frameRate, static_cast<int>(m_previous.pts / 90));
}

void CTsChnStream::emit(int rate, int timeStamp)
{
    SP_FrameInfo f;
    std::memset(&f, 0, sizeof f);
    const int len = static_cast<int>(m_buffer.used);
    f.streamType = 12;
    f.frameBody = f.frameData = m_buffer.data;
    f.frameBodyLen = f.frameDataLen = len;
    f.programNumber = m_program;
    f.timeStamp = timeStamp;
    if (m_kind == 2)
    {
        f.frameType = 2;
        f.encodeType = m_encodeType;
        // Assumed values, which stand unless the encode type or an ADTS header below says
        // otherwise.
        f.channels = 1;
        f.bitsPerSample = 16;
        f.samplesPerSec = 16000;
        f.audioBitRate = 16000;
        if (m_encodeType == 14 || m_encodeType == 22)
            f.samplesPerSec = 8000;
        // An ADTS header carries the real format. With b[2] = 0x50 and b[3] = 0x80 there are 2
        // channels and index 4, which is 44100 Hz.
        if (m_encodeType == 26 && len >= 4 && m_buffer.data[0] == 0xFF && (m_buffer.data[1] & 0xF0) == 0xF0)
        {
            const uint8_t* b = m_buffer.data;
            f.channels = ((b[2] & 1) << 2) | (b[3] >> 6);
            const int index = (b[2] >> 2) & 0x0F;
            // The index has 4 bits but the table 12 entries; higher values keep the assumed rate.
            if (index < 12)
                f.samplesPerSec = kAacRates[index];
        }
    }
    else
    {
        f.frameType = 1;
        f.deinterlace = 2;
        f.encodeType = m_encodeType;
        if (m_parser)
        {
            if (!m_parser->HasPicture(m_buffer.data, len))
                return; // the next PES joins these bytes
            m_parser->GetFrameInfo(m_buffer.data, len, &f);
            f.frameSubType = m_parser->GetFrameType(m_buffer.data, len);
            f.encodeType = m_parser->GetEncodeType();
            // The rate measured from the time stamps replaces the parser's, except for encode type
            // 9.
            if (f.encodeType != 9 && rate > 0)
                f.frameRate = rate;
        }
        if (f.frameRate == 0)
            f.frameRate = 25;
        FillFromKeyFrame(&f);
        f.maCurChannel = m_streamIndex;
    }
    // Only logged, because a difference can be normal: a PES without a stated length has a
    // negative payloadLength, and a frame joined from several PES packets is longer than the last
    // one.
    if (len != m_previous.payloadLength)
        SP_LOGW("TS PES error len, payload %d, frame %d\n", m_previous.payloadLength, len);
    f.frameSeq = ++m_frameCounter;
    if (m_receiver)
        m_receiver->OnFrame(&f);
    // The memory is used again for the next frame, so the frame's pointers hold only during
    // OnFrame; OnChannelFrame copies the bytes for this reason.
    m_buffer.used = 0;
}

// ---- transport stream ----

CTSStream::~CTSStream()
{
    // The stream owns its channels, which addChannel creates.
    for (auto& c : m_channels)
        delete c.second;
    m_channels.clear();
}

bool CTSStream::IsFrameStart(uint32_t word)
{
    if ((word >> 24) != 0x47)
        return false;
    m_startWord = word;
    return true;
}

int CTSStream::ParseData(CLogicData* buffer, IFrameCallBack* receiver)
{
    if (!buffer || !receiver)
        return SP_ERR_ARGUMENT;
    m_out = receiver;
    m_receiver = receiver;
    m_input = buffer;
    ClearCache();
    const int size = buffer->GetSize();
    int p = 0;
    // A packet is taken only with the byte after it in reach, since that byte confirms the sync.
    // The last whole packet is therefore left for Flush or for more data.
    while (p + kPacket < size)
    {
        if (buffer->GetByte(p) != 0x47)
        {
            ++p;
            continue;
        }
        bool accept = buffer->GetByte(p + kPacket) == 0x47;
        if (!accept)
        {
            int found = 0;
            // Looks inside this packet for two sync bytes 188 apart. Finding them means the packet
            // was cut short, and reading goes on at the first of them.
            for (int i = 1; i < kPacket && p + i + kPacket < size; ++i)
                if (buffer->GetByte(p + i) == 0x47 && buffer->GetByte(p + i + kPacket) == 0x47)
                {
                    found = i;
                    break;
                }
            if (found)
            {
                SP_LOGW("Ts Packet is not full %d \n", found);
                p += found;
                continue;
            }
            const uint16_t pid = static_cast<uint16_t>(((buffer->GetByte(p + 1) & 0x1F) << 8) | buffer->GetByte(p + 2));
            // With no better sync in sight, the packet still counts if its PID is known and its
            // counter is the next in line: then it is the following packet that is damaged.
            auto it = m_continuity.find(pid);
            if (it == m_continuity.end())
            {
                SP_LOGW("Ts Packet Unknown PID\n");
                ++p;
                continue;
            }
            if ((buffer->GetByte(p + 3) & 0x0F) != ((it->second + 1) & 0x0F))
            {
                SP_LOGW("Ts Packet Not continue\n");
                ++p;
                continue;
            }
        }
        uint8_t* packet = buffer->GetPointer(p, kPacket);
        if (!packet)
            return SP_ERR_MEMORY;
        const uint16_t pid = static_cast<uint16_t>(((packet[1] & 0x1F) << 8) | packet[2]);
        m_continuity[pid] = packet[3] & 0x0F;
        buffer->SetFramePositions(p, p);
        SP_FrameInfo f;
        std::memset(&f, 0, sizeof f);
        f.streamType = 12;
        f.frameData = f.frameBody = packet;
        f.frameDataLen = f.frameBodyLen = kPacket;
        // The position is counted from the start of the whole input, not of this buffer, so it
        // stays valid as the buffer moves on.
        onPacket(&f, static_cast<int64_t>(buffer->GetBaseOffset()) + p);
        p += kPacket;
    }
    m_input = nullptr;
    OnParseEnd();
    // With 376 bytes the loop stops at 188, and the second packet is noted here. Any other
    // remainder is not a whole packet and gives -1.
    m_tailPos = (p == size - kPacket) ? p : -1;
    if (p < size)
        return buffer->Consume(p);
    return SP_OK;
}

int CTSStream::Flush(CLogicData* buffer, IFrameCallBack* receiver)
{
    if (!receiver)
        return SP_ERR_ARGUMENT;
    m_out = receiver;
    m_input = buffer;
    ClearCache();
    // A whole packet left at the end has no successor to confirm its sync.
    if (buffer && buffer->HasInput() && m_tailPos >= 0 && m_tailPos == buffer->GetSize() - kPacket)
    {
        const int at = m_tailPos;
        // Cleared so that a second Flush can't feed the same packet again.
        m_tailPos = -1;
        uint8_t* packet = buffer->GetPointer(at, kPacket);
        if (packet && packet[0] == 0x47)
        {
            SP_FrameInfo f;
            std::memset(&f, 0, sizeof f);
            f.streamType = 12;
            f.frameData = f.frameBody = packet;
            f.frameDataLen = f.frameBodyLen = kPacket;
            onPacket(&f, static_cast<int64_t>(buffer->GetBaseOffset()) + at);
        }
    }
    // Comes after the tail packet, whose payload may still belong to a waiting frame. m_feeding
    // lets OnChannelFrame find where that frame started.
    for (auto& c : m_channels)
    {
        m_feeding = c.second;
        c.second->Drain();
    }
    m_feeding = nullptr;
    m_input = nullptr;
    return SP_OK;
}

int CTSStream::onPacket(SP_FrameInfo* frame, int64_t position)
{
    if (frame->streamType != 12)
        return 0;
    if (frame->frameStatus != 0)
        return -1;
    const uint8_t* p = frame->frameData;
    const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    // PID 0 is reserved for the PAT, which tells the PIDs of the PMTs.
    if (pid == 0)
        return readPat(p);
    if (m_pmtPids.count(pid))
        return readPmt(pid, p);
    auto it = m_channels.find(pid);
    // PIDs that no PMT has announced are passed over without an error.
    if (it == m_channels.end())
        return 0;
    m_feeding = it->second;
    const int rc = it->second->Input(pid, p, kPacket, position);
    m_feeding = nullptr;
    return rc;
}

int CTSStream::readPat(const uint8_t* p)
{
    const int s = sectionStart(p);
    if (s < 0 || s + 8 > kPacket)
        return SP_ERR_IVS_MALFORMED;
    // The length counts what follows it: 5 more header bytes, 4 for each program and 4 of CRC. So
    // 13 means one program, and less than 9 can't be a table.
    const int sectionLength = ((p[s + 1] & 0x0F) << 8) | p[s + 2];
    if (sectionLength < 9)
        return SP_ERR_IVS_MALFORMED;
    int count = (sectionLength - 9) / 4;
    // Entries past the packet are not there to read.
    const int room = (kPacket - (s + 8)) / 4;
    if (count > room)
        count = room;
    for (int k = 0; k < count; ++k)
    {
        const uint8_t* e = p + s + 8 + 4 * k;
        const uint16_t program = static_cast<uint16_t>((e[0] << 8) | e[1]);
        const uint16_t pmtPid = static_cast<uint16_t>(((e[2] & 0x1F) << 8) | e[3]);
        try
        {
            // The map may throw when memory runs out; that is turned into an error code, as
            // callers expect no exception.
            m_pmtPids[pmtPid] = program;
        }
        catch (const std::bad_alloc&)
        {
            return SP_ERR_MEMORY;
        }
    }
    m_patSeen = true;
    return SP_OK;
}

int CTSStream::readPmt(uint16_t pid, const uint8_t* p)
{
    const int s = sectionStart(p);
    // Table id 2 marks a PMT. It is refused before a PAT was read.
    if (!m_patSeen || s < 0 || p[s] != 2)
        return SP_ERR_IVS_MALFORMED;
    if (s + 12 > kPacket)
        return SP_ERR_IVS_MALFORMED;
    const uint16_t program = m_pmtPids[pid];
    const int sectionLength = ((p[s + 1] & 0x0F) << 8) | p[s + 2];
    const int infoLength = ((p[s + 10] & 0x0F) << 8) | p[s + 11];
    int at = s + 12 + infoLength;
    // at skips the 12 fixed bytes and the program descriptors. The 13 taken off are the 9 fixed
    // bytes after the length field and the 4 of CRC. With s = 5, a section length of 23 and no
    // descriptors, at is 17 and end is 27: two entries of 5 bytes.
    int end = at + (sectionLength - infoLength - 13);
    // Only this packet is read, so entries that continue in another one are left out.
    if (end > kPacket)
        end = kPacket;
    int counts[3] = {0, 0, 0};
    while (at + 5 <= end)
    {
        const int streamType = p[at];
        const uint16_t esPid = static_cast<uint16_t>(((p[at + 1] & 0x1F) << 8) | p[at + 2]);
        const int esInfo = ((p[at + 3] & 0x0F) << 8) | p[at + 4];
        int kind, enc;
        mapStreamType(streamType, &kind, &enc);
        if (kind == 1 || kind == 2)
        {
            // The count so far doubles as the stream's index within its kind, so video and audio
            // are each numbered from 0.
            int rc = addChannel(program, esPid, kind, enc, counts[kind]);
            if (rc != SP_OK)
                return rc;
            ++counts[kind];
        }
        // Each entry is 5 bytes plus its own descriptors, which are skipped.
        at += esInfo + 5;
    }
    try
    {
        m_programs[program] = Program{pid, program, counts[1], counts[2]};
    }
    catch (const std::bad_alloc&)
    {
        return SP_ERR_MEMORY;
    }
    return SP_OK;
}

int CTSStream::addChannel(uint16_t program, uint16_t pid, int kind, int encodeType, int index)
{
    auto it = m_channels.find(pid);
    // A known PID keeps its channel, with its program, index and gathered bytes, unless Update
    // sees a change.
    if (it != m_channels.end())
    {
        it->second->Update(kind, encodeType);
        return SP_OK;
    }
    SP_LOGD("New CTsChnStream, Program %d, PID %d, Stream %d, FrameType %d\n", program, pid, index, kind);
    CTsChnStream* c = new (std::nothrow) CTsChnStream(program, pid, static_cast<uint8_t>(index));
    if (!c)
        return SP_ERR_MEMORY;
    c->Configure(kind, encodeType, &m_sink);
    // A step measured by CTSFile gives the channel a frame rate before its own time stamps can.
    auto seed = m_seedSteps.find(pid);
    if (seed != m_seedSteps.end())
        c->SeedStep(seed->second);
    try
    {
        m_channels[pid] = c;
    }
    catch (const std::bad_alloc&)
    {
        // The map didn't take the channel, so nothing else would free it.
        delete c;
        return SP_ERR_MEMORY;
    }
    return SP_OK;
}

int CTSStream::OnChannelFrame(SP_FrameInfo* frame)
{
    if (!m_out)
    {
        SP_LOGW("frameCallBack is empty\n");
        return 1;
    }
    if (m_input && m_feeding && m_feeding->FrameStart() >= 0)
    {
        // Turns the position in the whole input into one relative to this buffer. It is negative
        // for a frame that began before the buffer's present start.
        const int64_t at = m_feeding->FrameStart() - static_cast<int64_t>(m_input->GetBaseOffset());
        m_input->SetFramePositions(at, at);
    }
    frame->programCount = static_cast<uint16_t>(m_pmtPids.size());
    auto it = m_programs.find(frame->programNumber);
    if (it != m_programs.end())
        frame->maTotalChannels = static_cast<uint8_t>(frame->frameType == 1 ? it->second.videoCount : it->second.audioCount);
    if (frame->frameData && frame->frameDataLen > 0)
    {
        // The channel reuses its buffer as soon as this call returns, so the receiver gets a copy.
        uint8_t* copy = m_store.copyIn(frame->frameData, static_cast<size_t>(frame->frameDataLen));
        if (!copy)
            return SP_ERR_MEMORY;
        frame->frameData = frame->frameBody = copy;
    }
    return m_out->OnFrame(frame);
}

// ---- transport stream file ----

CTSFile::CTSFile() : CFileParseBase(new (std::nothrow) CTSStream) {}

int CTSFile::ParseFile(CSPSmartPtr<IFileManipulate>* source, IIndexCallBack* receiver)
{
    // Pictures sent out of order (B frames) make the first steps longer than a frame: the
    // smallest step between the PES packets of each PID near the start is its frame.
    if (source && *source && m_stream)
    {
        std::map<uint16_t, uint32_t> last, least;
        std::vector<uint8_t> block(1 << 20);
        IFileManipulate* src = source->get();
        // Four blocks of 1 MiB at most. A packet that straddles two blocks is not seen whole,
        // which costs just one sample.
        for (int blocks = 0; blocks < 4; ++blocks)
        {
            const int64_t got = src->Read(block.data(), static_cast<int64_t>(block.size()));
            if (got < kPacket)
                break;
            for (int64_t p = 0; p + kPacket <= got;)
            {
                const uint8_t* packet = block.data() + p;
                if (packet[0] != 0x47)
                {
                    ++p;
                    continue;
                }
                p += kPacket;
                int length = 0;
                const uint8_t* payload = packetPayload(packet, &length);
                PesHeaderInfo pes;
                if (!(packet[1] & 0x40) || !payload || ReadPesHeader(payload, length, &pes) != SP_OK || !pes.pts)
                    continue;
                const uint16_t pid = static_cast<uint16_t>(((packet[1] & 0x1F) << 8) | packet[2]);
                auto before = last.find(pid);
                if (before != last.end())
                {
                    // At 25 frames a second, pictures sent with times 3600, 14400, 7200 and 10800
                    // give steps of 10800, 7200 and 3600. The smallest, 3600, is one frame.
                    const uint32_t step = before->second < pes.pts ? pes.pts - before->second : before->second - pes.pts;
                    // A new entry starts at 0, meaning no usable step yet; SeedStep ignores such a
                    // value.
                    uint32_t& l = least[pid];
                    if (step > 0 && step < kMaxStep && (!l || step < l))
                        l = step;
                }
                last[pid] = pes.pts;
            }
        }
        src->Seek(0, 0);
        // Has to come before the parse, because addChannel looks up the seed only when it creates
        // a channel.
        static_cast<CTSStream*>(m_stream)->SeedFrameSteps(least);
    }
    return CFileParseBase::ParseFile(source, receiver);
}

// Takes the frame's size from frame->frameDataLen and its first packet from index->frameOffset.
// The result points into m_frameBuffer and is lost with the next call.
int CTSFile::GetFrameByIndex(SP_IndexInfo* index, SP_FrameInfo* frame)
{
    m_frameBuffer.clear();
    if (!index || !frame || frame->frameDataLen <= 0)
        return SP_ERR_ARGUMENT;
    if (!m_reader)
        return SP_ERR_FILE_OPEN;
    const size_t want = static_cast<size_t>(frame->frameDataLen);
    try
    {
        m_frameBuffer.reserve(want);
    }
    catch (const std::bad_alloc&)
    {
        return SP_ERR_MEMORY;
    }
    // The packets of the frame's PID from its first one on, their payload gathered as the channel
    // gathered it: PES headers left out, packets of other PIDs passed over.
    std::vector<uint8_t> block(65536);
    int64_t at = index->frameOffset;
    int pid = -1;
    while (m_frameBuffer.size() < want)
    {
        if (!m_reader->Seek(at, 0))
            return SP_ERR_FILE_OPEN;
        const int64_t got = m_reader->Read(block.data(), static_cast<int64_t>(block.size()));
        if (got < kPacket)
            break;
        // A short read is taken as the end of the file; only then may a packet count without a
        // following sync byte.
        const bool last = got < static_cast<int64_t>(block.size());
        int64_t p = 0;
        while (p + kPacket <= got && m_frameBuffer.size() < want)
        {
            const uint8_t* packet = block.data() + p;
            if (packet[0] != 0x47)
            {
                // Lost sync is regained as when the file was indexed: byte by byte, and a packet
                // cut short by the next sync byte is passed over.
                if (pid < 0)
                    return SP_ERR_NO_FRAME;
                ++p;
                continue;
            }
            if (p + kPacket >= got && !last)
                break; // the next packet's sync byte is in the next block
            if (p + kPacket < got && packet[kPacket] != 0x47)
            {
                int found = 0;
                for (int i = 1; i < kPacket && p + i + kPacket < got; ++i)
                    if (packet[i] == 0x47 && packet[i + kPacket] == 0x47)
                    {
                        found = i;
                        break;
                    }
                // Without a better sync the packet is used as it stands.
                if (found)
                {
                    p += found;
                    continue;
                }
            }
            p += kPacket;
            const int packetPid = ((packet[1] & 0x1F) << 8) | packet[2];
            // The first packet decides which PID the frame belongs to.
            if (pid < 0)
                pid = packetPid;
            if (packetPid != pid)
                continue;
            int payloadLen = 0;
            const uint8_t* payload = packetPayload(packet, &payloadLen);
            if (!payload)
                continue;
            PesHeaderInfo pes;
            if ((packet[1] & 0x40) && ReadPesHeader(payload, payloadLen, &pes) == SP_OK)
            {
                const int header = static_cast<int>(pes.headerLength);
                // A header longer than the payload is clipped, so the pointer stays inside the
                // packet and nothing is added.
                payload += header < payloadLen ? header : payloadLen;
                payloadLen = header < payloadLen ? payloadLen - header : 0;
            }
            m_frameBuffer.insert(m_frameBuffer.end(), payload, payload + payloadLen);
        }
        // Moves on by the bytes used, not the bytes read. Of a 65536-byte block in steady sync,
        // 348 packets take 65424, and the 112 left over are read again with the next block.
        at += p;
    }
    // Anything but the bytes indexed is not this frame.
    if (m_frameBuffer.size() != want)
    {
        m_frameBuffer.clear();
        frame->frameData = frame->frameBody = nullptr;
        return SP_ERR_NO_FRAME;
    }
    frame->frameData = frame->frameBody = m_frameBuffer.data();
    frame->frameDataLen = frame->frameBodyLen = static_cast<int32_t>(want);
    return SP_OK;
}

} // namespace StreamParser
} // namespace Orvex
