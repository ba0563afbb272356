// Configuration query and channel-information messages, and the canned configuration bodies.
#pragma once

#include "protocol/Pdu.h"

#include <cstdint>

// Configuration query (0xA3). The body points into the received packet.
class CReqQueryConfig : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    uint32_t m_configType = 0;
    uint32_t m_byte17 = 0;
    uint32_t m_byte24 = 0;
    uint32_t m_byte18 = 0;
    const uint8_t *m_body = nullptr;
    uint32_t m_bodyLength = 0;
};

// Configuration reply (0xB3, encode only). The body is not owned; a null body with a length
// sends that many zero bytes.
class CRepQueryConfig : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *, uint32_t) override { return 0; }

    uint32_t m_configType = 0;
    uint32_t m_byte17 = 0;
    uint32_t m_byte24 = 0;
    uint32_t m_byte18 = 0;
    const uint8_t *m_body = nullptr;
    uint32_t m_bodyLength = 0;
    uint32_t m_byte19 = 2;
};

// Channel-information request (0xA8). The body points into the received packet.
class CReqChannelInfo : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    uint32_t m_queryType = 0;
    uint32_t m_byte12 = 0;
    const uint8_t *m_body = nullptr;
    uint32_t m_bodyLength = 0;
};

// Channel-information reply (0xB8, encode only): query type 1 carries the text and its
// terminating zero byte.
class CRepChannelInfo : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *, uint32_t) override { return 0; }

    uint32_t m_queryType = 0;
    uint32_t m_byte16 = 0;
    const char *m_text = nullptr;
};

// Body helpers: Encode yields a body without header.
class CNetConfig : public IPDU {
public:
    static constexpr uint32_t kSize = 88;
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *, uint32_t) override { return 0; }

    // The network configuration; its fields are filled by the discovery responder.
    uint8_t m_body[kSize] = {};
};

class CNewConfigSetting : public IPDU {
public:
    static constexpr uint32_t kSize = 256;
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *, uint32_t) override { return 0; }
};

class CWorkSheetConfig {
public:
    static constexpr uint32_t kSize = 1180;
    virtual uint8_t *Encode(uint32_t &length);
    virtual int32_t Decode(uint8_t *, uint32_t) { return 0; }
};

class CEthernetConfig : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *, uint32_t) override { return 0; }

    uint32_t m_form = 0;
};
