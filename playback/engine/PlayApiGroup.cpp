// The exports that make, steer and close play groups. A handle is looked up among the groups
// the library made, so a stale or made-up handle is refused instead of used.
#include "PlayApiFrame.h"
#include "PlayGroup/PlayGroup.h"

#include <cstring>
#include <mutex>

using namespace Vidrel;

namespace {

// Exports and a close of the same group on another thread do not overlap.
std::recursive_mutex& groupCalls()
{
    // Built on the first call, which C++ makes thread-safe. It is recursive, so a thread already
    // inside a group call can enter another export here without blocking itself.
    static std::recursive_mutex m;
    return m;
}

// Holds groupCalls() from the liveness test to the end of body, so a PLAY_ClosePlayGroup on
// another thread cannot come between the test and the use. The cast is reached only for a handle
// that passed; for others the result is 0 and body does not run.
template <typename F>
int withGroup(PLAY_GROUP handle, F&& body)
{
    std::lock_guard<std::recursive_mutex> g(groupCalls());
    if (!isLivePlayGroup(handle))
        return 0;
    return body(*static_cast<CPlayGroup*>(handle));
}

// Copies the fields by position, so the list must follow the member order of PlayDateTimeRecord.
PlayDateTimeRecord recordOf(const PlayGroupTime& t)
{
    return PlayDateTimeRecord{t.year, t.month, t.day, t.hour, t.minute, t.second, t.reserved};
}

} // namespace

PLAY_GROUP PLAY_OpenPlayGroup(void)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_OpenPlayGroup.");
    std::lock_guard<std::recursive_mutex> g(groupCalls());
    return openPlayGroup();
}

int PLAY_AddToPlayGroup(PLAY_GROUP group, int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_AddToPlayGroup.hPlayGroup:%p, nPort:%d", group, port);
    if (!CPortMgr::IsPort(port))
        return 0;
    // The group answers 0 for success and the export 1, so the result is turned round here: 0
    // gives 1, -1 gives 0.
    return withGroup(group, [&](CPlayGroup& pg) { return pg.AddPlayGraph(port) == 0 ? 1 : 0; });
}

int PLAY_DelFromPlayGroup(PLAY_GROUP group, int port)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_DelFromPlayGroup.hPlayGroup:%p, nPort:%d", group, port);
    if (!CPortMgr::IsPort(port))
        return 0;
    return withGroup(group, [&](CPlayGroup& pg) { return pg.DelPlayGraph(port) == 0 ? 1 : 0; });
}

int PLAY_SetPlayGroupDirection(PLAY_GROUP group, int direction)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetPlayGroupDirection.hPlayGroup:%p, nDirection:%d", group, direction);
    return withGroup(group, [&](CPlayGroup& pg) { return pg.SetDirection(direction) == 0 ? 1 : 0; });
}

int PLAY_SetPlayGroupSpeed(PLAY_GROUP group, float speed)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SetPlayGroupSpeed.hPlayGroup:%p, fSpeed:%f", group, double(speed));
    return withGroup(group, [&](CPlayGroup& pg) { return pg.SetSpeed(speed) == 0 ? 1 : 0; });
}

int PLAY_PausePlayGroup(PLAY_GROUP group, int pause)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_PausePlayGroup.hPlayGroup:%p, bPause:%d", group, pause);
    return withGroup(group, [&](CPlayGroup& pg) { return pg.Pause(pause) == 0 ? 1 : 0; });
}

int PLAY_StepPlayGroup(PLAY_GROUP group)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_StepPlayGroup.hPlayGroup:%p", group);
    return withGroup(group, [&](CPlayGroup& pg) { return pg.Step() == 0 ? 1 : 0; });
}

int PLAY_SeekPlayGroup(PLAY_GROUP group, PlayGroupTime* time)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_SeekPlayGroup.hPlayGroup:%p", group);
    if (!time)
        return 0;
    return withGroup(group, [&](CPlayGroup& pg) {
        // r is a local of the lambda, so Seek must be done with the pointer by the time it
        // returns.
        const PlayDateTimeRecord r = recordOf(*time);
        return pg.Seek(&r) == 0 ? 1 : 0;
    });
}

int PLAY_ClosePlayGroup(PLAY_GROUP group)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_ClosePlayGroup.hPlayGroup:%p", group);
    // Makes the close wait until a withGroup body running on another thread has ended.
    std::lock_guard<std::recursive_mutex> g(groupCalls());
    return closePlayGroup(static_cast<CPlayGroup*>(group));
}

int PLAY_QueryGroupPlayingTime(PLAY_GROUP group, PlayGroupTime* time)
{
    return withGroup(group, [&](CPlayGroup& pg) {
        PlayDateTimeRecord r = {};
        // Only a negative answer is a failure here, so 0 and positive values both count as
        // success, unlike the steering calls, which need exactly 0. On failure *time keeps its old
        // contents.
        if (!time || pg.QueryPlayingTime(&r) < 0)
            return 0;
        *time = PlayGroupTime{r.year, r.month, r.day, r.hour, r.minute, r.second, 0};
        return 1;
    });
}
