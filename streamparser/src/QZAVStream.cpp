/*
 * Supplies the format rules for two stream parsers. CQZAVStream plugs into the base scan:
 * IsFrameStart notes the word found, ParseHeader measures the frame, reads its tagged extension
 * items and may decrypt the body, and CheckFrame then tests tail, checksums and sequence with the
 * items left by that walk. CQZOldStream has a ParseData of its own: it cuts audio frames itself,
 * queues them, and at a trigger word picks a registered sub parser that takes over the stream. The
 * makers of sub parsers sit in one shared map behind a mutex.
 */
#include "StreamParser/QZAVStream.h"

#include "StreamParser/Utils.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace Orvex {
namespace StreamParser {

namespace {

const uint32_t kMaxFrameLength = 20971519;
const int kSampleRates[14] = {8000, 4000, 8000, 11025, 16000, 20000, 22050, 32000, 44100, 48000, 96000, 128000, 192000, 64000};

int sampleRate(unsigned index) { return index < 14 ? kSampleRates[index] : 0; }

// Codecs 9 to 14 set encodeType alone and leave mediaFlag as the caller had it; an unknown codec
// is marked by encodeType 0 with mediaFlag 15.
void applyCodec(uint8_t codec, SP_FrameInfo* f)
{
    switch (codec)
    {
    case 1: case 3: f->encodeType = 1; f->mediaFlag = 0; break;
    case 2: f->encodeType = 2; f->mediaFlag = 2; break;
    case 5: f->encodeType = 3; f->mediaFlag = 5; break;
    case 8: f->encodeType = 4; f->mediaFlag = 1; break;
    case 9: case 10: case 11: case 12: f->encodeType = codec; break;
    case 13: f->encodeType = 35; break;
    case 14: f->encodeType = 129; break;
    default: f->encodeType = 0; f->mediaFlag = 15; break;
    }
}

int deinterlaceOf(uint8_t b) { return b == 1 ? 1 : b == 2 ? 0 : 2; }

int audioCodec(uint8_t b) { return b == 10 ? 22 : b; }

// Length of the item at ext[pos]; 0 when it is malformed or runs past the extension.
int itemLength(const uint8_t* ext, int pos, int extLen)
{
    const int left = extLen - pos;
    // Reads behind the extension give -1, so a cut item fails the checks below instead of using
    // bytes of the body.
    auto byteAt = [&](int k) -> int { return k < left ? ext[pos + k] : -1; };
    int len;
    switch (ext[pos])
    {
    case 0x82: case 0x88: case 0x8A: case 0x8C: case 0x91: case 0x92: case 0x93: case 0x95: case 0x9A: case 0x9B:
        len = 8;
        break;
    case 0x99:
    {
        int rows = byteAt(1), cols = byteAt(2);
        if (rows < 0 || cols < 0)
            return 0;
        len = 8 + 16 * rows * cols;
        break;
    }
    case 0x9C:
    {
        if (left < 8)
            return 0;
        len = 8 + readLE16(ext + pos + 4);
        break;
    }
    case 0xB0: case 0xB1: case 0xB2: case 0xB3:
        // These tags state their own length, counted from the tag. Less than 4 is refused, because
        // walkItems reads bytes 2 and 3 of such items.
        len = byteAt(1);
        if (len < 4)
            return 0;
        break;
    default:
        // Tags not listed above, unknown ones included, count as 4 bytes, so the walk can step
        // over them.
        len = 4;
        break;
    }
    return len <= left ? len : 0;
}

} // namespace

bool isQZAVHeader(const uint8_t* h)
{
    if (!h)
        return false;
    switch (h[4])
    {
    case 0x80: case 0xF0: case 0xF1: case 0xFB: case 0xFC: case 0xFD: case 0xFE: break;
    default: return false;
    }
    if (readLE32(h + 12) > 10485760u)
        return false;
    return sum8(h, 23) == h[23];
}

CQZAVStream::~CQZAVStream() = default;

int CQZAVStream::SetExtInfo(int type, const char* data, int length)
{
    if (type != 1)
        return SP_ERR_ARGUMENT;
    return m_aes.SetKey(reinterpret_cast<const uint8_t*>(data), length) ? SP_OK : SP_ERR_ARGUMENT;
}

bool CQZAVStream::IsFrameStart(uint32_t word)
{
    if (word == kQZAVWord || word == kQZAVTailWord)
    {
        // ParseHeader reads this to tell a real start from a stray tail word.
        m_startWord = word;
        return true;
    }
    return false;
}

// typeCode picks the frame type and sub refines it; fields not set here keep what the caller put
// there. For 0xF1, sub 5 becomes 7 and sub 8 becomes 13, while sub 6 stays 0 until CheckFrame
// reads the four-letter mark in the body.
void CQZAVStream::setTypes(uint8_t typeCode, uint8_t sub, SP_FrameInfo* f)
{
    static const int kDataKinds[15] = {15, 0, 0, 0, 0, 7, 0, 0, 13, 12, 10, 9, 17, 14, 11};
    switch (typeCode)
    {
    case 0xFD: f->frameType = 1; f->frameSubType = sub == 1 ? 18 : sub == 2 ? 20 : 0; break;
    case 0xFC: f->frameType = 1; f->frameSubType = sub == 1 ? 19 : 1; break;
    case 0xFE: f->frameType = 1; f->frameSubType = 2; break;
    case 0xFB: f->frameType = 1; f->frameSubType = 8; break;
    case 0xF0: f->frameType = 2; break;
    case 0xF1: f->frameType = 3; if (sub <= 14) f->frameSubType = kDataKinds[sub]; break;
    case 0x55: f->frameType = 3; f->frameSubType = sub ? sub : 256; break;
    default: f->frameType = 0; break;
    }
}

uint8_t* CQZAVStream::keepItemData(const uint8_t* data, int length)
{
    if (length <= 0)
        return nullptr;
    // One spare zero byte so that a text is terminated.
    uint8_t* p = m_itemData.copyIn(data, static_cast<size_t>(length) + 1);
    if (p)
        p[length] = 0;
    return p;
}

// Fills the frame from its tagged items in the order they come, so a later item writes over fields
// set by an earlier one. m_items describes this frame alone; ParseHeader and CheckFrame read it
// afterwards. frameSeq must be set before the call because tag 0xB2 counts back from it.
void CQZAVStream::walkItems(const uint8_t* ext, int extLen, SP_FrameInfo* f)
{
    std::memset(&m_items, 0, sizeof m_items);
    int pos = 0;
    while (pos < extLen)
    {
        const int len = itemLength(ext, pos, extLen);
        if (len == 0)
            break; // a damaged item ends the walk; nothing behind it is trusted
        const uint8_t* b = ext + pos;
        const uint8_t tag = b[0];
        m_items.has[tag] = true;
        m_items.pos[tag] = pos;
        switch (tag)
        {
        case 0x80:
            // Sizes come in units of 8 pixels: 88 and 72 give 704 by 576. Tag 0x82 can carry sizes
            // that are not multiples of 8.
            f->width = b[2] * 8;
            f->height = b[3] * 8;
            f->deinterlace = deinterlaceOf(b[1]);
            break;
        case 0x81:
            f->frameRate = b[3];
            applyCodec(b[2], f);
            break;
        case 0x82:
            f->deinterlace = deinterlaceOf(b[1]);
            f->width = readLE16(b + 4);
            f->height = readLE16(b + 6);
            break;
        case 0x83:
            f->channels = b[1];
            f->encodeType = audioCodec(b[2]);
            f->bitsPerSample = (b[2] == 7 || b[2] == 48) ? 8 : 16;
            f->samplesPerSec = sampleRate(b[3]);
            break;
        case 0x85:
            f->customChangeType = b[1];
            f->customChangeLen = b[2];
            f->customChangeValue = b[3];
            break;
        case 0x88:
            std::memcpy(m_items.item88, b, 8);
            break;
        case 0x89:
            // The stored value is shifted by one so that 0 can mean not encrypted; values above 2
            // become 0.
            f->encryptType = b[1] > 2 ? 0 : static_cast<uint8_t>(b[1] + 1);
            break;
        case 0x8A:
            applyCodec(b[2], f);
            f->rateValue = readLE16(b + 4);
            f->rateDenominator = readLE16(b + 6);
            break;
        case 0x8B:
            f->rotationAngle = b[1];
            break;
        case 0x8C:
            f->channels = b[2];
            f->encodeType = audioCodec(b[3]);
            f->bitsPerSample = (b[3] == 7 || b[3] == 48) ? 8 : 16;
            f->samplesPerSec = sampleRate(b[4]);
            f->audioBitRate = b[5] == 1 ? 16000 : b[5] == 2 ? 32000 : 0;
            break;
        case 0x91:
            f->fisheyeGain = b[1];
            f->fisheyeDenoiseLevel = b[2];
            f->fisheyeInstallStyle = b[3];
            break;
        case 0x92:
            f->tpCompanyType = readLE16(b + 2);
            f->tpStreamHeaderLen = readLE16(b + 4);
            break;
        case 0x93:
            f->fogInfoValid = 1;
            f->fogThMode = b[1];
            f->fogThIntension = b[2];
            f->fogAirLightMode = b[3];
            f->fogAirLightIntension = b[4];
            break;
        case 0x94:
            f->svcAllLevels = b[1];
            f->svcLevelOrder = b[2];
            break;
        case 0x95:
            f->encryptType = b[1] > 6 ? 0 : static_cast<uint8_t>(b[1] + 1);
            f->encryptOffset = readLE16(b + 2);
            f->encryptLen = static_cast<int32_t>(readLE32(b + 4));
            break;
        case 0x96:
            f->maTotalChannels = b[1];
            f->maCurChannel = b[2];
            break;
        case 0x99:
            f->nSlice = b[1];
            f->mSlice = b[2];
            f->blockWidth = readLE16(b + 3);
            f->blockHeight = readLE16(b + 5);
            // Counted from the start of the frame: 24 header bytes and the item's own 8 come
            // before the table, so an item at pos 16 has its table at 48.
            f->blockTableOffset = static_cast<uint16_t>(pos + 32);
            f->blockTableLen = static_cast<uint16_t>(((b[1] * b[2]) & 0xFFF) * 16);
            break;
        case 0x9A:
            f->fisheyeCorrectMode = b[1];
            f->fisheyeCircleX = readLE16(b + 2);
            f->fisheyeCircleY = readLE16(b + 4);
            f->fisheyeRadius = readLE16(b + 6);
            break;
        case 0x9B:
            f->ratioWidth = b[1];
            f->ratioHeight = b[2];
            f->ratioEncodeWidth = b[3];
            f->ratioEncodeHeight = b[4];
            break;
        case 0x9C:
            std::memcpy(m_items.head9C, b, 8);
            f->signSampleLen = b[1] | (b[2] << 8) | (b[3] << 16);
            f->signDataLen = readLE16(b + 4);
            f->signDigestAlgorithm = b[6] == 0 ? 1 : 0;
            f->signEncryptAlgorithm = b[7] == 0 ? 1 : 0;
            f->signData = keepItemData(b + 8, f->signDataLen);
            break;
        case 0xB0:
        {
            std::memcpy(m_items.headB0, b, len < 12 ? len : 12);
            int n = len >= 8 ? b[7] : 0;
            if (8 + n > len)
                n = len > 8 ? len - 8 : 0; // the data cannot run past its item
            f->extDataLen = static_cast<uint8_t>(n);
            f->extDataTag = readLE16(b + 2);
            f->extData = keepItemData(b + 8, n);
            break;
        }
        case 0xB1:
        {
            std::memcpy(m_items.headB1, b, len < 12 ? len : 12);
            int n = 0;
            // The text ends at a zero byte or at the end of the item; keepItemData adds the
            // terminator, so a text may fill its item.
            while (2 + n < len && b[2 + n] != 0)
                ++n;
            f->extTextLen = static_cast<uint8_t>(n);
            f->extText = reinterpret_cast<char*>(keepItemData(b + 2, n));
            break;
        }
        case 0xB2:
            f->refFrameSeq = f->frameSeq - readLE16(b + 2);
            break;
        case 0xB3:
            f->extValue = static_cast<int32_t>(readLE16(b + 2) | (uint32_t(readLE16(b + 6)) << 16));
            f->extByte1 = b[4];
            f->extByte2 = b[5];
            break;
        default:
            break;
        }
        pos += len;
    }
    // Done after the walk, because the codec and the deinterlace value come from different items,
    // in either order.
    if (f->encodeType == 1 || f->encodeType == 2)
        f->deinterlace = 2;
}

void CQZAVStream::DecryptFrame(SP_FrameInfo* f)
{
    if (!f || f->encryptType != 1 || f->encryptLen <= 0 || !f->frameBody || !m_aes.IsKeySet())
        return;
    // The encrypted range must lie inside the body.
    if (f->encryptOffset >= f->frameBodyLen)
        return;
    // A range that runs past the body is shortened: offset 200 and length 900 in a body of 1000
    // give 800.
    int len = f->encryptLen;
    if (len > f->frameBodyLen - f->encryptOffset)
        len = f->frameBodyLen - f->encryptOffset;
    uint8_t* at = f->frameBody + f->encryptOffset;
    uint8_t* tmp = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(len)));
    if (!tmp)
        return;
    int out = len;
    if (m_aes.Decrypt(at, len, tmp, &out) && out > 0)
        std::memcpy(at, tmp, static_cast<size_t>(out));
    std::free(tmp);
}

