// Login, logout, keep-alive, sub-connection and connection-object messages.
#pragma once

#include "protocol/Pdu.h"

#include <cstdint>

// Login request (0xA0). Short form (header only) when name and password have at most 8
// characters, else the body "name&&password".
class CReqLogin : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    // May hold 16 characters with no terminator, so read it with a length limit.
    char m_userName[16] = {};
    char m_password[16] = {};
    // Any nonzero value is sent as 1 in byte 27 and comes back as 1.
    uint32_t m_optionFlag = 0;
};

// Login reply (0xB0, header only). Its decoder reads byte 8 as accepted when not zero, the
// opposite sense of what the encoder writes; nothing in the device reads a received reply.
class CRepLogin : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    uint32_t m_accepted = 0;
    uint8_t m_byte9 = 0;
    // Only the low byte travels: 0x1FF arrives as 0xFF.
    uint32_t m_byte12 = 0;
    uint8_t m_protocolVersion = 5;
    uint8_t m_byte28 = 0;
    uint32_t m_channelCount = 0;
    uint32_t m_sessionId = 0;
    uint32_t m_flag1 = 0;
    uint32_t m_flag31 = 0;
    uint32_t m_flag20 = 0;
    uint8_t m_byte11 = 0;
};

// Logout request (0x0A, header only), with the session id as a 32-bit value from byte 8.
class CReqLogout : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    uint32_t m_sessionId = 0;
};

// Logout reply (0x0B). The command byte is all it tells, so Decode has nothing to take from the
// packet.
class CRepLogout : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override { return DevProto::NewHeader(0x0B, length); }
    int32_t Decode(uint8_t *, uint32_t) override { return 0; }
};

// Keep-alive request (0xA1), a bare header; its arrival is the whole message.
class CReqKeeplive : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override { return DevProto::NewHeader(0xA1, length); }
    int32_t Decode(uint8_t *, uint32_t) override { return 0; }
};

// Keep-alive reply (0xB1), just as bare as the request.
class CRepKeeplive : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override { return DevProto::NewHeader(0xB1, length); }
    int32_t Decode(uint8_t *, uint32_t) override { return 0; }
};

// No wire form.
class CReqSubLogout : public IPDU {
public:
    uint8_t *Encode(uint32_t &) override { return nullptr; }
    int32_t Decode(uint8_t *, uint32_t) override { return 0; }
};

// No wire form either: Encode returns null and leaves length untouched, so callers must test the
// pointer first.
class CRepSubLogout : public IPDU {
public:
    uint8_t *Encode(uint32_t &) override { return nullptr; }
    int32_t Decode(uint8_t *, uint32_t) override { return 0; }
};

// Sub-connection login: binary 0xF1 below protocol version 6, text 0xF4 from 6.
class CReqSubLogin : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    uint8_t m_byte2 = 0;
    // Byte 13 as received, kept by the binary decoder; Encode builds that byte from m_connectionId
    // instead.
    uint8_t m_rawConnection = 0;
    uint32_t m_sessionId = 0;
    uint32_t m_connectionId = 0;
    uint32_t m_transactionId = 0;
    // Compared with m_connectionId to choose byte 12 of the binary form; Decode doesn't fill it.
    uint32_t m_channelCount = 0;
    // Set this before Encode: the default 0 selects the binary form.
    uint8_t m_protocolVersion = 0;
};

// Reply to the sub-connection login, in the same two forms. The binary one reports acceptance as 0
// in byte 14, the text one as FaultCode OK.
class CRepSubLogin : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    uint32_t m_accepted = 0;
    uint32_t m_sessionId = 0;
    uint32_t m_connectionId = 0;
    uint32_t m_transactionId = 0;
    uint32_t m_channelCount = 0;
    uint8_t m_protocolVersion = 0;
    uint8_t m_byte2 = 0;
    uint8_t m_rawConnection = 0;
};

// Text request to add a connection object; the reply brings back an address, a port and the
// connection id.
class CReqAddConn : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    uint32_t m_transactionId = 0;
    uint32_t m_connectProtocol = 0;
};

class CRepAddConn : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    int32_t m_status = 0;
    uint32_t m_transactionId = 0;
    char m_ip[32] = {};
    uint32_t m_port = 0;
    uint32_t m_connectionId = 0;
};

class CReqDelConn : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    uint32_t m_transactionId = 0;
    uint32_t m_connectionId = 0;
};

// Reply to the delete request; m_status travels as a FaultCode text, not as a number.
class CRepDelConn : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *packet, uint32_t length) override;

    int32_t m_status = 0;
    uint32_t m_transactionId = 0;
};
