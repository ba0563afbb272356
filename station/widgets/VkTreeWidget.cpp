/*
 * Lays out, paints and edits a tree whose rows are linked by parent, first-child and next-sibling
 * pointers, while Qt sees them all as direct children of one tree widget. The buttons on a row
 * emit signals which the tree widget answers, and adding, deleting or folding rows leads to
 * OnDisplay. That walks the links with PlaceItems, which shows, hides and positions the rows, and
 * then counts the shown ones to set up the scroll bar. The wheel goes through Clamp into the bar,
 * whose valueChanged moves the rows. Mode 0 gives check marks that spread to descendants, mode 1 a
 * single radio mark among the top rows.
 */
#include "VkTreeWidget.h"

#include <QDebug>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include "VkButtons.h"
#include "VkLineEdit.h"
#include "VkTrace.h"
#include "VkWrappers.h"

VkTreeItem::VkTreeItem(QWidget* parent) : QPushButton(parent)
{
    setCheckable(true);
    // Rows share one Qt parent, so checking a row unchecks the others. This checked state is the
    // highlighted row and is separate from the mark held by m_pCheck.
    setAutoExclusive(true);
    setContextMenuPolicy(Qt::NoContextMenu);
    // Without tracking, move events would come only while a button is held, and the hover buttons
    // would not appear.
    setMouseTracking(true);
    m_pExpand = new VkPushButton(this);
    m_pExpand->setCheckable(true);
    m_pExpand->setChecked(true);
    m_pExpand->hide();
    m_pCheck = new VkCheckBox(this);
    m_pEditor = new VkLineEdit(this);
    m_pEditor->hide();
    m_pEditor->setMaxLength(10);
    m_pEditor->SetTextColor(QColor(0, 0, 0, 255));
    m_pEdit = new VkPushButton(this);
    m_pEdit->hide();
    m_pDelete = new VkPushButton(this);
    m_pDelete->hide();

    // Connected after setChecked(true) above, so the initial state emits no Expend; m_bExpanded
    // already starts as true.
    connect(m_pExpand, &QPushButton::toggled, this, &VkTreeItem::OnBtnExpend);
    connect(m_pExpand, &QPushButton::clicked, this, &VkTreeItem::OnClicked);
    connect(m_pEdit, &QPushButton::clicked, this, &VkTreeItem::OnBtnEdit);
    connect(m_pDelete, &QPushButton::clicked, this, &VkTreeItem::OnBtnDel);
    // Slots run in connection order, so this one runs after OnBtnDel has taken the row out of the
    // tree. It relies on the row still being alive, which the deferred delete in RecurDeleteItem
    // provides.
    connect(m_pDelete, &QPushButton::clicked, this, &VkTreeItem::OnClicked);
    connect(m_pCheck, &QPushButton::clicked, this, &VkTreeItem::OnClicked);
    // Bound to clicked, not toggled, so that marks set by code through SetItemChecked do not start
    // another CkChanged round.
    connect(m_pCheck, &QPushButton::clicked, this, &VkTreeItem::OnCkbClicked);
    connect(m_pCheck, &QPushButton::toggled, this, &VkTreeItem::OnCked);
    connect(this, &QPushButton::clicked, this, &VkTreeItem::OnClicked);
    // The inline rename is committed with Return or when the editor loses the focus.
    connect(m_pEditor, &QLineEdit::editingFinished, this, &VkTreeItem::OnNameEdited);
}

