/*
 * Declares a table that paints itself and keeps its text in plain string lists. Header holds the
 * column titles and widths, and Body holds the rows and their check flags. User input arrives
 * through the overridden mouse and wheel handlers, and ItemChecked and ItemClicked are the signals
 * offered to other objects. Rows and columns are addressed by index from 0.
 */
#pragma once
// Self-drawn text table: header with column titles and an optional check column, striped
// rows (always 20 in view), resizable columns, scrolling by wheel, drag and scroll bar.
#include <QList>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QStringList>
#include <QVector>
#include <QWidget>

#include "VkSliderBar.h"

class VkTableWidget : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kVisibleRows = 20;

    explicit VkTableWidget(QWidget* parent = nullptr);

    void SetSkinPath(const QString& dir);
    void AddColumn(int index, const QString& title, int width);
    void SetColumnTitle(int index, const QString& title);
    void UpdateColumnTitle(int index, const QString& title);
    // Only stores the flag and requests no repaint.
    void SetShowCheckBox(bool show) { m_header.showCheck = show; }
    void InsertRow(int index, const QString& text);
    int SetCellText(int row, int column, const QString& text);
    void RemoveRows(const QList<int>& rows);
    void Clear();
    int GetRowCount() const { return m_body.rows.size(); }
    void SetItemChecked(int row, bool checked);
    QList<int> GetCheckedRows() const;

    // QList::value returns a default for a bad index, so a row or column out of range yields an
    // empty string instead of an assertion. With 3 rows, row 3 gives an empty list first and then
    // an empty text.
    QString GetCellText(int row, int column) const { return m_body.rows.value(row).value(column); }
    // Zero for a column that does not exist.
    int GetColumnWidth(int column) const { return m_header.widths.value(column); }
    bool IsAllChecked() const { return m_header.allChecked; }
    int GetCurrentRow() const { return m_nCurrentRow; }
    QPoint GetScrollOffset() const { return m_ptOffset; }
    int GetRowHeight() const { return m_body.rowHeight; }
    QRect GetHeaderRect() const { return m_header.rect; }
    QRect GetBodyRect() const { return m_body.rect; }
    VkScrollBar* GetScrollBar() const { return m_pScrollBar; }

    int GetColumnBorderAt(const QPoint& pt) const;
    int GetRowAt(const QPoint& pt) const;

signals:
    void ItemChecked(int nIndex, bool bChecked);
    void ItemClicked(int nIndex);

public slots:
    void OnValueChanged(int nVal);

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void leaveEvent(QEvent* e) override;

private:
    struct Header {
        bool showCheck = true;
        bool allChecked = false;
        int height = 40;
        QStringList titles;
        QList<int> widths;
        QRect rect;
    };
    struct Body {
        // Null by default, so it has to be set before it is followed.
        Header* header = nullptr;
        int rowHeight = 30;
        QRect rect;
        QList<QStringList> rows;
        QVector<bool> checks;
    };

    void UpdateScroll();
    void Snap();
    // The mark's box centred in a cell, 3 pixels from its left edge.
    QRect MarkIn(const QRect& cell) const;
    bool AllMarksSet() const;

    Header m_header;
    Body m_body;
    // Starts at -1, which no column index can equal.
    int m_nPressedBorder = -1;
    QPoint m_ptLast;
    QPoint m_ptOffset;
    VkScrollBar* m_pScrollBar;
    // Starts at -1, since valid rows count from 0.
    int m_nCurrentRow = -1;
    QPixmap m_pixCheck;
    QPixmap m_pixChecked;
};
