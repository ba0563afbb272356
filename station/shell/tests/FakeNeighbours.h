// Recording stand-ins for the neighbours of the main window: every call they receive is
// appended to one journal, so tests can check the window's order of calls.
#pragma once

#include <QMap>
#include <QMutex>
#include <QStringList>

struct FakeJournal {
    QMutex lock;
    QStringList calls;
    // Answers of the fakes.
    bool collecting = false;
    bool deleting = false;
    bool editing = false;
    QMap<int, int> devByLogin;
    bool acceptUDisk = false;  // AddUDiskDev takes drives with an ID
    QString zyId, zyText2, zyText3;  // what the other-vendor thread hands over

    static FakeJournal &Get();
    void Add(const QString &call);
    QStringList Take();
    void Reset();
};
