// Copies of an idle program under chosen names, ended when the test ends.
#pragma once

#include "VkProcess.h"

#include <QFile>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <memory>
#include <vector>

class NamedProcesses {
public:
    explicit NamedProcesses(const QString &dir) : m_dir(dir) {}
    ~NamedProcesses()
    {
        for (auto &p : m_procs) {
            p->kill();
            p->waitForFinished(5000);
        }
    }
    // Places the idle program as dir/name (without starting it).
    QString Install(const QString &name)
    {
        const QString path = m_dir + "/" + name;
        QFile::remove(path);
        QFile::copy(VK_IDLE_PATH, path);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    qint64 Start(const QString &name)
    {
        auto p = std::make_unique<QProcess>();
        p->start(Install(name), QStringList());
        p->waitForStarted(5000);
        const qint64 pid = p->processId();
        m_procs.push_back(std::move(p));
        return pid;
    }

private:
    QString m_dir;
    std::vector<std::unique_ptr<QProcess>> m_procs;
};

// Waits (bounded, 5 s by default) until the count of processes of that name reaches n.
inline bool WaitForCount(const QString &name, int n, int ms = 5000)
{
    for (int i = 0; i < ms / 10; ++i) {
        if (GetProcessCount(name, nullptr) == n)
            return true;
        QThread::msleep(10);
    }
    return false;
}
