#include "CallBackManager.h"

#include "Common/PlayCommon.h"

namespace Vidrel {

CCallBackManager::CCallBackManager(int port)
    : m_port(port), m_lastVideoSeq(-1), m_overlay(nullptr), m_lastKeyWidth(-1), m_lastKeyHeight(-1)
{
}

CCallBackManager::~CCallBackManager() {}

int CCallBackManager::OnWaterMark(const SourceFrameInfo*) { return 1; }

int CCallBackManager::OnDemux(const SourceFrameInfo*) { return 1; }

void CCallBackManager::OnOSDInfo(const SourceFrameInfo*) {}

void CCallBackManager::OnCheckFailed(uint32_t) {}

void CCallBackManager::OnPrivateData(const SourceFrameInfo*) {}

void CCallBackManager::OnFishEyeInfo(const SourceFrameInfo*) {}

int CCallBackManager::OnDecodedVideo(const SourceFrameInfo* info, const DecodedPicture* picture, int)
{
    return info && picture && info->frameType == FRAME_TYPE_VIDEO ? 1 : 0;
}

void CCallBackManager::OnDecodedAudio(const SourceFrameInfo*, const DecodedAudio*) {}

void CCallBackManager::OnDecodeInfo(const VideoDecodeInfo*) {}

int CCallBackManager::OnDisplayVideo(const SourceFrameInfo* info, const DecodedPicture* picture, const DecodedPicture*,
                                     int32_t)
{
    if (!info || !picture || picture->widths[0] <= 0 || picture->heights[0] <= 0 || info->frameType != FRAME_TYPE_VIDEO)
        return 0;
    return 1;
}

void CCallBackManager::OnDisplayAudio(const SourceFrameInfo*, const DecodedAudio*) {}

int CCallBackManager::CheckPictureSize(const SourceFrameInfo* info)
{
    if (!info || info->frameType != FRAME_TYPE_VIDEO || !isKeyFrameSubtype(info->frameSubType))
        return 0;
    if (info->width == 0 || info->height == 0)
        return 0;
    if (info->width != m_lastKeyWidth || info->height != m_lastKeyHeight)
    {
        m_lastKeyWidth = info->width;
        m_lastKeyHeight = info->height;
    }
    return 1;
}

void CCallBackManager::OnOutputSizeChange(int, int) {}

void CCallBackManager::OnMultiFrame(int) {}

int CCallBackManager::NotifyPlayEnd() { return 1; }

int CCallBackManager::OnPercent(int) { return 1; }

void CCallBackManager::OnFileRef(int) {}

void CCallBackManager::OnIndexProgress(float) {}

void CCallBackManager::OnFileTimeDone(uint32_t, uint32_t) {}

int CCallBackManager::OnConvertEvent(int, int*, char*) { return 1; }

int CCallBackManager::OnRecordWriteFailed() { return 1; }

int CCallBackManager::OnDraw(PlayWindowHandle, void*, int) { return 0; }

} // namespace Vidrel
