/*
 * Draws a table with a header, optional check marks and a vertical scroll bar, and handles its
 * mouse input without item widgets. Titles and widths are parallel lists, as are rows and checks,
 * so each pair has to change together. Scrolling rests on m_ptOffset, whose y is zero or negative:
 * drags, the wheel and the scroll bar change it, and UpdateScroll limits it and passes it on to
 * the bar. Painting and hit tests start from the rectangles set in resizeEvent and shift the rows
 * by that offset.
 */
#include "VkTableWidget.h"

#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QWheelEvent>

#include "VkButtons.h"

VkTableWidget::VkTableWidget(QWidget* parent) : QWidget(parent)
{
    m_body.header = &m_header;
    m_pScrollBar = new VkScrollBar(this, 1);
    setMouseTracking(true);
    m_header.showCheck = true;
    // CurrentVal comes from the user's mouse on the bar, not from SetScrollPos, so UpdateScroll
    // can set the bar without being called back.
    connect(m_pScrollBar, &VkScrollBar::CurrentVal, this, &VkTableWidget::OnValueChanged);
}

// The file names are appended directly, so the directory must end with a separator.
void VkTableWidget::SetSkinPath(const QString& dir)
{
    m_pixCheck = QPixmap(dir + "VkCheckBox_Normal.png");
    m_pixChecked = QPixmap(dir + "VkCheckBox_Checked.png");
}

// An index past the end appends and a negative one inserts at the front. Rows that already exist
// are not widened here; SetCellText does that when a cell is needed.
void VkTableWidget::AddColumn(int index, const QString& title, int width)
{
    index = qBound(0, index, m_header.titles.size());
    m_header.widths.insert(index, width);
    m_header.titles.insert(index, title);
}

void VkTableWidget::SetColumnTitle(int index, const QString& title)
{
    UpdateColumnTitle(index, title);
}

void VkTableWidget::UpdateColumnTitle(int index, const QString& title)
{
    if (index < 0 || index >= m_header.titles.size())
        return;
    m_header.titles[index] = title;
    update();
}

void VkTableWidget::InsertRow(int index, const QString& text)
{
    // The text goes into the first cell and the other columns start empty, so the row matches the
    // current column count.
    QStringList row;
    row << text;
    for (int i = 1; i < m_header.titles.size(); ++i)
        row << QString();
    index = qBound(0, index, m_body.rows.size());
    m_body.rows.insert(index, row);
    m_body.checks.insert(index, false);
    if (m_body.rows.size() < kVisibleRows)
        m_ptOffset = QPoint(0, 0);
    UpdateScroll();
    update();
}

// Returns 0 once the text is stored, and also for a negative row. A row past the end or a negative
// column returns the row count, and a column past the end returns the column count.
int VkTableWidget::SetCellText(int row, int column, const QString& text)
{
    if (row < 0)
        return 0;
    if (row >= m_body.rows.size() || column < 0)
        return m_body.rows.size();
    if (column >= m_header.titles.size())
        return m_header.titles.size();
    // A row inserted before later columns were added is widened on demand.
    QStringList& cells = m_body.rows[row];
    while (cells.size() <= column)
        cells << QString();
    cells[column] = text;
    update();
    return 0;
}

// Expects ascending row numbers without repeats, as GetCheckedRows delivers them. Each removal
// moves the later rows up by one, so the i-th number is lowered by i: for 1 and 3, row 1 goes
// first and the old row 3 is then found at 2.
void VkTableWidget::RemoveRows(const QList<int>& rows)
{
    for (int i = 0; i < rows.size(); ++i) {
        const int j = rows.at(i) - i;
        if (j < 0 || j >= m_body.rows.size())
            continue;
        m_body.rows.removeAt(j);
        m_body.checks.remove(j);
    }
    // Needed because AllMarksSet counts an empty table as fully marked.
    if (m_body.rows.isEmpty())
        m_header.allChecked = false;
    update();
}

// Removes the rows with their marks and the selection; the columns stay.
void VkTableWidget::Clear()
{
    m_header.allChecked = false;
    m_body.rows.clear();
    m_body.checks.clear();
    m_nCurrentRow = -1;
    UpdateScroll();
    update();
}

// True for an empty list, so callers make sure there is at least one row before storing the result
// in the header.
bool VkTableWidget::AllMarksSet() const
{
    for (bool b : m_body.checks)
        if (!b)
            return false;
    return true;
}

