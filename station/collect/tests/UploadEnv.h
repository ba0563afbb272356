// Peers of the upload tests on loopback: the fake management platform with the station
// account, the cloud store (fake catalog, stateful metadata server, fake data nodes) with a
// reader that fetches stored objects through the cloud client, a replaceable PC clock, and a
// recorder of the upload thread's signals.
#pragma once

#include "CollectEnv.h"
#include "VkPcClock.h"
#include "VkPlatformText.h"
#include "VkUploadFileThread.h"

#include "FakeCatalog.h"
#include "FakeCloudProcess.h"
#include "FakeDnProcess.h"
#include "Kelm/Kelm.h"

#include <QDateTime>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Every text the collectors and the upload side use names its key.
inline void WriteUploadTexts(TempWorld &world)
{
    QStringList keys = kCollectTextKeys;
    keys << "T_uploadstation" << "T_uploadcloud" << "T_patformon" << "T_patformoff" << "T_CloudOn" << "T_CloudOff"
         << "T_fileuploadfailed" << "T_fileuploadtostation" << "T_fileuploadtoCloud" << "T_uploadstructinfofailed"
         << "T_setsystime" << "T_timeto";
    WriteKeyTexts(world, keys);
    CloseLanguageFile();
}

// The fake platform, told to go down and to end its sessions.
class UploadPlatform : public FakeStationPlatform {
public:
    void Set(const char *json) { fake.set(web::json::value::parse(json)); }
    void Down(bool down) { Set(down ? R"({"down":true})" : R"({"down":false})"); }
};

// The cloud store on loopback with the station's account "station" / "secret".
class FakeCloudStore {
public:
    FakeCloudStore()
    {
        nodes = std::make_unique<FakeDnProcess>(6);
        std::string ports;
        for (size_t i = 0; i < nodes->nodes(); ++i)
            ports += (i ? "," : "") + std::to_string(nodes->port(i));
        mds = std::make_unique<FakeCloudProcess>(42, "token-of-station",
                                                 std::vector<std::string>{"--dn-ports", ports, "--piece", "4096",
                                                                          "--strips", "4"});
        catalog.command("user station secret");
        catalog.command("mds " + std::to_string(mds->port()));
    }
    bool Running() const { return catalog.running() && mds->port() != 0 && nodes->nodes() == 6; }
    int Port() const { return catalog.port(); }

    // A stored object's bytes through the cloud client; "<missing>" when it cannot be read.
    QByteArray Read(const QString &storedName)
    {
        using namespace Orvex::Kelm;
        CKelmFileSystem fs;
        const Config config = {"127.0.0.1", Port(), "station", "secret"};
        if (!fs.initialize(config))
            return "<no store>";
        CFile file = fs.open(storedName.toUtf8().constData(), FileModeRead);
        if (!file.isValid())
            return "<missing>";
        QByteArray back;
        char buffer[4096];
        for (;;) {
            const int n = file.read(buffer, sizeof buffer);
            if (n == -2)
                break;
            if (n < 0)
                return "<read error>";
            back.append(buffer, n);
        }
        file.close();
        fs.close();
        return back;
    }

    CloudCatalogKit::FakeCatalog catalog;
    std::unique_ptr<FakeDnProcess> nodes;
    std::unique_ptr<FakeCloudProcess> mds;
};

// The PC's local time as the test sets it, and the times the PC clock was set to.
class TestPcClock : public VkPcClock {
public:
    QDateTime LocalNow() override
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_now;
    }
    bool SetLocal(const QDateTime &local) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_set.push_back(local);
        return local.isValid();
    }
    void SetNow(const QDateTime &now)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_now = now;
    }
    std::vector<QDateTime> Sets()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_set;
    }

private:
    std::mutex m_lock;
    QDateTime m_now = QDateTime(QDate(2024, 5, 1), QTime(10, 0, 0));
    std::vector<QDateTime> m_set;
};

// The alarms and panel messages the upload thread sent, in order.
class SignalLog {
public:
    void Attach(VkUploadFileThread &thread)
    {
        QObject::connect(&thread, &VkUploadFileThread::TrigAlarm, [this](int kind) { Add(QString::number(kind)); });
        QObject::connect(&thread, &VkUploadFileThread::NotifyMsg, [this](const QString &m) { Add(m); });
    }
    void Add(const QString &s)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_seen << s;
    }
    QStringList Seen()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_seen;
    }
    bool Has(const QString &s) { return Seen().contains(s); }

private:
    std::mutex m_lock;
    QStringList m_seen;
};

// Virtual time that runs faster than the collectors' clock: the upload thread's 9-s pauses
// and the keep-alive's 9-s period pass in a fraction of a real second.
class QuickClock : public FastClock {
public:
    void SleepMs(int ms) override
    {
        now += quint64(ms);
        slept += quint64(ms);
        QThread::usleep(ms > 0 ? 200 : 0);
    }
};
