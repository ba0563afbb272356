// The platform's package list against the fake platform: which entries are fetched, what is
// announced and replaced, and the hourly rule of the listener in virtual time.
#include "UpgradeEnv.h"
#include "VkSessionMgr.h"

#include "fake_platform_client.h"


#include <gtest/gtest.h>

namespace {

using web::json::value;

// The fake platform takes its files inside a JSON value, which cannot hold raw bytes, so they
// travel as base64.
std::string B64(const QByteArray &b)
{
    return b.toBase64().toStdString();
}

// One package as the platform lists and serves it. A listed value different from size makes the
// list lie: size 100 with listed 120 serves 100 bytes but announces 120.
struct Entry {
    const char *verName;
    const char *version;
    const char *fileName;
    int size;  // bytes the platform holds; the list announces the same unless listed is set
    int listed = -1;
};

// Runs the platform check against a fake server. Serve() sets the list and the files behind it,
// Check() runs one check to its end, and Fetched(), Announced() and the folder show what came of
// it. The listener thread itself is started only by the hourly test; the others call the check
// directly.
class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake platform picks its own port, so the address is put together at run time.
        store.SetSvrAddress(QString::fromStdString("127.0.0.1:" + std::to_string(fake.port())), QString());
        svc = std::make_unique<VkUpdateServiceThread>(nullptr, &store);
        announcements.Watch(svc.get());
    }
    void TearDown() override { svc->StopService(); }

    // The platform's list and the files it serves.
    void Serve(const std::vector<Entry> &entries, const QByteArray &listOverride = QByteArray())
    {
        QByteArray xml = "<?xml version=\"1.0\"?>\n<VkVersion>\n";
        value files = value::object();
        for (const Entry &e : entries) {
            // The first arg() call fills %1 to %3 in one pass and leaves %4 for the size. The file
            // name is escaped because it stands inside an XML attribute.
            xml += QStringLiteral("  <Item VerName=\"%1\" Version=\"%2\" filename=\"%3\" filesize=\"%4\"/>\n")
                       .arg(e.verName, e.version, QString(e.fileName).toHtmlEscaped())
                       .arg(e.listed >= 0 ? e.listed : e.size)
                       .toUtf8();
            // The size is also the second argument of PackageBytes(), so tests must pass it twice
            // to get the same content back.
            files[e.fileName] = value::string(B64(PackageBytes(e.size, e.size)));
        }
        xml += "</VkVersion>\n";
        // An override replaces only the list; the files of the entries are still served, so a
        // wrong fetch would succeed and be seen.
        files["VkVersion.xml"] = value::string(B64(listOverride.isNull() ? xml : listOverride));
        value set = value::object();
        set["files"] = files;
        fake.set(set);
    }
    void Check()
    {
        svc->CheckPlatformPackages();
        // Downloads run in a thread of their own, so the return of the check does not mean that
        // the files are there.
        ASSERT_TRUE(WaitFor([] { return !VkUpdateThread::IsBusy(); }));
        // Delivers signals still queued for this thread before a test reads Announced().
        QCoreApplication::processEvents();
    }
    // Files requested from the platform's package folder, the list excepted.
    QStringList Fetched()
    {
        QStringList out;
        // Kept in a variable because as_array() returns a reference into it; a temporary would be
        // gone before the loop runs.
        const value all = fake.log();
        for (const value &r : all.as_array()) {
            const QString path = QString::fromStdString(r.at("path").as_string());
            // "/qel/" has five characters, so mid(5) turns "/qel/vo-ota-9.zip" into
            // "vo-ota-9.zip".
            if (path.startsWith("/qel/") && !path.startsWith("/qel/rest/") && path != "/qel/VkVersion.xml")
                out << path.mid(5);
        }
        return out;
    }
    int ListReads() { return int(fake.requests("/qel/VkVersion.xml").size()); }
    QStringList Announced() { return announcements.Take(); }

    // What the listener reads through its seams: they outlive it.
    std::atomic<qint64> tick{5000};
    std::atomic<bool> collecting{false};
    UpgradeWorld world;
    testkit::FakePlatform fake;
    VkSessionMgr store;
    std::unique_ptr<VkUpdateServiceThread> svc;
    Announcements announcements;
};

