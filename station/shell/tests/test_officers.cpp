// Officers and the officer file, name initials.
#include "TestEnv.h"
#include "VkSessionMgr.h"

#include <QDomDocument>

#include <memory>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

// Checks how VkSessionMgr keeps officers in memory and in VkPoliceNotes.xml, and how
// GetNameInitials shortens a name. Typically Officer() builds a record, AddPolice stores it and
// rewrites the file by way of the temporary VkPoliceNotes1.xml, and the outcome is read from the
// session, from the raw file or through a second VkSessionMgr that loads it. The TempWorld has to
// exist before a session does, because the session finds its files there. As a fixture member it
// is new for each test, so no officers carry over.
class OfficerTest : public ::testing::Test {
protected:
    TempWorld world;

    // The user ID is derived from the officer ID, "P1" giving "uP1", so a test can tell whether
    // the stored one was kept or overwritten.
    static PoliceInfo Officer(const QString &id, const QString &name, quint16 channel, QStringList devs = {})
    {
        PoliceInfo p;
        p.userId = "u" + id;
        p.policeId = id;
        p.policeName = name;
        p.department = "d1";
        p.departmentName = "Traffic";
        p.channelId = channel;
        p.devSerials = devs;
        return p;
    }
};

TEST_F(OfficerTest, FileRoundTripKeepsEveryField)
{
    {
        // This session ends with the block, so the list compared further down has to come from the
        // file.
        VkSessionMgr s;
        s.AddPolice(Officer("P1", QString::fromUtf8("张三"), 7, {"ABC123", "XYZ9"}));
        // 65535 is the largest quint16; a reader that parsed the channel as a signed 16-bit number
        // would lose it.
        s.AddPolice(Officer("P2", "Li Si", 65535));
    }
    EXPECT_FALSE(QFile::exists(world.file("VkPoliceNotes1.xml")));
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(world.read("VkPoliceNotes.xml")));
    const QDomElement first = doc.documentElement().firstChildElement("RootInfo");
    EXPECT_EQ(doc.documentElement().tagName(), "PoliceNotes");
    EXPECT_EQ(first.attribute("PoliceID"), "P1");
    EXPECT_EQ(first.attribute("ChannelID"), "7");
    EXPECT_EQ(first.firstChildElement("DevInfo").attribute("DevSeriel"), "ABC123");
    EXPECT_TRUE(world.read("VkPoliceNotes.xml").startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    EXPECT_TRUE(world.read("VkPoliceNotes.xml").contains("\n   <RootInfo")) << "indent of 3";

    VkSessionMgr s;
    const QList<PoliceInfo> list = s.GetPoliceList();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].policeName, QString::fromUtf8("张三"));
    EXPECT_EQ(list[0].userId, "uP1");
    EXPECT_EQ(list[0].departmentName, "Traffic");
    EXPECT_EQ(list[0].devSerials, (QStringList{"ABC123", "XYZ9"}));
    EXPECT_EQ(list[1].channelId, 65535);
    EXPECT_EQ(s.GetPoliceNameList(), (QStringList{QString::fromUtf8("张三"), "Li Si"}));
    EXPECT_EQ(s.GetAllBoundDevs(), (QStringList{"ABC123", "XYZ9"}));
}

TEST_F(OfficerTest, ReaderIgnoresElementNamesAndBadNumbers)
{
    // Only the nesting and the attributes count. "x" is no number and gives channel 0, a device
    // element without DevSeriel still adds an empty serial, and an officer without a name or
    // devices is still listed.
    world.write("VkPoliceNotes.xml",
                "<?xml version=\"1.0\"?><Anything><Cop PoliceID=\"A\" PoliceName=\"N\" ChannelID=\"x\">"
                "<Gear DevSeriel=\"S1\"/><Gear/></Cop><Other PoliceID=\"B\"/></Anything>");
    VkSessionMgr s;
    const QList<PoliceInfo> list = s.GetPoliceList();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].channelId, 0);
    EXPECT_EQ(list[0].devSerials, (QStringList{"S1", ""}));
    EXPECT_EQ(list[1].policeId, "B");
}

