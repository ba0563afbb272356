// The exports that register a port's callbacks and window messages. Registrations work in every
// port state: one made before the open stays with the graph the open reuses.
#include "PlayApiFrame.h"

using namespace Vidrel;
using namespace Vidrel::api;

namespace {

// Stores a callback and its user pointer in the slot that the member pointer names, on the graph
// withGraph supplies for the port. F ties the callback's type to the slot's, so a wrong pairing
// fails to compile unless two slots share a type. A null callback takes the same path, and the 1
// comes from the lambda once the slot is set.
template <typename F>
int setSlot(int port, GraphStep step, CallbackSlot<F> CCallBackManager::*slot, F fn, void* user)
{
    return withGraph(port, 0, step, [&](CPlayGraph& g) {
        (g.GetCallBackManager().*slot).Set(fn, user);
        return 1;
    });
}

// The window-message counterpart of setSlot: the target is chosen by member pointer too, but holds
// a message number and a window instead of a function. Its targets share one type, so the compiler
// cannot catch a swapped one.
int setMessage(int port, MessageTarget CCallBackManager::*target, PLAY_HWND window, unsigned int message)
{
    return withGraph(port, 0, kNullLine, [&](CPlayGraph& g) {
        // A reference, so the two writes land in the manager itself and not in a copy.
        MessageTarget& t = g.GetCallBackManager().*target;
        t.message = message;
        t.window = windowHandle(window);
        return 1;
    });
}

// A callback's address, for the entry line.
template <typename F>
const void* ptr(F fn)
{
    // Formatting with %p needs an object pointer. Turning a function pointer into one is
    // conditionally supported in C++; Windows and POSIX systems allow it.
    return reinterpret_cast<const void*>(fn);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Decode and display stages

int PLAY_SetDecCallBack(int port, PlayDecCallBack callback)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetDecCallBack.port:%d, DecCBFun:%p", port, ptr(callback));
    // Shares m_decoded with PLAY_SetDecCallBackEx, so the last call of either wins. After the Ex
    // form with user 0x10, this call leaves a null user pointer.
    return setSlot(port, kSilent, &CCallBackManager::m_decoded, callback, nullptr);
}

int PLAY_SetDecCallBackEx(int port, PlayDecCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetDecCallBackEx.port:%d, DecCBFun:%p", port, ptr(callback));
    return setSlot(port, kSilent, &CCallBackManager::m_decoded, callback, user);
}

int PLAY_SetDecodeCallBack(int port, PlayDecodeCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetDecodeCallBack.port:%d, cbDec:%p", port, ptr(callback));
    // m_decode and m_decoded are different slots despite their close names, so a port can have a
    // callback in each.
    return setSlot(port, kSilent, &CCallBackManager::m_decode, callback, user);
}

int PLAY_SetMultiFrameDecCallBack(int port, PlayMultiFrameDecCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetMultiFrameDecCallBack.nPort:%d, MultiFrameDecCallBack:%p", port,
             ptr(callback));
    // m_multiFrameDecoded is apart from the m_multiFrame slot used below; setting one leaves the
    // other as it was.
    return setSlot(port, kSilent, &CCallBackManager::m_multiFrameDecoded, callback, user);
}

int PLAY_SetMultiFrameCallBack(int port, PlayMultiFrameCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetMultiFrameCallBack.nPort:%d, MultiFrameCallBack:%p", port, ptr(callback));
    return setSlot(port, kSilent, &CCallBackManager::m_multiFrame, callback, user);
}

int PLAY_SetVisibleDecCallBack(int port, PlayDecCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetVisibleDecCallBack.port:%d, DecCBFun:%p", port, ptr(callback));
    // Takes the same callback type as m_decoded, so naming the wrong slot here would still compile
    // and would replace the decode callback.
    return setSlot(port, kSilent, &CCallBackManager::m_visible, callback, user);
}

int PLAY_SetVisibleDecodeCallBack(int port, PlayDecodeCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetVisibleDecodeCallBack.port:%d, cbDec:%p", port, ptr(callback));
    // The same holds for m_visibleDecode and m_decode: both take PlayDecodeCallBack, and the slot
    // name alone tells them apart.
    return setSlot(port, kSilent, &CCallBackManager::m_visibleDecode, callback, user);
}

