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
    if (!HasHeader(packet, length))
        return 0;
    m_configType = packet[16];
    m_byte17 = packet[17];
    m_byte24 = packet[24];
    m_byte18 = packet[18];
    m_bodyLength = length - kHeaderSize;
    m_body = m_bodyLength ? packet + kHeaderSize : nullptr;
    return 0;
}

uint8_t *CRepQueryConfig::Encode(uint32_t &length)
{
    // One spare zero byte behind the body.
    uint8_t *p = NewBlock(size_t(m_bodyLength) + kHeaderSize + 1);
    if (!p)
        return nullptr;
    p[0] = 0xB3;
    p[3] = 0x58;
    PutU32(p + 4, m_bodyLength);
    std::memcpy(p + 8, "config", 6);
    p[16] = uint8_t(m_configType);
    p[17] = uint8_t(m_byte17);
    p[18] = uint8_t(m_byte18);
    p[19] = uint8_t(m_byte19);
    p[24] = uint8_t(m_byte24);
    if (m_body && m_bodyLength)
        std::memcpy(p + kHeaderSize, m_body, m_bodyLength);
    length = kHeaderSize + m_bodyLength;
    return p;
}

uint8_t *CReqChannelInfo::Encode(uint32_t &length)
{
    uint8_t *p = NewBlock(size_t(kHeaderSize) + (m_body ? m_bodyLength : 0));
    if (!p)
        return nullptr;
    p[0] = 0xA8;
    p[8] = uint8_t(m_queryType);
    p[12] = uint8_t(m_byte12);
    const uint32_t body = m_body ? m_bodyLength : 0;
    PutU32(p + 4, body);
    if (body)
        std::memcpy(p + kHeaderSize, m_body, body);
    length = kHeaderSize + body;
    return p;
}

int32_t CReqChannelInfo::Decode(uint8_t *packet, uint32_t length)
{
    if (!HasHeader(packet, length))
        return 0;
    m_queryType = packet[8];
    m_byte12 = packet[12];
    if (length > kHeaderSize) {
        m_body = packet + kHeaderSize;
        m_bodyLength = length - kHeaderSize;
    }
    return 0;
}

uint8_t *CRepChannelInfo::Encode(uint32_t &length)
{
    const char *text = m_text ? m_text : "";
    const uint32_t body = m_queryType == 1 ? uint32_t(std::strlen(text)) + 1 : 0;
    uint8_t *p = NewBlock(kHeaderSize + size_t(body));
    if (!p)
        return nullptr;
    p[0] = 0xB8;
    p[3] = 0x58;
    PutU32(p + 4, body);
    p[8] = uint8_t(m_queryType);
    p[16] = uint8_t(m_byte16);
    if (body)
        std::memcpy(p + kHeaderSize, text, body);
    length = kHeaderSize + body;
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
    length = uint32_t(n);
    return p;
}
