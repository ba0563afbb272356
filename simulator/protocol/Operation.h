// Classification of one received packet into category and subtype, and the message decoded
// from it.
#pragma once

#include "protocol/Pdu.h"

#include <cstdint>

namespace DevProto {

enum Category : uint32_t {
    kCatNone = 0,
    kCatLogin = 0x1,
    kCatRealPlay = 0x10001,
    kCatPlayBack = 0x20001,
    kCatAlarm = 0x30001,
    kCatReserved4 = 0x40001,
    kCatSearch = 0x50001,
    kCatReserved6 = 0x60001,
    kCatConfig = 0x70001,
    kCatReserved8 = 0x80001,
    kCatReserved9 = 0x90001,
    kCatReservedA = 0xA0001,
    kCatSysInfo = 0xB0001,
    kCatUserAccount = 0xC0001,
};

enum Subtype : uint32_t {
    kReqLogin = 0x2,
    kRepLogin = 0x3,
    kReqLogout = 0x4,
    kRepLogout = 0x5,
    kReqSubLogin = 0x6,
    kRepSubLogin = 0x7,
    kReqSubLogout = 0x8,
    kRepSubLogout = 0x9,
    kReqKeeplive = 0xA,
    kRepKeeplive = 0xB,
    kReqRealPlay = 0x10002,
    kRepRealPlay = 0x10003,
    kRepRealPlayData = 0x10004,
    kReqPlayBack = 0x20002,
    kRepPlayBack = 0x20003,
    kRepPlayBackData = 0x20004,
    kReqSeekPlay = 0x20005,
    kRepSeekPlay = 0x20006,
    kReqPausePlay = 0x20007,
    kRepPausePlay = 0x20008,
    kReqAlarm = 0x30002,
    kRepAlarm = 0x30003,
    kReqSearch = 0x50002,
    kRepSearch = 0x50003,
    kReqAddConn = 0x70002,
    kRepAddConn = 0x70003,
    kReqDelConn = 0x70004,
    kRepDelConn = 0x70005,
    kReqQueryConfig = 0x70006,
    kReqChannelInfo = 0x70008,
    kReqSysInfo = 0xB0002,
    kReqFaker = 0xB0004,
    kReqMediaCapInfo = 0xD0002,
    kReqUserAccount = 0xC0002,
};

} // namespace DevProto

class CCmdParser {
public:
    virtual ~CCmdParser() = default;
    // 0 for a null packet, else 1 (also when the packet is not classified). A packet shorter
    // than a header, or a text packet without a text body, is not classified.
    int32_t Parse(uint8_t *packet, uint32_t length, bool allowSubLogin);

    uint32_t m_category = 0;
    uint32_t m_subtype = 0;
};

class CPDUParser {
public:
    virtual ~CPDUParser() = default;
    // Each makes the message of its subtype, stores it and returns its Decode result; -1 when
    // the subtype is not its own or the message cannot be made.
    int32_t DecodeLogin(uint32_t subtype, uint8_t *packet, uint32_t length);
    int32_t DecodeRealPlay(uint32_t subtype, uint8_t *packet, uint32_t length);
    int32_t DecodePlayBack(uint32_t subtype, uint8_t *packet, uint32_t length);
    int32_t DecodeAlarm(uint32_t subtype, uint8_t *packet, uint32_t length);
    int32_t DecodeSearch(uint32_t subtype, uint8_t *packet, uint32_t length);
    int32_t DecodeConfig(uint32_t subtype, uint8_t *packet, uint32_t length);
    int32_t DecodeSysInfo(uint32_t subtype, uint8_t *packet, uint32_t length);
    int32_t DecodeUserAccount(uint32_t subtype, uint8_t *packet, uint32_t length);
    // The reserved categories refuse every subtype.
    int32_t DecodeReserved(uint32_t subtype, uint8_t *packet, uint32_t length);

    // The message of the last decode; not owned by the factory.
    IPDU *m_message = nullptr;

private:
    int32_t Keep(IPDU *message, uint8_t *packet, uint32_t length);
};

class COperation {
public:
    COperation() = default;
    COperation(const COperation &) = delete;
    COperation &operator=(const COperation &) = delete;
    virtual ~COperation();

    // -1 for a null or unclassified packet, a subtype its category does not know, or a
    // reserved category; otherwise the message's Decode result (0).
    int32_t Parse(uint8_t *packet, uint32_t length, bool allowSubLogin);

    // Takes ownership of a message (a reply kept in a work item).
    void SetMessage(IPDU *message);

    uint32_t m_category = 0;
    uint32_t m_subtype = 0;
    IPDU *m_message = nullptr;
    CCmdParser m_cmdParser;
    CPDUParser m_pduParser;
};
