// A temporary world for one test: settings tree and program folder inside one temporary
// folder. The working folder stays where the test started: the station never looks there.
#pragma once

#include "VkLanguage.h"
#include "VkTrace.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

class TempWorld {
public:
    TempWorld()
    {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path() + "/config");
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir.path() + "/config");
        VkSetProgramDir(m_dir.path());
        CloseLanguageFile();
    }
    ~TempWorld()
    {
        CloseLanguageFile();
    }
    QString path() const { return m_dir.path(); }
    QString file(const QString &name) const { return m_dir.path() + "/" + name; }
    QString settingsFile() const { return m_dir.path() + "/config/Orvex Tech/Vaskor.conf"; }
    QByteArray read(const QString &name) const
    {
        QFile f(file(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    void write(const QString &name, const QByteArray &data) const
    {
        QFile f(file(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(data);
    }

private:
    QTemporaryDir m_dir;
};

// Runs a program and returns its standard output; fails the test on a non-zero exit.
inline QString RunTool(const QString &program, const QStringList &args, const QByteArray &input = QByteArray())
{
    QProcess p;
    p.start(program, args);
    EXPECT_TRUE(p.waitForStarted(10000)) << program.toStdString();
    if (!input.isEmpty())
        p.write(input);
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The station's connections may hold the database a moment (a write, a log's recovery or
// checkpoint): the tool waits for them as they wait for each other.
inline QString Sqlite(const QString &db, const QString &sql)
{
    return RunTool("sqlite3", {"-cmd", ".timeout 10000", db, sql}).trimmed();
}
