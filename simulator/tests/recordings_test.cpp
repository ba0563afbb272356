// Record search, playback and download as the platform sees them: the device linked to a fake
// platform, Records rows written by the station's own code, the data read on the channel's
// sub-connection and joined again.
#include "FakeDevicePlatform.h"
#include "NetTestUtil.h"
#include "RecordingKit.h"
#include "StationRecords.h"

#include "DataCenter.h"
#include "Device.h"
#include "PlayBackMdl.h"
#include "RecordDatabase.h"
#include "ProcessObjects.h"
#include "protocol/MediaMessages.h"
#include "protocol/Pdu.h"

#include <gtest/gtest.h>

#include <QSettings>

#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

using namespace reckit;
using namespace std::chrono_literals;
using nettest::FreePort;
using nettest::WaitFor;
using testkit::DevConnection;
using testkit::DevPacket;
using testkit::FakeDevicePlatform;
using testkit::MakeDevPacket;

namespace {

constexpr char kUser[] = "operator1";
constexpr char kPassword[] = "pass-word1";
// The key of the rows in these tests: it is the same moment that StartRequest and SearchRequest
// name when their second is 0.
constexpr char kStart[] = "2016-03-24 10:00:00";
constexpr char kEnd[] = "2016-03-24 10:05:30";

// Binary requests, as a platform of protocol version 5 sends them; channels 0-based here.
DevPacket StartRequest(int channel, bool download, int second = 0)
{
    CReqPlayBack r;
    r.m_protocolVersion = 5;
    r.m_start = 1;
    r.m_download = download ? 1 : 0;
    r.m_channel = channel;
    // Six 32-bit numbers, year to second, copied whole into the request. The second picks the row:
    // 0 matches kStart, 1 the later row of the controls test, and 5 has no row.
    const int32_t when[6] = {2016, 3, 24, 10, 0, second};
    std::memcpy(r.m_startTime, when, sizeof when);
    return EncodeToBytes(r);
}

DevPacket StopRequest(int channel)
{
    // A stop is the same message as a start, sent without setting m_start.
    CReqPlayBack r;
    r.m_protocolVersion = 5;
    r.m_channel = channel;
    return EncodeToBytes(r);
}

DevPacket SeekRequest(int channel, uint32_t type, uint32_t value)
{
    CReqSeekPlay r;
    r.m_protocolVersion = 5;
    r.m_channel = channel;
    // The tests pass type 0, with which the value is a byte offset into the recording file.
    r.m_offsetType = type;
    r.m_offsetValue = value;
    return EncodeToBytes(r);
}

DevPacket PauseRequest(int channel, bool pause)
{
    CReqPausePlay r;
    r.m_protocolVersion = 5;
    r.m_channel = channel;
    // The field says whether to play, so the argument is turned round: pause gives 0, resume gives
    // 1.
    r.m_playing = pause ? 0 : 1;
    return EncodeToBytes(r);
}

// The wire channel is 1-based; the time as the request's bytes 9 to 15.
DevPacket SearchRequest(uint8_t wireChannel, int second)
{
    // Pairs of byte position and value. The year goes low byte first: 2016 is 0x07E0, so byte 9
    // holds 0xE0 and byte 10 holds 0x07.
    return MakeDevPacket(0xA5, {}, {{8, wireChannel}, {9, 2016 & 0xFF}, {10, 2016 >> 8}, {11, 3}, {12, 24},
                                    {13, 10}, {14, 0}, {15, uint8_t(second)}});
}

// The playback-data packets of one channel up to the end mark (or the time).
struct Received {
    // Holds the end mark too when one came, so a complete download has one packet more than it has
    // data pieces; data holds the bodies joined without their 32-byte headers.
    std::vector<DevPacket> packets;
    Bytes data;
    bool ended = false;
};

// The time limit applies to each packet, not to the whole transfer. When nothing comes for that
// long the result is returned with ended still false, which is how a paused or refused transfer
// shows itself.
Received ReadData(DevConnection *sub, std::chrono::milliseconds quiet = 5s)
{
    Received r;
    DevPacket p;
    while (sub->ReadPacket(p, quiet)) {
        if (p[0] != 0xBB)
            continue; // the sub-connection's own keep-alives
        r.packets.push_back(p);
        // The end mark is a bare header with 0x12 at byte 15. It is stored before this check, so
        // it stays in packets but adds nothing to data.
        if (p.size() == 32 && p[15] == 0x12) {
            r.ended = true;
            break;
        }
        r.data.insert(r.data.end(), p.begin() + 32, p.end());
    }
    return r;
}

// Which of some files were opened or read, seen by the kernel whoever did it.
class FileWatch {
public:
    // Non-blocking, so that Touched can empty the queue and return instead of waiting for a next
    // event. The files must exist before they are watched.
    explicit FileWatch(const std::vector<std::string> &paths) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        // Keyed by watch descriptor, which is what an event carries. A path that cannot be watched
        // lands under -1, and Watching looks for that key.
        for (const std::string &path : paths)
            m_paths[inotify_add_watch(m_fd, path.c_str(), IN_OPEN | IN_ACCESS)] = path;
    }
    ~FileWatch() { close(m_fd); }
    bool Watching() const { return m_fd >= 0 && !m_paths.count(-1); }
    // The files touched since the last call.
    std::set<std::string> Touched()
    {
        std::set<std::string> touched;
        // The kernel writes inotify_event structures into this buffer and they are read in place,
        // hence the alignment.
        alignas(inotify_event) char events[4096];
        // One read may return several events, and each is followed by len bytes of name, so the
        // step is the structure's size plus len. Reading goes on until the queue is empty, which
        // makes the next call report later touches alone.
        for (ssize_t n; (n = read(m_fd, events, sizeof events)) > 0;)
            for (char *at = events; at < events + n; at += sizeof(inotify_event) + reinterpret_cast<inotify_event *>(at)->len)
                touched.insert(m_paths[reinterpret_cast<inotify_event *>(at)->wd]);
        return touched;
    }

private:
    int m_fd;
    std::map<int, std::string> m_paths;
};

