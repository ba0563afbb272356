#include "VkCameraLogs.h"

#include <QTextStream>

QList<VkLogRow> ReadUsbDeviceLog(QIODevice &in, const QString &serial)
{
    QTextStream text(&in);
    text.setCodec("UTF-16");
    QList<VkLogRow> rows;
    while (!text.atEnd()) {
        const QString line = text.readLine();
        const QStringList parts = line.split(QLatin1Char('#'));
        // A line without all four fields (a blank last line) says nothing.
        if (parts.size() < 4)
            continue;
        rows.append(VkLogRow{parts.at(0), parts.at(1), parts.at(2), parts.at(3), serial});
    }
    return rows;
}

QList<VkLogRow> ReadDiskLog(QIODevice &in, const QString &serial)
{
    QTextStream text(&in);
    text.setCodec("UTF-16");  // without a byte-order mark: little-endian
    QList<VkLogRow> rows;
    while (!text.atEnd()) {
        QString line = text.readLine();
        line.remove(QLatin1Char('\n'));
        const QStringList fields = line.split(QLatin1Char(' '));
        if (fields.size() < 3)
            continue;
        rows.append(VkLogRow{fields.at(2), fields.at(0) + QLatin1Char(' ') + fields.at(1), fields.at(2), QString(), serial});
    }
    return rows;
}
