/*
 * Builds and reads the packets for configuration and channel queries, and produces configuration
 * bodies that go out without a header. The packet classes let the Pdu helpers make the packet and
 * then set their own fields at fixed offsets, while the body classes take a plain block and set
 * the length themselves. A null block from a helper is passed on as nullptr.
 */
#include "protocol/ConfigMessages.h"

#include <cstdio>
#include <cstring>

using namespace DevProto;

uint8_t *CReqQueryConfig::Encode(uint32_t &length)
{
    uint8_t *p = NewHeader(0xA3, length);
    if (!p)
        return nullptr;
    p[16] = uint8_t(m_configType);
    p[17] = uint8_t(m_byte17);
    p[18] = uint8_t(m_byte18);
    p[24] = uint8_t(m_byte24);
    return p;
}

int32_t CReqQueryConfig::Decode(uint8_t *packet, uint32_t length)
{
    // A packet that fails the header check also gives 0 and leaves the fields as they were, so the
    // result cannot tell the two cases apart.
    if (!HasHeader(packet, length))
        return 0;
    m_configType = packet[16];
    m_byte17 = packet[17];
    m_byte24 = packet[24];
    m_byte18 = packet[18];
    // Cleared before ReadBody so that a reused object cannot keep a pointer into an earlier
    // packet.
    m_body = nullptr;
    m_bodyLength = 0;
    ReadBody(packet, length, m_body, m_bodyLength);
    return 0;
}

uint8_t *CRepQueryConfig::Encode(uint32_t &length)
{
    // One spare zero byte behind the body.
    uint8_t *p = NewPacket(0xB3, m_body, m_bodyLength, length, 1);
    if (!p)
        return nullptr;
    p[3] = 0x58;
    std::memcpy(p + 8, "config", 6);
    p[16] = uint8_t(m_configType);
    p[17] = uint8_t(m_byte17);
    p[18] = uint8_t(m_byte18);
    p[19] = uint8_t(m_byte19);
    p[24] = uint8_t(m_byte24);
    return p;
}

uint8_t *CReqChannelInfo::Encode(uint32_t &length)
{
    return EncodeQuery(0xA8, m_queryType, m_byte12, m_body, m_bodyLength, length);
}

int32_t CReqChannelInfo::Decode(uint8_t *packet, uint32_t length)
{
    return DecodeQuery(packet, length, m_queryType, m_byte12, m_body, m_bodyLength);
}

uint8_t *CRepChannelInfo::Encode(uint32_t &length)
{
    const char *text = m_text ? m_text : "";
    // The count includes the terminating zero: "abc" gives 4 and a null text gives 1. Query types
    // other than 1 send no body.
    const uint32_t body = m_queryType == 1 ? uint32_t(std::strlen(text)) + 1 : 0;
    uint8_t *p = NewPacket(0xB8, text, body, length);
    if (!p)
        return nullptr;
    p[3] = 0x58;
    p[8] = uint8_t(m_queryType);
    p[16] = uint8_t(m_byte16);
    return p;
}

uint8_t *CNetConfig::Encode(uint32_t &length)
{
    uint8_t *p = NewBlock(kSize);
    if (!p)
        return nullptr;
    std::memcpy(p, m_body, kSize);
    length = kSize;
    return p;
}

uint8_t *CNewConfigSetting::Encode(uint32_t &length)
{
    uint8_t *p = NewBlock(kSize);
    if (p)
        length = kSize;
    return p;
}

uint8_t *CWorkSheetConfig::Encode(uint32_t &length)
{
    uint8_t *p = NewBlock(kSize);
    if (p)
        length = kSize;
    return p;
}

uint8_t *CEthernetConfig::Encode(uint32_t &length)
{
    uint8_t *p = NewBlock(512);
    if (!p)
        return nullptr;
    char *text = reinterpret_cast<char *>(p);
    int n;
    if (m_form == 1)
        n = std::snprintf(text, 512, "%s,%d,%d,%s&&%s", "eth0", 0, 1, "02:5C:3E:71:B4:0D", "eth0");
    else
        n = std::snprintf(text, 512, "%s::%s::%s::%s::%s::%s::%s::%s", "eth0", "0.0.0.0", "0.0.0.0", "0.0.0.0",
                          "02:5C:3E:71:B4:0D", "balcance", "Auto", "Auto");
    // snprintf returns the count without the terminating zero, so the zero stays out of the sent
    // length; form 1 gives 32 bytes.
    length = uint32_t(n);
    return p;
}
