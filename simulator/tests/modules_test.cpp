// The answering modules (configuration, system information, user accounts, real monitor,
// alarm) on their route: a request packet becomes a work item, passes the routing module and
// its answering module, and what reaches the send step is recorded.
#include "NetTestUtil.h"
#include "ProtocolTestUtil.h"

#include "AlarmMdl.h"
#include "Channel.h"
#include "CmdDeal.h"
#include "Device.h"
#include "PlayBackMdl.h"
#include "ProgramTempDir.h"
#include "WorkStream.h"
#include "protocol/JsonRpcMessages.h"
#include "protocol/MediaMessages.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <mutex>
#include <set>

namespace {

// What the send step was handed: where to, and the encoded reply (empty without a packet).
struct Sent {
    uint32_t connectionId;
    uint32_t subNumber;
    // Kept apart from the packet, because a reply message can arrive that has no encoded form, as
    // with the real monitor at protocol version 5.
    bool hasMessage;
    Bytes packet;
};

// Stands in for the network module at the end of the route. It records what would have gone out
// and then, as the last step, gives up the reference that the route holds on the item.
class CaptureSend : public IDeviceModule, public IWorkItemModule {
public:
    int Deal(CInnerWorkStream *item) override
    {
        // Everything is copied out while the reference is still held; after the release below, the
        // item and its packet may be gone.
        Sent s{item->GetConnectionId(), item->GetSubNumber(), item->GetReplyMessage() != nullptr, {}};
        if (CAutoBuffer *p = item->GetReplyPacket())
            s.packet.assign(p->GetBuffer(), p->GetBuffer() + p->GetSize());
        {
            // Guards the list against Take; the lock is let go before the item is released.
            std::lock_guard<std::mutex> lock(m_lock);
            m_sent.push_back(s);
        }
        QZTools::ReleaseAndDestroy(item);
        return 0;
    }
    std::vector<Sent> Take()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<Sent> out;
        // The swap empties the list, so each call gives only what arrived since the one before.
        out.swap(m_sent);
        return out;
    }

private:
    std::mutex m_lock;
    std::vector<Sent> m_sent;
};

// Notes each subscription that the alarm module reports. The list has no lock, so it relies on the
// reports coming from the thread that routes the request.
class SubscribeListener : public ISubscribeAlarmListener {
public:
    void OnAlarmSubscribe(uint32_t type, uint32_t kind, const std::vector<int32_t> &channels) override
    {
        calls.push_back({type, kind, channels});
    }
    struct Call {
        uint32_t type, kind;
        std::vector<int32_t> channels;
    };
    std::vector<Call> calls;
};

