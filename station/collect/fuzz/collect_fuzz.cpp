// What the collectors read from cameras. Byte 0 chooses the reader, the rest is its input:
//  0: a network camera's media-file record of a listing (cut or padded with zeros to its size),
//  1: a network camera's answer to a remote call (up to its first zero byte),
//  2: a USB camera's device log file,
//  3: a disk-mode camera's "LOG" file.
#include "VkCameraLogs.h"
#include "VkNetRecords.h"

#include "netsdk/NetSdkRecords.h"

#include <QBuffer>
#include <QJsonValue>
#include <QVariant>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const QString kSerial = QStringLiteral("SN0001");

void MediaRecord(const uint8_t *data, size_t size)
{
    std::vector<unsigned char> media(NETSDK_MEDIA_RECORD_SIZE, 0);
    std::memcpy(media.data(), data, std::min(size, media.size()));
    const VkNetFile f = ReadNetFile(media.data());
    if (size_t(f.cameraPath.size()) > netsdk::kMediaPathLen || f.cameraPath.contains('\0'))
        std::abort();  // the path left its field
    // The download record carries the path as a terminated text inside its field.
    const auto *path = reinterpret_cast<const char *>(f.record.data() + netsdk::kFilePath);
    if (::strnlen(path, netsdk::kFilePathLen) >= netsdk::kFilePathLen)
        std::abort();
    const VkCaseInfo again = ReadCaseInfo(media.data());
    if (again.caseId != f.info.caseId || again.caseDetail != f.info.caseDetail || again.important != f.info.important)
        std::abort();
}

void Answer(const uint8_t *data, size_t size)
{
    std::vector<char> answer(reinterpret_cast<const char *>(data), reinterpret_cast<const char *>(data) + size);
    answer.push_back('\0');
    QJsonObject reply;
    reply.insert(QStringLiteral("stale"), 1);
    const bool parsed = ReadNetAnswer(answer.data(), reply);
    if (!parsed && !reply.isEmpty())
        std::abort();  // a reply left over from before
    // What the collector reads of an answer: an object number and a refusal.
    const QJsonValue result = reply.value(QStringLiteral("result"));
    (void)result.toVariant().toLongLong();
    (void)(result == QJsonValue(false));
}

void Log(const uint8_t *data, size_t size, bool usb)
{
    QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    QBuffer file(&bytes);
    file.open(QIODevice::ReadOnly);
    const QList<VkLogRow> rows = usb ? ReadUsbDeviceLog(file, kSerial) : ReadDiskLog(file, kSerial);
    for (const VkLogRow &row : rows) {
        if (row.size() != 5 || row.at(4) != kSerial)
            std::abort();
        for (int i = 0; i < 4; ++i)
            if (usb && row.at(i).contains(QLatin1Char('#')))
                std::abort();
        if (!usb && (row.at(0).contains(QLatin1Char(' ')) || row.at(0) != row.at(2)))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    switch (data[0] % 4) {
    case 0: MediaRecord(data + 1, size - 1); break;
    case 1: Answer(data + 1, size - 1); break;
    case 2: Log(data + 1, size - 1, true); break;
    default: Log(data + 1, size - 1, false); break;
    }
    return 0;
}
