/*
 * Encodes and decodes the system-information, media-capability, user-account and alarm messages.
 * Replies take their body from fixed texts, from data the caller points to, or from a channel
 * list, chosen by the type field that the caller sets before Encode. Alarm messages switch layout
 * at 16 channels, so the channel count must be set before either Decode or Encode runs. An alarm
 * type without a layout yields nullptr.
 */
#include "protocol/InfoMessages.h"

#include "support/DebugOutput.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace DevProto;

namespace {

const char kFunctionListText[] = "DefaultQuery:1:DQuery";
const char kRightsText[] = "1:Create:Create&&2:Open:Open&&3:Read:Read&&4:Write:Write&&5:Close:Close";
const char kGroupsText[] = "1: Admin:1,2,3,4,5: Super&&2:User:1,2,3:Good Job";

// A linear search; a null list counts as listing nothing.
bool listed(const std::vector<int32_t> *channels, int32_t channel)
{
    return channels && std::find(channels->begin(), channels->end(), channel) != channels->end();
}

} // namespace

uint8_t *CReqSysInfo::Encode(uint32_t &length)
{
    uint8_t *p = NewHeader(0xA4, length);
    if (!p)
        return nullptr;
    p[8] = uint8_t(m_infoType);
    // Information type 4 sends 0xFF here whatever m_byte12 holds.
    p[12] = m_infoType == 4 ? 0xFF : uint8_t(m_byte12);
    return p;
}

int32_t CReqSysInfo::Decode(uint8_t *packet, uint32_t length)
{
    if (!HasHeader(packet, length))
        return 0;
    m_infoType = packet[8];
    m_byte12 = packet[12];
    return 0;
}

// For type 26 the 21 characters of the function list replace m_data, and sizeof - 1 leaves out the
// literal's own zero because the last NewPacket argument already adds one.
uint8_t *CRepSysInfo::Encode(uint32_t &length)
{
    // A spare zero byte behind the body.
    uint8_t *p = m_infoType == kFunctionList
                     ? NewPacket(0xB4, kFunctionListText, uint32_t(sizeof kFunctionListText - 1), length, 1)
                     : NewPacket(0xB4, m_data, m_dataLength, length, 1);
    if (!p)
        return nullptr;
    p[3] = 0x58;
    p[8] = uint8_t(m_infoType);
    p[16] = uint8_t(m_byte16);
    p[18] = uint8_t(m_byte18);
    return p;
}

uint8_t *CRepFuncList::Encode(uint32_t &length)
{
    uint8_t *p = NewBlock(256);
    if (!p)
        return nullptr;
    std::memcpy(p, kFunctionListText, sizeof kFunctionListText - 1);
    // The block is larger than the text; just the 21 characters count as sent.
    length = uint32_t(sizeof kFunctionListText - 1);
    return p;
}

int32_t CReqMediaCapInfo::Decode(uint8_t *packet, uint32_t length)
{
    if (!HasHeader(packet, length))
        return 0;
    m_mediaType = packet[9];
    OutputDebugFormat("=*******=Get CMD: %d \n", int(m_mediaType));
    return 0;
}

uint8_t *CRepMediaCapInfo::Encode(uint32_t &length)
{
    uint8_t *p = NewPacket(0x83, m_data, m_dataLength, length, 1);
    if (!p)
        return nullptr;
    p[8] = uint8_t(m_byte8);
    p[9] = uint8_t(m_mediaType);
    return p;
}

uint8_t *CReqUserAccount::Encode(uint32_t &length)
{
    return EncodeQuery(0xA6, m_queryType, m_byte12, m_body, m_bodyLength, length);
}

int32_t CReqUserAccount::Decode(uint8_t *packet, uint32_t length)
{
    return DecodeQuery(packet, length, m_queryType, m_byte12, m_body, m_bodyLength);
}