TEST_F(PlatformTest, StationPackageNewerThanOursIsFetchedAndAnnouncedWithItsPath)
{
    // No camera package is stored locally, so the second entry would be fetched if the check went
    // on after the station package.
    Serve({{"VkUpgrade", "1.000.0002.5", "vaskor-1.000.0002.5.zip", 3000},
           {"RqvUpgrade", "9", "vo-ota-9.zip", 10}});
    Check();
    EXPECT_EQ(Fetched(), QStringList{"vaskor-1.000.0002.5.zip"});  // the check ends with it
    EXPECT_EQ(world.read("vaskor-1.000.0002.5.zip"), PackageBytes(3000, 3000));
    EXPECT_EQ(Announced(), QStringList{world.file("vaskor-1.000.0002.5.zip")});
}

TEST_F(PlatformTest, StationPackageNotNewerIsLeft)
{
    // Our own version compares as "1.000.0002.4." with its trailing point.
    for (const char *version : {"1.000.0002.4", "1.000.0002.4.", "1.000.0002.3", ""}) {
        // Covers an equal version with and without the trailing point, an older one and an empty
        // one. The request log is not cleared between them, so one fetch would fail all later
        // rounds too.
        Serve({{"VkUpgrade", version, "vaskor.zip", 30}});
        Check();
        EXPECT_TRUE(Fetched().isEmpty()) << version;
    }
    EXPECT_TRUE(Announced().isEmpty());
}

TEST_F(PlatformTest, CameraEntriesAreComparedWithTheLocalPackageOfTheirLine)
{
    // The local version comes from a package of the same line only: a full_blaze 9.000.0000.0 does
    // not hold back a vo-ota 1.000.0002.0, and a DSJ-W4 file does not hold back an RQV140(V2.0)
    // one.
    struct Case {
        const char *what;
        QStringList local;
        Entry entry;
        bool fetched;
    } cases[] = {
        {"vo newer", {"vo-ota-1.000.0001.0.zip"}, {"RqvUpgrade", "1.000.0002.0", "vo-ota-1.000.0002.0.zip", 40}, true},
        {"vo equal", {"vo-ota-1.000.0002.0.zip"}, {"RqvUpgrade", "1.000.0002.0", "vo-ota-1.000.0002.0.zip", 40}, false},
        {"vo against a newer full", {"full_blaze-ota-9.000.0000.0.zip"},
         {"RqvUpgrade", "1.000.0002.0", "vo-ota-1.000.0002.0.zip", 40}, true},
        {"family 5 against family 5", {"DSJ-W5_A7LS35_V1.000.0003.0.bin"},
         {"DsjUpgrade", "1.000.0002.0", "DSJ-W5_A7LS35_V1.000.0002.0.bin", 40}, false},
        {"family 5 against family 4", {"DSJ-W4_A7LS35_V1.000.0003.0.bin"},
         {"Rqv140Upgrade", "1.000.0002.0", "RQV140(V2.0)_A7LS35_V1.000.0002.0.bin", 40}, true},
        {"empty name", {}, {"RqvUpgrade", "5", "", 40}, false},
        {"unknown software", {}, {"OtherUpgrade", "5", "other.zip", 40}, false},
        {"name leaving the folder", {}, {"RqvUpgrade", "5", "../vo-ota-5.zip", 40}, false},
        {"not a package", {}, {"DsjUpgrade", "5", "libquillet.so", 40}, false},
    };
    for (const Case &c : cases) {
        for (const QString &f : world.Packages())
            QFile::remove(world.file(f));
        for (const QString &f : c.local)
            world.write(f, "old");
        // Empties the request log, so the count below belongs to this case alone.
        fake.reset();
        Serve({c.entry});
        Check();
        EXPECT_EQ(Fetched().size(), c.fetched ? 1 : 0) << c.what;
        if (c.fetched) {
            EXPECT_EQ(world.read(c.entry.fileName), PackageBytes(c.entry.size, c.entry.size)) << c.what;
            // A downloaded camera package replaces older ones of its line only.
            for (const QString &f : c.local)
                EXPECT_EQ(QFile::exists(world.file(f)), !VkPackages::SameLine(f, c.entry.fileName, VkPackages::LineOf(c.entry.fileName)))
                    << c.what;
        }
    }
    EXPECT_TRUE(Announced().isEmpty());
}

