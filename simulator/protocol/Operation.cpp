/*
 * Turns one received packet into a typed message in two stages. CCmdParser::Parse picks a category
 * and subtype from the command byte, or for text packets from the ParameterName and Method values.
 * The Decode methods of CPDUParser then create the message class for that subtype and let it read
 * the same packet. COperation::Parse runs both stages in that order and ends up owning the
 * message. A new command needs a route in the classifier and a case in the matching Decode method,
 * otherwise the result is -1.
 */
#include "protocol/Operation.h"

#include "protocol/ConfigMessages.h"
#include "protocol/InfoMessages.h"
#include "protocol/JsonRpcMessages.h"
#include "protocol/LoginMessages.h"
#include "protocol/MediaMessages.h"
#include "protocol/ProtocolNames.h"
#include "protocol/StrParse.h"

#include <cstring>
#include <new>

using namespace DevProto;

namespace {

// One row sends a packet to a category and subtype when both strings match exactly. Several names
// may share a target: the download, General and Stop rows give kReqPlayBack or kRepPlayBack, so
// the subtype alone does not tell them apart.
struct TextRoute {
    const char *parameterName;
    const char *method;
    uint32_t category;
    uint32_t subtype;
};

// In the order of the tests.
const TextRoute kTextRoutes[] = {
    {kAckSubChannel, kGetParameterNames, kCatLogin, kReqSubLogin},
    {kAckSubChannel, kGetParameterNamesResponse, kCatLogin, kRepSubLogin},
    {kPassive, kAddObject, kCatConfig, kReqAddConn},
    {kPassive, kAddObjectResponse, kCatConfig, kRepAddConn},
    {kPassive, kDeleteObject, kCatConfig, kReqDelConn},
    {kPassive, kDeleteObjectResponse, kCatConfig, kRepDelConn},
    {kMonitorGeneral, kGetParameterNames, kCatRealPlay, kReqRealPlay},
    {kMonitorGeneral, kGetParameterNamesResponse, kCatRealPlay, kRepRealPlay},
    {kPlayBackDownload, kGetParameterNames, kCatPlayBack, kReqPlayBack},
    {kPlayBackDownload, kGetParameterNamesResponse, kCatPlayBack, kRepPlayBack},
    {kPlayBackGeneral, kGetParameterNames, kCatPlayBack, kReqPlayBack},
    {kPlayBackGeneral, kGetParameterNamesResponse, kCatPlayBack, kRepPlayBack},
    {kPlayBackStop, kGetParameterNames, kCatPlayBack, kReqPlayBack},
    {kPlayBackStop, kGetParameterNamesResponse, kCatPlayBack, kRepPlayBack},
    {kPlayBackOffset, kGetParameterNames, kCatPlayBack, kReqSeekPlay},
    {kPlayBackOffset, kGetParameterNamesResponse, kCatPlayBack, kRepSeekPlay},
    {kPlayBackPause, kGetParameterNames, kCatPlayBack, kReqPausePlay},
    {kPlayBackPause, kGetParameterNamesResponse, kCatPlayBack, kRepPausePlay},
};

} // namespace

// The result only separates a null packet from the rest. Whether a route was found shows in
// m_category and m_subtype, which are written through set alone.
int32_t CCmdParser::Parse(uint8_t *packet, uint32_t length, bool allowSubLogin)
{
    if (!packet)
        return 0;
    if (length < kHeaderSize)
        return 1;
    auto set = [this](uint32_t category, uint32_t subtype) {
        m_category = category;
        m_subtype = subtype;
    };
    switch (packet[0]) {
    case 0xA0: set(kCatLogin, kReqLogin); break;
    case 0xB0: set(kCatLogin, kRepLogin); break;
    case 0x0A: set(kCatLogin, kReqLogout); break;
    case 0x0B: set(kCatLogin, kRepLogout); break;
    case 0xF1:
        if (allowSubLogin)
            set(kCatLogin, kReqSubLogin);
        break;
    case 0xA1: set(kCatLogin, kReqKeeplive); break;
    case 0xB1: set(kCatLogin, kRepKeeplive); break;
    case 0x11: set(kCatRealPlay, kReqRealPlay); break;
    case 0xBC: set(kCatRealPlay, kRepRealPlayData); break;
    case 0xA5: set(kCatSearch, kReqSearch); break;
    // Three commands share one subtype; byte 0 stays in the packet, so the difference is still
    // there when CReqPlayBack decodes it.
    case 0xC2:
    case 0xCB:
    case 0xC9: set(kCatPlayBack, kReqPlayBack); break;
    case 0xBB: set(kCatPlayBack, kRepPlayBackData); break;
    case 0xCA: set(kCatPlayBack, kReqSeekPlay); break;
    case 0xCC: set(kCatPlayBack, kReqPausePlay); break;
    case kCmdText: {
        // This writes zeros over the last two bytes of the caller's packet. The searches below
        // need a CR LF behind each value, so a text ending in a single CR LF loses the end of its
        // last line: a Method line in last place is found only when a blank line follows it.
        const char *text = TerminateText(packet, length);
        if (!text)
            break;
        char name[kValueBuffer];
        char method[kValueBuffer];
        // A value of 64 characters or more counts as absent, which leaves the packet unclassified.
        if (!GetKeyValue(text, "ParameterName:", "\r\n", name, sizeof name))
            break;
        if (!GetKeyValue(text, "Method:", "\r\n", method, sizeof method))
            break;
        for (const TextRoute &r : kTextRoutes)
            if (std::strcmp(name, r.parameterName) == 0 && std::strcmp(method, r.method) == 0) {
                set(r.category, r.subtype);
                break;
            }
        break;
    }
    case 0x68: set(kCatAlarm, kReqAlarm); break;
    case 0xA4: set(kCatSysInfo, kReqSysInfo); break;
    case 0xA3: set(kCatConfig, kReqQueryConfig); break;
    case 0xA6: set(kCatUserAccount, kReqUserAccount); break;
    // The subtype is 0xD0002 although the category is 0xB0001. Dispatch goes by category, and
    // DecodeSysInfo is the method that knows this subtype, so the pair must stay together.
    case 0x83: set(kCatSysInfo, kReqMediaCapInfo); break;
    case 0xA8: set(kCatConfig, kReqChannelInfo); break;
    case kCmdJson: set(kCatSysInfo, kReqFaker); break;
    default: break;
    }
    return 1;
}

