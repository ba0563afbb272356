// Several ports played in step: the group steers direction, speed, pause, single steps and seeks
// of all its members, and its sync thread holds back members that run ahead of the slowest one.
#ifndef VIDREL_PLAYGROUP_PLAYGROUP_H
#define VIDREL_PLAYGROUP_PLAYGROUP_H

#include "Common/PlayCommon.h"
#include "Common/SFSystem.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace Vidrel {

struct PlayState;

class ISFPlayGroup
{
public:
    virtual ~ISFPlayGroup() {}
    virtual int Open() = 0;
    virtual int AddPlayGraph(int port) = 0;
    virtual int DelPlayGraph(int port) = 0;
    virtual int Close() = 0;
    virtual int SetDirection(int direction) = 0;
    virtual int SetSpeed(float speed) = 0;
    virtual int Pause(int pause) = 0;
    virtual int Step() = 0;
    virtual int Seek(const PlayDateTimeRecord* time) = 0;
    virtual int QueryPlayingTime(PlayDateTimeRecord* time) = 0;
};

class CPlayGroup : public ISFPlayGroup
{
public:
    CPlayGroup();
    ~CPlayGroup() override;
    CPlayGroup(const CPlayGroup&) = delete;
    CPlayGroup& operator=(const CPlayGroup&) = delete;

    int Open() override;
    int AddPlayGraph(int port) override;
    int DelPlayGraph(int port) override;
    int Close() override;
    int SetDirection(int direction) override;
    int SetSpeed(float speed) override;
    int Pause(int pause) override;
    int Step() override;
    int Seek(const PlayDateTimeRecord* time) override;
    // 1 with the base time; -1 without one.
    int QueryPlayingTime(PlayDateTimeRecord* time) override;

    // One synchronisation pass, as the sync thread runs it each period.
    void Sync();
    // The sync thread's period in milliseconds at the group's speed.
    unsigned int SyncPeriodMs() const;
    std::vector<int> Members();
    uint32_t LastBaseTime() const { return m_nLastBaseTime; }

private:
    static unsigned int SyncThread(void* arg);
    bool CheckPortState(int port);
    uint32_t GetGroupBaseTime();
    uint32_t AdjustBaseTime(uint32_t base);
    void SyncPorts(uint32_t base);
    bool IsGroupBaseTimeInVideo(uint32_t base, const PlayState& state);
    bool IsPortReadyToPlay(int port);
    void Drop(int port);

    CSFEvent m_syncEvent;
    CSFThread m_syncThread;
    std::atomic<int32_t> m_bStopSync;
    int32_t m_bFirstSync;
    std::vector<int32_t> m_ports;
    CSFMutex m_mutex;
    int32_t m_nDirection;
    int32_t m_bPause;
    std::atomic<float> m_fSpeed;
    int32_t m_nStreamMode;
    std::atomic<uint32_t> m_nLastBaseTime;
    bool m_bThreadRunning;
};

// Groups made by the exports; a handle is good only while its group is listed.
CPlayGroup* openPlayGroup();
bool isLivePlayGroup(const void* handle);
// 1 when the group was closed and deleted.
int closePlayGroup(CPlayGroup* group);

} // namespace Vidrel

#endif
