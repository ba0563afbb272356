#include "VkCollectRules.h"

#include "VkDatabase.h"
#include "VkUploadFileThread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QSqlResult>
#include <QVariant>

#include <algorithm>
#include <cstdio>

#include <sqlite3.h>
#include <sys/stat.h>

namespace {

const QString kInsertWithCase = QStringLiteral(
    "insert into Records(FilePath,FileName,RecordType,FileSize,StartTime,EndTime,"
    "DevSeriel,UploadStatus,CaseCode,CaseMemo,ChannelID,PoliceID,PoliceName) values(?,?,?,?,?,?,?,?,?,?,?,?,?)");
const QString kInsertWithoutCase = QStringLiteral(
    "insert into Records(FilePath,FileName,RecordType,FileSize,StartTime,EndTime,"
    "DevSeriel,UploadStatus,ChannelID,PoliceID,PoliceName) values(?,?,?,?,?,?,?,?,?,?,?)");

bool insertWith(QSqlQuery &q, const VkRecordRow &row)
{
    int at = 0;
    const auto bind = [&](const QVariant &v) { q.bindValue(at++, v); };
    bind(row.filePath);
    bind(row.fileName);
    bind(row.recordType);
    bind(row.fileSize);
    bind(row.startTime);
    bind(row.endTime);
    bind(row.devSerial);
    bind(row.uploadStatus);
    if (row.withCase) {
        bind(row.caseCode);
        bind(row.caseMemo);
    }
    bind(int(row.channelId));
    bind(row.policeId);
    bind(row.policeName);
    const bool in = q.exec() && q.numRowsAffected() == 1;
    q.finish();
    return in;
}

} // namespace

bool InsertRecordRow(QSqlDatabase &db, const VkRecordRow &row)
{
    const QString &sql = row.withCase ? kInsertWithCase : kInsertWithoutCase;
    bool in;
    if (QSqlQuery *kept = KeptStatement(db, sql)) {
        in = insertWith(*kept, row);
        if (!in)
            DropKeptStatement(db, sql);  // whatever went wrong, the next row starts afresh
    } else {
        QSqlQuery q(db);
        in = q.prepare(sql) && insertWith(q, row);
    }
    if (in)
        NoteNewRecord();
    return in;
}