// A device of four channels, started and linked to a fake platform, with its settings, record
// database and recordings in a temporary folder. Connection 0 is the main one, which carries the
// requests; the data of channel n comes on connection n + 1.
class Recordings : public ::testing::Test {
protected:
    static constexpr int kChannels = 4;

    void SetUp() override
    {
        char name[] = "/tmp/mimora-records-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(name));
        folder = name;
        save = folder + "/save";
        ASSERT_EQ(0, mkdir(save.c_str(), 0700));
        settings = std::make_unique<QSettings>(QString::fromStdString(folder + "/Vaskor.conf"), QSettings::IniFormat);
        settings->beginWriteArray(QStringLiteral("RecordSavePath"));
        settings->setArrayIndex(0);
        settings->setValue(QStringLiteral("SavePath"), QString::fromStdString(save));
        settings->endArray();
        // Writes the values to the file now instead of at some later moment.
        settings->sync();
        UsePlatformSettings(settings.get());
        // Comes before the device starts, because the playback module looks for RecordInfo.sqlite
        // in this folder when it is started.
        CPlayBackMdl::SetProgramFolder(folder);

        device.SetTimings(DeviceTimings{2000, 2000});
        device.SetDeviceAccount({kUser, kPassword});
        // A free UDP port, so that test programs running at the same time do not meet on one
        // discovery port.
        device.SetDiscoveryPort(FreePort(SOCK_DGRAM));
        ASSERT_EQ(0, device.Init());
        ASSERT_TRUE(device.Start(u"127.0.0.1", localPort.Port()));
        device.SetPlatformAddress(8080, platform.Port(), u"127.0.0.1");
        // The cast gives null if the module is missing or of another type, and the next line ends
        // the set-up then.
        playback = dynamic_cast<CPlayBackMdl *>(device.GetModule(DeviceModuleId::PlayBack));
        ASSERT_NE(nullptr, playback);
        ASSERT_TRUE(device.ConnectPlatform());
        main = platform.WaitConnection(0);
        ASSERT_NE(nullptr, main);
    }

    void TearDown() override
    {
        // The settings object goes with the fixture's members, after this function, so the pointer
        // handed out in SetUp is withdrawn first.
        UsePlatformSettings(nullptr);
        CPlayBackMdl::SetProgramFolder("");
        std::system(("rm -rf '" + folder + "'").c_str());
    }

    // The platform's side of the connection procedure.
    void Answer(DevConnection &c, const DevPacket &p)
    {
        // Only the 64-byte 0xB4 packet gets an answer; the rest of what the device sends is left
        // to the tests.
        if (p.size() != 64 || p[0] != 0xB4)
            return;
        // Byte 28 tells the two kinds of connection apart: with zero the platform logs in, here
        // with the body "operator1&&pass-word1", and otherwise it confirms a sub-connection.
        if (p[28] == 0) {
            const std::string body = std::string(kUser) + "&&" + kPassword;
            c.Send(MakeDevPacket(0xA0, DevPacket(body.begin(), body.end())));
        } else {
            DevPacket sub = MakeDevPacket(0xF1, {}, {{12, 1}, {13, p[28]}});
            // The confirmation repeats four bytes of the device's packet, 24 to 27 there and 8 to
            // 11 here, along with its byte 28.
            std::memcpy(&sub[8], &p[24], 4);
            c.Send(sub);
        }
    }

    // The data sub-connection of a channel for the binary requests.
    DevConnection *Sub(int channel) { return platform.WaitConnection(size_t(channel) + 1); }

    // Keeps a sub-connection's reader from reading on until Release (or the end of its scope),
    // so that what the device sends meanwhile is bounded by the sockets' buffers however fast it
    // sends. Then the packets are read as usual.
    class HeldReader {
    public:
        // The sink blocks the reader inside its call. Create this before sending the start
        // request, or data could be read before the reader is held.
        explicit HeldReader(DevConnection *sub) : m_sub(sub)
        {
            // The sink keeps its own share of the gate, so the mutex and the condition stay alive
            // for a reader still inside the call when this object has gone.
            auto gate = m_gate;
            m_sub->SetSink([gate](const uint8_t *, size_t) {
                std::unique_lock<std::mutex> lock(gate->lock);
                // The flag is tested before and after sleeping, so a reader that arrives after the
                // release passes at once and a spurious wake-up does not let it through.
                gate->opened.wait(lock, [&] { return gate->released; });
                // False leaves the packet to ReadPacket, so what was held back is not lost.
                return false;
            });
        }
        ~HeldReader() { Release(); }
        // May be called twice: the tests call it themselves and the destructor calls it again.
        void Release()
        {
            {
                // The flag changes under the lock. Otherwise a reader that has just seen false but
                // is not yet asleep could miss the notification and stay blocked.
                std::lock_guard<std::mutex> lock(m_gate->lock);
                m_gate->released = true;
            }
            m_gate->opened.notify_all();
            m_sub->SetSink(nullptr);
        }

