// Station and device reports and the platform's users, bindings, long device ids and time.
#include "support.h"

#include <cstring>
#include <functional>
#include <memory>

using namespace qt;

namespace {

// Logs in before each test, so the fake's log already holds the login when the test body starts.
// Tests therefore find their requests by path suffix or count from the log size at that moment,
// not from index 0.
class Station : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        token = login();
    }
    std::u16string token;
};

TEST_F(Station, ReportsSendTheirMembersInOrder) {
    // Value-initialised, so any field the test does not fill is an empty, terminated string and
    // not stack garbage that would end up in the JSON.
    VkBindInfo bind{};
    put(bind.UserID, u"u1");
    put(bind.PoliceID, u"p1");
    put(bind.PoliceName, u"警员甲");
    put(bind.Department, u"d1");
    put(bind.DeviceID, u"0123456789012345678901234567890");  // 31 characters and the terminator
    VkDevJoinInfo dev{};
    put(dev.DeviceID, u"DEV1");
    put(dev.DeviceLongID, u"LONG1");
    put(dev.UserID, u"u1");
    put(dev.PoliceID, u"p1");
    put(dev.PoliceName, u"n1");
    put(dev.Department, u"d1");
    put(dev.DeviceVersion, u"V1.2");
    // A negative value shows that the member goes out as a signed number: the expected body has
    // "ConType":-2.
    dev.ConType = -2;
    // The lambdas below capture u and t by reference, and both point into fixture strings, so url
    // and token must not change until the loop has run.
    const char16_t* u = url.c_str();
    const char16_t* t = token.c_str();
    struct Case {
        std::function<int()> call;
        std::string operation;
        // The whole body as text. Comparing text and not parsed JSON makes the member order part
        // of the expectation, which differs between reports: Binding has DeviceID second,
        // DeviceConnectionInfo has it first.
        std::string body;
    } cases[] = {
        {[&] { return VkMgrUploadDiskInfo(u, t, 931.5, 12.25); }, "DiskInfo",
         R"({"Info":{"Total":931.5,"Free":12.25}})"},
        {[&] { return VkMgrUploadDiskInfo(u, t, 0, 0); }, "DiskInfo", R"({"Info":{"Total":0,"Free":0}})"},
        {[&] { return VkMgrUploadVersion(u, t, u"V2.0.1"); }, "VersionInfo", R"({"Info":{"Version":"V2.0.1"}})"},
        {[&] { return VkMgrBindDev(u, t, bind); }, "Binding",
         R"({"Info":{"UserID":"u1","DeviceID":"0123456789012345678901234567890","PoliceID":"p1",)"
         R"("PoliceName":"警员甲","Department":"d1"}})"},
        {[&] { return VkMgrUploadDevVersion(u, t, dev); }, "DevVersionInfo",
         R"({"Info":{"UserID":"u1","DeviceID":"DEV1","PoliceID":"p1","PoliceName":"n1","Department":"d1",)"
         R"("DeviceVersion":"V1.2"}})"},
        {[&] { return VKMgrDevJoin(u, t, dev); }, "DeviceConnectionInfo",
         R"({"Info":{"DeviceID":"DEV1","DeviceLongID":"LONG1","ConType":-2,"UserID":"u1","PoliceID":"p1",)"
         R"("PoliceName":"n1","Department":"d1"}})"},
        {[&] { return VkMgrAlarm(u, t, 5); }, "Alarm", R"({"Info":{"AlarmType":5}})"},
    };
    for (auto& c : cases) {
        // Index the next request will get. If the call sends nothing, at(before) throws and the
        // test fails, where taking the last entry would compare the request of the previous case.
        std::size_t before = fake.log().size();
        EXPECT_EQ(c.call(), 0) << c.operation;
        value r = fake.log().at(before);
        EXPECT_EQ(r.at("method").as_string(), "POST") << c.operation;
        EXPECT_EQ(r.at("target").as_string(), "/qel/rest/webService/" + c.operation + "?TokenID=" + u8(token));
        EXPECT_EQ(r.at("body_text").as_string(), c.body) << c.operation;
    }
}

TEST_F(Station, TimeIsCopiedAsSent) {
    // The reply's text is opaque to the call: the 19 characters come back unchanged, with no
    // conversion to another time format or zone.
    fake.set(parse(R"({"time":"2026-12-17 08:09:10"})"));
    char16_t time[32];
    ASSERT_EQ(VkMgrGetTime(url.c_str(), token.c_str(), time), 0);
    EXPECT_EQ(std::u16string(time), u"2026-12-17 08:09:10");
    value r = only("/Time");
    EXPECT_EQ(r.at("method").as_string(), "GET");
    EXPECT_EQ(r.at("body_size").as_integer(), 0);

    // Two answers used up by the two calls below: first a Time that is a number, then a reply
    // without Time. Both carry an ErrorCode of "0", so the -1 comes from the member itself and not
    // from a refusal.
    fake.script("Time", answers({answer(envelope("0", R"("Time":20261217)")), answer(envelope("0"))}));
    EXPECT_EQ(VkMgrGetTime(url.c_str(), token.c_str(), time), -1);
    EXPECT_EQ(VkMgrGetTime(url.c_str(), token.c_str(), time), -1);
}

