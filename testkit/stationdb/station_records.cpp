// station_records FOLDER PATH START END SIZE CHANNEL: one Records row in FOLDER/RecordInfo.sqlite,
// written by the station's own code (for the simulator's program tests and benchmark).
#include "StationRecords.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 7) {
        std::fprintf(stderr, "usage: station_records FOLDER PATH START END SIZE CHANNEL\n");
        return 2;
    }
    testkit::StationRecord r;
    r.filePath = QString::fromUtf8(argv[2]);
    r.startTime = QString::fromUtf8(argv[3]);
    r.endTime = QString::fromUtf8(argv[4]);
    r.fileSize = std::strtoll(argv[5], nullptr, 10);
    r.channelId = std::atoi(argv[6]);
    return testkit::AddStationRecord(QString::fromUtf8(argv[1]), r) ? 0 : 1;
}
