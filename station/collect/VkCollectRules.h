// What every collection path does with one file of a camera: the folder and name it is
// stored under, the clash with an earlier file of that name, and the Records row.
#pragma once

#include <QSqlDatabase>
#include <QString>

#include <vector>

// One Records row as a collector writes it.
struct VkRecordRow {
    QString filePath;
    QString fileName;
    int recordType = 1;
    qint64 fileSize = 0;
    QString startTime;  // "%4d-%02d-%02d %02d:%02d:%02d"
    QString endTime;
    QString devSerial;
    int uploadStatus = 0;
    bool withCase = false;  // the case columns are written (network cameras)
    QString caseCode;
    QString caseMemo;
    quint16 channelId = 0;
    QString policeId;
    QString policeName;
};

// Every value bound; false when the row is not in.
bool InsertRecordRow(QSqlDatabase &db, const VkRecordRow &row);
// The rows in one transaction, committed (synced) once: which of them are in. A row refused
// alone is left out; when the transaction fails, none is in.
std::vector<bool> InsertRecordRows(QSqlDatabase &db, const std::vector<VkRecordRow> &rows);

// 1 when the file itself is to be sent (AutoUpload 2, or 1 and an important name), else 0.
int InitialUploadStatus(int autoUpload, const QString &fileName);
// "Z" or "z" in a name marks an important recording.
bool IsImportantName(const QString &fileName);

QString RecordTimeText(int year, int month, int day, int hour, int minute, int second);
QString DayFolderName(int year, int month, int day);

// A name that came from a camera and may be used as one component of a local path: not
// empty, not "." or "..", no separator or control character, at most 255 bytes.
bool IsSafePathComponent(const QString &name);
// A camera-supplied text for a log line: control characters shown as "?".
QString PrintableName(const QString &name);

// Rows whose FilePath begins with prefix, compared exactly (no wildcards, case kept); -1
// when the query fails.
qint64 CountRowsWithPathPrefix(QSqlDatabase &db, const QString &prefix);
// Deletes them; false when the statement fails.
bool DeleteRowsWithPathPrefix(QSqlDatabase &db, const QString &prefix);

// Where a collected file goes: save folder, camera folder, day folder, name.
struct VkLocalTarget {
    QString dayFolder;
    QString fileName;
    QString localPath;
};

enum class VkPlaceResult {
    Placed,       // the day folder exists (when it could be made) and the path is free
    Refused,      // the serial or name would leave the save folder: the file stays on the camera
    CountFailed,  // the clash could not be decided: the file is skipped this time
    Held          // the station holds this very recording already: out names its copy
};

// A camera's recording as its listing describes it: what tells one recording from another
// that shares its name.
struct VkRecordingId {
    qint64 size = 0;
    QString startTime;  // "%4d-%02d-%02d %02d:%02d:%02d"
    QString endTime;
};

// The day folder the last file went to, made and found inside its save folder: the next file
// of that folder needs neither again while the folder is the very same directory. One
// collector's own.
class VkDayFolderMemo {
public:
    bool Holds(const QString &dayFolder) const;
    void Remember(const QString &dayFolder);
    void Forget() { m_folder.clear(); }

private:
    QString m_folder;
    quint64 m_device = 0;
    quint64 m_inode = 0;
};

// Builds the local path of a file and settles a clash with a file already there. With the
// recording's description: a row of this camera for the same name (or the name with its
// "_n"), size and times whose file is there whole means the station holds the recording
// (a pass that ended before the camera deleted it). Otherwise a file that no row knows is
// deleted and its name taken, or "_n" goes before the last four characters, n counting up
// from the matching rows + 1 until the name is free.
VkPlaceResult PlaceCollectedFile(QSqlDatabase &db, const QString &saveFolder, const QString &serial,
                                 const QString &dayName, const QString &fileName, VkLocalTarget &out,
                                 const VkRecordingId *recording = nullptr, VkDayFolderMemo *memo = nullptr);