TEST_F(Station, PoliceIdIsAskedWithABareBody) {
    VkBindInfo bind{};
    put(bind.DeviceID, u"DEV7");
    put(bind.PoliceID, u"P-77");
    // Binds first, so that the fake has a police ID to give for DEV7 when it is asked below.
    ASSERT_EQ(VkMgrBindDev(url.c_str(), token.c_str(), bind), 0);
    char16_t police[32] = {};
    ASSERT_EQ(VkMgrGetPoliceID(url.c_str(), token.c_str(), u"DEV7", police), 0);
    EXPECT_EQ(std::u16string(police), u"P-77");
    auto bindings = fake.requests("/Binding");
    // Binding and asking share one path and differ in method: index 0 is the POST made by
    // VkMgrBindDev, index 1 the GET under test. The GET's body has no "Info" wrapper, unlike the
    // body of the long ID request.
    ASSERT_EQ(bindings.size(), 2u);
    EXPECT_EQ(bindings[1].at("method").as_string(), "GET");
    EXPECT_EQ(bindings[1].at("body_text").as_string(), R"({"DeviceID":"DEV7"})");
}

TEST_F(Station, LongDeviceIdOnlyWhenGiven) {
    fake.set(parse(R"({"long_ids":{"DEV1":"LONG-0001"}})"));
    char16_t out[32];
    // Fills all 32 characters, leaving no terminator, so that even a single character or a lone
    // terminator written by the call would show.
    std::fill(std::begin(out), std::end(out), u'x');
    ASSERT_EQ(VkMgrGetLongDeviceId(url.c_str(), token.c_str(), u"DEV2", out), 0);  // answered null
    // Built with an explicit length because the buffer holds no terminator yet. The result is 0
    // although nothing was written, so a caller can only recognise a missing long ID by what it
    // put into the buffer beforehand.
    EXPECT_EQ(std::u16string(out, 32), std::u16string(32, u'x'));
    ASSERT_EQ(VkMgrGetLongDeviceId(url.c_str(), token.c_str(), u"DEV1", out), 0);
    EXPECT_EQ(std::u16string(out), u"LONG-0001");
    EXPECT_EQ(fake.requests("/GetDeviceLongID").back().at("body_text").as_string(), R"({"Info":{"DeviceID":"DEV1"}})");
}

// One complete user as the platform lists it; user(3) has UserID "u3", PoliceID "p3", PoliceName
// "name3", ID 3 and DeviceID ["D3"]. Tests erase or replace single members to get the irregular
// cases.
value user(int i) {
    value u = value::object(true);
    u["UserID"] = value::string("u" + std::to_string(i));
    u["PoliceID"] = value::string("p" + std::to_string(i));
    u["PoliceName"] = value::string("name" + std::to_string(i));
    u["Department"] = value::string("dep");
    u["DepartmentName"] = value::string("部门");
    u["ID"] = value::number(i);
    u["DeviceID"] = value::array({value::string("D" + std::to_string(i))});
    return u;
}

void setUsers(testkit::FakePlatform& fake, const std::vector<value>& users) {
    value data = value::object();
    data["users"] = value::array(users);
    fake.set(data);
}

// The platform offers 350 users and the caller has room for 300: the call still succeeds and the
// surplus is dropped without an error.
TEST_F(Station, UserListFillsAtMostTheGivenEntries) {
    std::vector<value> users;
    for (int i = 0; i < 350; ++i) users.push_back(user(i));
    setUsers(fake, users);
    // One entry more than the call is told about. It is zeroed and must stay so, which shows that
    // writing stops at index 299.
    auto entries = std::make_unique<VkUserInfo[]>(301);
    std::memset(entries.get(), 0, sizeof(VkUserInfo) * 301);
    ASSERT_EQ(VkMgrGetUserinfo(url.c_str(), token.c_str(), entries.get(), 300), 0);
    EXPECT_EQ(std::u16string(entries[0].UserID), u"u0");
    EXPECT_EQ(std::u16string(entries[299].PoliceName), u"name299");
    EXPECT_EQ(std::u16string(entries[299].DepartmentName), u"部门");
    EXPECT_EQ(entries[299].ID, 299);
    EXPECT_EQ(std::u16string(entries[299].DeviceID[0]), u"D299");
    EXPECT_EQ(entries[300].UserID[0], u'\0');
    value r = only("/UserInfo");
    EXPECT_EQ(r.at("method").as_string(), "GET");
    EXPECT_EQ(r.at("body_size").as_integer(), 0);
}

