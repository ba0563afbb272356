// One of the twenty device tiles: a checkable button that stands for the camera in its slot,
// shows its state, officer, battery and collection progress, owns the slot's collector and
// carries the slot's menu (priority, officer binding, stop and resume, settings, manual add).
#pragma once

#include "VkButtons.h"
#include "VkFileLoader.h"

#include <QList>
#include <QMutex>
#include <QPair>
#include <QPixmap>
#include <QPushButton>
#include <QRect>
#include <QString>

class QAction;
class VkDevUpgradeNotice;
class VkSessionMgr;
class VkSliderBar;

class VkDeviceItem : public QPushButton {
    Q_OBJECT
public:
    // Source kinds.
    enum { kFromNet = 0, kFromUsb = 1, kFromDisk = 2, kFree = 3 };

    VkDeviceItem(QWidget *parent, VkSessionMgr *store);
    ~VkDeviceItem() override;

    // GUI thread, on a free tile: attach a camera (collection is started separately).
    void SetNetDev(int devNo, const QString &serial, int loginId);
    void SetUsbDev(int devNo, const QString &serial);
    void SetUDiskDev(int devNo, const QString &serial, const QString &drive, const QString &productType,
                     const QString &version);
    // Looks up the officer; collects only for a camera bound to one.
    void StartCollect();
    void StopCollect();
    // The camera left: frees the tile (the collector is asked to stop, not waited for).
    void Reset();
    void SetSkinPath(const QString &dir);

    // Any thread: the watch and upgrade threads read these while the GUI thread attaches and
    // frees cameras.
    bool IsFree() const;
    int GetDevId() const;
    int GetLoginId() const;
    int GetDevFrom() const;
    QString GetDevSerial() const;
    QString GetDisk() const;
    QString GetProductType() const;
    QString GetDevVersion() const;
    bool IsCollecting() const;
    qint64 GetPendingSize() const;
    void SetUpgrading(bool upgrading);  // only while a camera is attached
    bool IsUpgrading() const;
    void SetBattery(int percent);  // the repaint is queued to the GUI thread
    int GetBattery() const;
    quint64 GetBatteryTime() const;  // device clock of the last level; 0 when none

    // GUI thread.
    QString GetPoliceId() const { return m_policeId; }
    QString GetPoliceName() const { return m_policeName; }
    QString GetDepartmentName() const { return m_departmentName; }
    bool IsPriorityTile() const;
    bool IsListing() const { return m_listing; }
    VkSliderBar *ProgressBar() const { return m_progress; }
    VkPushButton *BindButton() const { return m_bind; }
    VkDevUpgradeNotice *UpgradeNotice() const { return m_notice; }
    VkFileLoader *Collector() { return &m_loader; }
    // The pop-up menu's entries as the menu would offer them now, in order.
    QList<QAction *> MenuActions();

signals:
    void NotifyMsg(QString strMsg);
    void ItemClicked(VkDeviceItem *pThis);
    void PriorityPortChanged();
    void AddDevByManul(int nIndex);
    void OnDsjConfig(int nIndex);
    void OnUpgradeNotice(bool);

public slots:
    void OnClicked(bool bClicked);
    void OnBindPolice();
    void OnPriorityPort();
    void OnDsjConfig();
    void OnAddDevByManul();
    void OnSlotUpgradeNotice(bool ifUpgrading);
    void OnUnbindDev();
    void OnStop();

protected:
    bool event(QEvent *e) override;
    void customEvent(QEvent *e) override;
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void contextMenuEvent(QContextMenuEvent *e) override;
    void showEvent(QShowEvent *e) override;

private:
    struct PixmapSet {
        QPixmap offline, onlineNet, selectedNet, onlineUsb, selectedUsb, progressBg, progressFill;
    };

    void Attach(int devNo, const QString &serial, int loginId, int devFrom, const QString &drive,
                const QString &productType, const QString &version);
    const PixmapSet &CurrentSet() const;
    // The lines the tile's face shows, with their boxes: the column right of the picture, and
    // last, for a USB camera, the battery under it.
    QList<QPair<QRect, QString>> TextLines() const;
    void ApplyProgressPixmaps();
    bool MayBind();
    void LogBinding(const char *typeKey, const QString &policeId);
    void RetextActions();

    PixmapSet m_normal;
    // Guards the device fields below (to m_upgrading) against the watch and upgrade threads.
    mutable QMutex m_fieldLock;
    int m_devNo = 0;
    int m_loginId = 0;
    QString m_serial;
    QString m_productType;
    QString m_version;
    QString m_drive;
    int m_devFrom = kFree;
    int m_battery = 0;
    bool m_inUse = false;
    bool m_upgrading = false;
    quint64 m_batteryTime = 0;
    VkSliderBar *m_progress;
    VkFileLoader m_loader;
    VkSessionMgr *m_store;
    VkDevUpgradeNotice *m_notice;
    bool m_listing = false;
    VkPushButton *m_bind;  // glowing
    QString m_policeName;
    QString m_policeId;
    QString m_departmentName;
    QAction *m_actConfig;
    QAction *m_actPriority;
    QAction *m_actAddDev;
    QAction *m_actUnbind;
    QAction *m_actStop;
    QPixmap m_priorityIcon;
    PixmapSet m_priority;
};
