// A temporary station for the upgrade tests: its program folder holds the packages, every
// text reads as its own key, and the push sender is the python3 script beside the tests.
#pragma once

#include "SettingsEnv.h"
#include "VkUpdateThread.h"

#include <QDir>
#include <QElapsedTimer>
#include <QMutex>
#include <QProcess>
#include <QThread>

#include <functional>

inline QByteArray UpgradeLanguageFile()
{
    QByteArray body;
    for (const char *k : {"T_notice", "Msg_nopermission", "T_dev", "T_logupgrade", "Msg_devupgrading",
                          "T_collectfilefailed", "Btn_upgrade", "Btn_manualupgrade", "T_autoUpgrade",
                          "Btn_manualselupgradepacage", "T_curversion", "T_upgradeversion", "T_device",
                          "Msg_upgradefailed", "Msg_selectconnecteddev", "Msg_devnotsupportupgrade",
                          "Msg_selupgradefile", "Msg_isupgrading", "Msg_devupldingtoupgradforbid",
                          "Msg_upgradefileerr", "Msg_upgradeerr", "Msg_upgradesendfileerr", "Msg_sendupgradefile",
                          "Msg_upgradesucced", "Msg_devtobereboot", "Msg_uitorebootupgrade", "T_logcofsave"})
        body += QByteArray("<") + k + " value=\"" + k + "\"/>";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Language><Chinese>" + body + "</Chinese><English>" + body +
           "</English></Language>\n";
}

class UpgradeWorld : public TempWorld {
public:
    UpgradeWorld() { write("vaskorlang.xml", UpgradeLanguageFile()); }
    // The package files of the program folder, sorted.
    QStringList Packages() const
    {
        QStringList out;
        for (const QString &f : QDir(path()).entryList(QDir::Files, QDir::Name))
            if (VkPackages::IsCandidate(f))
                out << f;
        return out;
    }
};

inline bool WaitFor(const std::function<bool()> &done, int ms = 10000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    return true;
}

// Bytes whose content shows where they came from: byte i of package seed s.
inline QByteArray PackageBytes(int size, int seed = 1)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 31 + seed * 7) & 0xFF);
    return b;
}

// What a listener announced, caught on whichever thread emits it.
class Announcements {
public:
    void Watch(VkUpdateServiceThread *svc)
    {
        QObject::connect(svc, &VkUpdateServiceThread::UpgradeFileCollected, svc,
                         [this](QString path) {
                             QMutexLocker l(&m_lock);
                             m_paths << path;
                         },
                         Qt::DirectConnection);
    }
    // The announcement reaches the main thread queued, posted before the task ended.
    QStringList Take()
    {
        QCoreApplication::processEvents();
        QMutexLocker l(&m_lock);
        QStringList out;
        out.swap(m_paths);
        return out;
    }

private:
    QMutex m_lock;
    QStringList m_paths;
};
