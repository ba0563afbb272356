// Pushed packages on the listener, sent by an independent python3 client.
#include "UpgradeEnv.h"
#include "VkSessionMgr.h"

#include <QTemporaryFile>

#include <gtest/gtest.h>

namespace {

// What one sender run reported: ms is the number printed after the word "closed" and stays -1 when
// the sender did not see its connection closed.
struct PushResult {
    bool closed = false;
    int ms = -1;
};

// Runs a real listener thread on loopback and pushes to it from a python3 process. Push() does a
// whole round: it starts the sender, waits for its report, then waits until no package is being
// received, so a test may look at the folder right after it. Sender() and Finish() are the two
// halves, for tests that need something to happen while a transfer is open.
class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        store.SetSvrAddress(QStringLiteral("127.0.0.1:8080"), QStringLiteral("8080"));
        Start();
    }
    void TearDown() override
    {
        // The thread has to end here, because its lambdas read tick and collecting, which are
        // destroyed before svc. svc is null if set-up failed before Start().
        if (svc)
            svc->StopService();
    }
    void Start()
    {
        svc = std::make_unique<VkUpdateServiceThread>(nullptr, &store);
        // Port 0 lets the system choose a free port, so runs do not collide; BoundPort() then
        // gives the real one to the sender.
        svc->SetPort(0);
        svc->SetWaitMs(20);
        // WrongFirstByteIsDisconnectedAtOnce depends on this value: its limit of 1500 ms must stay
        // well below it.
        svc->SetHeaderWaitMs(3000);
        svc->SetTick([this] { return tick.load(); });
        svc->SetCollectingProbe([this] { return collecting.load(); });
        // Watching begins before the thread starts, so no announcement can be missed.
        announcements.Watch(svc.get());
        svc->StartService();
        // The port is bound in the new thread, and Sender() would pass 0 to the script if it ran
        // earlier.
        ASSERT_TRUE(WaitFor([this] { return svc->BoundPort() != 0; }));
    }
    QStringList Announced() { return announcements.Take(); }
    // Starts the sender; the package bytes come from a file of the world.
    QProcess *Sender(const QStringList &args, const QByteArray &data = QByteArray())
    {
        // The valid marker comes first and the caller's args last, so a test can add a --marker of
        // its own behind it.
        QStringList all{QStringLiteral(VK_PUSH_SCRIPT), QString::number(svc->BoundPort()), "--marker",
                        QString::fromLatin1(VkUpgradeConfig::Marker().toHex())};
        // Only a null array means no data: a test that passes none gets no --data option at all.
        if (!data.isNull()) {
            world.write("push.data", data);
            all << "--data" << world.file("push.data");
        }
        // The caller owns the process and must hand it to Finish(), which deletes it.
        auto *p = new QProcess;
        p->start("python3", all + args);
        EXPECT_TRUE(p->waitForStarted(10000));
        return p;
    }
    // Waits for the sender, checks its exit code, deletes it and parses its output: "closed 120"
    // gives closed = true and ms = 120, while other text gives false and -1.
    static PushResult Finish(QProcess *p)
    {
        EXPECT_TRUE(p->waitForFinished(30000));
        const QString out = QString::fromUtf8(p->readAllStandardOutput()).trimmed();
        EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
        delete p;
        PushResult r;
        r.closed = out.startsWith("closed");
        r.ms = r.closed ? out.section(' ', 1).toInt() : -1;
        return r;
    }
    PushResult Push(const QStringList &args, const QByteArray &data = QByteArray())
    {
        PushResult r = Finish(Sender(args, data));
        // The sender may exit before the receiving thread has finished with the file, so its end
        // alone does not allow a look at the folder.
        EXPECT_TRUE(WaitFor([] { return !VkUpdateThread::IsBusy(); }));
        return r;
    }

    // Declared first, so the folder exists before the store and the listener are built and is
    // still there when they are destroyed.
    UpgradeWorld world;
    VkSessionMgr store;
    std::unique_ptr<VkUpdateServiceThread> svc;
    // Atomic because tests change these two values while the listener thread is running.
    std::atomic<qint64> tick{1000};
    std::atomic<bool> collecting{false};
    Announcements announcements;
};

