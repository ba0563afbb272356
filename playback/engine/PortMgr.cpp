#include "PortMgr.h"

#include "Common/PlayCommon.h"
#include "PlayGraph.h"

#include <algorithm>
#include <new>

namespace Vidrel {

namespace {

// Made after the library's attach object and destroyed before it, so that lines logged while the
// graphs are deleted still reach the log library.
CPortMgr g_portMgr __attribute__((init_priority(103)));

} // namespace

CPortMgr& portMgr() { return g_portMgr; }

CPortMgr::CPortMgr() : m_playGraph(), m_portState(), m_nSoundPort(-1) {}

CPortMgr::~CPortMgr() { FreeAll(); }

void CPortMgr::FreeAll()
{
    // Graphs left on free ports by a setting made before an open go too: nothing else frees them.
    for (int port = 0; port < kPortCount; ++port)
    {
        CSFAutoMutexLock lock(&m_portMutex[port]);
        FreePort(port);
    }
}

CPlayGraph* CPortMgr::GetPlayGraph(int port)
{
    if (!m_playGraph[port])
    {
        PLAY_LOG(PLAY_LOG_INFO, "new one port %d", port);
        m_playGraph[port] = new (std::nothrow) CPlayGraph(port);
    }
    return m_playGraph[port];
}

void CPortMgr::FreePort(int port)
{
    delete m_playGraph[port];
    m_playGraph[port] = nullptr;
    m_portState[port] = PORT_FREE;
}

void CPortMgr::SetSoundPort(int port)
{
    CSFAutoMutexLock lock(&m_soundMutex);
    m_nSoundPort = port;
}

int CPortMgr::GetSoundPort()
{
    CSFAutoMutexLock lock(&m_soundMutex);
    return m_nSoundPort;
}

bool CPortMgr::HasSoundPort() { return GetSoundPort() != -1; }

int CPortMgr::AddShareSoundPort(int port)
{
    CSFAutoMutexLock lock(&m_shareSoundMutex);
    if (std::find(m_shareSoundPorts.begin(), m_shareSoundPorts.end(), port) == m_shareSoundPorts.end())
        m_shareSoundPorts.push_back(port);
    return 1;
}

int CPortMgr::RemoveShareSoundPort(int port)
{
    CSFAutoMutexLock lock(&m_shareSoundMutex);
    auto it = std::find(m_shareSoundPorts.begin(), m_shareSoundPorts.end(), port);
    if (it != m_shareSoundPorts.end())
        m_shareSoundPorts.erase(it);
    return 1;
}

int CPortMgr::IsShareSoundPort(int port)
{
    CSFAutoMutexLock lock(&m_shareSoundMutex);
    return std::find(m_shareSoundPorts.begin(), m_shareSoundPorts.end(), port) != m_shareSoundPorts.end() ? 1 : 0;
}

int CPortMgr::HasShareSoundPorts()
{
    CSFAutoMutexLock lock(&m_shareSoundMutex);
    return m_shareSoundPorts.empty() ? 0 : 1;
}

} // namespace Vidrel
