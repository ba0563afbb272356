// The station's cloud-store wrapper against the cloud store on loopback (fake catalog,
// metadata server and data nodes), read back through the cloud client itself.
#include "UploadEnv.h"
#include "VkCloud.h"

#include <QDir>
#include <QFileInfo>

#include <thread>
#include <unistd.h>

namespace {

class Cloud : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetDevClock(clock);
        ASSERT_TRUE(store.Running());
    }
    void TearDown() override { SetDevClock(nullptr); }

    bool Start(VkCloud &cloud) { return cloud.Init("127.0.0.1", store.Port(), "station", "secret"); }
    QByteArray Local(const QString &name, const QByteArray &bytes)
    {
        world.write(name, bytes);
        return QFile::encodeName(world.file(name));
    }
    bool Upload(VkCloud &cloud, const QByteArray &local, const QString &stored, bool big = true)
    {
        return cloud.UploadFile(local.constData(), stored.toUtf8().constData(), big, goOn);
    }

    TempWorld world;
    std::shared_ptr<FastClock> clock = std::make_shared<FastClock>();
    FakeCloudStore store;
    std::atomic<bool> goOn{true};
};

TEST_F(Cloud, FilesGoUpWholeAndASecondUploadUnderTheNameReplacesTheFirst)
{
    VkCloud cloud;
    ASSERT_TRUE(Start(cloud));
    EXPECT_TRUE(cloud.IsInitialized());
    EXPECT_EQ(1, cloud.GetState());
    EXPECT_STREQ("127.0.0.1", cloud.GetAddress());

    const QString stored = "8080//rec/CAM01/20160301/VIDZ0001.MP4";
    // The first crosses the wrapper's read blocks of 1 MiB.
    const QByteArray first = PatternBytes((1 << 20) + 150 * 1024 + 9, 1), second = PatternBytes(70000, 2);
    ASSERT_TRUE(Upload(cloud, Local("a.mp4", first), stored));
    EXPECT_TRUE(store.Read(stored) == first);
    ASSERT_TRUE(Upload(cloud, Local("b.mp4", second), stored));
    EXPECT_TRUE(store.Read(stored) == second) << "the earlier object is replaced";

    // Pictures go into the store's shared containers of small files.
    const QByteArray picture = PatternBytes(5000, 3);
    ASSERT_TRUE(Upload(cloud, Local("p.jpg", picture), "8080//rec/CAM01/20160301/IMG0002.JPG", false));
    EXPECT_TRUE(store.Read("8080//rec/CAM01/20160301/IMG0002.JPG") == picture);

    EXPECT_TRUE(cloud.CreateBucket("8080/x")) << "a bucket that exists counts as created";
    EXPECT_FALSE(cloud.CreateBucket("8080")) << "no bucket part";
    EXPECT_FALSE(cloud.CreateBucket(QByteArray(128, 'b').append("/x").constData())) << "bucket name too long";

    // Nothing to send is never an upload.
    const QByteArray empty = Local("empty.mp4", QByteArray());
    EXPECT_FALSE(Upload(cloud, empty, "8080//rec/empty.mp4"));
    EXPECT_FALSE(Upload(cloud, empty, "8080//rec/empty.mp4"));
    EXPECT_FALSE(Upload(cloud, QFile::encodeName(world.file("gone.mp4")), "8080//rec/gone.mp4"));

    goOn = false;
    EXPECT_FALSE(Upload(cloud, Local("c.mp4", first), "8080//rec/stopped.mp4")) << "a stopped upload is no upload";
    EXPECT_TRUE(cloud.Close());
    EXPECT_FALSE(cloud.IsInitialized());
    EXPECT_TRUE(cloud.Close());
}

