/*
 * Builds a drop-down from a checkable button and a separate list widget. Toggling the button moves
 * the list into an enclosing window and shows it below the value box; choosing an item, moving the
 * pointer off the list or losing focus leads back through CloseList, which unchecks the button and
 * takes the list back. A row is identified by its text, for hover and the current value alike, so
 * the list keeps its items unique. Scrolling rests on m_ptOffset, whose y UpdateScroll holds at
 * zero or below.
 */
#include "VkComboBox.h"
#include "VkTextFit.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

// Painting uses this stored height while RowAt asks the font again, so the two must agree or a
// click would hit another row.
VkListWidget::VkListWidget(QWidget* parent) : QWidget(parent), m_nRowHeight(fontMetrics().height() + 10)
{
    setMouseTracking(true);
    m_pIndicator = new VkSliderBar(this, 1);
    m_pIndicator->hide();
}

void VkListWidget::AddItem(const QString& item)
{
    m_items.append(item);
    CommonTail();
}

void VkListWidget::AddItems(const QStringList& items)
{
    m_items.append(items);
    CommonTail();
}

void VkListWidget::InsertItem(int index, const QString& item)
{
    m_items.insert(index, item);
    CommonTail();
}

void VkListWidget::CommonTail()
{
    // Keeps the first of equal items; paintEvent marks hover by text, so a double would light up
    // twice.
    m_items.removeDuplicates();
    if (m_items.size() > kMaxRows) {
        m_pIndicator->show();
        m_ptOffset.ry() -= m_nRowHeight;
    } else {
        m_ptOffset = QPoint(0, 0);
        m_pIndicator->hide();
    }
    UpdateScroll();
}

void VkListWidget::RemoveItem(const QString& item)
{
    m_items.removeAll(item);
    update();
}

void VkListWidget::Clear()
{
    m_items.clear();
    update();
}

// Zero for an empty list, which VkComboBox replaces with 30. kMaxRows caps it, and longer lists
// scroll.
int VkListWidget::GetPreferredHeight() const
{
    return qMin(m_items.size(), kMaxRows) * (fontMetrics().height() + 10);
}

void VkListWidget::FitHeight()
{
    QRect g = geometry();
    // With 4 rows of 26 the bottom lies 104 below the top, a height of 105; resizeEvent takes one
    // pixel off, leaving exactly 104 for the rows.
    g.setBottom(g.top() + m_items.size() * (fontMetrics().height() + 10));
    setGeometry(g);
}

void VkListWidget::UpdateScroll()
{
    if (height() < 10)
        return;
    const int total = m_items.size() * m_nRowHeight;
    m_pIndicator->SetRange(0, total);
    m_pIndicator->SetScrollPos(-m_ptOffset.y());
    m_ptOffset.setY(qMin(m_ptOffset.y(), 0));
    // 20 rows of 26 make 520; in a view of 260 the offset stays between -260 and 0, so neither end
    // shows a gap.
    if (total < m_rcView.height())
        m_ptOffset.setY(0);
    else if (-m_ptOffset.y() > total - m_rcView.height())
        m_ptOffset.setY(m_rcView.height() - total);
    update();
}

void VkListWidget::resizeEvent(QResizeEvent*)
{
    m_rcView = QWidget::rect().adjusted(0, 0, 0, -1);
    QRect ind = m_rcView;
    ind.setLeft(ind.right() - 6);
    ind.adjust(-2, 1, 0, 0);
    m_pIndicator->setGeometry(ind);
    m_pIndicator->SetValue(m_rcView.height());
    UpdateScroll();
}

void VkListWidget::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(QWidget::rect(), Qt::white);
    p.save();
    p.setClipRect(m_rcView);
    QRect row = m_rcView.translated(0, m_ptOffset.y());
    row.setBottom(row.top() + m_nRowHeight);
    for (const QString& item : m_items) {
        if (item == m_strHover)
            p.fillRect(row, QColor(54, 175, 204, 255));
        p.drawText(row, Qt::AlignCenter, item);
        row.translate(0, m_nRowHeight);
    }
    p.restore();
    if (m_pIndicator->isVisible())
        p.fillRect(m_pIndicator->geometry().adjusted(-1, -1, 1, 1), QColor(0xC1C2C4));
}

int VkListWidget::RowAt(int y) const
{
    const int rh = fontMetrics().height() + 10;
    if (m_items.size() > kMaxRows)
        y -= m_ptOffset.y();
    // Negative y is tested first because -5 / 26 would round to row 0. At offset -52 in a
    // scrolling list, y = 30 becomes 82 and so row 3 of height 26. The result may lie past the
    // last row, so callers check it.
    return y < 0 ? -1 : y / rh;
}

