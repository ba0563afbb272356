/*
 * Reads FLV files through a CFlvStream: Prepare refuses a file whose start shows nothing playable,
 * and GetFrameByIndex fetches one stored tag again and rebuilds the form a decoder takes. The
 * parameter sets and the AAC configuration come from the stream object, which keeps the last ones
 * it met, so read-back depends on configuration tags seen before.
 */
#include "StreamParser/FlvRmStreams.h"

#include <cstring>
#include <new>
#include <vector>

namespace Orvex {
namespace StreamParser {

namespace {
const int64_t kLookAhead = 1 << 20;
} // namespace

CFLVFile::CFLVFile() : CFileParseBase(new (std::nothrow) CFlvStream) {}

// A separate stream reads the prefix, which leaves m_stream untouched. A file passes when a
// readable codec was seen, or when the full look-ahead held no tag and the question is still open;
// a shorter file without tags is refused.
int CFLVFile::Prepare(CSPSmartPtr<IFileManipulate>* source)
{
    if (!source || !*source)
        return SP_ERR_ARGUMENT;
    CFlvStream tags;
    CodecsSeen seen;
    int64_t n = 0;
    if (const int rc = readPrefix(source->get(), &tags, kLookAhead, &seen, &n))
        return rc;
    if (seen.read || (!seen.any && n >= kLookAhead))
        return SP_OK;
    return refuseUnplayable(seen.any ? "none of its tags of pictures or sound is of a codec that is read"
                                     : "it holds no tag of pictures or sound");
}

int CFLVFile::GetFrameByIndex(SP_IndexInfo* index, SP_FrameInfo* frame)
{
    if (!index || !frame)
        return SP_ERR_ARGUMENT;
    CFlvStream* flv = dynamic_cast<CFlvStream*>(m_stream);
    if (!flv)
        return SP_ERR_MEMORY;
    if (!m_reader)
        return SP_ERR_FILE_OPEN;
    CSPAutoMutexLock lock(m_lock);
    m_output.clear();
    // The tag as stored: 11-byte header, then its data; its own size says how much to read.
    uint8_t head[11];
    if (!m_reader->Seek(index->frameOffset, 0) || m_reader->Read(head, 11) != 11)
        return SP_ERR_NO_FRAME;
    const uint32_t dataSize = (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3];
    if (dataSize == 0)
        return SP_ERR_NO_FRAME;
    try
    {
        m_read.resize(11 + size_t(dataSize));
    }
    catch (const std::bad_alloc&)
    {
        return SP_ERR_MEMORY;
    }
    std::memcpy(m_read.data(), head, 11);
    if (m_reader->Read(m_read.data() + 11, dataSize) != int64_t(dataSize))
        return SP_ERR_NO_FRAME;
    const uint8_t* d = m_read.data() + 11;
    const int n = static_cast<int>(dataSize);
    static const uint8_t sc[4] = {0, 0, 0, 1};
    if (frame->frameType == 1 && frame->encodeType == 4)
    {
        if (frame->frameSubType == 0)
        {
            // A key frame gets the parameter sets in front, so that decoding can start at it. Sps
            // and Pps return copies made under the stream's own lock.
            const std::vector<uint8_t> sps = flv->Sps(), pps = flv->Pps();
            m_output.insert(m_output.end(), sps.begin(), sps.end());
            m_output.insert(m_output.end(), pps.begin(), pps.end());
        }
        // The first five bytes are the codec byte, the packet type and the composition offset.
        // Behind them, the 4-byte length before a unit is replaced by a start code.
        int at = 5;
        while (at + 4 <= n)
        {
            const uint32_t len = readBE32(d + at);
            at += 4;
            if (len > uint32_t(n - at))
                break;
            m_output.insert(m_output.end(), sc, sc + 4);
            m_output.insert(m_output.end(), d + at, d + at + len);
            at += static_cast<int>(len);
        }
    }
    else if (frame->frameType == 1)
    {
        // Configuration tags are indexed as video without encodeType 4, so they land here; they
        // refresh the stream's parameter sets and give no output.
        if ((d[0] & 0xF) == 7 && n > 5 && d[1] == 0)
            flv->TakeAvcConfig(d + 5, n - 5);
        else
            m_output.assign(d + 1, d + n);
    }
    else if (frame->frameType == 2 && frame->encodeType == 26)
    {
        if (n >= 4 && d[1] == 0)
            flv->SetAacConfig(static_cast<uint16_t>((d[2] << 8) | d[3]));
        else if (n >= 2 && d[1] == 1)
        {
            // With n = 202 the raw frame has 200 bytes and the output 207.
            uint8_t adts[7];
            buildAdtsHeader(flv->AacConfig(), n - 2, adts);
            m_output.assign(adts, adts + 7);
            m_output.insert(m_output.end(), d + 2, d + n);
        }
    }
    else if (frame->frameType == 2)
        m_output.assign(d + 1, d + n);
    frame->frameData = frame->frameBody = m_output.empty() ? nullptr : m_output.data();
    frame->frameDataLen = frame->frameBodyLen = static_cast<int32_t>(m_output.size());
    return SP_OK;
}

} // namespace StreamParser
} // namespace Orvex