    private:
        struct Gate {
            std::mutex lock;
            std::condition_variable opened;
            bool released = false;
        };
        std::shared_ptr<Gate> m_gate = std::make_shared<Gate>();
        DevConnection *m_sub;
    };

    std::string SaveFile(const std::string &name, const Bytes &bytes)
    {
        const std::string path = save + "/" + name;
        WriteFile(path, bytes);
        return path;
    }

    // The size is only what the row claims and is not compared with the file; the playback test
    // stores 0. A failing assertion in here leaves this function, not the test that called it.
    void AddRow(const std::string &path, int64_t size, int channel, const char *start = kStart)
    {
        testkit::StationRecord r;
        r.filePath = QString::fromStdString(path);
        r.fileSize = size;
        r.startTime = QLatin1String(start);
        r.endTime = QLatin1String(kEnd);
        r.channelId = channel;
        ASSERT_TRUE(testkit::AddStationRecord(QString::fromStdString(folder), r));
    }

    std::string folder, save;
    // Lent out by UsePlatformSettings, so it has to live until TearDown takes it back.
    std::unique_ptr<QSettings> settings;
    FakeDevicePlatform platform{[this](DevConnection &c, const DevPacket &p) { Answer(c, p); }};
    nettest::ReservedPort localPort;
    // Declared after the platform and the reserved port, so it is destroyed before them and does
    // not outlive the peer it is connected to.
    CDevice device{kChannels, 0, 0};
    CPlayBackMdl *playback = nullptr;
    // Borrowed from the platform, as are the pointers from Sub.
    DevConnection *main = nullptr;
};

} // namespace

TEST_F(Recordings, SearchFindsTheFirstRowOfTheSecondAndChannel)
{
    // 5 * 2^30 + 123 = 5368709243 does not fit the reply's 32-bit size field, where it is expected
    // as 2^30 + 123 = 1073741947.
    const int64_t big = (int64_t(5) << 30) + 123;
    AddRow(save + "/a.dav", big, 0);
    // Same second and channel as the first row; its size of 77 would show in the reply if the
    // wrong row were taken.
    AddRow(save + "/b.dav", 77, 0);
    struct Case {
        uint8_t wireChannel;
        int second;
        bool found;
    };
    // Wire channel 1 is row channel 0. The others miss by one second, by channel (wire 2 is
    // channel 1, which has no row) and by wire channel 0, which stands for no channel at all.
    for (const Case &c : {Case{1, 0, true}, Case{1, 1, false}, Case{2, 0, false}, Case{0, 0, false}}) {
        ASSERT_TRUE(main->Send(SearchRequest(c.wireChannel, c.second)));
        DevPacket reply;
        // Behind the registration and the login's answer.
        while (main->ReadPacket(reply, 3s) && reply[0] != 0xB6) {
        }
        ASSERT_EQ(0xB6, reply[0]);
        EXPECT_EQ(0x0F, reply[16]);
        if (!c.found) {
            // A search without a result is still answered, with a bare header.
            EXPECT_EQ(32u, reply.size()) << int(c.wireChannel) << " " << c.second;
            continue;
        }
        // The 32-byte header and one record of 80 bytes, whose first byte gives its own length.
        ASSERT_EQ(112u, reply.size());
        const uint8_t *r = reply.data() + 32;
        EXPECT_EQ(80, r[0]);
        EXPECT_EQ(Packed(2016, 3, 24, 10, 0, 0), LE32(r + 4));
        EXPECT_EQ(Packed(2016, 3, 24, 10, 5, 30), LE32(r + 8));
        EXPECT_EQ(uint32_t(big), LE32(r + 12)); // modulo 2^32, from the first row
        EXPECT_EQ(1u, LE32(r + 48));
    }
}

TEST_F(Recordings, DownloadSendsTheFileInPiecesAndAnEndMark)
{
    struct Case {
        size_t size;
        std::vector<size_t> pieces;
    };
    int channel = 0;
    // 12000 is 5120 + 5120 + 1760. An empty file has no pieces, yet it is served and gets its end
    // mark, unlike a file that is not found.
    for (const Case &c : {Case{12000, {5120, 5120, 1760}}, Case{0, {}}}) {
        const Bytes file = Body(c.size, 7);
        const std::string path = SaveFile("dl" + std::to_string(channel) + ".dav", file);
        AddRow(path, int64_t(file.size()), channel);
        ASSERT_TRUE(main->Send(StartRequest(channel, true)));
        const Received r = ReadData(Sub(channel));
        ASSERT_TRUE(r.ended) << c.size;
        ASSERT_EQ(c.pieces.size() + 1, r.packets.size());
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(32 + c.pieces[i], r.packets[i].size());
            EXPECT_EQ(channel + 1, r.packets[i][8]);
        }
        EXPECT_EQ(file, r.data);
        EXPECT_EQ(channel + 1, r.packets.back()[8]);
        // The session is removed on the device's side some time after the end mark was sent, so
        // the count is waited for. A download ends by itself; a playback needs a stop.
        EXPECT_TRUE(WaitFor([&] { return playback->SessionCount() == 0; }));
        // Each case has its own channel, because the rows share kStart and a search takes the
        // first row that matches.
        ++channel;
    }
}