void VkListWidget::mousePressEvent(QMouseEvent* e)
{
    m_ptLast = e->globalPos();
    m_nPressY = e->globalPos().y();
}

void VkListWidget::mouseMoveEvent(QMouseEvent* e)
{
    if (e->buttons() == Qt::LeftButton) {
        // Works like a scroll bar: pulling down moves the rows up, and with twice kMaxRows items
        // 10 pixels scroll 20.
        QPoint d = e->globalPos() - m_ptLast;
        m_ptLast = e->globalPos();
        const int n = m_items.size();
        const int rh = fontMetrics().height() + 10;
        if (n <= kMaxRows)
            d.setY(m_rcView.height() > 0 ? d.y() * rh * n / m_rcView.height() : 0);
        else
            d.setY(d.y() * n / kMaxRows);
        m_ptOffset -= d;
    } else if (e->buttons() == Qt::NoButton) {
        setCursor(Qt::ArrowCursor);
    } else {
        return;
    }
    const int row = RowAt(e->pos().y());
    if (row >= 0 && row < m_items.size()) {
        m_strHover = m_items.at(row);
        UpdateScroll();
        e->ignore();
    }
}

void VkListWidget::mouseReleaseEvent(QMouseEvent* e)
{
    // Up to 5 pixels of vertical movement still count as a click.
    m_nDragDistance = e->globalPos().y() - m_nPressY;
    if (qAbs(m_nDragDistance) > 5)
        return;  // a drag, not a choice
    const int row = RowAt(e->pos().y());
    if (row >= 0 && row < m_items.size()) {
        emit ItemClicked(m_items.at(row));
        e->ignore();
    }
}

void VkListWidget::wheelEvent(QWheelEvent* e)
{
    if (m_pIndicator->isVisible()) {
        if (e->angleDelta().y() <= 0)
            m_ptOffset.ry() -= m_nRowHeight;
        else
            m_ptOffset.ry() += m_nRowHeight;
        UpdateScroll();
    }
    e->ignore();
}

// The pointer leaving is enough to close the list: VkComboBox answers FocusLost with CloseList.
void VkListWidget::leaveEvent(QEvent*)
{
    m_strHover.clear();
    emit FocusLost();
}

void VkListWidget::showEvent(QShowEvent*)
{
    raise();
}

// ---------------------------------------------------------------------------------------

VkComboBox::VkComboBox(QWidget* parent) : QPushButton(parent), m_rcValue(QWidget::rect())
{
    m_pList = new XDroppingDownWidgetWrapper<VkListWidget, 1>(this);
    m_pList->hide();
    // The checked state stands for the open list, so each toggle goes through OnButtonClicked.
    setCheckable(true);
    connect(this, &QPushButton::toggled, this, &VkComboBox::OnButtonClicked);
    connect(m_pList, &VkListWidget::FocusLost, this, &VkComboBox::OnOptionListFocusLost);
    connect(m_pList, &VkListWidget::ItemClicked, this, &VkComboBox::OnItemClicked);
    installEventFilter(this);
}

void VkComboBox::SetTextRect(const QRect& r)
{
    m_rcLabel = r;
    m_rcValue = QWidget::rect();
    m_rcValue.setLeft(r.right());
}

void VkComboBox::resizeEvent(QResizeEvent* e)
{
    m_rcValue = QWidget::rect();
    m_rcValue.setLeft(m_rcLabel.right());
    QPushButton::resizeEvent(e);
}

void VkComboBox::SetItems(const QStringList& items)
{
    m_pList->AddItems(items);
}

int VkComboBox::GetItemCount() const
{
    return m_pList->GetCount();
}

bool VkComboBox::HasItem(const QString& item) const
{
    return m_pList->HasItem(item);
}

void VkComboBox::SetCurrentText(const QString& text)
{
    if (m_pList->HasItem(text)) {
        m_strCurrent = text;
        update();
        emit ItemChanged(text);
    } else {
        m_strCurrent.clear();
        update();
    }
}

void VkComboBox::SetCurrentIndex(int index)
{
    m_strCurrent = m_pList->GetItem(index);
    update();
    if (!m_strCurrent.isEmpty())
        emit ItemChanged(m_strCurrent);
}

int VkComboBox::GetCurrentIndex() const
{
    return m_pList->IndexOf(m_strCurrent);
}

void VkComboBox::Clear()
{
    m_pList->Clear();
    m_strCurrent.clear();
    m_pList->Clear();
}

void VkComboBox::SetSkinPath(const QString& dir)
{
    // dir is joined as it is and must end with a separator. A picture that fails to load is null,
    // and VkDrawValueArea then draws a plain box.
    m_pixNormal = QPixmap(dir + "VkComboBox_Normal.png");
    m_pixDown = QPixmap(dir + "VkComboBox_Down.png");
}

