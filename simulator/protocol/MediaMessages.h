// Real-monitor, playback, download, seek, pause and record-search messages.
#pragma once

#include "protocol/Pdu.h"

#include <cstdint>

// 32-bit calendar time: year-2000 (6 bits), month (4), day (5), hour (5), minute (6), second (6).
struct PackedTime {
    uint32_t value = 0;

    static PackedTime Pack(int year, int month, int day, int hour, int minute, int second);
    int Year() const { return int(value >> 26) + 2000; }
    int Month() const { return int(value >> 22) & 0x0F; }
    int Day() const { return int(value >> 17) & 0x1F; }
    int Hour() const { return int(value >> 12) & 0x1F; }
    int Minute() const { return int(value >> 6) & 0x3F; }
    int Second() const { return int(value) & 0x3F; }
};

// Real-monitor request: 0x11 binary (version below 6, fewer than 17 channels), text inside
// 0x11 (version below 6, 17 channels or more), or 0xF4 text (version 6 and later).
class CReqRealPlay : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    uint32_t m_channelCount = 0;
    uint8_t m_protocolVersion = 0;
    uint8_t m_connectProtocol = 0; // 0 TCP, 1 UDP, 2 multicast
    uint8_t m_byte24 = 0;
    uint8_t m_byte25 = 0;
    uint8_t m_channelState[16] = {};
    uint8_t m_channelStream[16] = {};
    int32_t m_channel = 0;
    int32_t m_stream = 0;
    uint32_t m_state = 0;
    uint32_t m_transactionId = 0;
    uint32_t m_connectionId = 0;
    char m_ip[32] = {};
    uint32_t m_port = 0;
};

// Text replies exist from protocol version 6; below it Encode gives null.
class CRepRealPlay : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    int32_t m_status = 0;
    uint32_t m_transactionId = 0;
    uint8_t m_protocolVersion = 0;
};

// Real-monitor media data (0xBC). The data is not owned.
class CRepRealPlayData : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    uint32_t m_channel = 0;
    const uint8_t *m_data = nullptr;
    uint32_t m_dataLength = 0;
};

// Playback or download start (0xC2, 0xCB), stop (0xC9), or their 0xF4 text forms.
// The channel is 0-based here and 1-based on the wire.
class CReqPlayBack : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    uint8_t m_protocolVersion = 0;
    uint8_t m_start = 0;
    uint8_t m_download = 0;
    uint8_t m_byTime = 0;
    int32_t m_channel = 0;
    int32_t m_startTime[6] = {}; // year, month, day, hour, minute, second
    int32_t m_endTime[6] = {};
    uint32_t m_driveNo = 0;
    uint32_t m_clusterNo = 0;
    uint8_t m_type = 0;
    uint8_t m_hint = 0;
    uint32_t m_transactionId = 0;
    uint32_t m_connectionId = 0;
};

class CRepPlayBack : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    int32_t m_status = 0;
    uint32_t m_transactionId = 0;
    uint8_t m_protocolVersion = 0;
    uint8_t m_start = 0;
    uint8_t m_download = 0;
};

// Playback media data (0xBB). Encode writes the header into the first 32 bytes of the
// caller's block (the data follows it) and returns that block; the caller keeps owning it.
// The end mark is a header-only packet with byte 15 = 0x12 whose length field stays as the
// caller prepared it.
class CRepPlayBackData : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    uint32_t m_channel = 0;
    uint8_t *m_block = nullptr;
    uint32_t m_dataLength = 0;
    uint32_t m_endMark = 0;
    const uint8_t *m_data = nullptr; // set by Decode: the received body
};

// Seek: offset type 0 a byte offset, 1 seconds from the start.
class CReqSeekPlay : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    uint8_t m_protocolVersion = 0;
    int32_t m_channel = 0;
    uint32_t m_offsetType = 0;
    uint32_t m_offsetValue = 0;
    uint32_t m_transactionId = 0;
    uint32_t m_connectionId = 0;
};

class CRepSeekPlay : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    int32_t m_status = 0;
    uint32_t m_transactionId = 0;
    uint8_t m_protocolVersion = 0;
};

class CReqPausePlay : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    uint8_t m_protocolVersion = 0;
    int32_t m_channel = 0;
    uint32_t m_playing = 0; // 1 resume, 0 pause
    uint32_t m_transactionId = 0;
    uint32_t m_connectionId = 0;
};

class CRepPausePlay : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    int32_t m_status = 0;
    uint32_t m_transactionId = 0;
    uint8_t m_protocolVersion = 0;
};

// Record search request (0xA5, decode only).
class CReqSearch : public IPDU {
public:
    uint8_t *Encode(uint32_t &) override { return nullptr; }
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    uint32_t m_channel = 0;
    PackedTime m_startTime;
};

// Record search reply (0xB6, encode only): at most 16 records of 80 bytes.
class CRepSearch : public IPDU {
public:
    static constexpr int kMaxRecords = 16;
    static constexpr int kRecordSize = 80;

    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *, uint32_t) override { return 0; }

    int32_t m_count = 0;
    uint8_t m_records[kMaxRecords][kRecordSize] = {};
};
