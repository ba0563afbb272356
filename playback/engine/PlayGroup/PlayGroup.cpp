/*
 * Holds one shared base time for the member ports and pauses or resumes their graphs against it.
 * Open starts a thread that runs Sync once per period: GetGroupBaseTime picks the time,
 * AdjustBaseTime looks for another when no member offers one, and SyncPorts applies it. The
 * control calls work on the same member list under m_mutex and reach a graph through MemberLock,
 * so the lock order is group mutex first, then port lock. Close must join the thread without
 * holding m_mutex, since a running pass needs it. The functions at the end keep the list of live
 * groups under a separate lock.
 */
#include "PlayGroup/PlayGroup.h"

#include "PlayGraph.h"
#include "PlayMethod/PlayClock.h"
#include "PortMgr.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <set>

namespace Vidrel {

namespace {

const int kFileMode = STREAM_MODE_FILE;

PlayTimeRecord timeRecordOf(uint32_t t)
{
    PlayDateTimeRecord d;
    timeToRecord(t, &d);
    return PlayTimeRecord{d.year, d.month, d.day, d.hour, d.minute, d.second};
}

// A member's graph under its port lock; null without one. Never makes a graph.
class MemberLock
{
public:
    // m_lock is declared before m_graph and is therefore taken first, so the graph pointer is read
    // under the port lock. The port must be a valid index into both arrays.
    explicit MemberLock(int port) : m_lock(&portMgr().m_portMutex[port]), m_graph(portMgr().m_playGraph[port]) {}
    CPlayGraph* graph() const { return m_graph; }

private:
    CSFAutoMutexLock m_lock;
    CPlayGraph* m_graph;
};

} // namespace

// File mode is assumed until GetGroupBaseTime reads the real mode from a member's state. A base
// time of 0 stands for none yet.
CPlayGroup::CPlayGroup()
    : m_bStopSync(0),
      m_bFirstSync(1),
      m_nDirection(0),
      m_bPause(0),
      m_fSpeed(1.0f),
      m_nStreamMode(kFileMode),
      m_nLastBaseTime(0),
      m_bThreadRunning(false)
{
}

CPlayGroup::~CPlayGroup() { Close(); }

int CPlayGroup::Open()
{
    m_bStopSync = 0;
    {
        // After an earlier Open the sync thread may already be running, and it clears this flag
        // under the same lock.
        CSFAutoMutexLock lock(&m_mutex);
        m_bFirstSync = 1;
    }
    if (!m_syncEvent.SFCreateEvent(0))
    {
        PLAY_LOG(PLAY_LOG_ERROR, "m_syncEvent.SFCreateEvent failed.");
        return -1;
    }
    if (!m_bThreadRunning)
    {
        if (!m_syncThread.CreateThread(&CPlayGroup::SyncThread, this))
        {
            m_syncEvent.Close();
            PLAY_LOG(PLAY_LOG_ERROR, "m_syncThread.CreateThread failed.");
            return -1;
        }
        m_bThreadRunning = true;
    }
    return 0;
}

int CPlayGroup::Close()
{
    // The flag goes up before the signal, so the woken thread sees it and leaves. The other way
    // round it could run one more pass and wait again while Join is held up.
    m_bStopSync = 1;
    if (m_bThreadRunning)
    {
        m_syncEvent.Signal();
        m_syncThread.Join(SF_INFINITE);
        m_bThreadRunning = false;
    }
    m_syncEvent.Close();
    CSFAutoMutexLock lock(&m_mutex);
    // Under the lock, as the sync pass writes it.
    m_bFirstSync = 0;
    m_ports.clear();
    return 0;
}

unsigned int CPlayGroup::SyncPeriodMs() const
{
    // One read, so the test and the division see the same value even while SetSpeed changes it.
    // Speed 4 gives 250 ms; 1 and below keep 1000 ms.
    const float speed = m_fSpeed;
    return speed > 1.0f ? unsigned(1000.0f / speed) : 1000u;
}

unsigned int CPlayGroup::SyncThread(void* arg)
{
    CPlayGroup* self = static_cast<CPlayGroup*>(arg);
    while (!self->m_bStopSync)
    {
        self->m_syncEvent.Wait(self->SyncPeriodMs());
        // The wait ends by timeout or by Close's signal; this second test keeps a closing group
        // from starting another pass.
        if (self->m_bStopSync)
            break;
        self->Sync();
    }
    return 0;
}

std::vector<int> CPlayGroup::Members()
{
    CSFAutoMutexLock lock(&m_mutex);
    return std::vector<int>(m_ports.begin(), m_ports.end());
}

bool CPlayGroup::CheckPortState(int port)
{
    // The range test has to come first, because the port state is looked up by index.
    if (!CPortMgr::IsPort(port) || portMgr().m_portState[port] == PORT_FREE)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "CheckPortState.port state is cloed.");
        return false;
    }
    return true;
}