int PLAY_SetDisplayCallBack(int port, PlayDisplayCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetDisplayCallBack.port:%d, DisplayCBFun:%p", port, ptr(callback));
    return setSlot(port, kSilent, &CCallBackManager::m_display, callback, user);
}

int PLAY_SetDoubleVisibleDecCallBack(int port, PlayDoubleVisibleCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetDoubleVisibleDecCallBack.nPort:%d, DataCBFun:%p", port, ptr(callback));
    return setSlot(port, kSilent, &CCallBackManager::m_doubleVisible, callback, user);
}

int PLAY_SetAudioCallBack(int port, PlayAudioCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetAudioCallBack.port:%d, AudioCBFun:%p", port, ptr(callback));
    return setSlot(port, kSilent, &CCallBackManager::m_audio, callback, user);
}

int PLAY_SetDecInfoCallBack(int port, PlayDecInfoCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetDecInfoCallBack.nPort:%d, DecInfoCallBack:%p", port, ptr(callback));
    return setSlot(port, kSilent, &CCallBackManager::m_decInfo, callback, user);
}

int PLAY_SetFishEyeInfoCallBack(int port, PlayFishEyeInfoCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetFishEyeInfoCallBack.nPort:%d, pFishEyeInfoFun:%p", port, ptr(callback));
    return setSlot(port, kSilent, &CCallBackManager::m_fishEyeInfo, callback, user);
}

int PLAY_SetEncTypeChangeCallBack(int port, PlayEncTypeChangeCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetEncTypeChangeCallBack.port:%d, EncChangeCBFun:%p", port, ptr(callback));
    // Unlike the PLAY_SetDecCallBack pair, this setter and its Ex form have slots of their own, so
    // both can be registered at once and clearing one keeps the other.
    return setSlot(port, kSilent, &CCallBackManager::m_encTypeChange, callback, user);
}

int PLAY_SetEncTypeChangeCallBackEx(int port, PlayEncTypeChangeCallBackEx callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetEncTypeChangeCallBackEx.port:%d, EncChangeCBFun:%p", port, ptr(callback));
    return setSlot(port, kSilent, &CCallBackManager::m_encTypeChangeEx, callback, user);
}

// ---------------------------------------------------------------------------------------------
// Frame stage

int PLAY_SetDemuxCallBack(int port, PlayDemuxCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetDemuxCallBack.port:%d, DecCBFun:%p", port, ptr(callback));
    return setSlot(port, kSilent, &CCallBackManager::m_demux, callback, user);
}

int PLAY_SetOSDInfoCallBack(int port, PlayOSDInfoCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetOSDInfoCallBack.port:%d, DecCBFun:%p", port, ptr(callback));
    return setSlot(port, kSilent, &CCallBackManager::m_osdInfo, callback, user);
}

int PLAY_SetWaterMarkCallBack(int port, PlayWaterMarkCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetWaterMarkCallBack.port:%d, pFunc:%p", port, ptr(callback));
    // m_waterMark, m_waterMarkEx and m_zantheWaterMark are filled separately; a call to one setter
    // leaves the other two slots unchanged.
    return setSlot(port, kSilent, &CCallBackManager::m_waterMark, callback, user);
}

int PLAY_SetWaterMarkCallBackEx(int port, PlayWaterMarkCallBackEx callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetWaterMarkCallBackEx.port:%d, pFunc:%p", port, ptr(callback));
    return setSlot(port, kSilent, &CCallBackManager::m_waterMarkEx, callback, user);
}

int PLAY_SetZantheWaterMarkCallBack(int port, PlayWaterMarkCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetZantheWaterMarkCallBack.port:%d, pFunc:%p", port, ptr(callback));
    // PlayWaterMarkCallBack is also the type of m_waterMark, so the compiler would not catch a
    // swapped slot name.
    return setSlot(port, kSilent, &CCallBackManager::m_zantheWaterMark, callback, user);
}