QWidget* VkComboBox::GetPopupParent() const
{
    QWidget* w = parentWidget();
    if (!w)
        return const_cast<VkComboBox*>(this);
    // Stops at the first modal ancestor or the topmost one, so small containers in between do not
    // clip the list.
    while (w->parentWidget() && !w->isModal())
        w = w->parentWidget();
    return w;
}

QRect VkComboBox::MapRectToPopupParent(const QRect& r, QWidget* popup) const
{
    if (popup == this)
        return r;
    return QRect(mapTo(popup, r.topLeft()), mapTo(popup, r.bottomRight()));
}

void VkComboBox::OnButtonClicked(bool bClicked)
{
    if (!bClicked) {
        CloseList();
        return;
    }
    QWidget* popup = GetPopupParent();
    // Comes before setGeometry, because the position is relative to the parent. setParent also
    // hides the widget, so show() comes last.
    m_pList->setParent(popup);
    int h = m_pList->GetPreferredHeight();
    if (h == 0)
        h = 30;
    QRect r(m_rcValue.bottomLeft(), QSize(m_rcValue.width(), h));
    r.translate(0, 2);
    m_pList->setGeometry(MapRectToPopupParent(r, popup));
    m_pList->show();
}

void VkComboBox::CloseList()
{
    // If the button is checked this emits toggled and re-enters CloseList through OnButtonClicked;
    // the inner call finds it unchecked, so the nesting ends there.
    setChecked(false);
    m_pList->hide();
    // Taken back so that the combo box owns the list again, not the window.
    if (m_pList->parentWidget() != this)
        m_pList->setParent(this);
}

void VkComboBox::OnOptionListFocusLost()
{
    CloseList();
}

void VkComboBox::focusOutEvent(QFocusEvent* e)
{
    CloseList();
    QPushButton::focusOutEvent(e);
}

void VkComboBox::OnItemClicked(const QString& strItem)
{
    // Kept to tell a new choice from a repeated one: SelectedChanged needs a change, ItemClicked
    // comes either way. The value is set before both.
    const QString old = m_strCurrent;
    CloseList();
    m_strCurrent = strItem;
    update();
    if (strItem != old)
        emit SelectedChanged();
    emit ItemClicked();
}

bool VkComboBox::eventFilter(QObject* obj, QEvent* e)
{
    // Presses on the label must not open the list.
    if (obj == this && (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseButtonDblClick)) {
        auto* me = static_cast<QMouseEvent*>(e);
        // Returning true swallows the press, so the button does not toggle.
        if (!m_rcValue.contains(me->pos()))
            return true;
    }
    return QPushButton::eventFilter(obj, e);
}

void VkDrawValueArea(QPainter& p, const QRect& value, const QPixmap& img)
{
    QRect text = value;
    text.setRight(text.right() - 23);
    QRect arrow = value;
    arrow.setLeft(arrow.right() - 23);
    if (img.isNull()) {
        p.save();
        p.fillRect(value, Qt::white);
        p.setPen(QColor(0x83A0AE));
        p.drawRect(value.adjusted(0, 0, -1, -1));
        const QPoint c = arrow.center();
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x536977));
        const QPoint tri[3] = {c + QPoint(-5, -2), c + QPoint(5, -2), c + QPoint(0, 4)};
        p.drawPolygon(tri, 3);
        p.restore();
        return;
    }
    // Splits the picture as the target is split: the arrow part is 24 columns wide in both and
    // keeps its width, while the rest stretches with the box.
    QRect srcBody = img.rect();
    srcBody.setRight(srcBody.right() - 23);
    QRect srcArrow = img.rect();
    srcArrow.setLeft(srcArrow.right() - 23);
    p.drawPixmap(text, img, srcBody);
    p.drawPixmap(arrow, img, srcArrow);
}

void VkComboBox::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    VkDrawValueArea(p, m_rcValue, isDown() ? m_pixDown : m_pixNormal);
    QRect text = m_rcValue;
    text.setRight(text.right() - 23);
    // Drawn before the font change below, so the value keeps the widget's font and the label gets
    // 16 pixels.
    p.drawText(text, Qt::AlignCenter, m_strCurrent);
    QFont f = p.font();
    f.setPixelSize(16);
    p.setFont(f);
    // A few pixels kept clear before the value box.
    if (m_rcLabel.width() > 4)
        VkDrawFittedText(p, m_rcLabel.adjusted(0, 0, -4, 0), Qt::AlignLeft | Qt::AlignVCenter, m_strLabel);
    else
        p.drawText(m_rcLabel, Qt::AlignLeft | Qt::AlignVCenter, m_strLabel);
    if (isChecked()) {
        p.setOpacity(0.3);
        p.fillRect(m_rcValue, QColor::fromRgba(0xFF157BCAu));
    }
}
