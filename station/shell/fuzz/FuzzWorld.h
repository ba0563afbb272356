// The station's world for fuzz targets: settings tree and program folder in one temporary
// folder, and the application object the settings and databases need.
#pragma once

#include "VkTrace.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <cstdint>
#include <utility>
#include <vector>

#include "ProgramTempDir.h"

class FuzzWorld {
public:
    static FuzzWorld &get()
    {
        static FuzzWorld world;
        return world;
    }

    QString file(const QString &name) const { return m_root + QLatin1Char('/') + name; }

    // name: inside the world, or an absolute path; folders are made as needed.
    void write(const QString &name, const QByteArray &bytes) const
    {
        const QString path = QDir::isAbsolutePath(name) ? name : file(name);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(bytes);
    }

private:
    FuzzWorld() : m_dir("vkfuzz")
    {
        static int argc = 1;
        static char name[] = "vkfuzz";
        static char *argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);  // lives as long as the process
        m_root = QString::fromStdString(m_dir.path());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_root + "/config");
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_root + "/config");
        VkSetProgramDir(m_root);
    }

    testkit::ProgramTempDir m_dir;
    QString m_root;
};

// The input cut into parts at each "\n--\n" (seeds keep the parts readable).
inline std::vector<QByteArray> fuzzParts(const uint8_t *data, size_t size)
{
    const QByteArray all(reinterpret_cast<const char *>(data), int(size));
    std::vector<QByteArray> parts;
    int from = 0;
    for (int at; (at = all.indexOf("\n--\n", from)) >= 0; from = at + 4)
        parts.push_back(all.mid(from, at - from));
    parts.push_back(all.mid(from));
    return parts;
}
