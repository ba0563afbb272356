#pragma once
// The program's notice and confirmation dialog: frameless, modal, 480 x 215, self-painted.
#include <QDialog>
#include <QPixmap>

#include "VkButtons.h"
#include "VkWrappers.h"

class QPainter;

// The frame of the program's translucent pop-up dialogs of size w x h: a 60-pixel header
// band and 8-pixel side and bottom bands, a white outline, the icon and the title. Leaves
// the painter with a white pen and a 20-pixel font.
void VkPaintPopupFrame(QPainter& p, int w, int h, const QPixmap& icon, const QString& title);

// Puts a frameless dialog over the middle of its parent's window. Qt's own placement leaves
// room for a window manager's frame it cannot know yet (10 pixels across, 40 down), which
// frameless dialogs and windows do not have. Called from the dialog's show handler.
void VkCentreOverOwner(QWidget* dialog);

class VkMessageBox : public QDialog
{
    Q_OBJECT
public:
    // Message before title.
    VkMessageBox(QWidget* parent, const QString& message, const QString& title, bool withCancel);

    using RedButton = XGlowingWidgetWrapper<VkPushButton, kVkGlowRed, 0, 45>;
    using BlueButton = XGlowingWidgetWrapper<VkPushButton, kVkGlowBlue, 0, 45>;

    QString GetMessage() const { return m_strMessage; }
    VkPushButton* GetOkButton() const { return m_pOk; }
    VkPushButton* GetCancelButton() const { return m_pCancel; }
    VkPushButton* GetCloseButton() const { return m_pClose; }
    QString GetTitle() const { return m_strTitle; }

private slots:
    void OnBtnOk();
    void OnBtnCancel();
    void OnBtnClose();

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    QPixmap m_pixIcon;
    RedButton* m_pClose;
    BlueButton* m_pOk;
    BlueButton* m_pCancel;
    QString m_strTitle;
    QString m_strMessage;
    QRgb m_rgbMessage = 0;
    bool m_bCancel;
};