Bytes Header(uint8_t command, std::initializer_list<std::pair<size_t, uint8_t>> bytes = {}, const Bytes &body = {})
{
    Bytes p(32, 0);
    p[0] = command;
    // The body length goes in first, so a test can still overwrite it through the byte list.
    // Positions must be below 32, because the body is added only afterwards.
    DevProto::PutU32(&p[4], uint32_t(body.size()));
    for (const auto &b : bytes)
        p[b.first] = b.second;
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

Bytes Body(const Bytes &p)
{
    // A packet of just a header, or an empty one from a failed Reply, gives an empty body.
    return p.size() > 32 ? Bytes(p.begin() + 32, p.end()) : Bytes();
}

// Every device this program starts keeps the playback module's record database in the
// program's temporary folder, not beside the program in the build tree.
class ProgramFolder : public ::testing::Environment {
public:
    void SetUp() override { CPlayBackMdl::SetProgramFolder(folder.path()); }
    void TearDown() override { CPlayBackMdl::SetProgramFolder(""); }

private:
    // Lives as long as the environment object, which belongs to GoogleTest once it is registered.
    testkit::ProgramTempDir folder{"mimora-modules-"};
};
::testing::Environment *const g_programFolder = ::testing::AddGlobalTestEnvironment(new ProgramFolder);

// Gives each test a device with 100 channels whose send step and alarm module are put in by the
// fixture; the other modules are the real ones. Route takes a request all the way through, and
// Reply is for requests that must have exactly one answer.
class Modules : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A free port lets test programs run side by side without meeting on the discovery port.
        device.SetDiscoveryPort(nettest::FreePort(SOCK_DGRAM));
        device.SetDeviceAccount({"operator1", "pass-word-1"});
        // Set before Init and Start, so that the modules the device makes pass through it.
        // Returning true with the pointer filled replaces a module, and other ids go on to
        // CreateDeviceModule.
        device.SetModuleFactory([this](CDevice &d, DeviceModuleId id, std::unique_ptr<IDeviceModule> &m) {
            if (id == DeviceModuleId::SvrNet) {
                // The device owns the module through m; send only looks at it and must not be used
                // once the device is gone.
                send = new CaptureSend;
                m.reset(send);
                return true;
            }
            if (id == DeviceModuleId::Alarm) {
                alarm = new CAlarmMdl(d, &listener);
                m.reset(alarm);
                return true;
            }
            return CreateDeviceModule(d, id, m);
        });
        ASSERT_EQ(0, device.Init());
        // The address given here comes back as the IP in the passive connection replies.
        ASSERT_TRUE(device.Start(u"127.0.0.1", 36666));
    }

    // The request on its route from connection (id, number); what reached the send step.
    std::vector<Sent> Route(Bytes request, uint32_t connectionId = 7, uint32_t number = 0)
    {
        // Two references are taken: this one keeps the item alive for the test, and the second,
        // just before Deal, is for the route, whose last module gives it up. The release after
        // Deal matches the first.
        auto *item = new CInnerWorkStream(connectionId, number);
        item->AddRef();
        // A result of 0 or more means that the packet was understood.
        EXPECT_LE(0, item->GetRequest().Parse(request.data(), uint32_t(request.size()), true));
        item->SetParsed(true);
        item->AddRef();
        dynamic_cast<CCmdDealMdl *>(device.GetModule(DeviceModuleId::CmdDeal))->Deal(item);
        QZTools::ReleaseAndDestroy(item);
        // Reading the result straight away relies on the route being finished when Deal returns.
        return send->Take();
    }

    // The one reply packet of a request.
    Bytes Reply(const Bytes &request)
    {
        const auto sent = Route(request);
        EXPECT_EQ(1u, sent.size());
        // After a wrong count the expectation has already failed; an empty packet avoids reading
        // an element that is not there.
        return sent.empty() ? Bytes() : sent[0].packet;
    }

    // Declared before the device, so it is destroyed after it: the alarm module keeps a pointer to
    // the listener.
    SubscribeListener listener;
    CDevice device{100, 0, 0};
    CaptureSend *send = nullptr;
    CAlarmMdl *alarm = nullptr;
};

} // namespace

TEST_F(Modules, ConfigurationQueryByType)
{
    struct Case {
        uint8_t type;
        uint8_t result;
        Bytes body;
    };
    Bytes general(22, 0);
    general[13] = 1;
    // The form for byte 24 being 9, as the table's requests send it; the second text is the one
    // for 1.
    const std::string ethernet = "eth0::0.0.0.0::0.0.0.0::0.0.0.0::02:5C:3E:71:B4:0D::balcance::Auto::Auto";
    const std::string ethernet1 = "eth0,0,1,02:5C:3E:71:B4:0D&&eth0";
    // A result of 2 goes with an empty body and marks a type without a configuration. The text for
    // type 133 includes its zero byte, the ethernet text does not.
    const Case cases[] = {
        {0, 0, general},
        {2, 0, Bytes(88, 0)},
        {123, 0, Bytes(256, 0)},
        {125, 0, Bytes(1180, 0)},
        {126, 0, Bytes(640, 0)},
        {127, 0, Bytes(2880, 0)},
        {133, 0, Bytes{'1', ':', 'A', 'u', 't', 'o', 0}},
        {39, 0, Bytes(ethernet.begin(), ethernet.end())},
        {5, 2, {}},
        {255, 2, {}},
    };
    for (const Case &c : cases) {
        const Bytes reply = Reply(Header(0xA3, {{16, c.type}, {17, 3}, {18, 4}, {24, 9}}));
        ASSERT_GE(reply.size(), 32u);
        EXPECT_EQ(0xB3, reply[0]);
        EXPECT_EQ("config", std::string(reply.begin() + 8, reply.begin() + 14));
        // Bytes 16 to 18 repeat the request, and byte 19 holds the result.
        EXPECT_EQ((Bytes{c.type, 3, 4, c.result}), Bytes(reply.begin() + 16, reply.begin() + 20)) << int(c.type);
        EXPECT_EQ(9, reply[24]);
        EXPECT_EQ(c.body.size(), U32At(reply, 4)) << int(c.type);
        EXPECT_EQ(c.body, Body(reply)) << int(c.type);
    }
    // The ethernet form follows the request's byte 24.
    const Bytes form1 = Reply(Header(0xA3, {{16, 39}, {24, 1}}));
    EXPECT_EQ(Bytes(ethernet1.begin(), ethernet1.end()), Body(form1));
}