// Needs m_mutex held. A port that is not in the list leaves it unchanged.
void CPlayGroup::Drop(int port) { m_ports.erase(std::remove(m_ports.begin(), m_ports.end(), port), m_ports.end()); }

int CPlayGroup::AddPlayGraph(int port)
{
    CSFAutoMutexLock lock(&m_mutex);
    // A port is listed once at most; adding it again gives -1 and keeps the base time.
    if (std::find(m_ports.begin(), m_ports.end(), port) != m_ports.end())
        return -1;
    m_ports.push_back(port);
    // With the base cleared, QueryPlayingTime answers -1 until a sync pass or Seek sets a new one.
    m_nLastBaseTime = 0;
    return 0;
}

int CPlayGroup::DelPlayGraph(int port)
{
    CSFAutoMutexLock lock(&m_mutex);
    // The port leaves the list first, so it is out of the group even where a later check returns
    // -1.
    Drop(port);
    m_nLastBaseTime = 0;
    if (m_bPause)
        return 0;
    if (!CPortMgr::IsPort(port))
        return -1;
    MemberLock member(port);
    if (!CheckPortState(port))
    {
        PLAY_LOG(PLAY_LOG_ERROR, "CheckPortState failed.");
        return -1;
    }
    if (!member.graph())
    {
        PLAY_LOG(PLAY_LOG_ERROR, "DelPlayGraph.pPlayGraph is NULL.");
        return -1;
    }
    // SyncPorts may have paused this member for running ahead, and no later pass would resume it
    // once it is off the list. In a paused group it stays as it is.
    PlayState state = {};
    if (member.graph()->GetPlayState(&state) == 1 && state.pauseFlag)
        member.graph()->Pause(0);
    return 0;
}

int CPlayGroup::SetDirection(int direction)
{
    CSFAutoMutexLock lock(&m_mutex);
    m_nDirection = direction;
    for (int port : m_ports)
    {
        MemberLock member(port);
        if (CheckPortState(port) && member.graph())
            member.graph()->SetPlayDirection(direction);
    }
    return 0;
}

int CPlayGroup::SetSpeed(float speed)
{
    CSFAutoMutexLock lock(&m_mutex);
    for (int port : m_ports)
    {
        MemberLock member(port);
        if (CheckPortState(port) && member.graph())
            member.graph()->SetPlaySpeed(speed);
    }
    // The sync thread takes this up for its next wait; a wait already running keeps its length.
    m_fSpeed = speed;
    return 0;
}

// Pausing also makes Sync skip its passes. Resuming starts only the members that IsPortReadyToPlay
// finds behind the base: with a base of 100 in forward play, one paused at 98 resumes at once,
// while one at 100 is left to the next sync pass.
int CPlayGroup::Pause(int pause)
{
    CSFAutoMutexLock lock(&m_mutex);
    m_bPause = pause;
    for (int port : m_ports)
    {
        if (pause)
        {
            MemberLock member(port);
            if (CheckPortState(port) && member.graph())
                member.graph()->Pause(1);
        }
        else if (IsPortReadyToPlay(port))
        {
            // IsPortReadyToPlay has given up the port lock by now, so the graph is fetched and
            // tested anew.
            MemberLock member(port);
            if (member.graph())
                member.graph()->Pause(0);
        }
    }
    return 0;
}

int CPlayGroup::Step()
{
    CSFAutoMutexLock lock(&m_mutex);
    for (int port : m_ports)
    {
        MemberLock member(port);
        if (CheckPortState(port) && member.graph())
            member.graph()->OneByOne();
    }
    return 0;
}

int CPlayGroup::Seek(const PlayDateTimeRecord* time)
{
    // A null time is no error: nothing moves and the result is 0.
    if (!time)
        return 0;
    CSFAutoMutexLock lock(&m_mutex);
    const PlayTimeRecord record = {time->year, time->month, time->day, time->hour, time->minute, time->second};
    const uint32_t t = makeTime(time->year, time->month, time->day, time->hour, time->minute, time->second);
    for (int port : m_ports)
    {
        MemberLock member(port);
        CPlayGraph* g = member.graph();
        if (!CheckPortState(port) || !g)
            continue;
        if (m_nStreamMode == kFileMode)
        {
            // A file plays on only when its seek returned 0; after any other result it is left
            // paused.
            g->Pause(g->SeekByAbsTime(&record) == 0 ? 0 : 1);
            continue;
        }
        // Streams: what is buffered belongs to the old position.
        g->GetNetSource().ResetBuffer();
        g->GetPlayMethod().Reset();
        playSleepMs(40);
        g->GetPlayMethod().Reset();
        g->GetPlayMethod().Reset();
        playSleepMs(40);
        g->GetPlayMethod().Reset();
        g->Pause(0);
    }
    // Set once the members have moved and still under m_mutex, so no sync pass judges the new
    // positions by the old base.
    m_nLastBaseTime = t;
    return 0;
}

