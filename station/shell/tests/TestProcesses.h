// Copies of an idle program under chosen names, ended when the test ends.
#pragma once

#include "VkProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>
#include <unistd.h>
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

// Watches, while it lives, for a station program ("Vaskor") of this user outside this test: on
// a shared machine an older station may end programs of a helper's name whoever started them,
// which a test of who ends what must not take for the station under test.
class ForeignStationWatch {
public:
    ForeignStationWatch()
        : m_thread([this] {
              while (!m_done.load()) {
                  if (AnyStation())
                      m_seen.store(true);
                  QThread::msleep(20);
              }
          })
    {
    }
    ~ForeignStationWatch()
    {
        m_done.store(true);
        m_thread.join();
    }
    bool Seen() const { return m_seen.load(); }

private:
    // Whatever the process scope of the test: every process of this user running "Vaskor".
    static bool AnyStation()
    {
        const QDir proc(QStringLiteral("/proc"));
        for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool number = false;
            entry.toInt(&number);
            if (number && QFileInfo(proc.filePath(entry)).ownerId() == ::getuid() &&
                QFileInfo(proc.filePath(entry + QStringLiteral("/exe"))).symLinkTarget().endsWith(QStringLiteral("/Vaskor")))
                return true;
        }
        return false;
    }

    std::atomic<bool> m_done{false}, m_seen{false};
    std::thread m_thread;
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
