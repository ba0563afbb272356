// The platform address as the simulator reads it from settings the station itself wrote.
#include "ProcessObjects.h"
#include "QtLeaks.h"
#include "VkDataProtect.h"
#include "VkSessionMgr.h"
#include "VkSharedNames.h"
#include "VkTrace.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

namespace {

// The simulator's settings object is made before main, and with it Qt's cache of settings files,
// which Qt then destroys after its registry of value types: a cached user record of the station
// would lose its destructor at exit (leaking its texts). The registry is made first here, so it
// outlives the cache.
struct EarlyTypes {
    EarlyTypes() { qRegisterMetaType<VkSessionMgr::VkUserProperty>("VkSessionMgr::VkUserProperty"); }
};
__attribute__((init_priority(101))) const EarlyTypes g_earlyTypes;

class StationSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path() + "/config");
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.path() + "/config");
        VkSetProgramDir(dir.path());
        // The station keeps its officer file in the working folder.
        oldCwd = QDir::currentPath();
        QDir::setCurrent(dir.path());
    }

    void TearDown() override { QDir::setCurrent(oldCwd); }

    // What the simulator reads, through a settings object of its own.
    void Read(QString &address, int &port)
    {
        QSettings simulator{QLatin1String(VkShared::kSettingsOrg), QLatin1String(VkShared::kSettingsApp)};
        ASSERT_TRUE(ReadPlatformAddress(simulator, address, port));
    }

    QTemporaryDir dir;
    QString oldCwd;
};

} // namespace

TEST_F(StationSettings, AddressCutAtTheColonAndPortAsNumber)
{
    {
        VkSessionMgr station;
        station.SetSvrAddress("192.168.1.10:9000", "8080");
    }
    QString address;
    int port = -1;
    Read(address, port);
    EXPECT_EQ("192.168.1.10", address);
    EXPECT_EQ(8080, port);
}

TEST_F(StationSettings, MissingOrOddValues)
{
    QString address = "x";
    int port = -1;
    Read(address, port);
    EXPECT_EQ("", address) << "no settings at all";
    EXPECT_EQ(0, port);

    {
        VkSessionMgr station;
        station.SetSvrAddress("10.0.0.5", "port");
    }
    Read(address, port);
    EXPECT_EQ("10.0.0.5", address);
    EXPECT_EQ(0, port) << "not a number";
}

TEST_F(StationSettings, ChangesWhileRunningAreSeen)
{
    QSettings simulator{QLatin1String(VkShared::kSettingsOrg), QLatin1String(VkShared::kSettingsApp)};
    QString address;
    int port = 0;
    ReadPlatformAddress(simulator, address, port);
    EXPECT_EQ("", address);
    {
        VkSessionMgr station;
        station.SetSvrAddress("10.2.3.4", "9100");
    }
    ReadPlatformAddress(simulator, address, port);
    EXPECT_EQ("10.2.3.4", address);
    EXPECT_EQ(9100, port);
    EXPECT_TRUE(simulator.allKeys().contains("RecordSavePath/2/SvrIp")) << "index 1 is stored 1-based";
}

TEST_F(StationSettings, DeviceAccountWithItsPasswordProtectedOrTypedInTheClear)
{
    QSettings station{QLatin1String(VkShared::kSettingsOrg), QLatin1String(VkShared::kSettingsApp)};
    QSettings simulator{QLatin1String(VkShared::kSettingsOrg), QLatin1String(VkShared::kSettingsApp)};
    QString user = "x", password = "x";
    ReadDeviceAccount(simulator, user, password);
    EXPECT_EQ("", user) << "none configured";
    EXPECT_EQ("", password);

    station.setValue(kDeviceUserKey, "operator1");
    station.setValue(kDevicePasswordKey, VkProtect("pass-word-1"));
    station.sync();
    EXPECT_FALSE(station.value(kDevicePasswordKey).toString().contains("pass-word-1")) << "not kept in the clear";
    ReadDeviceAccount(simulator, user, password);
    EXPECT_EQ("operator1", user);
    EXPECT_EQ("pass-word-1", password);

    station.setValue(kDevicePasswordKey, "typed-by-hand");
    station.sync();
    ReadDeviceAccount(simulator, user, password);
    EXPECT_EQ("typed-by-hand", password);
}

// Under the leak checker: what Qt keeps until the process ends, by the functions that own it.
extern "C" const char *__lsan_default_suppressions()
{
    return kQtLeakSuppressions;
}

extern "C" const char *__lsan_default_options()
{
    return kQtLeakOptions;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