TEST_F(ListenerTest, CompletePackageIsStoredWhateverTheSendersChunkSize)
{
    const QByteArray data = PackageBytes(10000);
    // The sizes cover tiny pieces, one that does not divide the 10000 bytes evenly (4096 + 4096 +
    // 1808) and one larger than the whole package.
    for (int chunk : {1, 2, 3, 4096, 65536}) {
        const QString name = QStringLiteral("cam-%1.zip").arg(chunk);
        const PushResult r = Push({"--name", name, "--chunk", QString::number(chunk)}, data);
        EXPECT_TRUE(r.closed) << chunk;
        EXPECT_EQ(world.read(name), data) << chunk;
    }
    EXPECT_TRUE(Announced().isEmpty());  // camera packages are not announced
    // While it is received, a package lies under a hidden name ending in .part; nothing of that
    // may remain after completion.
    EXPECT_FALSE(QFile::exists(world.file(".cam-1.zip.part")));
}

TEST_F(ListenerTest, StationPackageIsAnnouncedOnceWithItsFullPath)
{
    // Flag 0 marks the station's own package. The push below with flag 7 is stored without an
    // announcement.
    Push({"--name", "vaskor-setup.zip", "--flag", "0"}, PackageBytes(5000));
    EXPECT_EQ(Announced(), QStringList{world.file("vaskor-setup.zip")});
    Push({"--name", "other.zip", "--flag", "7"}, PackageBytes(10));
    EXPECT_TRUE(Announced().isEmpty());
}

TEST_F(ListenerTest, RefusedHeadersAreClosedWithoutAFile)
{
    struct Case {
        const char *what;
        QStringList args;
    } cases[] = {
        {"type 1", {"--type", "1"}},
        {"type 3", {"--type", "3"}},
        {"short header", {"--header-bytes", "12"}},
        {"wrong marker", {"--marker", "00112233445566778899aabbccddeeff"}},
    };
    for (const Case &c : cases) {
        // Flag 0 is sent on purpose: a package wrongly accepted would also be announced, and the
        // check after the loop would see it.
        const PushResult r = Push(QStringList{"--name", "x.zip", "--flag", "0"} + c.args, PackageBytes(100));
        EXPECT_TRUE(r.closed) << c.what;
        EXPECT_FALSE(QFile::exists(world.file("x.zip"))) << c.what;
    }
    EXPECT_TRUE(Announced().isEmpty());
}

TEST_F(ListenerTest, WrongFirstByteIsDisconnectedAtOnce)
{
    // One byte of a wrong marker, then silence: no waiting for the other 19.
    const PushResult r = Push({"--marker", "ff112233445566778899aabbccddeeff", "--header-bytes", "1"});
    // Has to be fatal: without a close, ms is -1 and would pass the time check below.
    ASSERT_TRUE(r.closed);
    // Half of the 3000 ms header wait, so a close caused by that timeout cannot pass for an
    // immediate one.
    EXPECT_LT(r.ms, 1500);
}

TEST_F(ListenerTest, SilentPeerIsDroppedAndTheListenerGoesOn)
{
    QProcess *silent = Sender({"--header-bytes", "5"});  // a correct start, then nothing
    const PushResult r = Finish(silent);
    EXPECT_TRUE(r.closed);
    // A second push shows that the dropped peer did not block or end the listener.
    Push({"--name", "after.bin"}, PackageBytes(64));
    EXPECT_EQ(world.read("after.bin"), PackageBytes(64));
}

