// The media part's factory: a registry of makers that the video side and the audio side each fill
// with their own when the library loads (a static registrar in each side's code). The factory is
// the engine's IPlayMediaFactory from load on; an empty entry makes nothing.
#ifndef VIDREL_MEDIA_MEDIAFACTORY_H
#define VIDREL_MEDIA_MEDIAFACTORY_H

#include "MediaServices.h"

namespace Vidrel {

// Plain function pointers, so an entry cannot carry state of its own. Each starts as null, which
// lets a side set just the entries it supports and leave the rest alone. Assigning an entry twice
// keeps the last value. There is no lock around the fields.
struct PlayMediaRegistry
{
    // Video side.
    CVideoDecode* (*videoDecode)() = nullptr;
    CVideoRender* (*videoRender)() = nullptr;
    CRecorder* (*recorder)() = nullptr;
    CVideoAlgorithmProc* (*videoAlgorithmProc)() = nullptr;
    // The listener and port reach the maker as given; the factory does not check either for null
    // or range.
    CTileDecodePool* (*tileDecodePool)(IMultiVideoDecode* listener, int port) = nullptr;
    CPostProcess* (*postProcess)() = nullptr;
    int (*isWindow)(PlayWindowHandle window) = nullptr;
    int (*postWindowMessage)(PlayWindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) = nullptr;
    int (*checkHWDecEnv)() = nullptr;
    CPreRecord* (*preRecord)(int port) = nullptr;
    // The arguments are passed through as bare integers of pointer size, with no check or
    // conversion on the way.
    int (*fisheyeTransformCoordinate)(intptr_t a, intptr_t b, intptr_t c) = nullptr;
    int (*fisheyeTransformCurve)(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e) = nullptr;
    // The argument order is easy to mix up: destination buffer, source size, source buffer,
    // destination size. The types would let swapped sizes compile.
    int (*resizePicture)(uint8_t* dst, int srcWidth, int srcHeight, const uint8_t* src, int dstWidth, int dstHeight) = nullptr;
    int (*convertPicture)(int width, int height, const uint8_t* yuv, int type, int quality, std::vector<uint8_t>* image) = nullptr;

    // Audio side.
    CAudioDecode* (*audioDecode)() = nullptr;
    CAudioRender* (*audioRender)() = nullptr;
    C3rdDecryptBase* (*thirdDecrypt)() = nullptr;
    int (*startAudioRecord)(AudioRecordProc proc, int bits, int sampleRate, int bufferBytes, void* user) = nullptr;
    // Leaving this null makes StopAudioRecord return 1, not the 0 that a null startAudioRecord
    // gives.
    int (*stopAudioRecord)() = nullptr;
    int (*setAudioRecScaling)(float factor) = nullptr;
    int (*getAudioRecScaling)(float* factor) = nullptr;
    int (*register3rdDecryptHook)(const Play3rdDecryptHook* hook) = nullptr;
    int (*initThirdPartyLibrary)(const char* serverAddress, int serverPort, const char* macAddress) = nullptr;
};

// Filled only while the library loads (static initialisation), read afterwards.
PlayMediaRegistry& playMediaRegistry();

// Holds no data members. The registry is read at each call, not when the factory is constructed,
// so entries filled after the factory was installed still take effect.
class CPlayMediaFactory : public IPlayMediaFactory
{
public:
    // Null when the entry is empty, as with the other Create methods, so a caller has to test the
    // result before using it.
    CVideoDecode* CreateVideoDecode() override;
    CAudioDecode* CreateAudioDecode() override;
    CVideoRender* CreateVideoRender() override;
    CAudioRender* CreateAudioRender() override;
    CRecorder* CreateRecorder() override;
    CVideoAlgorithmProc* CreateVideoAlgorithmProc() override;
    C3rdDecryptBase* Create3rdDecrypt() override;
    CTileDecodePool* CreateTileDecodePool(IMultiVideoDecode* listener, int port) override;
    CPostProcess* CreatePostProcess() override;
    // A 0 can come from the registered function or from an empty entry; the caller cannot tell the
    // two apart.
    int IsWindow(PlayWindowHandle window) override;
    int PostWindowMessage(PlayWindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    int CheckHWDecEnv() override;
    CPreRecord* CreatePreRecord(int port) override;
    int FisheyeTransformCoordinate(intptr_t a, intptr_t b, intptr_t c) override;
    int FisheyeTransformCurve(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e) override;
    int ResizePicture(uint8_t* dst, int srcWidth, int srcHeight, const uint8_t* src, int dstWidth, int dstHeight) override;
    // With an empty entry the image vector is left as it was, so old contents may remain when 0
    // comes back.
    int ConvertPicture(int width, int height, const uint8_t* yuv, int type, int quality, std::vector<uint8_t>* image) override;

    // The proc and user pointers go straight to the registered function; the factory keeps no
    // copy.
    int StartAudioRecord(AudioRecordProc proc, int bits, int sampleRate, int bufferBytes, void* user) override;
    int StopAudioRecord() override;
    int SetAudioRecScaling(float factor) override;
    int GetAudioRecScaling(float* factor) override;
    int Register3rdDecryptHook(const Play3rdDecryptHook* hook) override;
    int InitThirdPartyLibrary(const char* serverAddress, int serverPort, const char* macAddress) override;
};

// The factory installed at load.
CPlayMediaFactory* mediaFactory();

} // namespace Vidrel

#endif
