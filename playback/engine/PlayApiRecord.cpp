// The exports that record what a port receives, run picture algorithms on its pictures and set up
// how its frames are decrypted and decoded.
#include "Common/FileImpl.h"
#include "PlayApiFrame.h"

#include <cstddef>

using namespace Vidrel;
using namespace Vidrel::api;

// PLAY_Register3rdDecryptHook hands the caller's record to the engine by a pointer cast, with no
// copy field by field, so both structs must have one layout. Changing the size of one, or the
// place of close in it, stops the build here; the other members must be kept in step by hand.
static_assert(sizeof(Play3rdDecryptHookRecord) == sizeof(Play3rdDecryptHook) &&
                  offsetof(Play3rdDecryptHookRecord, close) == offsetof(Play3rdDecryptHook, close),
              "the hook record is the engine's hook");

namespace {

// Returns a string by value: the c_str() pointers taken from it below hold only until the log
// statement ends, so they must not be kept. The exports here log file names and paths only through
// it.
std::string logPath(const char* fileName) { return maskPathForLog(fileName); }

// Fixes the failure result at 0, and since withGraph takes its return type from that 0, the result
// is an int. The body's answer is returned unchanged, so a 0 may mean a refused port or a missing
// graph as well as the graph's own answer.
template <typename F>
int onGraph(int port, GraphStep step, F&& body)
{
    return withGraph(port, 0, step, std::forward<F>(body));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Recording

int PLAY_StartDataRecord(int port, const char* fileName, int dataType)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_StartDataRecord.port:%d, file:%s, datatype:%d", port,
             logPath(fileName).c_str(), dataType);
    // The fixed true is this export's own; PLAY_StartDataRecordEx goes to another graph method,
    // which takes the listener and its user pointer instead.
    return onGraph(port, kNullLine, [&](CPlayGraph& g) { return g.StartDataRecord(fileName, dataType, true); });
}

int PLAY_StartDataRecordEx(int port, const char* fileName, int dataType, PlayRecordWriteFailedCallBack listener,
                           void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_StartDataRecordEx.port:%d, file:%s, datatype:%d,fListenter:%p", port,
             logPath(fileName).c_str(), dataType, reinterpret_cast<void*>(listener));
    return onGraph(port, kNullLine,
                   [&](CPlayGraph& g) { return g.StartDataRecordEx(fileName, dataType, listener, user); });
}

int PLAY_WriteData(int port, unsigned char* buffer, unsigned int length)
{
    // Logs neither an entry line nor a missing graph, so the caller learns of either failure only
    // from the returned 0.
    return onGraph(port, kSilent, [&](CPlayGraph& g) { return g.WriteData(buffer, length); });
}

int PLAY_StopDataRecord(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_StopDataRecord.port:%d", port);
    return onGraph(port, kNullLine, [](CPlayGraph& g) { return g.StopDataRecord(); });
}

int PLAY_StartAVIConvert(int port, const char* fileName, PlayConvertCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_StartAVIConvert.port:%d, filename:%s, aviconvertcb:%p", port,
             logPath(fileName).c_str(), reinterpret_cast<void*>(callback));
    return onGraph(port, kNullLine, [&](CPlayGraph& g) { return g.StartAVIConvert(fileName, callback, user); });
}

int PLAY_StopAVIConvert(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_StopAVIConvert.port:%d", port);
    // Ends the conversion through the same graph method as PLAY_StopDataRecord, and
    // PLAY_StopAVIResizeConvert does so too. A change to StopDataRecord therefore reaches all
    // three exports, and the graph cannot tell which one was called.
    return onGraph(port, kNullLine, [](CPlayGraph& g) { return g.StopDataRecord(); });
}

int PLAY_StartAVIResizeConvert(int port, const char* fileName, int width, int height)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_StartAVIResizeConvert.port:%d, filename:%s, width:%d, height:%d", port,
             logPath(fileName).c_str(), width, height);
    return onGraph(port, kNullLine,
                   [&](CPlayGraph& g) { return g.StartAVIResizeConvert(fileName, width, height); });
}

