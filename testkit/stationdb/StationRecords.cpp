/*
 * Writes one record row through the station's own database calls, which take the folder from a
 * program-wide setting made before the open; the insert runs only if the table upgrade succeeded.
 */
#include "StationRecords.h"

#include "VkCollectRules.h"
#include "VkDatabase.h"
#include "VkTrace.h"

#include <QFileInfo>

namespace testkit {

bool AddStationRecord(const QString &folder, const StationRecord &record, bool keepOpen)
{
    VkSetProgramDir(folder);
    OpenStationDatabases();
    bool ok = UpgradeRecordDatabase(GetRecordDatabase());
    if (ok) {
        VkRecordRow row;
        row.filePath = record.filePath;
        // An empty name falls back to the last part of the path: "/media/a.mp4" gives "a.mp4".
        row.fileName = record.fileName.isEmpty() ? QFileInfo(record.filePath).fileName() : record.fileName;
        row.fileSize = record.fileSize;
        row.startTime = record.startTime;
        row.endTime = record.endTime;
        row.devSerial = record.devSerial;
        row.channelId = quint16(record.channelId);
        row.policeId = record.policeId;
        row.policeName = record.policeName;
        ok = InsertRecordRow(GetRecordDatabase(), row);
    }
    // Reached after a failed upgrade or insert too, so with keepOpen a false result still leaves
    // closing to the caller.
    if (!keepOpen)
        CloseStationDatabases();
    return ok;
}

} // namespace testkit