bool CQZAVStream::ParseHeader(CLogicData* buffer, int start, SP_FrameInfo* f)
{
    if (m_startWord == kQZAVTailWord)
    {
        // A tail word without a frame before it is delivered as a 4-byte frame with status 5 and
        // no data pointer; neither CheckFrame nor the re-cut runs for it.
        f->frameStatus = 5;
        f->frameDataLen = 4;
        return true;
    }
    const int avail = buffer->GetSize() - start;
    // The header is enough to measure the frame; waiting for 48 bytes would never deliver a
    // smaller last frame.
    if (avail < 24)
        return false;
    uint8_t h[24];
    for (int k = 0; k < 24; ++k)
        h[k] = buffer->GetByte(start + k);
    const uint32_t length = readLE32(h + 12);
    const int extLen = h[22];
    // 32 is the 24-byte header plus the 8-byte tail, the least a frame holds besides its
    // extension. The upper limit bounds how much data the stream waits for on the word of one
    // header.
    if (sum8(h, 23) != h[23] || length < 1 || length > kMaxFrameLength || length < uint32_t(32 + extLen))
    {
        // Not a frame we can measure: re-cut at the next frame word.
        f->frameDataLen = 4;
        f->frameStatus = 2;
        return true;
    }
    if (avail < static_cast<int>(length))
        return false;
    uint8_t* p = buffer->GetPointer(start, static_cast<int>(length));
    if (!p)
        return false;
    setTypes(h[4], h[5], f);
    f->frameSeq = static_cast<int32_t>(readLE32(h + 8));
    f->timeStamp = readLE16(h + 20);
    Calendar c = unpackDateTime(readLE32(h + 16));
    setFrameDate(f, c);
    f->millisecond = 0;
    walkItems(p + 24, extLen, f);
    f->streamType = m_items.has[0x94] ? 13 : 8;
    f->frameDataLen = static_cast<int32_t>(length);
    f->frameData = p;
    f->frameBody = p + 24 + extLen;
    // With length 1000 and extLen 40 the body starts at 64, has 928 bytes and ends at 992, where
    // the tail word begins.
    f->frameBodyLen = static_cast<int32_t>(length) - extLen - 32;
    m_extLen = extLen;
    m_headerLength = length;
    if (f->frameType == 1)
    {
        // Sub types 1, 2 and 19 take picture size, codec and rate from the last frame of sub type
        // 0, 18 or 20, whatever their own items said. m_keyFrame also holds that frame's pointers,
        // which must not be used later, as the buffer has moved on.
        switch (f->frameSubType)
        {
        case 0: case 18: case 20:
            m_keyFrame = *f;
            break;
        case 1: case 2: case 19:
            f->encodeType = m_keyFrame.encodeType;
            f->deinterlace = m_keyFrame.deinterlace;
            f->width = m_keyFrame.width;
            f->height = m_keyFrame.height;
            f->mediaFlag = m_keyFrame.mediaFlag;
            f->frameRate = m_keyFrame.frameRate;
            f->rateValue = m_keyFrame.rateValue;
            f->rateDenominator = m_keyFrame.rateDenominator;
            f->rotationAngle = m_keyFrame.rotationAngle;
            break;
        default:
            break;
        }
    }
    // Tag 0x89 has no length field, so the whole body counts as encrypted. Without tag 0x95 such a
    // frame is not decrypted here.
    if (m_items.has[0x89])
        f->encryptLen = f->frameBodyLen;
    if (m_items.has[0x95] && f->encryptType == 1 && f->encryptLen != 0 && m_aes.IsKeySet())
    {
        // Decrypt in a copy of our own: the frame may lie in the caller's read-only block.
        uint8_t* copy = m_decrypted.copyIn(p, length);
        if (copy)
        {
            // Both pointers move to the copy together, since ParseData derives the stream position
            // of the body from their difference.
            f->frameBody = copy + (f->frameBody - p);
            f->frameData = copy;
            DecryptFrame(f);
        }
    }
    f->frameStatus = 0;
    return true;
}

