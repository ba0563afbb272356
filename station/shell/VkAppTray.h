// The system-tray icon with its two-entry menu.
#pragma once

#include <QObject>
#include <QSystemTrayIcon>

class QAction;
class QMenu;
class QWidget;

class VkAppTray : public QObject {
    Q_OBJECT
public:
    explicit VkAppTray(QWidget *window);
    QSystemTrayIcon *Icon() const { return m_icon; }
    QMenu *Menu() const { return m_menu; }

signals:
    void Show();
    void Quit();

public slots:
    void OnActive(QSystemTrayIcon::ActivationReason reason);
    void OnChangeLanguage();

private:
    // Icon and menu are children of the window, not of this object, so the window deletes them.
    QSystemTrayIcon *m_icon;
    QMenu *m_menu;
    // Owned by the menu; kept so that OnChangeLanguage can retitle them.
    QAction *m_show;
    QAction *m_exit;
};
