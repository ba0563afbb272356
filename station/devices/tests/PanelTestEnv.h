// A device panel with its twenty tiles in a temporary world: a settings store with a save
// folder, a sysfs tree for the dock's USB ports, the network SDK's fake cameras, scripted
// collection passes that hold until stopped, and the watch thread in virtual time.
#pragma once

#include "DevTestEnv.h"
#include "FakeSysfs.h"
#include "LoaderProbe.h"
#include "VkCheckStorageStatus.h"
#include "VkDevLibs.h"
#include "VkDeviceItem.h"
#include "VkDevicePanel.h"
#include "VkLabel.h"
#include "VkSessionMgr.h"
#include "VkToneSink.h"
#include "VkUsbPort.h"

#include "netsdk/NetSdkFake.h"

#include <QApplication>
#include <QLabel>
#include <QMap>
#include <QRegularExpression>
#include <QTimer>

#include <memory>
#include <vector>

// Every text names its key ("<T_getin>"), in both languages; overrides replace single texts,
// extra keys join the list.
inline void WriteNamedTexts(TempWorld &world, const QMap<QString, QString> &overrides = {},
                            const QStringList &extraKeys = {})
{
    static const char *const keys[] = {
        "T_dev", "T_getin", "T_getinsuccess", "T_getout", "T_getusbporterr", "Msg_unknownerr", "T_morethanOnce",
        "Msg_abovemaxdev", "Msg_catalognotset", "Msg_regetdevafterset", "T_devgetin", "T_connecteddev", "T_curdev",
        "T_storageTotal", "T_storageFree", "T_patformoff", "T_patformon", "T_CloudOff", "T_CloudOn", "T_Alarm",
        "Msg_AlarmStorageLost", "Msg_AlarmStorageFound", "Msg_cantdelfile", "T_collectfailed",
        "T_collectfilefailed", "Msg_devupgrading", "T_devunConnected", "T_DevID", "T_policeman", "T_num",
        "T_department", "T_electricity", "T_calculating", "T_filecount", "T_bindpoliceman", "T_unbindpoliceman",
        "T_DSJConfig", "T_collectprior", "T_AddDev", "T_StopCollect", "T_ResumeCollect", "T_notice",
        "Msg_nopermission", "T_conndeverr", "T_devcollect", "T_startcollect", "T_collectover", "Btn_ok",
        "Btn_cancel", "Btn_bind"};
    QStringList all = extraKeys;
    for (const char *k : keys)
        all << QLatin1String(k);
    QByteArray body;
    for (const QString &k : all) {
        const QString text = overrides.value(k, QStringLiteral("<%1>").arg(k)).toHtmlEscaped();
        body += QStringLiteral("<%1 value=\"%2\"/>\n").arg(k, text).toUtf8();
    }
    world.write("vaskorlang.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Language><Chinese>\n" + body +
                                      "</Chinese><English>\n" + body + "</English></Language>\n");
    CloseLanguageFile();
}

inline std::vector<int> g_usbLogouts;
inline const VkUsbCalls kPanelUsb{nullptr, nullptr, nullptr, nullptr, [](int, int &) { return 1; },
                                  [](int devNo) {
                                      g_usbLogouts.push_back(devNo);
                                      return 0;
                                  }};

// Answers the next modal dialog of type D (once it is up) with the given action.
template <class D>
void AnswerModal(std::function<void(D *)> answer)
{
    auto *timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, answer] {
        if (auto *d = qobject_cast<D *>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            answer(d);
        }
    });
    timer->start(5);
}

class PanelFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        qRegisterMetaType<VkDeviceItem *>();
        WriteNamedTexts(world);
        SetUsbPortPaths(tree.root(), world.file("mountinfo"));
        world.write("mountinfo", "");
        SetDevClock(clock);
        g_usbLogouts.clear();
        SetUsbCalls(&kPanelUsb);
        NetSdkFake_Reset();
        CLIENT_Init(nullptr, 0);
        ResetHeldPasses();
        VkFileLoaderProbe::Script(HeldPass);
        store = std::make_unique<VkSessionMgr>();
        store->SetSavePath(world.file("save"));
        panel = std::make_unique<VkDevicePanel>(nullptr, store.get());
        panel->Watch()->SetToneSink(std::make_shared<VkNullToneSink>());
        panel->SetSkinPath(world.path() + "/");
        panel->resize(1140, 786);
        panel->show();  // a hidden widget gets its resize only when shown
        QObject::connect(panel.get(), &VkDevicePanel::DevChanged, [this](VkDeviceItem *t) {
            events << "DevChanged " + (t ? t->GetDevSerial() : QStringLiteral("null"));
        });
        QObject::connect(panel.get(), &VkDevicePanel::DevRemoved, [this](QString s) { events << "DevRemoved " + s; });
        QObject::connect(panel.get(), &VkDevicePanel::AlarmStarted, [this] { events << "AlarmStarted"; });
        QObject::connect(panel.get(), &VkDevicePanel::AlarmStoped, [this] { events << "AlarmStoped"; });
        Shown();
        TakePendingLog();
    }
    void TearDown() override
    {
        panel.reset();
        SetDevClock(nullptr);
        VkFileLoaderProbe::Script(nullptr);
        SetUsbCalls(nullptr);
        SetUsbPortPaths(QString(), QString());
        store.reset();
        CLIENT_Cleanup();
        NetSdkFake_Reset();
        TakePendingLog();
    }

    // Message lines added since the last call; a time line reads "@".
    QStringList Shown()
    {
        static const QRegularExpression time(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}$"));
        const QStringList lines = panel->MessageArea()->GetLines();
        QStringList out;
        for (int i = m_seen; i < lines.size(); ++i)
            out << (time.match(lines.at(i)).hasMatch() ? QStringLiteral("@") : lines.at(i));
        m_seen = lines.size();
        return out;
    }
    QStringList TakeEvents()
    {
        QStringList out;
        out.swap(events);
        return out;
    }
    VkDeviceItem *Tile(int slot) const { return GetDevMap().value(slot); }
    // A camera of the dock on the USB port of a slot.
    void Plug(int slot, const QString &serial) { tree.AddDevice(DockPortPath(slot), serial); }
    // A login of a network camera of the SDK's fakes.
    int32_t Login(const QString &address, const QString &serial)
    {
        const QByteArray json = QStringLiteral(R"({"address": "%1", "serial": "%2"})").arg(address, serial).toUtf8();
        EXPECT_EQ(0, NetSdkFake_Configure(json.constData()));
        NetSdkDeviceInfo info{};
        int error = 0;
        const int32_t h = CLIENT_Login(address.toUtf8().constData(), 37777, "u", "p", &info, &error);
        EXPECT_GT(h, 0);
        return h;
    }
    // Runs one pass of the watch thread: queued logins are logged out.
    bool LoggedOut(int32_t login)
    {
        return clock->Step() && !NetSdkFake_LoginValid(login);
    }
    void Bind(const QString &serial, const QString &policeId = "P1")
    {
        PoliceInfo p;
        p.policeId = policeId;
        p.policeName = "Officer " + policeId;
        p.departmentName = "Unit " + policeId;
        p.devSerials = QStringList{serial};
        store->AddPolice(p);
    }

    TempWorld world;
    FakeTree tree{world.file("sys")};
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::unique_ptr<VkSessionMgr> store;
    std::unique_ptr<VkDevicePanel> panel;
    QStringList events;

private:
    int m_seen = 0;
};
