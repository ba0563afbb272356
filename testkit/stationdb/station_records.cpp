// station_records [--hold] FOLDER PATH START END SIZE CHANNEL: one Records row in
// FOLDER/RecordInfo.sqlite, written by the station's own code (for the simulator's program tests
// and benchmark). --hold: then "held" on its output, and the databases stay open as a running
// station holds them until its input ends (or it is killed).
#include "StationRecords.h"

#include "VkDatabase.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bool hold = argc > 1 && std::strcmp(argv[1], "--hold") == 0;
    if (hold) {
        --argc;
        ++argv;
    }
    if (argc != 7) {
        std::fprintf(stderr, "usage: station_records [--hold] FOLDER PATH START END SIZE CHANNEL\n");
        return 2;
    }
    testkit::StationRecord r;
    r.filePath = QString::fromUtf8(argv[2]);
    r.startTime = QString::fromUtf8(argv[3]);
    r.endTime = QString::fromUtf8(argv[4]);
    r.fileSize = std::strtoll(argv[5], nullptr, 10);
    r.channelId = std::atoi(argv[6]);
    if (!testkit::AddStationRecord(QString::fromUtf8(argv[1]), r, hold))
        return 1;
    if (hold) {
        std::printf("held\n");
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
        CloseStationDatabases();
    }
    return 0;
}
