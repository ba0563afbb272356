/*
 * Encodes and decodes live view, playback, seek, pause and record-search messages. For the first
 * four, requests are key:value text from m_protocolVersion 6 and use older binary commands below
 * it, while decoders go by the packet's first byte. Their replies share encodeReply and
 * decodeReply and have only the text form. The two data messages put a payload behind a binary
 * header whatever the version, and record search is binary too. Playback, seek and pause members
 * number channels from 0 but the wire from 1, so encoders add 1 and decoders take it off.
 */
#include "protocol/MediaMessages.h"

#include "protocol/ProtocolNames.h"
#include "protocol/StrParse.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

using namespace DevProto;

// Packs six fields into 32 bits, year highest: 6 bits counted from 2000, then 4, 5, 5, 6 and 6.
// Year 2024 with 3, 5, 1, 2, 3 gives 0x60CA1083. The masks keep an oversized field out of its
// neighbours, and six bits limit the year to 2000 to 2063.
PackedTime PackedTime::Pack(int year, int month, int day, int hour, int minute, int second)
{
    PackedTime t;
    t.value = (uint32_t(year - 2000) & 0x3F) << 26 | (uint32_t(month) & 0x0F) << 22 | (uint32_t(day) & 0x1F) << 17
              | (uint32_t(hour) & 0x1F) << 12 | (uint32_t(minute) & 0x3F) << 6 | (uint32_t(second) & 0x3F);
    return t;
}

namespace {

// IPv4 text to the four bytes in network order; 0 for anything else.
void putAddress(uint8_t *p, const char *ip, size_t fieldSize)
{
    const std::string text(ip, strnlen(ip, fieldSize));
    struct in_addr a {};
    // Writes to p only when the text parses; otherwise the four bytes stay as the block came.
    if (inet_pton(AF_INET, text.c_str(), &a) == 1)
        std::memcpy(p, &a, 4);
}

void readAddress(const uint8_t *p, char (&ip)[32])
{
    std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
}

int ipLen(const char (&ip)[32])
{
    return int(strnlen(ip, sizeof ip));
}

// "y&m&d&h&mi&s": as many numbers as the text carries, in this order.
void readTime(const char *text, const char *key, int32_t (&out)[6])
{
    std::string value;
    if (!ReadKeyString(text, key, value, kTimeValueBuffer))
        return;
    size_t pos = 0;
    // Each round takes the piece up to the next '&'. The text "2024&3" sets out[0] and out[1], and
    // the other four keep their values. A trailing '&' puts pos exactly at the end, where substr
    // still yields an empty string rather than throwing.
    for (int i = 0; i < 6 && pos <= value.size(); ++i) {
        const size_t cut = value.find('&', pos);
        out[i] = ParseDecimal(value.substr(pos, cut == std::string::npos ? std::string::npos : cut - pos).c_str());
        if (cut == std::string::npos)
            break;
        pos = cut + 1;
    }
}

// Channels travel 1-based in the playback, seek and pause requests.
void readChannel(const char *text, int32_t &channel)
{
    // Holds a value only once ReadKeyInt succeeds; without the key, channel is left alone. The
    // text 1 becomes channel 0.
    int32_t v;
    // The lowest int has no channel before it: such a number names none and is ignored.
    if (ReadKeyInt(text, "channel:", v) && v != INT32_MIN)
        channel = v - 1;
}

// The text reply of the playback family: only from protocol version 6.
uint8_t *encodeReply(uint8_t version, uint32_t &length, const char *name, uint32_t transactionId, int32_t status)
{
    if (version < 6)
        return nullptr;
    return EncodeText(kCmdText, length,
                      "TransactionID:%d\r\nMethod:GetParameterNamesResponse\r\nParameterName:%s\r\nFaultCode:%s\r\n\r\n",
                      int(transactionId), name, FaultCodeText(status));
}

void decodeReply(uint8_t *packet, uint32_t length, uint32_t &transactionId, int32_t &status)
{
    if (!HasHeader(packet, length) || packet[0] != kCmdText)
        return;
    const char *text = TerminateText(packet, length);
    if (!text)
        return;
    ReadKeyUnsigned(text, "TransactionID:", transactionId);
    ReadFaultCode(text, status);
}

} // namespace

// ---------------------------------------------------------------- real monitor

