// The command exchange, login and logout.
#include "Fixture.h"

using namespace cadtest;

namespace {

// Drives the DSJ_ calls against a fake USB recorder and checks both sides: the code the caller
// gets, and the requests, open handles and counted pauses left behind. A test first scripts a
// reply or a failure, then makes the call, then reads the request log back. A failure number from
// the recorder comes out as 100 plus that number, and a failed transfer as plain 100. 103 means no
// login, 104 a bad argument or unknown device, 1 a reply that gives no usable result.
class Exchange : public Recorders {};

TEST_F(Exchange, LoginSpeaksTheWireFormatAndCarriesTheSession) {
    int fake;
    int dev = plugRecorder(fake);
    EXPECT_EQ(104, DSJ_Login(dev, u"admin", nullptr));
    EXPECT_EQ(104, DSJ_Login(dev + 12345, u"admin", u"123456"));
    EXPECT_EQ(103, DSJ_Logout(dev));
    EXPECT_EQ(0, fakeusb_request_count(fake));  // nothing sent for refusals

    ASSERT_EQ(0, DSJ_Login(dev, u"admin", u"123456"));
    fakeusb_request out = lastCommand(fake, 0x55);
    EXPECT_EQ(0x40, out.requestType);
    EXPECT_EQ(0, out.value);
    EXPECT_EQ(0, out.index);
    EXPECT_EQ(1000, out.timeout);
    EXPECT_EQ("user=admin,pwd=123456", commandText(fake, 0x55));
    EXPECT_EQ(static_cast<int>((21 + 1) * 2), out.length);  // with its NUL
    fakeusb_request in{};
    // The read of the reply is logged directly after its command, hence the index plus one. Its
    // value repeats the command number, 0x55.
    fakeusb_get_request(fake, fakeusb_last_command(fake, 0x55) + 1, &in);
    EXPECT_EQ(0xC0, in.requestType);
    EXPECT_EQ(0xA0, in.request);
    EXPECT_EQ(0x55, in.value);
    EXPECT_EQ(0, in.index);
    EXPECT_EQ(64, in.length);

    int sent = fakeusb_request_count(fake);
    EXPECT_EQ(0, DSJ_Login(dev, u"admin", u"123456"));  // already logged in: nothing sent
    EXPECT_EQ(sent, fakeusb_request_count(fake));

    // the session from the reply is the wValue of every later command
    int count = -1;
    // Type 9 is none of the listed kinds, so the search asks for all files.
    DSJ_SearchCondition all{};
    all.type = 9;
    EXPECT_EQ(0, DSJ_SearchFile(dev, all, count));
    EXPECT_EQ(4660, lastCommand(fake, 0x57).value);

    ASSERT_EQ(0, DSJ_Logout(dev));
    EXPECT_EQ(0x56, lastCommand(fake, 0x56).request);
    EXPECT_EQ(0, lastCommand(fake, 0x56).length);  // no data stage
    // Logout must also close the USB handle; the 103 results below show that the session went with
    // it.
    EXPECT_EQ(0, fakeusb_open_handles(fake));
    EXPECT_EQ(103, DSJ_Logout(dev));
    EXPECT_EQ(103, DSJ_SearchFile(dev, all, count));
}

// Each case breaks one login in one way, either by a scripted reply or by a failing USB operation.
// Login does not poll, so a processing reply counts as unusable and gives 1.
TEST_F(Exchange, LoginFailuresLeaveTheRecorderClosed) {
    struct Case {
        const char* what;
        int op;            // failing operation, or 0
        const char* reply; // scripted login reply, or null
        int expected;
    } cases[] = {
        {"error reply 5", 0, "ret=error,errcode=5", 105},
        {"error reply 12", 0, "ret=error,errcode=12", 112},
        {"unknown reply", 0, "hello", 1},
        {"processing without polls", 0, "ret=processing", 1},
        {"open fails", FAKEUSB_OP_OPEN, nullptr, 100},
        {"configuration fails", FAKEUSB_OP_SET_CONFIG, nullptr, 100},
        {"command transfer fails", FAKEUSB_OP_CONTROL_OUT, nullptr, 100},
        {"reply transfer fails", FAKEUSB_OP_CONTROL_IN, nullptr, 100},
    };
    int fake;
    int dev = plugRecorder(fake);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Lets no operation pass and fails one, so the login at the end of the round finds a
        // working recorder.
        if (c.op) fakeusb_fail(fake, c.op, 0, 1);
        if (c.reply) fakeusb_script_reply(fake, 0x55, c.reply, 1);
        EXPECT_EQ(c.expected, DSJ_Login(dev, u"admin", u"123456"));
        EXPECT_EQ(0, fakeusb_open_handles(fake));
        int count;
        // 103 rather than a transfer error shows that the failed login left no half-made session.
        EXPECT_EQ(103, DSJ_SearchFile(dev, DSJ_SearchCondition{}, count));
        // the next attempt opens it again
        ASSERT_EQ(0, DSJ_Login(dev, u"admin", u"123456"));
        ASSERT_EQ(0, DSJ_Logout(dev));
    }
    // The recorder's own refusal of a wrong password gives the same code as the scripted error 5.
    EXPECT_EQ(105, DSJ_Login(dev, u"admin", u"wrong"));
}