// Picks box or radio images from m_nMode, so the mode has to be set before this call, as AddItem
// does.
void VkTreeItem::SetSkinPath(const QString& dir)
{
    const bool boxes = m_nMode == 0;
    m_pCheck->SetUncheckedPixmap(QPixmap(dir + (boxes ? "VkTree_CheckBox_UnChecked.png" : "VkTree_RadioBox_UnChecked.png")));
    m_pCheck->SetCheckedPixmap(QPixmap(dir + (boxes ? "VkTree_CheckBox_Checked.png" : "VkTree_RadioBox_Checked.png")));
    m_pixWarning = QPixmap(dir + "VkTree_WarningLogo.png");
    // The toggle and the hover buttons carry no text: drawn stand-ins when files are missing.
    const QSize s(16, 16);
    const QColor box(Qt::white), pressed(0xD5DEE6), ink(0x415A68), red(0xB3261E);
    m_pExpand->SetNormalPixmap(VkLoadSkin(dir + "VkTree_Close_Normal.png", VkGlyph::Plus, s, box, ink));
    m_pExpand->SetCheckedNormalPixmap(VkLoadSkin(dir + "VkTree_Open_Normal.png", VkGlyph::Minus, s, box, ink));
    m_pExpand->SetDownPixmap(VkLoadSkin(dir + "VkTree_Close_Down.png", VkGlyph::Plus, s, pressed, ink));
    m_pExpand->SetCheckedDownPixmap(VkLoadSkin(dir + "VkTree_Open_Down.png", VkGlyph::Minus, s, pressed, ink));
    m_pEdit->SetNormalPixmap(VkLoadSkin(dir + "VkTree_Edit_Normal.png", VkGlyph::Pencil, s, Qt::transparent, ink));
    m_pEdit->SetDownPixmap(VkLoadSkin(dir + "VkTree_Edit_Down.png", VkGlyph::Pencil, s, pressed, ink));
    m_pDelete->SetNormalPixmap(VkLoadSkin(dir + "VkTree_Delete_Normal.png", VkGlyph::Cross, s, Qt::transparent, red));
    m_pDelete->SetDownPixmap(VkLoadSkin(dir + "VkTree_Delete_Down.png", VkGlyph::Cross, s, pressed, red));
    m_pEditor->SetNormalPixmap(QPixmap(dir + "VkSetting_Editline_Normal.png"));
    m_pEditor->SetDownPixmap(QPixmap(dir + "VkSetting_Editline_Down.png"));
}

void VkTreeItem::SetText(const QString& text)
{
    m_strText = text;
    update();
}

void VkTreeItem::ShowCheckBox(bool show)
{
    m_pCheck->setVisible(show);
}

bool VkTreeItem::IsItemChecked() const
{
    return m_pCheck->isChecked();
}

void VkTreeItem::SetItemChecked(bool checked)
{
    m_pCheck->setChecked(checked);
}

void VkTreeItem::SetWarning(bool warning)
{
    m_bWarning = warning;
    update();
}

// Searches this row, its descendants and also its following siblings with theirs. Called on the
// first top row it covers the whole tree; called on a deeper row it reaches further than that
// row's own subtree.
bool VkTreeItem::Contains(const VkTreeItem* x) const
{
    if (x == this)
        return true;
    if (m_pFirstChild && m_pFirstChild->Contains(x))
        return true;
    return m_pNext && m_pNext->Contains(x);
}

int VkTreeItem::Ancestors() const
{
    int n = 0;
    for (VkTreeItem* p = m_pParent; p; p = p->m_pParent)
        ++n;
    return n;
}

// Leaves room for the expand toggle when there are children: the toggle spans indent + 12 to
// indent + 27, so the mark starts at indent + 36, otherwise at indent + 10. At indent 45 that is
// 81 or 55.
void VkTreeItem::PlaceMark()
{
    if (m_pFirstChild)
        m_pCheck->setGeometry(m_nIndent + 36, 5, 17, 16);
    else
        m_pCheck->setGeometry(m_nIndent + 10, 5, 17, 16);
}

// Leaves m_bExpanded of the hidden rows alone, so nested branches come back folded or open as they
// were.
void VkTreeItem::HideFrom()
{
    for (VkTreeItem* it = this; it; it = it->m_pNext) {
        it->hide();
        if (it->m_pFirstChild)
            it->m_pFirstChild->HideFrom();
    }
}

// Starts the walk with a separate cursor, so the caller's rectangle stays unchanged.
void VkTreeItem::PlaceItems(const QRect& r)
{
    QRect c = r;
    PlaceItems(r, c);
}

