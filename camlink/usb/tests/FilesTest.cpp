// File search, listing and deletion.
#include "Fixture.h"

using namespace cadtest;

namespace {

// Checks searching, listing and deleting files through the text sent to a fake recorder and the
// records filled from its replies. A search comes first and gives the count; DSJ_GetNextFile then
// hands out one entry per call until the recorder has no more. An entry that cannot be read whole
// must leave the caller's record as it was.
class Files : public Recorders {};

DSJ_SearchCondition condition(int type) {
    DSJ_SearchCondition c{};
    c.type = type;
    // Single-digit months, days and hours show that the command text pads them to two digits.
    c.start = {2000, 1, 1, 0, 0, 0};
    c.end = {2037, 1, 1, 0, 0, 0};
    return c;
}

// Types 0 to 4 have a word of their own; others, such as 5, 7 or -1, must search for all files
// instead of failing.
TEST_F(Files, SearchTextNamesTheKind) {
    int fake;
    int dev = loggedIn(fake);
    struct {
        int type;
        const char* word;
    } cases[] = {{0, "video"}, {1, "audio"}, {2, "image"}, {3, "gps"}, {4, "oplog"}, {5, "all"}, {7, "all"}, {-1, "all"}};
    for (auto& c : cases) {
        int count = -1;
        ASSERT_EQ(0, DSJ_SearchFile(dev, condition(c.type), count));
        EXPECT_EQ(std::string("type=") + c.word +
                      ", start_time=2000/01/01 00:00:00, end_time=2037/01/01 00:00:00",
                  commandText(fake, 0x57));
        EXPECT_EQ(1, lastCommand(fake, 0x57).index);
    }
}

TEST_F(Files, ListingFillsTheRecordFromTheEntry) {
    int fake;
    int dev = loggedIn(fake);
    fakeusb_time start{2016, 3, 1, 8, 30, 0}, end{2016, 3, 1, 8, 31, 5};
    fakeusb_add_file(fake, "\\DCIM\\A.MP4", "video", &start, &end, nullptr, nullptr, 1024);
    // Larger than 32 bits can hold (4294967295), so a size cut anywhere on its way would show.
    fakeusb_add_file(fake, "\\DCIM\\B.WAV", "audio", &start, &end, nullptr, nullptr, 5000000000LL);
    fakeusb_add_file(fake, "\\DCIM\\C.BIN", "Video", &start, &end, nullptr, nullptr, 7);
    int count = -1;
    ASSERT_EQ(0, DSJ_SearchFile(dev, condition(9), count));
    ASSERT_EQ(3, count);

    DSJ_FileInfo info{};
    // The listing carries no offset. The caller's value must survive, as it is the resume point
    // when the same record is passed to a download.
    info.offset = 77;
    ASSERT_EQ(0, DSJ_GetNextFile(dev, &info));
    EXPECT_EQ("filenum=1", commandText(fake, 0x58));
    fakeusb_request in{};
    fakeusb_get_request(fake, fakeusb_last_command(fake, 0x58) + 1, &in);
    EXPECT_EQ(256, in.length);
    EXPECT_EQ(0, info.type);
    EXPECT_EQ(1024, info.size);
    EXPECT_EQ(77, info.offset);  // not the listing's
    EXPECT_EQ(2016, info.start.year);
    EXPECT_EQ(3, info.start.month);
    EXPECT_EQ(1, info.start.day);
    EXPECT_EQ(8, info.start.hour);
    EXPECT_EQ(30, info.start.minute);
    EXPECT_EQ(0, info.start.second);
    EXPECT_EQ(31, info.end.minute);
    EXPECT_EQ(5, info.end.second);
    EXPECT_EQ(std::u16string(u"\\DCIM\\A.MP4"), std::u16string(info.name));

    // Cleared so that values left from the entry before cannot pass for this one's.
    info = DSJ_FileInfo{};
    ASSERT_EQ(0, DSJ_GetNextFile(dev, &info));
    EXPECT_EQ(1, info.type);
    EXPECT_EQ(5000000000LL, info.size);

    info = DSJ_FileInfo{};
    ASSERT_EQ(0, DSJ_GetNextFile(dev, &info));
    EXPECT_EQ(5, info.type);  // kinds are compared exactly

    EXPECT_EQ(104, DSJ_GetNextFile(dev, nullptr));
    EXPECT_EQ(106, DSJ_GetNextFile(dev, &info));  // the recorder's list is exhausted
}

// The entries lack both braces, the opening one, the closing one, the slashes of a date, or have a
// size far too long for a number. Each is refused with 1 before a field is written, so a caller
// never sees a half-filled record.
TEST_F(Files, BrokenEntriesLeaveTheRecordAlone) {
    int fake;
    int dev = loggedIn(fake);
    const char* replies[] = {
        "ret=ok",
        "ret=ok,\\DCIM\\A.MP4 1024 video 2016/03/01 08:30:00 2016/03/01 08:31:05}",
        "ret=ok,{\\DCIM\\A.MP4 1024 video 2016/03/01 08:30:00 2016/03/01 08:31:05",
        "ret=ok,{\\DCIM\\A.MP4 1024 video 2016-03-01 08:30:00 2016/03/01 08:31:05}",
        "ret=ok,{\\A 1111111111111111111111111111111111111111111111111111111111111111 video "
        "2016/03/01 08:30:00 2016/03/01 08:31:05}",
    };
    for (const char* r : replies) {
        SCOPED_TRACE(r);
        fakeusb_script_reply(fake, 0x58, r, 1);
        DSJ_FileInfo info{};
        // A value no listing would give, so that even a size overwritten with 0 shows.
        info.size = -42;
        EXPECT_EQ(1, DSJ_GetNextFile(dev, &info));
        EXPECT_EQ(-42, info.size);
        EXPECT_EQ(0, info.name[0]);
    }
}

// The name has 6 + 150 + 4 = 160 characters, but the reply's 256 bytes hold only 128 UTF-16 units.
// The entry arrives without its closing brace and is refused, rather than handed out under a
// shortened name that fits no file.
TEST_F(Files, LongNameCutByTheReplyBufferIsRefused) {
    int fake;
    int dev = loggedIn(fake);
    std::string name = "\\DCIM\\" + std::string(150, 'N') + ".MP4";
    fakeusb_add_file(fake, name.c_str(), "video", nullptr, nullptr, nullptr, nullptr, 10);
    int count = 0;
    ASSERT_EQ(0, DSJ_SearchFile(dev, condition(0), count));
    ASSERT_EQ(1, count);
    DSJ_FileInfo info{};
    EXPECT_EQ(1, DSJ_GetNextFile(dev, &info));  // 256 bytes cannot carry it
    EXPECT_EQ(0, info.name[0]);
    EXPECT_EQ(0, info.size);
}

TEST_F(Files, DeleteNamesTheFile) {
    int fake;
    int dev = loggedIn(fake);
    fakeusb_add_file(fake, "\\DCIM\\A.MP4", "video", nullptr, nullptr, nullptr, nullptr, 10);
    EXPECT_EQ(104, DSJ_DeleteFile(dev, nullptr));
    // Deletion has its own polling limit: 25 processing replies are waited out, 26 are too many. A
    // search allows 300.
    fakeusb_script_processing(fake, 0x5B, 25);
    ASSERT_EQ(0, DSJ_DeleteFile(dev, u"\\DCIM\\A.MP4"));
    EXPECT_EQ("filenames=\\DCIM\\A.MP4", commandText(fake, 0x5B));
    EXPECT_EQ(1, lastCommand(fake, 0x5B).index);
    EXPECT_EQ(0, fakeusb_file_count(fake));
    // The file is already gone, but the limit is reached before the recorder's answer, so the
    // result is 1 and not 102.
    fakeusb_script_processing(fake, 0x5B, 26);
    EXPECT_EQ(1, DSJ_DeleteFile(dev, u"\\DCIM\\A.MP4"));
    fakeusb_script_processing(fake, 0x5B, 0);
    EXPECT_EQ(102, DSJ_DeleteFile(dev, u"\\DCIM\\A.MP4"));  // gone
}

// A name cut to fit could match another file and delete that one, so text over the limit is
// refused with 104 before a request goes out.
TEST_F(Files, TextThatDoesNotFitIsNeverSentCut) {
    int fake;
    int dev = loggedIn(fake);
    std::u16string longName(1014, u'x');  // "filenames=" + 1014 = 1024 characters
    int before = fakeusb_request_count(fake);
    EXPECT_EQ(104, DSJ_DeleteFile(dev, longName.c_str()));
    EXPECT_EQ(before, fakeusb_request_count(fake));
    longName.pop_back();  // exactly 1023 fits
    // 102 is the recorder's answer that it has no such file, which shows that 10 + 1013 = 1023
    // characters were sent.
    EXPECT_EQ(102, DSJ_DeleteFile(dev, longName.c_str()));
}

}  // namespace
