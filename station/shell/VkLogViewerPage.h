// The operation-log page; it owns the log writer thread for the whole run.
#pragma once

#include <QPixmap>
#include <QWidget>

class VkAddlogThread;
class VkDeviceItem;
class VkSessionMgr;

class VkLogViewerPage : public QWidget {
    Q_OBJECT
public:
    VkLogViewerPage(QWidget *parent, VkSessionMgr *session);
    ~VkLogViewerPage() override;  // writes every queued row before it returns
    void SetSkinPath(const QString &skin);
    VkDeviceItem *CurrentDevice() const { return m_curDev; }

public slots:
    void DealDevChangeMsg(VkDeviceItem *item);
    void OnChangeLanguage();

protected:
    void paintEvent(QPaintEvent *) override;

private:
    VkSessionMgr *m_session;
    VkAddlogThread *m_writer;
    VkDeviceItem *m_curDev = nullptr;
    QPixmap m_toolBg;
};
