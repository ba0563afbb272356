// The play graph's display settings, snapshots of the last shown picture and picture algorithms.
// All run on the caller's thread under the port lock.
#include "Common/PictureFiles.h"
#include "PlayGraph.h"
#include "PlayMethod/PlayClock.h"
#include "overlay/IvsOverlay.h"

#include <cstring>
#include <new>
#include <vector>

namespace Vidrel {

namespace {

// Fisheye output limits for a caller that gives none; the second region uses them in every case.
const int32_t kFisheyeMaxWidth = 1280;
const int32_t kFisheyeMaxHeight = 1024;

// The last shown picture, packed.
struct LastPicture
{
    // Owns the pixels that picture points into. The two stay together in one object so that
    // picture cannot outlive its buffer; keep the LastPicture alive until the image has been
    // written or converted.
    CYuvConvert yuv;
    PlanarPicture picture{};

    // Gives false when the play method has no last picture to hand over, and picture then stays
    // empty. Callers must check this before they use picture.
    bool take(CPlayMethod& method)
    {
        if (!method.GetLastPicture(&yuv))
            return false;
        picture = PlanarPicture{yuv.GetBuffer(), yuv.GetSize(), yuv.GetWidth(), yuv.GetHeight()};
        return true;
    }
};

// Copies a finished image to the caller's buffer, all or nothing: an image larger than size leaves
// both buffer and *written untouched. An image of exactly size bytes still fits.
int copyOut(const std::vector<uint8_t>& image, uint8_t* buffer, uint32_t size, uint32_t* written)
{
    if (!buffer || !written || image.size() > size)
        return 0;
    std::memcpy(buffer, image.data(), image.size());
    *written = uint32_t(image.size());
    return 1;
}

// The renderer and the algorithms report success as 0, the play graph as 1. Calls that already
// report 1 for success, such as SetDecodeEngine, must not go through here.
int ok(int result) { return result == 0 ? 1 : 0; }

} // namespace

// ---------------------------------------------------------------------------------------------
// Display

int CPlayGraph::SetDisplayRegion(int region, const PlayRect* source, PlayWindowHandle window, int enable)
{
    if (!m_videoRender)
        return 0;
    // Opening needs the window and the source rectangle; closing goes by the region number alone
    // and ignores both.
    if (enable)
        return ok(m_videoRender->SetRegion(window, region, source));
    return ok(m_videoRender->CloseRegion(region));
}

// Worked example: 64 for all four values stores brightness 64 * 4 - 256 = 0, contrast 128,
// saturation 64 and hue 64 * 45 / 16 - 180 = 0. GetColor must stay the inverse of these formulas.
int CPlayGraph::SetColor(int brightness, int contrast, int saturation, int hue)
{
    // Stored on the scales the colour adjustment works in.
    SetColour(brightness * 4 - 256, contrast * 2, saturation, hue * 45 / 16 - 180);
    return 1;
}

// Undoes the scaling of SetColor: stored brightness 0 gives 256 / 4 = 64, and stored hue 0 gives
// 180 * 16 / 45 = 64. All four pointers are required, and none is written if one is null.
int CPlayGraph::GetColor(int* brightness, int* contrast, int* saturation, int* hue)
{
    if (!brightness || !contrast || !saturation || !hue)
        return 0;
    *brightness = (m_nBrightness + 256) / 4;
    *contrast = m_nContrast / 2;
    *saturation = m_nSaturation;
    *hue = (m_nHue + 180) * 16 / 45;
    return 1;
}

// A 0 for either argument leaves that part as it is. Engine 3 needs render type 5 in the same call
// and the reverse, so (3, 0) and (0, 5) are refused before anything changes.
int CPlayGraph::SetEngine(int engine, int renderType)
{
    // The fast hardware engine and its renderer only come together.
    if ((engine == 3) != (renderType == 5))
        return 0;
    // SetDecodeEngine reports success as 1, so its result is compared directly. A change of engine
    // needs a decoder, while engine 0 passes without one.
    if (engine != 0 && (!m_videoDecode || m_videoDecode->SetDecodeEngine(engine) != 1))
        return 0;
    if (renderType != 0 && SetRenderMode(renderType) == 0)
        return 0;
    return 1;
}

int CPlayGraph::VerticalSyncEnable(int enable) { return m_videoRender ? ok(m_videoRender->SetVerticalSync(enable)) : 0; }

int CPlayGraph::OutsideRender(int region, int x, int y, int width, int height)
{
    // The unsigned casts turn a negative region into a very large number, so one comparison covers
    // both ends of the range. A wrong region is logged and skipped, and the result is 1 on every
    // path.
    if (unsigned(region) >= unsigned(DISPLAY_REGIONS))
    {
        PLAY_LOG(PLAY_LOG_ERROR, "nRegionNum Wrong!");
        return 1;
    }
    if (m_videoRender)
        m_videoRender->OutsideRender(region, x, y, width, height);
    return 1;
}

int CPlayGraph::RefreshPlay()
{
    // The renderer is optional here: the result is that of the play method alone.
    if (m_videoRender)
        m_videoRender->Refresh();
    return m_playMethod.Refresh();
}

void CPlayGraph::RenderPrivateData(int enable)
{
    // The overlay draws when the renderer draws the main region, which it tells only to a
    // region with a draw callback.
    if (enable)
    {
        // The draw callback is switched on only once the overlay has opened, since the overlay
        // depends on it to be called.
        if (ivsOverlayOpen(&m_ivsOverlay))
            SetDrawCallback(DISPLAY_REGION_MAIN, true);
        return;
    }
    // Read before the close, because afterwards opened no longer tells whether this call ended a
    // running overlay.
    const bool wasOpen = m_ivsOverlay.opened != 0;
    ivsOverlayClose(&m_ivsOverlay);
    // The main region's draw callback is shared with the application's own callbacks. It is
    // switched off only if the overlay was using it, no plain draw callback is set, and no
    // extended one covers region 0; otherwise the application would stop being called.
    if (wasOpen && !m_callBack.m_draw.fn.load() && !(m_callBack.m_drawEx.fn.load() && m_callBack.IsRegionDrawn(0)))
        SetDrawCallback(DISPLAY_REGION_MAIN, false);
}

int CPlayGraph::OverlayFrameNumber()
{
    // A result of -1 means that there is no last frame to describe, which keeps it apart from
    // frame number 0.
    SourceFrameInfo info;
    return m_playMethod.GetLastFrameInfo(&info) ? int(info.frameSeq) : -1;
}

int CPlayGraph::OverlayFrameRate()
{
    SourceFrameInfo info;
    return m_playMethod.GetLastFrameInfo(&info) ? int(info.frameRate) : -1;
}

// ---------------------------------------------------------------------------------------------
// Snapshots

int CPlayGraph::CatchPic(const char* fileName) { return CatchPicEx(fileName, 0); }

// The code picks both the image kind and the JPEG quality. A kind other than JPEG or TIFF ends as
// a bitmap, with 24 bits per pixel for IMAGE_BMP24 and 32 for the rest.
int CPlayGraph::CatchPicEx(const char* fileName, int code)
{
    LastPicture last;
    if (!fileName || !last.take(m_playMethod))
        return 0;
    int kind = 0, quality = 0;
    pictureFormatToImageKind(code, &kind, &quality);
    switch (kind)
    {
    case IMAGE_JPEG: return writeJpegFile(last.picture, fileName, quality);
    case IMAGE_TIFF: return writeTiffFile(last.picture, fileName);
    default: return writeBmpFile(last.picture, fileName, kind == IMAGE_BMP24 ? 24 : 32);
    }
}

// A width or height below 1, or the picture's own size, skips the scaling and writes the picture
// as it was shown.
int CPlayGraph::CatchResizePic(const char* fileName, int width, int height, int code)
{
    LastPicture last;
    if (!fileName || !last.take(m_playMethod))
        return 0;
    PlanarPicture picture = last.picture;
    // Holds the scaled pixels that picture points to after the scaling, so it must live until the
    // file has been written.
    std::vector<uint8_t> scaled;
    if (width >= 1 && height >= 1 && (width != picture.width || height != picture.height))
    {
        if (!scalePicture(picture, width, height, &scaled))
            return 0;
        picture = PlanarPicture{scaled.data(), scaled.size(), width, height};
    }
    int kind = 0, quality = 0;
    pictureFormatToImageKind(code, &kind, &quality);
    if (kind == IMAGE_JPEG)
        return writeJpegFile(picture, fileName, quality);
    return writeBmpFile(picture, fileName, kind == IMAGE_BMP24 ? 24 : 32);
}

int CPlayGraph::GetPicBMP(uint8_t* buffer, uint32_t size, uint32_t* written, int width, int height, int bmpType)
{
    LastPicture last;
    if (!last.take(m_playMethod))
        return 0;
    PlanarPicture picture = last.picture;
    // Another size is a scaled picture: the converter never reads past the one it is given.
    std::vector<uint8_t> scaled;
    if (width > 0 && height > 0 && (width != picture.width || height != picture.height))
    {
        if (!scalePicture(picture, width, height, &scaled))
            return 0;
        picture = PlanarPicture{scaled.data(), scaled.size(), width, height};
    }
    // The image is built completely in memory first, so the caller's buffer is touched only when
    // the conversion has worked and the result fits.
    std::vector<uint8_t> image;
    // A bmpType of 1 asks for 24 bits per pixel; any other value gives 32.
    if (!convertPicture(picture, bmpType == 1 ? IMAGE_BMP24 : IMAGE_BMP32, 100, &image))
        return 0;
    return copyOut(image, buffer, size, written);
}

int CPlayGraph::GetPicJPEG(uint8_t* buffer, uint32_t size, uint32_t* written, int quality)
{
    LastPicture last;
    std::vector<uint8_t> image;
    // The order matters: the conversion may run only after take has filled last.picture.
    if (!last.take(m_playMethod) || !convertPicture(last.picture, IMAGE_JPEG, quality, &image))
        return 0;
    return copyOut(image, buffer, size, written);
}

int CPlayGraph::GetPicTIFF(uint8_t* buffer, uint32_t size, uint32_t* written)
{
    LastPicture last;
    std::vector<uint8_t> image;
    if (!last.take(m_playMethod) || !convertPicture(last.picture, IMAGE_TIFF, 100, &image))
        return 0;
    return copyOut(image, buffer, size, written);
}

// ---------------------------------------------------------------------------------------------
// Fisheye

int CPlayGraph::StartFisheye() { return StartFisheyeEx(0, 0, nullptr, 0, nullptr); }

int CPlayGraph::StartFisheyeEx(int startType, int funcType, void* channels, int count, const int32_t* maxOutput)
{
    // Kept even when there is no algorithm object, because FisheyeSecondRegion starts its own
    // algorithm with these two values.
    m_nFisheyeStartType = startType;
    m_nFisheyeFuncType = funcType;
    if (!m_videoAlgorithm)
        return 0;
    // When maxOutput is given it must hold two values, width and then height.
    FisheyeStartParam param = {m_nPicWidth, m_nPicHeight, startType, funcType, channels, count,
                               maxOutput ? maxOutput[0] : kFisheyeMaxWidth,
                               maxOutput ? maxOutput[1] : kFisheyeMaxHeight};
    return ok(m_videoAlgorithm->StartFisheye(&param));
}

int CPlayGraph::OptFisheyeParams(int operation, void* params)
{
    // Operations other than 0 and 1 are refused here and never reach the algorithm.
    if (!m_videoAlgorithm || !params || (operation != 0 && operation != 1))
        return 0;
    return ok(m_videoAlgorithm->OptFisheyeParams(operation, params));
}

int CPlayGraph::FisheyeEptzUpdate(void* params, int secondRegion)
{
    // The second region has an algorithm object of its own, which exists only after
    // FisheyeSecondRegion has enabled it once; until then an update for it gives 0.
    CVideoAlgorithmProc* holder = secondRegion ? m_pSecondAlgorithm.get() : m_videoAlgorithm.get();
    return holder ? ok(holder->FisheyeEptzUpdate(params)) : 0;
}

int CPlayGraph::FisheyeSecondRegion(PlayWindowHandle window, void* params, int enable)
{
    if (!enable)
    {
        // The algorithm is stopped but not destroyed, so enabling the region again reuses the
        // object.
        if (m_pSecondAlgorithm)
            m_pSecondAlgorithm->Stop(ALGORITHM_FISHEYE);
        if (m_videoRender && m_videoRender->CloseRegion(DISPLAY_REGION_SECOND) == 0)
            return 1;
        if (m_pSecondAlgorithm)
            m_pSecondAlgorithm->Stop(ALGORITHM_FISHEYE);
        return 0;
    }
    // Created on first use, so ports that show no second region do not pay for it.
    if (!m_pSecondAlgorithm)
    {
        IPlayMediaFactory* f = playMediaFactory();
        m_pSecondAlgorithm.reset(f ? f->CreateVideoAlgorithmProc() : nullptr);
        if (!m_pSecondAlgorithm)
            return 0;
    }
    // The second region takes the picture size and the start and function types of the main
    // fisheye, but no channels, and the fixed output limits.
    FisheyeStartParam param = {m_nPicWidth,       m_nPicHeight, m_nFisheyeStartType, m_nFisheyeFuncType, nullptr, 0,
                               kFisheyeMaxWidth, kFisheyeMaxHeight};
    CVideoAlgorithmProc* second = m_pSecondAlgorithm.get();
    // The tests run from left to right and do the work: start the fisheye, set its parameters,
    // then attach the window. Missing params or a missing renderer is found only after the start,
    // so every failure stops the algorithm again.
    if (second->StartFisheye(&param) != 0 || !params || second->OptFisheyeParams(0, params) != 0 || !m_videoRender ||
        m_videoRender->SetRegion(window, DISPLAY_REGION_SECOND, nullptr) != 0)
    {
        second->Stop(ALGORITHM_FISHEYE);
        return 0;
    }
    return 1;
}

int CPlayGraph::FisheyeTrackFrame(uintptr_t a, uintptr_t b)
{
    return m_videoAlgorithm ? ok(m_videoAlgorithm->FisheyeTransformTrackFrame(a, b)) : 0;
}

int CPlayGraph::StopFisheye()
{
    // The main fisheye must stop first. If it cannot, the second region and the stored values are
    // left as they were.
    if (!m_videoAlgorithm || m_videoAlgorithm->Stop(ALGORITHM_FISHEYE) != 0)
        return 0;
    if (m_pSecondAlgorithm)
        m_pSecondAlgorithm->Stop(ALGORITHM_FISHEYE);
    // With the output size at 0, GetPictureSize goes back to the size reported by the play method.
    m_nFisheyeOutWidth = 0;
    m_nFisheyeOutHeight = 0;
    m_nFisheyeStartType = 0;
    m_nFisheyeFuncType = 0;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Dehazing, enhancement, stabilisation, split screen

int CPlayGraph::StartDeHaze()
{
    // The flag records what the caller asked for, whether or not an algorithm object exists or
    // accepts the start.
    m_bDeHazeStopped = 0;
    return m_videoAlgorithm ? ok(m_videoAlgorithm->Start(ALGORITHM_DEHAZE, m_nPicWidth, m_nPicHeight, 0)) : 0;
}

int CPlayGraph::SetDehazeParams(int light, int autoLight, int autoRun)
{
    return m_videoAlgorithm ? ok(m_videoAlgorithm->SetDehazeParams(light, autoLight, autoRun, 0)) : 0;
}

int CPlayGraph::StopDeHaze()
{
    m_bDeHazeStopped = 1;
    return m_videoAlgorithm ? ok(m_videoAlgorithm->Stop(ALGORITHM_DEHAZE)) : 0;
}

int CPlayGraph::StartIVSE()
{
    // The numbers passed to Start depend on the algorithm: picture width, height and stride here
    // and for stabilisation, level and mode for edge enhancement, and the mode alone for the
    // split.
    return m_videoAlgorithm ? ok(m_videoAlgorithm->Start(ALGORITHM_IVSE, m_nPicWidth, m_nPicHeight, m_nPicStride)) : 0;
}

int CPlayGraph::SetIVSEParams(void* params, int enable)
{
    if (!m_videoAlgorithm || m_videoAlgorithm->SetIVSEParams(params, enable) != 0)
        return 0;
    // Queued pictures were processed with the old parameters.
    ResetBuffer(3);
    return 1;
}

int CPlayGraph::StopIVSE()
{
    if (!m_videoAlgorithm || m_videoAlgorithm->Stop(ALGORITHM_IVSE) != 0)
        return 0;
    // Pictures still queued carry the processing that has just ended. The reset is reached only
    // when the stop succeeded.
    ResetBuffer(3);
    return 1;
}

int CPlayGraph::StartEdgeEnhance(int level, int mode)
{
    return m_videoAlgorithm ? ok(m_videoAlgorithm->Start(ALGORITHM_EDGE_ENHANCE, level, mode, 0)) : 0;
}

int CPlayGraph::StopEdgeEnhance() { return m_videoAlgorithm ? ok(m_videoAlgorithm->Stop(ALGORITHM_EDGE_ENHANCE)) : 0; }

int CPlayGraph::StartVideoStable()
{
    return m_videoAlgorithm ? ok(m_videoAlgorithm->Start(ALGORITHM_STABLE, m_nPicWidth, m_nPicHeight, m_nPicStride))
                            : 0;
}

int CPlayGraph::StopVideoStable() { return m_videoAlgorithm ? ok(m_videoAlgorithm->Stop(ALGORITHM_STABLE)) : 0; }

int CPlayGraph::SplitProc(int mode)
{
    if (!m_videoAlgorithm)
        return 0;
    // A running split is ended before a new mode starts. The result is ignored, since there may be
    // nothing to stop, and mode 0 ends here as a plain stop.
    m_videoAlgorithm->Stop(ALGORITHM_SPLIT);
    if (mode == 0)
        return 1;
    return ok(m_videoAlgorithm->Start(ALGORITHM_SPLIT, mode, 0, 0));
}

int CPlayGraph::SplitProcUpdate(const PlayRect* area)
{
    // Without an algorithm object the new area is dropped, and the caller still gets 1.
    if (m_videoAlgorithm)
        m_videoAlgorithm->SplitProc(area);
    return 1;
}

} // namespace Vidrel