TEST_F(Modules, ChannelNamesAndPassiveConnections)
{
    const Bytes names = Reply(Header(0xA8, {{8, 1}}));
    EXPECT_EQ(0xB8, names[0]);
    // Ten names of 8 characters, ninety of 9 and 99 separators of 2 make 80 + 810 + 198 = 1088,
    // and the zero byte makes 1089.
    EXPECT_EQ(1089u, U32At(names, 4));
    const std::string text(names.begin() + 32, names.end() - 1);
    EXPECT_EQ(0, names.back()) << "the text goes with its zero byte";
    EXPECT_EQ(1088u, text.size());
    EXPECT_EQ(0u, text.find("Channel0&&Channel1&&"));
    // The last name ends the text, with no separator after it.
    EXPECT_EQ(text.size() - 9, text.rfind("Channel99"));
    EXPECT_EQ(32u, Reply(Header(0xA8, {{8, 0}})).size()) << "other query types: no body";

    auto add = [&](int transaction) {
        return BodyText(Reply(TextPacket(0xF4, "TransactionID:" + std::to_string(transaction) +
                                                   "\r\nMethod:AddObject\r\nParameterName:"
                                                   "Orvex.Device.Network.ControlConnection.Passive\r\n"
                                                   "ConnectProtocol:1\r\n\r\n")));
    };
    auto connectionId = [](const std::string &text) {
        const size_t at = text.find("ConnectionID:");
        // 13 is the length of "ConnectionID:". A reply without the line gives -1, which the lower
        // limit below then catches.
        return at == std::string::npos ? -1 : std::stoi(text.substr(at + 13));
    };
    const std::string first = add(11), second = add(12);
    EXPECT_NE(std::string::npos, first.find("TransactionID:11\r\n"));
    EXPECT_NE(std::string::npos, first.find("FaultCode:OK\r\nIP:127.0.0.1\r\nPort:37777\r\n"));
    EXPECT_LE(101, connectionId(first)) << "numbers start above 100";
    EXPECT_EQ(connectionId(first) + 1, connectionId(second));

    const std::string deleted = BodyText(
        Reply(TextPacket(0xF4, "TransactionID:13\r\nMethod:DeleteObject\r\nParameterName:"
                               "Orvex.Device.Network.ControlConnection.Passive\r\nConnectionID:4242\r\n\r\n")));
    EXPECT_NE(std::string::npos, deleted.find("Method:DeleteObjectResponse\r\n"));
    EXPECT_NE(std::string::npos, deleted.find("FaultCode:OK\r\n")) << "an unknown connection is OK too";
}

