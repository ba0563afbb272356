// System-information, media-capability, user-account and alarm messages.
#pragma once

#include "protocol/Pdu.h"

#include <cstdint>
#include <string>
#include <vector>

class CReqSysInfo : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    uint32_t m_infoType = 0;
    uint32_t m_byte12 = 0;
};

// System-information reply (0xB4, encode only). Information type 26 carries the function
// list whatever data is given. The data is not owned.
class CRepSysInfo : public IPDU {
public:
    static constexpr uint32_t kFunctionList = 26;

    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *, uint32_t) override { return 0; }

    uint32_t m_infoType = 0;
    uint32_t m_unsent = 0;
    uint32_t m_byte16 = 2;
    uint32_t m_byte18 = 0;
    const uint8_t *m_data = nullptr;
    uint32_t m_dataLength = 0;
};

// The function list: its text alone, without header.
class CRepFuncList : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *, uint32_t) override { return 0; }
};

// Media capability request (0x83, decode only).
class CReqMediaCapInfo : public IPDU {
public:
    uint8_t *Encode(uint32_t &) override { return nullptr; }
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    uint32_t m_mediaType = 0;
};

class CRepMediaCapInfo : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *, uint32_t) override { return 0; }

    uint32_t m_mediaType = 0;
    uint32_t m_byte8 = 2;
    const uint8_t *m_data = nullptr;
    uint32_t m_dataLength = 0;
};

// User-account request (0xA6). The body points into the received packet.
class CReqUserAccount : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    uint32_t m_queryType = 0;
    uint32_t m_byte12 = 0;
    const uint8_t *m_body = nullptr;
    uint32_t m_bodyLength = 0;
};

// User-account reply (0xB5, encode only): rights (1), groups (5) or the device account's user
// list (9); any other type has no body. The list carries the configured account's password,
// which the peer reads: the reply is never traced.
class CRepUserAccount : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *, uint32_t) override { return 0; }

    uint32_t m_queryType = 0;
    uint32_t m_byte12 = 0;
    std::string m_userName;
    std::string m_password;
};

// Alarm subscription (0x68, decode only). A request made with a channel count of 16 or less
// (the message factory makes them with 0) lists channels 0 to 15 whatever the mask says.
class CReqAlarm : public IPDU {
public:
    uint8_t *Encode(uint32_t &) override { return nullptr; }
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    uint32_t m_channelCount = 0;
    uint32_t m_alarmType = 0;
    uint32_t m_byte8 = 0;
    std::vector<int32_t> m_channels;
};

// Alarm reply (0x69, encode only): 36-byte packets for types 1, 2, 3, 4, 6 and 7, one per
// block of 32 channels above 16 channels; the fibre-state text for type 14.
class CRepAlarm : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *, uint32_t) override { return 0; }

    int32_t m_channelCount = 0;
    uint32_t m_alarmType = 0;
    uint8_t m_byte8 = 0;
    const std::vector<int32_t> *m_channels = nullptr; // the alarmed channels; may be null
};