uint8_t *CReqRealPlay::Encode(uint32_t &length)
{
    // The version is tested before the channel count, so from 6 on this text form serves any
    // number of channels. The channel goes out as stored, without the 1 that the playback requests
    // add.
    if (m_protocolVersion >= 6) {
        if (m_connectProtocol == 1)
            return EncodeText(kCmdText, length,
                              "TransactionID:%d\r\nMethod:GetParameterNames\r\nParameterName:%s\r\nchannel:%d\r\n"
                              "state:%d\r\nConnectionID:%d\r\nstream:%d\r\nconnectprotocol:%d\r\nIP:%.*s\r\nPort:%d\r\n\r\n",
                              int(m_transactionId), kMonitorGeneral, int(m_channel), m_state ? 1 : 0,
                              int(m_connectionId), int(m_stream), int(m_connectProtocol), ipLen(m_ip), m_ip, int(m_port));
        return EncodeText(kCmdText, length,
                          "TransactionID:%d\r\nMethod:GetParameterNames\r\nParameterName:%s\r\nchannel:%d\r\n"
                          "state:%d\r\nConnectionID:%d\r\nstream:%d\r\nconnectprotocol:%d\r\n\r\n",
                          int(m_transactionId), kMonitorGeneral, int(m_channel), m_state ? 1 : 0, int(m_connectionId),
                          int(m_stream), int(m_connectProtocol));
    }
    // The binary layout has room for 16 bytes each of m_channelState and m_channelStream; from 17
    // channels on, a text body behind command 0x11 names the one channel instead.
    if (m_channelCount >= 17) {
        // Stays null for a connect protocol other than 0, 1 or 2, and that null is then the return
        // value.
        uint8_t *p = nullptr;
        const int state = m_state ? 1 : 0;
        if (m_connectProtocol == 0)
            p = EncodeText(0x11, length, "ChannelName:%d\r\nStream:%d\r\nOperate:%d\r\nProtocol:tcp\r\n\r\n",
                           int(m_channel), int(m_stream), state);
        else if (m_connectProtocol == 1)
            p = EncodeText(0x11, length,
                           "ChannelName:%d\r\nStream:%d\r\nOperate:%d\r\nProtocol:udp\r\nip:%.*s\r\nport:%d\r\n\r\n",
                           int(m_channel), int(m_stream), state, ipLen(m_ip), m_ip, int(m_port));
        else if (m_connectProtocol == 2)
            p = EncodeText(0x11, length, "ChannelName:%d\r\nStream:%d\r\nOperate:%d\r\nProtocol:multicast\r\n\r\n",
                           int(m_channel), int(m_stream), state);
        // Has to follow EncodeText, which creates the block. The decoder recognises this form by
        // how the body ends, not by this byte.
        if (p)
            p[26] = 8;
        return p;
    }
    // Two bodies exist: 16 stream bytes, or a 40-byte block with address, channel and state.
    // Protocol 0 takes the first and 1 the second; 2 takes the first at version 5 and the second
    // below it. Any other value sends the header alone.
    const bool streams = m_connectProtocol == 0 || (m_connectProtocol == 2 && m_protocolVersion == 5);
    const bool block = m_connectProtocol == 1 || (m_connectProtocol == 2 && m_protocolVersion < 5);
    const uint32_t body = streams ? 16 : block ? 40 : 0;
    uint8_t *p = NewBlock(kHeaderSize + body);
    if (!p)
        return nullptr;
    p[0] = 0x11;
    PutU32(p + 4, body);
    std::memcpy(p + 8, m_channelState, 16);
    p[24] = m_byte24;
    p[25] = m_byte25;
    p[26] = m_connectProtocol;
    if (streams) {
        std::memcpy(p + 32, m_channelStream, 16);
    } else if (block) {
        if (m_connectProtocol == 1) {
            putAddress(p + 32, m_ip, sizeof m_ip);
            PutU16(p + 36, m_port);
        }
        p[38] = uint8_t(m_channel);
        p[39] = m_state ? 1 : 0;
        p[40] = uint8_t(m_stream);
    }
    length = kHeaderSize + body;
    return p;
}

