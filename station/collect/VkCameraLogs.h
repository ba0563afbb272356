// The log files a camera keeps, as the collectors read them into log rows (type, time,
// content, operator, camera serial).
#pragma once

#include "VkAddLog.h"

#include <QIODevice>
#include <QList>
#include <QSqlDatabase>
#include <QString>

// A USB camera's device log: UTF-16 text (a byte-order mark picks the order, else
// little-endian), one row a line with the four fields separated by '#'.
QList<VkLogRow> ReadUsbDeviceLog(QIODevice &in, const QString &serial);

// A disk-mode camera's "LOG" file: UTF-16 text, one row a line "date time type ..." separated
// by spaces; the type is also the row's content.
QList<VkLogRow> ReadDiskLog(QIODevice &in, const QString &serial);

// Writes rows of a camera's log into DevLogs now, in one transaction, so that the camera may
// let go of them afterwards; rows that an earlier import of the same log already wrote (one
// cut short before the camera deleted it) are not written again. True when every row is in.
bool StoreCameraLog(QSqlDatabase &db, const QList<VkLogRow> &rows);
