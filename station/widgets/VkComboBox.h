/*
 * Splits a drop-down field into two widgets, a button and its option list. The item strings live
 * in the list, while the chosen text is a separate string in the button, so the two can differ.
 * The list has signals for a clicked item and for lost focus, and the button has a slot of
 * matching signature for each.
 */
#pragma once
// Drop-down choice: a checkable button with a label and a value area, and its self-drawn
// option list with its own scrolling (at most 30 rows in view).
#include <QPixmap>
#include <QPoint>
#include <QPushButton>
#include <QRect>
#include <QStringList>
#include <QWidget>

#include "VkSliderBar.h"
#include "VkWrappers.h"

class VkListWidget : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kMaxRows = 30;

    explicit VkListWidget(QWidget* parent = nullptr);

    void AddItem(const QString& item);
    void AddItems(const QStringList& items);
    void InsertItem(int index, const QString& item);
    void RemoveItem(const QString& item);
    void Clear();
    // Exact, case-sensitive match that gives the first hit when an item occurs twice, and -1 when
    // there is none. HasItem relies on that -1.
    int IndexOf(const QString& item) const { return m_items.indexOf(item); }
    bool HasItem(const QString& item) const { return IndexOf(item) != -1; }
    int GetCount() const { return m_items.size(); }
    // An index outside the list, -1 included, gives an empty string instead of an assertion, so
    // the result of IndexOf can be passed straight in.
    QString GetItem(int index) const { return m_items.value(index); }
    int GetPreferredHeight() const;
    void FitHeight();

    QPoint GetScrollOffset() const { return m_ptOffset; }
    QString GetHoverText() const { return m_strHover; }
    VkSliderBar* GetIndicator() const { return m_pIndicator; }
    int GetRowHeight() const { return m_nRowHeight; }

signals:
    void FocusLost();
    void ItemClicked(const QString& strItem);

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    void CommonTail();
    void UpdateScroll();
    int RowAt(int y) const;

    QStringList m_items;
    QString m_strHover;
    QRect m_rcView;
    int m_nDragDistance = 0;
    // Has no default here, unlike the drag and press values beside it, so the constructor must set
    // it before anything measures rows.
    int m_nRowHeight;
    int m_nPressY = 0;
    QPoint m_ptLast;
    QPoint m_ptOffset;
    VkSliderBar* m_pIndicator;
};

class VkComboBox : public QPushButton
{
    Q_OBJECT
public:
    explicit VkComboBox(QWidget* parent = nullptr);

    // The value area: the glow wrapper veils only this part.
    QRect rect() const { return m_rcValue; }

    // Stores the label without asking for a repaint, so a new text shows only when the button is
    // next painted.
    void SetText(const QString& text) { m_strLabel = text; }
    void SetTextRect(const QRect& r);
    void SetItems(const QStringList& items);
    int GetItemCount() const;
    bool HasItem(const QString& item) const;
    void SetCurrentText(const QString& text);
    void SetCurrentIndex(int index);
    int GetCurrentIndex() const;
    QString GetCurrentText() const { return m_strCurrent; }
    QString GetSelectedText() const { return m_strCurrent; }
    // Puts the text in place without looking it up in the list and without emitting a signal, so
    // it may hold a string that is not an item.
    void SetSelectedText(const QString& text) { m_strCurrent = text; }
    void Clear();
    void SetSkinPath(const QString& dir);
    void SetNormalPixmap(const QPixmap& p) { m_pixNormal = p; }
    void SetDownPixmap(const QPixmap& p) { m_pixDown = p; }

    VkListWidget* GetOptionList() const { return m_pList; }

signals:
    void ItemChanged(QString strItem);
    void SelectedChanged();
    void ItemClicked();

public slots:
    void OnButtonClicked(bool bClicked);
    void OnOptionListFocusLost();
    void OnItemClicked(const QString& strItem);

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    bool eventFilter(QObject* obj, QEvent* e) override;

private:
    QWidget* GetPopupParent() const;
    QRect MapRectToPopupParent(const QRect& r, QWidget* popup) const;
    void CloseList();

    QPixmap m_pixNormal;
    QPixmap m_pixDown;
    // Returned by rect(), which hides the non-virtual QWidget::rect(). Calls through a VkComboBox
    // get this part only, while calls through a QWidget pointer still get the whole button.
    QRect m_rcValue;
    QString m_strLabel;
    QRect m_rcLabel;
    QString m_strCurrent;
    // GetOptionList hands it out as a plain VkListWidget, so callers do not depend on the wrapper
    // type.
    XDroppingDownWidgetWrapper<VkListWidget, 1>* m_pList;
};

// Value-area body and arrow from a skin image whose rightmost 24 columns are the arrow;
// plain white box and arrow when the image is missing.
void VkDrawValueArea(class QPainter& p, const QRect& value, const QPixmap& img);
