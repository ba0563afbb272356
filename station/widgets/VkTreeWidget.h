/*
 * Splits the tree into rows that hold the links, marks and editing controls, and a container that
 * builds, lays out and scrolls them. Rows report to the container through signals, and the
 * container reaches into their private links as a friend. A caller sets the mode first, then adds
 * rows, and uses the returned pointers as handles until the row is deleted. Deletions by button
 * and renames are passed on as DelItem and ItemNameChanged.
 */
#pragma once
// Small tree of rows without Qt's item views: every row is a push button with an expand
// toggle, a check mark, a name editor and hover edit / delete buttons.
#include <QPixmap>
#include <QPoint>
#include <QPushButton>
#include <QScrollBar>
#include <QVector>
#include <QWidget>

class VkCheckBox;
class VkLineEdit;
class VkPushButton;

// One row and its place in the tree. Children form a singly linked list from m_pFirstChild through
// m_pNext, so reaching the last child or a previous sibling takes a walk.
class VkTreeItem : public QPushButton
{
    Q_OBJECT
    friend class VkTreeWidget;

public:
    static constexpr int kRowHeight = 27;

    explicit VkTreeItem(QWidget* parent = nullptr);

    void SetSkinPath(const QString& dir);
    QString GetText() const { return m_strText; }
    void SetText(const QString& text);
    void SetPoliceInfo(uint data) { m_nUserData = data; }
    uint GetPoliceInfo() const { return m_nUserData; }
    void ShowCheckBox(bool show);
    bool IsItemChecked() const;
    void SetItemChecked(bool checked);
    void SetWarning(bool warning);

    int GetLevel() const { return m_nLevel; }
    bool IsExpanded() const { return m_bExpanded; }
    VkTreeItem* GetParentItem() const { return m_pParent; }
    VkTreeItem* GetNextSibling() const { return m_pNext; }
    VkTreeItem* GetFirstChild() const { return m_pFirstChild; }
    int GetIndent() const { return m_nIndent; }
    VkPushButton* GetExpandButton() const { return m_pExpand; }
    VkCheckBox* GetCheckBox() const { return m_pCheck; }
    VkLineEdit* GetNameEditor() const { return m_pEditor; }
    VkPushButton* GetEditButton() const { return m_pEdit; }
    VkPushButton* GetDeleteButton() const { return m_pDelete; }

    bool Contains(const VkTreeItem* x) const;
    // Places this row at r and everything after it below; cursor c is shared by the walk.
    void PlaceItems(const QRect& r, QRect& c);
    void PlaceItems(const QRect& r);

signals:
    void Expend();
    void Delete(VkTreeItem* pItemDel);
    void CkChanged(VkTreeItem* pItem);
    void ChangeName(VkTreeItem* pItem);
    void itemGot(VkTreeItem* pItem, QString ItemPoliceName);

public slots:
    void OnBtnExpend(bool bExpend);
    void OnBtnEdit();
    void OnBtnDel();
    void OnDelete();
    void OnClicked();
    void OnCkbClicked();
    void OnFocusLost();
    void OnCked(bool bCked);

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent* e) override;

private slots:
    void OnNameEdited();

private:
    void HideFrom();  // hides this row, its descendants and its following siblings
    int Ancestors() const;
    void PlaceMark();

    // As given to AddItem; the indent is worked out from the parent links instead.
    int m_nLevel = 1;
    // Copied from the tree when the row is added: 0 for check marks, 1 for radio marks.
    int m_nMode = 0;
    QString m_strText;
    bool m_bExpanded = true;
    // These links do not own the rows; Qt parentage does. Whoever removes a row must mend them
    // first, as RecurDeleteItem does.
    VkTreeItem* m_pParent = nullptr;
    VkTreeItem* m_pNext = nullptr;
    VkTreeItem* m_pFirstChild = nullptr;
    QPixmap m_pixWarning;
    VkPushButton* m_pExpand;
    VkCheckBox* m_pCheck;
    VkLineEdit* m_pEditor;
    VkPushButton* m_pEdit;
    VkPushButton* m_pDelete;
    // Pixels, 45 per ancestor; recomputed in resizeEvent and read when placing the mark and
    // painting.
    int m_nIndent = 0;
    // A caller's value that goes out with DelItem and ItemNameChanged to tell which row is meant;
    // 0 until set.
    uint m_nUserData = 0;
    bool m_bWarning = false;
};

// Passes the wheel on, so that turning it over the bar scrolls the tree.
class VkTreeScrollBar : public QScrollBar
{
    Q_OBJECT
public:
    explicit VkTreeScrollBar(QWidget* parent = nullptr) : QScrollBar(Qt::Vertical, parent) {}

protected:
    // QWidget's handler ignores the event, so Qt offers it to the parent, while QScrollBar's own
    // would move the bar and consume it.
    void wheelEvent(QWheelEvent* e) override { QWidget::wheelEvent(e); }
};

// Holds the head of the top rows and the scroll state. The mode decides both how marks spread and
// which of GetCheckedItem and GetSelectedItems gives results.
class VkTreeWidget : public QWidget
{
    Q_OBJECT
public:
    explicit VkTreeWidget(QWidget* parent = nullptr);

    // Call before adding rows: each row copies the mode in AddItem, and existing rows keep their
    // old mode and images.
    void SetCheckable(int mode) { m_nMode = mode; }
    VkTreeItem* AddItem(const QString& text, VkTreeItem* parent, int level);
    void DeleteItem(VkTreeItem* item);
    bool RecurDeleteItem(VkTreeItem* item);
    VkTreeItem* GetFirstItem() const { return m_pFirst; }
    VkTreeItem* GetCheckedItem() const;
    QVector<VkTreeItem*> GetSelectedItems() const;
    bool SetItemText(VkTreeItem* item, const QString& text);

    VkTreeScrollBar* GetScrollBar() const { return m_pBar; }
    QPoint GetScrollOffset() const { return m_ptOffset; }
    // Counts rows not hidden by a folded ancestor, including those scrolled out of view.
    int VisibleRowCount() const;

signals:
    void DelItem(QString strText, uint nUserData);
    void ItemNameChanged(uint nUserData);

public slots:
    void OnDelItem(VkTreeItem* pItemDel);
    void OnDisplay();
    void OnItemNameChanged(VkTreeItem* item);
    void OnCkChanged(VkTreeItem* pItemChanged);
    void OnValueChanged(int nVal);

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;

private:
    void Clamp();

    int m_nMode = 0;
    VkTreeItem* m_pFirst = nullptr;
    VkTreeScrollBar* m_pBar;
    // Its y carries the bar's value negated.
    QPoint m_ptOffset;
    // True only while OnDelItem removes rows; makes RecurDeleteItem release them later instead of
    // at once.
    bool m_bDeferDelete = false;
};