int PLAY_StopAVIResizeConvert(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_StopAVIResizeConvert.port:%d", port);
    return onGraph(port, kNullLine, [](CPlayGraph& g) { return g.StopDataRecord(); });
}

int PLAY_SetupPrepareTime(int port, int seconds, const char* path)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetupPrepareTime.port:%d, nTime:%d, szFile:%s", port, seconds,
             logPath(path).c_str());
    return onGraph(port, kSilent, [&](CPlayGraph& g) { return g.SetupPrepareTime(seconds, path); });
}

int PLAY_StartPrepareRecord(int port, const char* fileName)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_StartPrepareRecord.port:%d, filepath:%s", port, logPath(fileName).c_str());
    return onGraph(port, kNullLine, [&](CPlayGraph& g) { return g.StartPrepareRecord(fileName); });
}

int PLAY_StopPrepareRecord(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_StopPrepareRecord.port:%d", port);
    return onGraph(port, kNullLine, [](CPlayGraph& g) { return g.StopPrepareRecord(); });
}

// ---------------------------------------------------------------------------------------------
// Picture algorithms

int PLAY_StartDeHaze(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_StartDeHaze.port:%d", port);
    // The picture exports return the graph's answer and log nothing when there is no graph. As
    // withGraph makes a graph for a port that has none, even a stop on an unused port can create
    // one.
    return onGraph(port, kSilent, [](CPlayGraph& g) { return g.StartDeHaze(); });
}

int PLAY_SetDehazeParams(int port, int lightValue, int autoLight, int autoRun)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetDehazeParams.port:%d, ALightValue:%d, AutoLightOn:%d, AutoRun:%d", port,
             lightValue, autoLight, autoRun);
    return onGraph(port, kSilent, [&](CPlayGraph& g) { return g.SetDehazeParams(lightValue, autoLight, autoRun); });
}

int PLAY_StopDeHaze(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_StopDeHaze.port:%d", port);
    return onGraph(port, kSilent, [](CPlayGraph& g) { return g.StopDeHaze(); });
}

int PLAY_StartIVSE(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_StartIVSE.port:%d", port);
    return onGraph(port, kSilent, [](CPlayGraph& g) { return g.StartIVSE(); });
}

int PLAY_SetIVSEParams(int port, void* params, int enable)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetIVSEParams.port:%d, pIVSEParams:%p, bEnable:%d", port, params, enable);
    // params is passed on unread and only its address is logged, so its layout is a matter between
    // the caller and the graph.
    return onGraph(port, kSilent, [&](CPlayGraph& g) { return g.SetIVSEParams(params, enable); });
}

int PLAY_StopIVSE(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_StopIVSE.port:%d", port);
    return onGraph(port, kSilent, [](CPlayGraph& g) { return g.StopIVSE(); });
}

int PLAY_StartEdgeEnhance(int port, int level, int mode)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_StartEdgeEnhance.nPort:%d, level:%d, algMode:%d", port, level, mode);
    return onGraph(port, kSilent, [&](CPlayGraph& g) { return g.StartEdgeEnhance(level, mode); });
}

int PLAY_StopEdgeEnhance(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_StopEdgeEnhance.nPort:%d", port);
    return onGraph(port, kSilent, [](CPlayGraph& g) { return g.StopEdgeEnhance(); });
}

int PLAY_StartVideoStable(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_StartVideoStable.nPort:%d", port);
    return onGraph(port, kSilent, [](CPlayGraph& g) { return g.StartVideoStable(); });
}

int PLAY_StopVideoStable(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_StopVideoStable.nPort:%d", port);
    return onGraph(port, kSilent, [](CPlayGraph& g) { return g.StopVideoStable(); });
}

int PLAY_SplitProc(int port, int mode)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SplitProc.nPort:%d, nMode:%d", port, mode);
    return onGraph(port, kSilent, [&](CPlayGraph& g) { return g.SplitProc(mode); });
}