TEST_F(Cloud, AStartThatCannotLogInLeavesNoClient)
{
    struct Case {
        const char *address;
        int port;
        const char *user;
        const char *password;
    } cases[] = {
        {nullptr, store.Port(), "station", "secret"},
        {"127.0.0.1", store.Port(), nullptr, "secret"},
        {"127.0.0.1", store.Port(), "station", nullptr},
        {"", store.Port(), "station", "secret"},
        {"127.0.0.1", 0, "station", "secret"},
        {"127.0.0.1", store.Port(), "station", ""},
        {"127.0.0.1", store.Port(), "station", "wrong"},
        {"this.address.is.longer.than.31.bytes", store.Port(), "station", "secret"},
    };
    for (const Case &c : cases) {
        VkCloud cloud;
        EXPECT_FALSE(cloud.Init(c.address, c.port, c.user, c.password)) << (c.address ? c.address : "null");
        EXPECT_FALSE(cloud.IsInitialized());
        EXPECT_FALSE(cloud.UploadFile(Local("a.mp4", "abc").constData(), "8080/a", true, goOn));
    }
    VkCloud cloud;
    ASSERT_TRUE(Start(cloud));
    EXPECT_TRUE(cloud.Init("10.0.0.1", 1, "x", "y")) << "already started";
    EXPECT_STREQ("127.0.0.1", cloud.GetAddress());
}

TEST_F(Cloud, OnlyItsOwnClientsStateCountsAndAStoreThatWentSendsNothingUntilItReturns)
{
    VkCloud cloud;
    ASSERT_TRUE(Start(cloud));
    Orvex::Kelm::CKelmFileSystem other;
    cloud.onStateChanged(&other, 2);
    cloud.onStateChanged(nullptr, 0);
    EXPECT_EQ(1, cloud.GetState());

    const QByteArray bytes = PatternBytes(20000, 4);
    const QByteArray local = Local("v.mp4", bytes);
    store.catalog.command("down");
    ASSERT_TRUE(WaitUntil([&] { return cloud.GetState() == 2; }, 20000));
    EXPECT_FALSE(Upload(cloud, local, "8080//rec/v.mp4"));

    store.catalog.command("up");
    ASSERT_TRUE(WaitUntil([&] { return cloud.GetState() == 1; }, 30000)) << "the client reconnects by itself";
    ASSERT_TRUE(Upload(cloud, local, "8080//rec/v.mp4"));
    EXPECT_TRUE(store.Read("8080//rec/v.mp4") == bytes);
}

TEST_F(Cloud, AFailedCommitOrAFailedWriteIsNoUpload)
{
    VkCloud cloud;
    ASSERT_TRUE(Start(cloud));
    const QByteArray bytes = PatternBytes(90000, 5);
    const QByteArray local = Local("v.mp4", bytes);

    store.catalog.command("error 21003 -80002");  // the catalog refuses to close the file
    EXPECT_FALSE(Upload(cloud, local, "8080//rec/v.mp4"));
    store.catalog.command("error 21003 0");

    ASSERT_TRUE(store.nodes->command(R"("answer":2002,"error":-70001,"times":-1)"));  // every node refuses
    EXPECT_FALSE(Upload(cloud, local, "8080//rec/w.mp4"));
    ASSERT_TRUE(store.nodes->command(R"("reset":true)"));

    ASSERT_TRUE(Upload(cloud, local, "8080//rec/v.mp4"));
    EXPECT_TRUE(store.Read("8080//rec/v.mp4") == bytes);
}

TEST_F(Cloud, ABucketIsAskedForOnceASessionUntilAnUploadFails)
{
    VkCloud cloud;
    ASSERT_TRUE(Start(cloud));
    const QByteArray bytes = PatternBytes(20000, 6);
    const QByteArray local = Local("v.mp4", bytes);
    const uint16_t createBucket = 21012;
    for (const char *name : {"8080//rec/a.mp4", "8080//rec/b.mp4", "8080//rec/c.mp4"})
        ASSERT_TRUE(Upload(cloud, local, name));
    EXPECT_EQ(1, store.catalog.count(createBucket)) << "the files after the first go into the bucket made sure of";

    // A failed upload forgets it: the next one makes sure of the bucket again, then no more.
    store.catalog.command("error 21003 -80002");
    EXPECT_FALSE(Upload(cloud, local, "8080//rec/d.mp4"));
    store.catalog.command("error 21003 0");
    ASSERT_TRUE(Upload(cloud, local, "8080//rec/d.mp4"));
    ASSERT_TRUE(Upload(cloud, local, "8080//rec/e.mp4"));
    EXPECT_EQ(2, store.catalog.count(createBucket));
    // Another bucket is made sure of in turn.
    ASSERT_TRUE(Upload(cloud, local, "9090//rec/f.mp4"));
    EXPECT_EQ(3, store.catalog.count(createBucket));
    EXPECT_TRUE(store.Read("9090//rec/f.mp4") == bytes);
}