// In the recursive calls r and c are the same object, so moving the cursor also moves r. When a
// call returns, c holds the rectangle of the last row placed, and the next sibling goes right
// below it, however deep the open branch was.
void VkTreeItem::PlaceItems(const QRect& r, QRect& c)
{
    m_pEditor->setGeometry(m_pCheck->geometry().right() + 5, 0, 60, 27);
    show();
    setGeometry(r);
    c = r;
    if (m_pFirstChild) {
        if (m_bExpanded) {
            // QRect::bottom() is top + height - 1. OnDisplay passes rows 28 pixels high, so a row
            // at top 0 has bottom 27 and the next one starts at 27: rows advance by kRowHeight and
            // overlap by one pixel.
            c.moveTopLeft(QPoint(c.left(), c.bottom()));
            m_pFirstChild->PlaceItems(c, c);
        } else {
            m_pFirstChild->HideFrom();
        }
    }
    if (m_pNext) {
        c.moveTopLeft(QPoint(r.left(), c.bottom()));
        m_pNext->PlaceItems(c, c);
    }
    // Repeated here because gaining or losing children does not resize the row, so resizeEvent
    // alone would leave the toggle and the mark in their old places.
    m_pExpand->setVisible(m_pFirstChild != nullptr);
    PlaceMark();
    update();
}

void VkTreeItem::resizeEvent(QResizeEvent* e)
{
    // Depth comes from the parent links, not from m_nLevel, so m_pParent must be set before the
    // row is first sized. Two ancestors give an indent of 90.
    m_nIndent = 45 * Ancestors();
    m_pExpand->setGeometry(m_nIndent + 12, 5, 16, 16);
    m_pExpand->setVisible(m_pFirstChild != nullptr);
    PlaceMark();
    m_pEditor->setGeometry(m_pCheck->geometry().right() + 5, 0, 60, 27);
    // The row's geometry is in the tree's coordinates, but rows are placed at left 0, so its right
    // edge also serves as a local x. A row 200 wide has right 199, which puts delete at 179 and
    // edit at 161.
    m_pDelete->setGeometry(geometry().right() - 20, 5, 16, 16);
    m_pEdit->setGeometry(m_pDelete->geometry().left() - 18, 5, 16, 16);
    QPushButton::resizeEvent(e);
}

void VkTreeItem::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QRect r = rect();
    r.setBottom(r.bottom() - 2);
    if (!m_pParent)
        p.fillRect(r, QColor(0xE1E1E1));
    // Painted after the grey band of top rows and over the full height, so the highlight covers
    // it.
    if (isChecked())
        p.fillRect(rect(), QColor(203, 220, 234));
    QFont f = p.font();
    f.setPixelSize(12);
    p.setFont(f);
    p.setPen(QColor(0x333333));
    p.drawText(QRect(m_pCheck->geometry().right() + 5, 0, 200, 27), Qt::AlignLeft | Qt::AlignVCenter, m_strText);
    QPen dotted = p.pen();
    dotted.setStyle(Qt::DotLine);
    p.setPen(dotted);
    if (m_pParent) {
        const int h = height() / 2;
        const int x = m_nIndent;
        if (m_bWarning)
            p.drawPixmap(QRect(x - 10, 7, 4, 12), m_pixWarning);
        // Connector: down from the top edge to the middle, then a stub to the right. The lower
        // half is added only when a sibling follows, so the line stops at the last child.
        p.drawLine(x, 0, x, h);
        p.drawLine(x + 2, h, x + 15, h);
        if (m_pNext)
            p.drawLine(x, h + 2, x, height());
        // Carries the line of the level above past this nested row; at indent 90 it is drawn at x
        // 45.
        if (m_pParent->m_pParent)
            p.drawLine(x - 45, 0, x - 45, height());
    }
}

void VkTreeItem::mouseMoveEvent(QMouseEvent* e)
{
    if (m_nMode == 0) {
        QRect hot = rect();
        // The hot zone takes in both hover buttons: in a row 200 wide it runs from 153 to 199,
        // while the edit button starts at 161.
        hot.setLeft(hot.right() - 46);
        const bool show = hot.contains(e->pos());
        m_pEdit->setVisible(show);
        m_pDelete->setVisible(show);
    }
    QPushButton::mouseMoveEvent(e);
}

void VkTreeItem::leaveEvent(QEvent* e)
{
    m_pEdit->hide();
    m_pDelete->hide();
    QPushButton::leaveEvent(e);
}

// Fed by the toggle's toggled signal. The new state is stored before Expend is emitted because
// OnDisplay reads it during the layout.
void VkTreeItem::OnBtnExpend(bool bExpend)
{
    m_bExpanded = bExpend;
    emit Expend();
}

