// What the play graph does with one frame: hooks, key check and decryption, decoding, picture
// post-processing and the hand-over to the pacer; and what it does with the pictures and sound
// the pacer hands back.
#include "PlayGraph.h"

#include "Common/PlayCommon.h"
#include "StreamParser/SPAes.h"
#include "StreamParser/Utils.h"
#include "Utils/Md5.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace Vidrel {

namespace {

// Follows the key's digest in the key check of an encrypted frame; whatever encrypts the frames
// must use the same four bytes.
const uint8_t kKeyCheckTag[4] = {'K', 'C', 'H', 'K'};

DecodedPicture noPicture()
{
    DecodedPicture picture;
    std::memset(&picture, 0, sizeof picture);
    picture.index = -1;
    return picture;
}

// DecodeSingle: the picture came while the file source moved to a new position; dropped.
const int kSeekedAway = -100;

bool isNormalSpeed(float speed) { return speed >= 0.999999f && speed <= 1.000001f; }

bool nearZero(float v) { return v >= -0.000001f && v <= 0.000001f; }

bool isKey(uint8_t subtype) { return isKeyFrameSubtype(subtype) != 0; }

// The encrypted part of a body, kept inside it.
void clampToBody(uint32_t bodyLength, uint32_t* offset, uint32_t* length)
{
    if (*offset >= bodyLength)
        *length = 0;
    else if (*length > bodyLength - *offset)
        *length = bodyLength - *offset;
}

// 2^(layers - 1), for the layer counts a stream can name.
uint32_t layerSpan(uint8_t layers) { return layers == 0 ? 0 : layers - 1 >= 31 ? 0x80000000u : 1u << (layers - 1); }

// Whether a key frame starts a closed group, one a new decoder can begin with and lose nothing:
// an H.264 or H.265 IDR unit. Behind the key frame of an open group (an H.265 CRA) come pictures
// shown before it that refer to the group before. Bodies with start codes or with 4-byte lengths.
bool startsClosedGroup(int encodeType, const uint8_t* d, uint32_t n)
{
    const bool h264 = encodeType == 2 || encodeType == 4;
    if (!h264 && encodeType != 12)
        return true;
    if (!d)
        return false;
    const bool annexB = n >= 3 && d[0] == 0 && d[1] == 0 && (d[2] == 1 || (n >= 4 && d[2] == 0 && d[3] == 1));
    uint32_t at = 0;
    while (at < n)
    {
        uint32_t unit = 0;
        if (annexB)
        {
            while (at + 3 <= n && !(d[at] == 0 && d[at + 1] == 0 && d[at + 2] == 1))
                ++at;
            if (at + 3 >= n)
                return false;
            unit = at + 3;
            at = unit;
        }
        else
        {
            if (n - at < 5)
                return false;
            const uint32_t length = uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | d[at + 3];
            unit = at + 4;
            at = length > n - unit ? n : unit + length;
        }
        if (h264)
        {
            const int type = d[unit] & 0x1f;
            if (type >= 1 && type <= 5)
                return type == 5;
        }
        else
        {
            const int type = (d[unit] >> 1) & 0x3f;
            if (type <= 21)
                return type == 19 || type == 20;
        }
    }
    return false;
}

} // namespace