int CPlayGroup::QueryPlayingTime(PlayDateTimeRecord* time)
{
    // One read of the atomic, without m_mutex: the value tested is the value converted, even if a
    // pass stores a new one in between.
    const uint32_t base = m_nLastBaseTime;
    if (!time || base == 0)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "pDateTime or m_nLastBaseTime is NULL.");
        return -1;
    }
    timeToRecord(base, time);
    time->reserved = 0;
    return 1;
}

// A paused group returns before m_bFirstSync is cleared, so the first pass that does run still
// lines the members up. The flag falls last because SyncPorts reads it.
void CPlayGroup::Sync()
{
    CSFAutoMutexLock lock(&m_mutex);
    if (m_bPause)
        return;
    uint32_t base = GetGroupBaseTime();
    base = AdjustBaseTime(base);
    SyncPorts(base);
    m_bFirstSync = 0;
}

// Forward the earliest time wins, backward the latest, so the slowest member sets the pace: 100,
// 103 and 105 give 100 forward and 105 backward.
uint32_t CPlayGroup::GetGroupBaseTime()
{
    uint32_t base = 0;
    // Members whose port was freed or lost its graph leave the group here.
    for (size_t i = 0; i < m_ports.size();)
    {
        const int port = m_ports[i];
        PlayState state = {};
        bool usable = false;
        bool counts = false;
        {
            MemberLock member(port);
            usable = CheckPortState(port) && member.graph();
            // A member that has shown nothing yet has no play time to offer.
            counts = usable && member.graph()->GetPlayState(&state) == 1;
        }
        if (!usable)
        {
            Drop(port);
            // The list has shifted, so the scan starts over. Times already taken in may come
            // again, which does no harm to a minimum or maximum.
            i = 0;
            continue;
        }
        ++i;
        if (!counts)
            continue;
        m_nStreamMode = state.openMode;
        const uint32_t last = m_nLastBaseTime;
        // A file that has ended or lies wholly behind the last base must not hold the others back:
        // with a last base of 100 in forward play, one covering 50 to 90 is left out.
        if (m_nStreamMode == kFileMode &&
            (state.endFlag || (m_nDirection == 0 && uint32_t(state.nEndTime) < last) ||
             (m_nDirection != 0 && uint32_t(state.nStartTime) > last)))
            continue;
        uint32_t cur = uint32_t(state.nCurPlayTime);
        // In a file starting at 100, a time of 98 counts as 100, while 0 stays 0.
        if (m_nStreamMode == kFileMode && cur > 0 && cur < uint32_t(state.nStartTime))
            cur = uint32_t(state.nStartTime);
        if (base == 0)
            base = cur;
        else
            base = m_nDirection == 0 ? std::min(base, cur) : std::max(base, cur);
    }
    return base;
}

// Carries the group over a gap between files when the base came out as 0. Forward from a last base
// of 100, files starting at 160 and 200 are both put at their beginning and the base becomes 160,
// the nearer. Backward, ends take the place of starts and the latest one wins.
uint32_t CPlayGroup::AdjustBaseTime(uint32_t base)
{
    if (m_nStreamMode != kFileMode || base != 0)
        return base;
    const uint32_t last = m_nLastBaseTime;
    for (size_t i = 0; i < m_ports.size();)
    {
        const int port = m_ports[i];
        MemberLock member(port);
        if (!CheckPortState(port) || !member.graph())
        {
            Drop(port);
            i = 0;
            continue;
        }
        ++i;
        PlayState state = {};
        if (member.graph()->GetPlayState(&state) != 1)
            continue;
        const uint32_t start = uint32_t(state.nStartTime), end = uint32_t(state.nEndTime);
        if (m_nDirection == 0 && start >= last)
        {
            member.graph()->SetPlayPos(0.0f);
            if (base == 0 || base >= start)
                base = start;
        }
        else if (m_nDirection != 0 && end <= last)
        {
            member.graph()->SetPlayPos(1.0f);
            if (base == 0 || base <= end)
                base = end;
        }
    }
    return base;
}

