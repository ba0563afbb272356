// The device panel: the tiles of the connected cameras and the message area.
#pragma once

#include <QMap>
#include <QMutex>
#include <QPixmap>
#include <QSemaphore>
#include <QString>
#include <QThread>
#include <QWidget>

class QTextEdit;
class VkCheckStorageStatus;
class VkSessionMgr;

// One device tile. Tiles live as long as the panel; a tile is free or holds one camera.
class VkDeviceItem : public QWidget {
    Q_OBJECT
public:
    // Source kinds.
    enum { kFromNet = 0, kFromUsb = 1, kFromDisk = 2, kFree = 3 };

    explicit VkDeviceItem(QWidget *parent);
    void Attach(int devNo, const QString &serial, int loginId, int devFrom);
    void Reset();
    void SetSkinPath(const QString &skin);

    // Any thread: the watch thread reads the device fields and stores battery levels while
    // the GUI thread attaches and frees cameras.
    bool IsFree() const;
    int GetDevId() const;
    int GetLoginId() const;
    int GetDevFrom() const;
    QString GetSerial() const;
    int GetBattery() const;
    quint64 GetBatteryTime() const;  // device clock of the last level; 0 when none
    void SetBattery(int percent);     // the repaint is queued to the GUI thread

protected:
    void paintEvent(QPaintEvent *) override;

private:
    mutable QMutex m_fieldLock;
    int m_devNo = 0;
    QString m_serial;
    int m_loginId = 0;
    int m_devFrom = kFree;
    int m_battery = 0;
    quint64 m_batteryTime = 0;
    QPixmap m_bg;
};

class VkDevicePanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTileCount = 20;

    VkDevicePanel(QWidget *parent, VkSessionMgr *session);
    ~VkDevicePanel() override;

    void SetSkinPath(const QString &skin);
    void AddUsbDev(int devNo, const QString &serial);
    void AddNetDev(int devNo, const QString &serial, int loginId);
    void AddAdbDev(int devNo, const QString &serial, int loginId);
    bool AddUDiskDev(int number, const QString &id, const QString &drive, const QString &third,
                     const QString &second);
    void RemoveDev(int devNo);
    int FindDevIdByLoginId(int loginId);
    bool HasCollectingDev();  // also true while operation-log rows are queued
    void ShowMsg(const QString &text, bool withTime);
    VkCheckStorageStatus *Watch() const { return m_watch; }

public slots:
    void UpdateStorageStatus();
    void DealMsg(QString msg);
    void OnAlarm(int kind);
    void OnCancelAlarm();

signals:
    void DevChanged(VkDeviceItem *item);
    void DevRemoved(QString serial);
    void AlarmStarted();
    void AlarmStoped();

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    bool addTile(int devNo, const QString &serial, int loginId, int devFrom);
    void layoutTiles();
    QRect tileRect(int index) const;

    VkSessionMgr *m_session;
    QString m_skin;
    QPixmap m_bg;
    QPixmap m_tileBg;
    QTextEdit *m_msgArea;
    QSemaphore m_watchSemaphore{0};
    VkCheckStorageStatus *m_watch = nullptr;
};

// The device map: slot -> tile, for every thread (a copy). Tiles are never deleted while the
// panel lives.
QMap<int, VkDeviceItem *> GetDevMap();

// Manual-add thread of the add-device dialog.
class VkAddDevThread : public QThread {
    Q_OBJECT
public:
    VkAddDevThread() = default;

protected:
    void run() override {}
};

// Process-wide objects of the device panel, built before main.
extern QMap<int, QString> g_DevicePanelDevMap;
extern VkAddDevThread g_AddDevThread;
extern QMutex g_StorageWatchMutex;
extern QString g_StorageWatchText;
extern QString g_AddDevDlgText1;
extern QString g_AddDevDlgText2;