// Does not emit ItemChecked; that signal reports clicks by the user.
void VkTableWidget::SetItemChecked(int row, bool checked)
{
    if (row < 0 || row >= m_body.checks.size())
        return;
    m_body.checks[row] = checked;
    m_header.allChecked = AllMarksSet();
    update();
}

QList<int> VkTableWidget::GetCheckedRows() const
{
    QList<int> out;
    for (int i = 0; i < m_body.checks.size(); ++i)
        if (m_body.checks.at(i))
            out << i;
    return out;
}

void VkTableWidget::resizeEvent(QResizeEvent* e)
{
    const int oldRowHeight = m_body.rowHeight;
    QRect h = QWidget::rect();
    h.setBottom(h.top() + m_header.height);
    // Moves the header down by 30 pixels and leaves 42 on the right, where the scroll bar takes
    // the outer 33.
    h.adjust(10, 30, -42, 30);
    m_header.rect = h;
    QRect b = QWidget::rect();
    b.setTop(h.bottom());
    b.adjust(10, 0, -42, -7);
    // At least 1, since Snap divides by the row height.
    m_body.rowHeight = qMax(1, b.height() / kVisibleRows);
    // The body shrinks to whole rows plus one pixel, because the bottom is inclusive. With 10
    // visible rows, 307 pixels would give rows of 30 and a body of 301.
    b.setBottom(b.top() + kVisibleRows * m_body.rowHeight);
    m_body.rect = b;
    QRect sb = QWidget::rect();
    sb.setLeft(sb.right() - 32);
    m_pScrollBar->setGeometry(sb);
    // The page length must be in place before UpdateScroll, whose SetScrollPos call limits the
    // position with it.
    m_pScrollBar->SetValue(b.height());
    const int n = m_body.rows.size();
    // Keeps the same row at the top when the row height changes: an offset of -60 with rows of 20
    // becomes -90 with rows of 30. The first resize has no valid old size and skips this.
    if (n > 0 && e->oldSize().width() >= 1 && e->oldSize().height() >= 1)
        m_ptOffset.setY(int(qint64(m_ptOffset.y()) * (n * m_body.rowHeight) / (qint64(n) * oldRowHeight)));
    UpdateScroll();
}

// The range is set before the position because the bar limits one by the other. The offset then
// gets matching limits: 12 rows of 30 in a body of 301 allow 0 down to -59. When the rows do not
// fill the body the offset is 0, and the bar hides its handle because its page exceeds the range.
void VkTableWidget::UpdateScroll()
{
    const int total = m_body.rows.size() * m_body.rowHeight;
    m_pScrollBar->SetRange(0, total);
    m_pScrollBar->SetScrollPos(-m_ptOffset.y());
    m_ptOffset.setY(qMin(m_ptOffset.y(), 0));
    if (total < m_body.rect.height())
        m_ptOffset.setY(0);
    else if (-m_ptOffset.y() > total - m_body.rect.height())
        m_ptOffset.setY(m_body.rect.height() - total);
}

// Moves the offset to a row boundary, dropping a partly scrolled row: with rows of 30, -45 becomes
// -30. The extra -1 serves the lower end, where the limit is one pixel short of a boundary: -59
// becomes -60 instead of jumping back to -30.
void VkTableWidget::Snap()
{
    m_ptOffset.setY(((m_ptOffset.y() - 1) / m_body.rowHeight) * m_body.rowHeight);
}

void VkTableWidget::OnValueChanged(int nVal)
{
    m_ptOffset.setY(-nVal);
    Snap();
    // Hands the snapped position back to the bar, so its handle moves in steps of whole rows.
    UpdateScroll();
    update();
}

// Shared by painting and clicking, so a mark reacts where it is drawn.
QRect VkTableWidget::MarkIn(const QRect& cell) const
{
    return VkMarkBox(cell, m_pixCheck);
}

// Slides an 11-pixel zone along the right borders of the columns: with the header's left at 10 and
// widths of 80 and 120, the zones centre on 90 and 210. The result is the column left of the
// border, or -1, and the point must lie in the header.
int VkTableWidget::GetColumnBorderAt(const QPoint& pt) const
{
    const QRect& h = m_header.rect;
    QRect zone(h.left() - 5, h.top(), 11, h.height());
    for (int i = 0; i < m_header.widths.size(); ++i) {
        zone.translate(m_header.widths.at(i), 0);
        if (zone.contains(pt) && h.contains(pt))
            return i;
    }
    return -1;
}