int PLAY_SetIVSCallBack(int port, PlayIVSCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetIVSCallBack.port:%d, pFunc:%p", port, ptr(callback));
    return setSlot(port, kSilent, &CCallBackManager::m_ivs, callback, user);
}

int PLAY_SetGPSCallBack(int port, PlayGPSCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetGPSCallBack");
    return setSlot(port, kSilent, &CCallBackManager::m_gps, callback, user);
}

int PLAY_SetDigitalSignCallBack(int port, PlayDigitalSignCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetDigitalSignCallBack.port:%d, pCallBack:%p", port, ptr(callback));
    // Passes kNullLine where the exported setters above pass kSilent. The step goes on to
    // withGraph unchanged, so mind which one is carried along when a setter is copied.
    return setSlot(port, kNullLine, &CCallBackManager::m_digitalSign, callback, user);
}

// ---------------------------------------------------------------------------------------------
// File events

int PLAY_SetFileEndCallBack(int port, PlayFileEndCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetFileEndCallBack.port:%d, fileendcb:%p", port, ptr(callback));
    // Independent of the window message from PLAY_SetFileEndMsg, which is kept in m_fileEndMsg; a
    // port can have both.
    return setSlot(port, kNullLine, &CCallBackManager::m_fileEnd, callback, user);
}

int PLAY_SetFileRefCallBack(int port, PlayFileRefCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetFileRefCallBack.port:%d,filerefcb:%p", port, ptr(callback));
    return setSlot(port, kNullLine, &CCallBackManager::m_fileRef, callback, user);
}

int PLAY_SetFileRefCallBackEx(int port, PlayFileRefCallBackEx callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetFileRefCallBackEx.port:%d,filerefcbex:%p", port, ptr(callback));
    // Fills m_fileRefEx, not m_fileRef, so it adds to a callback set by the plain form instead of
    // replacing it.
    return setSlot(port, kNullLine, &CCallBackManager::m_fileRefEx, callback, user);
}

int PLAY_SetFileIndexProgressCallBack(int port, PlayFileIndexProgressCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetFileIndexProgressCallBack.nPort:%d, IndexProgressCB:%p", port,
             ptr(callback));
    // From here the file events pass kSilent again, unlike the file-end and file-reference
    // setters.
    return setSlot(port, kSilent, &CCallBackManager::m_indexProgress, callback, user);
}

int PLAY_SetFileTimeDoneCallBack(int port, PlayFileTimeDoneCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetFileTimeDoneCallBack.nPort:%d, FileTimeCBFun:%p", port, ptr(callback));
    return setSlot(port, kSilent, &CCallBackManager::m_fileTimeDone, callback, user);
}

int PLAY_SetAnalyzePositionCallback(int port, PlayAnalyzePositionCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetAnalyzePositionCallback.nPort:%d, fAnalyzePosition:%p", port,
             ptr(callback));
    return setSlot(port, kSilent, &CCallBackManager::m_analyzePosition, callback, user);
}

int PLAY_SetFileInfoFrameCallback(int port, PlayFileInfoFrameCallBack callback, int imageType, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetFileInfoFrameCallback.nPort:%d, fFileInfoFrame:%p, imageType:%d", port,
             ptr(callback), imageType);
    // The image type travels with the callback, so this uses a graph method instead of a slot. The
    // result is whatever the graph returns, not a fixed 1, and the image type is not checked here.
    return withGraph(port, 0, kSilent,
                     [&](CPlayGraph& g) { return g.SetFileInfoFrameCallback(imageType, callback, user); });
}

int PLAY_SetPercentCallBack(int port, uint32_t rangeBegin, uint32_t rangeEnd, PlayPercentCallBack callback, void* user)
{
    // The casts match %d, so a range end of 4294967295 is logged as -1 while SetPercentRange still
    // gets the full value.
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetPercentCallBack %d, %d, %d", port, int(rangeBegin), int(rangeEnd));
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) {
        // Stored before the range is tried: if SetPercentRange gives anything but 1, the export
        // returns 0 with the new callback already in its slot.
        g.GetCallBackManager().m_percent.Set(callback, user);
        return g.GetFileSource().SetPercentRange(rangeBegin, rangeEnd) == 1 ? 1 : 0;
    });
}