void CQZAVStream::CheckFrame(CLogicData* buffer, int start, SP_FrameInfo* f)
{
    (void)buffer;
    if (f->frameType == 1 && f->maTotalChannels == 0)
    {
        const uint32_t seq = static_cast<uint32_t>(f->frameSeq);
        // A negative last number means no video frame so far. A repeated number is accepted, and
        // the 32-bit cast lets 0 follow 0xFFFFFFFF.
        if (m_lastVideoSeq < 0 || seq == static_cast<uint32_t>(m_lastVideoSeq + 1))
            m_lastVideoSeq = seq;
        else if (seq != static_cast<uint32_t>(m_lastVideoSeq))
        {
            m_lastVideoSeq = seq;
            // A jump from 10 to 13 sends a status 7 frame numbered 12 ahead of frame 13: one
            // notice for the whole gap, with no data. The base OnFrame is named so that no
            // override runs.
            SP_FrameInfo gap;
            std::memset(&gap, 0, sizeof gap);
            gap.frameType = f->frameType;
            gap.frameSeq = static_cast<int32_t>(seq - 1);
            gap.frameStatus = 7;
            buffer->SetFramePositions(start, start);
            CStreamParseBase::OnFrame(&gap);
        }
    }
    const uint8_t* p = f->frameData;
    const int length = f->frameDataLen;
    int status = 0;
    // The last 8 bytes are the tail word and the frame length again. A missing tail word gives
    // status 2, which makes ParseData re-cut the frame at the next word; the other results just
    // mark it.
    if (readBE32(p + length - 8) != kQZAVTailWord)
        status = 2;
    else if (sum8(p, 23) != p[23])
        status = 3;
    else if (readLE32(p + length - 4) != static_cast<uint32_t>(length))
        status = 11;
    // Encrypted bodies are left out, decrypted or not, as encryptType keeps its value after
    // decryption.
    if (status == 0 && m_items.has[0x88] && f->encryptType == 0)
    {
        const uint32_t expected = readLE32(m_items.item88 + 1);
        const uint8_t* body = f->frameBody;
        const size_t n = static_cast<size_t>(f->frameBodyLen);
        bool ok;
        switch (m_items.item88[7])
        {
        case 0: ok = sum32Le(body, n) == expected; break;
        case 1: ok = xor8(body, n) == expected; break;
        case 2: ok = crc32Iso(body, n) == expected; break;
        default: ok = expected == 0; break;
        }
        if (!ok)
            status = 4;
    }
    if (status == 0 && p[5] == 6)
    {
        bool ok = false;
        if (f->frameBodyLen >= 12)
        {
            const uint8_t* sub = f->frameBody;
            const uint32_t fourcc = readBE32(sub);
            const uint32_t crc = readLE32(sub + 4);
            const uint32_t dataLen = readLE32(sub + 8);
            if (fourcc == 0x424D5020) // "BMP "
                f->frameSubType = 6;
            else if (fourcc == 0x4A504547) // "JPEG"
                f->frameSubType = 5;
            else if (fourcc == 0x54455854) // "TEXT"
                f->frameSubType = 4;
            // The length test comes first so that the CRC runs over bytes inside the body. The
            // data must fill the body exactly: 112 bytes need dataLen 100.
            ok = uint64_t(dataLen) + 12 == uint64_t(f->frameBodyLen) &&
                 readBE32(f->frameBody + f->frameBodyLen) == kQZAVTailWord &&
                 crc32Iso(sub + 12, dataLen) == crc;
            // Looser than the test above: with dataLen 90 in 112 bytes the frame gets status 8,
            // yet its body is still narrowed to those 90 bytes.
            if (uint64_t(dataLen) + 12 <= uint64_t(f->frameBodyLen))
            {
                f->frameBody += 12;
                f->frameBodyLen = static_cast<int32_t>(dataLen);
            }
        }
        if (!ok)
            status = 8;
    }
    f->frameStatus = status;
}