int PLAY_SplitProcUpdate(int port, PlayRectangle* area)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SplitProc.nPort:%d, pAreaRect:%p", port, static_cast<void*>(area));
    // The four sides are copied in the order left, top, right, bottom, so 0, 0, 100, 50 arrives as
    // the same four values. A null area stays null instead of becoming an empty rectangle; rect is
    // unset in that case and must not be read. As rect is a local, the graph may use the pointer
    // only during the call.
    return onGraph(port, kSilent, [&](CPlayGraph& g) {
        PlayRect rect;
        if (area)
            rect = PlayRect{area->left, area->top, area->right, area->bottom};
        return g.SplitProcUpdate(area ? &rect : nullptr);
    });
}

int PLAY_StartFisheye(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_StartFisheye.port:%d", port);
    return onGraph(port, kSilent, [](CPlayGraph& g) { return g.StartFisheye(); });
}

int PLAY_StartFisheyeEx(int port, int startType, int funcType, void* channelParams)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_StartFisheyeEx.port:%d, startType:%d, funcType:%d, ptzChannelParam:%p", port,
             startType, funcType, channelParams);
    // The one-channel form of PLAY_StartFisheyeMPTZ: the same graph method with a count of 1 and
    // no place for the maximum output.
    return onGraph(port, kSilent,
                   [&](CPlayGraph& g) { return g.StartFisheyeEx(startType, funcType, channelParams, 1, nullptr); });
}

int PLAY_StartFisheyeMPTZ(int port, int startType, int funcType, void* channelParams, int channelCount,
                          int32_t* maxOutput)
{
    PLAY_LOG(PLAY_LOG_TRACE,
             "Enter PLAY_StartFisheyeMPTZ.port:%d, startType:%d, funcType:%d, ptzChannelParam:%p, ptzChannelNum:%d, "
             "pImgMaxOutput:%p",
             port, startType, funcType, channelParams, channelCount, static_cast<void*>(maxOutput));
    return onGraph(port, kSilent, [&](CPlayGraph& g) {
        // The count and the output pointer go on as given. StartFisheyeEx has to cope with a null
        // maxOutput in any case, because PLAY_StartFisheyeEx passes one.
        return g.StartFisheyeEx(startType, funcType, channelParams, channelCount, maxOutput);
    });
}

int PLAY_OptFisheyeParams(int port, int operation, void* params)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_OptFisheyeParams.port:%d, operatetype:%d, pOptParam:%p", port, operation,
             params);
    return onGraph(port, kSilent, [&](CPlayGraph& g) { return g.OptFisheyeParams(operation, params); });
}

int PLAY_FisheyeEptzUpdate(int port, void* params, int secondRegion)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_FisheyeEptzUpdate.port:%d, pEptzParam:%p, bSecondRegion:%d", port, params,
             secondRegion);
    // Called for every pan step while the picture plays: the port lock still keeps a close on
    // another thread from deleting the graph under the update.
    return onGraph(port, kSilent, [&](CPlayGraph& g) { return g.FisheyeEptzUpdate(params, secondRegion); });
}

int PLAY_FisheyeSecondRegion(int port, PLAY_HWND window, void* params, int enable)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_FisheyeSecondRegion.port:%d, hDestWnd:%p, bEnable:%d", port, window, enable);
    // windowHandle changes only the type of the handle and tests nothing, so a null window reaches
    // the graph as null.
    return onGraph(port, kSilent,
                   [&](CPlayGraph& g) { return g.FisheyeSecondRegion(windowHandle(window), params, enable); });
}

int PLAY_StopFisheye(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_StopFisheye.port:%d", port);
    return onGraph(port, kSilent, [](CPlayGraph& g) { return g.StopFisheye(); });
}

int PLAY_FisheyeTrancFormTrackFrame(int port, intptr_t a, intptr_t b)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_FisheyeTrancFormTrackFrame.port:%d", port);
    // The casts to unsigned keep the bits of a and b: on a 64-bit build -1 becomes
    // 18446744073709551615.
    return onGraph(port, kSilent, [&](CPlayGraph& g) { return g.FisheyeTrackFrame(uintptr_t(a), uintptr_t(b)); });
}

