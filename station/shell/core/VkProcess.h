// Processes by executable name, limited to the current user's processes.
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Number of running processes of the current user whose executable file name equals
// name exactly (case-sensitive); *pid receives the id of the last match in pid order
// and is left unchanged when there is none. 0 when the process list cannot be read.
int GetProcessCount(const QString &name, quint32 *pid);

// Ends a process of the current user at once, but only when its executable is still
// named name (a pid may have been reused). True when the signal was sent.
bool TerminateProcessByPid(quint32 pid, const QString &name);

// A helper program started by the station: its pid and the kernel's start time of that
// process, which tells it apart from a later process given the same pid.
struct VkStartedProcess {
    quint32 pid = 0;
    quint64 startTime = 0;  // clock ticks after boot; 0: unknown
};

// The record of a process that runs now; an empty record when it cannot be read.
VkStartedProcess StartedProcess(qint64 pid);

// Ends the process of the record, but only while that very process still runs under name.
// True when the signal was sent.
bool TerminateStartedProcess(const VkStartedProcess &process, const QString &name);

// Limits the calls above to the children of parent (0, the default: all of the user's
// processes). Test programs set it to themselves, so they neither see nor end the
// same-named programs that other tests run at the same time.
void SetProcessParentScope(qint64 parent);

// Limits the calls above to programs whose executable lies in folder (empty, the default: any
// folder). A station started by a test with VASKOR_PROCESS_FOLDER set to its own program folder
// neither counts nor ends the same-named programs other tests or users run meanwhile.
void SetProcessFolderScope(const QString &folder);

// Starts program detached (an argument vector, never a shell; a name without '/' is looked up
// on PATH): in a session of its own, inheriting nothing beyond its standard streams, and never
// waited for. pid: the program's own process. False when it could not be started.
bool StartDetachedProcess(const QString &program, const QStringList &arguments,
                          const QString &workingDirectory = QString(), qint64 *pid = nullptr);

// Milliseconds since the system started.
qint64 SystemUptimeMs();
