// Classification of received packets by command byte and text sub-protocol, and the key
// lookup and tokenizer the text decoders use.
#include "ProtocolTestUtil.h"

#include "protocol/ConfigMessages.h"
#include "protocol/InfoMessages.h"
#include "protocol/JsonRpcMessages.h"
#include "protocol/LoginMessages.h"
#include "protocol/MediaMessages.h"
#include "protocol/Operation.h"
#include "protocol/ProtocolNames.h"
#include "protocol/StrParse.h"

#include <gtest/gtest.h>

#include <typeinfo>

using namespace DevProto;

namespace {

// Snapshot of what one parse left in a COperation. The first three members are copies, but message
// points at an object the operation owns, so it may only be used while that operation is alive.
struct Classified {
    int32_t result;
    uint32_t category;
    uint32_t subtype;
    IPDU *message; // owned by the operation
};

// Parses into an operation the caller supplies instead of a local one, because the returned
// message would otherwise dangle once this function ends. An empty packet goes in as a null
// pointer with length 0, since data() of an empty vector has no guaranteed value.
Classified Classify(COperation &op, Bytes packet, bool allowSubLogin = true)
{
    const int32_t r = op.Parse(packet.empty() ? nullptr : packet.data(), uint32_t(packet.size()), allowSubLogin);
    return {r, op.m_category, op.m_subtype, op.m_message};
}

// A bare 32-byte header: every byte but the command is zero, including the body length that
// TextPacket writes at offset 4, so the packet claims no body.
Bytes Header(uint8_t command)
{
    Bytes p(32, 0);
    p[0] = command;
    return p;
}

// Builds the text body in the shape the key lookup expects: each value ends with "\r\n" and a
// blank line closes the text. TextPacket still has to put the header in front.
std::string TextRequest(const std::string &name, const std::string &method)
{
    return "TransactionID:1\r\nMethod:" + method + "\r\nParameterName:" + name + "\r\n\r\n";
}

} // namespace

TEST(Classify, BinaryCommandsByTheirByte)
{
    struct Case {
        uint8_t command;
        uint32_t category;
        uint32_t subtype;
        // Held by reference because std::type_info cannot be copied; the objects typeid yields
        // live until the program ends.
        const std::type_info &type;
    };
    // Several commands may share one request: 0xC2, 0xCB and 0xC9 all become CReqPlayBack, while
    // the neighbouring 0xCA and 0xCC have message types of their own. A new command needs its
    // category, its subtype and its class here.
    const Case cases[] = {
        {0xA0, kCatLogin, kReqLogin, typeid(CReqLogin)},
        {0xB0, kCatLogin, kRepLogin, typeid(CRepLogin)},
        {0x0A, kCatLogin, kReqLogout, typeid(CReqLogout)},
        {0x0B, kCatLogin, kRepLogout, typeid(CRepLogout)},
        {0xF1, kCatLogin, kReqSubLogin, typeid(CReqSubLogin)},
        {0xA1, kCatLogin, kReqKeeplive, typeid(CReqKeeplive)},
        {0xB1, kCatLogin, kRepKeeplive, typeid(CRepKeeplive)},
        {0x11, kCatRealPlay, kReqRealPlay, typeid(CReqRealPlay)},
        {0xBC, kCatRealPlay, kRepRealPlayData, typeid(CRepRealPlayData)},
        {0xA5, kCatSearch, kReqSearch, typeid(CReqSearch)},
        {0xC2, kCatPlayBack, kReqPlayBack, typeid(CReqPlayBack)},
        {0xCB, kCatPlayBack, kReqPlayBack, typeid(CReqPlayBack)},
        {0xC9, kCatPlayBack, kReqPlayBack, typeid(CReqPlayBack)},
        {0xBB, kCatPlayBack, kRepPlayBackData, typeid(CRepPlayBackData)},
        {0xCA, kCatPlayBack, kReqSeekPlay, typeid(CReqSeekPlay)},
        {0xCC, kCatPlayBack, kReqPausePlay, typeid(CReqPausePlay)},
        {0x68, kCatAlarm, kReqAlarm, typeid(CReqAlarm)},
        {0xA4, kCatSysInfo, kReqSysInfo, typeid(CReqSysInfo)},
        {0xA3, kCatConfig, kReqQueryConfig, typeid(CReqQueryConfig)},
        {0xA6, kCatUserAccount, kReqUserAccount, typeid(CReqUserAccount)},
        {0x83, kCatSysInfo, kReqMediaCapInfo, typeid(CReqMediaCapInfo)},
        {0xA8, kCatConfig, kReqChannelInfo, typeid(CReqChannelInfo)},
        {0xF6, kCatSysInfo, kReqFaker, typeid(CReqFaker)},
    };
    for (const Case &c : cases) {
        // The cast makes a failure print the command as a number (0xA0 as 160); a uint8_t would be
        // streamed as a character.
        SCOPED_TRACE(int(c.command));
        // A fresh operation for each row, so no category, subtype or message of the previous row
        // can satisfy the checks.
        COperation op;
        const Classified r = Classify(op, Header(c.command));
        EXPECT_EQ(0, r.result);
        EXPECT_EQ(c.category, r.category);
        EXPECT_EQ(c.subtype, r.subtype);
        // Must be an ASSERT: the next line dereferences the pointer, and typeid on a dereferenced
        // null pointer throws. The price is that a failure here ends the test and leaves the later
        // rows unchecked.
        ASSERT_NE(nullptr, r.message);
        EXPECT_EQ(c.type, typeid(*r.message));
    }
}