// The end may be a tail word, whose 8 bytes belong to this frame, or the next start word, which
// does not. Start 100 and a word at 300 give 208 or 200. If the last bytes of the tail are not in
// yet, GetPointer fails in ParseData and the frame waits.
int CQZAVStream::SetFrameLength(int start, uint32_t word, int endPos, SP_FrameInfo* f)
{
    int distance = endPos - 3 - start;
    f->frameDataLen = word == kQZAVTailWord ? distance + 8 : distance;
    return f->frameDataLen;
}

// Fills in a frame that is already cut, from its own bytes and without a stream. Checksums are not
// tested, and fields without an item keep the caller's values, frameSeq among them.
int CQZAVStream::DescribeFrame(void*, SP_FrameInfo* f)
{
    if (!f || !f->frameData || f->frameDataLen < 24 || readBE32(f->frameData) != kQZAVWord)
        return SP_ERR_ARGUMENT;
    const uint8_t* p = f->frameData;
    setTypes(p[4], p[5], f);
    const int extLen = p[22];
    if (extLen > f->frameDataLen - 24)
        return SP_ERR_ARGUMENT;
    walkItems(p + 24, extLen, f);
    f->frameBody = f->frameData + 24 + extLen;
    const uint32_t headerLength = readLE32(p + 12);
    if (headerLength == static_cast<uint32_t>(f->frameDataLen))
        f->frameBodyLen = f->frameDataLen - 24 - extLen - 8;
    else
    {
        // The header's length and the bytes at hand disagree, so the smaller body wins: length
        // 1000 with extLen 40 in 500 bytes gives 928 against 436, hence 436.
        int64_t n = int64_t(headerLength) - extLen - 32;
        int64_t most = f->frameDataLen - 24 - extLen;
        f->frameBodyLen = static_cast<int32_t>(n < most ? n : most);
    }
    if (f->frameBodyLen < 0)
        f->frameBodyLen = 0;
    return SP_OK;
}

