// The port table behind the playback interface: for each of the 512 ports a lock, a state and,
// while the port is in use, its play graph; and which ports may sound.
#ifndef VIDREL_PORTMGR_H
#define VIDREL_PORTMGR_H

#include "Common/SFSystem.h"

#include <cstdint>
#include <vector>

namespace Vidrel {

class CPlayGraph;

enum PortState
{
    PORT_FREE = 0,
    PORT_RESERVED = 1,
    PORT_OPEN = 2,
    PORT_PLAYING = 3,
    PORT_STOPPED = 4
};

class CPortMgr
{
public:
    enum
    {
        kPortCount = 512,
        kFirstFreePort = 101
    };

    CPortMgr();
    virtual ~CPortMgr();
    CPortMgr(const CPortMgr&) = delete;
    CPortMgr& operator=(const CPortMgr&) = delete;

    static bool IsPort(int port) { return unsigned(port) < unsigned(kPortCount); }

    // Under the port's lock: the port's graph, made when it has none; null when none can be made.
    CPlayGraph* GetPlayGraph(int port);
    // Under the port's lock: deletes the graph and frees the port.
    void FreePort(int port);
    // Deletes every port's graph, stopping its threads, and frees every port.
    void FreeAll();

    void SetSoundPort(int port);
    int GetSoundPort();
    bool HasSoundPort();
    int AddShareSoundPort(int port);
    int RemoveShareSoundPort(int port);
    int IsShareSoundPort(int port);
    int HasShareSoundPorts();

    // A port's state and graph are read and written only under its lock.
    CSFMutex m_portMutex[kPortCount];
    CPlayGraph* m_playGraph[kPortCount];
    int32_t m_portState[kPortCount];
    // Changes of the exclusive sound happen one at a time; taken before any port lock.
    CSFMutex m_soundSwitchMutex;

private:
    CSFMutex m_soundMutex;
    int32_t m_nSoundPort;
    std::vector<int32_t> m_shareSoundPorts;
    CSFMutex m_shareSoundMutex;
};

// The one table of the library.
CPortMgr& portMgr();

} // namespace Vidrel

#endif
