// A station in a temporary folder with a record database filled through the sqlite3 tool,
// and a query thread driven the way the file page drives it.
#pragma once

#include "QueryThread.h"
#include "TestEnv.h"
#include "VkDatabase.h"
#include "VkSessionMgr.h"
#include "VkThumbnailPanel.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <memory>

struct RowSpec {
    QString path, name;
    int type;
    QString start, end;
    QString dev;
    int status;
    QString caseCode, caseMemo, police;
};

class FilesEnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every text names its key, so results are told apart by text.
        const char *keys[] = {"T_record", "T_image", "T_audio", "T_all", "T_alldev", "T_allpolice",
                              "T_latestthrday", "T_latestweek", "T_latesthalfmon", "T_latestmon",
                              "Msg_havefound", "Msg_uploaded", "Msg_waitforupload", "Msg_nouploaded", "T_delfile", "T_playrate",
                              "Msg_FileNotExistsToPlay", "T_logcopyfile"};
        QByteArray body;
        for (const char *k : keys)
            body += QString("<%1 value=\"&lt;%1&gt;\"/>\n").arg(k).toUtf8();
        world.write("vaskorlang.xml",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Language><Chinese>\n" + body + "</Chinese></Language>\n");
        CloseLanguageFile();
        SetThumbnailWaitMs(300);  // fixture files hold no pictures
        session = std::make_unique<VkSessionMgr>();
        OpenStationDatabases();  // creates the file and the table
        Sqlite(world.file("RecordInfo.sqlite"), RecordsCreateStatement());
    }
    void TearDown() override { CloseStationDatabases(); }

    static QString Quote(const QString &t) { return "'" + QString(t).replace("'", "''") + "'"; }

    void AddRows(const QList<RowSpec> &rows)
    {
        QString sql = "begin;";
        for (const RowSpec &r : rows)
            sql += QString("insert into Records values(%1,%2,%3,1048576,%4,%5,%6,%7,%8,'',%9,0,'P1',%10);")
                       .arg(Quote(r.path), Quote(r.name))
                       .arg(r.type)
                       .arg(Quote(r.start), Quote(r.end), Quote(r.dev))
                       .arg(r.status)
                       .arg(Quote(r.caseCode), Quote(r.caseMemo), Quote(r.police));
        sql += "commit;";
        Sqlite(world.file("RecordInfo.sqlite"), sql);
    }
    QString Query(const QString &sql) { return Sqlite(world.file("RecordInfo.sqlite"), sql); }

    // A file on disk under the save folder; returns its full path.
    QString MakeFile(const QString &rel)
    {
        const QString full = world.file("save/" + rel);
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile f(full);
        f.open(QIODevice::WriteOnly);
        f.write("data");
        return full;
    }

    // Runs one task to its end, taking and answering every row as the page does; a search's
    // rows are collected in results.
    void Run(QueryThread &q, int task)
    {
        QEventLoop loop;
        if (task == QueryThread::TaskSearch)
            results.clear();
        QObject::connect(&q, &QueryThread::NotifyQueryInfo, &q,
                         [&](int i) {
                             rows << i;
                             FileRecord r;
                             if (q.TakeRow(i, &r))
                                 results << r;
                             sem.release();
                         },
                         Qt::DirectConnection);
        QObject::connect(&q, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        q.StartTask(task);
        loop.exec();
        ASSERT_TRUE(q.wait(5000));
        QObject::disconnect(&q, &QueryThread::NotifyQueryInfo, &q, nullptr);
    }

    std::unique_ptr<QueryThread> NewThread()
    {
        auto q = std::make_unique<QueryThread>(session.get(), nullptr, &sem);
        q->SetRowPauseMs(0);
        q->SetDeviceText(GetLanguageText("T_alldev"));
        q->SetPoliceName(GetLanguageText("T_allpolice"));
        return q;
    }

    TempWorld world;
    std::unique_ptr<VkSessionMgr> session;
    QList<FileRecord> results;
    QSemaphore sem{0};
    QList<int> rows;
};
