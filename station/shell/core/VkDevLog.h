// Translation of one entry of a network camera's own log into the texts of an
// operation-log row.
#pragma once

#include <QString>

#include <cstddef>

// Size of one entry of the device SDK's log query.
constexpr std::size_t kDevLogRecordSize = 4220;

// Fills type, time and content from one record of kDevLogRecordSize bytes (little-endian).
// Text fields are read within their own bounds even when the camera left no NUL.
void AddDeviceLog(const unsigned char *record, QString &type, QString &time, QString &content);

// Code page of the camera's texts (the system's ANSI code page on the camera's side);
// "GBK" unless set.
void SetDeviceLogCodec(const QByteArray &codecName);

// A text field of a camera record in the camera's code page, up to its NUL or max bytes.
QString DecodeDeviceText(const unsigned char *text, std::size_t max);
