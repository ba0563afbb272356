/*
 * Resolves names against the program folder and appends trace lines there. The path helpers go
 * through VkProgramDir, so VkSetProgramDir redirects them together.
 */
#include "VkTrace.h"

#include <QCoreApplication>
#include <QFile>
#include <mutex>

namespace {
std::mutex g_dirLock;
QString g_dir;
} // namespace

QString VkProgramDir()
{
    std::lock_guard<std::mutex> lock(g_dirLock);
    // Empty means no override, so setting an empty folder returns to the application's own.
    if (g_dir.isEmpty())
        return QCoreApplication::applicationDirPath();
    return g_dir;
}

void VkSetProgramDir(const QString &dir)
{
    std::lock_guard<std::mutex> lock(g_dirLock);
    g_dir = dir;
}

QString VkProgramFile(const QString &name)
{
    return VkProgramDir() + QLatin1Char('/') + name;
}

QString VkSkinDir()
{
    return VkProgramFile(QStringLiteral("Skin/"));
}

void AppendDevErr(const QByteArray &line)
{
    QFile f(VkProgramFile(QStringLiteral("AddDevErr.txt")));
    if (f.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        f.write(line);
}