void VkTreeItem::OnBtnEdit()
{
    // A click on the edit button goes to that child and not to the row, so the row is selected
    // here.
    setChecked(true);
    if (m_pEditor->isVisible()) {
        m_pEditor->setFocus();
    } else {
        m_pEditor->setFocus();
        m_pEditor->setText(m_strText);
        m_pEditor->show();
    }
}

// editingFinished can come once more after the editor has closed, for instance on focus loss after
// Return; the visibility test ignores that repeat. An empty or unchanged name closes the editor
// without renaming or emitting ChangeName.
void VkTreeItem::OnNameEdited()
{
    if (!m_pEditor->isVisible())
        return;
    m_pEditor->hide();
    const QString name = m_pEditor->text().trimmed();
    if (name.isEmpty() || name == m_strText)
        return;
    SetText(name);
    emit ChangeName(this);
}

void VkTreeItem::OnBtnDel()
{
    emit Delete(this);
}

void VkTreeItem::OnDelete()
{
    emit Delete(this);
}

// Shared by the row and its child buttons, so that a click on the toggle, the mark or delete also
// selects the row.
void VkTreeItem::OnClicked()
{
    setChecked(true);
}

void VkTreeItem::OnCkbClicked()
{
    if (m_nMode == 1)
        m_pCheck->setChecked(true);  // a marked radio row stays marked
    emit CkChanged(this);
}

void VkTreeItem::OnFocusLost() {}

void VkTreeItem::OnCked(bool) {}

// ---------------------------------------------------------------------------------------

using VkGlowTreeItem = XGlowingWidgetWrapper<VkTreeItem, kVkGlowBlue, 0, 45>;

VkTreeWidget::VkTreeWidget(QWidget* parent) : QWidget(parent)
{
    setMouseTracking(true);
    m_pBar = new VkTreeScrollBar(this);
    m_pBar->hide();
    connect(m_pBar, &QScrollBar::valueChanged, this, &VkTreeWidget::OnValueChanged);
}

// Appends a row as the last child of parent, or as the last top row when parent is null. Returns
// null when parent is not in this tree, or when the tree is empty and level is not 0. The nesting
// follows parent; level is only stored after that first test. The tree widget owns the new row.
VkTreeItem* VkTreeWidget::AddItem(const QString& text, VkTreeItem* parent, int level)
{
    if (parent && (!m_pFirst || !m_pFirst->Contains(parent)))
        return nullptr;
    VkTreeItem* row = new VkGlowTreeItem(this);
    row->m_strText = text;
    row->m_nLevel = level;
    row->m_pParent = parent;
    // Must precede SetSkinPath, which chooses the mark images by mode.
    row->m_nMode = m_nMode;
    row->SetSkinPath(VkSkinDir());
    if (!m_pFirst) {
        if (level != 0) {
            delete row;
            return nullptr;
        }
        m_pFirst = row;
    } else if (!parent) {
        VkTreeItem* last = m_pFirst;
        while (last->m_pNext)
            last = last->m_pNext;
        last->m_pNext = row;
    } else if (!parent->m_pFirstChild) {
        parent->m_pFirstChild = row;
    } else {
        VkTreeItem* last = parent->m_pFirstChild;
        while (last->m_pNext)
            last = last->m_pNext;
        last->m_pNext = row;
    }
    // The newest row becomes the selected one.
    row->setChecked(true);
    connect(row, &VkTreeItem::Expend, this, &VkTreeWidget::OnDisplay);
    connect(row, &VkTreeItem::Delete, this, &VkTreeWidget::OnDelItem);
    connect(row, &VkTreeItem::CkChanged, this, &VkTreeWidget::OnCkChanged);
    connect(row, &VkTreeItem::ChangeName, this, &VkTreeWidget::OnItemNameChanged);
    OnDisplay();
    return row;
}

// Deletes the row and its descendants before returning, so pointers to them are dead afterwards.
// DelItem is not emitted on this path. A null or foreign row is ignored.
void VkTreeWidget::DeleteItem(VkTreeItem* item)
{
    RecurDeleteItem(item);
    OnDisplay();
}