TEST_F(PlatformTest, EmptyFolderFetchesEveryCameraEntryOnceThenNothing)
{
    Serve({{"RqvUpgrade", "1.000.0001.0", "vo-ota-1.000.0001.0.zip", 100},
           {"RqvUpgrade", "1.000.0001.0", "full_blaze-ota-1.000.0001.0.zip", 200},
           {"DsjUpgrade", "1.000.0001.0", "DSJ-W4_A7LS35_V1.000.0001.0.bin", 300}});
    Check();
    EXPECT_EQ(world.Packages(), (QStringList{"DSJ-W4_A7LS35_V1.000.0001.0.bin", "full_blaze-ota-1.000.0001.0.zip",
                                             "vo-ota-1.000.0001.0.zip"}));
    EXPECT_EQ(Fetched().size(), 3);
    // The same list is served again on a clean log. Each line now has a local package of equal
    // version, so nothing is newer.
    fake.reset();
    Serve({{"RqvUpgrade", "1.000.0001.0", "vo-ota-1.000.0001.0.zip", 100},
           {"RqvUpgrade", "1.000.0001.0", "full_blaze-ota-1.000.0001.0.zip", 200},
           {"DsjUpgrade", "1.000.0001.0", "DSJ-W4_A7LS35_V1.000.0001.0.bin", 300}});
    Check();
    EXPECT_TRUE(Fetched().isEmpty());
}

TEST_F(PlatformTest, FailedOrWrongSizedDownloadLeavesNothing)
{
    world.write("vo-ota-1.000.0001.0.zip", "old");
    // The first package arrives with 100 bytes where the list says 120, and the second is newer
    // than ours but answers 404. Both must fail without touching the older package.
    Serve({{"RqvUpgrade", "1.000.0002.0", "vo-ota-1.000.0002.0.zip", 100, 120},
           {"VkUpgrade", "2", "missing.zip", 0}});
    fake.script("qel/missing.zip", value::parse(R"([{"status": 404}])"));
    Check();
    EXPECT_EQ(world.Packages(), QStringList{"vo-ota-1.000.0001.0.zip"});
    // The temporary file of a download must go after a failure as well.
    EXPECT_FALSE(QFile::exists(world.file("upgradefile.tmp")));
    EXPECT_TRUE(Announced().isEmpty());
}

TEST_F(PlatformTest, ListThatIsNotXmlOrFillsTheBufferEndsTheCheck)
{
    Serve({}, "not xml <<");
    Check();
    // Well-formed, with an entry that an empty folder would need, so only the length of the list
    // can be the reason to refuse it.
    QByteArray full = "<?xml version=\"1.0\"?><V><I VerName=\"RqvUpgrade\" Version=\"9\" filename=\"vo-ota-9.zip\" "
                      "filesize=\"10\"/>";
    // Pads with spaces inside the root element: the 4 taken off are the length of "</V>", which
    // brings the total to exactly 4096 bytes.
    full += QByteArray(4096 - full.size() - 4, ' ') + "</V>";
    ASSERT_EQ(full.size(), 4096);
    Serve({{"RqvUpgrade", "9", "vo-ota-9.zip", 10}}, full);
    Check();
    EXPECT_TRUE(Fetched().isEmpty());
    // Both lists were really requested, so the missing fetches come from their content.
    EXPECT_EQ(ListReads(), 2);
}

TEST_F(PlatformTest, ListenerChecksHourlyOnlyWithAPlatformAndNothingCollected)
{
    // An empty list is enough, as this test only counts how often it is read.
    Serve({});
    svc->SetPort(0);
    svc->SetWaitMs(10);
    svc->SetTick([this] { return tick.load(); });
    svc->SetCollectingProbe([this] { return collecting.load(); });
    svc->StartService();
    ASSERT_TRUE(WaitFor([this] { return svc->BoundPort() != 0; }));
    const auto readsAfter = [&](qint64 at) {
        tick = at;
        // A turn that begins now sees the new time; the turn after it begins once its check ended.
        const quint64 from = svc->Passes();
        EXPECT_TRUE(WaitFor([&] { return svc->Passes() >= from + 2; }, 60000));
        return ListReads();
    };
    // The clock stood at 5000 when the listener started, and the difference must exceed 3600000
    // ms: exactly one hour does not count, one millisecond more does.
    EXPECT_EQ(readsAfter(5000 + 3600000), 0);  // not more than an hour yet
    EXPECT_EQ(readsAfter(5000 + 3600001), 1);
    // Only 3000000 ms after the last check, which shows that the hour is counted anew from there.
    EXPECT_EQ(readsAfter(5000 + 3600001 + 3000000), 1);
    collecting = true;
    // 3600011 ms have passed since the last check, so only the running collection holds it back.
    EXPECT_EQ(readsAfter(5000 + 2 * 3600001 + 10), 1);
    collecting = false;
    // Just 10 ms later the check is made: one that was held back does not start a new hour.
    EXPECT_EQ(readsAfter(5000 + 2 * 3600001 + 20), 2);
    store.SetSvrAddress(QString(), QString());
    // Nearly two hours after the last check, so only the missing platform address explains that no
    // read is added.
    EXPECT_EQ(readsAfter(5000 + 4 * 3600001), 2);
}

} // namespace
