/*
 * Forwards each engine request for a media object or service to a function pointer held in one
 * shared registry. The factory object keeps no state of its own: a call reads the matching
 * registry entry, runs it with the caller's arguments unchanged, and hands back its result. An
 * empty entry is not an error here; the call yields null or a fixed number instead. A static
 * object installs the factory during static initialisation, so no explicit setup call is needed.
 */
#include "MediaFactory.h"

namespace Vidrel {

PlayMediaRegistry& playMediaRegistry()
{
    // Built on the first call, not at a fixed point of the load. A static registrar in another
    // source file may run before this file's statics, and it still gets a constructed registry to
    // write to.
    static PlayMediaRegistry registry;
    return registry;
}

namespace {

// T is deduced from the registry entry's own type, so an entry returning a CRecorder* gives a
// CRecorder*. It fits makers without parameters; those that take a port or listener are tested by
// hand in their methods.
template <typename T>
T* make(T* (*maker)())
{
    return maker ? maker() : nullptr;
}

CPlayMediaFactory g_factory;

struct Installer
{
    // g_factory must stay declared above g_installer: statics in one source file are constructed
    // in order of declaration, so the pointer passed here refers to a finished object.
    Installer() { setPlayMediaFactory(&g_factory); }
};

Installer g_installer;

} // namespace

CPlayMediaFactory* mediaFactory() { return &g_factory; }

CVideoDecode* CPlayMediaFactory::CreateVideoDecode() { return make(playMediaRegistry().videoDecode); }

CAudioDecode* CPlayMediaFactory::CreateAudioDecode() { return make(playMediaRegistry().audioDecode); }

CVideoRender* CPlayMediaFactory::CreateVideoRender() { return make(playMediaRegistry().videoRender); }

CAudioRender* CPlayMediaFactory::CreateAudioRender() { return make(playMediaRegistry().audioRender); }

CRecorder* CPlayMediaFactory::CreateRecorder() { return make(playMediaRegistry().recorder); }

CPreRecord* CPlayMediaFactory::CreatePreRecord(int port)
{
    // The entry is copied to a local, so the pointer tested is the one called.
    auto f = playMediaRegistry().preRecord;
    return f ? f(port) : nullptr;
}

int CPlayMediaFactory::FisheyeTransformCoordinate(intptr_t a, intptr_t b, intptr_t c)
{
    auto f = playMediaRegistry().fisheyeTransformCoordinate;
    return f ? f(a, b, c) : 0;
}

int CPlayMediaFactory::FisheyeTransformCurve(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e)
{
    auto f = playMediaRegistry().fisheyeTransformCurve;
    return f ? f(a, b, c, d, e) : 0;
}

int CPlayMediaFactory::ResizePicture(uint8_t* dst, int srcWidth, int srcHeight, const uint8_t* src, int dstWidth,
                                     int dstHeight)
{
    auto f = playMediaRegistry().resizePicture;
    return f ? f(dst, srcWidth, srcHeight, src, dstWidth, dstHeight) : 0;
}

int CPlayMediaFactory::ConvertPicture(int width, int height, const uint8_t* yuv, int type, int quality,
                                      std::vector<uint8_t>* image)
{
    auto f = playMediaRegistry().convertPicture;
    return f ? f(width, height, yuv, type, quality, image) : 0;
}

CVideoAlgorithmProc* CPlayMediaFactory::CreateVideoAlgorithmProc()
{
    return make(playMediaRegistry().videoAlgorithmProc);
}

C3rdDecryptBase* CPlayMediaFactory::Create3rdDecrypt() { return make(playMediaRegistry().thirdDecrypt); }

CTileDecodePool* CPlayMediaFactory::CreateTileDecodePool(IMultiVideoDecode* listener, int port)
{
    auto maker = playMediaRegistry().tileDecodePool;
    return maker ? maker(listener, port) : nullptr;
}

CPostProcess* CPlayMediaFactory::CreatePostProcess() { return make(playMediaRegistry().postProcess); }

int CPlayMediaFactory::IsWindow(PlayWindowHandle window)
{
    auto test = playMediaRegistry().isWindow;
    return test ? test(window) : 0;
}

int CPlayMediaFactory::PostWindowMessage(PlayWindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    auto post = playMediaRegistry().postWindowMessage;
    return post ? post(window, message, wParam, lParam) : 0;
}

int CPlayMediaFactory::CheckHWDecEnv()
{
    auto f = playMediaRegistry().checkHWDecEnv;
    return f ? f() : 0;
}

int CPlayMediaFactory::StartAudioRecord(AudioRecordProc proc, int bits, int sampleRate, int bufferBytes, void* user)
{
    auto f = playMediaRegistry().startAudioRecord;
    return f ? f(proc, bits, sampleRate, bufferBytes, user) : 0;
}

int CPlayMediaFactory::StopAudioRecord()
{
    auto f = playMediaRegistry().stopAudioRecord;
    // With no entry this answers 1, while the other int methods answer 0.
    return f ? f() : 1;
}

int CPlayMediaFactory::SetAudioRecScaling(float factor)
{
    auto f = playMediaRegistry().setAudioRecScaling;
    return f ? f(factor) : 0;
}

int CPlayMediaFactory::GetAudioRecScaling(float* factor)
{
    auto f = playMediaRegistry().getAudioRecScaling;
    // With no entry, *factor is left unwritten, so the caller must look at the result before using
    // it.
    return f ? f(factor) : 0;
}

int CPlayMediaFactory::Register3rdDecryptHook(const Play3rdDecryptHook* hook)
{
    auto f = playMediaRegistry().register3rdDecryptHook;
    return f ? f(hook) : 0;
}

int CPlayMediaFactory::InitThirdPartyLibrary(const char* serverAddress, int serverPort, const char* macAddress)
{
    auto f = playMediaRegistry().initThirdPartyLibrary;
    return f ? f(serverAddress, serverPort, macAddress) : 0;
}

} // namespace Vidrel