// The read position of this process's open descriptor of a path: how far the upload has read.
long long ReadPosition(const QByteArray &path)
{
    const QString wanted = QFileInfo(QFile::decodeName(path)).canonicalFilePath();
    for (const QString &fd : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System)) {
        if (QFileInfo(QStringLiteral("/proc/self/fd/") + fd).symLinkTarget() != wanted)
            continue;
        QFile info(QStringLiteral("/proc/self/fdinfo/") + fd);
        if (info.open(QIODevice::ReadOnly))
            for (const QByteArray &line : info.readAll().split('\n'))
                if (line.startsWith("pos:"))
                    return line.mid(4).trimmed().toLongLong();
    }
    return -1;
}

// While the data nodes hold their answers back the client refuses pieces and the upload waits
// with a block of the file read ahead: refused pieces go again with the same bytes, and a file
// cut short meanwhile is no upload, whatever the block still holds of it.
TEST_F(Cloud, RefusedPiecesGoAgainWholeAndAFileCutShortWhileTheyWaitIsNoUpload)
{
    VkCloud cloud;
    ASSERT_TRUE(Start(cloud));
    const int size = 8 << 20;
    const QByteArray bytes = PatternBytes(size, 6);
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut short" : "whole");
        const QByteArray local = Local("wait.mp4", bytes);
        ASSERT_TRUE(store.nodes->command(R"("hold":2002)"));
        std::atomic<int> result{-1};
        std::thread upload([&] { result = Upload(cloud, local, "8080//rec/wait.mp4") ? 1 : 0; });
        // Past its first block the upload is held up by the full client, far before the end.
        const bool readAhead = WaitUntil([&] { return ReadPosition(local) >= (2 << 20) || result >= 0; }, 30000);
        const long long position = ReadPosition(local);
        if (cut && position > 0) {
            ASSERT_EQ(0, ::truncate(local.constData(), off_t(position - (1 << 20) + 1000)));
        }
        ASSERT_TRUE(store.nodes->command(R"("hold":0)"));
        upload.join();
        ASSERT_TRUE(readAhead);
        ASSERT_LT(position, size) << "the held answers stopped the upload before the end";
        EXPECT_EQ(cut ? 0 : 1, result.load());
        if (!cut) {
            EXPECT_TRUE(store.Read("8080//rec/wait.mp4") == bytes);
        }
    }
    // The next attempt with the whole file replaces what the cut one left.
    const QByteArray local = Local("wait.mp4", bytes);
    ASSERT_TRUE(Upload(cloud, local, "8080//rec/wait.mp4"));
    EXPECT_TRUE(store.Read("8080//rec/wait.mp4") == bytes);
}

TEST(CloudRead, ReadsUntilTheCountOrTheReadThatDeliveredNothing)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // Pieces of 1, 2 and 3 bytes arrive as separate reads.
    ASSERT_EQ(1, write(fds[1], "a", 1));
    ASSERT_EQ(2, write(fds[1], "bc", 2));
    ASSERT_EQ(3, write(fds[1], "def", 3));
    char buffer[8] = {};
    EXPECT_EQ(5, VkCloud::ReadFully(fds[0], buffer, 5));
    EXPECT_STREQ("abcde", buffer);
    close(fds[1]);
    EXPECT_EQ(0, VkCloud::ReadFully(fds[0], buffer, 4)) << "one byte, then the end: nothing counts";
    close(fds[0]);
    EXPECT_GT(0, VkCloud::ReadFully(-1, buffer, 4));
}

} // namespace