int VkTableWidget::GetRowAt(const QPoint& pt) const
{
    const QRect& b = m_body.rect;
    QRect r(b.left(), b.top() + m_ptOffset.y(), b.width(), m_body.rowHeight);
    for (int i = 0; i < m_body.rows.size(); ++i) {
        // A row that is partly scrolled out cannot be hit, just as paintEvent does not draw its
        // cells.
        if (r.contains(pt) && b.contains(r))
            return i;
        r.translate(0, m_body.rowHeight);
    }
    return -1;
}

void VkTableWidget::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QPen oldPen = p.pen();
    const QRect& hr = m_header.rect;
    const QRect& br = m_body.rect;
    const int rh = m_body.rowHeight;
    p.setPen(Qt::white);
    p.fillRect(hr, QColor(0x83A0AE));

    // Stripes, even when there are fewer rows.
    p.setClipRect(br);
    // The stripes move with the offset, so a row keeps its shade while scrolling.
    QRect s = br.translated(0, m_ptOffset.y()).adjusted(1, 1, -1, -1);
    s.setHeight(rh);
    const int stripes = qMax(m_body.rows.size(), kVisibleRows);
    for (int i = 0; i < stripes; ++i) {
        p.fillRect(s, (i % 2) ? QColor(0xBBC6CC) : QColor(0xD2D2D4));
        p.drawLine(s.left(), s.bottom() - 1, s.right(), s.bottom() - 1);
        s.translate(0, rh);
    }

    p.setClipRect(hr);
    p.drawLine(hr.topLeft(), hr.topRight());
    p.drawLine(hr.bottomLeft(), hr.bottomRight());

    const int ncol = m_header.titles.size();
    if (ncol > 0) {
        // Header and body are clipped as one area here, so the column lines run through both.
        QRect c = hr;
        c.setBottom(br.bottom());
        p.setClipRect(c);
        QFont f = p.font();
        f.setPixelSize(16);
        p.setFont(f);
        p.setPen(Qt::white);
        p.drawLine(c.topLeft(), c.bottomLeft());
        p.drawLine(c.topRight(), c.bottomRight());
        int x = c.left();
        for (int i = 0; i < ncol; ++i) {
            const int w = m_header.widths.at(i);
            const int right = x + w;
            p.drawLine(right, c.top(), right, c.bottom());
            QRect title(x, c.top(), w, m_header.height);
            if (m_header.showCheck && i == 0) {
                const QRect mark = MarkIn(title);
                VkDrawMark(p, mark, m_header.allChecked ? m_pixChecked : m_pixCheck, m_header.allChecked);
                // The title is centred in the space right of the mark rather than in the whole
                // column.
                title.setLeft(mark.right() + 3);
            }
            title.translate(1, 0);
            p.drawText(title, Qt::AlignCenter, m_header.titles.at(i));
            x += w;
        }
        f.setPixelSize(14);
        p.setFont(f);
        p.setPen(oldPen);
    }

    p.setClipRect(br.adjusted(0, 0, 0, 1));
    const QRect inside = br.adjusted(0, 0, 0, 1);
    QRect r(br.left(), br.top() + m_ptOffset.y(), br.width(), rh);
    for (int i = 0; i < m_body.rows.size(); ++i, r.translate(0, rh)) {
        // Rows not wholly inside the body are left out rather than cut, so just their stripe shows
        // during a drag.
        if (!inside.contains(r))
            continue;
        if (i == m_nCurrentRow)
            p.fillRect(r, QColor(54, 175, 204, 255));
        const QStringList& cells = m_body.rows.at(i);
        int x = r.left();
        for (int k = 0; k < cells.size() && k < m_header.widths.size(); ++k) {
            const int w = m_header.widths.at(k);
            QRect cell(x, r.top(), w, rh);
            if (k == 0 && m_header.showCheck) {
                const QRect mark = MarkIn(cell);
                const bool on = m_body.checks.at(i);
                VkDrawMark(p, mark, on ? m_pixChecked : m_pixCheck, on);
                cell.setLeft(mark.right() + 3);
            }
            // A text longer than its column ends in an ellipsis instead of being cut off.
            p.drawText(cell, Qt::AlignCenter, p.fontMetrics().elidedText(cells.at(k), Qt::ElideRight, cell.width()));
            x += w;
        }
    }

    const QRect frame = hr.united(br).adjusted(-1, -1, 1, 1);
    p.setClipRect(frame);
    p.setPen(QColor(0x83A0AE));
    p.drawLine(frame.topLeft(), frame.topRight());
    p.drawLine(frame.topRight(), frame.bottomRight());
    p.drawLine(frame.bottomLeft(), frame.bottomRight());
    p.drawLine(frame.topLeft(), frame.bottomLeft());
}