namespace {

// The connection's own handle: many rows cost one statement and one commit, without the
// per-value conversions of the query class.
sqlite3 *handleOf(QSqlDatabase &db)
{
    if (!db.isOpen() || !db.driver())
        return nullptr;
    const QVariant v = db.driver()->handle();
    if (!v.isValid() || qstrcmp(v.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3 *const *>(v.constData());
}

// The connection's kept statement as the driver's own handle: prepared once, not per batch.
sqlite3_stmt *keptHandleOf(QSqlDatabase &db, const QString &sql)
{
    const QSqlQuery *q = KeptStatement(db, sql);
    const QVariant v = q && q->result() ? q->result()->handle() : QVariant();
    if (!v.isValid() || qstrcmp(v.typeName(), "sqlite3_stmt*") != 0)
        return nullptr;
    return *static_cast<sqlite3_stmt *const *>(v.constData());
}

// Values as the query class binds them: a null text as NULL, texts as UTF-8.
bool bindRow(sqlite3_stmt *st, const VkRecordRow &row)
{
    int at = 0;
    bool ok = true;
    const auto text = [&](const QString &v) {
        ++at;
        if (v.isNull()) {
            ok = ok && sqlite3_bind_null(st, at) == SQLITE_OK;
            return;
        }
        const QByteArray utf8 = v.toUtf8();
        ok = ok && sqlite3_bind_text(st, at, utf8.constData(), utf8.size(), SQLITE_TRANSIENT) == SQLITE_OK;
    };
    const auto number = [&](qint64 v) { ok = ok && sqlite3_bind_int64(st, ++at, v) == SQLITE_OK; };
    text(row.filePath);
    text(row.fileName);
    number(row.recordType);
    number(row.fileSize);
    text(row.startTime);
    text(row.endTime);
    text(row.devSerial);
    number(row.uploadStatus);
    if (row.withCase) {
        text(row.caseCode);
        text(row.caseMemo);
    }
    number(row.channelId);
    text(row.policeId);
    text(row.policeName);
    return ok;
}

} // namespace

std::vector<bool> InsertRecordRows(QSqlDatabase &db, const std::vector<VkRecordRow> &rows)
{
    std::vector<bool> in(rows.size(), false);
    sqlite3 *h = rows.size() > 1 ? handleOf(db) : nullptr;
    if (!h || sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        for (size_t i = 0; i < rows.size(); ++i)
            in[i] = InsertRecordRow(db, rows[i]);
        return in;
    }
    // Without and with the case columns: the connection's kept statements, else ones of this
    // call (owned, finalized at its end).
    sqlite3_stmt *statements[2] = {nullptr, nullptr};
    sqlite3_stmt *owned[2] = {nullptr, nullptr};
    bool broken = false;
    for (size_t i = 0; i < rows.size() && !broken; ++i) {
        const int kind = rows[i].withCase ? 1 : 0;
        const QString &sql = kind ? kInsertWithCase : kInsertWithoutCase;
        sqlite3_stmt *&st = statements[kind];
        if (!st && !(st = keptHandleOf(db, sql))) {
            const QByteArray text = sql.toUtf8();
            if (sqlite3_prepare_v2(h, text.constData(), text.size(), &owned[kind], nullptr) != SQLITE_OK) {
                broken = true;
                break;
            }
            st = owned[kind];
        }
        in[i] = bindRow(st, rows[i]) && sqlite3_step(st) == SQLITE_DONE && sqlite3_changes(h) == 1;
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        if (!in[i] && st != owned[kind]) {
            DropKeptStatement(db, sql);  // whatever went wrong, the next row starts afresh
            st = nullptr;
        }
        // An error that ended the transaction took the rows before it along.
        broken = sqlite3_get_autocommit(h) != 0;
    }
    for (sqlite3_stmt *st : owned)
        sqlite3_finalize(st);
    if (broken || sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        if (!sqlite3_get_autocommit(h))
            sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
        std::fill(in.begin(), in.end(), false);
        return in;
    }
    if (std::find(in.begin(), in.end(), true) != in.end())
        NoteNewRecord();
    return in;
}

bool IsImportantName(const QString &fileName)
{
    return fileName.contains(QLatin1Char('Z')) || fileName.contains(QLatin1Char('z'));
}

int InitialUploadStatus(int autoUpload, const QString &fileName)
{
    if (autoUpload == 2)
        return 1;
    if (autoUpload == 1 && IsImportantName(fileName))
        return 1;
    return 0;
}

namespace {

// One field of a time text after its separator (none when 0), as the C library's "%4d" or "%02d"
// writes the values a recorder's clock gives; false for any other value, which the C library
// formats then. QString::asprintf's formatter cost more than the rest of a small file's naming.
bool putField(char *&out, char separator, int value, int width)
{
    if (value < 0 || value >= (width == 4 ? 10000 : 100))
        return false;
    if (separator)
        *out++ = separator;
    char digits[4];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (int pad = n; pad < width; ++pad)
        *out++ = width == 4 ? ' ' : '0';
    while (n > 0)
        *out++ = digits[--n];
    return true;
}

} // namespace

QString RecordTimeText(int year, int month, int day, int hour, int minute, int second)
{
    char text[80];
    char *out = text;
    if (putField(out, 0, year, 4) && putField(out, '-', month, 2) && putField(out, '-', day, 2) &&
        putField(out, ' ', hour, 2) && putField(out, ':', minute, 2) && putField(out, ':', second, 2))
        return QString::fromLatin1(text, int(out - text));
    const int n = std::snprintf(text, sizeof text, "%4d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
    return QString::fromLatin1(text, n);
}

QString DayFolderName(int year, int month, int day)
{
    char text[40];
    char *out = text;
    if (putField(out, 0, year, 4) && putField(out, 0, month, 2) && putField(out, 0, day, 2))
        return QString::fromLatin1(text, int(out - text));
    const int n = std::snprintf(text, sizeof text, "%4d%02d%02d", year, month, day);
    return QString::fromLatin1(text, n);
}

bool IsSafePathComponent(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        const ushort u = c.unicode();
        if (u < 0x20 || u == 0x7F || c == QLatin1Char('/') || c == QLatin1Char('\\'))
            return false;
    }
    return name.toUtf8().size() <= 255;
}

QString PrintableName(const QString &name)
{
    QString out = name;
    for (QChar &c : out)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char('?');
    return out;
}

// Prefix tests compare the leading characters exactly: LIKE would take "_" and "%" in a
// path as wildcards and ignore the case of ASCII letters.
qint64 CountRowsWithPathPrefix(QSqlDatabase &db, const QString &prefix)
{
    QSqlQuery q(db);
    if (!q.prepare(QStringLiteral("select count(*) from Records where substr(FilePath,1,length(?))=?")))
        return -1;
    q.addBindValue(prefix);
    q.addBindValue(prefix);
    if (!q.exec() || !q.next())
        return -1;
    return q.value(0).toLongLong();
}

bool DeleteRowsWithPathPrefix(QSqlDatabase &db, const QString &prefix)
{
    QSqlQuery q(db);
    if (!q.prepare(QStringLiteral("delete from Records where substr(FilePath,1,length(?))=?")))
        return false;
    q.addBindValue(prefix);
    q.addBindValue(prefix);
    return q.exec();
}

namespace {

// Where a clash suffix goes: before the last four characters (".dav"), at the end of a
// shorter name.
int suffixAt(const QString &name)
{
    return name.size() >= 4 ? name.size() - 4 : name.size();
}

bool inside(const QString &folder, const QString &path)
{
    const QString base = QDir::cleanPath(folder);
    return QDir::cleanPath(path).startsWith(base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/'));
}

// Something of that name is there: a file, a folder or a link, also one that leads nowhere.
bool taken(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool directoryId(const QString &folder, quint64 &device, quint64 &inode)
{
    struct stat st {};
    if (::stat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    device = quint64(st.st_dev);
    inode = quint64(st.st_ino);
    return true;
}

// A row that holds exactly this path (alone or before ";" and the stored location).
bool hasRowFor(QSqlDatabase &db, const QString &path)
{
    QSqlQuery q(db);
    if (!q.prepare(QStringLiteral("select 1 from Records where FilePath=? or substr(FilePath,1,length(?)+1)=?||';' "
                                  "limit 1")))
        return false;
    for (int i = 0; i < 3; ++i)
        q.addBindValue(path);
    return q.exec() && q.next();
}

// The name itself, or the name with a clash number before its last four characters.
bool isNameOrNumbered(const QString &candidate, const QString &name)
{
    if (candidate == name)
        return true;
    const int at = suffixAt(name);
    const QString head = name.left(at) + QLatin1Char('_');
    const QString tail = name.mid(at);
    if (candidate.size() <= head.size() + tail.size() || !candidate.startsWith(head) || !candidate.endsWith(tail))
        return false;
    const QStringRef number = candidate.midRef(head.size(), candidate.size() - head.size() - tail.size());
    return std::all_of(number.begin(), number.end(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

// A row of this camera in this day folder that records the same recording, with its file there
// whole.
bool findHeldCopy(QSqlDatabase &db, const QString &dayFolder, const QString &serial, const QString &fileName,
                  const VkRecordingId &recording, VkLocalTarget &out)
{
    const QString prefix = dayFolder + QLatin1Char('/') + fileName.left(suffixAt(fileName));
    QSqlQuery q(db);
    if (!q.prepare(QStringLiteral("select FilePath, FileName from Records where DevSeriel=? and FileSize=? and "
                                  "StartTime=? and EndTime=? and substr(FilePath,1,length(?))=?")))
        return false;
    q.addBindValue(serial);
    q.addBindValue(recording.size);
    q.addBindValue(recording.startTime);
    q.addBindValue(recording.endTime);
    q.addBindValue(prefix);
    q.addBindValue(prefix);
    if (!q.exec())
        return false;
    while (q.next()) {
        const QString local = q.value(0).toString().section(QLatin1Char(';'), 0, 0);
        const QString name = q.value(1).toString();
        const QFileInfo copy(local);
        if (isNameOrNumbered(name, fileName) && local == dayFolder + QLatin1Char('/') + name && copy.isFile() &&
            !copy.isSymLink() && copy.size() == recording.size) {
            out.dayFolder = dayFolder;
            out.fileName = name;
            out.localPath = local;
            return true;
        }
    }
    return false;
}

} // namespace

bool VkDayFolderMemo::Holds(const QString &dayFolder) const
{
    quint64 device = 0, inode = 0;
    return !m_folder.isEmpty() && dayFolder == m_folder && directoryId(dayFolder, device, inode) &&
           device == m_device && inode == m_inode;
}

void VkDayFolderMemo::Remember(const QString &dayFolder)
{
    if (directoryId(dayFolder, m_device, m_inode))
        m_folder = dayFolder;
    else
        m_folder.clear();
}

VkPlaceResult PlaceCollectedFile(QSqlDatabase &db, const QString &saveFolder, const QString &serial,
                                 const QString &dayName, const QString &fileName, VkLocalTarget &out,
                                 const VkRecordingId *recording, VkDayFolderMemo *memo)
{
    if (!IsSafePathComponent(serial) || !IsSafePathComponent(fileName) || !IsSafePathComponent(dayName))
        return VkPlaceResult::Refused;
    // The save folders of the settings end with "/"; a folder written without it still keeps
    // the camera folder inside it.
    const QString cameraFolder = saveFolder + (saveFolder.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + serial;
    const QString dayFolder = cameraFolder + QLatin1Char('/') + dayName;
    // A folder the memo holds passed every check below already.
    if (!memo || !memo->Holds(dayFolder)) {
        if (!inside(saveFolder, dayFolder))
            return VkPlaceResult::Refused;
        if (memo)
            memo->Forget();
        // A failure here shows when the file is fetched, which then reports the lost volume.
        QDir().mkpath(dayFolder);
        const QString realSave = QFileInfo(saveFolder).canonicalFilePath();
        const QString realDay = QFileInfo(dayFolder).canonicalFilePath();
        if (!realSave.isEmpty() && !realDay.isEmpty() && !inside(realSave, realDay))
            return VkPlaceResult::Refused;  // a link in the save folder leads elsewhere
        if (memo && !realSave.isEmpty() && !realDay.isEmpty())
            memo->Remember(dayFolder);
    }

    QString name = fileName;
    QString path = dayFolder + QLatin1Char('/') + name;
    if (taken(path)) {
        // Only where the name is taken: the look-up then costs nothing in an ordinary pass.
        if (recording && findHeldCopy(db, dayFolder, serial, fileName, *recording, out))
            return VkPlaceResult::Held;
        const int at = suffixAt(name);
        const qint64 rows = CountRowsWithPathPrefix(db, dayFolder + QLatin1Char('/') + name.left(at));
        if (rows < 0)
            return VkPlaceResult::CountFailed;
        if (rows == 0) {
            // Left by a fetch that never got its row: the new copy takes its place.
            QFile::remove(path);
        } else {
            for (qint64 n = rows + 1;; ++n) {
                name = fileName.left(at) + QStringLiteral("_%1").arg(n) + fileName.mid(at);
                path = dayFolder + QLatin1Char('/') + name;
                if (!taken(path) && !hasRowFor(db, path))
                    break;
            }
        }
    }
    if (!IsSafePathComponent(name))
        return VkPlaceResult::Refused;  // the suffix made the name too long
    out.dayFolder = dayFolder;
    out.fileName = name;
    out.localPath = path;
    return VkPlaceResult::Placed;
}
