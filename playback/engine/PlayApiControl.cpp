// The exports that play, pause, step, speed up, reverse and position a port and read its times,
// frame numbers and counters.
#include "PlayApiFrame.h"

#include <cstdint>
#include <cstring>

using namespace Vidrel;
using namespace Vidrel::api;

namespace {

// Copies the six calendar fields one by one into the engine's record. Ranges are not checked and
// nothing is normalised here, so a month of 13 goes through as it stands.
PlayTimeRecord timeRecord(const PlayDateTime& t) { return PlayTimeRecord{t.year, t.month, t.day, t.hour, t.minute, t.second}; }

} // namespace

// ---------------------------------------------------------------------------------------------
// Play control

int PLAY_Play(int port, PLAY_HWND window)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_Play.port:%d, hwnd:%p", port, window);
    // The state comes in by reference, so an assignment inside the lambda changes the port itself.
    return withGraph(port, 0, kNullLine, [&](CPlayGraph& g, int32_t& state) {
        // A port that is open, stopped or already playing passes this test. That is how a stopped
        // port is started again without being reopened.
        if (state == PORT_FREE || state == PORT_RESERVED)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "error port state.port:%d", port);
            return 0;
        }
        // Success is exactly 1. Another non-zero result counts as a failure.
        if (g.Play(windowHandle(window)) != 1)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "PLAY_Play Failed. port:%d", port);
            return 0;
        }
        // Set after the graph has started, so a failed start leaves the port in its earlier state.
        state = PORT_PLAYING;
        return 1;
    });
}

int PLAY_Stop(int port)
{
    PLAY_TRACE(trace, "PLAY_Stop");
    trace.print("Enter PLAY_Stop.port:%d", port);
    return withGraph(port, 0, kNullLine, [](CPlayGraph& g, int32_t& state) {
        // A second stop in a row gives 0, because the first one has already moved the port out of
        // PORT_PLAYING.
        if (state != PORT_PLAYING)
            return 0;
        g.Stop();
        // From PORT_STOPPED the port can be played again, but PLAY_SetPlayPos refuses it until
        // then.
        state = PORT_STOPPED;
        return 1;
    });
}

// Hands the value to the graph and leaves the port state alone. A paused port therefore still
// counts as PORT_PLAYING, and PLAY_Stop and PLAY_SetPlayPos keep working on it.
int PLAY_Pause(int port, unsigned int pause)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_Pause.port:%d, pause:%d", port, int(pause));
    return withGraph(port, 0, kNullLine, [&](CPlayGraph& g) {
        g.Pause(int(pause));
        return 1;
    });
}

int PLAY_Fast(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_Fast.port:%d", port);
    return withGraph(port, 0, kNullLine, [](CPlayGraph& g) { return g.Fast(); });
}

int PLAY_Slow(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_Slow.port:%d", port);
    return withGraph(port, 0, kNullLine, [](CPlayGraph& g) { return g.Slow(); });
}

int PLAY_OneByOne(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_OneByOne.port:%d", port);
    return withGraph(port, 0, kNullLine, [](CPlayGraph& g) { return g.OneByOne(); });
}

int PLAY_OneByOneBack(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_OneByOneBack.port:%d", port);
    return withGraph(port, 0, kNullLine, [](CPlayGraph& g) { return g.OneByOneBack(); });
}

// Another name for PLAY_OneByOneBack. One call leaves two trace lines, its own and that of the
// export it forwards to.
int PLAY_BackOne(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_BackOne.port:%d", port);
    return PLAY_OneByOneBack(port);
}

// Gives 0 without looking the port up, so the answer says nothing about whether the port is valid.
int PLAY_Back(int port)
{
    // Backward play is reached through the play direction and single steps back.
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_Back(no available).port:%d", port);
    return 0;
}

int PLAY_SetPlaySpeed(int port, float speed)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetPlaySpeed.port:%d, speed:%f", port, double(speed));
    return withGraph(port, 0, kNullLine, [&](CPlayGraph& g) { return g.SetPlaySpeed(speed); });
}

int PLAY_SetPlayDirection(int port, unsigned int direction)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetPlayDirection.port:%d,direction:%d", port, int(direction));
    // The parameter is unsigned, so one comparison also catches negative values: a caller's -1
    // arrives as 4294967295 and is refused before the graph is touched.
    if (direction > 1)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "invalid direction param.port:%d", port);
        return 0;
    }
    // The graph's result is folded to 1 or 0: positive values become 1, zero and negative ones
    // become 0.
    return withGraph(port, 0, kNullLine, [&](CPlayGraph& g) { return g.SetPlayDirection(int(direction)) > 0 ? 1 : 0; });
}

int PLAY_ChangeRate(int port, int rate)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_ChangeRate.port:%d, rate:%d", port, rate);
    return withGraph(port, 0, kNullLine, [&](CPlayGraph& g) { return g.ChangeRate(rate); });
}