// ---- older formats ----

namespace {
std::mutex& subParserLock()
{
    static std::mutex m;
    return m;
}
std::map<int, QZOldSubParserMaker>& subParserMakers()
{
    static std::map<int, QZOldSubParserMaker> makers;
    return makers;
}

bool startLike(uint32_t w) { return w == 0 || w == 1 || (w >> 8) == 1; }

bool wordAt(CLogicData* b, int pos, uint32_t* out)
{
    if (pos < 0 || pos + 4 > b->GetSize())
        return false;
    *out = b->GetBE32(pos);
    return true;
}

bool isTrigger(uint32_t w)
{
    return w == 0x1B0 || w == 0x1B6 || w == 0x1F2 || (w >= 0x1FA && w <= 0x1FD) || w == 0x515A5054; // "QZPT"
}
} // namespace

// A later maker for the same kind replaces the earlier one, and null removes it. A stream that has
// already made its sub parser is not affected.
void registerQZOldSubParser(int kind, QZOldSubParserMaker maker)
{
    std::lock_guard<std::mutex> lock(subParserLock());
    if (maker)
        subParserMakers()[kind] = maker;
    else
        subParserMakers().erase(kind);
}

CQZOldStream::~CQZOldStream() { delete m_sub; }

// Tells the header layouts apart by looking for a start word at the distances where a layout would
// put it. The tests run in a fixed order and the first hit wins: behind 0x1FA, offset 8 gives kind
// 4, offset 16 gives 192 and offset 12 gives 193. The result is the key into the map of makers; 0
// means no match.
int CQZOldStream::ChooseFormat(CLogicData* b, uint32_t word, int p)
{
    // A word the choice needs that has not arrived yet: wait for it (-1) rather than give up,
    // which would drop the stream's first frames whenever an input ends just behind the word.
    uint32_t w = 0;
    if (word == 0x1F2)
        return 5;
    if (word == 0x515A5054)
        return 3;
    if (word == 0x1FA || word == 0x1FC)
    {
        if (!wordAt(b, p + 8, &w))
            return -1;
        if (startLike(w))
            return 4;
        if (!wordAt(b, p + 16, &w))
            return -1;
        if (startLike(w))
            return 192;
        if (wordAt(b, p + 12, &w) && startLike(w))
            return 193;
        return 0;
    }
    if (word == 0x1FB || word == 0x1FD)
    {
        if (!wordAt(b, p + 16, &w))
            return -1;
        if (startLike(w))
            return 4;
        if (!wordAt(b, p + 8, &w))
            return -1;
        if (startLike(w))
            return 192;
        if (!wordAt(b, p + 20, &w))
            return -1;
        if (startLike(w))
            return 193;
        return 0;
    }
    return 0;
}