TEST_F(Recordings, DownloadsAtOnceShareTheSenderThreads)
{
    // Several downloads at once, each at its own pace: every one whole and in order.
    std::vector<Bytes> files;
    for (int channel = 0; channel < kChannels; ++channel) {
        // Sizes from 150000 to 171000 and different contents, so data that strayed into another
        // channel would show in the comparison.
        files.push_back(Body(150000 + size_t(channel) * 7000, uint32_t(40 + channel)));
        AddRow(SaveFile("many" + std::to_string(channel) + ".dav", files.back()), int64_t(files.back().size()), channel);
    }
    // The four starts go out in a single write, so that the downloads overlap. They are read one
    // channel after another, so the later ones have to get on while nobody collects their data.
    DevPacket all;
    for (int channel = 0; channel < kChannels; ++channel) {
        const DevPacket start = StartRequest(channel, true);
        all.insert(all.end(), start.begin(), start.end());
    }
    ASSERT_TRUE(main->Send(all));
    for (int channel = 0; channel < kChannels; ++channel) {
        const Received r = ReadData(Sub(channel));
        EXPECT_TRUE(r.ended) << channel;
        EXPECT_EQ(files[size_t(channel)], r.data) << channel;
    }
    EXPECT_TRUE(WaitFor([&] { return playback->SessionCount() == 0; }));
}

TEST_F(Recordings, PausedDownloadMovedByByteOffsetGoesOnFromThere)
{
    const Bytes file = Body(24 << 20, 3);
    AddRow(SaveFile("big.dav", file), int64_t(file.size()), 1);
    // The pause follows the start in the same write: whatever went before it is a prefix.
    DevPacket both = StartRequest(1, true);
    const DevPacket pause = PauseRequest(1, true);
    both.insert(both.end(), pause.begin(), pause.end());
    // Without this a fast sender might get past the offset sought below, or even finish the file,
    // before the pause is handled.
    HeldReader held(Sub(1));
    ASSERT_TRUE(main->Send(both));
    // The waiting count shows that the pause has taken effect; only then may the reader go on.
    ASSERT_TRUE(WaitFor([&] { return playback->WaitingCount() == 1; }));
    held.Release();
    // A paused download sends no end mark, so the read ends after 300 ms of silence.
    const Received before = ReadData(Sub(1), 300ms);
    EXPECT_FALSE(before.ended);
    // Less than 16 MiB must have left, so that the seek below goes forward to bytes not yet sent.
    ASSERT_LT(before.data.size(), size_t(16 << 20));
    EXPECT_TRUE(std::equal(before.data.begin(), before.data.end(), file.begin()));

    // 16 MiB + 10240 = 16787456, which leaves 8378368 of the file's 25165824 bytes.
    const uint32_t offset = (16 << 20) + 10240;
    // The seek goes before the resume: the other way round, pieces from the old position could
    // come first and the comparison with the file's tail would fail.
    ASSERT_TRUE(main->Send(SeekRequest(1, 0, offset)));
    ASSERT_TRUE(main->Send(PauseRequest(1, false)));
    const Received after = ReadData(Sub(1));
    ASSERT_TRUE(after.ended);
    EXPECT_EQ(Bytes(file.begin() + offset, file.end()), after.data);
}