TEST_F(Modules, SystemInformationByType)
{
    struct Case {
        uint8_t type;
        uint8_t result;
        size_t bodySize;
        std::string text; // for the text answers
    };
    // The short texts are padded with zeros to 32 bytes, and the types with result 2 have no body.
    const Case cases[] = {
        {0, 0, 44, ""},  {1, 0, 32, ""},     {2, 0, 240, ""}, {3, 0, 144, ""}, {7, 0, 32, "111111111111"},
        {8, 0, 32, "12345"}, {11, 0, 32, "N5"}, {4, 2, 0, ""},  {9, 2, 0, ""},   {10, 2, 0, ""},
    };
    for (const Case &c : cases) {
        const Bytes reply = Reply(Header(0xA4, {{8, c.type}}));
        ASSERT_GE(reply.size(), 32u);
        EXPECT_EQ((Bytes{0xB4, 0, 0, 0x58}), Bytes(reply.begin(), reply.begin() + 4));
        EXPECT_EQ(c.type, reply[8]);
        // The result is in byte 16 here, not in byte 19 as for the configuration.
        EXPECT_EQ(c.result, reply[16]) << int(c.type);
        EXPECT_EQ(0x39, reply[18]);
        EXPECT_EQ(c.bodySize, Body(reply).size()) << int(c.type);
        if (!c.text.empty()) {
            Bytes expected(32, 0);
            std::copy(c.text.begin(), c.text.end(), expected.begin());
            EXPECT_EQ(expected, Body(reply)) << int(c.type);
        }
    }
    const Bytes t0 = Body(Reply(Header(0xA4, {{8, 0}})));
    EXPECT_EQ((Bytes{2, 'B', '1', 'A'}), Bytes(t0.begin(), t0.begin() + 4));
    EXPECT_EQ(PackedTime::Pack(2028, 1, 1, 1, 1, 1).value, U32At(t0, 16));
    EXPECT_EQ(100u, U32At(t0, 32));
    const Bytes t1 = Body(Reply(Header(0xA4, {{8, 1}})));
    EXPECT_EQ(100, t1[2]) << "the channel count";
    EXPECT_EQ(2013u, DevProto::GetU16(&t1[12]));
    EXPECT_EQ("000123", std::string(t1.begin() + 16, t1.begin() + 22));
    const Bytes t2 = Body(Reply(Header(0xA4, {{8, 2}})));
    // The body of type 2 is that of type 3 followed by two equal records of 48 bytes: 144 + 2 * 48
    // = 240.
    EXPECT_EQ(Bytes(t2.begin() + 144, t2.begin() + 192), Bytes(t2.begin() + 192, t2.end()));
    EXPECT_EQ(Body(Reply(Header(0xA4, {{8, 3}}))), Bytes(t2.begin(), t2.begin() + 144));
    EXPECT_EQ(0x74CA3377u, U32At(t2, 144 + 12));
    EXPECT_EQ(8888u, U32At(t2, 144 + 32));
    EXPECT_EQ("DefaultQuery:1:DQuery", BodyText(Reply(Header(0xA4, {{8, 26}}))));

    const Bytes media = Reply(Header(0x83, {{9, 6}}));
    // The reply keeps the request's command and its byte 9, with a body length of 8 in byte 4.
    EXPECT_EQ((Bytes{0x83, 0, 0, 0, 8, 0, 0, 0, 0, 6}), Bytes(media.begin(), media.begin() + 10));
    EXPECT_EQ(Bytes(8, 0), Body(media));
}

TEST_F(Modules, JsonAttachIsRecordedForItsConnection)
{
    auto request = [](const std::string &json) {
        Bytes p = Header(0xF6, {}, Bytes(json.begin(), json.end()));
        DevProto::PutU32(&p[8], 77);
        DevProto::PutU32(&p[16], uint32_t(json.size()));
        DevProto::PutU32(&p[24], 12);
        return p;
    };
    const auto attached = Route(request(R"({"id":5,"method":"eventManager.attach","session":12})"), 31);
    ASSERT_EQ(1u, attached.size());
    // The device uses counters shared by the whole program, so the number depends on earlier
    // attaches and is read after the request instead of being fixed.
    const int32_t sid = JsonRpcCounters().CurrentAttach();
    EXPECT_EQ("{ \"id\" : 5, \"params\" : { \"SID\" : " + std::to_string(sid) + " }, \"result\" : true }\n",
              BodyText(attached[0].packet));
    uint32_t lastId = 0;
    // The record is kept by connection: the session from the request and the SID that was handed
    // out.
    EXPECT_EQ(std::make_pair(12u, uint32_t(sid)), device.GetEventAttach(31, lastId));
    EXPECT_EQ(5u, lastId);

    Route(request(R"({"id":6,"method":"eventManager.detach","session":12})"), 32);
    EXPECT_EQ(std::make_pair(0u, 0u), device.GetEventAttach(32, lastId)) << "a detach records nothing";
    EXPECT_EQ(5u, lastId);
}

TEST_F(Modules, UserAccountsCarryTheConfiguredAccount)
{
    struct Case {
        uint8_t type;
        std::string body;
    };
    // The account in the first text is the one set in SetUp, so the two must change together. The
    // texts carry their zero byte, and a type without an answer gives a bare header.
    const Case cases[] = {
        {9, std::string("1:operator1:pass-word-1:2:1,2,3,4,5:Test:1:0") + '\0'},
        {1, std::string("1:Create:Create&&2:Open:Open&&3:Read:Read&&4:Write:Write&&5:Close:Close") + '\0'},
        {5, std::string("1: Admin:1,2,3,4,5: Super&&2:User:1,2,3:Good Job") + '\0'},
        {3, ""},
    };
    for (const Case &c : cases) {
        const Bytes reply = Reply(Header(0xA6, {{8, c.type}, {12, 7}}));
        ASSERT_GE(reply.size(), 32u);
        EXPECT_EQ(0xB5, reply[0]);
        // The request has 7 in this byte, so the 0 shows that it is not copied.
        EXPECT_EQ(0, reply[12]);
        EXPECT_EQ(c.body, BodyText(reply)) << int(c.type);
    }
}