// SyncPorts has already passed over files whose span misses the base, so there this test keeps
// streams out of the first-pass jump.
bool CPlayGroup::IsGroupBaseTimeInVideo(uint32_t base, const PlayState& state)
{
    if (m_nStreamMode == kFileMode && base >= uint32_t(state.nStartTime) && base <= uint32_t(state.nEndTime))
        return true;
    PLAY_LOG(PLAY_LOG_ERROR, "IsGroupBaseTimeInVideo.nGroupBaseTime is  low to stuPlayState.nStartTime and  is high "
                             "stuPlayState.nEndTime FALSE.");
    return false;
}

// With base 100 in forward play, a member at 103 is paused and resumes in the pass where the base
// has caught up. On the first pass a file is set to 100 and runs on instead. Backward the
// comparison is mirrored, without that jump.
void CPlayGroup::SyncPorts(uint32_t base)
{
    for (int port : m_ports)
    {
        MemberLock member(port);
        CPlayGraph* g = member.graph();
        if (!CheckPortState(port) || !g)
            continue;
        PlayState state = {};
        if (g->GetPlayState(&state) != 1)
            continue;
        const uint32_t cur = uint32_t(state.nCurPlayTime);
        // The base has not reached this file yet or has left it behind. Both ends of the span
        // still belong to it.
        if (m_nStreamMode == kFileMode && (base < uint32_t(state.nStartTime) || base > uint32_t(state.nEndTime)))
        {
            g->Pause(1);
            continue;
        }
        if (m_nDirection == 0)
        {
            if (cur > base)
            {
                g->Pause(1);
                if (m_bFirstSync && IsGroupBaseTimeInVideo(base, state))
                {
                    const PlayTimeRecord at = timeRecordOf(base);
                    g->SetPlayedAbsTime(&at);
                    g->Pause(0);
                }
            }
            else if (state.pauseFlag)
                g->Pause(0);
        }
        else
        {
            if (cur < base)
                g->Pause(1);
            else if (state.pauseFlag)
                g->Pause(0);
        }
    }
    m_nLastBaseTime = base;
}

bool CPlayGroup::IsPortReadyToPlay(int port)
{
    MemberLock member(port);
    if (!CheckPortState(port) || !member.graph())
    {
        PLAY_LOG(PLAY_LOG_ERROR, "CheckPortState(nPort) failed or pPlayGraph is NULL.");
        return false;
    }
    PlayState state = {};
    member.graph()->GetPlayState(&state);
    const uint32_t last = m_nLastBaseTime;
    if (state.openMode == kFileMode && (last < uint32_t(state.nStartTime) || last > uint32_t(state.nEndTime)))
    {
        PLAY_LOG(PLAY_LOG_ERROR, "m_nLastBaseTime out of the range of nStartTime and nEndTime.");
        return false;
    }
    const uint32_t cur = uint32_t(state.nCurPlayTime);
    // Equal times count as ready only backward; forward, the member must be strictly earlier than
    // the base.
    const bool behind = m_nDirection == 0 ? cur < last : cur >= last;
    if (!behind)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "nCurPlayTime is error.");
        return false;
    }
    if (state.pauseFlag)
        return true;
    PLAY_LOG(PLAY_LOG_ERROR, "IsPortReadyToPlay failed.");
    return false;
}

// ---------------------------------------------------------------------------------------------
// The groups the exports handed out

namespace {

// Built on the first call, so the order of static initialisation between files does not matter.
std::mutex& groupsLock()
{
    static std::mutex m;
    return m;
}

std::set<const void*>& groups()
{
    static std::set<const void*> s;
    return s;
}

} // namespace

CPlayGroup* openPlayGroup()
{
    CPlayGroup* group = new (std::nothrow) CPlayGroup;
    if (!group)
        return nullptr;
    if (group->Open() != 0)
    {
        delete group;
        return nullptr;
    }
    // Listed only after Open succeeded, so isLivePlayGroup never finds a group whose start failed.
    std::lock_guard<std::mutex> g(groupsLock());
    groups().insert(group);
    return group;
}

bool isLivePlayGroup(const void* handle)
{
    // The address is only looked up, not followed, so the handle of a deleted group can be asked
    // about too.
    std::lock_guard<std::mutex> g(groupsLock());
    return handle && groups().count(handle) != 0;
}

int closePlayGroup(CPlayGroup* group)
{
    {
        // Erasing under the lock lets one caller win: a second close of the same handle finds
        // nothing and returns before it touches the group.
        std::lock_guard<std::mutex> g(groupsLock());
        if (!group || groups().erase(group) == 0)
            return 0;
    }
    // Called outside groupsLock, because it joins the sync thread and calls for other groups
    // should not wait for that.
    if (group->Close() != 0)
    {
        std::lock_guard<std::mutex> g(groupsLock());
        groups().insert(group);
        return 0;
    }
    delete group;
    return 1;
}

} // namespace Vidrel
