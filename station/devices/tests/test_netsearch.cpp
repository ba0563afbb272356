// The network search thread against the SDK's fake cameras: which answers become candidates,
// the device numbers it gives, and the sweep that lets a camera that left the panel be found
// again.
#include "FindDevFromNet.h"
#include "PanelTestEnv.h"
#include "XDealDevEvent.h"

#include "netsdk/NetSdk.h"

namespace {

// The search window has to pass in real time too: the fake answers from its own thread.
class SearchClock : public VirtualClock {
public:
    void SleepMs(int ms) override
    {
        VirtualClock::SleepMs(ms);
        QThread::usleep(300);
    }
};

class Arrivals : public QObject {
public:
    QStringList Take()
    {
        QCoreApplication::processEvents();
        QStringList out;
        out.swap(lines);
        return out;
    }
    QStringList lines;
    QList<int32_t> logins;

protected:
    void customEvent(QEvent *e) override
    {
        if (e->type() != XDealDevEvent::kType)
            return;
        const auto *ev = static_cast<XDealDevEvent *>(e);
        lines << QStringLiteral("%1 %2:%3 %4").arg(ev->devNo).arg(ev->ip).arg(ev->port).arg(ev->serial);
        logins << ev->loginId;
    }
};

class NetSearch : public PanelFixture {
protected:
    void Camera(const char *address, int port, const char *serial, const char *type, const char *extra = "")
    {
        const QByteArray json = QStringLiteral(R"({"address": "%1", "port": %2, "serial": "%3", "type": "%4", )"
                                               R"("searchable": true %5})")
                                    .arg(address)
                                    .arg(port)
                                    .arg(serial, type, extra)
                                    .toUtf8();
        ASSERT_EQ(0, NetSdkFake_Configure(json.constData())) << NetSdkFake_ConfigError();
    }
    bool WaitFor(int n)
    {
        return WaitUntil([&] {
            QCoreApplication::processEvents();
            return arrivals.lines.size() >= n;
        }, 20000);
    }

    Arrivals arrivals;
};

} // namespace

TEST_F(NetSearch, FindsLogsInAndNumbersCamerasAndFindsThemAgainAfterTheyLeft)
{
    auto search = std::make_shared<SearchClock>();
    SetDevClock(search);
    NetSdkFake_SetSleeper([](unsigned) {});
    Camera("10.0.0.21", 37777, "S1", "RQV520");
    Camera("10.0.0.21", 37778, "S2", "RQV");  // same address, other port: another camera
    Camera("10.0.0.23", 37777, "S3", "RQV5200");
    Camera("10.0.0.24", 37777, "S4", "rqv520");
    Camera("1.2.34", 37777, "S5", "RQV");  // an address of 6 characters
    Camera("10.0.0.26", 37777, "S6", "RQV520", R"(, "password": "not the station's")");

    FindDevFromNet finder(&arrivals);
    finder.StartSearch();
    ASSERT_TRUE(WaitFor(2));
    EXPECT_EQ((QStringList{"200 10.0.0.21:37777 S1", "201 10.0.0.21:37778 S2"}), arrivals.Take());
    for (int32_t login : arrivals.logins)
        EXPECT_EQ(1, NetSdkFake_LoginValid(login));

    // 201 goes on a tile and stays known; 200 never does and its camera goes away.
    ASSERT_TRUE(panel->AddNetDev(201, "S2", arrivals.logins.at(1)));
    NetSdkFake_SetOnline("10.0.0.21", 37777, 0);
    const quint64 left = search->now;
    ASSERT_TRUE(WaitUntil([&] { return search->now > left + 2 * FindDevFromNet::kKeepMs; }, 20000));
    Camera("10.0.0.27", 37777, "S7", "RQV520");
    ASSERT_TRUE(WaitFor(1));
    EXPECT_EQ(QStringList{"200 10.0.0.27:37777 S7"}, arrivals.Take()) << "the lowest free number again";

    // A camera that left the panel is reported again once its entry aged.
    NetSdkFake_SetOnline("10.0.0.21", 37777, 1);
    ASSERT_TRUE(WaitFor(1));
    EXPECT_EQ(QStringList{"202 10.0.0.21:37777 S1"}, arrivals.Take());
    finder.StopSearch();
    EXPECT_TRUE(arrivals.Take().isEmpty()) << "S2 stays on its tile and is not reported twice";
    NetSdkFake_SetSleeper(nullptr);
}

TEST_F(NetSearch, StopEndsTheCycleAtOnce)
{
    auto search = std::make_shared<SearchClock>();
    SetDevClock(search);
    FindDevFromNet finder(&arrivals);
    finder.StartSearch();
    QThread::msleep(20);
    finder.StopSearch();
    EXPECT_TRUE(finder.isFinished());
    EXPECT_LT(search->now - 10000000, quint64(3000)) << "within the first cycle";
}