TEST(Classify, RefusedPacketsMakeNoMessage)
{
    struct Case {
        const char *what;
        Bytes packet;
        bool allowSubLogin;
    };
    // 0xA1 is accepted at the full 32 bytes in the test above, so cutting it to 31 leaves the
    // length as the only ground for refusal.
    Bytes shortKeepAlive = Header(0xA1);
    shortKeepAlive.resize(31);
    // The rows stay close to packets that are accepted elsewhere. 0xF1 differs from its accepted
    // row only in the flag, and "getParameterNames" differs from the valid method only in its
    // first letter.
    const Case cases[] = {
        {"unknown command", Header(0x55), true},
        {"sub-connection login not allowed", Header(0xF1), false},
        {"shorter than a header", shortKeepAlive, true},
        {"text command without a body", Header(0xF4), true},
        {"text command with a one-byte body", TextPacket(0xF4, "\n"), true},
        {"text without ParameterName", TextPacket(0xF4, "TransactionID:1\r\nMethod:GetParameterNames\r\n\r\n"), true},
        {"unknown ParameterName", TextPacket(0xF4, TextRequest("Orvex.Device.Network.Nothing", "GetParameterNames")),
         true},
        {"method not listed for its name", TextPacket(0xF4, TextRequest(kPassive, "GetParameterNames")), true},
        {"names compare case-sensitively", TextPacket(0xF4, TextRequest(kPlayBackPause, "getParameterNames")), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        COperation op;
        const Classified r = Classify(op, c.packet, c.allowSubLogin);
        EXPECT_EQ(-1, r.result);
        EXPECT_EQ(0u, r.category);
        EXPECT_EQ(nullptr, r.message);
    }
    COperation op;
    // The length claims a full header, so it is the null pointer that gets refused and not a short
    // packet.
    EXPECT_EQ(-1, op.Parse(nullptr, 32, true));
    CCmdParser parser;
    // The command parser answers the same input with 0 where the operation gives -1, so callers
    // cannot test both results by one rule.
    EXPECT_EQ(0, parser.Parse(nullptr, 32, true));
}

TEST(Classify, TextSubProtocolByParameterNameAndMethod)
{
    struct Case {
        const char *name;
        const char *method;
        uint32_t category;
        uint32_t subtype;
    };
    // The subtype comes from the pair, not from the name alone: kPassive gives four different ones
    // depending on the method. Download, general and stop requests share kReqPlayBack, the subtype
    // the binary playback commands also get.
    const Case cases[] = {
        {kAckSubChannel, kGetParameterNames, kCatLogin, kReqSubLogin},
        {kAckSubChannel, kGetParameterNamesResponse, kCatLogin, kRepSubLogin},
        {kPassive, kAddObject, kCatConfig, kReqAddConn},
        {kPassive, kAddObjectResponse, kCatConfig, kRepAddConn},
        {kPassive, kDeleteObject, kCatConfig, kReqDelConn},
        {kPassive, kDeleteObjectResponse, kCatConfig, kRepDelConn},
        {kMonitorGeneral, kGetParameterNames, kCatRealPlay, kReqRealPlay},
        {kMonitorGeneral, kGetParameterNamesResponse, kCatRealPlay, kRepRealPlay},
        {kPlayBackDownload, kGetParameterNames, kCatPlayBack, kReqPlayBack},
        {kPlayBackGeneral, kGetParameterNames, kCatPlayBack, kReqPlayBack},
        {kPlayBackStop, kGetParameterNames, kCatPlayBack, kReqPlayBack},
        {kPlayBackGeneral, kGetParameterNamesResponse, kCatPlayBack, kRepPlayBack},
        {kPlayBackStop, kGetParameterNamesResponse, kCatPlayBack, kRepPlayBack},
        {kPlayBackOffset, kGetParameterNames, kCatPlayBack, kReqSeekPlay},
        {kPlayBackOffset, kGetParameterNamesResponse, kCatPlayBack, kRepSeekPlay},
        {kPlayBackPause, kGetParameterNames, kCatPlayBack, kReqPausePlay},
        {kPlayBackPause, kGetParameterNamesResponse, kCatPlayBack, kRepPausePlay},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.method);
        COperation op;
        const Classified r = Classify(op, TextPacket(0xF4, TextRequest(c.name, c.method)));
        EXPECT_EQ(0, r.result);
        EXPECT_EQ(c.category, r.category);
        EXPECT_EQ(c.subtype, r.subtype);
        EXPECT_NE(nullptr, r.message);
    }
}

