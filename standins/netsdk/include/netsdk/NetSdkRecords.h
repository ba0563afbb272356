// Byte layouts of the records that pass through the SDK as buffers, and little-endian
// helpers to read and write them. Both the library and its callers use these, so a
// field is placed in one spot only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Kinds of CLIENT_QueryDevState and CLIENT_FindFileEx.
#define NETSDK_STATE_VERSION 15
#define NETSDK_STATE_MODEL 18
#define NETSDK_QUERY_MEDIA 4

#define NETSDK_SEARCH_RECORD_SIZE 512
#define NETSDK_CONDITION_SIZE 6048
#define NETSDK_MEDIA_RECORD_SIZE 29024
#define NETSDK_FILE_RECORD_SIZE 196
#define NETSDK_LOG_QUERY_SIZE 108
#define NETSDK_LOG_ENTRY_SIZE 4220
#define NETSDK_VERSION_STATE_SIZE 1004
#define NETSDK_MODEL_STATE_SIZE 384

namespace netsdk {

// Search record.
constexpr size_t kSearchAddress = 4, kSearchAddressLen = 64;
constexpr size_t kSearchPort = 68;  // 16-bit
constexpr size_t kSearchSerial = 72, kSearchSerialLen = 48;
constexpr size_t kSearchVersion = 120, kSearchVersionLen = 64;
constexpr size_t kSearchType = 240, kSearchTypeLen = 32;

// Device state answers.
constexpr size_t kVersionText = 88;
constexpr size_t kModelText = 0;

// Listing condition: size, channel, then start and end times (six 32-bit fields each).
constexpr size_t kConditionChannel = 12, kConditionStart = 16, kConditionEnd = 40;

// Media-file record of a listing.
constexpr size_t kMediaStart = 8, kMediaEnd = 32;
constexpr size_t kMediaSize = 56;  // 32-bit unsigned
constexpr size_t kMediaKind = 60;  // 8-bit; 1 is a picture
constexpr size_t kMediaDriveHigh = 61, kMediaDriveLow = 62;
constexpr size_t kMediaCluster = 64;
constexpr size_t kMediaPath = 68, kMediaPathLen = 260;
constexpr size_t kMediaPropCount = 2396;
constexpr size_t kMediaProps = 2400, kPropSize = 832, kPropNameLen = 64, kPropValue = 64;
constexpr int kMaxProps = int((NETSDK_MEDIA_RECORD_SIZE - kMediaProps) / kPropSize);

// File record of a download.
constexpr size_t kFileChannel = 0;
constexpr size_t kFilePath = 4, kFilePathLen = 124;
constexpr size_t kFileFrames = 128, kFileSize = 132, kFileStart = 136, kFileEnd = 160;
constexpr size_t kFileDrive = 184, kFileCluster = 188, kFileKind = 192;

// Device log query and entry.
constexpr size_t kLogQueryStart = 4, kLogQueryEnd = 28, kLogQueryFirst = 52, kLogQueryLast = 56, kLogQueryFlag = 60;
constexpr size_t kLogCode = 0;
constexpr size_t kLogTime = 4;  // packed: year-2000 <<26 | month <<22 | day <<17 | hour <<12 | minute <<6 | second
constexpr size_t kLogUser = 8, kLogUserLen = 64;
constexpr size_t kLogName = 92, kLogNameLen = 32;
constexpr size_t kLogContent = 124, kLogContentLen = 4096;

struct Time {
    int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

inline void put32(void* base, size_t at, uint32_t v)
{
    auto* p = static_cast<uint8_t*>(base) + at;
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

inline uint32_t get32(const void* base, size_t at)
{
    const auto* p = static_cast<const uint8_t*>(base) + at;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void put16(void* base, size_t at, uint16_t v)
{
    auto* p = static_cast<uint8_t*>(base) + at;
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline uint16_t get16(const void* base, size_t at)
{
    const auto* p = static_cast<const uint8_t*>(base) + at;
    return uint16_t(p[0] | p[1] << 8);
}

inline void putTime(void* base, size_t at, const Time& t)
{
    const int32_t f[6] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
    for (int i = 0; i < 6; ++i)
        put32(base, at + 4 * size_t(i), uint32_t(f[i]));
}

inline Time getTime(const void* base, size_t at)
{
    Time t;
    int32_t* f[6] = {&t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second};
    for (int i = 0; i < 6; ++i)
        *f[i] = int32_t(get32(base, at + 4 * size_t(i)));
    return t;
}

// Copies text into a field of len bytes, cut so that its NUL fits; the rest is zeroed.
inline void putText(void* base, size_t at, size_t len, const std::string& text)
{
    auto* p = static_cast<char*>(base) + at;
    std::memset(p, 0, len);
    std::memcpy(p, text.data(), text.size() < len ? text.size() : len - 1);
}

// The text of a field up to its NUL or its end.
inline std::string getText(const void* base, size_t at, size_t len)
{
    const auto* p = static_cast<const char*>(base) + at;
    const void* nul = std::memchr(p, 0, len);
    return std::string(p, nul ? size_t(static_cast<const char*>(nul) - p) : len);
}

inline uint32_t packLogTime(const Time& t)
{
    return uint32_t(t.year - 2000) << 26 | uint32_t(t.month & 0xF) << 22 | uint32_t(t.day & 0x1F) << 17 |
           uint32_t(t.hour & 0x1F) << 12 | uint32_t(t.minute & 0x3F) << 6 | uint32_t(t.second & 0x3F);
}

} // namespace netsdk