TEST_F(Modules, RealMonitorAttachesWithoutAReply)
{
    auto request = [](const std::string &channel, int operate) {
        return TextPacket(0x11, "ChannelName:" + channel + "\r\nStream:1\r\nOperate:" + std::to_string(operate) +
                                    "\r\nProtocol:tcp\r\n\r\n");
    };
    // The lambda returns by value, so each call gives a copy of the attachments as they stand at
    // that moment.
    auto attached = [&](int channel) { return device.GetChannel(channel)->GetAttachments(); };

    auto sent = Route(request("5", 1), 44);
    ASSERT_EQ(1u, sent.size());
    EXPECT_TRUE(sent[0].hasMessage);
    EXPECT_TRUE(sent[0].packet.empty()) << "protocol version 5 has no real-monitor reply";
    ASSERT_EQ(1u, attached(5).size());
    EXPECT_EQ(44u, attached(5)[0].connectionId);
    // The number kept is 6 for channel 5, although the request came in with number 0.
    EXPECT_EQ(6u, attached(5)[0].subNumber);
    EXPECT_EQ(1u, attached(5)[0].kind);

    // Channels run from 0 to 99, so these are the nearest values outside at either end. Nothing
    // reaches the send step, and the attachment already on channel 5 must survive.
    for (const char *missing : {"100", "-1"}) {
        EXPECT_TRUE(Route(request(missing, 1), 44).empty()) << missing << ": dropped on the way";
        for (int c = 0; c < device.GetChannelCount(); ++c)
            EXPECT_EQ(c == 5 ? 1u : 0u, attached(c).size()) << missing;
    }

    Route(request("5", 0), 44);
    EXPECT_TRUE(attached(5).empty()) << "state 0 detaches";
}

TEST_F(Modules, AlarmSubscriptionsAndTheirAnswers)
{
    auto subscribe = [&](uint8_t type, uint32_t connection, uint32_t number) {
        // Byte 8 is the kind passed on to the listener and repeated in the reply, and byte 12 is
        // the alarm type.
        Bytes p = Header(0x68, {{8, 3}, {12, type}, {13, 1}});
        DevProto::PutU32(&p[28], 0x80000000u);
        return Route(p, connection, number);
    };
    const auto one = subscribe(1, 5, 0);
    ASSERT_EQ(1u, one.size());
    const Bytes &reply = one[0].packet;
    ASSERT_EQ(144u, reply.size()) << "four 36-byte packets for 100 channels";
    for (int k = 0; k < 4; ++k) {
        // Each packet is a header with 4 bytes of channel bits; byte 13 counts the packets from 0.
        const Bytes block(reply.begin() + 36 * k, reply.begin() + 36 * k + 36);
        EXPECT_EQ(0x69, block[0]);
        EXPECT_EQ(4u, U32At(block, 4));
        EXPECT_EQ((Bytes{3, 0, 0, 0, 1, uint8_t(k)}), Bytes(block.begin() + 8, block.begin() + 14));
        EXPECT_EQ(0u, U32At(block, 32)) << "no channel alarmed";
    }
    // The item still arrives at the send step, and the subscription still counts, as the three
    // listener calls below show.
    EXPECT_TRUE(subscribe(9, 5, 0)[0].packet.empty()) << "a type without an answer";
    const Bytes fibrePacket = subscribe(14, 6, 2)[0].packet;
    const std::string fibre(fibrePacket.begin(), fibrePacket.end());
    EXPECT_EQ(0u, fibre.find("FiberState:1\r\n"));
    // One line of 14 bytes for each of the 100 channels and a closing CR LF, 1402 bytes in all.
    EXPECT_EQ(100u * 14 + 2, fibre.size());

    // Subscribers are pairs of connection and number: connection 5 subscribed twice, for types 1
    // and 9, but appears once.
    EXPECT_EQ((std::set<std::pair<uint32_t, uint32_t>>{{5, 0}, {6, 2}}), alarm->GetSubscribers())
        << "a subscriber is held once";
    ASSERT_EQ(3u, listener.calls.size());
    // The mask in the request has a single bit set, yet the module is expected to report channels
    // 0 to 15.
    std::vector<int32_t> first16;
    for (int32_t c = 0; c < 16; ++c)
        first16.push_back(c);
    for (const auto &call : listener.calls) {
        EXPECT_EQ(3u, call.kind);
        EXPECT_EQ(first16, call.channels) << "whatever the mask says";
    }
}
