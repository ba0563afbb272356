// JSON-RPC requests and the device's canned replies in their exact one-line layout.
#include "ProtocolTestUtil.h"

#include "protocol/JsonRpcMessages.h"
#include "protocol/JsonText.h"
#include "support/DebugOutput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

using namespace DevProto;

namespace {

// Builds JSON-RPC requests as raw 0xF6 packets, has CReqFaker decode them and CRepFaker encode the
// answer, then compares header fields and body text with exact values. Request lays out the
// packet, and Answer carries the decoded values over into the reply. Both halves of an answer use
// one CJsonRpcCounters, so attach and alarm instance numbers run on between answers given the same
// object and start afresh with a new one. Refused requests take the same path and are expected to
// come out as a bare 32-byte header.
Bytes Request(const std::string &json, uint8_t offset = 0, uint32_t session = 3, uint32_t headerValue = 55)
{
    // The gap before the text is filled with 'z', so a decoder that ignored the offset in byte 14
    // would run into something that is not JSON.
    Bytes p(32 + offset + json.size(), 'z');
    std::fill(p.begin(), p.begin() + 32, 0);
    p[0] = 0xF6;
    // The length at 4 counts the gap and the text, the one at 16 the text alone: with offset 4 and
    // 39 characters they are 43 and 39.
    PutU32(&p[4], uint32_t(offset + json.size()));
    PutU32(&p[8], headerValue);
    p[14] = offset;
    PutU32(&p[16], uint32_t(json.size()));
    PutU32(&p[24], session);
    std::copy(json.begin(), json.end(), p.begin() + 32 + offset);
    return p;
}

// Decodes a request and answers it as the device does: the request's values into the reply.
Bytes Answer(Bytes request, CJsonRpcCounters &counters, CReqFaker *decoded = nullptr)
{
    CReqFaker in;
    in.m_counters = &counters;
    // The result is not checked, because a refused request must still go through the encoder to
    // get its error packet.
    in.Decode(request.data(), uint32_t(request.size()));
    CRepFaker out;
    out.m_counters = &counters;
    out.m_command = in.m_command;
    out.m_headerValue = in.m_headerValue;
    out.m_session = in.m_session;
    out.m_method = in.m_method;
    // Read after Decode, so the reply gets the counter as this request left it.
    out.m_attachValue = uint32_t(counters.CurrentAttach());
    uint32_t id, instance;
    in.GetIdAndInstance(id, instance);
    out.SetIdAndInstance(id, instance);
    if (decoded)
        *decoded = in;
    return EncodeToBytes(out);
}

} // namespace

TEST(JsonLine, Layout)
{
    // Members are added out of order on purpose: the line must list them by byte value, which puts
    // "B" before "a".
    Json::Value v(Json::objectValue);
    v["b"] = Json::Value(Json::arrayValue);
    v["a"]["z"] = -5;
    v["a"]["y"] = Json::Value(Json::objectValue);
    v["B"] = Json::UInt(4294967295u);
    v["c"] = "q\"\\\n\x01\xC3\xA9";
    v["d"].append(true);
    v["d"].append(Json::Value());
    EXPECT_EQ("{ \"B\" : 4294967295, \"a\" : { \"y\" : {  }, \"z\" : -5 }, \"b\" : [  ], "
              "\"c\" : \"q\\\"\\\\\\n\\u0001\\u00e9\", \"d\" : [ true, null ] }\n",
              WriteJsonLine(v));
}

