// The audio side's entries in the media registry, filled when the library loads, and the meter
// that times the frames of audio-only files by decoding them.
#include "AudioDecode.h"
#include "AudioRecorder.h"
#include "AudioRender.h"
#include "MediaFactory.h"
#include "ThirdDecrypt.h"

#include <new>

namespace Vidrel {
namespace Media {

namespace {

Vidrel::CAudioDecode* makeAudioDecode() { return new (std::nothrow) CAudioDecode; }

Vidrel::CAudioRender* makeAudioRender() { return new (std::nothrow) CAudioRender; }

Vidrel::C3rdDecryptBase* makeThirdDecrypt() { return new (std::nothrow) C3rdDecryptBase; }

int startAudioRecord(AudioRecordProc proc, int bits, int sampleRate, int bufferBytes, void* user)
{
    return audioRecorder().Start(proc, bits, sampleRate, bufferBytes, user);
}

int stopAudioRecord() { return audioRecorder().Stop(); }

int setAudioRecScaling(float factor) { return audioRecorder().SetAudioRecScaling(factor); }

int getAudioRecScaling(float* factor) { return audioRecorder().GetAudioRecScaling(factor); }

struct AudioRegistrar
{
    AudioRegistrar()
    {
        PlayMediaRegistry& r = playMediaRegistry();
        r.audioDecode = &makeAudioDecode;
        r.audioRender = &makeAudioRender;
        r.thirdDecrypt = &makeThirdDecrypt;
        r.startAudioRecord = &startAudioRecord;
        r.stopAudioRecord = &stopAudioRecord;
        r.setAudioRecScaling = &setAudioRecScaling;
        r.getAudioRecScaling = &getAudioRecScaling;
        r.register3rdDecryptHook = &register3rdDecryptHook;
        r.initThirdPartyLibrary = &DIrARURizeduda::Initial;
        setAudioFrameMeterMaker(&makeDecodingAudioMeter);
    }
};

AudioRegistrar g_registrar;

} // namespace

} // namespace Media
} // namespace Vidrel