// A platform's controls on a download whose data flows: each is sent from the data
// sub-connection's reader as a data piece arrives, and every piece that comes after it is
// noted. The file's every 4-byte word holds its own offset, so each piece tells where it lies.
TEST_F(Recordings, DownloadControlsActWithinOneTurn)
{
    // Turns far apart, so that a control always meets the session between two of them, also on
    // a loaded machine under the thread checker.
    constexpr uint32_t kTurnMs = 100;
    // The module is stopped and started again around the change of timings, so that the sessions
    // below run with the long turn.
    playback->Stop();
    PlayBackTimings timings;
    timings.downloadTurnMs = kTurnMs;
    playback->SetTimings(timings);
    ASSERT_EQ(0, playback->Start(nullptr, 0));

    enum Control { kPause, kSeekToStart, kStop };
    struct Case {
        size_t size;
        Control control;
    };
    constexpr uint32_t kPiece = CPlayBackMdl::kDownloadPiece;
    // Two pieces, at offsets 0 and 5120, come before the control; the first one after it would be
    // at 10240.
    constexpr size_t kBeforeControl = 2; // data pieces before the control
    int channel = 0;
    for (const Case &c : {Case{200000, kPause}, Case{200000, kSeekToStart}, Case{200000, kStop},
                          Case{4 << 20, kPause}, Case{4 << 20, kSeekToStart}, Case{4 << 20, kStop}}) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, control " + std::to_string(int(c.control)));
        Bytes file;
        for (uint32_t at = 0; at < c.size; at += 4)
            PutLE32(file, at);
        // Six cases share four channels, so the last two use channels 0 and 1 again. The large
        // files are stored one second later than the small ones; with the same time the search
        // would find the earlier case's row.
        AddRow(SaveFile("ctl" + std::to_string(c.size) + "-" + std::to_string(int(c.control)) + ".dav", file),
               int64_t(file.size()), channel, c.size == 200000 ? kStart : "2016-03-24 10:00:01");
        const DevPacket control = c.control == kPause       ? PauseRequest(channel, true)
                                  : c.control == kSeekToStart ? SeekRequest(channel, 0, 0)
                                                              : StopRequest(channel);
        // Guards the three variables below: the sink changes them on the connection's reader while
        // the test looks at them through got.
        std::mutex lock;
        std::vector<uint32_t> before, after; // offsets of the data pieces
        bool ended = false;
        DevConnection *sub = Sub(channel);
        ASSERT_NE(nullptr, sub);
        // True means the packet is taken here, false leaves it for ReadPacket. The sink refers to
        // this round's local variables, which is why it is removed at the end of the round.
        sub->SetSink([&](const uint8_t *p, size_t length) {
            if (p[0] != 0xBB)
                return false;
            std::lock_guard<std::mutex> hold(lock);
            // A packet without a body is the end mark; there is no offset to read from it.
            if (length == 32) {
                ended = true;
                return true;
            }
            // Pieces start at multiples of the piece size, also after a seek to 0 and after a
            // resume.
            EXPECT_EQ(0u, LE32(p + 32) % kPiece);
            if (before.size() < kBeforeControl) {
                before.push_back(LE32(p + 32));
                // True for a single packet, since later ones go to the other branch, so the
                // control is sent once.
                if (before.size() == kBeforeControl)
                    main->Send(control);
            } else {
                after.push_back(LE32(p + 32));
            }
            return true;
        });
        // Takes a copy under the lock, so the checks work on one consistent state while data keeps
        // coming.
        auto got = [&] {
            std::lock_guard<std::mutex> hold(lock);
            return std::make_tuple(before.size(), after, ended);
        };
        const int start = c.size == 200000 ? 0 : 1;
        ASSERT_TRUE(main->Send(StartRequest(channel, true, start)));
        ASSERT_TRUE(WaitFor([&] { return std::get<0>(got()) == kBeforeControl; }));
        // Read without the lock: once it holds two offsets the sink adds no more to it.
        EXPECT_EQ((std::vector<uint32_t>{0, kPiece}), before);

        if (c.control == kSeekToStart) {
            // The very next piece comes from the new offset.
            ASSERT_TRUE(WaitFor([&] { return !std::get<1>(got()).empty(); }));
            EXPECT_EQ(0u, std::get<1>(got()).front());
        } else {
            // At most the piece of a turn already under way, then nothing: a few turns' time.
            if (c.control == kPause)
                EXPECT_TRUE(WaitFor([&] { return playback->WaitingCount() == 1; }));
            else
                EXPECT_TRUE(WaitFor([&] { return playback->SessionCount() == 0; }));
            // Four turns, 400 ms, in which a session that had not stopped would send several more
            // pieces.
            std::this_thread::sleep_for(std::chrono::milliseconds(4 * kTurnMs));
            const auto [n, late, end] = got();
            EXPECT_LE(late.size(), 1u);
            // Neither a pause nor a stop produces an end mark.
            EXPECT_FALSE(end);
            if (c.control == kPause) {
                // Resumed, it goes on where it stopped.
                const uint32_t next = late.empty() ? 2 * kPiece : late.back() + kPiece;
                // The copy in late was taken before the resume, so index late.size() is the first
                // piece after it. With no late piece that must be offset 10240; with one at 10240
                // it must be 15360.
                ASSERT_TRUE(main->Send(PauseRequest(channel, false)));
                if (WaitFor([&] { return std::get<1>(got()).size() > late.size(); }))
                    EXPECT_EQ(next, std::get<1>(got())[late.size()]);
                else
                    ADD_FAILURE() << "nothing after the resume";
            }
        }
        // Ends the paused and the moved session; after the stop case there is no session left for
        // it. Both counts must reach 0 before a later round uses the channel again.
        ASSERT_TRUE(main->Send(StopRequest(channel)));
        EXPECT_TRUE(WaitFor([&] { return playback->SessionCount() == 0 && playback->WaitingCount() == 0; }));
        sub->SetSink(nullptr);
        channel = (channel + 1) % kChannels;
    }
}