// Stores the message before decoding it, so COperation::Parse can take it over even when Decode
// reports a failure; returning without storing the pointer would leak it. A null message, from a
// failed allocation, is stored too and gives -1.
int32_t CPDUParser::Keep(IPDU *message, uint8_t *packet, uint32_t length)
{
    m_message = message;
    if (!message)
        return -1;
    return message->Decode(packet, length);
}

// The nothrow form of new gives null when memory runs out, which Keep turns into -1; plain new
// would throw through the parser instead. An unknown subtype returns before Keep, so m_message
// stays null as COperation::Parse set it.
int32_t CPDUParser::DecodeLogin(uint32_t subtype, uint8_t *packet, uint32_t length)
{
    switch (subtype) {
    case kReqLogin: return Keep(new (std::nothrow) CReqLogin, packet, length);
    case kRepLogin: return Keep(new (std::nothrow) CRepLogin, packet, length);
    case kReqLogout: return Keep(new (std::nothrow) CReqLogout, packet, length);
    case kRepLogout: return Keep(new (std::nothrow) CRepLogout, packet, length);
    case kReqSubLogin: return Keep(new (std::nothrow) CReqSubLogin, packet, length);
    case kRepSubLogin: return Keep(new (std::nothrow) CRepSubLogin, packet, length);
    case kReqSubLogout: return Keep(new (std::nothrow) CReqSubLogout, packet, length);
    case kRepSubLogout: return Keep(new (std::nothrow) CRepSubLogout, packet, length);
    case kReqKeeplive: return Keep(new (std::nothrow) CReqKeeplive, packet, length);
    case kRepKeeplive: return Keep(new (std::nothrow) CRepKeeplive, packet, length);
    default: return -1;
    }
}

int32_t CPDUParser::DecodeRealPlay(uint32_t subtype, uint8_t *packet, uint32_t length)
{
    switch (subtype) {
    case kReqRealPlay: return Keep(new (std::nothrow) CReqRealPlay, packet, length);
    case kRepRealPlay: return Keep(new (std::nothrow) CRepRealPlay, packet, length);
    case kRepRealPlayData: return Keep(new (std::nothrow) CRepRealPlayData, packet, length);
    default: return -1;
    }
}

int32_t CPDUParser::DecodePlayBack(uint32_t subtype, uint8_t *packet, uint32_t length)
{
    switch (subtype) {
    case kReqPlayBack: return Keep(new (std::nothrow) CReqPlayBack, packet, length);
    case kRepPlayBack: return Keep(new (std::nothrow) CRepPlayBack, packet, length);
    case kRepPlayBackData: return Keep(new (std::nothrow) CRepPlayBackData, packet, length);
    case kReqSeekPlay: return Keep(new (std::nothrow) CReqSeekPlay, packet, length);
    case kRepSeekPlay: return Keep(new (std::nothrow) CRepSeekPlay, packet, length);
    case kReqPausePlay: return Keep(new (std::nothrow) CReqPausePlay, packet, length);
    case kRepPausePlay: return Keep(new (std::nothrow) CRepPausePlay, packet, length);
    default: return -1;
    }
}

