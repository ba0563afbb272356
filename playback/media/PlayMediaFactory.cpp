#include "PlayMediaFactory.h"

#include "TileDecode/TileDecodePool.h"
#include "VideoDecode/VideoDecode.h"
#include "VideoRender/VideoRender.h"
#include "VideoSurface/VideoSurface.h"

#include <new>

namespace Vidrel {
namespace Media {

Vidrel::CVideoDecode* CPlayMediaFactory::CreateVideoDecode() { return new (std::nothrow) Media::CVideoDecode; }

// Sound, recording, picture algorithms, post-processing and outside decryption are not made
// here yet: a graph without them plays pictures only.
CAudioDecode* CPlayMediaFactory::CreateAudioDecode() { return nullptr; }

Vidrel::CVideoRender* CPlayMediaFactory::CreateVideoRender() { return new (std::nothrow) Media::CVideoRender; }

CAudioRender* CPlayMediaFactory::CreateAudioRender() { return nullptr; }

CRecorder* CPlayMediaFactory::CreateRecorder() { return nullptr; }

CVideoAlgorithmProc* CPlayMediaFactory::CreateVideoAlgorithmProc() { return nullptr; }

C3rdDecryptBase* CPlayMediaFactory::Create3rdDecrypt() { return nullptr; }

Vidrel::CTileDecodePool* CPlayMediaFactory::CreateTileDecodePool(IMultiVideoDecode* listener, int port)
{
    return new (std::nothrow) Media::CTileDecodePool(listener, port);
}

CPostProcess* CPlayMediaFactory::CreatePostProcess() { return nullptr; }

int CPlayMediaFactory::IsWindow(PlayWindowHandle window) { return VideoSurface::IsWindow(window) ? 1 : 0; }

int CPlayMediaFactory::CheckHWDecEnv() { return CHWDecode::TestDXVA2() > 0 ? 1 : 0; }

CPlayMediaFactory* mediaFactory()
{
    static CPlayMediaFactory factory;
    return &factory;
}

namespace {

// Installed as the library loads, after the library's own set-up.
struct FactoryInstaller
{
    FactoryInstaller() { setPlayMediaFactory(mediaFactory()); }
};
FactoryInstaller g_installer __attribute__((init_priority(200)));

} // namespace

} // namespace Media
} // namespace Vidrel