TEST_F(Recordings, PlaybackRepacksTheRecordingFrameByFrame)
{
    // Large pictures, so that one frame leaves in several pieces.
    std::vector<Frame> frames;
    // 60 pictures at 25 to a second, so the time runs from 10:00:00 to 10:00:02. Numbers 0, 25 and
    // 50 are large ones of type 0xFD, and a 0xF0 frame follows each odd number: 90 frames
    // together.
    for (int i = 0; i < 60; ++i) {
        const uint32_t when = Packed(2016, 3, 24, 10, 0, i / 25);
        frames.push_back({uint8_t(i % 25 == 0 ? 0xFD : 0xFC), when, Body(i % 25 == 0 ? 100000 : 3000, uint32_t(i))});
        if (i % 2 == 1)
            frames.push_back({0xF0, when, Body(320, 500u + uint32_t(i))});
    }
    // The row says 0 bytes, yet the whole recording is expected: playback does not go by the row's
    // size.
    AddRow(SaveFile("play.dav", Recording(frames)), 0, 2);
    ASSERT_TRUE(main->Send(StartRequest(2, false)));
    const Received r = ReadData(Sub(2));
    ASSERT_TRUE(r.ended);
    for (const DevPacket &p : r.packets) {
        // Header and body together are at most 32768 bytes, so a frame of 100000 bytes needs at
        // least four packets.
        EXPECT_LE(p.size(), 32u + 32736u);
        EXPECT_EQ(3, p[8]);
    }
    std::vector<Packet> packets;
    // Packets may end in the middle of a frame, so the joined data is split, not the single
    // packets.
    ASSERT_TRUE(SplitQzav(r.data, packets));
    ASSERT_EQ(frames.size(), packets.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].type, packets[i].type) << i;
        EXPECT_EQ(frames[i].body, packets[i].body) << i;
        EXPECT_EQ(frames[i].when, packets[i].when) << i;
    }
    // A finished playback waits for its stop.
    EXPECT_TRUE(WaitFor([&] { return playback->WaitingCount() == 1; }));
    // A waiting session still counts as a session until the stop request removes it.
    EXPECT_EQ(1u, playback->SessionCount());
    ASSERT_TRUE(main->Send(StopRequest(2)));
    EXPECT_TRUE(WaitFor([&] { return playback->SessionCount() == 0 && playback->WaitingCount() == 0; }));
}

TEST_F(Recordings, RecordingsNotFoundAreNotServed)
{
    // This file does exist in the program folder; it is the relative path in the row that keeps it
    // from being served.
    WriteFile(folder + "/relative.dav", Body(1000, 1));
    AddRow("relative.dav", 1000, 0);
    AddRow(save + "/missing.dav", 1000, 1);
    AddRow("", 1000, 2);
    // The link itself exists but its target was not created, so a check of the directory entry
    // alone would not be enough.
    ASSERT_EQ(0, symlink((save + "/gone.dav").c_str(), (save + "/dangling.dav").c_str()));
    AddRow(save + "/dangling.dav", 1000, 3);
    testing::internal::CaptureStdout();
    for (int channel = 0; channel < kChannels; ++channel)
        ASSERT_TRUE(main->Send(StartRequest(channel, true)));
    // And a time without a row.
    ASSERT_TRUE(main->Send(StartRequest(0, true, 5)));
    // Refusals are not answered, so there is no packet to wait for; this gives the device time to
    // handle the five requests and write its traces.
    std::this_thread::sleep_for(300ms);
    const std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, playback->SessionCount());
    // Not even an end mark may come, which tells a recording not found from an empty one.
    for (int channel = 0; channel < kChannels; ++channel)
        EXPECT_TRUE(ReadData(Sub(channel), 200ms).packets.empty()) << channel;
    // Four rows without a usable file and one time without a row make five. The search goes on one
    // character after the last match, so that two messages in a row, which share a line break, are
    // both counted.
    size_t notFound = 0;
    for (size_t at = trace.find("\nNot found file\n"); at != std::string::npos;
         at = trace.find("\nNot found file\n", at + 1))
        ++notFound;
    EXPECT_EQ(5u, notFound);
}

// A connection that has not logged in has nothing carried out: no search or download is
// traced, the record database and the recording are not touched. Logged in, the same requests
// are.
TEST_F(Recordings, RequestsOfAConnectionNotLoggedInLeaveNoTrace)
{
    const Bytes file = Body(20000, 5);
    const std::string recording = SaveFile("kept.dav", file);
    AddRow(recording, int64_t(file.size()), 0);
    const std::string database = folder + "/RecordInfo.sqlite";
    // Set up after the file and the row were written, so those accesses are not reported.
    FileWatch watch({database, recording});
    ASSERT_TRUE(watch.Watching());
    const std::string body = std::string(kUser) + "&&wrong";
    const DevPacket refusedLogin = MakeDevPacket(0xA0, DevPacket(body.begin(), body.end()));
    const std::string searched = "select * from Records where StartTime = ? and ChannelID = ?";

    auto local = testkit::ConnectToDevice(uint16_t(localPort.Port()));
    ASSERT_NE(nullptr, local);
    testing::internal::CaptureStdout();
    // One write carries the search, the download, the playback and last the wrong login, so the
    // answer to the login shows that the three before it are done with.
    DevPacket requests = SearchRequest(1, 0);
    for (const DevPacket &p : {StartRequest(0, true), StartRequest(0, false), refusedLogin})
        requests.insert(requests.end(), p.begin(), p.end());
    ASSERT_TRUE(local->Send(requests));
    // The refusal comes after the requests before it were handled.
    DevPacket reply;
    ASSERT_TRUE(local->ReadPacket(reply, 3s));
    // The refusal is the first packet on this connection, so the search before it was not answered
    // either.
    EXPECT_EQ((Bytes{0xB0, 1}), (Bytes{reply[0], reply[8]}));
    const std::string unlogged = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string::npos, unlogged.find(searched)) << unlogged;
    // This call also empties the queue, so the check at the end sees just what the logged-in
    // requests touched.
    EXPECT_EQ(std::set<std::string>{}, watch.Touched());
    EXPECT_EQ(0u, playback->SessionCount());

    testing::internal::CaptureStdout();
    ASSERT_TRUE(main->Send(SearchRequest(1, 0)));
    while (main->ReadPacket(reply, 3s) && reply[0] != 0xB6) {
    }
    EXPECT_EQ(112u, reply.size());
    ASSERT_TRUE(main->Send(StartRequest(0, true)));
    EXPECT_EQ(file, ReadData(Sub(0)).data);
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, logged.find(searched)) << logged;
    // The search and the download's lookup account for the database, the download itself for the
    // recording.
    EXPECT_EQ((std::set<std::string>{database, recording}), watch.Touched());
}