int32_t CReqRealPlay::Decode(uint8_t *packet, uint32_t length)
{
    if (!HasHeader(packet, length))
        return 0;
    if (packet[0] == kCmdText) {
        const char *text = TerminateText(packet, length);
        if (!text)
            return 0;
        ReadKeyUnsigned(text, "TransactionID:", m_transactionId);
        ReadKeyInt(text, "channel:", m_channel);
        ReadKeyFlag(text, "state:", m_state);
        ReadKeyUnsigned(text, "ConnectionID:", m_connectionId);
        ReadKeyInt(text, "stream:", m_stream);
        ReadKeyByte(text, "connectprotocol:", m_connectProtocol);
        // Must follow the connectprotocol read, since that value decides whether an address is
        // expected.
        if (m_connectProtocol == 1) {
            ReadKeyText(text, "IP:", m_ip, sizeof m_ip);
            ReadKeyUnsigned(text, "Port:", m_port);
        }
        return 0;
    }
    // A text body inside the binary command ends with the closing empty line.
    if (length >= kHeaderSize + 4 && packet[length - 4] == '\r' && packet[length - 3] == '\n') {
        const char *text = TerminateText(packet, length);
        ReadKeyInt(text, "ChannelName:", m_channel);
        ReadKeyInt(text, "Stream:", m_stream);
        ReadKeyFlag(text, "Operate:", m_state);
        std::string protocol;
        // The names map back to the numbers Encode used. An unknown name leaves m_connectProtocol
        // as it was, and the address test below then goes by that older value.
        if (ReadKeyString(text, "Protocol:", protocol)) {
            if (protocol == "tcp")
                m_connectProtocol = 0;
            else if (protocol == "udp")
                m_connectProtocol = 1;
            else if (protocol == "multicast")
                m_connectProtocol = 2;
        }
        if (m_connectProtocol == 1) {
            ReadKeyText(text, "ip:", m_ip, sizeof m_ip);
            ReadKeyUnsigned(text, "port:", m_port);
        }
        return 0;
    }
    std::memcpy(m_channelState, packet + 8, 16);
    // 48 is the 32 header bytes plus the 16 of the stream array; a shorter packet leaves
    // m_channelStream unchanged.
    if (length >= 48)
        std::memcpy(m_channelStream, packet + 32, 16);
    m_byte24 = packet[24];
    m_byte25 = packet[25];
    m_connectProtocol = packet[26];
    // 72 is 32 + 40, the block form. The protocol alone can't decide, because protocol 2 also
    // comes with the 16-byte body, which ends before this block's last bytes.
    if (length >= 72 && (m_connectProtocol == 1 || m_connectProtocol == 2)) {
        // The signed cast lets a stored -1, sent as 0xFF, come back as -1.
        m_channel = int8_t(packet[38]);
        m_stream = int8_t(packet[40]);
        m_state = packet[39] != 0;
        if (m_connectProtocol == 1) {
            readAddress(packet + 32, m_ip);
            m_port = GetU16(packet + 36);
        }
    }
    return 0;
}

uint8_t *CRepRealPlay::Encode(uint32_t &length)
{
    return encodeReply(m_protocolVersion, length, kMonitorGeneral, m_transactionId, m_status);
}

int32_t CRepRealPlay::Decode(uint8_t *packet, uint32_t length)
{
    decodeReply(packet, length, m_transactionId, m_status);
    return 0;
}

uint8_t *CRepRealPlayData::Encode(uint32_t &length)
{
    uint8_t *p = NewPacket(0xBC, m_data, m_dataLength, length);
    if (p)
        p[8] = uint8_t(m_channel);
    return p;
}

int32_t CRepRealPlayData::Decode(uint8_t *packet, uint32_t length)
{
    if (!HasHeader(packet, length))
        return 0;
    m_channel = packet[8];
    // Cleared first, so that a packet from which ReadBody takes nothing doesn't keep the pointer
    // of an earlier one.
    m_data = nullptr;
    m_dataLength = 0;
    ReadBody(packet, length, m_data, m_dataLength);
    return 0;
}

// ---------------------------------------------------------------- playback and download

