// The exports that decide which ports are heard (one alone, or several together), at what volume
// and on which channels, and the library's one sound capture.
#include "PlayApiFrame.h"

using namespace Vidrel;
using namespace Vidrel::api;

namespace {

// The port's sound output, or null when the media part made none.
template <typename R, typename F>
R withRender(int port, R failure, GraphStep step, F&& body)
{
    // failure covers three cases: a refused port, a port without a graph and a graph without a
    // sound output. Only the second is logged, and only with kNullLine. The port lock is held just
    // while body runs, so body must not keep the reference.
    return withGraph(port, failure, step, [&](CPlayGraph& g) -> R {
        CAudioRender* render = g.GetAudioRender();
        return render ? body(*render) : failure;
    });
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Exclusive and shared sound

int PLAY_PlaySound(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_PlaySound.port:%d", port);
    if (!CPortMgr::IsPort(port))
        return 0;
    CPortMgr& table = portMgr();
    // Held to the end of the function, so no other PLAY_PlaySound, PLAY_StopSound or
    // PLAY_PlaySoundShare can come between stopping the old port and opening the new one.
    // PLAY_StopSound locks it again on this thread, so the mutex must be recursive.
    CSFAutoMutexLock sw(&table.m_soundSwitchMutex);
    if (table.HasShareSoundPorts())
    {
        PLAY_LOG(PLAY_LOG_ERROR, "now is sharesound mode.");
        return 0;
    }
    // Silences the port heard so far: no two port locks are ever held together.
    PLAY_StopSound();
    // With port 3 heard and 5 asked for, PLAY_StopSound locks 3, closes its output and frees the
    // lock, and only then is 5 locked and opened. Asking for the port already heard closes and
    // reopens it.
    return withGraph(port, 0, kNullLine, [&](CPlayGraph& g) {
        table.SetSoundPort(port);
        CAudioRender* render = g.GetAudioRender();
        return render && render->Open() == 0 ? 1 : 0;
    });
}

int PLAY_StopSound(void)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_StopSound.");
    CPortMgr& table = portMgr();
    CSFAutoMutexLock sw(&table.m_soundSwitchMutex);
    if (table.HasShareSoundPorts())
    {
        PLAY_LOG(PLAY_LOG_ERROR, "now is sharesound mode.");
        return 0;
    }
    // The -1 stored below when the sound stops is outside 0..511, so a second stop returns 0.
    // PLAY_PlaySound ignores that result, as having no port to silence does not hinder it.
    const int port = table.GetSoundPort();
    if (!CPortMgr::IsPort(port))
        return 0;
    return withGraph(port, 0, kNullLine, [&](CPlayGraph& g) {
        table.SetSoundPort(-1);
        if (CAudioRender* render = g.GetAudioRender())
            render->Close();
        // A graph without a sound output still counts as stopped, since the sound port has been
        // cleared either way.
        return 1;
    });
}

int PLAY_PlaySoundShare(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_PlaySoundShare.port:%d", port);
    if (!CPortMgr::IsPort(port))
        return 0;
    CPortMgr& table = portMgr();
    // Taken before the port lock, as the exclusive sound does: the modes never both start.
    CSFAutoMutexLock sw(&table.m_soundSwitchMutex);
    // Mode and membership are tested under the port lock before a graph is made, so a call refused
    // by mode leaves the port without a new one; withGraph would make it first. The order, switch
    // mutex and then port lock, must stay that of PLAY_PlaySound, or two threads could block each
    // other.
    CSFAutoMutexLock lock(&table.m_portMutex[port]);
    if (table.HasSoundPort())
    {
        PLAY_LOG(PLAY_LOG_ERROR, "now is sound mode.");
        return 0;
    }
    if (table.IsShareSoundPort(port))
    {
        PLAY_LOG(PLAY_LOG_WARN, "port is already included.port:%d", port);
        // Joining twice is not an error: the answer is 1 and the graph is left alone.
        return 1;
    }
    CPlayGraph* graph = table.GetPlayGraph(port);
    if (!graph)
    {
        logNullGraph(port);
        return 0;
    }
    const int result = graph->PlaySoundShare();
    // The port joins the shared set only on 1; any other result goes back to the caller unchanged
    // and leaves the set as it was.
    if (result == 1)
        table.AddShareSoundPort(port);
    return result;
}

int PLAY_StopSoundShare(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_StopSoundShare.port:%d", port);
    CPortMgr& table = portMgr();
    if (table.HasSoundPort())
    {
        PLAY_LOG(PLAY_LOG_ERROR, "now is sound mode.");
        return 0;
    }
    if (!CPortMgr::IsPort(port))
        return 0;
    if (!table.IsShareSoundPort(port))
    {
        PLAY_LOG(PLAY_LOG_ERROR, "port is not included.port:%d", port);
        return 0;
    }
    return withGraph(port, 0, kNullLine, [&](CPlayGraph& g) {
        if (CAudioRender* render = g.GetAudioRender())
            render->Close();
        // Taken out under the port lock, the one PLAY_PlaySoundShare holds when it adds the port,
        // and also when there was no output to close.
        table.RemoveShareSoundPort(port);
        return 1;
    });
}

// ---------------------------------------------------------------------------------------------
// Volume and channels

int PLAY_SetVolume(int port, unsigned short volume)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetVolume.port:%d,volume:%d", port, int(volume));
    // The render answers 0 for success here and in SetAdjustWaveAudioCoefficient, but 1 in
    // ChooseAudio, GetAudioChooseState and EnableAudioChannel, so each comparison must match its
    // own method.
    return withRender(port, 0, kNullLine, [&](CAudioRender& r) { return r.SetAudioVolume(volume) == 0 ? 1 : 0; });
}