TEST_F(Recordings, APausedSessionEndsWithItsSubConnection)
{
    const Bytes file = Body(8 << 20, 9);
    AddRow(SaveFile("lost.dav", file), int64_t(file.size()), 3);
    DevPacket both = StartRequest(3, true);
    const DevPacket pause = PauseRequest(3, true);
    both.insert(both.end(), pause.begin(), pause.end());
    // Keeps the 8 MiB from being sent completely before the pause is handled; a finished download
    // would leave no session to lose.
    HeldReader held(Sub(3));
    ASSERT_TRUE(main->Send(both));
    ASSERT_TRUE(WaitFor([&] { return playback->WaitingCount() == 1; }));
    // The reader is let go first, since it may still be blocked in the sink when the connection is
    // closed.
    held.Release();
    Sub(3)->Close(true);
    // No stop request is sent: losing the data connection must remove the waiting session by
    // itself.
    EXPECT_TRUE(WaitFor([&] { return playback->SessionCount() == 0 && playback->WaitingCount() == 0; }));
}

// The station has not written its record database yet: the simulator makes none, finds no
// recording, says so once, and finds the station's rows as soon as there are some.
TEST_F(Recordings, MissingRecordDatabaseMeansNoRecordings)
{
    const std::string database = folder + "/RecordInfo.sqlite";
    struct stat st {};
    // The device of SetUp is already running, so this shows that starting it did not create the
    // database.
    EXPECT_NE(0, stat(database.c_str(), &st));
    // Started again under the capture, because the message about the missing database is written
    // at the start and the first one is already out.
    playback->Stop();
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, playback->Start(nullptr, 0));
    auto search = [&] {
        DevPacket reply;
        EXPECT_TRUE(main->Send(SearchRequest(1, 0)));
        while (main->ReadPacket(reply, 3s) && reply[0] != 0xB6) {
        }
        return reply;
    };
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(32u, search().size());
    ASSERT_TRUE(main->Send(StartRequest(0, true)));
    EXPECT_TRUE(ReadData(Sub(0), 300ms).packets.empty());
    const std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_NE(0, stat(database.c_str(), &st));
    // Position 0: the message is the first thing written, before the searches.
    EXPECT_EQ(0u, trace.find("no record database " + database + ": no recordings\n")) << trace;
    // The first and the last occurrence are the same, so two searches and a start request did not
    // repeat it.
    EXPECT_EQ(trace.find("no record database"), trace.rfind("no record database")) << trace;
    EXPECT_EQ(std::string::npos, trace.find("exec sql failed")) << trace;

    // Writing the row creates the database. The module is not started again, and the recording
    // file does not exist: a search answers from the row alone.
    AddRow(save + "/late.dav", 1000, 0);
    EXPECT_EQ(112u, search().size());
}

TEST(PlayBackModule, DatabaseThatCannotBeOpenedIsReported)
{
    char name[] = "/tmp/mimora-nodb-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(name));
    const std::string folder = name;
    // A folder where the database file should be.
    ASSERT_EQ(0, mkdir((folder + "/RecordInfo.sqlite").c_str(), 0700));
    CPlayBackMdl::SetProgramFolder(folder);
    CDevice device(1, 0, 0);
    // Built and started directly instead of through the device, so that the result of Start can be
    // checked.
    CPlayBackMdl module(device);
    EXPECT_EQ(-1, module.Start(nullptr, 0));
    const std::string lines = Shell("cat '" + folder + "/AddDevErr.txt'");
    // The type must open the file; the other three have to begin a line, in whatever order.
    EXPECT_EQ(0u, lines.find("open database err type"));
    EXPECT_NE(std::string::npos, lines.find("\nopen database err database"));
    EXPECT_NE(std::string::npos, lines.find("\nopen database err driver"));
    EXPECT_NE(std::string::npos, lines.find("\nopen database err text"));
    CPlayBackMdl::SetProgramFolder("");
    std::system(("rm -rf '" + folder + "'").c_str());
}