uint8_t *CReqPlayBack::Encode(uint32_t &length)
{
    if (m_protocolVersion >= 6) {
        if (!m_start)
            return EncodeText(kCmdText, length,
                              "TransactionID:%d\r\nMethod:GetParameterNames\r\nParameterName:%s\r\nchannel:%d\r\n"
                              "ConnectionID:%d\r\n\r\n",
                              int(m_transactionId), kPlayBackStop, int(m_channel + 1), int(m_connectionId));
        const int32_t *s = m_startTime;
        const int32_t *e = m_endTime;
        return EncodeText(kCmdText, length,
                          "TransactionID:%d\r\nMethod:GetParameterNames\r\nParameterName:%s\r\nchannel:%d\r\n"
                          "ConnectionID:%d\r\n\t\t\t\tStartTime:%d&%d&%d&%d&%d&%d\r\nEndTime:%d&%d&%d&%d&%d&%d\r\n"
                          "DriveNo:%d\r\nClusterNo:%d\r\nHint:%d\r\nType:%d\r\nIsTime:%d\r\n\r\n",
                          int(m_transactionId), m_download ? kPlayBackDownload : kPlayBackGeneral, int(m_channel + 1),
                          int(m_connectionId), s[0], s[1], s[2], s[3], s[4], s[5], e[0], e[1], e[2], e[3], e[4], e[5],
                          int(m_driveNo), int(m_clusterNo), int(m_hint), int(m_type), int(m_byTime));
    }
    // Stop wins over download: m_start 0 gives 0xC9 whatever m_download holds; otherwise 0xCB
    // downloads and 0xC2 plays.
    uint8_t *p = NewHeader(m_start ? (m_download ? 0xCB : 0xC2) : 0xC9, length);
    if (!p)
        return nullptr;
    p[8] = uint8_t(m_channel + 1);
    if (!m_start)
        return p;
    PutU16(p + 9, uint32_t(m_startTime[0]));
    p[11] = uint8_t(m_startTime[1]);
    p[12] = uint8_t(m_startTime[2]);
    p[13] = uint8_t(m_startTime[3]);
    p[14] = uint8_t(m_startTime[4]);
    p[15] = uint8_t(m_startTime[5]);
    p[16] = uint8_t(m_driveNo);
    PutU32(p + 17, m_clusterNo);
    // Only type 4 has its own code; other types are sent as 0 and decode as 0.
    p[21] = m_type == 4 ? 1 : 0;
    p[22] = m_hint;
    p[27] = m_byTime;
    if (m_byTime == 1) {
        // The year travels modulo 100.
        const PackedTime end = PackedTime::Pack(2000 + m_endTime[0] % 100, m_endTime[1], m_endTime[2], m_endTime[3],
                                                m_endTime[4], m_endTime[5]);
        // A caller may give the end year as 2024 or as 24: both leave 24 in the six year bits.
        PutU32(p + 28, end.value);
    }
    return p;
}

int32_t CReqPlayBack::Decode(uint8_t *packet, uint32_t length)
{
    if (!HasHeader(packet, length))
        return 0;
    if (packet[0] == kCmdText) {
        const char *text = TerminateText(packet, length);
        if (!text)
            return 0;
        ReadKeyUnsigned(text, "TransactionID:", m_transactionId);
        std::string name;
        // The name decides m_start and m_download, so it is read before the rest. A missing or
        // unknown name ends decoding with just the transaction id taken.
        if (!ReadKeyString(text, "ParameterName:", name))
            return 0;
        if (name == kPlayBackStop) {
            m_start = 0;
            readChannel(text, m_channel);
            ReadKeyUnsigned(text, "ConnectionID:", m_connectionId);
            return 0;
        }
        if (name == kPlayBackDownload)
            m_start = 1, m_download = 1;
        else if (name == kPlayBackGeneral)
            m_start = 1, m_download = 0;
        else
            return 0;
        ReadKeyByte(text, "IsTime:", m_byTime);
        readChannel(text, m_channel);
        ReadKeyUnsigned(text, "ConnectionID:", m_connectionId);
        readTime(text, "StartTime:", m_startTime);
        readTime(text, "EndTime:", m_endTime);
        ReadKeyUnsigned(text, "DriveNo:", m_driveNo);
        ReadKeyUnsigned(text, "ClusterNo:", m_clusterNo);
        ReadKeyByte(text, "Hint:", m_hint);
        ReadKeyByte(text, "Type:", m_type);
        return 0;
    }
    // Byte 1 is channel 0; a zero byte gives -1.
    m_channel = int32_t(packet[8]) - 1;
    if (packet[0] == 0xC9) {
        m_start = 0;
        return 0;
    }
    m_start = 1;
    // Whatever isn't 0xC9 gets here, so a command other than 0xCB counts as playback.
    m_download = packet[0] == 0xCB;
    // Low byte first: 0xE8 and 0x07 give 7 * 256 + 232 = 2024.
    m_startTime[0] = int32_t(packet[10]) * 256 + packet[9];
    for (int i = 1; i < 6; ++i)
        m_startTime[i] = packet[10 + i];
    m_driveNo = packet[16];
    m_type = packet[21] == 1 ? 4 : 0;
    m_hint = packet[22];
    m_byTime = packet[27];
    // An end time is present only in this case; otherwise m_endTime keeps its earlier values.
    if (m_byTime == 1) {
        PackedTime end;
        end.value = GetU32(packet + 28);
        m_endTime[0] = end.Year();
        m_endTime[1] = end.Month();
        m_endTime[2] = end.Day();
        m_endTime[3] = end.Hour();
        m_endTime[4] = end.Minute();
        m_endTime[5] = end.Second();
    }
    m_clusterNo = GetU32(packet + 17);
    return 0;
}