// Removes the subtree from the bottom up, then unlinks the row from its parent, from the head of
// the top rows, or from the sibling before it. Returns false for null or for a row outside this
// tree. It does no layout, so callers run OnDisplay afterwards.
bool VkTreeWidget::RecurDeleteItem(VkTreeItem* row)
{
    if (!row || !m_pFirst || !m_pFirst->Contains(row))
        return false;
    // Each call unlinks the current first child and moves its sibling up, which is what ends the
    // loop.
    while (row->m_pFirstChild)
        RecurDeleteItem(row->m_pFirstChild);
    if (row->m_pParent && row->m_pParent->m_pFirstChild == row) {
        row->m_pParent->m_pFirstChild = row->m_pNext;
    } else if (m_pFirst == row) {
        m_pFirst = row->m_pNext;
    } else {
        VkTreeItem* prev = row->m_pParent ? row->m_pParent->m_pFirstChild : m_pFirst;
        while (prev && prev->m_pNext != row)
            prev = prev->m_pNext;
        if (prev)
            prev->m_pNext = row->m_pNext;
    }
    row->m_pNext = nullptr;
    qDebug() << row->m_strText;
    // The flag stays set through the recursion, so descendants are released the same way as the
    // row itself.
    if (m_bDeferDelete) {
        // The row is still inside its own signal: release it after that has returned.
        row->hide();
        row->setParent(nullptr);
        row->deleteLater();
    } else {
        delete row;
    }
    // Selection falls back to the first top row after a removal.
    if (m_pFirst)
        m_pFirst->setChecked(true);
    return true;
}

// Mode 1 only, and looks at top rows only; null when none is marked.
VkTreeItem* VkTreeWidget::GetCheckedItem() const
{
    if (m_nMode != 1)
        return nullptr;
    for (VkTreeItem* it = m_pFirst; it; it = it->m_pNext)
        if (it->IsItemChecked())
            return it;
    return nullptr;
}

// Mode 0 only. Collects marked direct children of the top rows; marks on top rows themselves or on
// deeper rows are not reported.
QVector<VkTreeItem*> VkTreeWidget::GetSelectedItems() const
{
    QVector<VkTreeItem*> out;
    if (m_nMode != 0)
        return out;
    for (VkTreeItem* top = m_pFirst; top; top = top->m_pNext) {
        qDebug() << top->m_strText;
        for (VkTreeItem* c = top->m_pFirstChild; c; c = c->m_pNext) {
            if (c->IsItemChecked()) {
                out.append(c);
                qDebug() << c->m_strText;
            }
        }
    }
    return out;
}

bool VkTreeWidget::SetItemText(VkTreeItem* item, const QString& text)
{
    if (!item || (m_pFirst && !m_pFirst->Contains(item)))
        return false;
    item->SetText(text);
    return true;
}

void VkTreeWidget::OnDelItem(VkTreeItem* pItemDel)
{
    // Emitted before the removal, while the row's text and data can still be read.
    emit DelItem(pItemDel->m_strText, pItemDel->m_nUserData);
    m_bDeferDelete = true;
    RecurDeleteItem(pItemDel);
    // Cleared again so that a later DeleteItem frees its rows at once.
    m_bDeferDelete = false;
    OnDisplay();
}

void VkTreeWidget::OnItemNameChanged(VkTreeItem* item)
{
    if (item)
        emit ItemNameChanged(item->m_nUserData);
}

namespace {
// Sets the mark on all descendants but not on row itself.
void SetMarks(VkTreeItem* row, bool on)
{
    for (VkTreeItem* c = row->GetFirstChild(); c; c = c->GetNextSibling()) {
        c->SetItemChecked(on);
        SetMarks(c, on);
    }
}
int CountShown(const VkTreeItem* it)
{
    int n = 0;
    for (; it; it = it->GetNextSibling()) {
        // isHidden() reports the row's own hidden flag, which PlaceItems and HideFrom control, so
        // the count also holds while the tree itself is not on screen.
        if (!it->isHidden())
            ++n;
        n += CountShown(it->GetFirstChild());
    }
    return n;
}
}  // namespace

