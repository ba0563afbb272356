// The device panel: twenty device tiles in fixed slots, the arrival and removal of cameras
// from every source, the message area, the storage line and the alarms.
#pragma once

#include <QMap>
#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QWidget>

class QLabel;
class VkCheckStorageStatus;
class VkDeviceItem;
class VkDsjConfig;
class VkLabel;
class VkSessionMgr;
class VkSliderBar;
struct UsbPortLocation;

class VkDevicePanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTileCount = 20;
    static constexpr int kStorageTimerMs = 120000;

    VkDevicePanel(QWidget *parent, VkSessionMgr *store);
    ~VkDevicePanel() override;

    // Creates the twenty tiles on the first call (start-up), then re-skins them.
    void SetSkinPath(const QString &dir);

    // Arrivals, GUI thread. True when the camera got a tile; the USB-port variants also
    // return true when the port was found but leads to no free slot (a drive is then not
    // offered again).
    bool AddUsbDev(int devNo, const QString &serial);
    bool AddAdbDev(int devNo, const QString &serial, int loginId);
    bool AddNetDev(int devNo, const QString &serial, int loginId);
    bool AddManualDev(int devNo, const QString &serial, int loginId, int slot);
    bool AddUDiskDev(int devNo, const QString &serial, const QString &drive, const QString &productType,
                     const QString &version);
    // A number no tile holds changes nothing.
    void RemoveDev(int devNo);
    // The device number of the tile holding the login, else -1 (and the login is given back).
    int FindDevIdByLoginId(int loginId);
    // Any thread: a collection runs somewhere, or operation-log rows wait to be written.
    static bool HasCollectingDev();
    void ShowMsg(const QString &text, bool withTime);
    void LayoutItems();
    // The user logs out: the camera settings dialog and the manual-add dialog forget what they
    // were given for this user.
    void EndSession();
    // Cameras that arrived while no save folder was set, waiting for one (GUI thread).
    int WaitingCount() const { return m_waiting.size(); }

    // Slot of a USB port: 0..19, -1 for an unknown port of a known controller, -2 for any
    // other controller.
    static int SlotFromUsbLocation(const UsbPortLocation &location);
    // Capability of the camera settings dialog from model and version; current when the
    // model says nothing.
    static int DsjCapability(const QString &productType, const QString &version, int current);

    VkCheckStorageStatus *Watch() const { return m_watch; }
    VkDeviceItem *CurrentDevice() const { return m_current; }
    VkLabel *MessageArea() const { return m_msgArea; }
    QLabel *CountLine() const { return m_countLine; }
    QLabel *StorageLine() const { return m_storageLine; }
    VkSliderBar *ScrollBar() const { return m_scrollBar; }
    VkDsjConfig *DsjConfig() const { return m_dsjConfig; }
    int ScrollOffset() const { return m_scrollOffset; }
    int GridHeight() const { return m_gridHeight; }

signals:
    void DevChanged(VkDeviceItem *pCurentDevInfo);
    void DevRemoved(QString strDevID);
    void AlarmStarted();
    void AlarmStoped();

public slots:
    void OnPriorityPortChanged();
    void UpdateStorageStatus();
    // The two lines under the panel, made again in the language now chosen.
    void OnChangeLanguage();
    void OnAlarm(int nType);
    void OnCancelAlarm();
    void CurrentDevChanged(VkDeviceItem *pCurentDevItem);
    void DealMsg(QString strMsg);
    void OnAddDevByManul(int id, QString strIP, int nPort, QString strSeriel, int lLoginId, QString strMsg,
                         int nIndex);
    void AddDevByManul(int nIndex);
    void OnDsjConfig(int nIndex);

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *e) override;
    void timerEvent(QTimerEvent *e) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void wheelEvent(QWheelEvent *e) override;
    void showEvent(QShowEvent *) override;

private:
    struct Arrival {
        enum Kind { Usb, Adb, Net, Manual, Disk };
        Arrival(Kind k, int number, const QString &text, int login = 0)
            : kind(k), devNo(number), serial(text), loginId(login)
        {
        }

        Kind kind;
        int devNo;
        QString serial;
        int loginId;
        int slot = -1;
        QString drive, productType, version;

        bool byPort() const { return kind == Usb || kind == Adb || kind == Disk; }
    };
    bool Arrive(const Arrival &a);
    void DropLogin(const Arrival &a);
    void RefreshCountLine();
    void ForgetWaiting(int devNo, const Arrival *again);
    void TakeWaitingCameras();

    VkSliderBar *m_scrollBar;
    int m_scrollOffset = 0;
    int m_gridHeight = 0;
    QLabel *m_countLine;
    QLabel *m_storageLine;
    VkLabel *m_msgArea;
    VkDeviceItem *m_current = nullptr;
    VkSessionMgr *m_store;
    VkCheckStorageStatus *m_watch;
    QSemaphore m_watchSemaphore{0};
    VkDsjConfig *m_dsjConfig;
    int m_storageTimer = 0;
    // Cameras refused for want of a save folder that no library offers again, with the login
    // they arrived with, in the order they came: taken as new arrivals once a folder is saved.
    QList<Arrival> m_waiting;
};

// The device map: slot (0..19) -> tile, filled once by the panel's first SetSkinPath. Any
// thread; walks go in slot order.
QMap<int, VkDeviceItem *> GetDevMap();
// The tile's slot; 0 for a tile not in the map.
int GetDevIndex(VkDeviceItem *tile);
bool HasDevId(int devNo);
// Whether the tile in the slot collects; false for a null asker, a slot out of range and the
// asker's own slot (a collector waiting for the priority slot never waits for itself).
bool IsDevCollecting(int slot, VkDeviceItem *asking);
// What the tiles holding cameras still have to collect, in bytes.
quint64 GetPendingCollectSize();
bool IsAddDevThreadRunning();
// The alarm bits: 1 platform offline, 2 cloud store offline, 4 storage warning, 8 storage
// lost. Written on the GUI thread, read by any thread.
int GetAlarmFlags();

// Process-wide objects of the device panel, built before main.
extern QMutex g_StorageWatchMutex;
extern QString g_StorageWatchText;
