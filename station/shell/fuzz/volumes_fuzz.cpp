// What a station reads about removable volumes: the mount table (part 1) and a camera's
// identity files on its volume (parts 2-4: Info.dat, id.txt, sn.txt; further parts: files in
// "LOG"). An empty part leaves its file out.
#include "FuzzWorld.h"
#include "VkVolumes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzWorld &world = FuzzWorld::get();
    const std::vector<QByteArray> parts = fuzzParts(data, size);
    const QStringList devices{QStringLiteral("8:16"), QStringLiteral("8:17"), QStringLiteral("179:0")};
    const QStringList mounts = RemovableMountPoints(parts[0], devices);
    if (mounts.size() > devices.size())
        __builtin_trap();  // each device once

    QDir(world.file(QStringLiteral("volume"))).removeRecursively();
    QDir root(world.file(QString()));
    root.mkpath(QStringLiteral("volume/DCIM/100MEDIA"));
    root.mkpath(QStringLiteral("volume/LOG"));
    static const char *const names[] = {"volume/DCIM/100MEDIA/Info.dat", "volume/id.txt", "volume/sn.txt"};
    for (size_t i = 1; i < parts.size(); ++i) {
        if (parts[i].isEmpty())
            continue;
        world.write(i <= 3 ? QLatin1String(names[i - 1]) : QStringLiteral("volume/LOG/%1.log").arg(i), parts[i]);
    }
    (void)ReadDriveId(world.file(QStringLiteral("volume")));
    return 0;
}