void VkTableWidget::mousePressEvent(QMouseEvent* e)
{
    m_ptLast = e->pos();
    // Decides what a following drag does: a border index resizes that column, -1 scrolls the rows.
    m_nPressedBorder = GetColumnBorderAt(e->pos());
}

void VkTableWidget::mouseMoveEvent(QMouseEvent* e)
{
    if (e->buttons() & Qt::LeftButton) {
        QPoint pt = e->pos();
        // Pulls the pointer back inside the table, so a border cannot be dragged past the right
        // edge.
        if (pt.x() > m_header.rect.right())
            pt.setX(m_header.rect.right() - 3);
        const QPoint mv = pt - m_ptLast;
        m_ptLast = pt;
        if (m_nPressedBorder < 0) {
            m_ptOffset.ry() += mv.y();
        } else if (m_nPressedBorder < m_header.widths.size()) {
            int& w = m_header.widths[m_nPressedBorder];
            w += mv.x();
            // Keeps a sliver of the column, so its border can still be grabbed and pulled open
            // again.
            if (w <= 0)
                w = 3;
        }
        UpdateScroll();
        update();
        return;
    }
    // Checked with no button held, so the cursor does not change in the middle of a drag.
    if (e->buttons() == Qt::NoButton)
        setCursor(GetColumnBorderAt(e->pos()) >= 0 ? Qt::SplitHCursor : Qt::ArrowCursor);
}

void VkTableWidget::mouseReleaseEvent(QMouseEvent* e)
{
    if (m_nPressedBorder >= 0) {
        m_nPressedBorder = -1;
        setCursor(Qt::ArrowCursor);
    } else {
        Snap();
    }
    const int n = m_body.rows.size();
    if (!m_header.titles.isEmpty() && n > 0) {
        // A release anywhere but on a fully visible row gives -1 and clears the selection.
        m_nCurrentRow = GetRowAt(e->pos());
        // Hidden marks do not react: the pages that switch the column off read no marks.
        if (m_header.showCheck) {
            const QRect title(m_header.rect.left(), m_header.rect.top(), m_header.widths.at(0), m_header.height);
            if (MarkIn(title).contains(e->pos())) {
                m_header.allChecked = !m_header.allChecked;
                // All marks are stored before the first signal goes out, so a slot calling
                // GetCheckedRows sees the finished state.
                for (int i = 0; i < n; ++i)
                    m_body.checks[i] = m_header.allChecked;
                for (int i = 0; i < n; ++i)
                    emit ItemChecked(i, m_header.allChecked);
            }
            const QRect inner = m_body.rect.adjusted(1, 1, -1, -1);
            QRect r(inner.left(), inner.top() + m_ptOffset.y(), inner.width(), m_body.rowHeight);
            for (int i = 0; i < n; ++i, r.translate(0, m_body.rowHeight)) {
                const QRect mark = MarkIn(QRect(r.left(), r.top(), m_header.widths.at(0), m_body.rowHeight));
                if (mark.contains(e->pos()) && m_body.rect.contains(r)) {
                    m_body.checks[i] = !m_body.checks[i];
                    emit ItemChecked(i, m_body.checks[i]);
                    break;
                }
            }
        }
        // Clearing one row's mark also clears the header's, and setting the last missing one sets
        // it.
        m_header.allChecked = AllMarksSet();
    }
    update();
}

void VkTableWidget::mouseDoubleClickEvent(QMouseEvent*)
{
    // The row was selected by the release of the first click, which arrives before the double
    // click.
    if (!m_body.rows.isEmpty() && m_nCurrentRow >= 0) {
        emit ItemClicked(m_nCurrentRow);
        update();
    }
}

void VkTableWidget::wheelEvent(QWheelEvent* e)
{
    // Each event moves one row, whatever the size of its delta, and UpdateScroll stops it at
    // either end.
    if (e->angleDelta().y() <= 0)
        m_ptOffset.ry() -= m_body.rowHeight;
    else
        m_ptOffset.ry() += m_body.rowHeight;
    UpdateScroll();
    update();
    // Ignored after use, so the parent widget receives the wheel event too.
    e->ignore();
}

void VkTableWidget::leaveEvent(QEvent*) {}