uint8_t *CRepUserAccount::Encode(uint32_t &length)
{
    std::string text;
    bool hasBody = true;
    switch (m_queryType) {
    case 1:
        text = kRightsText;
        break;
    case 5:
        text = kGroupsText;
        break;
    case 9:
        text = "1:" + m_userName + ":" + m_password + ":2:1,2,3,4,5:Test:1:0";
        break;
    default:
        // Keeps the body length at 0. An empty text alone would still send its terminating zero
        // byte.
        hasBody = false;
        break;
    }
    // The text goes with its terminating zero byte.
    uint8_t *p = NewPacket(0xB5, text.c_str(), hasBody ? uint32_t(text.size()) + 1 : 0, length);
    if (!p)
        return nullptr;
    p[3] = 0x58;
    p[8] = uint8_t(m_queryType);
    p[12] = uint8_t(m_byte12);
    return p;
}

int32_t CReqAlarm::Decode(uint8_t *packet, uint32_t length)
{
    if (!HasHeader(packet, length))
        return 0;
    m_byte8 = packet[8];
    m_alarmType = packet[12];
    m_channels.clear();
    // The count is not read from the packet; it has to be set beforehand, since it decides whether
    // the mask is looked at.
    if (m_channelCount <= 16) {
        for (int32_t c = 0; c < 16; ++c)
            m_channels.push_back(c);
        return 0;
    }
    // The mask covers 32 channels starting at 32 * block, highest bit first: block 1 with mask
    // 0x80000001 gives channels 32 and 63. CRepAlarm::Encode numbers its bits the other way,
    // lowest bit first.
    const uint32_t block = packet[13];
    const uint32_t mask = GetU32(packet + 28);
    for (uint32_t i = 0; i < 32; ++i)
        if (mask & (1u << (31 - i)))
            m_channels.push_back(int32_t(32 * block + i));
    return 0;
}

uint8_t *CRepAlarm::Encode(uint32_t &length)
{
    if (m_alarmType == 14) {
        if (m_channelCount < 0)
            return nullptr;
        // Room for every line and the closing empty line, also without channels.
        const size_t size = size_t(m_channelCount) * 64 + 3;
        // A state line takes 14 characters, well within the 64 reserved for it. Two channels
        // reserve 131 bytes and use 14 + 14 + 2 = 30, which becomes the length. A listed channel
        // reports state 0, any other 1.
        uint8_t *p = NewBlock(size);
        if (!p)
            return nullptr;
        char *text = reinterpret_cast<char *>(p);
        size_t n = 0;
        for (int32_t c = 0; c < m_channelCount; ++c)
            n += size_t(std::snprintf(text + n, size - n, "FiberState:%d\r\n", listed(m_channels, c) ? 0 : 1));
        n += size_t(std::snprintf(text + n, size - n, "\r\n"));
        length = uint32_t(n);
        return p;
    }
    switch (m_alarmType) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 7:
        break;
    default:
        return nullptr;
    }
    // Rounds up to whole blocks: 32 channels give 1, 33 give 2 and 65 give 3. Up to 16 channels
    // still make one packet, also for a count of 0, where the formula would give none.
    const int blocks = m_channelCount <= 16 ? 1 : (m_channelCount + 31) / 32;
    uint8_t *p = NewBlock(size_t(36) * size_t(blocks));
    if (!p)
        return nullptr;
    for (int k = 0; k < blocks; ++k) {
        uint8_t *packet = p + 36 * k;
        uint32_t mask = 0;
        // With few channels, type 6 sets the whole mask as soon as a list is given, even an empty
        // one. Other types set bit c % 32 and skip negative channels. A null list leaves the mask
        // 0.
        if (m_channelCount <= 16) {
            if (m_channels && m_alarmType == 6)
                mask = 0xFFFFFFFFu;
            else if (m_channels)
                for (int32_t c : *m_channels)
                    if (c >= 0)
                        mask |= 1u << (c % 32);
        } else if (m_channels) {
            // Each packet picks out the channels of its own block: channel 40 is skipped for k = 0
            // and sets bit 8 for k = 1.
            for (int32_t c : *m_channels)
                if (c >= 32 * k && c < 32 * k + 32)
                    mask |= 1u << (c - 32 * k);
        }
        packet[0] = 0x69;
        // The body is the 4-byte mask behind the 32-byte header, which makes the 36 bytes per
        // packet.
        PutU32(packet + 4, 4);
        packet[8] = m_byte8;
        packet[12] = uint8_t(m_alarmType);
        packet[13] = uint8_t(k);
        PutU32(packet + 32, mask);
    }
    length = uint32_t(36 * blocks);
    return p;
}