uint8_t *CRepPlayBack::Encode(uint32_t &length)
{
    const char *name = !m_start ? kPlayBackStop : m_download ? kPlayBackDownload : kPlayBackGeneral;
    return encodeReply(m_protocolVersion, length, name, m_transactionId, m_status);
}

int32_t CRepPlayBack::Decode(uint8_t *packet, uint32_t length)
{
    // Fills the id and status but hands back no text, so the body is searched again below for the
    // name that sets the two flags.
    decodeReply(packet, length, m_transactionId, m_status);
    if (!HasTextBody(packet, length) || packet[0] != kCmdText)
        return 0;
    std::string name;
    if (ReadKeyString(reinterpret_cast<const char *>(packet + kHeaderSize), "ParameterName:", name)) {
        if (name == kPlayBackDownload)
            m_start = 1, m_download = 1;
        else if (name == kPlayBackGeneral)
            m_start = 1, m_download = 0;
        else if (name == kPlayBackStop)
            m_start = 0, m_download = 0;
    }
    return 0;
}

uint8_t *CRepPlayBackData::Encode(uint32_t &length)
{
    // The header is written straight into the caller's block and that same pointer is returned,
    // with nothing allocated or copied. m_block therefore needs kHeaderSize bytes in front of
    // m_dataLength bytes of payload that are already in place.
    if (!m_block)
        return nullptr;
    if (m_endMark) {
        uint8_t lengthField[4];
        // Bytes 4 to 7 are saved around the clearing because an end mark sends the value the
        // caller put there; a data packet gets it from m_dataLength.
        std::memcpy(lengthField, m_block + 4, 4);
        std::memset(m_block, 0, kHeaderSize);
        std::memcpy(m_block + 4, lengthField, 4);
        m_block[15] = 0x12;
    } else {
        std::memset(m_block, 0, kHeaderSize);
        PutU32(m_block + 4, m_dataLength);
    }
    m_block[0] = 0xBB;
    m_block[8] = uint8_t(m_channel);
    // Counts for the end mark too. Decode recognises that mark only in a header-only packet, so it
    // needs m_dataLength 0.
    length = kHeaderSize + m_dataLength;
    return m_block;
}

int32_t CRepPlayBackData::Decode(uint8_t *packet, uint32_t length)
{
    if (!HasHeader(packet, length))
        return 0;
    m_channel = packet[8];
    if (length == kHeaderSize && packet[15] == 0x12) {
        m_endMark = 1;
        m_data = nullptr;
        m_dataLength = 0;
    } else {
        m_endMark = 0;
        // Points into packet with no copy, so m_data is valid only as long as that buffer.
        m_data = packet + kHeaderSize;
        m_dataLength = length - kHeaderSize;
    }
    return 0;
}

// ---------------------------------------------------------------- seek and pause

uint8_t *CReqSeekPlay::Encode(uint32_t &length)
{
    if (m_protocolVersion >= 6)
        return EncodeText(kCmdText, length,
                          "TransactionID:%d\r\nMethod:GetParameterNames\r\nParameterName:%s\r\nchannel:%d\r\n"
                          "ConnectionID:%d\r\nOffsetType:%d\r\nLength:%d\r\n\r\n",
                          int(m_transactionId), kPlayBackOffset, int(m_channel + 1), int(m_connectionId),
                          int(m_offsetType), int(m_offsetValue));
    uint8_t *p = NewHeader(0xCA, length);
    if (!p)
        return nullptr;
    p[8] = uint8_t(m_channel + 1);
    // Two slots, one used: 0xFFFFFFFF marks the idle one. Type 1 with value 30 puts 30 at byte 9
    // and the mark at 16; type 0 with 5000 puts the mark at 9 and 5000 at 16.
    PutU32(p + 9, m_offsetType == 1 ? m_offsetValue : 0xFFFFFFFFu);
    PutU32(p + 16, m_offsetType == 1 ? 0xFFFFFFFFu : m_offsetValue);
    return p;
}

