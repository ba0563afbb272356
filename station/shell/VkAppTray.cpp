/*
 * Builds the tray icon with its menu and turns what the user does on them into the Show and Quit
 * signals; this code does not act on the window itself.
 */
#include "VkAppTray.h"

#include "VkLanguage.h"
#include "VkTrace.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QWidget>

VkAppTray::VkAppTray(QWidget *window)
    : QObject(window), m_icon(new QSystemTrayIcon(window)), m_menu(new QMenu(window))
{
    m_show = m_menu->addAction(GetLanguageText(QStringLiteral("T_display")));
    connect(m_show, &QAction::triggered, this, &VkAppTray::Show);
    connect(m_icon, &QSystemTrayIcon::activated, this, &VkAppTray::OnActive);
    m_menu->addSeparator();
    m_exit = m_menu->addAction(GetLanguageText(QStringLiteral("T_exit")));
    connect(m_exit, &QAction::triggered, this, &VkAppTray::Quit);
    m_icon->setContextMenu(m_menu);
    m_icon->setIcon(QIcon(VkSkinDir() + QStringLiteral("vaskoricon.ico")));
    m_icon->show();
}

void VkAppTray::OnActive(QSystemTrayIcon::ActivationReason reason)
{
    // Other reasons, such as the context-menu request, emit nothing here; the menu set with
    // setContextMenu opens without this slot.
    if (reason == QSystemTrayIcon::Trigger)
        emit Show();
}

void VkAppTray::OnChangeLanguage()
{
    // Retitles the existing actions, so their connections stay in place.
    m_show->setText(GetLanguageText(QStringLiteral("T_display")));
    m_exit->setText(GetLanguageText(QStringLiteral("T_exit")));
}
