/*
 * Turns login, logout, sub-connection and connection-object messages into packets and back. An
 * encoder gets a block, fills it and reports its size through length; if no block can be had, it
 * returns null. Login and logout are binary headers with values at fixed offsets, and only the
 * login request may add a body. Sub-connection logins choose between a binary 0xF1 header and
 * key:value text by m_protocolVersion when encoding, but by the first packet byte when decoding.
 * The connection-object messages are text alone. Decoders return 0 on every path, so a refused
 * packet shows only in members left unchanged.
 */
#include "protocol/LoginMessages.h"

#include "protocol/ProtocolNames.h"
#include "protocol/StrParse.h"

#include <cstdlib>
#include <cstring>
#include <string>

using namespace DevProto;

namespace {

// A 16-byte name field counts 16 characters when its last byte is set.
size_t fieldLength(const char (&field)[16])
{
    // A zero last byte guarantees strlen a terminator inside the array; without one it could run
    // past the field.
    return field[15] ? 16 : std::strlen(field);
}

// Token into a 16-byte field: shorter ones with their terminator, longer ones cut to 16.
void copyToken(char (&field)[16], const std::string &token)
{
    // Clearing first supplies the terminator and removes the rest of a longer earlier value.
    // "admin" becomes five characters and eleven zeros, while a token of 16 or more fills the
    // field with no terminator, which fieldLength allows for.
    std::memset(field, 0, sizeof field);
    std::memcpy(field, token.data(), token.size() < 16 ? token.size() : 16);
}

} // namespace

// ---------------------------------------------------------------- login

uint8_t *CReqLogin::Encode(uint32_t &length)
{
    const size_t nameLen = fieldLength(m_userName);
    const size_t pwdLen = fieldLength(m_password);
    // Each slot in the header has 8 bytes, so one long field moves both to the body. Lengths 5 and
    // 8 need no body; 13 and 5 give 13 + 2 + 5 = 20 bytes.
    const bool shortForm = nameLen <= 8 && pwdLen <= 8;
    const size_t body = shortForm ? 0 : nameLen + 2 + pwdLen;
    uint8_t *p = NewBlock(kHeaderSize + body);
    if (!p)
        return nullptr;
    p[0] = 0xA0;
    p[3] = 0x60;
    PutU16(p + 24, 0x0104);
    p[26] = 0;
    p[27] = m_optionFlag ? 1 : 0;
    p[28] = 0x3C;
    PutU16(p + 30, 0xAAA1);
    if (shortForm) {
        std::memcpy(p + 8, m_userName, nameLen);
        std::memcpy(p + 16, m_password, pwdLen);
    } else {
        PutU32(p + 4, uint32_t(body));
        uint8_t *b = p + kHeaderSize;
        std::memcpy(b, m_userName, nameLen);
        std::memcpy(b + nameLen, "&&", 2);
        std::memcpy(b + nameLen + 2, m_password, pwdLen);
    }
    length = uint32_t(kHeaderSize + body);
    return p;
}

int32_t CReqLogin::Decode(uint8_t *packet, uint32_t length)
{
    if (!HasHeader(packet, length))
        return 0;
    m_optionFlag = packet[27] != 0;
    // The short form copies only 8 bytes into each 16-byte field, so these zeros are what
    // terminates an 8-character name.
    std::memset(m_userName, 0, sizeof m_userName);
    std::memset(m_password, 0, sizeof m_password);
    // The packet length alone tells the two forms apart; the size stored at byte 4 isn't
    // consulted.
    if (length <= kHeaderSize) {
        std::memcpy(m_userName, packet + 8, 8);
        std::memcpy(m_password, packet + 16, 8);
        return 0;
    }
    // The body as text, at most 1023 bytes, up to its first zero byte.
    const size_t bodyLen = length - kHeaderSize;
    const char *body = reinterpret_cast<const char *>(packet + kHeaderSize);
    const std::string text(body, strnlen(body, bodyLen < 1023 ? bodyLen : 1023));
    CStrParse tokens;
    tokens.SetSeparator("&&");
    tokens.Parse(text);
    copyToken(m_userName, tokens.GetString(0));
    copyToken(m_password, tokens.GetString(1));
    return 0;
}