TEST(JsonRpc, CannedReplies)
{
    struct Case {
        const char *request;
        const char *reply;
    };
    // The replies differ in which members they carry: setArmMode and destroy drop the id and give
    // the session, which is the header's 3 when the JSON names none and 21 when it does. The last
    // request also shows that a comment inside the JSON is accepted.
    const Case cases[] = {
        {R"({"id":5,"method":"eventManager.factory.instance"})", "{ \"id\" : 5, \"params\" : null, \"result\" : 91387 }\n"},
        {R"({"id":7,"method":"eventManager.detach"})", "{ \"id\" : 7, \"params\" : null, \"result\" : true }\n"},
        {R"({"id":8,"method":"AnalogAlarm.listMethod"})", "{ \"id\" : 8, \"params\" : null, \"result\" : false }\n"},
        {R"({"id":9,"method":"system.listMethod","session":21})",
         "{ \"params\" : { \"method\" : [ \"system.listMethod\", \"alarm.destroy\", \"alarm.factory.instance\", "
         "\"alarm.setArmMode\" ] }, \"result\" : true, \"session\" : 21 }\n"},
        {R"({"id":10,"method":"alarm.listMethod"})",
         "{ \"id\" : 10, \"params\" : { \"method\" : [ \"alarm.destroy\", \"alarm.factory.instance\", "
         "\"alarm.setArmMode\" ] }, \"result\" : true }\n"},
        {R"({"id":11,"method":"alarm.setArmMode"})", "{ \"result\" : true, \"session\" : 3 }\n"},
        {R"({"id":12,"method":"alarm.destroy" /* a comment */})", "{ \"result\" : true, \"session\" : 3 }\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        CJsonRpcCounters counters;
        const Bytes p = Answer(Request(c.request), counters);
        ASSERT_GE(p.size(), 32u);
        EXPECT_EQ(c.reply, BodyText(p));
        // The count includes the closing newline, and the reply has no gap, so both length fields
        // hold the same number.
        const uint32_t n = uint32_t(std::string(c.reply).size());
        EXPECT_EQ(n, U32At(p, 4));
        EXPECT_EQ(n, U32At(p, 16));
        EXPECT_EQ(55u, U32At(p, 8));
        EXPECT_EQ(0, p[12]);
        EXPECT_EQ(0xF6, p[0]);
    }
}

TEST(JsonRpc, AttachmentsAndAlarmInstancesCount)
{
    CJsonRpcCounters counters;
    CReqFaker decoded;
    Bytes first = Answer(Request(R"({"id":1,"method":"eventManager.attach","session":44})"), counters, &decoded);
    EXPECT_EQ("{ \"id\" : 1, \"params\" : { \"SID\" : 10001 }, \"result\" : true }\n", BodyText(first));
    EXPECT_EQ(44u, decoded.m_attachSession);
    Bytes second = Answer(Request(R"({"id":2,"method":"eventManager.attach"})"), counters);
    EXPECT_NE(std::string::npos, BodyText(second).find("\"SID\" : 10002"));

    Bytes inst = Answer(Request(R"({"id":6,"method":"alarm.factory.instance"})"), counters);
    // The result repeats the request's id, while the session in the text is the new instance
    // number.
    EXPECT_EQ("{ \"result\" : 6, \"session\" : 1001 }\n", BodyText(inst));
    EXPECT_EQ(3u, U32At(inst, 24)) << "the header keeps the request's session";
    EXPECT_EQ(1002, counters.NextAlarmInstance());
}

TEST(JsonRpc, AlarmInstanceCounterStaysPositive)
{
    // Starts one below the limit, so the second step would overflow a signed int; it goes back to
    // 1000 instead.
    CJsonRpcCounters counters(10000, INT32_MAX - 1);
    EXPECT_EQ(INT32_MAX, counters.NextAlarmInstance());
    EXPECT_EQ(1000, counters.NextAlarmInstance());
    EXPECT_EQ(1001, counters.NextAlarmInstance());
}

TEST(JsonRpc, RefusedRequestsGetTheErrorPacket)
{
    struct Case {
        const char *what;
        Bytes request;
    };
    Bytes outside = Request(R"({"id":1,"method":"eventManager.detach"})", 4);
    PutU32(&outside[16], 200); // claims more text than the packet holds
    const Case cases[] = {
        {"no JSON text", Request("")},
        {"not JSON", Request("{\"id\":1,")},
        {"method differs in case", Request(R"({"id":1,"method":"EventManager.detach"})")},
        {"method not a string", Request(R"({"id":1,"method":["eventManager.detach"]})")},
        {"JSON text beyond the packet", outside},
        {"too deeply nested", Request(std::string(5000, '[') + std::string(5000, ']'))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CJsonRpcCounters counters;
        const Bytes p = Answer(c.request, counters);
        // A refusal is told by byte 12 being 1 with no body; the header value 55 still comes back.
        ASSERT_EQ(32u, p.size());
        EXPECT_EQ(1, p[12]);
        EXPECT_EQ(55u, U32At(p, 8));
        EXPECT_EQ(0u, U32At(p, 4));
    }
}

TEST(JsonRpc, OffsetAndOddValues)
{
    CJsonRpcCounters counters;
    CReqFaker d;
    Answer(Request(R"({"id":-1,"method":"eventManager.detach","params":{"proc":9},"result":"x","session":"s"})", 4),
           counters, &d);
    EXPECT_EQ("eventManager.detach", d.m_method) << "read from 32 + 4";
    // The id is kept unsigned, so -1 wraps to the highest value.
    EXPECT_EQ(0xFFFFFFFFu, d.m_id);
    EXPECT_EQ(9u, d.m_proc);
    EXPECT_EQ(0u, d.m_result) << "a string is no number";
    EXPECT_EQ(3u, d.m_session) << "the header's session stays";

    // Answer overwrites all of d from a new decoder, so the 0 comes from this request, whose
    // params is an array and has no "proc", and not from the 9 before.
    Answer(Request(R"({"id":1.5,"method":"x","params":[1]})"), counters, &d);
    EXPECT_EQ(0u, d.m_proc);
}

TEST(JsonRpc, DebugOutputIsEscapedAndBounded)
{
    std::string seen;
    // The sink holds a reference to seen, so the old one must be back before this function ends.
    DebugOutputSink old = SetDebugOutputSink([&](const std::string &line) { seen += line; });
    CJsonRpcCounters counters;
    Answer(Request("{\"method\":\"a\x1b[2J\",\"pad\":\"" + std::string(2000, 'p') + "\"}"), counters);
    SetDebugOutputSink(old);
    EXPECT_EQ(std::string::npos, seen.find('\x1b'));
    EXPECT_NE(std::string::npos, seen.find("\\x1B[2J"));
    EXPECT_LT(seen.size(), 600u);
}
