// The steps every port-addressed export takes after its entry line: the port check, the port's
// lock and the port's play graph, made when it has none.
#ifndef VIDREL_PLAYAPIFRAME_H
#define VIDREL_PLAYAPIFRAME_H

#include "Common/PlayCommon.h"
#include "PlayGraph.h"
#include "PortMgr.h"
#include "vidrel/PlayApi.h"

#include <type_traits>
#include <utility>

namespace Vidrel {
namespace api {

// Whether an export that finds no graph says so in the log.
enum GraphStep
{
    kNullLine,
    kSilent
};

void logNullGraph(int port);

// Runs body(graph) or body(graph, state) under the port's lock; `failure` for a port outside
// 0..511, when admit(state) refuses the port's state (before a graph is made) and when no graph
// can be made. A state the body writes is the port's new state.
template <typename R, typename A, typename F>
R withGraphIf(int port, R failure, GraphStep step, A&& admit, F&& body)
{
    if (!CPortMgr::IsPort(port))
        return failure;
    CPortMgr& table = portMgr();
    CSFAutoMutexLock lock(&table.m_portMutex[port]);
    if (!admit(table.m_portState[port]))
        return failure;
    CPlayGraph* graph = table.GetPlayGraph(port);
    if (!graph)
    {
        if (step == kNullLine)
            logNullGraph(port);
        return failure;
    }
    if constexpr (std::is_invocable_v<F, CPlayGraph&, int32_t&>)
        return body(*graph, table.m_portState[port]);
    else
        return body(*graph);
}

template <typename R, typename F>
R withGraph(int port, R failure, GraphStep step, F&& body)
{
    return withGraphIf(port, failure, step, [](int32_t) { return true; }, std::forward<F>(body));
}

// The state test of the buffer exports: an open port.
bool isOpened(int32_t state);

inline PlayWindowHandle windowHandle(PLAY_HWND window) { return reinterpret_cast<PlayWindowHandle>(window); }

// The close operations' common part, under the port's lock.
int closePort(int port, bool stream);

} // namespace api
} // namespace Vidrel

#endif
