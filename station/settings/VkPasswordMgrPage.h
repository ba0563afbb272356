// Settings page on which the logged-in station user changes its own password.
#pragma once

#include "VkButtons.h"
#include "VkLineEdit.h"
#include "VkSettingsUi.h"
#include "VkWrappers.h"

#include <QPixmap>
#include <QWidget>

class QLabel;
class QRegularExpressionValidator;
class VkSessionMgr;

class VkPasswordMgrPage : public QWidget {
    Q_OBJECT
public:
    using Edit = XGlowingWidgetWrapper<VkLineEdit, kVkGlowBlue, 0, 45>;
    using Button = XGlowingWidgetWrapper<VkPushButton, kVkGlowBlue, 0, 45>;
    // The values index m_edits, m_hints and m_valid, and the key and position tables in the source
    // file.
    enum Row { OldRow = 0, NewRow = 1, ConfirmRow = 2 };

    VkPasswordMgrPage(QWidget *parent, VkSessionMgr *session);
    void SetSkinPath(const QString &skin);

    VkLineEdit *UserEdit() const { return m_user; }
    VkLineEdit *PasswordEdit(Row row) const { return m_edits[row]; }
    QLabel *HintLabel(Row row) const { return m_hints[row]; }
    VkPushButton *OkButton() const { return m_ok; }
    VkPushButton *CancelButton() const { return m_cancel; }
    // Holds the result of the last check; it does not test the text again.
    bool IsRowValid(Row row) const { return m_valid[row]; }
    // The mark the next paint draws beside the row.
    VkRowMark RowMark(Row row) const;

public slots:
    void OnBtnOk();
    void OnBtnCancel();
    void OnOldPswFinished();
    void OnNewPswFinished();
    void OnPswConformedFinished();
    // The text-change slots ignore their argument and read the edits, since a check may need more
    // than one row.
    void OnOldPswTextChange(const QString &strText);
    void OnNewPswTextChange(const QString &strText);
    void OnPswConfTextChange(const QString &strText);

protected:
    void paintEvent(QPaintEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    void showEvent(QShowEvent *e) override;

private:
    void CheckOld();
    // Also runs CheckConfirm, because the confirmation is compared with the new password.
    void CheckNew();
    void CheckConfirm();
    void ShowRow(Row row);
    void ResetRows();
    QString GreyKey(Row row) const;

    // Not owned and used without a null test, so it must outlive the page.
    VkSessionMgr *m_session;
    VkLineEdit *m_user;
    Edit *m_edits[3];
    Button *m_ok;
    Button *m_cancel;
    QPixmap m_pixCorrect;
    QPixmap m_pixInvalid;
    // Written by the Check methods and cleared by ResetRows; OnBtnOk decides by it.
    bool m_valid[3] = {false, false, false};
    // RowMark compares these texts with the grey hint, so changing a text can change the mark.
    QLabel *m_hints[3];
    QRegularExpressionValidator *m_validator;
};