TEST_F(Exchange, SessionValueIsReadFromItsFirstFiveCharacters) {
    int fake;
    int dev = plugRecorder(fake);
    // Seven digits are sent and only the first five count, so 1234567 becomes session 12345.
    fakeusb_script_reply(fake, 0x55, "ret=ok,session=1234567", 1);
    ASSERT_EQ(0, DSJ_Login(dev, u"admin", u"123456"));
    int batt;
    // The result is not checked, as only the session value in the request it sends matters here.
    DSJ_GetBatCap(dev, batt);
    EXPECT_EQ(12345, lastCommand(fake, 0x5E).value);
}

// Three ways to fail: the recorder refuses (9 gives 109), the reply makes no sense (1), the
// transfer fails (100). After each the handle and session must stay usable, or the caller could
// neither go on nor try the logout again.
TEST_F(Exchange, LogoutFailuresKeepTheSession) {
    int fake;
    int dev = loggedIn(fake);
    fakeusb_script_reply(fake, 0x56, "ret=error,errcode=9", 1);
    EXPECT_EQ(109, DSJ_Logout(dev));
    fakeusb_script_reply(fake, 0x56, "nonsense", 1);
    EXPECT_EQ(1, DSJ_Logout(dev));
    fakeusb_fail(fake, FAKEUSB_OP_CONTROL_OUT, 0, 1);
    EXPECT_EQ(100, DSJ_Logout(dev));
    EXPECT_EQ(1, fakeusb_open_handles(fake));
    int batt = -1;
    fakeusb_set_param(fake, "batcap", "77");
    EXPECT_EQ(0, DSJ_GetBatCap(dev, batt));
    EXPECT_EQ(77, batt);
    EXPECT_EQ(0, DSJ_Logout(dev));
}

TEST_F(Exchange, PollingEndsAtItsLimit) {
    int fake;
    int dev = loggedIn(fake);
    int count = -1;
    DSJ_SearchCondition all{};
    all.type = 9;

    // The 300 processing replies are all waited out, and read 301 brings the real answer.
    fakeusb_script_processing(fake, 0x57, 300);
    threadVirtualMs = 0;
    EXPECT_EQ(0, DSJ_SearchFile(dev, all, count));
    EXPECT_EQ(0, count);

    fakeusb_script_processing(fake, 0x57, 301);
    // Starts again from zero so that the sum below covers this search alone: 100 before the first
    // read and 60000 between reads, 60100 in all.
    threadVirtualMs = 0;
    count = -1;
    EXPECT_EQ(1, DSJ_SearchFile(dev, all, count));
    EXPECT_EQ(-1, count);  // not written on failure
    // 50 before the command, 50 before the first read, 300 pauses of 200 between reads
    EXPECT_EQ(50 + 50 + 300 * 200, threadVirtualMs);
    EXPECT_EQ(1 + 301 + 301, fakeusb_op_count(fake, FAKEUSB_OP_CONTROL_IN));  // login, both searches
}

// A command that is not polled spends 50 more than the 100 a polled one spends up to its first
// read.
TEST_F(Exchange, NonPolledCommandPausesAfterItsReply) {
    int fake;
    int dev = plugRecorder(fake);
    threadVirtualMs = 0;
    ASSERT_EQ(0, DSJ_Login(dev, u"admin", u"123456"));
    EXPECT_EQ(150, threadVirtualMs);
}

TEST_F(Exchange, RecorderPulledOutDuringACommand) {
    int fake;
    int dev = loggedIn(fake);
    // Keeps the search polling long enough for the unplugging to fall between its reads.
    fakeusb_script_processing(fake, 0x57, 50);
    fakeusb_unplug_at(fake, FAKEUSB_OP_CONTROL_IN, 10);
    int count = -1;
    DSJ_SearchCondition all{};
    EXPECT_EQ(100, DSJ_SearchFile(dev, all, count));
    // The removal is reported separately from the failed call, so it has to be waited for. Only
    // then is the device number unknown, and the answer changes from 100 to 104.
    ASSERT_TRUE(waitEvents(2));
    EXPECT_FALSE(eventsNow()[1].arrived);
    EXPECT_EQ(104, DSJ_SearchFile(dev, all, count));
    EXPECT_EQ(0, fakeusb_open_handles(fake));
}

// The code is 100 plus the number in the reply, so 4 gives 104 and 99 gives 199. A missing or
// empty number counts as 0 and gives 100, while a reply that is neither ok nor error gives 1.
TEST_F(Exchange, ErrorNumbersMapOntoTheCodeRange) {
    int fake;
    int dev = loggedIn(fake);
    DSJ_SearchCondition all{};
    int count;
    struct {
        const char* reply;
        int code;
    } cases[] = {{"ret=error,errcode=0", 100}, {"ret=error,errcode=4", 104}, {"ret=error,errcode=99", 199},
                 {"ret=error,errcode=", 100},   {"ret=error", 100},           {"ret=", 1},
                 {"", 1},                       {"ret=ok,filenum=12", 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.reply);
        fakeusb_script_reply(fake, 0x57, c.reply, 1);
        EXPECT_EQ(c.code, DSJ_SearchFile(dev, all, count));
    }
    // Comes from the one ok reply in the table, filenum=12.
    EXPECT_EQ(12, count);
}

}  // namespace