unsigned short PLAY_GetVolume(int port)
{
    // An output never opened answers -1: the loudest volume.
    return withGraph(port, static_cast<unsigned short>(0), kSilent, [](CPlayGraph& g) {
        CAudioRender* render = g.GetAudioRender();
        // The cast turns -1 into 65535. A graph without an output therefore reads as 65535, while
        // a bad port or a missing graph reads as 0.
        return static_cast<unsigned short>(render ? render->GetAudioVolume() : -1);
    });
}

int PLAY_AdjustWaveAudio(int port, int coefficient)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_AdjustWaveAudio.port:%d, coefficient:%d", port, coefficient);
    return withRender(port, 0, kNullLine,
                      [&](CAudioRender& r) { return r.SetAdjustWaveAudioCoefficient(coefficient) == 0 ? 1 : 0; });
}

int PLAY_ChooseAudio(int port, int channel, int flag)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_ChooseAudio.nPort:%d, nChannelID:%d, bFlag:%d", port, channel, flag);
    return withRender(port, 0, kSilent, [&](CAudioRender& r) { return r.ChooseAudio(channel, flag) == 1 ? 1 : 0; });
}

int PLAY_GetAudioChooseState(int port, int channel, int* chosen)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_GetAudioChooseState.nPort:%d, nChannelID:%d", port, channel);
    if (!chosen)
        return 0;
    return withRender(port, 0, kSilent,
                      [&](CAudioRender& r) { return r.GetAudioChooseState(channel, chosen) == 1 ? 1 : 0; });
}

int PLAY_GetAudioChannels(int port, int* channels)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_GetAudioChannels.nPort:%d", port);
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) {
        if (!channels)
            return 0;
        *channels = g.GetAudioChannels();
        return 1;
    });
}

int PLAY_EnableAudioChannel(int port, int channel, int enable)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_EnableAudioChannel.nPort:%d, nChnNum:%d, bEnable:%d", port, channel, enable);
    return withRender(port, 0, kSilent,
                      [&](CAudioRender& r) { return r.EnableAudioChannel(channel, enable) == 1 ? 1 : 0; });
}

int PLAY_SetAudioRenderScaling(int port, float ratio)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetAudioRenderScaling.port:%d, ratio:%f", port, double(ratio));
    return withGraph(port, 0, kNullLine, [&](CPlayGraph& g) {
        // The scaling is set on the audio decoder, not on the sound output, so a port without an
        // output can still take it.
        CAudioDecode* decode = g.GetAudioDecode();
        return decode && decode->SetAudioScaling(ratio) == 0 ? 1 : 0;
    });
}

int PLAY_GetAudioRenderScaling(int port, float* ratio)
{
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) {
        CAudioDecode* decode = g.GetAudioDecode();
        // The order matters: && stops at the first failure, so the decoder is asked only when it
        // exists and there is a place to write to.
        return ratio && decode && decode->GetAudioScaling(ratio) == 0 ? 1 : 0;
    });
}

int PLAY_SetSEnhanceMode(int port, int mode)
{
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) { return g.SetSEnhanceMode(mode) == 1 ? 1 : 0; });
}

// ---------------------------------------------------------------------------------------------
// Capture

int PLAY_OpenAudioRecord(PlayAudioRecordCallBack callback, int bitsPerSample, int samplesPerSec, int length, int,
                         void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_OpenAudioRecord.proccb:%p, bits:%d, fre:%d, length:%d",
             reinterpret_cast<void*>(callback), bitsPerSample, samplesPerSec, length);
    // The one capture of the library is the media part's.
    IPlayMediaFactory* recorder = playMediaFactory();
    if (!recorder)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "SF_NULL == m_pAudioRecorder");
        return 0;
    }
    // Any answer other than 1 becomes 0, whereas PLAY_CloseAudioRecord and the capture scaling
    // exports return the factory's answer as it is. The capture belongs to no port, so no port
    // lock is taken.
    return recorder->StartAudioRecord(callback, bitsPerSample, samplesPerSec, length, user) == 1 ? 1 : 0;
}

int PLAY_CloseAudioRecord(void)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_CloseAudioRecord.");
    IPlayMediaFactory* recorder = playMediaFactory();
    return recorder ? recorder->StopAudioRecord() : 0;
}

int PLAY_SetAudioRecScaling(float ratio)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetAudioRecScaling.ratio:%f", double(ratio));
    IPlayMediaFactory* recorder = playMediaFactory();
    return recorder ? recorder->SetAudioRecScaling(ratio) : 0;
}

int PLAY_GetAudioRecScaling(float* ratio)
{
    IPlayMediaFactory* recorder = playMediaFactory();
    // A null ratio or a missing factory gives 0 without the call being made.
    return recorder && ratio ? recorder->GetAudioRecScaling(ratio) : 0;
}
