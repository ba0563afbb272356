// Modal dialog that collects case information for the files chosen on the file page.
#pragma once

#include "VkButtons.h"
#include "VkLineEdit.h"
#include "VkWrappers.h"

#include <QDialog>
#include <QPixmap>

// Keeps no copy of the entries: the getters read the child widgets directly, so they give the
// current content even after exec() has returned.
class VkFileInfoEdit : public QDialog {
    Q_OBJECT
public:
    using RedButton = XGlowingWidgetWrapper<VkPushButton, kVkGlowRed, 0, 45>;
    using BlueButton = XGlowingWidgetWrapper<VkPushButton, kVkGlowBlue, 0, 45>;
    using GlowLine = XGlowingWidgetWrapper<VkLineEdit, kVkGlowBlue, 0, 45>;
    using GlowText = XGlowingWidgetWrapper<VkTextEdit, kVkGlowBlue, 0, 45>;

    // fileCount is just shown in the count line; the dialog never sees the files themselves.
    VkFileInfoEdit(QWidget *parent, const QString &title, int fileCount);

    QString GetCaseNumber() const;
    QString GetCasePlace() const;
    QString GetCaseNote() const;
    bool IsMarkImportant() const;

    // These hand out the live child widgets, which the dialog goes on owning; a caller must not
    // delete them or keep them longer than the dialog.
    VkLineEdit *CaseNumberEdit() const { return m_pNumber; }
    VkLineEdit *CasePlaceEdit() const { return m_pPlace; }
    VkTextEdit *CaseNoteEdit() const { return m_pNote; }
    VkCheckBox *ImportantBox() const { return m_pImportant; }
    // The line under the title.
    QString CountLine() const;

public slots:
    // Ends exec() with 1; the other two slots end it with 0.
    void OnBtnOk();
    void OnBtnCancel();
    void OnBtnClose();

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void showEvent(QShowEvent *) override;

private:
    QPixmap m_pixIcon;
    RedButton *m_pClose;
    BlueButton *m_pOk;
    BlueButton *m_pCancel;
    QString m_strTitle;
    GlowLine *m_pNumber;
    GlowLine *m_pPlace;
    GlowText *m_pNote;
    VkCheckBox *m_pImportant;
    int m_nCount;
};