uint8_t *CRepLogin::Encode(uint32_t &length)
{
    uint8_t *p = NewHeader(0xB0, length);
    if (!p)
        return nullptr;
    p[1] = m_flag1 ? 1 : 0;
    // The count is split over two bytes: 300 gives 1 here and 300 - 256 = 44 in byte 10.
    p[2] = m_channelCount >= 256 ? uint8_t(m_channelCount / 256) : 0;
    // The version sits in the high four bits, so 5 becomes 0x50 and the decoder shifts it back;
    // only 0 to 15 fit.
    p[3] = uint8_t(m_protocolVersion << 4);
    p[8] = m_accepted ? 0 : 1;
    p[9] = m_byte9;
    p[10] = uint8_t(m_channelCount);
    p[11] = m_byte11;
    p[12] = uint8_t(m_byte12);
    PutU32(p + 16, m_sessionId);
    p[20] = m_flag20 ? 1 : 0;
    p[28] = m_byte28;
    p[31] = m_flag31 ? 0x08 : 0;
    return p;
}

int32_t CRepLogin::Decode(uint8_t *packet, uint32_t length)
{
    if (!HasHeader(packet, length))
        return 0;
    m_flag1 = packet[1] != 0;
    m_protocolVersion = packet[3] >> 4;
    m_accepted = packet[8] != 0;
    m_byte9 = packet[9];
    m_channelCount = packet[10];
    m_byte11 = packet[11];
    m_byte12 = packet[12];
    m_sessionId = GetU32(packet + 16);
    m_flag20 = packet[20] != 0;
    m_byte28 = packet[28];
    m_flag31 = (packet[31] & 0x08) != 0;
    return 0;
}

uint8_t *CReqLogout::Encode(uint32_t &length)
{
    uint8_t *p = NewHeader(0x0A, length);
    if (p)
        PutU32(p + 8, m_sessionId);
    return p;
}

int32_t CReqLogout::Decode(uint8_t *packet, uint32_t length)
{
    if (HasHeader(packet, length))
        m_sessionId = GetU32(packet + 8);
    return 0;
}

// ---------------------------------------------------------------- sub-connections

uint8_t *CReqSubLogin::Encode(uint32_t &length)
{
    // The casts match %d, so an id above 2147483647 is printed as a negative number. m_byte2 and
    // m_channelCount have no place in the text form.
    if (m_protocolVersion >= 6)
        return EncodeText(kCmdText, length,
                          "TransactionID:%d\r\nMethod:GetParameterNames\r\nParameterName:%s\r\nSessionID:%d\r\n"
                          "ConnectionID:%d\r\n\r\n",
                          int(m_transactionId), kAckSubChannel, int(m_sessionId), int(m_connectionId));
    uint8_t *p = NewHeader(0xF1, length);
    if (!p)
        return nullptr;
    p[2] = m_byte2;
    PutU32(p + 8, m_sessionId);
    // Byte 12 is 2 just for the connection whose id equals the channel count. With 16 channels, id
    // 3 gives 1 and 4 in bytes 12 and 13, while id 16 gives 2 and 17.
    p[12] = m_connectionId == m_channelCount ? 2 : 1;
    p[13] = uint8_t(m_connectionId + 1);
    return p;
}

int32_t CReqSubLogin::Decode(uint8_t *packet, uint32_t length)
{
    if (!HasHeader(packet, length))
        return 0;
    // The form comes from the packet, not from m_protocolVersion, so that member need not be set
    // before decoding. A command other than these two leaves the members unchanged.
    if (packet[0] == 0xF1) {
        m_sessionId = GetU32(packet + 8);
        m_connectionId = packet[13];
        m_rawConnection = packet[13];
        m_byte2 = packet[2];
    } else if (packet[0] == kCmdText) {
        const char *text = TerminateText(packet, length);
        if (!text)
            return 0;
        ReadKeyUnsigned(text, "TransactionID:", m_transactionId);
        ReadKeyUnsigned(text, "SessionID:", m_sessionId);
        ReadKeyUnsigned(text, "ConnectionID:", m_connectionId);
    }
    return 0;
}

uint8_t *CRepSubLogin::Encode(uint32_t &length)
{
    if (m_protocolVersion >= 6)
        return EncodeText(kCmdText, length,
                          "TransactionID:%d\r\nMethod:GetParameterNamesResponse\r\nParameterName:%s\r\n"
                          "SessionID:%d\r\nConnectionID:%d\r\nFaultCode:%s\r\n\r\n",
                          int(m_transactionId), kAckSubChannel, int(m_sessionId), int(m_connectionId),
                          m_accepted ? "OK" : "Error");
    uint8_t *p = NewHeader(0xF1, length);
    if (!p)
        return nullptr;
    p[2] = m_byte2;
    PutU32(p + 8, m_sessionId);
    p[12] = m_connectionId == m_channelCount ? 2 : 1;
    // Sent as stored, with no 1 added, so a caller that copies m_rawConnection from the decoded
    // request echoes its byte exactly.
    p[13] = m_rawConnection;
    p[14] = m_accepted ? 0 : 1;
    return p;
}