TEST_F(ListenerTest, OnlyThePlatformMayPush)
{
    store.SetSvrAddress(QStringLiteral("127.0.0.2"), QString());
    Push({"--name", "a.zip"}, PackageBytes(100));
    EXPECT_FALSE(QFile::exists(world.file("a.zip")));
    Push({"--name", "b.zip", "--source", "127.0.0.2"}, PackageBytes(100));
    EXPECT_EQ(world.read("b.zip"), PackageBytes(100));
    store.SetSvrAddress(QString(), QString());  // no platform: nobody
    Push({"--name", "c.zip", "--source", "127.0.0.2"}, PackageBytes(100));
    EXPECT_FALSE(QFile::exists(world.file("c.zip")));
}

TEST_F(ListenerTest, NoPushWhileCollectingOrReceiving)
{
    collecting = true;
    Push({"--name", "busy.zip"}, PackageBytes(100));
    EXPECT_FALSE(QFile::exists(world.file("busy.zip")));
    collecting = false;

    // The hold keeps this transfer open long enough for the second push to arrive in the middle of
    // it.
    QProcess *first = Sender({"--name", "first.zip", "--hold-ms", "1500", "--chunk", "1000"}, PackageBytes(4000));
    // The .part file proves that receiving has begun; pushing earlier could let second.zip win the
    // race.
    ASSERT_TRUE(WaitFor([this] { return QFile::exists(world.file(".first.zip.part")); }));
    const PushResult second = Push({"--name", "second.zip"}, PackageBytes(100));
    EXPECT_TRUE(second.closed);
    EXPECT_TRUE(Finish(first).closed);
    ASSERT_TRUE(WaitFor([] { return !VkUpdateThread::IsBusy(); }));
    EXPECT_EQ(world.read("first.zip"), PackageBytes(4000));
    EXPECT_FALSE(QFile::exists(world.file("second.zip")));
}

TEST_F(ListenerTest, BrokenTransferLeavesNothingAndEmptyPackageCounts)
{
    world.write("vo-ota-1.zip", "old");
    // The header promises 10000 bytes but only 6000 follow. Flag 0 would make a package wrongly
    // taken as complete show up in Announced().
    Push({"--name", "vo-ota-2.zip", "--size", "10000", "--send", "6000", "--flag", "0"}, PackageBytes(10000));
    EXPECT_FALSE(QFile::exists(world.file("vo-ota-2.zip")));
    EXPECT_FALSE(QFile::exists(world.file(".vo-ota-2.zip.part")));
    EXPECT_TRUE(QFile::exists(world.file("vo-ota-1.zip")));  // older packages go only after a complete one
    EXPECT_TRUE(Announced().isEmpty());

    Push({"--name", "empty.zip", "--size", "0"});
    EXPECT_TRUE(QFile::exists(world.file("empty.zip")));
    // QFileInfo also gives size 0 for a missing file, so this check means something only together
    // with the one above.
    EXPECT_EQ(QFileInfo(world.file("empty.zip")).size(), 0);
}

TEST_F(ListenerTest, NamesStayInTheProgramFolder)
{
    // Only the part after the last slash or backslash counts, so "../x.zip" is stored as x.zip,
    // while "pkg/.." leaves just ".." and is refused.
    struct Case {
        const char *sent;
        const char *stored;  // empty: refused
    } cases[] = {
        {"../x.zip", "x.zip"},
        {"C:/pkg/y.zip", "y.zip"},
        {"..\\..\\z.bin", "z.bin"},
        {"libquillet.so", ""},  // not a package: would be loaded by the program
        {"Vaskor", ""},
        {"pkg/..", ""},
        {"a\tb.zip", ""},
    };
    for (const Case &c : cases) {
        // Taken before each push, because packages stored by earlier cases stay in the folder.
        const QStringList before = QDir(world.path()).entryList(QDir::Files);
        Push({"--name", c.sent}, PackageBytes(32));
        if (*c.stored) {
            EXPECT_EQ(world.read(c.stored), PackageBytes(32)) << c.sent;
        } else {
            EXPECT_EQ(world.read("testupdate.txt"), "fopen 22\n") << c.sent;  // EINVAL
            // The refusal itself writes this file. It must go before the folder is compared with
            // the earlier listing, and so that the next case finds a fresh one.
            QFile::remove(world.file("testupdate.txt"));
            EXPECT_EQ(QDir(world.path()).entryList(QDir::Files), before) << c.sent;
        }
    }
    EXPECT_FALSE(QFile::exists(QDir(world.path()).absoluteFilePath("../x.zip")));
}

