// The device panel: the tiles of the connected cameras and the message area.
#pragma once

#include <QMap>
#include <QMutex>
#include <QPixmap>
#include <QString>
#include <QThread>
#include <QWidget>

class QTextEdit;
class VkSessionMgr;

// One device tile.
class VkDeviceItem : public QWidget {
    Q_OBJECT
public:
    VkDeviceItem(QWidget *parent, int devNo, const QString &serial, int loginId);
    int DevNo() const { return m_devNo; }
    int LoginId() const { return m_loginId; }
    QString Serial() const { return m_serial; }
    void SetSkinPath(const QString &skin);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    int m_devNo;
    QString m_serial;
    int m_loginId;
    QPixmap m_bg;
};

class VkDevicePanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTileCount = 20;

    VkDevicePanel(QWidget *parent, VkSessionMgr *session);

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
    void addTile(int devNo, const QString &serial, int loginId);
    void layoutTiles();
    QRect tileRect(int index) const;

    VkSessionMgr *m_session;
    QString m_skin;
    QPixmap m_bg;
    QPixmap m_tileBg;
    QMap<int, VkDeviceItem *> m_tiles;
    QTextEdit *m_msgArea;
};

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

// Restarts the PC's USB hub after a cold start (the hub of the camera dock).
void RestartUsbHub();
