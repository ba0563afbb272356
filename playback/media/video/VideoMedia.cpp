// The video side's entries in the media registry, filled when the library loads.
#include "MediaFactory.h"
#include "TileDecode/TileDecodePool.h"
#include "VideoDecode/VideoDecode.h"
#include "VideoRender/VideoRender.h"
#include "VideoSurface/VideoSurface.h"

#include <new>

namespace Vidrel {
namespace Media {

namespace {

Vidrel::CVideoDecode* makeVideoDecode() { return new (std::nothrow) CVideoDecode; }

Vidrel::CVideoRender* makeVideoRender() { return new (std::nothrow) CVideoRender; }

Vidrel::CTileDecodePool* makeTileDecodePool(IMultiVideoDecode* listener, int port)
{
    return new (std::nothrow) CTileDecodePool(listener, port);
}

int isWindow(PlayWindowHandle window) { return VideoSurface::IsWindow(window) ? 1 : 0; }

// A window is a surface of the video layer; its owner's handler gets the message there.
int postWindowMessage(PlayWindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    return VideoSurface::PostMessage(window, message, wParam, lParam) ? 1 : 0;
}

int checkHWDecEnv() { return CHWDecode::TestDXVA2() > 0 ? 1 : 0; }

struct VideoRegistrar
{
    VideoRegistrar()
    {
        PlayMediaRegistry& r = playMediaRegistry();
        r.videoDecode = &makeVideoDecode;
        r.videoRender = &makeVideoRender;
        r.tileDecodePool = &makeTileDecodePool;
        r.isWindow = &isWindow;
        r.postWindowMessage = &postWindowMessage;
        r.checkHWDecEnv = &checkHWDecEnv;
    }
};

VideoRegistrar g_registrar;

} // namespace

} // namespace Media
} // namespace Vidrel