int32_t CReqSeekPlay::Decode(uint8_t *packet, uint32_t length)
{
    if (!HasHeader(packet, length))
        return 0;
    if (packet[0] == kCmdText) {
        const char *text = TerminateText(packet, length);
        if (!text)
            return 0;
        ReadKeyUnsigned(text, "TransactionID:", m_transactionId);
        readChannel(text, m_channel);
        ReadKeyUnsigned(text, "ConnectionID:", m_connectionId);
        ReadKeyUnsigned(text, "OffsetType:", m_offsetType);
        ReadKeyUnsigned(text, "Length:", m_offsetValue);
        return 0;
    }
    m_channel = int32_t(packet[8]) - 1;
    const uint32_t bytes = GetU32(packet + 16);
    // The slot at 16 is tested first, so it wins if both are filled. The idle mark is reserved and
    // can't serve as a type 0 value here.
    if (bytes != 0xFFFFFFFFu) {
        m_offsetType = 0;
        m_offsetValue = bytes;
    } else {
        m_offsetType = 1;
        m_offsetValue = GetU32(packet + 9);
    }
    return 0;
}

uint8_t *CRepSeekPlay::Encode(uint32_t &length)
{
    return encodeReply(m_protocolVersion, length, kPlayBackOffset, m_transactionId, m_status);
}

int32_t CRepSeekPlay::Decode(uint8_t *packet, uint32_t length)
{
    decodeReply(packet, length, m_transactionId, m_status);
    return 0;
}

uint8_t *CReqPausePlay::Encode(uint32_t &length)
{
    // The wire says pause where the member says playing, so the value is inverted: m_playing 0
    // sends Pause:1.
    if (m_protocolVersion >= 6)
        return EncodeText(kCmdText, length,
                          "TransactionID:%d\r\nMethod:GetParameterNames\r\nParameterName:%s\r\nchannel:%d\r\n"
                          "ConnectionID:%d\r\nPause:%d\r\n\r\n",
                          int(m_transactionId), kPlayBackPause, int(m_channel + 1), int(m_connectionId),
                          m_playing ? 0 : 1);
    uint8_t *p = NewHeader(0xCC, length);
    if (!p)
        return nullptr;
    p[1] = m_playing ? 0 : 1;
    p[8] = uint8_t(m_channel + 1);
    return p;
}

int32_t CReqPausePlay::Decode(uint8_t *packet, uint32_t length)
{
    if (!HasHeader(packet, length))
        return 0;
    if (packet[0] == kCmdText) {
        const char *text = TerminateText(packet, length);
        if (!text)
            return 0;
        ReadKeyUnsigned(text, "TransactionID:", m_transactionId);
        readChannel(text, m_channel);
        ReadKeyUnsigned(text, "ConnectionID:", m_connectionId);
        int32_t v;
        // Turned back into playing; without the key m_playing keeps its value.
        if (ReadKeyInt(text, "Pause:", v))
            m_playing = v == 0;
        return 0;
    }
    m_playing = packet[1] == 0;
    m_channel = int32_t(packet[8]) - 1;
    return 0;
}

uint8_t *CRepPausePlay::Encode(uint32_t &length)
{
    return encodeReply(m_protocolVersion, length, kPlayBackPause, m_transactionId, m_status);
}

int32_t CRepPausePlay::Decode(uint8_t *packet, uint32_t length)
{
    decodeReply(packet, length, m_transactionId, m_status);
    return 0;
}

// ---------------------------------------------------------------- record search

int32_t CReqSearch::Decode(uint8_t *packet, uint32_t length)
{
    if (!HasHeader(packet, length))
        return 0;
    // Taken as it stands, without the minus 1 of the playback requests.
    m_channel = packet[8];
    // Bytes 9 and 10 hold the full year, then come single bytes from month to second. Pack masks
    // them, so 2024 is stored as 24 and an hour byte of 33 as 33 & 31 = 1.
    m_startTime = PackedTime::Pack(int(GetU16(packet + 9)), packet[11], packet[12], packet[13], packet[14], packet[15]);
    return 0;
}

uint8_t *CRepSearch::Encode(uint32_t &length)
{
    // The reply has room for 16 records; a count outside 0..16 has no form.
    if (m_count < 0 || m_count > kMaxRecords)
        return nullptr;
    // The range test comes before this product, so a negative count can't turn into a huge
    // unsigned size. Count 0 is allowed and asks for a body of 0 bytes.
    uint8_t *p = NewPacket(0xB6, m_records, uint32_t(m_count * kRecordSize), length);
    if (p)
        p[16] = 0x0F;
    return p;
}
