/*
 * Parses a stream of 40-byte file headers and of groups, each a 48-byte header followed by blocks
 * with a 20-byte header and a payload. ParseData measures a whole group first and delivers its
 * blocks in a second pass, so a group that is still arriving produces no frames. The file header
 * supplies codecs, audio parameters and the video standard, and the group header supplies size,
 * rate and time. Both are kept in members that later blocks rely on, so the order of the input
 * matters. DescribeFrame applies the same rules to a single frame outside a buffer.
 */
#include "StreamParser/PrivateStreams.h"

#include "StreamParser/Utils.h"

#include <cstring>

namespace Orvex {
namespace StreamParser {

namespace {

int videoCodecOf(int v)
{
    switch (v)
    {
    case 2: return 9;
    case 3: return 1;
    case 4: return 3;
    default: return 129;
    }
}

// Writes bitRate only for the three codes that imply one, so the caller must set a default
// beforehand.
int audioCodecOf(uint32_t v, int* bitRate)
{
    switch (v)
    {
    case 0x1000: case 0x1001: return 13;
    case 0x1002: case 0x7290: return 8;
    case 0x1011: *bitRate = 16000; return 34;
    case 0x1012: *bitRate = 24000; return 34;
    case 0x1013: *bitRate = 32000; return 34;
    case 0x2000: return 33;
    case 0x3000: return 15;
    case 0x7110: return 22;
    case 0x7111: return 14;
    case 0x7231: return 25;
    default: return 0;
    }
}

bool isFileHeaderWord(const uint8_t* p)
{
    return std::memcmp(p, "HKH4", 4) == 0 || std::memcmp(p, "HSM4", 4) == 0 || std::memcmp(p, "HKMI", 4) == 0;
}

} // namespace

// Expects 40 readable bytes. The raw header is kept as well, because readGroup looks up the
// picture size and video standard in it.
void CHikPrivateStream::readFileHeader(const uint8_t* h)
{
    std::memcpy(m_fileHeader, h, 40);
    m_haveFileHeader = true;
    m_audioBitRate = 0;
    if (std::memcmp(h, "HKMI", 4) == 0)
    {
        m_videoCodec = videoCodecOf(readLE16(h + 10));
        m_audioCodec = audioCodecOf(readLE16(h + 12), &m_audioBitRate);
        m_channels = h[14];
        m_bits = h[15];
        m_rate = static_cast<int>(readLE32(h + 16));
        // The explicit field replaces any rate that audioCodecOf derived from the codec.
        m_audioBitRate = static_cast<int>(readLE32(h + 20));
        return;
    }
    m_videoCodec = videoCodecOf(int(readLE16(h + 18)) - 0x1000);
    m_audioCodec = audioCodecOf(readLE16(h + 32), &m_audioBitRate);
    // This layout stores the channel count with 0x1000 added, so 0x1002 means two channels.
    m_channels = int(readLE16(h + 20)) - 0x1000;
    m_bits = readLE16(h + 22);
    m_rate = static_cast<int>(readLE32(h + 24));
}

// Expects 48 readable bytes and doubles as the resynchronisation test: false means that no group
// starts here. Since out may be partly filled by then, it must be ignored on failure. The last
// picture size changes only on success.
bool CHikPrivateStream::readGroup(const uint8_t* g, Group* out)
{
    if (readLE32(g) != 1)
        return false;
    const uint32_t kind = readLE32(g + 12);
    const uint32_t blocks = readLE32(g + 16);
    if (blocks < 0x1000)
        return false;
    if (!((kind == 0x1000 && blocks - 0x1000 <= 3) || (kind == 0x1001 && blocks - 0x1000 <= 6)))
        return false;
    const uint32_t c = readLE32(g + 24);
    if (!((c >= 0x1001 && c <= 0x1007) || (c >= 0x2001 && c <= 0x3001)))
        return false;
    // Counts and rates carry an offset of 0x1000: 0x1003 is three blocks and 0x1019 is 25 pictures
    // per second.
    out->blocks = static_cast<int>(blocks - 0x1000);
    out->frameRate = static_cast<int>(readLE32(g + 28)) - 0x1000;
    out->packedTime = readLE32(g + 44);
    // Groups of this kind take their size from the last group that stated one.
    if (kind == 0x1001)
    {
        out->width = m_lastWidth;
        out->height = m_lastHeight;
        return true;
    }
    uint32_t code = readLE32(g + 20);
    if (readLE32(m_fileHeader + 8) == 0x20020302)
        code = readLE32(m_fileHeader + 28);
    const uint16_t standard = readLE16(m_fileHeader + 18);
    const bool pal = standard == 0x1001, ntsc = standard == 0x1002;
    int w = 0, h = 0;
    // Codes in this range name a format whose height depends on the video standard: 0x1001 is 352
    // x 288 for PAL and 352 x 240 for NTSC. With neither standard in the file header the group is
    // refused.
    if (code >= 0x1001 && code <= 0x1008)
    {
        if (!pal && !ntsc)
            return false;
        switch (code)
        {
        case 0x1001: w = 352; h = pal ? 288 : 240; break;
        case 0x1002: w = 176; h = pal ? 144 : 128; break;
        case 0x1003: w = 704; h = pal ? 576 : 480; break;
        case 0x1004: w = 704; h = pal ? 288 : 240; break;
        case 0x1005: w = 96; h = pal ? 80 : 64; break;
        case 0x1006: if (!ntsc) return false; w = 320; h = 240; break;
        case 0x1007: if (!ntsc) return false; w = 160; h = 128; break;
        default: w = 528; h = pal ? 384 : 320; break;
        }
    }
    else
    {
        // Outside that range the size is given directly, with the width in the low half: group
        // bytes C0 02 40 02 at offset 20 mean 704 x 576.
        w = static_cast<int>(code & 0xFFFF);
        h = readLE16(g + 22);
    }
    out->width = m_lastWidth = w;
    out->height = m_lastHeight = h;
    return true;
}

// Uses m_group, so the current group must be installed first. Video may take at most 1.5 bytes per
// pixel, which is 152064 bytes at 352 x 288. These limits also keep stray bytes from passing as a
// block header.
bool CHikPrivateStream::validBlock(const uint8_t* blk, uint32_t* len) const
{
    const uint16_t type = readLE16(blk);
    const uint32_t n = readLE32(blk + 16);
    *len = n;
    // A group's own size fields allow pictures of 64k x 64k; no block is waited for beyond this.
    if (n > kMaxPrivateFrame)
        return false;
    if (type >= 0x1003 && type <= 0x1005)
        return uint64_t(n) <= uint64_t(m_group.width) * uint64_t(m_group.height) * 3 / 2;
    if (type == 0x1001 || type == 0x1002)
        return n <= 1024;
    if (type == 0x2001 || type == 0x2002 || (type >= 0x3001 && type <= 0x3003))
        return n <= 5120;
    return false;
}

void CHikPrivateStream::fillBlock(const uint8_t* blk, uint32_t len, SP_FrameInfo* f)
{
    f->streamType = 144;
    f->width = m_group.width;
    f->height = m_group.height;
    f->frameRate = m_group.frameRate;
    setFrameDate(f, unpackDateTime(m_group.packedTime));
    f->deinterlace = (readLE32(blk + 8) & 0x20) ? 0 : 2;
    f->frameData = const_cast<uint8_t*>(blk);
    f->frameDataLen = static_cast<int32_t>(len + 20);
    f->frameBody = const_cast<uint8_t*>(blk) + 20;
    f->frameBodyLen = static_cast<int32_t>(len);
}

// Asks for the 20-byte header to learn the length, then for the whole block, because the first
// pointer vouches for 20 bytes only. Types other than video and audio return false, and ParseData
// steps over them.
bool CHikPrivateStream::ParseHeader(CLogicData* b, int start, SP_FrameInfo* f)
{
    uint8_t* blk = b->GetPointer(start, 20);
    if (!blk)
        return false;
    const uint32_t len = readLE32(blk + 16);
    blk = b->GetPointer(start, static_cast<int>(len + 20));
    if (!blk)
        return false;
    const uint16_t type = readLE16(blk);
    if (type >= 0x1003 && type <= 0x1005)
    {
        fillBlock(blk, len, f);
        f->frameType = 1;
        f->frameSubType = type - 0x1003;
        f->encodeType = m_videoCodec;
        f->frameSeq = ++m_videoSeq;
        // Without a four-byte start code the body is widened to the whole block, including its
        // 20-byte header.
        if (!(len >= 4 && blk[20] == 0 && blk[21] == 0 && blk[22] == 0 && blk[23] == 1))
        {
            f->frameBody = f->frameData;
            f->frameBodyLen = f->frameDataLen;
        }
        FillFromKeyFrame(f);
        return true;
    }
    if (type == 0x1001 || type == 0x1002)
    {
        fillBlock(blk, len, f);
        f->frameType = 2;
        f->encodeType = m_audioCodec;
        f->samplesPerSec = m_rate;
        f->bitsPerSample = m_bits;
        f->channels = m_channels;
        f->audioBitRate = m_audioBitRate;
        f->frameSeq = ++m_audioSeq;
        return true;
    }
    return false;
}

// Whenever a header or group is incomplete, only the bytes before it are consumed, so the next
// call begins at that same header or group.
int CHikPrivateStream::ParseData(CLogicData* b, IFrameCallBack* receiver)
{
    if (!b || !receiver)
        return SP_ERR_ARGUMENT;
    m_receiver = receiver;
    const int size = b->GetSize();
    int i = 0;
    while (i < size)
    {
        if (i + 4 <= size)
        {
            uint8_t w[4] = {b->GetByte(i), b->GetByte(i + 1), b->GetByte(i + 2), b->GetByte(i + 3)};
            if (isFileHeaderWord(w))
            {
                const uint8_t* h = b->GetPointer(i, 40);
                if (!h)
                    return b->Consume(i);
                readFileHeader(h);
                i += 40;
                continue;
            }
        }
        const uint8_t* g = b->GetPointer(i, 48);
        if (!g)
            return b->Consume(i);
        Group group;
        // Not a group header, so the search for one moves on by a single byte.
        if (!readGroup(g, &group))
        {
            ++i;
            continue;
        }
        // The whole group first: its blocks and the 48 bytes behind the last one.
        int64_t j = int64_t(i) + 48;
        int found = 0;
        // validBlock measures against m_group, so the new group goes in before the first pass. The
        // old one is put back if data runs out, as this group will be read again from its start.
        const Group saved = m_group;
        m_group = group;
        while (found < group.blocks)
        {
            // Bounds the search, so a group whose blocks never turn up is not waited for without
            // end.
            if (j - i > kMaxPrivateFrame)
                break;
            const uint8_t* blk = b->GetPointer(static_cast<int>(j), 20);
            if (!blk)
            {
                m_group = saved;
                return b->Consume(i);
            }
            uint32_t len = 0;
            if (!validBlock(blk, &len))
            {
                ++j;
                continue;
            }
            // With i at 0, a first block of 1000 bytes needs a buffer of 48 + 20 + 1000 + 48 =
            // 1116 bytes. The last group therefore stays pending until 48 bytes have followed it.
            if (j + 20 + int64_t(len) + 48 > size)
            {
                m_group = saved;
                return b->Consume(i);
            }
            j += 20 + int64_t(len);
            ++found;
        }
        const int64_t end = j;
        // The second pass repeats the same skipping rule from the same place, so it meets the
        // blocks the first pass counted.
        j = int64_t(i) + 48;
        found = 0;
        while (found < group.blocks && j < end)
        {
            const uint8_t* blk = b->GetPointer(static_cast<int>(j), 20);
            uint32_t len = 0;
            if (!blk || !validBlock(blk, &len))
            {
                ++j;
                continue;
            }
            SP_FrameInfo f;
            std::memset(&f, 0, sizeof f);
            if (ParseHeader(b, static_cast<int>(j), &f))
            {
                b->SetFramePositions(j + (f.frameBody - f.frameData), j);
                OnFrame(&f);
            }
            // Advances by the length from validBlock, so a block that ParseHeader declined is
            // passed over too.
            j += 20 + int64_t(len);
            ++found;
        }
        i = static_cast<int>(end);
    }
    return size > 0 ? b->Consume(std::max(size - 3, 0)) : SP_OK;
}

// The frame may start with a group header, which then becomes the current group, or directly with
// a block, which is described by the group seen last. The 48-byte minimum holds in both cases, as
// readGroup reads that far.
int CHikPrivateStream::DescribeFrame(SP_FrameInfo* f)
{
    if (!f || !f->frameData || f->frameDataLen < 48)
        return SP_ERR_ARGUMENT;
    const uint8_t* p = f->frameData;
    int left = f->frameDataLen;
    Group group;
    if (readGroup(p, &group))
    {
        m_group = group;
        p += 48;
        left -= 48;
    }
    uint32_t len = 0;
    if (left < 20 || !validBlock(p, &len))
        return SP_ERR_ARGUMENT;
    const uint16_t type = readLE16(p);
    if (type < 0x1003 || type > 0x1005)
        return SP_ERR_ARGUMENT;
    f->frameType = 1;
    f->frameSubType = type - 0x1003;
    // The body begins at the block header, not at the payload behind it.
    f->frameBody = const_cast<uint8_t*>(p);
    f->frameBodyLen = left;
    f->width = m_group.width;
    f->height = m_group.height;
    f->frameRate = m_group.frameRate;
    f->deinterlace = (readLE32(p + 8) & 0x20) ? 0 : 2;
    f->encodeType = 129;
    // Shares the counter with ParseHeader, so describing a frame also advances the numbering of
    // parsed video.
    f->frameSeq = ++m_videoSeq;
    return SP_OK;
}

} // namespace StreamParser
} // namespace Orvex
