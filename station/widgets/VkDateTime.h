/*
 * Declares the field as two classes: a panel that holds the editors and a button that drops it
 * down and shows its value. The button keeps no copy of the moment, so its getter, setter and
 * display text all go through the panel. The panel reports edits with dateTimeChanged and asks to
 * be closed with FocusOut.
 */
#pragma once
// Date-and-time field: a checkable button showing the chosen moment, dropping down a panel
// with the calendar and a time editor.
#include <QDateTime>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>

#include "VkWrappers.h"

class QLabel;
class QTimeEdit;
class VkCalendar;

class VkDateTimePanel : public QWidget
{
    Q_OBJECT
public:
    explicit VkDateTimePanel(QWidget* parent = nullptr);

    QDateTime GetDateTime() const;
    void SetDateTime(const QDateTime& t);
    VkCalendar* GetCalendar() const { return m_pCalendar; }
    QTimeEdit* GetTimeEdit() const { return m_pTimeEdit; }

signals:
    // Follows code as well as the user: SetDateTime causes it too whenever it changes the time of
    // day.
    void dateTimeChanged(QDateTime t);
    // Emitted when the pointer leaves the panel, not when the keyboard focus goes.
    void FocusOut();

public slots:
    void OnDateClicked(QDate d);
    void OnTimeChanged(QTime t);

protected:
    void paintEvent(QPaintEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

private:
    VkCalendar* m_pCalendar;
    QTimeEdit* m_pTimeEdit;
    QLabel* m_pLabel;
};

class VkDateTimeSelector : public QPushButton
{
    Q_OBJECT
public:
    explicit VkDateTimeSelector(QWidget* parent = nullptr);

    void SetSkinPath(const QString& dir);
    QDateTime GetDateTime() const;
    void SetDateTime(const QDateTime& t);
    VkDateTimePanel* GetPanel() const { return m_pPanel; }
    // Year, year word, month, month word, day, time: "2017年03月01 08:05:09".
    QString DisplayText() const;

signals:
    void dateTimeChanged(QDateTime t);

public slots:
    void OnButtonClicked(bool bClicked);
    void HideDateTimePanel();
    void OnDateTimeChanged(QDateTime t);

protected:
    void paintEvent(QPaintEvent* e) override;
    void moveEvent(QMoveEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

private:
    // Created once and reused for each drop. Its parent is the button while closed and the
    // button's parent while open.
    XDroppingDownWidgetWrapper<VkDateTimePanel, 1>* m_pPanel;
    QPixmap m_pixNormal;
    QPixmap m_pixDown;
};
