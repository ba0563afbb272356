// The maker of a play graph's media objects, installed for the engine when the library loads.
#ifndef VIDREL_MEDIA_PLAYMEDIAFACTORY_H
#define VIDREL_MEDIA_PLAYMEDIAFACTORY_H

#include "MediaServices.h"

namespace Vidrel {
namespace Media {

class CPlayMediaFactory : public IPlayMediaFactory
{
public:
    CVideoDecode* CreateVideoDecode() override;
    CAudioDecode* CreateAudioDecode() override;
    CVideoRender* CreateVideoRender() override;
    CAudioRender* CreateAudioRender() override;
    CRecorder* CreateRecorder() override;
    CVideoAlgorithmProc* CreateVideoAlgorithmProc() override;
    C3rdDecryptBase* Create3rdDecrypt() override;
    CTileDecodePool* CreateTileDecodePool(IMultiVideoDecode* listener, int port) override;
    CPostProcess* CreatePostProcess() override;
    int IsWindow(PlayWindowHandle window) override;
    int CheckHWDecEnv() override;
};

// The factory the library installs; tests that make graphs of their own install it themselves.
CPlayMediaFactory* mediaFactory();

} // namespace Media
} // namespace Vidrel

#endif
