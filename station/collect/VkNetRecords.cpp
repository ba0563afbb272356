/*
 * Turns raw bytes received from a network camera into the collector's own values. ReadNetFile
 * takes times, size, kind and path out of one listed media record, has ReadCaseInfo parse the JSON
 * texts of its attached properties, and then fills the download record for the same file.
 * ReadNetAnswer stands apart and parses the reply to a remote call. No state is kept between
 * calls.
 */
#include "VkNetRecords.h"

#include "netsdk/NetSdkRecords.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

using namespace netsdk;

namespace {

QByteArray boundedBytes(const unsigned char *base, size_t at, size_t len)
{
    const std::string s = getText(base, at, len);
    return QByteArray(s.data(), int(s.size()));
}

// Empty text, text that does not parse and several values with commas between them ("1,2" becomes
// a two-element array) all give Undefined, which callers then read as an empty object or array.
QJsonValue parseValue(const QByteArray &text)
{
    // A bare value is wrapped so that arrays, objects and scalars parse alike.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + text + "]");
    return doc.isArray() && doc.array().size() == 1 ? doc.array().at(0) : QJsonValue(QJsonValue::Undefined);
}

} // namespace

VkCaseInfo ReadCaseInfo(const unsigned char *media)
{
    VkCaseInfo info;
    // Read as signed: a count of 0xFFFFFFFF becomes -1, and the loop does not run.
    int count = int32_t(get32(media, kMediaPropCount));
    if (count > kMaxProps)
        count = kMaxProps;
    bool seenCase = false, seenTags = false;
    for (int i = 0; i < count; ++i) {
        const size_t at = kMediaProps + size_t(i) * kPropSize;
        const QByteArray name = boundedBytes(media, at, kPropNameLen);
        const bool isCase = name == "PoliceCase", isTags = name == "Tags";
        if ((isCase && seenCase) || (isTags && seenTags) || (!isCase && !isTags))
            continue;
        const QJsonValue value = parseValue(boundedBytes(media, at + kPropValue, kPropSize - kPropValue));
        if (isCase) {
            // Set before the value is looked at, so a first property with unusable text still
            // shuts out a later one of the same name.
            seenCase = true;
            // Values that are not strings give no text.
            const QJsonObject c = value.toObject();
            info.caseId = c.value(QStringLiteral("ID")).toString();
            info.caseDetail = c.value(QStringLiteral("Detail")).toString();
        } else {
            seenTags = true;
            for (const QJsonValue &tag : value.toArray()) {
                const QJsonObject t = tag.toObject();
                if (t.value(QStringLiteral("Name")).toString() == QLatin1String("important") &&
                    t.value(QStringLiteral("Time")).isString() &&
                    t.value(QStringLiteral("Time")).toString() == QLatin1String("null\n"))
                    info.important = true;
            }
        }
    }
    return info;
}

VkNetFile ReadNetFile(const unsigned char *media)
{
    VkNetFile f;
    const Time s = getTime(media, kMediaStart), e = getTime(media, kMediaEnd);
    const int32_t start[6] = {s.year, s.month, s.day, s.hour, s.minute, s.second};
    const int32_t end[6] = {e.year, e.month, e.day, e.hour, e.minute, e.second};
    for (int i = 0; i < 6; ++i) {
        f.start[i] = start[i];
        f.end[i] = end[i];
    }
    f.size = get32(media, kMediaSize);
    f.kind = media[kMediaKind];
    f.cameraPath = boundedBytes(media, kMediaPath, kMediaPathLen);
    f.info = ReadCaseInfo(media);

    // The put calls below get a bare pointer without the record's size, so the array must match
    // the SDK's size at compile time.
    static_assert(sizeof f.record == NETSDK_FILE_RECORD_SIZE, "download record size");
    unsigned char *r = f.record.data();
    put32(r, kFileChannel, 0);
    putText(r, kFilePath, kFilePathLen, f.cameraPath.toStdString());
    put32(r, kFileFrames, 0);
    put32(r, kFileSize, f.size);
    putTime(r, kFileStart, s);
    putTime(r, kFileEnd, e);
    // Two bytes make one drive number: high 2 and low 3 give 2 * 16 + 3 = 35.
    put32(r, kFileDrive, uint32_t(media[kMediaDriveHigh]) * 16 + media[kMediaDriveLow]);
    put32(r, kFileCluster, get32(media, kMediaCluster));
    r[kFileKind] = media[kMediaKind];
    return f;
}

bool ReadNetAnswer(const char *answer, QJsonObject &reply)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(answer), &error);
    // A failed parse empties the reply, so no members of an earlier answer remain in it.
    reply = error.error == QJsonParseError::NoError && doc.isObject() ? doc.object() : QJsonObject();
    return error.error == QJsonParseError::NoError && doc.isObject();
}