int PLAY_SetPlayMethod(int port, int startTime, int slowTime, int fastTime, int failedTime)
{
    PLAY_LOG(PLAY_LOG_TRACE,
             "Enter PLAY_SetPlayMethod.port:%d, starttime:%d, slowtime:%d, fasttime:%d, failedtime:%d", port,
             startTime, slowTime, fastTime, failedTime);
    return withGraph(port, 0, kNullLine,
                     [&](CPlayGraph& g) { return g.SetPlayMethod(startTime, slowTime, fastTime, failedTime); });
}

// Turns one level into the four times of SetPlayMethod, at 40 per level, with the last time eight
// times the first. Level 3 gives 120, 0, 120 and 960.
int PLAY_AdjustFluency(int port, int level)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_AdjustFluency.port:%d, level:%d", port, level);
    return withGraph(port, 0, kNullLine, [&](CPlayGraph& g) {
        // Widened before the multiplication, so a large level cannot overflow int before the range
        // test sees it. Level 100000000 gives 4000000000 here and is refused below.
        int64_t t = int64_t(level) * 40;
        // Level 0 would make all the times 0. It uses 1 instead, which gives 1, 0, 1 and 8.
        if (t == 0)
            t = 1;
        // Levels whose times leave the 32-bit range are refused like any start above the limit.
        if (t > INT32_MAX / 8 || t < INT32_MIN / 8)
            return 0;
        // The narrowing casts lose nothing after the test above. The largest t let through is
        // below INT32_MAX / 8 = 268435455, and even that times 8 is 2147483640, which still fits.
        // The highest level accepted is 6710886.
        return g.SetPlayMethod(int(t), 0, int(t), int(t * 8));
    });
}

// The 1 returned means that the graph was reached. It does not say whether the type was accepted.
int PLAY_SetAVSyncType(int port, int type)
{
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) {
        g.GetPlayMethod().SetAVSyncType(type);
        return 1;
    });
}

int PLAY_SetMemMinimized(int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetMemMinimized.nPort:%d", port);
    return withGraph(port, 0, kSilent, [](CPlayGraph& g) {
        // The argument is fixed at 1, so this export can switch the mode on but not off.
        g.SetMemMinimized(1);
        return 1;
    });
}

// ---------------------------------------------------------------------------------------------
// Position and counters

int PLAY_SetPlayPos(int port, float position)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetPlayPos.port:%d,pos:%f", port, double(position));
    return withGraph(port, 0, kNullLine, [&](CPlayGraph& g, int32_t& state) {
        // An open port may be positioned before it starts to play. A stopped port is refused.
        if (state != PORT_OPEN && state != PORT_PLAYING)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "error port state.port:%d", port);
            return 0;
        }
        return g.SetPlayPos(position);
    });
}

float PLAY_GetPlayPos(int port)
{
    PLAY_TRACE(trace, "PLAY_GetPlayPos");
    trace.print("PLAY_GetPlayPos %d", port);
    return withGraph(port, 0.0f, kSilent, [](CPlayGraph& g) { return g.GetPlayPos(); });
}

unsigned int PLAY_GetPlayedTime(int port)
{
    PLAY_TRACE(trace, "PLAY_GetPlayedTime");
    trace.print("PLAY_GetPlayedTime %d", port);
    return withGraph(port, 0u, kSilent, [](CPlayGraph& g) {
        const uint32_t ms = uint32_t(g.GetPlayedTimeEx());
        // Whole seconds, rounded down, except that the first partial second counts as 1. So 0 ms
        // gives 0, 1 ms and 999 ms give 1, 1999 ms gives 1 and 2500 ms gives 2. A result of 0 thus
        // means that no time has been played.
        return ms >= 1 && ms <= 999 ? 1u : ms / 1000;
    });
}

// The same clock as PLAY_GetPlayedTime, but in milliseconds and without its rounding.
unsigned int PLAY_GetPlayedTimeEx(int port)
{
    PLAY_TRACE(trace, "PLAY_GetPlayedTimeEx");
    trace.print("PLAY_GetPlayedTimeEx %d", port);
    return withGraph(port, 0u, kSilent, [](CPlayGraph& g) { return uint32_t(g.GetPlayedTimeEx()); });
}

int PLAY_SetPlayedTimeEx(int port, unsigned int time)
{
    PLAY_TRACE(trace, "PLAY_SetPlayedTimeEx");
    trace.print("PLAY_SetPlayedTimeEx %d %u", port, time);
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) { return g.SetPlayedTimeEx(time); });
}

unsigned int PLAY_GetPlayedFrames(int port)
{
    PLAY_TRACE(trace, "PLAY_GetPlayedFrames");
    trace.print("PLAY_GetPlayedFrames %d", port);
    return withGraph(port, 0u, kSilent, [](CPlayGraph& g) { return uint32_t(g.GetPlayedFrames()); });
}

// Reads the same counter as PLAY_GetPlayedFrames, so the two exports agree.
unsigned int PLAY_GetCurrentFrameNum(int port)
{
    PLAY_TRACE(trace, "PLAY_GetCurrentFrameNum");
    trace.print("PLAY_GetCurrentFrameNum %d", port);
    return withGraph(port, 0u, kSilent, [](CPlayGraph& g) { return uint32_t(g.GetPlayedFrames()); });
}