// In mode 0 the new mark is copied to all descendants, then the direct parent is marked only if
// all its children are. With three children, marking the last one marks the parent, and unmarking
// one clears it. In mode 1 the other top rows lose their marks.
void VkTreeWidget::OnCkChanged(VkTreeItem* row)
{
    if (!row)
        return;
    if (m_nMode == 0) {
        const bool on = row->IsItemChecked();
        SetMarks(row, on);
        if (VkTreeItem* parent = row->m_pParent) {
            bool all = true;
            for (VkTreeItem* c = parent->m_pFirstChild; c; c = c->m_pNext)
                all = all && c->IsItemChecked();
            parent->SetItemChecked(all);
        }
    } else if (m_nMode == 1) {
        for (VkTreeItem* it = m_pFirst; it; it = it->m_pNext)
            if (it != row)
                it->SetItemChecked(false);
    }
}

int VkTreeWidget::VisibleRowCount() const
{
    return CountShown(m_pFirst);
}

void VkTreeWidget::OnDisplay()
{
    if (!m_pFirst) {
        m_ptOffset = QPoint(0, 0);
        m_pBar->hide();
        return;
    }
    const int rh = VkTreeItem::kRowHeight;
    QRect r = rect();
    r.setBottom(r.top() + rh);
    r.translate(0, -m_pBar->value());
    // The first pass uses the full width. It has to run before counting, because it decides which
    // rows are shown.
    m_pFirst->PlaceItems(r);
    const int v = VisibleRowCount();
    // Ten shown rows need 270 pixels; in a height of 200 the bar appears, the rows are placed
    // again 17 pixels narrower, and the range becomes 0 to 70.
    if (height() < v * rh) {
        r.setRight(r.right() - 17);
        m_pBar->show();
        m_pFirst->PlaceItems(r);
    } else {
        m_ptOffset = QPoint(0, 0);
        m_pBar->hide();
    }
    // When the rows fit, the maximum comes out as zero or less and Qt raises it to the minimum, so
    // the value returns to 0. A value cut back by the new range emits valueChanged, which moves
    // the rows through OnValueChanged.
    m_pBar->setRange(0, v * rh - height());
    m_pBar->setPageStep(height());
}

void VkTreeWidget::OnValueChanged(int nVal)
{
    if (!m_pFirst)
        return;
    m_ptOffset.setY(-nVal);
    QRect r = rect();
    r.setBottom(r.top() + VkTreeItem::kRowHeight);
    r.setRight(r.right() - 17);
    // The offset is zero or negative, so the first row starts above the top edge; a bar value of
    // 54 hides two rows.
    r.translate(0, m_ptOffset.y());
    m_pFirst->PlaceItems(r);
}

void VkTreeWidget::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0xF0F0F0));
}

void VkTreeWidget::resizeEvent(QResizeEvent*)
{
    QRect b = rect();
    // Gives a bar 16 pixels wide, which fits into the 17 that the rows leave free.
    b.setLeft(rect().right() - 15);
    m_pBar->setGeometry(b);
    m_pBar->setSingleStep(27);
    OnDisplay();
}

// Keeps the offset between height - content and 0, then hands it to the bar, whose valueChanged
// moves the rows. With content 270 and height 200, an offset of -81 becomes -70 and the bar goes
// to 70. Below a height of 10 nothing is adjusted.
void VkTreeWidget::Clamp()
{
    if (height() < 10)
        return;
    m_ptOffset.setY(qMin(m_ptOffset.y(), 0));
    const int content = VisibleRowCount() * VkTreeItem::kRowHeight;
    if (content < height())
        m_ptOffset.setY(0);
    else if (content - height() < -m_ptOffset.y())
        m_ptOffset.setY(height() - content);
    m_pBar->setValue(-m_ptOffset.y());
}

void VkTreeWidget::wheelEvent(QWheelEvent* e)
{
    if (!m_pBar->isHidden()) {
        // One row per event, whatever the size of the delta; a zero vertical delta counts as
        // downwards.
        if (e->angleDelta().y() <= 0)
            m_ptOffset.ry() -= VkTreeItem::kRowHeight;
        else
            m_ptOffset.ry() += VkTreeItem::kRowHeight;
        Clamp();
    }
    // Left ignored so that the event also travels on to the enclosing widget.
    e->ignore();
}