int PLAY_FisheyeTrancFormCoordinate(intptr_t a, intptr_t b, intptr_t c)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_FisheyeTrancFormCoordinate.");
    // Needs no port: the call goes to the media factory, so no port lock is held and no graph is
    // made. Without a factory the result is 0.
    IPlayMediaFactory* f = playMediaFactory();
    return f ? f->FisheyeTransformCoordinate(a, b, c) : 0;
}

int PLAY_FisheyeTrancFormCurve(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_FisheyeTrancFormCurve.");
    IPlayMediaFactory* f = playMediaFactory();
    return f ? f->FisheyeTransformCurve(a, b, c, d, e) : 0;
}

// ---------------------------------------------------------------------------------------------
// Decoding set-up

int PLAY_SetDecodeThreadNum(int port, int count)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetDecodeThreadNum.nPort:%d, nNum:%d", port, count);
    return onGraph(port, kSilent, [&](CPlayGraph& g) { return g.SetDecodeThreadNum(count); });
}

int PLAY_SetDecodeKey(int port, const unsigned char* key, unsigned int length)
{
    // Only the key's length goes into the log, here and in PLAY_SetSecurityKey; the key bytes must
    // stay out of it.
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetDecodeKey.nPort:%d, nKeyLen:%d", port, int(length));
    return onGraph(port, kSilent, [&](CPlayGraph& g) { return g.SetDecodeKey(key, int(length)); });
}

int PLAY_SetSecurityKey(int port, const char* key, unsigned int length)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetSecurityKey.nPort:%d, nKeyLen:%d", port, int(length));
    return onGraph(port, kNullLine, [&](CPlayGraph& g) {
        // The length is tested while still unsigned, before the cast to int: 32 passes, 33 is
        // refused with 0, and 4294967295 is refused rather than turning into -1. The test runs
        // inside the body, so a bad port or a missing graph is answered first, and a graph made
        // for this call stays even when the length is refused.
        return length > 32 ? 0 : g.SetSecurityKey(reinterpret_cast<const uint8_t*>(key), int(length));
    });
}

int PLAY_CheckHWDecEnv(void)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_CheckHWDecEnv");
    IPlayMediaFactory* f = playMediaFactory();
    return f ? f->CheckHWDecEnv() : 0;
}

int PLAY_InitThirdPartyLibrary(int port, const char* serverAddress, int serverPort, const char* macAddress)
{
    // A null pointer for %s is undefined in printf formatting, so the log gets an empty string
    // instead. The factory below still receives the original pointers, null included.
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_InitThirdPartyLibrary, nPort:%d, kmcSvrIP:%s, kmcSvrPort:%d, macAddr:%s", port,
             serverAddress ? serverAddress : "", serverPort, macAddress ? macAddress : "");
    // The graph is only a condition here: the body ignores it, and the factory is not told the
    // port. The port must still be valid and have or get a graph, and its lock is held while the
    // factory works, so a slow set-up holds up other calls on that port.
    return onGraph(port, kSilent, [&](CPlayGraph&) {
        IPlayMediaFactory* f = playMediaFactory();
        return f ? f->InitThirdPartyLibrary(serverAddress, serverPort, macAddress) : 0;
    });
}

int PLAY_SetDecodeStrategy(int port, int strategy)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetDecodeStrategy, nPort:%d, nStrategyType:%d", port, strategy);
    return onGraph(port, kSilent, [&](CPlayGraph& g) { return g.SetDecodeStrategy(strategy); });
}

int PLAY_Register3rdDecryptHook(Play3rdDecryptHookRecord* hook)
{
    // A null record is refused rather than read.
    if (!hook)
        return 0;
    IPlayMediaFactory* f = playMediaFactory();
    // The cast relies on the layout check at the top of the file. The factory gets the caller's
    // own pointer, not a copy, so how long the record must live depends on the factory. No port or
    // lock is involved here.
    return f ? f->Register3rdDecryptHook(reinterpret_cast<const Play3rdDecryptHook*>(hook)) : 0;
}