TEST_F(OfficerTest, LookupByDeviceTriesExactUpperAndLowerCase)
{
    VkSessionMgr s;
    s.AddPolice(Officer("P1", "Upper", 1, {"ABC123"}));
    s.AddPolice(Officer("P2", "Mixed", 2, {"aBc999"}));
    // The serial is tried as given, then in upper case, then in lower case; the stored serial is
    // never folded. "AbC123" reaches "ABC123" by the upper-case try, while "abc999" misses
    // "aBc999" in all three. A miss returns a record with an empty officer ID.
    const struct {
        const char *serial, *officer;
    } cases[] = {{"abc123", "P1"}, {"ABC123", "P1"}, {"AbC123", "P1"},
                 {"aBc999", "P2"}, {"abc999", ""},   {"ABC999", ""}};
    for (const auto &c : cases)
        EXPECT_EQ(s.GetPoliceByDev(c.serial).policeId, c.officer) << c.serial;
}

TEST_F(OfficerTest, BindUnbindUpdateRemove)
{
    VkSessionMgr s;
    s.AddPolice(Officer("P1", "One", 1));
    // Binding does not filter duplicates and unbinding takes off one entry: S9, then S9 twice,
    // then S9 once.
    s.BindDev("P1", "S9");
    s.BindDev("P1", "S9");
    s.UnbindDev("P1", "S9");
    EXPECT_EQ(s.GetPoliceList()[0].devSerials, QStringList{"S9"});

    // The update finds its officer by policeId. This record has no serials, so copying it whole
    // would wipe S9.
    PoliceInfo changed = Officer("P1", "Renamed", 4);
    changed.userId = "other";
    s.UpdatePolice(changed);
    EXPECT_EQ(s.GetPoliceList()[0].policeName, "Renamed");
    EXPECT_EQ(s.GetPoliceList()[0].channelId, 4);
    EXPECT_EQ(s.GetPoliceList()[0].userId, "uP1") << "user ID and serials stay";
    EXPECT_EQ(s.GetPoliceList()[0].devSerials, QStringList{"S9"});

    // An unknown officer changes nothing but the file is written again.
    ASSERT_TRUE(QFile::remove(world.file("VkPoliceNotes.xml")));
    // The file was removed just before, so finding it afterwards proves that this call wrote it.
    s.UpdatePolice(Officer("nobody", "X", 1));
    EXPECT_TRUE(QFile::exists(world.file("VkPoliceNotes.xml")));
    s.RemovePolice("P1");
    EXPECT_TRUE(s.GetPoliceList().isEmpty());
}

TEST_F(OfficerTest, FailedWriteLeavesTheGoodFile)
{
    VkSessionMgr s;
    s.AddPolice(Officer("P1", "Kept", 1, {"S1"}));
    const QByteArray good = world.read("VkPoliceNotes.xml");
    ASSERT_FALSE(good.isEmpty());

    // Every write of the temporary file fails (no space left).
    ASSERT_EQ(::symlink("/dev/full", QFile::encodeName(world.file("VkPoliceNotes1.xml")).constData()), 0);
    // /dev/full can be opened, but writing to it reports a full disk, so the save fails after the
    // open. The link itself must be gone afterwards, or the mkdir below could not use the same
    // name.
    s.AddPolice(Officer("P2", "Lost", 2));
    EXPECT_EQ(world.read("VkPoliceNotes.xml"), good);
    EXPECT_FALSE(QFileInfo(world.file("VkPoliceNotes1.xml")).isSymLink()) << "the failed temporary is dropped";

    // A temporary that cannot even be opened.
    ASSERT_TRUE(QDir().mkdir(world.file("VkPoliceNotes1.xml")));
    s.AddPolice(Officer("P3", "Lost", 3));
    EXPECT_EQ(world.read("VkPoliceNotes.xml"), good);
}

