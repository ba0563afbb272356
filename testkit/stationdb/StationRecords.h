// Records rows written the way the station writes them: its own databases opened in a program
// folder, the table brought to the station's layout, one collector row inserted with every value
// bound. Tests and benchmarks of the device simulator, which reads these rows, use it.
#pragma once

#include <QString>

#include <cstdint>

namespace testkit {

struct StationRecord {
    QString filePath;
    QString fileName;
    int64_t fileSize = 0;
    QString startTime; // "%4d-%02d-%02d %02d:%02d:%02d"
    QString endTime;
    int channelId = 0;
    QString devSerial = QStringLiteral("CAM0001");
    QString policeId = QStringLiteral("P001");
    QString policeName = QStringLiteral("Officer");
};

// Adds the row to "<folder>/RecordInfo.sqlite" (made when missing). False when it is not in.
// Kept open, the databases stay as a running station holds them (for a process that is then
// killed); else they are closed as the station closes them at its end.
bool AddStationRecord(const QString &folder, const StationRecord &record, bool keepOpen = false);

} // namespace testkit