int PLAY_SetSourceBufCallBack(int port, uint32_t threshold, PlaySourceBufCallBack callback, void* user, void*)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetSourceBufCallBack.port:%d,nThreShold:%d,SourceBufCBFun:%p", port,
             int(threshold), ptr(callback));
    return setSlot(port, kSilent, &CCallBackManager::m_sourceBuf, callback, user);
}

int PLAY_SetVerifyCallBack(int port, uint32_t beginTime, uint32_t endTime, PlayVerifyCallBack callback, void*)
{
    // Nothing is verified: the registration is accepted and kept nowhere.
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetVerifyCallBack.port:%d, nBeginTime:%d, nEndTime:%d, VerifyFun:%p", port,
             int(beginTime), int(endTime), ptr(callback));
    // The graph is not used, but going through withGraph keeps the port handled as in the other
    // setters.
    return withGraph(port, 0, kSilent, [](CPlayGraph&) { return 1; });
}

// ---------------------------------------------------------------------------------------------
// Values, window messages and drawing

int PLAY_SetDecCBStream(int port, int stream)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetDecCBStream.port:%d,nStream:%d", port, stream);
    // Hands back SetDecodeStream's own result; the stream number is not checked on this side.
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) { return g.GetCallBackManager().SetDecodeStream(stream); });
}

int PLAY_ChooseFrame(int port, int frameId)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_ChooseFrame.nPort:%d, nFrameID:%d", port, frameId);
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) {
        // One unsigned test covers both ends: 0 and 1 pass, 2 fails, and -1 becomes 4294967295 and
        // fails too. A refused number leaves the graph's choice as it was.
        if (unsigned(frameId) > 1)
            return 0;
        g.SetChooseFrame(frameId);
        return 1;
    });
}

int PLAY_SetFileEndMsg(int port, PLAY_HWND window, unsigned int message)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetFileEndMsg.port:%d,hWnd:%p,nMsg:%d", port, window, int(message));
    return setMessage(port, &CCallBackManager::m_fileEndMsg, window, message);
}

int PLAY_SetEncChangeMsg(int port, PLAY_HWND window, unsigned int message)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetEncChangeMsg.port:%d, hwnd:%p, msg:%d", port, window, int(message));
    // Separate from the two encoding-change callbacks, so the message and the callbacks can be set
    // together.
    return setMessage(port, &CCallBackManager::m_encChangeMsg, window, message);
}

int PLAY_RigisterDrawFun(int port, PlayDrawCallBack callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_RigisterDrawFun.port:%d, fdrawcbfun:%p", port, ptr(callback));
    return withGraph(port, 0, kNullLine, [&](CPlayGraph& g) {
        // The slot is filled before the region is told to draw, so it already holds the callback
        // when drawing is switched on.
        g.GetCallBackManager().m_draw.Set(callback, user);
        // A null callback passes false for the main region. SetDrawCallback answers 0 for success,
        // which becomes the export's 1.
        return g.SetDrawCallback(DISPLAY_REGION_MAIN, callback != nullptr) == 0 ? 1 : 0;
    });
}

int PLAY_RigisterDrawFunEx(int port, int region, PlayDrawCallBackEx callback, void* user)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_RigisterDrawFunEx.port:%d, reginnum:%d, fdrawcbfunex:%p", port, region,
             ptr(callback));
    return withGraph(port, 0, kNullLine, [&](CPlayGraph& g) {
        // Only the display regions exist; another number would reach past the renderer's table.
        CCallBackManager& manager = g.GetCallBackManager();
        // Comes before the two steps below, so a refused region returns 0 with m_drawEx and the
        // graph's draw setting unchanged.
        if (!manager.SetDrawRegion(region))
            return 0;
        // m_drawEx is one slot, not one per region: registering f for one region and then g for
        // another leaves g in it.
        manager.m_drawEx.Set(callback, user);
        return g.SetDrawCallback(region, true) == 0 ? 1 : 0;
    });
}