TEST_F(Station, UserEntryKeepsWhatTheReplyLeavesOut) {
    // Three irregular users: one without the name, one whose name and device list are null, and
    // one with more device IDs and a larger ID than the entry can take.
    value absent = user(1);
    absent.erase("PoliceName");
    value null = user(2);
    null["PoliceName"] = value::null();
    null["DeviceID"] = value::null();
    value many = user(3);
    std::vector<value> ids;
    // 120 IDs are more than the entry keeps; the test looks at the first and the hundredth.
    for (int i = 0; i < 120; ++i) ids.push_back(value::string("ID" + std::to_string(i)));
    many["DeviceID"] = value::array(ids);
    // The entry's ID keeps 16 bits: 70000 - 65536 = 4464.
    many["ID"] = value::number(70000);
    setUsers(fake, {absent, null, many});

    VkUserInfo entries[3];
    for (auto& e : entries) {
        std::memset(&e, 0, sizeof e);
        // Markers that tell "left alone" from "cleared": a missing or null member must leave
        // "keep" in place, while the third entry's first device ID must be replaced by "ID0".
        put(e.PoliceName, u"keep");
        put(e.DeviceID[0], u"keep");
    }
    ASSERT_EQ(VkMgrGetUserinfo(url.c_str(), token.c_str(), entries, 3), 0);
    EXPECT_EQ(std::u16string(entries[0].PoliceName), u"keep");
    EXPECT_EQ(std::u16string(entries[1].PoliceName), u"keep");
    EXPECT_EQ(std::u16string(entries[1].DeviceID[0]), u"keep");
    EXPECT_EQ(std::u16string(entries[2].DeviceID[0]), u"ID0");
    EXPECT_EQ(std::u16string(entries[2].DeviceID[99]), u"ID99");
    EXPECT_EQ(entries[2].ID, 4464);  // low 16 bits of 70000
}

TEST_F(Station, UserListOfTheWrongShape) {
    VkUserInfo entries[3];
    std::memset(entries, 0, sizeof entries);
    // Info is an object where a list is expected. This counts as an empty list: the result is 0
    // and no entry is touched.
    fake.script("UserInfo", answers({answer(envelope("0", R"("Info":{"UserID":"u1"})"))}));
    EXPECT_EQ(VkMgrGetUserinfo(url.c_str(), token.c_str(), entries, 3), 0);
    EXPECT_EQ(entries[0].UserID[0], u'\0');

    // Only the third user is mistyped, with a number as UserID. The call returns -1, but the
    // entries before it have already been written, so -1 does not mean the caller's array is
    // unchanged.
    value bad = user(2);
    bad["UserID"] = value::number(2);
    setUsers(fake, {user(0), user(1), bad});
    EXPECT_EQ(VkMgrGetUserinfo(url.c_str(), token.c_str(), entries, 3), -1);
    EXPECT_EQ(std::u16string(entries[1].UserID), u"u1");  // filled before the mistyped element
    EXPECT_EQ(entries[2].UserID[0], u'\0');
}

TEST_F(Station, BoundUserFillsOnlyWhatTheReplyHolds) {
    // The bound user comes with a DeviceID list, yet the check below expects the entry's first
    // device ID to stay empty: this call does not copy the list, whereas VkMgrGetUserinfo does.
    fake.set(parse(R"({"bound":{"DEV5":{"UserID":"u5","ID":5,"DeviceID":["X"]}}})"));
    VkUserInfo entry;
    std::memset(&entry, 0, sizeof entry);
    put(entry.PoliceName, u"keep");
    ASSERT_EQ(VkMgrGetBindedUserinfo(url.c_str(), token.c_str(), u"DEV5", entry), 0);
    EXPECT_EQ(std::u16string(entry.UserID), u"u5");
    EXPECT_EQ(entry.ID, 5);
    EXPECT_EQ(std::u16string(entry.PoliceName), u"keep");
    EXPECT_EQ(entry.DeviceID[0][0], u'\0');
    value r = only("/BindedUserInfo");
    EXPECT_EQ(r.at("method").as_string(), "POST");
    EXPECT_EQ(r.at("body_text").as_string(), R"({"Info":{"DeviceID":"DEV5"}})");

    // A device without a binding yields the positive code 3001, not the -1 used for unusable
    // replies, so callers must test for 0 and not for a negative result.
    EXPECT_EQ(VkMgrGetBindedUserinfo(url.c_str(), token.c_str(), u"DEV6", entry), 3001);  // not bound
}

}  // namespace