namespace {

// The station's writer in a process of its own: one row written, the databases held open as a
// running station holds them.
class HeldStation {
public:
    // Returns once the child has reported "held" or its output has ended, so the tests need no
    // waiting time. If a pipe cannot be made, no child is started and Held stays false.
    HeldStation(const std::string &folder, const std::string &path, const char *start, int channel)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);  // it holds on until its input ends: never, here
            dup2(out[1], 1);
            // The child must not keep in[1]: holding the writing end of its own input, it would
            // not see that input end when the parent closes it.
            for (int fd : {in[0], in[1], out[0], out[1]})
                close(fd);
            execl(STATION_RECORDS, STATION_RECORDS, "--hold", folder.c_str(), path.c_str(), start, kEnd, "1000",
                  std::to_string(channel).c_str(), static_cast<char *>(nullptr));
            // Reached if the program could not be started. _exit leaves without running the test
            // program's exit handlers or writing its buffered output a second time.
            _exit(127);
        }
        close(in[0]);
        m_in = in[1];
        // With this copy open, fgets would wait for ever if the child ended without a word;
        // closed, it reports the end and Held is false.
        close(out[1]);
        m_out = fdopen(out[0], "r");
        char line[16] = {};
        m_held = m_out && std::fgets(line, sizeof line, m_out) && std::string(line) == "held\n";
    }
    ~HeldStation() { Kill(); }
    bool Held() const { return m_held; }
    // Does nothing the second time, as the fields are reset, so the destructor may follow a call
    // by the test.
    void Kill()
    {
        if (m_pid > 0) {
            // SIGKILL gives the station no chance to close its databases. It comes before the
            // pipes are closed, since the end of its input would let the station finish in an
            // orderly way. The wait makes sure the process is gone before the test looks at the
            // files.
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_out)
            fclose(m_out);
        m_out = nullptr;
        if (m_in >= 0)
            close(m_in);
        m_in = -1;
    }

private:
    pid_t m_pid = -1;
    // The writing end of the child's input; the child holds the databases for as long as this
    // stays open.
    int m_in = -1;
    FILE *m_out = nullptr;
    bool m_held = false;
};

// FindRecord on a thread of its own: a reader that opens the database now.
int FindOnNewThread(const char *start, int channel)
{
    // Stays -2 if the lookup gave no result; a row found gives 1. The thread is joined before the
    // value is read.
    int found = -2;
    std::thread([&] {
        RecordRow row;
        found = FindRecord(QString::fromLatin1(start), channel, row);
    }).join();
    return found;
}

int64_t FileSize(const std::string &path)
{
    struct stat st {};
    // A missing file gives -1, so a test for more than 0 fails both for a missing log and for an
    // empty one.
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

} // namespace

// The station writes its rows into the record database's log; the simulator, read-only, finds
// them while the station runs, after it was killed with rows only in its log, and in the
// database file alone once a station has closed it.
TEST(RecordDatabase, ReadOnlyReadersFindTheRowsOfARunningOrKilledStation)
{
    char name[] = "/tmp/mimora-walreader-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(name));
    const std::string folder = name;
    const std::string db = folder + "/RecordInfo.sqlite";
    testkit::StationRecord first;
    first.filePath = QString::fromStdString(folder + "/first.dav");
    first.startTime = QStringLiteral("2016-03-24 09:00:00");
    first.endTime = QString::fromLatin1(kEnd);
    first.channelId = 1;
    ASSERT_TRUE(testkit::AddStationRecord(QString::fromStdString(folder), first));
    // Opened before the second row exists, so the lookup on this thread further down shows that an
    // open reader sees rows added later.
    ASSERT_TRUE(OpenRecordDatabase(QString::fromStdString(folder)));

    HeldStation station(folder, folder + "/second.dav", kStart, 2);
    ASSERT_TRUE(station.Held());
    EXPECT_GT(FileSize(db + "-wal"), 0) << "the second row is in the log only";
    EXPECT_EQ(1, FindOnNewThread(kStart, 2)) << "while the station runs";
    RecordRow row;
    EXPECT_EQ(1, FindRecord(QString::fromLatin1(kStart), 2, row));
    EXPECT_EQ(folder + "/second.dav", row.filePath.toStdString());

    station.Kill();
    EXPECT_GT(FileSize(db + "-wal"), 0) << "killed with the row in the log only";
    EXPECT_EQ(1, FindOnNewThread(kStart, 2)) << "after the kill, by a reader that opens it now";
    EXPECT_EQ(1, FindOnNewThread("2016-03-24 09:00:00", 1));
    // A separate program counts the rows, so the result does not rest on the simulator's own
    // reading.
    EXPECT_EQ("2\n", Shell("sqlite3 -readonly '" + db + "' 'select count(*) from Records;'"));
    // SQLite moves the log into the database file when the last connection closes. With this
    // reader still open, the station's close below would not be the last one.
    CloseRecordDatabase();

    // The next station start and end: every row in the database file itself.
    testkit::StationRecord third = first;
    third.startTime = QStringLiteral("2016-03-24 11:00:00");
    ASSERT_TRUE(testkit::AddStationRecord(QString::fromStdString(folder), third));
    const std::string alone = folder + "/alone";
    ASSERT_EQ(0, mkdir(alone.c_str(), 0700));
    // The database file is copied without its log, so the three rows counted next must be in the
    // file itself, among them the one the killed station had left in the log.
    Shell("cp '" + db + "' '" + alone + "/'");
    EXPECT_EQ("3\n", Shell("sqlite3 -readonly '" + alone + "/RecordInfo.sqlite' 'select count(*) from Records;'"));
    std::system(("rm -rf '" + folder + "'").c_str());
}
