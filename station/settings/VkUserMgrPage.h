// Settings page for the station users: the administrator adds and deletes users and sets
// their rights; every other user sees its own rights.
#pragma once

#include "VkButtons.h"
#include "VkComboBox.h"
#include "VkLineEdit.h"
#include "VkSettingsUi.h"
#include "VkWrappers.h"

#include <QPixmap>
#include <QWidget>

// Declares a widget whose three line edits, hint labels and validity flags are parallel arrays
// indexed by Row. Two mode flags, both off at first, record whether adding or deleting is under
// way; outside code reads them through accessors and changes them through the two setters. The
// widget accessors hand out the page's own children as live pointers, so whatever a caller does to
// one happens on the page.
class QLabel;
class QRegularExpressionValidator;
class VkSessionMgr;

class VkUserMgrPage : public QWidget {
    Q_OBJECT
public:
    using Edit = XGlowingWidgetWrapper<VkLineEdit, kVkGlowBlue, 0, 45>;
    using Button = XGlowingWidgetWrapper<VkPushButton, kVkGlowBlue, 0, 45>;
    using Combo = XGlowingWidgetWrapper<VkComboBox, kVkGlowBlue, 0, 45>;
    // The values index m_edits, m_hints and m_valid directly, each of size 3, so another row means
    // enlarging all three arrays together.
    enum Row { UserRow = 0, NewRow = 1, ConfirmRow = 2 };
    // Sizes m_rights. RightBox() does no range check, so its argument must stay within 0 to 3.
    static constexpr int kRightBoxes = 4;  // rights 2, 4, 8 and 16; the add/delete right has no box
    static constexpr int kMaxUsers = 21;   // "admin" included

    VkUserMgrPage(QWidget *parent, VkSessionMgr *session);
    void SetSkinPath(const QString &skin);

    void SetAddMode(bool on);
    void SetDeleteMode(bool on);
    void LoadUserList();
    int GetCheckedRights() const;

    bool IsAddMode() const { return m_addMode; }
    bool IsDeleteMode() const { return m_deleteMode; }
    bool IsRowValid(Row row) const { return m_valid[row]; }
    VkRowMark RowMark(Row row) const;
    VkComboBox *UserList() const { return m_userList; }
    VkPushButton *AddButton() const { return m_btnAdd; }
    VkPushButton *DeleteButton() const { return m_btnDelete; }
    VkPushButton *OkButton() const { return m_ok; }
    VkPushButton *CancelButton() const { return m_cancel; }
    VkLineEdit *Field(Row row) const { return m_edits[row]; }
    QLabel *HintLabel(Row row) const { return m_hints[row]; }
    VkCheckBox *SelectAllBox() const { return m_selectAll; }
    VkCheckBox *RightBox(int i) const { return m_rights[i]; }

public slots:
    void OnBtnOk();
    void OnBtnCancel();
    void OnBtnAddUser();
    void OnBtnRemoveUser();
    void OnSelectAll(bool bChecked);
    void OnCheck(bool bChecked);
    void SelUserChanged();
    void OnNewPswFinished();
    void OnPswConformedFinished();
    void OnUserNameFinished();
    void OnNewPswTextChange(const QString &strText);
    void OnPswConfTextChange(const QString &strText);
    void OnUserNameTextChange(const QString &strText);

protected:
    void paintEvent(QPaintEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    void showEvent(QShowEvent *e) override;

private:
    bool CurrentMayAddDelete() const;
    void PlaceBoxes(int y);
    void ShowRights(const QString &id);
    void CheckUserName();
    void CheckNew();
    void CheckConfirm();
    void SetTexts();

    // The class declares no destructor, so destroying the page deletes nothing through this
    // pointer.
    VkSessionMgr *m_session;
    Combo *m_userList;
    Button *m_btnAdd;
    Button *m_btnDelete;
    Edit *m_edits[3];
    Button *m_ok;
    Button *m_cancel;
    QLabel *m_hints[3];
    VkCheckBox *m_selectAll;
    VkCheckBox *m_rights[kRightBoxes];
    QPixmap m_pixCorrect;
    QPixmap m_pixInvalid;
    bool m_addMode = false;
    bool m_deleteMode = false;
    // Each row counts as invalid until a check has set its flag, so IsRowValid() is false on a
    // fresh page.
    bool m_valid[3] = {false, false, false};
    bool m_allChecked = false;
    QRegularExpressionValidator *m_validator;
};
