// Parameter commands: exact request texts and the reading of their replies.
#include <algorithm>
#include <functional>

#include "Fixture.h"

using namespace cadtest;

namespace {

// Fixture for the parameter commands. It adds a lookup of the recorded requests, so that a test
// can check the wire form of a call as well as its result.
class Params : public Recorders {
protected:
    struct Wire {
        int code, index, replyBytes;
    };
    // The command's code and wIndex, and the length of its reply read.
    Wire wire(int fake, int code) {
        // The reply read is taken to be the request recorded directly after the command: a command
        // at position 8 has its reply at 9. Call this before another request of the same code is
        // sent, or the figures are those of the later one.
        int i = fakeusb_last_command(fake, code);
        fakeusb_request c{}, r{};
        fakeusb_get_request(fake, i, &c);
        fakeusb_get_request(fake, i + 1, &r);
        return {c.request, c.index, r.length};
    }
};

// Drives the setters from one table of expected texts, then checks what null arguments and failing
// replies return.
TEST_F(Params, SetCommandsSendTheirTextUnchanged) {
    int fake;
    int dev = loggedIn(fake);
    // Month, day and hour have one digit here so that the padding shows: 1, 9 and 5 must go out as
    // 01, 09 and 05.
    DSJ_Time t{2017, 1, 9, 5, 49, 13};
    DSJ_PlatformInfo pi{};
    std::u16string id = u"DEV-7", ip = u"10.0.0.2";
    // std::copy writes no terminator. The strings end properly because the structs are zero-filled
    // at their declaration.
    std::copy(id.begin(), id.end(), pi.deviceId);
    std::copy(ip.begin(), ip.end(), pi.serverIp);
    pi.remotePort = 7660;
    pi.localPort = 5060;
    DSJ_NetConnConf nc{};
    const std::u16string parts[5] = {u"cmnet", u"pap", u"*99#", u"user", u"secret"};
    char16_t* fields[5] = {nc.vpn, nc.authMode, nc.dialNumber, nc.userName, nc.password};
    for (int i = 0; i < 5; ++i) std::copy(parts[i].begin(), parts[i].end(), fields[i]);

    struct Case {
        const char* text;
        std::function<int()> call;
    } cases[] = {
        {"time=2017/01/09 05:49:13", [&] { return DSJ_SetTime(dev, &t); }},
        {"id=A-12", [&] { return DSJ_SetID(dev, u"A-12"); }},
        {"pwd=qwerty", [&] { return DSJ_SetPwd(dev, u"qwerty"); }},
        {"sn=SN0001", [&] { return DSJ_SetSN(dev, u"SN0001"); }},
        {"platforminfo={enable DEV-7 10.0.0.2 7660 5060}", [&] { return DSJ_SetPlatformInfo(dev, &pi); }},
        {"platforminfo={disable DEV-7 10.0.0.2 7660 5060}",
         [&] {
             // The lambda changes the shared pi when it runs, so this case has to follow the
             // "enable" one, which needs the flag still at 0.
             pi.disabled = 1;
             return DSJ_SetPlatformInfo(dev, &pi);
         }},
        {"netconnectconf={cmnet pap *99# user secret}", [&] { return DSJ_SetNetConnectConf(dev, &nc); }},
        {"autodail=enable", [&] { return DSJ_SetAutodial(dev, 0); }},
        {"autodail=disable", [&] { return DSJ_SetAutodial(dev, 5); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Reset for each case, so that the 150 ms checked at the end of the loop is the waiting of
        // one call and not a running sum.
        threadVirtualMs = 0;
        ASSERT_EQ(0, c.call());
        EXPECT_EQ(c.text, commandText(fake, 0x5F));
        Wire w = wire(fake, 0x5F);
        EXPECT_EQ(0, w.index);
        EXPECT_EQ(64, w.replyBytes);
        EXPECT_EQ(150, threadVirtualMs);
    }
    char value[256];
    // Shows that the fake recorder took the value in, which the text of the request alone would
    // not prove.
    ASSERT_TRUE(fakeusb_get_param(fake, "time", value, sizeof value));
    EXPECT_STREQ("2017/01/09 05:49:13", value);

    EXPECT_EQ(104, DSJ_SetTime(dev, nullptr));
    EXPECT_EQ(104, DSJ_SetID(dev, nullptr));
    EXPECT_EQ(104, DSJ_SetPlatformInfo(dev, nullptr));
    EXPECT_EQ(104, DSJ_SetNetConnectConf(dev, nullptr));
    // A refusal comes back as 100 plus the recorder's errcode, so errcode=6 gives 106.
    fakeusb_script_reply(fake, 0x5F, "ret=error,errcode=6", 1);
    EXPECT_EQ(106, DSJ_SetID(dev, u"X"));
    // This reply has no errcode to add to 100, and the setter returns a plain 1.
    fakeusb_script_reply(fake, 0x5F, "ret=processing", 1);
    EXPECT_EQ(1, DSJ_SetID(dev, u"X"));
}

// Seeds the fake's parameters first, then reads them back through the getters and checks both the
// converted values and the requests sent.
TEST_F(Params, GetCommandsReadTheirReplies) {
    int fake;
    int dev = loggedIn(fake);
    fakeusb_set_param(fake, "time", "2017/01/09 05:49:13");
    fakeusb_set_param(fake, "id", "POLICE-0042");
    fakeusb_set_param(fake, "pwd", "888888");
    fakeusb_set_param(fake, "version", "V1.000.0002.4");
    // Larger than 32 bits can hold, so a conversion that narrowed the size on its way would fail
    // the check below.
    fakeusb_set_param(fake, "allfsize", "123456789012345");
    fakeusb_set_param(fake, "batcap", "87");
    fakeusb_set_param(fake, "product_type", "DSJ-W5");
    fakeusb_set_param(fake, "sn", "000111222333444");
    fakeusb_set_param(fake, "autodail", "disable");
    fakeusb_set_param(fake, "platforminfo", "{disable DEV-7 10.0.0.2 7660 5060}");
    fakeusb_set_param(fake, "netconnectconf", "{cmnet pap *99# user secret}");

    DSJ_Time t{};
    ASSERT_EQ(0, DSJ_GetTime(dev, &t));
    EXPECT_EQ("para=time", commandText(fake, 0x5E));
    // Getters go out with wIndex 1, where the setters use 0.
    EXPECT_EQ(1, wire(fake, 0x5E).index);
    EXPECT_EQ(128, wire(fake, 0x5E).replyBytes);
    EXPECT_EQ(2017, t.year);
    EXPECT_EQ(1, t.month);
    EXPECT_EQ(9, t.day);
    EXPECT_EQ(5, t.hour);
    EXPECT_EQ(49, t.minute);
    EXPECT_EQ(13, t.second);

    // These getters share one signature and can run through one loop. The length of the reply read
    // belongs to the command: 128 bytes for sn, 64 for the others.
    struct TextCase {
        const char* request;
        int (*call)(int, char16_t*);
        std::u16string want;
        int replyBytes;
    } texts[] = {
        {"para=id", DSJ_GetID, u"POLICE-0042", 64},
        {"para=pwd", DSJ_GetPwd, u"888888", 64},
        {"para=version", DSJ_GetVersion, u"V1.000.0002.4", 64},
        {"para=product_type", DSJ_GetProductType, u"DSJ-W5", 64},
        {"para=sn", DSJ_GetSN, u"000111222333444", 128},
    };
    for (auto& c : texts) {
        SCOPED_TRACE(c.request);
        // Zero-filled, so the comparison below ends correctly even if a getter writes no
        // terminator. The loop therefore does not prove that one is written.
        char16_t out[64] = {};
        ASSERT_EQ(0, c.call(dev, out));
        EXPECT_EQ(c.want, std::u16string(out));
        EXPECT_EQ(c.request, commandText(fake, 0x5E));
        EXPECT_EQ(c.replyBytes, wire(fake, 0x5E).replyBytes);
        // Placed last, so that the request checks above still look at the successful call.
        EXPECT_EQ(104, c.call(dev, nullptr));
    }

    int64_t total = 0;
    ASSERT_EQ(0, DSJ_GetTotalFileSize(dev, total));
    EXPECT_EQ(123456789012345LL, total);
    int bat = 0;
    ASSERT_EQ(0, DSJ_GetBatCap(dev, bat));
    EXPECT_EQ(87, bat);
    // Starts at 5, which is neither flag value, so the 1 read for "disable" must have been written
    // by the call.
    int dial = 5;
    ASSERT_EQ(0, DSJ_GetAutodial(dev, dial));
    EXPECT_EQ(1, dial);
    EXPECT_EQ("para=autodail", commandText(fake, 0x5E));

    DSJ_PlatformInfo pi{};
    ASSERT_EQ(0, DSJ_GetPlatformInfo(dev, &pi));
    // The platform reply is read with 512 bytes, much more than the text getters ask for.
    EXPECT_EQ(512, wire(fake, 0x5E).replyBytes);
    EXPECT_EQ(1, pi.disabled);
    EXPECT_EQ(u"DEV-7", std::u16string(pi.deviceId));
    EXPECT_EQ(u"10.0.0.2", std::u16string(pi.serverIp));
    EXPECT_EQ(7660, pi.remotePort);
    EXPECT_EQ(5060, pi.localPort);

    DSJ_NetConnConf nc{};
    ASSERT_EQ(0, DSJ_GetNetConnectConf(dev, &nc));
    EXPECT_EQ(u"cmnet", std::u16string(nc.vpn));
    EXPECT_EQ(u"pap", std::u16string(nc.authMode));
    EXPECT_EQ(u"*99#", std::u16string(nc.dialNumber));
    EXPECT_EQ(u"user", std::u16string(nc.userName));
    EXPECT_EQ(u"secret", std::u16string(nc.password));
}

// Covers replies that lack their value, are cut off or hold unexpected words, and what the
// caller's variables contain afterwards.
TEST_F(Params, ShortAndOddReplies) {
    int fake;
    int dev = loggedIn(fake);
    char16_t buf[64];
    // Fills the buffer with a marker, so that characters the getter did not write can be told from
    // those it did.
    auto reset = [&] { std::fill(std::begin(buf), std::end(buf), u'#'); };

    fakeusb_script_reply(fake, 0x5E, "ret=ok", 1);
    reset();
    // A reply without product_type still counts as success and yields the default "DSJ-W4".
    // Exactly six characters are written, so the string below is built with a length and not up to
    // a terminator.
    EXPECT_EQ(0, DSJ_GetProductType(dev, buf));
    EXPECT_EQ(u"DSJ-W4", std::u16string(buf, 6));
    EXPECT_EQ(u'#', buf[6]);  // no terminator written

    fakeusb_script_reply(fake, 0x5E, "ret=ok", 1);
    reset();
    // The serial number has no such default: a missing value gives 1 and leaves the buffer alone.
    EXPECT_EQ(1, DSJ_GetSN(dev, buf));
    EXPECT_EQ(u'#', buf[0]);

    // A missing key fails with 1, while a key with an unknown or empty value succeeds. In both
    // cases the value becomes -1. The words are compared with case, so "Enable" is unknown.
    struct {
        const char* reply;
        int code, value;
    } dial[] = {{"ret=ok", 1, -1}, {"ret=ok,autodail=enable", 0, 0}, {"ret=ok,autodail=Enable", 0, -1},
                {"ret=ok,autodail=", 0, -1}};
    for (auto& c : dial) {
        SCOPED_TRACE(c.reply);
        fakeusb_script_reply(fake, 0x5E, c.reply, 1);
        // 42 is expected in no case, which proves that the variable is written even when the call
        // returns 1.
        int v = 42;
        EXPECT_EQ(c.code, DSJ_GetAutodial(dev, v));
        EXPECT_EQ(c.value, v);
    }

    // missing separators: nothing written, 1
    const char* badTimes[] = {"ret=ok", "ret=ok,time=2017/01/09", "ret=ok,time=2017/01/09 05:49:13",
                              "ret=ok,time=2017-01-09 05:49:13 "};
    // The third text is a complete time with nothing after its seconds, and the fourth has the
    // closing space but dashes for slashes. Both are refused like the plainly short ones.
    for (const char* r : badTimes) {
        SCOPED_TRACE(r);
        fakeusb_script_reply(fake, 0x5E, r, 1);
        // Different values in the fields, so that a partly filled result would show at the first
        // or the last of them.
        DSJ_Time t{1, 2, 3, 4, 5, 6};
        EXPECT_EQ(1, DSJ_GetTime(dev, &t));
        EXPECT_EQ(1, t.year);
        EXPECT_EQ(6, t.second);
    }

    // an unknown first word leaves disabled as the caller set it
    fakeusb_script_reply(fake, 0x5E, "ret=ok,platforminfo={on A B 1 2}", 1);
    DSJ_PlatformInfo pi{};
    // 7 is neither of the two flag values, so a parser that wrote a default here would be noticed.
    pi.disabled = 7;
    EXPECT_EQ(0, DSJ_GetPlatformInfo(dev, &pi));
    EXPECT_EQ(7, pi.disabled);
    EXPECT_EQ(u"A", std::u16string(pi.deviceId));
    // Without the closing brace the whole value is refused, and the fields before the cut are not
    // stored either.
    fakeusb_script_reply(fake, 0x5E, "ret=ok,platforminfo={enable A B 1 2", 1);
    DSJ_PlatformInfo untouched{};
    EXPECT_EQ(1, DSJ_GetPlatformInfo(dev, &untouched));
    EXPECT_EQ(0, untouched.deviceId[0]);

    // a vpn of 128 characters or more is not taken, the other fields are
    std::string reply = "ret=ok,netconnectconf={" + std::string(130, 'v') + " pap *99# user secret}";
    fakeusb_script_reply(fake, 0x5E, reply.c_str(), 1);
    DSJ_NetConnConf nc{};
    EXPECT_EQ(0, DSJ_GetNetConnectConf(dev, &nc));
    // The long vpn is dropped whole and not cut to fit, and the fields behind it keep their
    // places.
    EXPECT_EQ(0, nc.vpn[0]);
    EXPECT_EQ(u"pap", std::u16string(nc.authMode));
    EXPECT_EQ(u"secret", std::u16string(nc.password));

    // the total size keeps polling up to 300 further reads
    fakeusb_set_param(fake, "allfsize", "99");
    // One first read and 300 further ones make 301, so 301 "processing" replies use them up and
    // the call gives 1. With 300 the last read still gets the value.
    fakeusb_script_processing(fake, 0x5E, 301);
    int64_t total = -1;
    EXPECT_EQ(1, DSJ_GetTotalFileSize(dev, total));
    EXPECT_EQ(-1, total);
    fakeusb_script_processing(fake, 0x5E, 300);
    EXPECT_EQ(0, DSJ_GetTotalFileSize(dev, total));
    EXPECT_EQ(99, total);
    // The battery level gives up far sooner: 16 such replies are already enough for a 1.
    fakeusb_script_processing(fake, 0x5E, 16);
    int bat = -1;
    EXPECT_EQ(1, DSJ_GetBatCap(dev, bat));
}

// Follows the fake's counters through the whole test, so the numbers expected further down depend
// on the calls before them.
TEST_F(Params, RebootShutdownAndFormat) {
    int fake;
    int dev = loggedIn(fake);
    ASSERT_EQ(0, DSJ_Reboot(dev));
    fakeusb_request r = lastCommand(fake, 0x60);
    EXPECT_EQ(128, r.length);
    EXPECT_EQ(1, r.index);
    EXPECT_TRUE(std::all_of(r.data, r.data + 128, [](uint8_t b) { return b == 0; }));

    // Lets none pass and fails one control transfer, so the first send is lost and the repetition
    // gets through.
    fakeusb_fail(fake, FAKEUSB_OP_CONTROL_OUT, 0, 1);
    EXPECT_EQ(0, DSJ_Reboot(dev));  // sent once more
    // The failed transfer is not counted: one from the first reboot, one from the repetition.
    EXPECT_EQ(2, fakeusb_counter(fake, "reboot"));
    // Two failures take both the send and its single repetition, which ends in 100.
    fakeusb_fail(fake, FAKEUSB_OP_CONTROL_OUT, 0, 2);
    EXPECT_EQ(100, DSJ_Reboot(dev));

    ASSERT_EQ(0, DSJ_Shutdown(dev));
    r = lastCommand(fake, 0xB0);
    EXPECT_EQ(2048, r.length);
    EXPECT_EQ(0, r.index);
    EXPECT_EQ("t misc poweroff", commandText(fake, 0xB0));
    fakeusb_fail(fake, FAKEUSB_OP_CONTROL_OUT, 0, 1);
    EXPECT_EQ(0, DSJ_Shutdown(dev));
    EXPECT_EQ(1, lastCommand(fake, 0xB0).index);  // the repetition goes with wIndex 1

    threadVirtualMs = 0;
    ASSERT_EQ(0, DSJ_Format(dev));
    EXPECT_EQ(0, lastCommand(fake, 0x61).length);
    // A successful format reboots the recorder itself, raising the counter from 2 to 3.
    EXPECT_EQ(3, fakeusb_counter(fake, "reboot"));
    EXPECT_GE(threadVirtualMs, 3000);
    // a failing reboot does not change the format's result
    fakeusb_script_reply(fake, 0x60, "ret=error,errcode=5", 1);
    EXPECT_EQ(0, DSJ_Format(dev));
    fakeusb_script_reply(fake, 0x61, "ret=error,errcode=2", 1);
    EXPECT_EQ(102, DSJ_Format(dev));
    // Still 3: the reboot answered with an error was not counted, and a refused format does not
    // lead to a reboot.
    EXPECT_EQ(3, fakeusb_counter(fake, "reboot"));
    ASSERT_EQ(0, DSJ_ShutdownbyFormat(dev));
    // Two from the plain shutdowns above, the repeated one counting once, and one from this call.
    EXPECT_EQ(3, fakeusb_counter(fake, "shutdown"));
}

TEST_F(Params, BusReset) {
    int fake;
    int dev = plugRecorder(fake);
    // Not logged in yet, so the reset is refused with 103.
    EXPECT_EQ(103, DSJ_ResetBus(dev));
    ASSERT_EQ(0, DSJ_Login(dev, u"admin", u"123456"));
    threadVirtualMs = 0;
    EXPECT_EQ(0, DSJ_ResetBus(dev));
    EXPECT_EQ(2050, threadVirtualMs);
    // The two negative results of the bus reset, -1 and -19, both reach the caller as a plain 1.
    fakeusb_set_reset_result(fake, -1);
    EXPECT_EQ(1, DSJ_ResetBus(dev));
    fakeusb_set_reset_result(fake, -19);
    EXPECT_EQ(1, DSJ_ResetBus(dev));
    // One successful and two failing resets. The call before the login did not reach the bus.
    EXPECT_EQ(3, fakeusb_counter(fake, "reset"));
}

}  // namespace
