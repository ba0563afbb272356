// The device panel with cameras of every kind in different states: USB cameras and a drive
// on a made-up dock (a sysfs tree and mount table in a temporary folder), network cameras,
// a bound and an unbound camera, the priority slot, progress, battery, an upgrade banner and
// an alarm, with the program folder's language file and Skin/. --shot FILE saves a
// picture of the panel and exits; --selftest renders it once and checks what it drew.
#include "FakeSysfs.h"
#include "VkCheckStorageStatus.h"
#include "VkDevUpgradeNotice.h"
#include "VkDeviceItem.h"
#include "VkDevicePanel.h"
#include "VkFileLoader.h"
#include "VkLabel.h"
#include "VkSessionMgr.h"
#include "VkToneSink.h"
#include "VkTrace.h"
#include "VkUsbPort.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include "QtLeaks.h"

extern "C" const char *__lsan_default_suppressions()
{
    return kQtLeakSuppressions;
}

extern "C" const char *__lsan_default_options()
{
    return kQtLeakOptions;
}

namespace {

void bindOfficer(VkSessionMgr &store, const char *id, const char *name, const char *unit, const QString &serial)
{
    PoliceInfo p;
    p.policeId = QString::fromUtf8(id);
    p.policeName = QString::fromUtf8(name);
    p.departmentName = QString::fromUtf8(unit);
    p.devSerials = QStringList{serial};
    store.AddPolice(p);
}

// What the collector of a tile would report: a pass with its bar at a percentage.
void showProgress(VkDeviceItem *tile, int percent)
{
    QCoreApplication::postEvent(tile, new VKLoaderEvent(0, 100, 0, true, VKLoaderEvent::kBegin));
    QCoreApplication::postEvent(tile, new VKLoaderEvent(0, 0, percent, false, VKLoaderEvent::kProgress));
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bool selftest = args.contains("--selftest");
    const int shotAt = args.indexOf("--shot");
    const QString shot = shotAt > 0 && shotAt + 1 < args.size() ? args.at(shotAt + 1) : QString();

    // Settings, databases, traces and the officer file of this run stay in a temporary folder
    // standing in for the program folder, which sees the real one's skin and language file.
    const QString programDir = QCoreApplication::applicationDirPath();
    QTemporaryDir tmp;
    QFile::link(programDir + "/Skin", tmp.path() + "/Skin");
    QFile::link(programDir + "/vaskorlang.xml", tmp.path() + "/vaskorlang.xml");
    QDir::setCurrent(tmp.path());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, tmp.path() + "/config");
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, tmp.path() + "/config");
    VkSetProgramDir(tmp.path());

    FakeTree dock(tmp.path() + "/sys");
    dock.AddDevice(DockPortPath(6), "DSJ4A0001");
    dock.AddDevice(DockPortPath(1), "DSJ5B0002");
    dock.AddDisk(dock.AddDevice(DockPortPath(9), "DSJ3C0003"), "sdb", "8:16", "8:17");
    FakeTree::put(tmp.path() + "/mountinfo", "41 28 8:17 / /media/DSJ-W3 rw - vfat /dev/sdb1 rw\n");
    SetUsbPortPaths(dock.root(), tmp.path() + "/mountinfo");

    VkSessionMgr store;
    store.SetLanguage(1);
    store.SetSavePath(tmp.path() + "/save");
    store.SetPriorityPort(10);
    bindOfficer(store, "010203", "Chen Wei", "Traffic", "DSJ4A0001");
    bindOfficer(store, "020304", "Li Na", "Patrol 2", "DSJ3C0003");
    bindOfficer(store, "030405", "Zhao Lei", "Patrol 1", "RQV5200000641");
    bindOfficer(store, "040506", "Sun Yu", "Criminal", "RQV5300000777");

    VkDevicePanel panel(nullptr, &store);
    panel.Watch()->SetToneSink(std::make_shared<VkNullToneSink>());  // the alarm stays silent here
    panel.setWindowTitle("Device panel");
    panel.SetSkinPath(VkSkinDir());
    panel.resize(1600, 880);
    panel.AddUsbDev(1000001, "DSJ4A0001");
    panel.AddUsbDev(1000002, "DSJ5B0002");
    panel.AddUDiskDev(100, "DSJ3C0003", "/media/DSJ-W3", "DSJ-W3", "V1.002.0003");
    panel.AddNetDev(200, "RQV5200000641", 11);
    panel.AddManualDev(400, "RQV5300000777", 12, 14);
    panel.AddUsbDev(1000003, "LOST01");  // a camera whose port nobody knows
    const QMap<int, VkDeviceItem *> tiles = GetDevMap();
    tiles.value(6)->SetBattery(76);
    tiles.value(1)->SetBattery(35);
    showProgress(tiles.value(6), 70);
    showProgress(tiles.value(0), 45);
    showProgress(tiles.value(9), 20);
    emit tiles.value(14)->OnUpgradeNotice(true);
    panel.OnAlarm(1);
    panel.show();

    int rc = 0;
    QTimer::singleShot(selftest ? 300 : 800, [&] {
        const QImage img = panel.grab().toImage();
        if (!shot.isEmpty() && !img.save(shot)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(shot));
            rc = 1;
        }
        if (selftest) {
            // Attached tiles differ from free ones; the messages arrived.
            const QPoint probe(30, 30);
            const QRgb freeFace = tiles.value(2)->grab().toImage().pixel(probe);
            for (int slot : {0, 1, 6, 9, 14}) {
                if (tiles.value(slot)->IsFree() || tiles.value(slot)->grab().toImage().pixel(probe) == freeFace) {
                    std::fprintf(stderr, "tile %d not drawn as attached\n", slot);
                    rc = 1;
                }
            }
            if (panel.MessageArea()->GetLines().size() < 10 || img.isNull()) {
                std::fprintf(stderr, "panel not drawn\n");
                rc = 1;
            }
        }
        if (selftest || !shot.isEmpty())
            app.quit();
    });
    app.exec();
    return rc;
}