template <typename F>
bool CPlayGraph::DeliverDecoded(F&& hand)
{
    CSFAutoMutexLock lock(&m_deliveryMutex);
    if (SeekedSinceDispatch())
        return false;
    hand();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Entry and dispatch

int CPlayGraph::OnNetFrame(int userValue, SourceFrameInfo* info, uint32_t resets)
{
    if (!info)
        return 0;
    uint32_t seeks;
    {
        // Both under the lock a reset raises the count with: a frame taken before a reset is
        // dropped, one taken after it belongs to the count after it.
        CSFAutoMutexLock lock(&m_deliveryMutex);
        if (resets != m_netSource.GetResetCount())
            return 0;
        seeks = m_nSeekCount.load();
    }
    const uint8_t st = info->streamType;
    if (RecorderKind() == RECORDER_RAW && st != 7 && st != 12 && st != 144 && st != 145)
        m_recorder->InputData(info, nullptr, nullptr);
    PlayFrameRecord record;
    std::memset(&record, 0, sizeof record);
    record.recordTime = makeTime(info->year, info->month, info->day, info->hour, info->minute, info->second);
    record.frameNumber = uint32_t(-1);
    record.msFromStart = uint32_t(-1);
    record.info = *info;
    Dispatch(userValue, &record, 0, seeks);
    return 0;
}

int CPlayGraph::OnFrame(int32_t direction, PlayFrameRecord* record, int32_t flags)
{
    // The count before the source's check: a seek after the check leaves this count behind, so
    // what the frame gives is dropped as seeked away; a seek before it is caught by the check.
    // Taken the other way round, a frame of the old position counted as the new one's first.
    const uint32_t seeks = m_nSeekCount.load();
    if (record && !m_fileSource.SeekedSinceTaken())
        Dispatch(direction, record, flags, seeks);
    return 0;
}

int CPlayGraph::Dispatch(int userValue, PlayFrameRecord* record, int flags, uint32_t seeks)
{
    SourceFrameInfo* info = &record->info;
    if (seeks != m_nDecoderSeekCount)
    {
        // The first frame at a new position: nothing the decoder held before may come out.
        m_nDecoderSeekCount = seeks;
        if (m_videoDecode)
            m_videoDecode->Close();
        m_bSeekLeadIn = m_bSeekTargetPending = false;
    }
    if (!m_callBack.OnWaterMark(info))
        return 0;
    {
        CSFAutoMutexLock lock(&m_recordMutex);
        if (m_pPreRecord)
            m_pPreRecord->InputPrepareFrame(info);
    }
    if (flags == SEEK_FLAG_TARGET)
    {
        m_playMethod.Reset();
        if (m_audioRender)
            m_audioRender->Clean();
        m_playMethod.SetShowCount(1);
    }
    if (!m_callBack.OnDemux(info))
        return 0;
    if (info->frameType == FRAME_TYPE_VIDEO)
    {
        if (isKey(info->frameSubType))
            m_callBack.OnOSDInfo(info);
        m_callBack.SetLastVideoSeq(int32_t(info->frameSeq));
    }
    if (DecryptFrame(info) < 0)
    {
        m_callBack.OnCheckFailed(info->frameSeq);
        return -1;
    }
    if (info->encryptType >= 4)
    {
        if (!m_p3rdDecrypt)
        {
            if (IPlayMediaFactory* f = playMediaFactory())
                m_p3rdDecrypt.reset(f->Create3rdDecrypt());
        }
        uint8_t* body = const_cast<uint8_t*>(info->frameBody);
        if (!m_p3rdDecrypt || !body)
            return -1;
        uint32_t offset = info->encryptOffset;
        uint32_t length = info->encryptLen;
        clampToBody(info->bodyLength, &offset, &length);
        uint32_t bodyLength = info->bodyLength;
        if (m_p3rdDecrypt->Decrypt(info->encryptType, body, &bodyLength, offset, length) <= 0)
            return -1;
        // The hook may shorten the body, never lengthen it past the bytes that are there.
        if (bodyLength > info->bodyLength)
            return -1;
        info->bodyLength = bodyLength;
    }
    switch (info->frameType)
    {
    case FRAME_TYPE_VIDEO:
        DecodeVideo(record, userValue, flags);
        break;
    case FRAME_TYPE_AUDIO:
        DecodeAudio(info, userValue, flags);
        break;
    case FRAME_TYPE_DATA:
        if (info->validity == 0)
            m_callBack.OnPrivateData(info);
        break;
    default:
        break;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Key check and decryption

int CPlayGraph::SetSecurityKey(const uint8_t* key, int length)
{
    if (!key || length <= 0 || length >= 64 || (length & (length - 1)) != 0)
        return 0;
    CSFAutoMutexLock lock(&m_keyMutex);
    Orvex::Utils::CMd5 md5;
    md5.update(key, unsigned(length));
    char digits[33] = {};
    md5.hex(digits);
    for (int i = 0; i < 32; ++i)
        m_keyCheck[i] = (digits[i] >= 'a' && digits[i] <= 'f') ? char(digits[i] - 'a' + 'A') : digits[i];
    m_nKeyCheckLen = 32;
    Orvex::StreamParser::CSPAes* aes = nullptr;
    if (length == 16 || length == 32)
    {
        aes = new (std::nothrow) Orvex::StreamParser::CSPAes;
        if (aes && !aes->SetKey(key, length))
        {
            delete aes;
            aes = nullptr;
        }
    }
    delete m_pAesKey;
    m_pAesKey = aes;
    return aes ? 1 : 0;
}

int CPlayGraph::DecryptFrame(SourceFrameInfo* info)
{
    if (info->encryptType != 1 || info->validity != 0)
        return 0;
    CSFAutoMutexLock lock(&m_keyMutex);
    if (!m_pAesKey)
        return -1;
    if (info->keyCheck != 0)
    {
        uint8_t check[38];
        std::memcpy(check, m_keyCheck, 32);
        std::memcpy(check + 32, kKeyCheckTag, 4);
        std::memcpy(check + 36, info->keySalt, 2);
        if (Orvex::StreamParser::crc32Iso(check, sizeof check) != info->keyCheck)
            return -2;
    }
    uint8_t* body = const_cast<uint8_t*>(info->frameBody);
    uint32_t offset = info->encryptOffset;
    uint32_t length = info->encryptLen;
    // The stream names the region; only whole blocks inside the body are decrypted.
    clampToBody(body ? info->bodyLength : 0, &offset, &length);
    const int whole = int(length / 16 * 16);
    if (whole > 0)
    {
        int out = whole;
        m_pAesKey->Decrypt(body + offset, whole, body + offset, &out);
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Video

int CPlayGraph::KeyFrameOnlyTest(const SourceFrameInfo& info)
{
    if (info.frameType != FRAME_TYPE_VIDEO)
        return 1;
    const int mode = m_nLargePicMode;
    const float speed = m_fSpeed;
    const int rate = m_nFrameRate;
    bool keyOnly = true;
    if (mode == 0)
        keyOnly = false;
    else if (mode == 1)
    {
        if (int64_t(info.width) * info.height >= 921600)
            keyOnly = speed > 2.01f && rate * speed > 60.0f;
        else
            keyOnly = speed > 8.01f && rate * speed > 240.0f;
    }
    if (!keyOnly)
    {
        m_playMethod.SetKeyFrameOnly(0);
        return 1;
    }
    m_playMethod.SetKeyFrameOnly(1);
    const uint8_t s = info.frameSubType;
    if (s == 0 || s == 18 || s == kSubtypeKeyAnchoredP || s == 20)
        return 1;
    if (s == 8)
    {
        const int64_t n = int64_t(rate * speed) / 50 + 1;
        const int64_t seq = int64_t(info.frameSeq);
        return seq % n == 0 || seq - m_nLastFrameSeq > n ? 1 : 0;
    }
    return 0;
}

int CPlayGraph::FrameDuration(const SourceFrameInfo& info)
{
    if (info.frameRate == 0)
        return 0;
    m_nFrameRate = info.frameRate;
    m_fFrameRate = info.exactFrameRate;
    int interval = nearZero(info.exactFrameRate) ? 1000000 / info.frameRate : int(1000000.0 / info.exactFrameRate);
    // A picture the file shows for part of its time only (its edit starts inside it).
    if (info.frameType == FRAME_TYPE_VIDEO && info.playUs > 0 && info.playUs < interval)
        interval = info.playUs;
    const int64_t seq = int64_t(info.frameSeq);
    int64_t factor = 1;
    if (IsSvc(info))
    {
        if (m_nLastFrameSeq != -1)
        {
            const uint32_t span = layerSpan(info.svcAllLevels);
            const int64_t gap = seq - m_nLastFrameSeq;
            if (uint32_t(seq - m_nSvcLastSeq) < span && gap <= span && gap > 0)
                factor = gap;
        }
    }
    else if (m_nStreamMode != STREAM_MODE_REALTIME && m_nLastSubType == 0 && info.frameSubType == 0)
    {
        // Key frames only: each stands for the frames between them.
        const int64_t gap = std::llabs(seq - m_nLastFrameSeq);
        if (gap < 60 && gap < 4 * int64_t(info.frameRate))
            factor = gap;
    }
    m_nLastFrameSeq = int32_t(info.frameSeq);
    m_nLastSubType = info.frameSubType;
    return int(factor * interval);
}

int CPlayGraph::CheckFrame(const SourceFrameInfo& info)
{
    if (info.validity != 0)
    {
        PLAY_LOG(PLAY_LOG_WARN, "CheckFrame Failed. nFrameID:%d, nFrameValid:%d", int(info.frameSeq), int(info.validity));
        return -1;
    }
    if (IsSvc(info))
        return CheckSvcFrame(info);
    const uint8_t s = info.frameSubType;
    if (s == 0 || s == 8)
        return 1;
    if (s == 18 || s == 20)
    {
        m_nSvcKeySeq = int32_t(info.frameSeq);
        return 1;
    }
    if (s == kSubtypeKeyAnchoredP)
        return info.refFrameSeq != 0 && int32_t(info.refFrameSeq) != m_nSvcKeySeq ? -1 : 1;
    if (int64_t(info.frameSeq) == int64_t(m_nLastFrameSeq) + 1)
        return 1;
    // After a gap the frames are dropped until the next key frame.
    PLAY_LOG(PLAY_LOG_WARN, "CheckFrame Failed. nFrameID:%d, nLastFrameSeq:%d", int(info.frameSeq), int(m_nLastFrameSeq));
    return -1;
}

int CPlayGraph::CheckSvcFrame(const SourceFrameInfo& info)
{
    const uint8_t s = info.frameSubType;
    const uint32_t seq = info.frameSeq;
    if (info.frameType == FRAME_TYPE_VIDEO && (s == 0 || s == 18 || s == 20))
        m_nSvcKeySeq = int32_t(seq);
    if (m_nSvcKeySeq == -1)
        return -1;
    const uint8_t layers = info.svcAllLevels;
    const uint32_t span = layerSpan(layers);
    if (info.svcLevelOrder == 0)
    {
        m_nSvcLastSeq = int32_t(seq);
        if (m_nLastFrameSeq == -1 || s != 1)
            return 1;
        if (uint32_t(seq - uint32_t(m_nLastFrameSeq)) > span)
        {
            m_nSvcKeySeq = -1;
            return -1;
        }
        return 1;
    }
    const uint32_t d = seq - uint32_t(m_nSvcLastSeq);
    if (d >= span)
    {
        m_nSvcKeySeq = -1;
        return -1;
    }
    const uint32_t g = seq - uint32_t(m_nLastFrameSeq);
    if (layers == 3)
    {
        if (g >= 2 && d == 3)
        {
            m_nLastFrameSeq = int32_t(seq);
            return -1;
        }
        return 1;
    }
    if (layers == 4)
    {
        if (info.frameType == FRAME_TYPE_VIDEO && s != 0 && int64_t(int32_t(seq)) <= m_nLastFrameSeq)
            return -1;
        if (g < 2)
            return 1;
        if (d == 3 || d == 7)
        {
            m_nLastFrameSeq = int32_t(seq);
            return -1;
        }
        if (d < 5)
            return 1;
        if (uint32_t(m_nLastFrameSeq - m_nSvcLastSeq) == 4)
            return 1;
        m_nLastFrameSeq = m_nSvcLastSeq + 7;
        return -1;
    }
    return 1;
}

void CPlayGraph::FillDecodeInput(DEC_INPUT_PARAM* input, RefFrameEntry* ref, const SourceFrameInfo& info,
                                 const uint8_t* data, uint32_t length)
{
    input->refFrame = ref;
    input->data = data;
    input->length = int32_t(length);
    input->mode = 1;
    input->reserved = 1;
    input->speedFlag = isNormalSpeed(m_fSpeed) ? kDecodeNormalSpeed : 0;
    input->subType = info.frameSubType;
}

VideoDecodeInfo* CPlayGraph::PrepareDecodeInfo(const SourceFrameInfo& info)
{
    VideoDecodeInfo* side = m_decodeInfo.get();
    if (side)
    {
        std::memset(side, 0, sizeof *side);
        side->codecSetup = info.codecSetup;
        side->frameByte = info.bFrameCount;
    }
    return side;
}

void CPlayGraph::QueueWithoutPicture(int userValue, PlayFrameRecord* record)
{
    // Also a frame whose buffer a seek's reset refused: it is dropped there as of the old position.
    QueueVideo(nullptr, userValue, record, 0);
}

int CPlayGraph::QueueVideo(DecodedPicture* picture, int userValue, PlayFrameRecord* record, int duration)
{
    return m_playMethod.InputVideoFrame(picture, userValue, record, duration, 0, &m_nSeekCount, m_nDecoderSeekCount);
}

void CPlayGraph::RecordPicture(const SourceFrameInfo& info, DecodedPicture* picture)
{
    // A sized recording re-encodes what the port plays; the picture still goes on to be shown,
    // so the port keeps its pace and its frame order.
    if (picture && picture->widths[0] > 0 && picture->heights[0] > 0 && RecorderKind() == RECORDER_PICTURES)
        m_recorder->InputData(&info, picture, nullptr);
}

int CPlayGraph::DecodeVideo(PlayFrameRecord* source, int userValue, int flags)
{
    PLAY_TRACE(trace, "CPlayGraph::DecodeVideo");
    trace.print("nFrameID:%d", int(source->info.frameSeq));
    PlayFrameRecord record = *source;
    const SourceFrameInfo& info = record.info;
    const int kind = RecorderKind();
    if (kind == RECORDER_AVI || kind == RECORDER_ASF)
    {
        // Converting: the compressed frame is what is written.
        m_recorder->InputData(&info, nullptr, nullptr);
        return 1;
    }
    if (m_nStreamMode != STREAM_MODE_REALTIME && !KeyFrameOnlyTest(info) && flags == 0)
        return -1;
    if (CheckFrame(info) < 0)
    {
        QueueWithoutPicture(userValue, &record);
        return -1;
    }
    const uint8_t s = info.frameSubType;
    if (isKey(s))
        m_callBack.OnFishEyeInfo(&info);
    if (IsSvc(info) && s == 0 && userValue == 1 && m_videoDecode)
        m_videoDecode->Close();
    const bool keyFrame = s == 0 || s == 18 || s == 20;
    const int keyKind = s == 0 ? 0 : 18;
    const bool tiled = info.mSlice != 0 && info.nSlice != 0 && info.mSlice <= 1 && info.nSlice <= 8;
    if (keyFrame && !tiled)
        m_parameterSets.OnKeyFrame(info.encodeType, &record.info.frameBody, &record.info.bodyLength);
    int threads = -1; // -1: left as it is
    bool closedGroup = true;
    if (m_videoDecode)
    {
        // A new key-frame kind, a new thread count or a new picture size needs a new decoder.
        bool renew = false;
        if (keyFrame)
        {
            const int known = m_videoDecode->GetKeyFrameSubType();
            if (info.deinterlace != 2)
                threads = 1;
            else if (m_nStreamMode != STREAM_MODE_REALTIME && m_nLargePicMode == 0)
                threads = m_fSpeed > 4.0f ? limitToProcessorCount(8) : 0;
            // A new thread count is taken only where the group before can end whole, else it
            // waits for such a key frame.
            const bool remake = threads >= 0 && m_videoDecode->ThreadNumCloses(threads);
            closedGroup = !remake || startsClosedGroup(info.encodeType, info.frameBody, info.bodyLength);
            renew = (known != -1 && known != keyKind) || (remake && closedGroup);
        }
        if (!tiled && m_videoDecode->ResolutionCloses(info.width, info.height))
            renew = true;
        if (renew)
        {
            // The pictures the old decoder still holds are the end of the group before, each at
            // its own size, owed to the callbacks and the display before the buffers change size.
            PlayFrameRecord held = record;
            DrainDecoder(userValue, &held);
            m_videoDecode->Close();
        }
        if (keyFrame)
        {
            m_videoDecode->SetKeyFrameSubType(keyKind);
            if (threads >= 0 && closedGroup)
                m_videoDecode->SetDecodeThreadNum(threads);
        }
    }
    if (info.encodeType == 11)
    {
        m_playMethod.SetFrameSize(int(info.width) * 2, int(info.height) * 2);
        if (s == 0 && m_videoDecode)
        {
            const int length = info.extDataLen < sizeof info.extData ? info.extDataLen : int(sizeof info.extData);
            m_videoDecode->SetDecodeKey(length, info.extData);
        }
    }
    else
        m_playMethod.SetFrameSize(info.width, info.height);
    if (tiled)
    {
        // Tiled frames are decoded by the tile workers, whose picture comes back joined.
        RefFrameEntry* ref = m_playMethod.GetRefFrame(nullptr);
        if (ref && !m_pMultiDecode)
        {
            if (IPlayMediaFactory* f = playMediaFactory())
                m_pMultiDecode.reset(f->CreateTileDecodePool(this, m_nPort));
        }
        if (!ref || !m_pMultiDecode)
        {
            QueueWithoutPicture(userValue, &record);
            return -1;
        }
        m_pMultiDecode->Decode(userValue, &record, ref);
        return 1;
    }
    if (m_videoDecode)
        m_videoDecode->SetResolution(info.width, info.height);
    DecodedPicture picture = noPicture();
    const uint32_t decodedSeq = info.frameSeq;
    const uint8_t decodedSubType = info.frameSubType;
    NoteSeekFlag(flags, record);
    const int result = info.encodeType == 11 ? DecodeTwoPictures(&record, &picture) : DecodeSingle(&record, &picture);
    // A decoder that hands out an earlier frame's picture has still taken this frame: the next
    // frame follows this one, not the picture's.
    const auto keepDecodeOrder = [&] {
        if (record.info.frameSeq != decodedSeq)
        {
            m_nLastFrameSeq = int32_t(decodedSeq);
            m_nLastSubType = decodedSubType;
        }
    };
    if (result == kSeekedAway)
        return 0;
    // Whatever comes out while the frames before a target are fed lies before it.
    if (flags == SEEK_FLAG_BEFORE_TARGET || (result > 0 && HiddenBySeek(record)))
    {
        FrameDuration(record.info);
        keepDecodeOrder();
        return 0;
    }
    if (result > 0)
    {
        // Outside the file's edit: decoded for the pictures that refer to it, never shown.
        if (record.info.decodeOnly)
        {
            FrameDuration(record.info);
            keepDecodeOrder();
            return 1;
        }
        RecordPicture(record.info, &picture);
        // Decoded as a reference only.
        if (record.info.frameSubType == 20)
            return 1;
        const int duration = FrameDuration(record.info);
        keepDecodeOrder();
        QueueVideo(&picture, userValue, &record, duration);
        return 1;
    }
    keepDecodeOrder();
    PLAY_LOG(PLAY_LOG_ERROR, "video decode failed. ret:%d, FrameID:%d", result, int(record.info.frameSeq));
    QueueWithoutPicture(userValue, &record);
    return -1;
}

void CPlayGraph::NoteSeekFlag(int flags, const PlayFrameRecord& fed)
{
    if (flags == SEEK_FLAG_BEFORE_TARGET)
        m_bSeekLeadIn = true;
    else if (flags == SEEK_FLAG_TARGET)
    {
        // Only a target behind its key frame has pictures before it to keep back.
        m_bSeekTargetPending = m_bSeekLeadIn;
        m_bSeekLeadIn = false;
        m_nSeekTargetOffset = fed.fileOffset;
        m_nSeekTargetSeq = fed.info.frameSeq;
        m_nSeekTargetTime = fed.info.timeStamp;
        m_nFramesAfterTarget = 0;
    }
    else if (m_bSeekTargetPending && ++m_nFramesAfterTarget > kRefFrames)
        m_bSeekTargetPending = false; // the decoder cannot hold it that long: it never came
}

bool CPlayGraph::HiddenBySeek(const PlayFrameRecord& picture)
{
    if (!m_bSeekTargetPending)
        return false;
    // The target's own picture, or one shown after it: the target itself may never come out
    // (a leading picture that refers to the group before the key frame).
    const bool target = picture.fileOffset == m_nSeekTargetOffset && picture.info.frameSeq == m_nSeekTargetSeq;
    if (target || int32_t(picture.info.timeStamp - m_nSeekTargetTime) > 0)
    {
        m_bSeekTargetPending = false;
        return false;
    }
    return true;
}

RefFrameEntry* CPlayGraph::TakeDecodeBuffer(const uint8_t* avoid)
{
    RefFrameEntry* ref = m_playMethod.GetRefFrame(avoid);
    if (!ref)
        PLAY_LOG(PLAY_LOG_ERROR, "Get refframe fail");
    return ref;
}

int CPlayGraph::DecodeSingle(PlayFrameRecord* record, DecodedPicture* picture)
{
    RefFrameEntry* ref = TakeDecodeBuffer(nullptr);
    if (!ref)
        return -1;
    const SourceFrameInfo& info = record->info;
    DEC_INPUT_PARAM input;
    FillDecodeInput(&input, ref, info, info.frameBody, info.bodyLength);
    m_frameRecords[ref->index] = *record;
    VideoDecodeInfo* side = PrepareDecodeInfo(info);
    if (!m_videoDecode || !side)
        return -1;
    const int result = m_videoDecode->DecodeEx(&input, info.encodeType, picture, side);
    if (result <= 0)
        return result;
    if (SeekedSinceDispatch())
        return kSeekedAway;
    if (!picture->isUseful)
    {
        PLAY_LOG(PLAY_LOG_INFO, "decode video nIsUseful==0, seq:%d", int(info.frameSeq));
        FrameDuration(info);
        SetupAlgorithms(info, *picture);
        return 0;
    }
    // A decoder that reorders hands out an earlier frame's picture: its record goes with it, and
    // that frame was taken whole; what this decode left of this frame's body is not its own.
    int consumed = result;
    if (picture->index != ref->index && picture->index >= 0 && picture->index < kRefFrames)
    {
        *record = m_frameRecords[picture->index];
        consumed = int(record->info.bodyLength);
    }
    if (PostProcess(record, picture, consumed) < 0)
    {
        FrameDuration(record->info);
        PLAY_LOG(PLAY_LOG_ERROR, "process yuv failed. FrameID:%d", int(record->info.frameSeq));
        return -2;
    }
    const bool delivered = DeliverDecoded([&] {
        if (picture->widths[0] > 0 && picture->heights[0] > 0)
            m_callBack.OnDecodedVideo(&record->info, picture, 0);
        if (side->sideDataFlag)
            m_callBack.OnDecodeInfo(side);
    });
    return delivered ? result : kSeekedAway;
}

int CPlayGraph::DecodeTwoPictures(PlayFrameRecord* record, DecodedPicture* chosen)
{
    RefFrameEntry* ref = TakeDecodeBuffer(nullptr);
    if (!ref)
        return -1;
    const SourceFrameInfo& info = record->info;
    if (!m_videoDecode || !m_decodeInfo)
        return -1;
    const int choose = m_nChooseFrame;
    int chosenResult = -1;
    int last = 0;
    int index = 0;
    uint32_t consumed = 0;
    for (index = 0;; ++index)
    {
        DEC_INPUT_PARAM input;
        FillDecodeInput(&input, ref, info, info.frameBody ? info.frameBody + consumed : nullptr, info.bodyLength - consumed);
        m_frameRecords[ref->index] = *record;
        DecodedPicture picture = noPicture();
        last = m_videoDecode->DecodeEx(&input, info.encodeType, &picture, PrepareDecodeInfo(info));
        if (last <= 0)
            break;
        consumed += uint32_t(last) < info.bodyLength - consumed ? uint32_t(last) : info.bodyLength - consumed;
        if (!DeliverDecoded([&] { m_callBack.OnDecodedVideo(&info, &picture, index); }))
            return kSeekedAway;
        if (index == choose)
        {
            *chosen = picture;
            chosenResult = last;
        }
        if (index == 1 || consumed >= info.bodyLength)
            break;
        ref = TakeDecodeBuffer(picture.planes[0]);
        if (!ref)
            return -1;
    }
    if (last != 0)
        m_callBack.OnMultiFrame(index);
    return chosenResult;
}

bool CPlayGraph::TakeOutputBuffer(const DecodedPicture& input, DecodedPicture* output)
{
    RefFrameEntry* ref = m_playMethod.GetRefFrame(input.planes[0]);
    if (!ref)
        return false;
    *output = input;
    for (int p = 0; p < 3; ++p)
    {
        output->planes[p] = ref->planes[p];
        output->strides[p] = ref->widths[p];
    }
    output->index = ref->index;
    output->isUseful = 1;
    return true;
}

int CPlayGraph::PostProcess(PlayFrameRecord* record, DecodedPicture* picture, int consumed)
{
    const SourceFrameInfo& info = record->info;
    SetupAlgorithms(info, *picture);
    CPostProcess* pp = m_postProcess.get();
    // A field is half as tall as its frame. Measured against the frame's own height: the pool's
    // buffers have rows to spare, which would make every short progressive picture a field.
    const bool halfHeight = info.height > 0 && uint32_t(picture->heights[0]) * 2 <= info.height;
    if (halfHeight && uint32_t(consumed) < info.bodyLength && info.encodeType != 11 && m_videoDecode)
    {
        // The frame's second field follows the first in the body.
        RefFrameEntry* ref = m_playMethod.GetRefFrame(picture->planes[0]);
        if (!ref)
            return -1;
        DEC_INPUT_PARAM input;
        FillDecodeInput(&input, ref, info, info.frameBody + consumed, info.bodyLength - uint32_t(consumed));
        DecodedPicture second = noPicture();
        if (m_videoDecode->Decode(info.encodeType, &input, &second) > 0 && second.isUseful)
        {
            if (info.deinterlace == 0)
            {
                // Both fields are inputs: neither buffer may become the output.
                CRefFramePool* pool = m_playMethod.GetRefFramePool();
                {
                    CSFAutoMutexLock lock(m_playMethod.GetLock());
                    pool->SetInUse(second.index, 1);
                }
                DecodedPicture frame;
                const bool taken = pp && TakeOutputBuffer(*picture, &frame);
                {
                    CSFAutoMutexLock lock(m_playMethod.GetLock());
                    pool->SetInUse(second.index, 0);
                }
                if (!taken || pp->ppInterpolateFields(picture, &second, &frame) < 0)
                    return -1;
                *picture = frame;
            }
            else
                *picture = second;
        }
    }
    else if (info.deinterlace == 0)
    {
        // Both fields in one picture, one above the other.
        DecodedPicture top = *picture;
        DecodedPicture bottom = *picture;
        for (int p = 0; p < 3; ++p)
        {
            top.heights[p] = picture->heights[p] / 2;
            bottom.heights[p] = top.heights[p];
            bottom.planes[p] = picture->planes[p] ? picture->planes[p] + int64_t(picture->strides[p]) * top.heights[p] : nullptr;
        }
        DecodedPicture frame;
        if (!pp || !TakeOutputBuffer(*picture, &frame) || pp->ppInterpolateFields(&top, &bottom, &frame) < 0)
            return -2;
        *picture = frame;
    }
    const int angle = m_nRotateAngle == -1 ? int(info.rotationAngle) : int(m_nRotateAngle);
    if (angle != 0)
    {
        DecodedPicture rotated;
        if (!pp || !TakeOutputBuffer(*picture, &rotated) || pp->ppRotate(picture, &rotated, angle) < 0)
            return -3;
        *picture = rotated;
    }
    if (m_nPicQuality)
    {
        DecodedPicture stretched;
        if (!pp || !TakeOutputBuffer(*picture, &stretched) || pp->ppStretchLuma(picture, &stretched) < 0)
            return -4;
        *picture = stretched;
    }
    const int b = m_nBrightness, c = m_nContrast, s = m_nSaturation, h = m_nHue;
    if (b != 0 || c != 128 || s != 64 || h != 0)
    {
        DecodedPicture adjusted;
        if (!pp || !TakeOutputBuffer(*picture, &adjusted) || pp->ppAdjustColour(picture, &adjusted, b, c, s, h) < 0)
            return -5;
        *picture = adjusted;
    }
    return 1;
}

void CPlayGraph::SetupAlgorithms(const SourceFrameInfo& info, const DecodedPicture& picture)
{
    CVideoAlgorithmProc* algorithms = m_videoAlgorithm.get();
    if (!algorithms || info.frameType != FRAME_TYPE_VIDEO || !isKey(info.frameSubType))
        return;
    const int w = picture.widths[0];
    const int h = picture.heights[0];
    const int stride = picture.strides[0];
    if (w != m_nPicWidth || h != m_nPicHeight)
    {
        // Pictures of the old size must not reach algorithms set up for the new one.
        if (algorithms->IsStart(ALGORITHM_DEHAZE) || algorithms->IsStart(ALGORITHM_IVSE) ||
            algorithms->IsStart(ALGORITHM_FISHEYE) || algorithms->IsStart(ALGORITHM_STABLE))
            m_playMethod.Reset();
        algorithms->OnSizeChange(w, h, stride);
        if (m_pSecondAlgorithm)
            m_pSecondAlgorithm->OnSizeChange(w, h, stride);
        m_nPicWidth = w;
        m_nPicHeight = h;
        m_nPicStride = stride;
    }
    else if (stride != m_nPicStride)
    {
        m_nPicStride = stride;
        if (algorithms->IsStart(ALGORITHM_IVSE))
        {
            algorithms->Stop(ALGORITHM_IVSE);
            algorithms->Start(ALGORITHM_IVSE, w, h, stride);
        }
    }
    if (info.fogValid)
    {
        const int mode = info.fogThMode;
        if (mode == 0 || (mode == 1 && !m_bDeHazeStopped))
        {
            if (!algorithms->IsStart(ALGORITHM_DEHAZE))
                algorithms->Start(ALGORITHM_DEHAZE, w, h, 0);
        }
        else if (mode == 2)
            algorithms->Stop(ALGORITHM_DEHAZE);
        algorithms->SetDehazeParams(info.fogThMode, info.fogThIntension, info.fogAirLightMode, info.fogAirLightIntension);
    }
}

int CPlayGraph::OnFlush(int32_t direction, PlayFrameRecord* record)
{
    PlayFrameRecord end;
    std::memset(&end, 0, sizeof end);
    if (!record)
        record = &end;
    // Pictures the decoder held back are shown before the end. The drain fills in each held
    // picture's own record, so it gets a copy: the end keeps the file's end, where the port
    // stands once everything has been shown.
    PlayFrameRecord held = *record;
    DrainDecoder(direction, &held);
    m_playMethod.InputVideoFrame(nullptr, direction, record, 0, 1);
    return 1;
}

int CPlayGraph::OnNetIdle(int userValue)
{
    PlayFrameRecord record;
    std::memset(&record, 0, sizeof record);
    DrainDecoder(userValue, &record);
    return 1;
}

void CPlayGraph::OnNetReset()
{
    // As after a seek: the decoder starts afresh with the next frame. Taken after a picture on
    // its way to the decode callbacks has been delivered.
    CSFAutoMutexLock lock(&m_deliveryMutex);
    m_nSeekCount.fetch_add(1);
}

void CPlayGraph::DrainStream()
{
    // The frame thread takes no further frame; pictures still waiting to be shown are let go, so
    // that a frame thread waiting for a picture buffer (a paused port) finishes its frame; then
    // it ends and the decoder gives up what it holds.
    m_netSource.HoldDelivery();
    m_playMethod.Reset();
    m_netSource.Close();
    OnNetIdle(m_netSource.GetDirection());
}

void CPlayGraph::DrainDecoder(int direction, PlayFrameRecord* record)
{
    for (int i = 0; m_videoDecode && i < 2 * kRefFrames; ++i)
    {
        DecodedPicture picture = noPicture();
        if (m_videoDecode->GetLastFrame(&picture) <= 0 || SeekedSinceDispatch())
            break;
        if (picture.index >= 0 && picture.index < kRefFrames)
            *record = m_frameRecords[picture.index];
        // Held-back pictures are turned, deinterlaced and adjusted like every other; their
        // frames were decoded whole.
        if (picture.widths[0] > 0 && picture.heights[0] > 0 &&
            PostProcess(record, &picture, int(record->info.bodyLength)) < 0)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "process yuv failed. FrameID:%d", int(record->info.frameSeq));
            continue;
        }
        // The decode callback is owed these pictures as much as the display is.
        if (!DeliverDecoded([&] {
                if (picture.widths[0] > 0 && picture.heights[0] > 0)
                    m_callBack.OnDecodedVideo(&record->info, &picture, 0);
            }))
            break;
        if (record->info.decodeOnly)
            continue;
        if (HiddenBySeek(*record))
        {
            FrameDuration(record->info);
            continue;
        }
        RecordPicture(record->info, &picture);
        const int duration = FrameDuration(record->info);
        QueueVideo(&picture, direction, record, duration);
    }
}

int CPlayGraph::OnVideoDecoded(int userValue, PlayFrameRecord* frame, DecodedPicture* picture)
{
    if (!frame)
        return 0;
    if (frame->info.decodeOnly)
        return 1;
    RecordPicture(frame->info, picture);
    const int duration = FrameDuration(frame->info);
    m_playMethod.InputVideoFrame(picture, userValue, frame, duration, 0);
    m_callBack.OnDecodedVideo(&frame->info, picture, 1);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Audio

int CPlayGraph::DecodeAudio(SourceFrameInfo* info, int userValue, int flags)
{
    PLAY_TRACE(trace, "CPlayGraph::DecodeAudio");
    trace.print("nFrameID:%d", int(info->frameSeq));
    if (info->validity != 0)
    {
        PLAY_LOG(PLAY_LOG_WARN, "DecodeAudio failed. Error nFrameValid:%d", int(info->validity));
        return -1;
    }
    if (info->samplesPerSec == 0 || info->channels == 0 || info->bitsPerSample == 0)
    {
        PLAY_LOG(PLAY_LOG_WARN, "DecodeAudio failed. encode param is invalid.");
        return -1;
    }
    m_nAudioChannels = info->maTotalChannels;
    DecodedAudio audio;
    std::memset(&audio, 0, sizeof audio);
    if (!m_audioDecode || m_audioDecode->Decode(info, &audio) < 0)
        return -1;
    // The sound outside the file's edit (an encoder's priming, the padding of the last frame)
    // is decoded, not heard.
    if ((info->skipUs || info->playUs) && !TrimDecodedAudio(*info, &audio))
        return 1;
    const int kind = RecorderKind();
    if (kind == RECORDER_AVI || kind == RECORDER_ASF)
        m_recorder->InputData(info, nullptr, &audio);
    else if (flags != SEEK_FLAG_BEFORE_TARGET)
        m_playMethod.InputAudioFrame(info, &audio, userValue);
    m_callBack.OnDecodedAudio(info, &audio);
    return 1;
}

bool CPlayGraph::TrimDecodedAudio(const SourceFrameInfo& info, DecodedAudio* audio)
{
    const int64_t frameBytes = int64_t(audio->channels) * (audio->bitsPerSample / 8);
    if (frameBytes <= 0 || audio->sampleRate <= 0 || !audio->data)
        return audio->length > 0;
    const int64_t frames = audio->length / frameBytes;
    const auto samples = [&](int32_t us) { return (int64_t(us) * audio->sampleRate + 500000) / 1000000; };
    const int64_t skip = std::min<int64_t>(samples(info.skipUs), frames);
    int64_t keep = frames - skip;
    if (info.playUs > 0)
        keep = std::min<int64_t>(keep, samples(info.playUs));
    audio->data += skip * frameBytes;
    audio->length = int32_t(keep * frameBytes);
    return audio->length > 0;
}

// ---------------------------------------------------------------------------------------------
// Showing and sounding

DecodedPicture* CPlayGraph::RunAlgorithms(CVideoAlgorithmProc* holder, DecodedPicture* picture, DecodedPicture work[2],
                                          bool regionZero)
{
    if (!holder)
        return picture;
    DecodedPicture* input = picture;
    int next = 0;
    for (int slot = 0; slot < ALGORITHM_SLOTS; ++slot)
    {
        if (!holder->IsStart(slot))
            continue;
        DecodedPicture* output = &work[next];
        *output = *input;
        if (holder->GetFreeBuffer(output) != 0)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "Process VideoAlgorithm failed, GetFreeBuffer failed.");
            break;
        }
        if (holder->Process(slot, input, output) != 0)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "Process VideoAlgorithm failed. type:%d", slot);
            continue;
        }
        input = output;
        next ^= 1;
        if (regionZero && slot == ALGORITHM_FISHEYE &&
            (output->widths[0] != m_nFisheyeOutWidth || output->heights[0] != m_nFisheyeOutHeight))
        {
            m_nFisheyeOutWidth = output->widths[0];
            m_nFisheyeOutHeight = output->heights[0];
            m_callBack.OnOutputSizeChange(m_nFisheyeOutWidth, m_nFisheyeOutHeight);
        }
    }
    return input;
}