TEST_F(ListenerTest, CompletePackageReplacesOlderOnesOfItsLineOnly)
{
    // The after lists are in the order Packages() returns, since the comparison is ordered. Lines
    // ignore letter case (VO-OTA-0.rar goes), RQV140(V2.0) names belong with DSJ-W5, and plain.zip
    // belongs to no line and removes nothing.
    struct Case {
        const char *pushed;
        QStringList before;
        QStringList after;
    } cases[] = {
        {"vo-ota-2.zip", {"vo-ota-1.zip", "full_blaze-ota-1.zip", "VO-OTA-0.rar"}, {"full_blaze-ota-1.zip", "vo-ota-2.zip"}},
        {"full_blaze-ota-3.zip", {"full_blaze-ota-1.zip", "FULL_BLAZE-OTA-2.bin", "vo-ota-1.zip"},
         {"full_blaze-ota-3.zip", "vo-ota-1.zip"}},
        {"DSJ-W5_A7LS35_V1.000.0002.0.bin",
         {"DSJ-W5_A7LS35_V1.000.0001.0.bin", "RQV140(V2.0)_A7LS35_V1.0.zip", "DSJ-W4_A7LS35_V1.0.bin",
          "DSJ-W3_A7LS35_V1.0.bin", "DSJ-W5_other.bin"},
         {"DSJ-W3_A7LS35_V1.0.bin", "DSJ-W4_A7LS35_V1.0.bin", "DSJ-W5_A7LS35_V1.000.0002.0.bin", "DSJ-W5_other.bin"}},
        {"plain.zip", {"vo-ota-1.zip", "DSJ-W4_A7LS35_V1.0.bin"}, {"DSJ-W4_A7LS35_V1.0.bin", "plain.zip", "vo-ota-1.zip"}},
    };
    for (const Case &c : cases) {
        for (const QString &f : world.Packages())
            QFile::remove(world.file(f));
        for (const QString &f : c.before)
            world.write(f, "old");
        Push({"--name", c.pushed}, PackageBytes(50));
        EXPECT_EQ(world.Packages(), c.after) << c.pushed;
    }
}

TEST_F(ListenerTest, PortTakenEndsTheListenerQuietly)
{
    auto other = std::make_unique<VkUpdateServiceThread>(nullptr, &store);
    other->SetPort(svc->BoundPort());
    other->StartService();
    // wait() returns true only if the thread ended within the 5 seconds, so a listener that kept
    // retrying the port would fail here.
    EXPECT_TRUE(other->wait(5000));  // the thread ended at once
    EXPECT_EQ(other->BoundPort(), 0);
    Push({"--name", "still.zip"}, PackageBytes(10));  // the first listener is unaffected
    EXPECT_TRUE(QFile::exists(world.file("still.zip")));
}

TEST_F(ListenerTest, StopIsQuickWhileWaiting)
{
    // The restart makes the thread begin with the long wait instead of finishing a 20 ms one.
    svc->SetWaitMs(20000);
    svc->StopService();
    svc->StartService();
    // Gives the thread time to enter its wait, which is what the stop has to interrupt.
    QThread::msleep(50);
    QElapsedTimer t;
    t.start();
    svc->StopService();
    // Far below the 20000 ms wait, so the stop cannot have sat it out. TearDown() stops the
    // service once more, so a repeated stop has to work.
    EXPECT_LT(t.elapsed(), 2500);
}

} // namespace