int32_t CRepSubLogin::Decode(uint8_t *packet, uint32_t length)
{
    if (!HasHeader(packet, length))
        return 0;
    if (packet[0] == 0xF1) {
        m_sessionId = GetU32(packet + 8);
        // Takes off the 1 that the binary request adds: byte 13 holding 4 gives id 3. A zero byte
        // wraps to 0xFFFFFFFF.
        m_connectionId = uint32_t(packet[13]) - 1;
        m_accepted = packet[14] == 0;
    } else if (packet[0] == kCmdText) {
        const char *text = TerminateText(packet, length);
        if (!text)
            return 0;
        ReadKeyUnsigned(text, "TransactionID:", m_transactionId);
        ReadKeyUnsigned(text, "SessionID:", m_sessionId);
        ReadKeyUnsigned(text, "ConnectionID:", m_connectionId);
        std::string fault;
        // Only the exact text "OK" counts as accepted; without the key the earlier value stands.
        if (ReadKeyString(text, "FaultCode:", fault))
            m_accepted = fault == "OK";
    }
    return 0;
}

// ---------------------------------------------------------------- connection objects

uint8_t *CReqAddConn::Encode(uint32_t &length)
{
    return EncodeText(kCmdText, length,
                      "TransactionID:%d\r\nMethod:AddObject\r\nParameterName:%s\r\nConnectProtocol:%d\r\n\r\n",
                      int(m_transactionId), kPassive, int(m_connectProtocol));
}

int32_t CReqAddConn::Decode(uint8_t *packet, uint32_t length)
{
    // Has to come first, because the key readers get a plain pointer with no length.
    const char *text = TerminateText(packet, length);
    if (!text)
        return 0;
    ReadKeyUnsigned(text, "TransactionID:", m_transactionId);
    ReadKeyUnsigned(text, "ConnectProtocol:", m_connectProtocol);
    return 0;
}

uint8_t *CRepAddConn::Encode(uint32_t &length)
{
    // The precision from strnlen stops %.*s after 32 bytes, so m_ip may be completely filled with
    // no terminator.
    return EncodeText(kCmdText, length,
                      "TransactionID:%d\r\nMethod:AddObjectResponse\r\nParameterName:%s\r\nFaultCode:%s\r\nIP:%.*s\r\n"
                      "Port:%d\r\nConnectionID:%d\r\n\r\n",
                      int(m_transactionId), kPassive, FaultCodeText(m_status), int(strnlen(m_ip, sizeof m_ip)), m_ip,
                      int(m_port), int(m_connectionId));
}

int32_t CRepAddConn::Decode(uint8_t *packet, uint32_t length)
{
    const char *text = TerminateText(packet, length);
    if (!text)
        return 0;
    ReadKeyUnsigned(text, "TransactionID:", m_transactionId);
    ReadFaultCode(text, m_status);
    ReadKeyText(text, "IP:", m_ip, sizeof m_ip);
    ReadKeyUnsigned(text, "Port:", m_port);
    ReadKeyUnsigned(text, "ConnectionID:", m_connectionId);
    return 0;
}

uint8_t *CReqDelConn::Encode(uint32_t &length)
{
    // The reply carries no connection id, so m_transactionId is the one value that ties it to this
    // request.
    return EncodeText(kCmdText, length,
                      "TransactionID:%d\r\nMethod:DeleteObject\r\nParameterName:%s\r\nConnectionID:%d\r\n\r\n",
                      int(m_transactionId), kPassive, int(m_connectionId));
}

int32_t CReqDelConn::Decode(uint8_t *packet, uint32_t length)
{
    const char *text = TerminateText(packet, length);
    if (!text)
        return 0;
    ReadKeyUnsigned(text, "TransactionID:", m_transactionId);
    ReadKeyUnsigned(text, "ConnectionID:", m_connectionId);
    return 0;
}

uint8_t *CRepDelConn::Encode(uint32_t &length)
{
    return EncodeText(kCmdText, length,
                      "TransactionID:%d\r\nMethod:DeleteObjectResponse\r\nParameterName:%s\r\nFaultCode:%s\r\n\r\n",
                      int(m_transactionId), kPassive, FaultCodeText(m_status));
}

int32_t CRepDelConn::Decode(uint8_t *packet, uint32_t length)
{
    const char *text = TerminateText(packet, length);
    if (!text)
        return 0;
    ReadKeyUnsigned(text, "TransactionID:", m_transactionId);
    ReadFaultCode(text, m_status);
    return 0;
}