int PLAY_SetCurrentFrameNum(int port, unsigned int frameNumber)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetCurrentFrameNum.port:%d,framenum:%d", port, int(frameNumber));
    return withGraph(port, 0, kNullLine, [&](CPlayGraph& g) { return g.SetCurrentFrameNum(frameNumber); });
}

int PLAY_GetKeyFramePos(int port, unsigned int value, unsigned int type, KeyFramePosition* position)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_GetKeyFramePos.port:%d,nValue:%d,nType:%d", port, int(value), int(type));
    // Value and type become signed on the way in, so a value above 2147483647 reaches the graph as
    // a negative number. The position pointer is passed on untested.
    return withGraph(port, 0, kSilent,
                     [&](CPlayGraph& g) { return g.GetKeyFramePos(int32_t(value), int32_t(type), position); });
}

int PLAY_GetNextKeyFramePos(int port, unsigned int value, unsigned int type, KeyFramePosition* position)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_GetNextKeyFramePos.port:%d,nValue:%d,nType:%d", port, int(value), int(type));
    return withGraph(port, 0, kSilent,
                     [&](CPlayGraph& g) { return g.GetNextKeyFramePos(int32_t(value), int32_t(type), position); });
}

int PLAY_GetKeyFramePosByAbsTime(int port, PlaySystemTime* time, KeyFramePosition* position)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_GetKeyFramePosByAbsTime.nPort:%d", port);
    // The time is passed on in the caller's own structure, unlike PLAY_SetPlayedAbsTime, which
    // converts it first.
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) { return g.GetKeyFramePosByAbsTime(time, position); });
}

int PLAY_GetNextKeyFramePosByAbsTime(int port, PlaySystemTime* time, KeyFramePosition* position)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_GetNextKeyFramePosByAbsTime.nPort:%d", port);
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) { return g.GetNextKeyFramePosByAbsTime(time, position); });
}

int PLAY_SetPlayedAbsTime(int port, PlayDateTime* time)
{
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) {
        // Tested before timeRecord, which takes a reference and so needs a real object.
        if (!time)
            return 0;
        // A local copy: the pointer given to the graph is good until this call returns.
        const PlayTimeRecord t = timeRecord(*time);
        return g.SetPlayedAbsTime(&t);
    });
}

unsigned int PLAY_GetCurrentFrameRate(int port)
{
    PLAY_TRACE(trace, "PLAY_GetCurrentFrameRate");
    trace.print("PLAY_GetCurrentFrameRate %d", port);
    // The conversion to unsigned keeps no fraction. A caller who needs a rate such as 29.97 should
    // use PLAY_GetCurrentFrameRateEx.
    return withGraph(port, 0u, kSilent, [](CPlayGraph& g) { return unsigned(g.GetFrameRate()); });
}

float PLAY_GetCurrentFrameRateEx(int port)
{
    return withGraph(port, 0.0f, kSilent, [](CPlayGraph& g) { return g.GetCurrentFrameRateEx(); });
}

int PLAY_GetRealFrameBitRate(int port, double* bitRate)
{
    PLAY_TRACE(trace, "PLAY_GetRealFrameBitRate");
    trace.print("PLAY_GetRealFrameBitRate %d", port);
    // A null pointer gives 0. The caller's variable is written just on the path that returns 1.
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) {
        if (!bitRate)
            return 0;
        *bitRate = g.GetPlayMethod().GetBitRate();
        return 1;
    });
}

int PLAY_QueryInfo(int port, int kind, char* buffer, int length, int* returned)
{
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) { return g.QueryInfo(kind, buffer, length, returned); });
}

int PLAY_GetRefValue(int port, unsigned char* buffer, unsigned int* length)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_GetRefValue.port:%d", port);
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) {
        // The index belongs to a file source, so a port that does not play a file gives 0 and
        // leaves the length as it was.
        if (!g.IsFile())
            return 0;
        // GetIndexData takes the length first and the buffer second, the reverse of this export
        // and of SetIndexData.
        return g.GetFileSource().GetIndexData(length, buffer);
    });
}

int PLAY_SetRefValue(int port, unsigned char* buffer, unsigned int length)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetRefValue.port:%d, buffer:%p, size:%d", port, static_cast<void*>(buffer),
             int(length));
    // The counterpart of PLAY_GetRefValue: it hands an index block held by the caller to the
    // port's file source.
    return withGraph(port, 0, kNullLine, [&](CPlayGraph& g) { return g.GetFileSource().SetIndexData(buffer, length); });
}

int PLAY_GetIRefValue(int port, unsigned char* buffer, unsigned int* length)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_GetIRefValue.nPort:%d", port);
    return withGraph(port, 0, kSilent, [&](CPlayGraph& g) {
        // The key frame list also needs a finished index. Until then the answer is 0, so a caller
        // may have to ask again once indexing is done.
        if (!g.IsFile() || !g.GetFileSource().IsIndexComplete())
            return 0;
        return g.GetFileSource().GetKeyFrameList(buffer, length);
    });
}