TEST(Classify, KeyInsideAnotherLineIsFoundFirst)
{
    // The lookup searches for the key text anywhere, not just at the start of a line. The pause
    // name inside the Note line comes first, so the packet becomes a pause request (kReqPausePlay)
    // although its real ParameterName line asks for a seek.
    const std::string text = "TransactionID:1\r\nMethod:GetParameterNames\r\nNote:ParameterName:" + std::string(kPlayBackPause)
                              + "\r\nParameterName:" + kPlayBackOffset + "\r\n\r\n";
    COperation op;
    const Classified r = Classify(op, TextPacket(0xF4, text));
    EXPECT_EQ(kReqPausePlay, r.subtype);
}

TEST(KeyLookup, ValueMustBeShorterThanTheBuffer)
{
    char buffer[64];
    // With a 64-byte buffer, 63 characters and the terminating zero just fit; 64 characters leave
    // no room for the zero.
    const std::string v63(63, 'a'), v64(64, 'a');
    const std::string t63 = "Key:" + v63 + "\r\n", t64 = "Key:" + v64 + "\r\n";
    EXPECT_NE(nullptr, GetKeyValue(t63.c_str(), "Key:", "\r\n", buffer, sizeof buffer));
    EXPECT_EQ(v63, buffer);
    EXPECT_EQ(nullptr, GetKeyValue(t64.c_str(), "Key:", "\r\n", buffer, sizeof buffer));
    // A failed lookup also empties the buffer, so the 63 characters of the previous call do not
    // linger as a stale value.
    EXPECT_STREQ("", buffer);
    EXPECT_EQ(nullptr, GetKeyValue("Key:open", "Key:", "\r\n", buffer, sizeof buffer)) << "no terminator";

    // A ParameterName of 64 characters cannot name anything; the lookup treats it as absent.
    COperation op;
    const std::string name(64, 'P');
    EXPECT_EQ(-1, Classify(op, TextPacket(0xF4, TextRequest(name, kGetParameterNames))).result);
}

TEST(KeyLookup, NumbersAndFaultCodes)
{
    // Starts at a value none of the lookups yields, so the 0 expected below must have been written
    // by the call.
    int32_t v = 99;
    EXPECT_TRUE(ReadKeyInt("A: -12x\r\n", "A:", v));
    EXPECT_EQ(-12, v);
    // True only means the key was found: text without digits reads as 0, which a caller cannot
    // tell from a real zero.
    EXPECT_TRUE(ReadKeyInt("A:abc\r\n", "A:", v));
    EXPECT_EQ(0, v);
    EXPECT_EQ(1, FaultCodeStatus("OK_Restart"));
    EXPECT_EQ(0, FaultCodeStatus("OK"));
    // The comparison is case-sensitive: "ok" is not "OK" and falls to status 2.
    EXPECT_EQ(2, FaultCodeStatus("ok"));
    EXPECT_STREQ("Error", FaultCodeText(7));
}

TEST(StrParse, TokensAndCursor)
{
    CStrParse p;
    p.SetSeparator("&&");
    // Splits into "name", "pw" and an empty token after the last separator; the spaces around
    // "name" are trimmed.
    ASSERT_TRUE(p.Parse(" name &&pw&&"));
    ASSERT_EQ(3u, p.GetCount());
    EXPECT_EQ("name", p.GetString());
    EXPECT_EQ("pw", p.GetString());
    EXPECT_EQ("", p.GetString());
    EXPECT_EQ("", p.GetString()) << "past the last token";
    // Reading by index also moves the cursor behind that token, so the next plain call returns
    // token 2, the empty one, and not token 0.
    EXPECT_EQ("pw", p.GetString(1));
    EXPECT_EQ("", p.GetString()) << "the cursor follows an index";
    EXPECT_FALSE(p.Parse(""));
    p.SetSeparator("");
    EXPECT_FALSE(p.Parse("a"));
}