int32_t CPDUParser::DecodeAlarm(uint32_t subtype, uint8_t *packet, uint32_t length)
{
    switch (subtype) {
    case kReqAlarm: return Keep(new (std::nothrow) CReqAlarm, packet, length);
    case kRepAlarm: return Keep(new (std::nothrow) CRepAlarm, packet, length);
    default: return -1;
    }
}

int32_t CPDUParser::DecodeSearch(uint32_t subtype, uint8_t *packet, uint32_t length)
{
    switch (subtype) {
    case kReqSearch: return Keep(new (std::nothrow) CReqSearch, packet, length);
    // CRepSearch::Decode ignores the packet and returns 0, so this yields a message with its
    // default fields.
    case kRepSearch: return Keep(new (std::nothrow) CRepSearch, packet, length);
    default: return -1;
    }
}

int32_t CPDUParser::DecodeConfig(uint32_t subtype, uint8_t *packet, uint32_t length)
{
    switch (subtype) {
    case kReqAddConn: return Keep(new (std::nothrow) CReqAddConn, packet, length);
    case kRepAddConn: return Keep(new (std::nothrow) CRepAddConn, packet, length);
    case kReqDelConn: return Keep(new (std::nothrow) CReqDelConn, packet, length);
    case kRepDelConn: return Keep(new (std::nothrow) CRepDelConn, packet, length);
    case kReqQueryConfig: return Keep(new (std::nothrow) CReqQueryConfig, packet, length);
    case kReqChannelInfo: return Keep(new (std::nothrow) CReqChannelInfo, packet, length);
    default: return -1;
    }
}

int32_t CPDUParser::DecodeSysInfo(uint32_t subtype, uint8_t *packet, uint32_t length)
{
    switch (subtype) {
    case kReqSysInfo: return Keep(new (std::nothrow) CReqSysInfo, packet, length);
    case kReqFaker: return Keep(new (std::nothrow) CReqFaker, packet, length);
    case kReqMediaCapInfo: return Keep(new (std::nothrow) CReqMediaCapInfo, packet, length);
    default: return -1;
    }
}

int32_t CPDUParser::DecodeUserAccount(uint32_t subtype, uint8_t *packet, uint32_t length)
{
    if (subtype == kReqUserAccount)
        return Keep(new (std::nothrow) CReqUserAccount, packet, length);
    return -1;
}

int32_t CPDUParser::DecodeReserved(uint32_t, uint8_t *, uint32_t)
{
    return -1;
}

// Only this pointer is deleted. m_pduParser.m_message can hold the same address and must not be
// freed as well.
COperation::~COperation()
{
    delete m_message;
}

// Frees the former message unless the same pointer comes back, which would otherwise be stored
// after being deleted. Null drops the current message. What is passed must come from new, as
// delete releases it.
void COperation::SetMessage(IPDU *message)
{
    if (message != m_message)
        delete m_message;
    m_message = message;
}

// A null packet returns before anything is touched, so the earlier category, subtype and message
// stay. Otherwise the earlier message is replaced, by null when no class fits.
int32_t COperation::Parse(uint8_t *packet, uint32_t length, bool allowSubLogin)
{
    if (!packet)
        return -1;
    m_cmdParser.Parse(packet, length, allowSubLogin);
    m_category = m_cmdParser.m_category;
    m_subtype = m_cmdParser.m_subtype;
    // Clears the pointer left by the previous call. Should no message be made this time,
    // SetMessage then receives null and drops the old one; with the stale pointer it would keep a
    // message that belongs to an earlier packet, or store one already freed through SetMessage.
    m_pduParser.m_message = nullptr;
    int32_t result;
    switch (m_category) {
    case kCatLogin: result = m_pduParser.DecodeLogin(m_subtype, packet, length); break;
    case kCatRealPlay: result = m_pduParser.DecodeRealPlay(m_subtype, packet, length); break;
    case kCatPlayBack: result = m_pduParser.DecodePlayBack(m_subtype, packet, length); break;
    case kCatAlarm: result = m_pduParser.DecodeAlarm(m_subtype, packet, length); break;
    case kCatSearch: result = m_pduParser.DecodeSearch(m_subtype, packet, length); break;
    case kCatConfig: result = m_pduParser.DecodeConfig(m_subtype, packet, length); break;
    case kCatSysInfo: result = m_pduParser.DecodeSysInfo(m_subtype, packet, length); break;
    case kCatUserAccount: result = m_pduParser.DecodeUserAccount(m_subtype, packet, length); break;
    case kCatReserved4:
    case kCatReserved6:
    case kCatReserved8:
    case kCatReserved9:
    case kCatReservedA: result = m_pduParser.DecodeReserved(m_subtype, packet, length); break;
    default: result = -1; break;
    }
    SetMessage(m_pduParser.m_message);
    return result;
}
