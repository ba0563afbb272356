// The file page (collected recordings), its thumbnail tile and the player's volume pop-up.
#pragma once

#include <QPixmap>
#include <QSemaphore>
#include <QThreadPool>
#include <QWidget>

class VkSessionMgr;
class VkDeviceItem;

class VkFileMgrPage : public QWidget {
    Q_OBJECT
public:
    VkFileMgrPage(QWidget *parent, VkSessionMgr *session);
    void SetSkinPath(const QString &skin);
    bool IsDeleting() const;
    bool IsEditing() const;

public slots:
    void DealDevChangeMsg(VkDeviceItem *item);
    void OnChangeLanguage();

protected:
    void paintEvent(QPaintEvent *) override;

private:
    VkSessionMgr *m_session;
    QPixmap m_bg;
    bool m_deleting = false;
    bool m_editing = false;
};

class VkThumbnailPanelItem : public QWidget {
    Q_OBJECT
public:
    explicit VkThumbnailPanelItem(QWidget *parent);
    // The tile less its 20-pixel caption strip.
    QRect rect() const;

protected:
    void paintEvent(QPaintEvent *) override;
    void leaveEvent(QEvent *) override;

private:
    bool m_hover = false;
};

class VkVolumeCtrlPanel : public QWidget {
    Q_OBJECT
public:
    explicit VkVolumeCtrlPanel(QWidget *parent);
};

// Process-wide objects of the file page, built before main.
extern QThreadPool g_ThumbnailPool;
extern QSemaphore g_ThumbnailSemaphore;
