/*
 * Keeps one decoder open across frames and replaces it when something it was opened with no longer
 * fits. Decode and DecodeEx go through PrepareDecoder, which closes a decoder of another encode
 * type and has CreateDecoder make the next one. Setters store a value, and some close the decoder
 * so that the next decode reopens with it. m_nEncodeType is -1 while no decoder is open. The
 * public methods here lock m_mutex, and the decode calls lock it again inside PrepareDecoder, so
 * the mutex must be re-entrant.
 */
#include "VideoDecode/VideoDecode.h"

#include "Common/PlayCommon.h"

#include <algorithm>
#include <new>

namespace Vidrel {
namespace Media {

CVideoDecode::CVideoDecode()
    : m_openParams{0, 0, -1}, m_nDecodeEngine(DECODE_SW), m_nKeyFrameSubType(-1), m_nEncodeType(-1), m_nWidth(0),
      m_nHeight(0), m_nThreadNum(0), m_nStrategy(0)
{
}

CVideoDecode::~CVideoDecode()
{
    CSFAutoMutexLock lock(&m_mutex);
    CloseLocked();
    m_key.clear();
}

int CVideoDecode::CreateDecoder(int encodeType)
{
    m_openParams.width = m_nWidth;
    m_openParams.height = m_nHeight;
    m_openParams.encodeType = encodeType;
    IVideoDecode* decoder = nullptr;
    switch (encodeType)
    {
    case 1: decoder = new (std::nothrow) Mpeg4Decoder; break;
    case 2:
    case 4:
        // The engine matters for types 2 and 4 alone. A change takes effect at the next creation,
        // since SetDecodeEngine leaves an open decoder running.
        switch (m_nDecodeEngine)
        {
        case DECODE_HW:
            PLAY_LOG(PLAY_LOG_INFO, "Create h264Decoder DECODE_HW");
            decoder = new (std::nothrow) CHWDecode(0);
            break;
        case DECODE_HW_FAST:
            PLAY_LOG(PLAY_LOG_INFO, "Create h264Decoder DECODE_HW_FAST");
            decoder = new (std::nothrow) CHWDecode(1);
            break;
        case DECODE_MSDK:
            PLAY_LOG(PLAY_LOG_INFO, "Create h264Decoder DECODE_MSDK");
            decoder = new (std::nothrow) H264IntelDecoder;
            break;
        default:
            PLAY_LOG(PLAY_LOG_INFO, "Create h264Decoder DECODE_SW");
            decoder = new (std::nothrow) H264VideoDecoder;
            break;
        }
        break;
    case 3: decoder = new (std::nothrow) MjpegDecode; break;
    case 11: decoder = new (std::nothrow) CQZSvacDecode; break;
    case 12: decoder = new (std::nothrow) H265VideoDecoder; break;
    case 129: decoder = new (std::nothrow) H26LDecoder; break;
    // Types without a case land here, and FFmpegDecoder::Open refuses those that CodecIdOf does
    // not map.
    default: decoder = new (std::nothrow) FFmpegDecoder; break;
    }
    if (!decoder)
        return -1;
    // Thread count and strategy go in before Open, because the decoders that use them put them in
    // their open record. Subtype 18 is held to one thread.
    decoder->SetThreadNum(m_nKeyFrameSubType == 18 ? 1 : m_nThreadNum);
    decoder->SetStrategy(m_nStrategy);
    // Tested with < 0 because H264IntelDecoder::Open answers 0 on success.
    if (decoder->Open(&m_openParams) < 0)
    {
        delete decoder;
        return -1;
    }
    // The key follows Open because CQZSvacDecode::SetKey needs an open instance.
    if (!m_key.empty())
        decoder->SetKey(m_key.data(), int(m_key.size()));
    m_pDecoder.reset(decoder);
    return 1;
}

void CVideoDecode::LogFailure(int result, const DEC_INPUT_PARAM* input, const DecodedPicture* picture)
{
    PLAY_LOG(PLAY_LOG_ERROR, "nRet:%d, pRef.index:%d, pOutParam.index:%d", result,
             input && input->refFrame ? int(input->refFrame->index) : -1, picture ? int(picture->index) : -1);
}

int CVideoDecode::PrepareDecoder(int encodeType)
{
    CSFAutoMutexLock lock(&m_mutex);
    if (encodeType != m_nEncodeType)
    {
        // Closing an open decoder also resets m_nKeyFrameSubType to -1, so a subtype set earlier
        // reaches CreateDecoder only if no decoder was open. If creation fails, the type stays -1
        // and the next frame tries again.
        CloseLocked();
        if (CreateDecoder(encodeType) < 0)
            return -1;
        m_nEncodeType = encodeType;
    }
    return m_pDecoder ? 1 : -1;
}

int CVideoDecode::Decode(int encodeType, DEC_INPUT_PARAM* input, DecodedPicture* picture)
{
    CSFAutoMutexLock lock(&m_mutex);
    if (PrepareDecoder(encodeType) < 0 || !input || !picture)
        return -1;
    const int r = m_pDecoder->Decode(input, picture);
    // A picture counts only when it carries the index of this call's buffer. A decoder that
    // answers with another index, or with no picture yet, is closed as failed.
    if (r >= 0 && picture->isUseful && input->refFrame && picture->index == input->refFrame->index)
        return r;
    LogFailure(r, input, picture);
    CloseLocked();
    return -1;
}

int CVideoDecode::DecodeEx(DEC_INPUT_PARAM* input, int encodeType, DecodedPicture* picture, VideoDecodeInfo* info)
{
    CSFAutoMutexLock lock(&m_mutex);
    if (PrepareDecoder(encodeType) < 0 || !info || !input || !picture)
        return -1;
    if (m_nKeyFrameSubType == 18)
        input->mode = 3;
    const int r = m_pDecoder->DecodeEx(input, picture, info);
    if (r < 0)
    {
        LogFailure(r, input, picture);
        // Under subtype 18 a failed decode keeps the decoder; otherwise the next frame starts with
        // a new one.
        if (m_nKeyFrameSubType != 18)
            CloseLocked();
    }
    info->encodeType = m_nEncodeType;
    return r;
}

int CVideoDecode::CloseLocked()
{
    if (!m_pDecoder)
        return -1;
    m_pDecoder->Close();
    m_pDecoder.reset();
    m_nEncodeType = -1;
    m_nKeyFrameSubType = -1;
    return 1;
}

int CVideoDecode::Close()
{
    CSFAutoMutexLock lock(&m_mutex);
    return CloseLocked();
}

int CVideoDecode::SetResolution(int width, int height)
{
    CSFAutoMutexLock lock(&m_mutex);
    if (width <= 0 || height <= 0)
        return -1;
    if (width == m_nWidth && height == m_nHeight)
        return 1;
    m_nWidth = width;
    m_nHeight = height;
    // The answer is CloseLocked's: 1 if a decoder was closed, -1 if none was open. The new size is
    // stored in both cases.
    return CloseLocked();
}

int CVideoDecode::ResolutionCloses(int width, int height)
{
    CSFAutoMutexLock lock(&m_mutex);
    return m_pDecoder && width > 0 && height > 0 && (width != m_nWidth || height != m_nHeight) ? 1 : 0;
}

bool CVideoDecode::ThreadNumAcceptedLocked(int count) const
{
    if (count < 0 || count == m_nThreadNum || m_nDecodeEngine != DECODE_SW)
        return false;
    // Type -1 means that no decoder is open, so the count can be stored for whichever comes next.
    return m_nEncodeType == 2 || m_nEncodeType == 4 || m_nEncodeType == 12 || m_nEncodeType == -1;
}

// Tells, without changing anything, whether SetDecodeThreadNum would close an open decoder; its
// conditions must stay in step with that method.
int CVideoDecode::ThreadNumCloses(int count)
{
    CSFAutoMutexLock lock(&m_mutex);
    return m_pDecoder && m_nKeyFrameSubType != 18 && ThreadNumAcceptedLocked(count) ? 1 : 0;
}

int CVideoDecode::SetDecodeThreadNum(int count)
{
    CSFAutoMutexLock lock(&m_mutex);
    if (!ThreadNumAcceptedLocked(count))
        return -1;
    m_nThreadNum = count;
    if (m_nKeyFrameSubType != 18)
        CloseLocked();
    return 1;
}

// Answers 1 only for a key that differs from the stored one. The copy in m_key is what
// CreateDecoder gives to decoders made later.
int CVideoDecode::SetDecodeKey(int length, const uint8_t* key)
{
    CSFAutoMutexLock lock(&m_mutex);
    if (!key || length <= 0)
        return 0;
    if (m_key.size() == size_t(length) && std::equal(m_key.begin(), m_key.end(), key))
        return 0;
    if (m_pDecoder)
        m_pDecoder->SetKey(key, length);
    m_key.assign(key, key + length);
    return 1;
}

int CVideoDecode::SetDecodeEngine(int engine)
{
    CSFAutoMutexLock lock(&m_mutex);
    if (engine < DECODE_SW || engine > DECODE_MSDK)
        return 0;
    if (engine == DECODE_HW && CHWDecode::TestDXVA2() < 0)
        return 0;
    m_nDecodeEngine = engine;
    return 1;
}

int CVideoDecode::GetLastFrame(DecodedPicture* picture)
{
    CSFAutoMutexLock lock(&m_mutex);
    if (!m_pDecoder)
        return -1;
    return m_pDecoder->GetLastFrame(picture, 1);
}

int CVideoDecode::GetKeyFrameSubType()
{
    CSFAutoMutexLock lock(&m_mutex);
    return m_nKeyFrameSubType;
}

void CVideoDecode::SetKeyFrameSubType(int subType)
{
    CSFAutoMutexLock lock(&m_mutex);
    m_nKeyFrameSubType = subType;
}

int CVideoDecode::SetDecodeStrategy(int strategy)
{
    CSFAutoMutexLock lock(&m_mutex);
    // The strategy is handed over at creation, so it is refused while a decoder is open.
    if (m_pDecoder)
        return 0;
    m_nStrategy = strategy;
    return 1;
}

int CVideoDecode::GetDecodeEngine()
{
    CSFAutoMutexLock lock(&m_mutex);
    return m_nDecodeEngine;
}

int CVideoDecode::GetDecodeThreadNum()
{
    CSFAutoMutexLock lock(&m_mutex);
    return m_nThreadNum;
}

int CVideoDecode::GetCurrentEncodeType()
{
    CSFAutoMutexLock lock(&m_mutex);
    return m_nEncodeType;
}

} // namespace Media
} // namespace Vidrel
