// Picks the officer a camera is bound to: the officers of the session store as a tree
// (each with the serials already bound beneath), filtered by name start or initials.
#pragma once

#include "VkButtons.h"
#include "VkLineEdit.h"
#include "VkSessionMgr.h"
#include "VkTreeWidget.h"
#include "VkWrappers.h"

#include <QDialog>
#include <QList>
#include <QPixmap>

class VkBindPolice : public QDialog {
    Q_OBJECT
public:
    using CloseButton = XGlowingWidgetWrapper<VkPushButton, kVkGlowRed, 0, 45>;
    using GlowButton = XGlowingWidgetWrapper<VkPushButton, kVkGlowBlue, 0, 45>;
    using GlowEdit = XGlowingWidgetWrapper<VkLineEdit, kVkGlowBlue, 0, 45>;

    VkBindPolice(QWidget *parent, VkSessionMgr *session, const QString &title);

    void SetSkinPath(const QString &skin);
    // The chosen officer's ID, valid once the dialog was accepted.
    QString GetSelectedPolice() const { return m_selected; }

    VkTreeWidget *Tree() const { return m_tree; }
    VkLineEdit *InitialsEdit() const { return m_initials; }
    VkPushButton *SyncButton() const { return m_sync; }
    VkPushButton *BindButton() const { return m_bind; }
    VkPushButton *CancelButton() const { return m_cancel; }
    VkPushButton *CloseBtn() const { return m_close; }
    // The officer record behind a top-level row (by its user data).
    PoliceInfo PoliceOf(const VkTreeItem *item) const;
    // The line under the tree that answers a button with nothing else to show.
    QString Hint() const { return m_hint; }

public slots:
    void OnBtnClose();
    void OnBtnSync();
    void OnBtnOk();
    void OnBtnCancel();
    void OnPoliceInitialUpdates();

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void showEvent(QShowEvent *) override;

private:
    void ClearTree();
    void AddPolice(const PoliceInfo &police);
    void FillTree();
    void SetHint(const char *key);

    static constexpr int kHintHeight = 24;
    VkSessionMgr *m_session;
    QString m_hint;
    QString m_title;
    QPixmap m_icon;
    CloseButton *m_close;
    GlowButton *m_sync;
    GlowButton *m_bind;
    GlowButton *m_cancel;
    GlowEdit *m_initials;
    VkTreeWidget *m_tree;
    QString m_initialLabel;
    QString m_filter;
    QString m_selected;
    QList<PoliceInfo> m_shown;  // records behind the rows; a row's user data is its index
};