// Values the file cannot hold as they are, from the platform or from a file: each such character
// is kept as U+FFFD, and the file stays readable with every officer in it.
TEST_F(OfficerTest, ACharacterTheFileCannotHoldBecomesTheReplacementCharacter)
{
    const QString replaced = QStringLiteral("a") + QChar(QChar::ReplacementCharacter) + QStringLiteral("b");
    // U+1F600 takes two UTF-16 units, a high and a low surrogate. Together they are a valid
    // character and must survive; a check of single units would replace both halves.
    const QString pair = QString::fromUcs4(U"a\U0001F600b");
    const struct {
        const char *what;
        QString name, kept;
    } cases[] = {
        {"U+FFFE", QStringLiteral("a") + QChar(0xFFFE) + QStringLiteral("b"), replaced},
        {"U+FFFF", QStringLiteral("a") + QChar(0xFFFF) + QStringLiteral("b"), replaced},
        {"a lone high surrogate", QStringLiteral("a") + QChar(0xD83D) + QStringLiteral("b"), replaced},
        {"a lone low surrogate", QStringLiteral("a") + QChar(0xDE24) + QStringLiteral("b"), replaced},
        {"a surrogate pair", pair, pair},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one folder; without this the next session would start with the officers
        // of the case before.
        QFile::remove(world.file("VkPoliceNotes.xml"));
        {
            VkSessionMgr s;
            s.AddPolice(Officer("P1", "First", 1, {"S1"}));
            // The same text serves as name and serial because the two are stored in different
            // elements. P1 has plain values, so its loss would show that one bad character spoiled
            // the whole file.
            s.AddPolice(Officer("P2", c.name, 2, {c.name}));
        }
        VkSessionMgr reread;
        const QList<PoliceInfo> list = reread.GetPoliceList();
        ASSERT_EQ(list.size(), 2);
        EXPECT_EQ(list[0].policeName, "First");
        EXPECT_EQ(list[1].policeName, c.kept);
        EXPECT_EQ(list[1].devSerials, QStringList{c.kept});
    }

    // A file naming such a character by reference reads as the same replacement, and what was read
    // is saved and read again unchanged.
    world.write("VkPoliceNotes.xml",
                "<?xml version=\"1.0\"?><PoliceNotes><RootInfo PoliceID=\"P3\" PoliceName=\"a&#xde24;b\"/>"
                "<RootInfo PoliceID=\"P4\" PoliceName=\"a&#xFFFE;b\"/></PoliceNotes>");
    VkSessionMgr fromFile;
    ASSERT_EQ(fromFile.GetPoliceList().size(), 2);
    EXPECT_EQ(fromFile.GetPoliceList()[0].policeName, replaced);
    EXPECT_EQ(fromFile.GetPoliceList()[1].policeName, replaced);
    // Nothing has changed since the load, so the save is asked for explicitly. U+FFFD is itself
    // allowed in XML, so a second pass leaves it as it is.
    fromFile.SaveSettings(VkSessionMgr::SaveOfficers);
    VkSessionMgr again;
    ASSERT_EQ(again.GetPoliceList().size(), 2);
    EXPECT_EQ(again.GetPoliceList()[0].policeName, replaced);
    EXPECT_EQ(again.GetPoliceList()[1].policeName, replaced);
}

// ASCII letters are put in upper case, digits are kept, a Chinese character gives the first letter
// of its pinyin, and the rest is dropped: "Li 3号" becomes L, I, 3 and H for "hao".
TEST(NameInitials, LettersDigitsAndCjkInitials)
{
    // The range is tested at its edges: 一 is U+4E00, the first character inside, and gives Y,
    // while 龦 is U+9FA6, one past the end, and gives nothing.
    const struct {
        QString in, out;
    } cases[] = {
        {"", ""},
        {QString::fromUtf8("Li 3号"), "LI3H"},
        {QString::fromUtf8("张三"), "ZS"},
        {QString::fromUtf8("王李陈一丁"), "WLCYD"},
        {QString::fromUtf8("a-b_c!？é"), "ABC"},
        {QString::fromUtf8("㐀龦"), ""},  // outside U+4E00..U+9FA5
    };
    for (const auto &c : cases)
        EXPECT_EQ(GetNameInitials(c.in), c.out) << c.in.toStdString();
}

} // namespace

namespace {

// Four threads add ten officers each to one session. Each add changes the shared list and rewrites
// the file through the same temporary name, so overlapping saves could lose officers or leave a
// broken file.
TEST(OfficerFile, ConcurrentChangesLeaveACompleteFile)
{
    TempWorld world;
    VkSessionMgr s;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&s, t] {
            for (int n = 0; n < 10; ++n) {
                PoliceInfo p;
                // IDs run from T0-0 to T3-9 with no repeats, so the file must end with 4 x 10 = 40
                // officers.
                p.policeId = QString("T%1-%2").arg(t).arg(n);
                s.AddPolice(p);
            }
        });
    // All writers must have finished before the file is read again, or the count could come from
    // an earlier save.
    for (auto &w : writers)
        w.join();
    VkSessionMgr reread;
    EXPECT_EQ(reread.GetPoliceList().size(), 40);
}

} // namespace
