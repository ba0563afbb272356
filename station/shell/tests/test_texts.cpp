// Language texts and the translation of device-log records.
#include "TestEnv.h"
#include "VkDevLog.h"
#include "VkSessionMgr.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTextCodec>

#include <cstring>
#include <utility>
#include <vector>

namespace {

// Besides plain texts the file holds edge cases: T_onlycn has no English entry, T_dup occurs
// twice, T_novalue has no value, and the English T_type is "Types", a text that itself contains
// the search word "Type".
const char kLangFile[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Language>
  <Chinese>
    <T_notice value="提示"/>
    <T_onlycn value="只有中文"/>
    <T_dup value="first"/>
    <T_dup value="second"/>
    <T_novalue/>
    <T_create value="创建"/><T_delete value="删除"/><T_delfile value="删除文件"/>
    <T_type value="类型"/><T_start value="开始录像"/><T_others value="其他"/>
    <T_appstart value="应用启动"/><T_SystemRestart value="重启"/><Btn_login value="登录"/>
    <T_logtimeupdate value="时间更新"/><T_logreboot value="重启设备"/>
  </Chinese>
  <English>
    <T_notice value="Notice"/>
    <T_type value="Types"/>
  </English>
</Language>
)";

// The language file is in place before a test body runs, and the manager is made only when a test
// asks for a language. Tests that ask for none expect the Chinese texts, which is why TearDown
// sets the shared language back to 0 before it deletes the manager.
class TextsTest : public ::testing::Test {
protected:
    TempWorld world;
    void SetUp() override { world.write("vaskorlang.xml", kLangFile); }
    void TearDown() override
    {
        if (session)
            session->SetLanguage(0);
        delete session;
    }
    void Language(int lang)
    {
        if (!session)
            session = new VkSessionMgr;
        session->SetLanguage(lang);
    }
    VkSessionMgr *session = nullptr;
};

// Language 0 reads the Chinese section; 1 and 7 read the English one. A key absent from the chosen
// section gives an empty text and not the other language's, as T_onlycn shows, and of two equal
// keys the first wins.
TEST_F(TextsTest, LookupFollowsTheLanguageOption)
{
    const struct {
        int lang;
        const char *key;
        const char *text;
    } cases[] = {{0, "T_notice", "提示"}, {1, "T_notice", "Notice"}, {7, "T_notice", "Notice"},
                 {1, "T_onlycn", ""},      {0, "T_onlycn", "只有中文"}, {0, "T_dup", "first"},
                 {0, "T_novalue", ""},     {0, "T_missing", ""}};
    for (const auto &c : cases) {
        Language(c.lang);
        EXPECT_EQ(GetLanguageText(c.key), QString::fromUtf8(c.text)) << c.lang << " " << c.key;
    }
}

TEST(LanguageFile, MissingFileGivesEmptyTexts)
{
    TempWorld world;
    EXPECT_EQ(GetLanguageText("T_notice"), "");
}

// Started from another folder that holds files of the same names, the station reads and keeps
// its own in the program folder and leaves that folder as it was.
TEST_F(TextsTest, TextsAndOfficersAreTheProgramFoldersWhateverTheWorkingFolder)
{
    QTemporaryDir elsewhere;
    const QByteArray theirTexts = QByteArray(kLangFile).replace("提示", "别人的");
    const QByteArray theirOfficers = "<?xml version=\"1.0\"?><PoliceNotes><RootInfo PoliceID=\"X9\"/></PoliceNotes>";
    for (const auto &[name, bytes] : {std::pair{"vaskorlang.xml", theirTexts}, {"VkPoliceNotes.xml", theirOfficers}}) {
        QFile f(elsewhere.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    const QString cwd = QDir::currentPath();
    // Up to the setCurrent() that restores the old folder only EXPECT is used, because a failing
    // ASSERT would return with the working folder still changed.
    ASSERT_TRUE(QDir::setCurrent(elsewhere.path()));
    {
        VkSessionMgr s;
        EXPECT_EQ(GetLanguageText("T_notice"), QString::fromUtf8("提示"));
        EXPECT_TRUE(s.GetPoliceList().isEmpty()) << "the working folder's officer list was read";
        PoliceInfo p;
        p.policeId = "P1";
        s.AddPolice(p);
        EXPECT_EQ(VkSkinDir(), world.file("Skin/"));
    }
    QDir::setCurrent(cwd);
    EXPECT_TRUE(world.read("VkPoliceNotes.xml").contains("PoliceID=\"P1\""));
    QFile kept(elsewhere.filePath("VkPoliceNotes.xml"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), theirOfficers);
    EXPECT_EQ(QDir(elsewhere.path()).entryList(QDir::Files), (QStringList{"vaskorlang.xml", "VkPoliceNotes.xml"}));
}

// One record of the device SDK's log query.
std::vector<unsigned char> Record(int32_t code, uint32_t packedTime, const QByteArray &name, const QByteArray &detail)
{
    std::vector<unsigned char> r(kDevLogRecordSize, 0);
    // Little-endian, whatever the host: 0x0809 is stored as 09 08 00 00. The cast to unsigned
    // makes -1 come out as four ff bytes.
    for (int i = 0; i < 4; ++i) {
        r[i] = uint8_t(uint32_t(code) >> (8 * i));
        r[4 + i] = uint8_t(packedTime >> (8 * i));
    }
    // The name takes bytes 92 to 123 and the detail begins at 124, so the copies are cut at 32 and
    // 4096 bytes. Shorter texts end in the zeros the record was filled with.
    memcpy(&r[92], name.constData(), size_t(qMin(name.size(), 32)));
    memcpy(&r[124], detail.constData(), size_t(qMin(detail.size(), 4096)));
    return r;
}

// Packs seconds and minutes in 6 bits each, hours and days in 5, months in 4 and the years since
// 2000 above them. 2017-03-31 23:05:09 becomes 17<<26 | 3<<22 | 31<<17 | 23<<12 | 5<<6 | 9. The
// fields are not range-checked, so one that is too large spills into the next.
uint32_t Pack(int y, int mo, int d, int h, int mi, int s)
{
    return uint32_t(y - 2000) << 26 | uint32_t(mo) << 22 | uint32_t(d) << 17 | uint32_t(h) << 12 | uint32_t(mi) << 6
           | uint32_t(s);
}

// A code in the table decides, whatever the name says; otherwise the name does, and an unknown
// name gives 其他. File.Access looks further into the detail, where 删除 yields the text 删除文件, and a
// detail without a known word yields an empty type.
TEST_F(TextsTest, DeviceLogTypesByCodeThenByName)
{
    const struct {
        int32_t code;
        const char *name;
        const char *detail;
        const char *type;
    } cases[] = {
        {0x0500, "ignored", "", "登录"},
        {0x0800, "", "", "时间更新"},
        {0x0000, "", "", "重启设备"},
        {0x0002, "Application.Start", "", "应用启动"},  // not in the code table
        {0x0809, "System.Reboot", "", "重启"},
        {-1, "System.Restart", "", "重启"},
        {0x0900, "Something.Else", "", "其他"},
        {0x0900, "File.Access", "file 创建 ok", "创建"},
        {0x0900, "File.Access", "file 删除 ok", "删除文件"},
        {0x0900, "File.Access", "file touched", ""},
    };
    for (const auto &c : cases) {
        QString type = "stale", time, content;
        const auto r = Record(c.code, 0, c.name, QTextCodec::codecForName("GBK")->fromUnicode(QString::fromUtf8(c.detail)));
        AddDeviceLog(r.data(), type, time, content);
        EXPECT_EQ(type, QString::fromUtf8(c.type)) << c.code << " " << c.name;
    }
}

TEST_F(TextsTest, DeviceLogTimeAndContent)
{
    QString type, time, content;
    auto r = Record(0x0900, 0, "", "A\r\nB Start Record Types");
    AddDeviceLog(r.data(), type, time, content);
    // A packed time of 0 is printed field by field with no calendar check, hence month and day 00.
    EXPECT_EQ(time, "2000-00-00 00:00:00");
    // "Type" goes before "Types", so the plural keeps its s.
    EXPECT_EQ(content, QString::fromUtf8("A  B 开始录像 类型s"));

    r = Record(0x0900, Pack(2017, 3, 31, 23, 5, 9), "", "");
    AddDeviceLog(r.data(), type, time, content);
    EXPECT_EQ(time, "2017-03-31 23:05:09");

    // English: T_type's own text brings "Types" back; no second replacement happens.
    Language(1);
    r = Record(0x0900, 0, "", "Type");
    AddDeviceLog(r.data(), type, time, content);
    EXPECT_EQ(content, "Types");
}

TEST_F(TextsTest, DeviceLogFieldsAreReadWithinTheirBounds)
{
    // No terminating NUL anywhere in name or detail: the texts stop at their fields.
    std::vector<unsigned char> r(kDevLogRecordSize, 'x');
    // These bytes make the code 0x0900, which leaves the decision to the name; its 32 x match
    // nothing, so the type is 其他.
    r[0] = 0; r[1] = 0x09; r[2] = 0; r[3] = 0;
    QString type, time, content;
    AddDeviceLog(r.data(), type, time, content);
    EXPECT_EQ(content.size(), 4096);
    EXPECT_EQ(type, QString::fromUtf8("其他"));
}

} // namespace

namespace {

TEST(LanguageFileMerge, OtherAreasTextsJoinWithoutOverridingTheShells)
{
    TempWorld world;
    world.write("base.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Language><Chinese><Btn_ok value=\"shell\"/>"
                            "</Chinese><English><Btn_ok value=\"OK\"/></English></Language>");
    world.write("kit.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!-- kit --><Language><Chinese>"
                           "<Btn_ok value=\"kit\"/><T_year value=\"年\"/></Chinese><English><T_year value=\"Year\"/>"
                           "</English></Language>");
    // The shell's file comes before the kit's and wins: Btn_ok stays "shell", while T_year is
    // added from the kit. The kit's comment before the root element must not upset the merge.
    RunTool("python3", {VK_MERGE_LANG, world.file("vaskorlang.xml"), world.file("base.xml"), world.file("kit.xml")});
    EXPECT_EQ(GetLanguageText("Btn_ok"), "shell");
    EXPECT_EQ(GetLanguageText("T_year"), QString::fromUtf8("年"));
}

} // namespace