int CPlayGraph::OnPlayVideo(DecodedPicture* picture, SourceFrameInfo* info, int throwFlag)
{
    PLAY_TRACE(trace, "CPlayGraph::OnPlayVideo");
    trace.print("bThrow:%d, nFrameID:%d", throwFlag, info ? int(info->frameSeq) : -1);
    m_callBack.CheckPictureSize(info);
    if (!throwFlag && picture)
    {
        DecodedPicture work[2];
        DecodedPicture* shown = RunAlgorithms(m_videoAlgorithm.get(), picture, work, true);
        if (m_videoRender)
            m_videoRender->Render(shown, DISPLAY_REGION_MAIN);
        DecodedPicture secondWork[2];
        DecodedPicture* second = nullptr;
        if (m_pSecondAlgorithm)
        {
            second = RunAlgorithms(m_pSecondAlgorithm.get(), picture, secondWork, false);
            if (m_videoRender)
                m_videoRender->Render(second, DISPLAY_REGION_SECOND);
        }
        m_callBack.OnDisplayVideo(info, shown, second, BufferingDelay());
    }
    AdaptRealtimeSpeed();
    return 1;
}

int CPlayGraph::OnRefreshVideo(DecodedPicture* picture, SourceFrameInfo* info, int noCallback)
{
    if (!picture)
        return 0;
    // A renderer that shows its last picture again by itself needs nothing drawn.
    const int selfRedrawn = m_videoRender ? m_videoRender->Refresh() : 0;
    DecodedPicture work[2];
    DecodedPicture* shown = RunAlgorithms(m_videoAlgorithm.get(), picture, work, true);
    DecodedPicture secondWork[2];
    DecodedPicture* second = m_pSecondAlgorithm ? RunAlgorithms(m_pSecondAlgorithm.get(), picture, secondWork, false) : nullptr;
    if (selfRedrawn <= 0 && m_videoRender)
    {
        m_videoRender->Render(shown, DISPLAY_REGION_MAIN);
        if (second)
            m_videoRender->Render(second, DISPLAY_REGION_SECOND);
    }
    if (!noCallback)
        m_callBack.OnDisplayVideo(info, shown, second, BufferingDelay());
    return 1;
}

int CPlayGraph::OnPlayAudio(DecodedAudio* audio, SourceFrameInfo* info, int dropFlag)
{
    const bool realtime = m_nStreamMode == STREAM_MODE_REALTIME;
    if (!dropFlag && audio && m_audioRender && (isNormalSpeed(m_fSpeed) || realtime))
    {
        // A live stream with pictures keeps the output's latency short.
        if (realtime && m_nFrameRate >= 10)
            audio->catchUp = 1;
        m_audioRender->OpenChannel(audio);
    }
    m_callBack.OnDisplayAudio(info, audio);
    return 1;
}

} // namespace Vidrel