void CQZOldStream::deliverPending(CLogicData* buffer, IFrameCallBack* receiver)
{
    while (!m_pending.empty())
    {
        Pending item = m_pending.front();
        m_pending.pop_front();
        buffer->SetFramePositions(item.bodyPos, item.framePos);
        receiver->OnFrame(&item.frame);
    }
}

int CQZOldStream::ParseData(CLogicData* buffer, IFrameCallBack* receiver)
{
    if (!buffer || !receiver)
        return SP_ERR_ARGUMENT;
    if (m_sub)
        return m_sub->ParseData(buffer, receiver);
    m_pending.clear();
    const int size = buffer->GetSize();
    uint32_t word = 0xFFFFFFFF;
    int filled = 0;
    for (int i = 0; i < size; ++i)
    {
        word = (word << 8) | buffer->GetByte(i);
        if (++filled < 4)
            continue;
        const int p = i - 3;
        if (isTrigger(word))
        {
            const int kind = ChooseFormat(buffer, word, p);
            if (kind < 0)
            {
                deliverPending(buffer, receiver);
                return buffer->Consume(p);
            }
            // The sub parser is handed this same buffer from its beginning, audio included, so the
            // queued frames are dropped rather than delivered here as well.
            m_pending.clear();
            if (kind == 0)
                return SP_OK;
            QZOldSubParserMaker maker = nullptr;
            {
                std::lock_guard<std::mutex> lock(subParserLock());
                auto it = subParserMakers().find(kind);
                if (it != subParserMakers().end())
                    maker = it->second;
            }
            IStreamAnalzyer* sub = maker ? maker(kind) : nullptr;
            if (!sub)
                return SP_ERR_FORMAT_UNKNOWN;
            if (sub->Init() != 0)
            {
                delete sub;
                return SP_ERR_MEMORY;
            }
            m_sub = sub;
            return m_sub->ParseData(buffer, receiver);
        }
        if (word != 0x1F0)
            continue;
        // Old-style audio frame: 8-byte (short) or 16-byte (long) header.
        if (p + 8 > size)
        {
            deliverPending(buffer, receiver);
            return buffer->Consume(p);
        }
        const int bodyLen = buffer->GetLE16(p + 6);
        // The picture that ends the audio run counts as a follower too: an audio frame right
        // before it is whole, not damaged.
        auto followedByAudio = [&](int after, bool* present) {
            uint32_t w = 0;
            *present = wordAt(buffer, after, &w);
            return *present && (w == 0x1F0 || isTrigger(w));
        };
        int variant = m_variant;
        bool damaged = false;
        if (variant < 0)
        {
            // Both layouts must be testable before one is chosen: 16 header bytes, the body and a
            // 4-byte follower reach to p + bodyLen + 20.
            if (p + bodyLen + 12 > size || p + bodyLen + 20 > size)
            {
                deliverPending(buffer, receiver);
                return buffer->Consume(p);
            }
            bool present = false;
            // With bodyLen 160 the next word sits at p + 168 behind a short header or at p + 176
            // behind a long one. The choice is kept in m_variant for later frames; when neither
            // fits, it stays open.
            if (followedByAudio(p + 8 + bodyLen, &present) || !present)
                m_variant = variant = 0;
            else if (followedByAudio(p + 16 + bodyLen, &present))
                m_variant = variant = 1;
            else
            {
                variant = 0;
                damaged = true;
            }
        }
        else
        {
            const int header = variant == 0 ? 8 : 16;
            if (p + bodyLen + header + 4 > size)
            {
                deliverPending(buffer, receiver);
                return buffer->Consume(p);
            }
            bool present = false;
            damaged = !followedByAudio(p + header + bodyLen, &present);
        }
        const int header = variant == 0 ? 8 : 16;
        Pending item;
        std::memset(&item.frame, 0, sizeof item.frame);
        SP_FrameInfo& f = item.frame;
        f.frameType = 2;
        f.streamType = variant == 0 ? 4 : 5;
        const uint8_t codec = buffer->GetByte(p + 4);
        const uint8_t rateIndex = buffer->GetByte(p + 5);
        f.encodeType = codec;
        // In the long layout an index of 0 or above 13 falls back to entry 0, which is 8000; in
        // the short layout an index above 13 gives 0.
        f.samplesPerSec = sampleRate(variant == 1 && (rateIndex == 0 || rateIndex > 13) ? 0 : rateIndex);
        f.channels = 1;
        f.bitsPerSample = (codec == 7 || codec == 48) ? 8 : 16;
        // Passing over just the 4-byte word lets the scan look for a start inside the bytes that a
        // wrong length would have skipped.
        if (damaged)
        {
            f.frameStatus = 2;
            f.frameDataLen = 4;
            f.frameData = buffer->GetPointer(p, 4);
            f.frameBody = f.frameData;
            f.frameBodyLen = 0;
        }
        else
        {
            f.frameBodyLen = bodyLen;
            f.frameDataLen = bodyLen + header;
            // Pointers in queued frames survive later GetPointer calls, because the buffer parks
            // outgrown blocks until its next Reset.
            f.frameData = buffer->GetPointer(p, f.frameDataLen);
            f.frameBody = f.frameData ? f.frameData + header : nullptr;
        }
        f.frameSeq = m_audioSeq++;
        item.framePos = p;
        item.bodyPos = damaged ? p : p + header;
        m_pending.push_back(item);
        i = p + f.frameDataLen - 1;
        word = 0xFFFFFFFF;
        filled = 0;
    }
    deliverPending(buffer, receiver);
    if (size <= 0)
        return SP_OK;
    // A start word cut by the end has at most three bytes here, so three are carried over; an
    // input of three bytes or fewer is kept whole.
    return buffer->Consume(size > 3 ? size - 3 : 0);
}

} // namespace StreamParser
} // namespace Orvex
