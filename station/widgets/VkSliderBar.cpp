/*
 * Draws and operates bars whose state is four integers: minimum, maximum, position and value,
 * where the value is the length of the fill or handle. The setters store and repaint, the paint
 * code scales the integers to pixels, and the mouse handlers scale pixels back to integers with
 * the same proportion. The progress bar turns a drag into a new value, while the scroll bar keeps
 * the value as its page length and moves the position. Range and value have to be set before the
 * position, because SetScrollPos limits it against both.
 */
#include "VkSliderBar.h"

#include <QMouseEvent>
#include <QPainter>

namespace {
// The product is formed in 64 bits, so two int factors cannot overflow, and the quotient is cut
// towards zero. A zero divisor gives 0, which covers an empty range or a bar without length.
int ScaleDiv(qint64 a, qint64 b, qint64 c) { return c == 0 ? 0 : int(a * b / c); }
}

VkSliderBar::VkSliderBar(QWidget* parent, int orientation) : QWidget(parent), m_nOrientation(orientation) {}

void VkSliderBar::SetRange(int minimum, int maximum)
{
    m_nMin = minimum;
    m_nMax = maximum;
    update();
}

// Keeps the whole handle inside the range: with 0..1000 and a value of 300, a request for 800
// becomes 700. The lower limit is tested last and so wins when the value is longer than the range.
// No signal is sent, so a listener may call this from its own slot without causing a loop.
void VkSliderBar::SetScrollPos(int pos)
{
    if (pos > m_nMax - m_nValue)
        pos = m_nMax - m_nValue;
    if (pos < m_nMin)
        pos = m_nMin;
    m_nScrollPos = pos;
    update();
}

void VkSliderBar::SetValue(int value)
{
    m_nValue = value;
    update();
}

// Also keeps a bar without a range from being painted or hit. A scroll bar whose page is longer
// than its content fails the value test and therefore shows no handle.
bool VkSliderBar::IsValid() const
{
    return m_nMin >= 0 && m_nMin <= m_nScrollPos && m_nScrollPos <= m_nMax && m_nValue <= m_nMax - m_nMin &&
           m_nMax - m_nMin > 0;
}

// Length and offset are both shares of the bar: 200 pixels, range 0..1000, value 300 and position
// 500 give a length of 60 and an offset of 100. Painting and the scroll bar's hit test both come
// through here, so what is seen is what can be grabbed.
QRect VkSliderBar::HandleRect(QRect h) const
{
    const int range = m_nMax - m_nMin;
    const int extent = m_nOrientation == 1 ? h.height() : h.width();
    int len = ScaleDiv(extent, m_nValue, range);
    // QRect's bottom and right are inclusive, so the handle covers len + 1 pixels; the cap keeps a
    // full handle within the bar.
    if (len >= extent)
        len = extent - 1;
    const int off = ScaleDiv(extent, m_nScrollPos, range);
    if (m_nOrientation == 1) {
        h.setBottom(h.top() + len);
        h.translate(0, off);
    } else {
        h.setRight(h.left() + len);
        h.translate(off, 0);
    }
    return h;
}

// The ends keep their length and the middle stretches, which needs a bar and an image longer than
// 40 pixels in the bar's direction. The far end is 21 pixels because it is counted back from the
// inclusive last pixel; it covers the middle's last line by one, so no gap can open.
void VkSliderBar::DrawTrack(QPainter& p, const QRect& r) const
{
    const QPixmap& b = m_pixBg;
    if (m_nOrientation == 1) {
        p.drawPixmap(QRect(r.left(), r.top(), r.width(), 20), b, QRect(0, 0, b.width(), 20));
        p.drawPixmap(QRect(r.left(), r.top() + 20, r.width(), r.height() - 40), b,
                     QRect(0, 20, b.width(), b.height() - 40));
        p.drawPixmap(QRect(r.left(), r.bottom() - 20, r.width(), 21), b, QRect(0, b.rect().bottom() - 20, b.width(), 21));
    } else {
        p.drawPixmap(QRect(r.left(), r.top(), 20, r.height()), b, QRect(0, 0, 20, b.height()));
        p.drawPixmap(QRect(r.left() + 20, r.top(), r.width() - 40, r.height()), b,
                     QRect(20, 0, b.width() - 40, b.height()));
        p.drawPixmap(QRect(r.right() - 20, r.top(), 21, r.height()), b, QRect(b.rect().right() - 20, 0, 21, b.height()));
    }
}

void VkSliderBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QRect r = rect();
    if (m_pixBg.isNull()) {
        p.fillRect(r, m_clrBg);
        // drawRect strokes one pixel beyond the right and bottom of its rectangle, so it is shrunk
        // to keep those lines visible. The handle is then laid out in the smaller rectangle as
        // well.
        if (m_pixPercent.isNull())
            r.adjust(0, 0, -1, -1);
        // The pen is put back afterwards, or the percentage text would take the border colour.
        const QPen old = p.pen();
        p.setPen(m_clrBorder);
        p.drawRect(r);
        p.setPen(old);
    } else {
        DrawTrack(p, r);
    }
    if (!IsValid())
        return;
    QRect h = HandleRect(r);
    const QPixmap& pp = m_pixPercent;
    if (pp.isNull()) {
        h.adjust(1, 1, 0, 0);
        // A border of its own colour must not be covered, so the handle steps in one more pixel on
        // each side.
        if (m_clrBorder != m_clrBg)
            h.adjust(1, 1, -1, -1);
        p.fillRect(h, m_clrHandle);
        return;
    }
    // A fill shorter than its two end caps is drawn whole: the caps' middle would be of
    // negative length (bars over 1600 pixels long have caps over 16 pixels).
    if (m_nOrientation == 1) {
        int cap = height() / 100;
        if (cap < 16 && h.height() >= 16)
            cap = 16;
        if (h.height() < qMax(cap, 16)) {
            p.drawPixmap(h, pp, QRect(0, 0, pp.width(), h.height()));
            return;
        }
        // On a 400-pixel bar the cap of 4 is raised to 16, so each end gets about 8 pixels; a
        // 120-pixel fill then has a stretched middle of 104.
        const int half = cap / 2;
        p.drawPixmap(QRect(h.left(), h.top(), h.width(), half), pp, QRect(0, 0, pp.width(), half));
        p.drawPixmap(QRect(h.left(), h.top() + half, h.width(), h.height() - cap), pp,
                     QRect(0, half, pp.width(), pp.height() - cap));
        p.drawPixmap(QRect(h.left(), h.bottom() - half, h.width(), half + 1), pp,
                     QRect(0, pp.rect().bottom() - half, pp.width(), half + 1));
    } else {
        int cap = width() / 100;
        if (cap < 16 && h.width() >= 16)
            cap = 16;
        if (h.width() < qMax(cap, 16)) {
            p.drawPixmap(h, pp, QRect(0, 0, h.width(), pp.height()));
        } else {
            const int half = cap / 2;
            p.drawPixmap(QRect(h.left(), h.top(), half, h.height()), pp, QRect(0, 0, half, pp.height()));
            p.drawPixmap(QRect(h.left() + half, h.top(), h.width() - cap, h.height()), pp,
                         QRect(half, 0, pp.width() - cap, pp.height()));
            p.drawPixmap(QRect(h.right() - half, h.top(), half + 1, h.height()), pp,
                         QRect(pp.rect().right() - half, 0, half + 1, pp.height()));
        }
        // Reached by horizontal bars with a fill image. The value is measured against the length
        // of the range and cut, not rounded: 2 of 3 shows 66%.
        p.drawText(rect(), Qt::AlignCenter, QString("%1%").arg(ScaleDiv(m_nValue, 100, m_nMax - m_nMin)));
    }
}

// ---------------------------------------------------------------------------------------

VkProgressBar::VkProgressBar(QWidget* parent, int orientation) : VkSliderBar(parent, orientation)
{
    // Without tracking, moves with no button held would not arrive and the thumb could not light
    // up under the pointer.
    setMouseTracking(true);
}

// The value is a length counted from the minimum, so for a range of 20..120 it runs from 0 to 100.
// Staying in these limits is what keeps IsValid true for the value.
void VkProgressBar::SetProgress(int value)
{
    const int top = m_nMax - m_nMin;
    if (value > top)
        value = top;
    if (value < 0)
        value = 0;
    SetValue(value);
}

void VkProgressBar::SetThumbPixmap(const QPixmap& p)
{
    m_pixThumb = p;
    update();
}

void VkProgressBar::SetThumbDownPixmap(const QPixmap& p)
{
    m_pixThumbHot = p;
    update();
}

void VkProgressBar::SetThumbMargin(int margin)
{
    m_nThumbMargin = margin;
    update();
}

QSize VkProgressBar::ThumbSize() const
{
    // Without a thumb image a small square stands in, so the bar can still be dragged.
    return m_pixThumb.isNull() ? QSize(12, 12) : m_pixThumb.size();
}

// A vertical fill grows upwards from the bottom and a horizontal one rightwards from the left,
// with the thumb centred on the moving end. In a 200-pixel vertical bar at 25 of 100 the fill's
// top is at 199 - 50 = 149, and a 12-pixel thumb starts at 143.
void VkProgressBar::PlaceThumb(const QRect& r, QRect& f, QRect& t, bool limit) const
{
    f = r;
    t = QRect(QPoint(0, 0), ThumbSize());
    const int range = m_nMax - m_nMin;
    const int extent = m_nOrientation == 1 ? r.height() : r.width();
    int len = ScaleDiv(extent, m_nValue, range);
    if (len >= extent)
        len = extent - 1;
    const int off = ScaleDiv(extent, m_nScrollPos, range);
    if (m_nOrientation == 1) {
        f.setTop(f.bottom() - len);
        t.moveTo(f.left() + f.width() / 2 - t.width() / 2, f.top() - t.height() / 2);
        // At value 0 that same thumb would end at 204; the limit pulls it back to 202, so less of
        // it is cut off at the widget's edge.
        if (limit) {
            if (t.top() < -3)
                t.moveTop(-3);
            if (t.bottom() > r.bottom() + 3)
                t.moveBottom(r.bottom() + 3);
        }
        f.translate(0, -off);
    } else {
        f.setRight(f.left() + len);
        t.moveTo(f.right() - t.width() / 2, f.top() + f.height() / 2 - t.height() / 2);
        if (limit) {
            if (t.left() < -3)
                t.moveLeft(-3);
            if (t.right() > r.right() + 3)
                t.moveRight(r.right() + 3);
        }
        f.translate(off, 0);
    }
}

void VkProgressBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QRect r = rect();
    const QPixmap& b = m_pixBg;
    if (b.isNull()) {
        // No track image: a flat track a third of the bar thick.
        if (m_nOrientation == 1) {
            const int d = width() / 3;
            r.adjust(d, 0, -d, 0);
        } else {
            const int d = height() / 3;
            r.adjust(0, d, 0, -d);
        }
        p.fillRect(r, m_clrBg);
    } else {
        if (m_nOrientation == 1) {
            const int d = (width() - b.width()) / 2;
            r.adjust(d, 0, -d, 0);
        } else {
            const int d = (height() - b.height()) / 2;
            r.adjust(0, d, 0, -d);
        }
        DrawTrack(p, r);
    }
    if (!IsValid())
        return;
    QRect f, t;
    PlaceThumb(r, f, t, true);
    const QPixmap& pp = m_pixPercent;
    if (pp.isNull()) {
        p.fillRect(f, m_clrHandle);
    } else if (m_nOrientation == 1) {
        // A fill shorter than the image shows the image's lower part unstretched, so it is
        // uncovered from the bottom as the value grows. A longer one keeps the bottom 21 lines as
        // they are and stretches the rest.
        if (f.height() < pp.height()) {
            p.drawPixmap(f, pp, QRect(0, pp.height() - f.height(), pp.width(), f.height()));
        } else {
            p.drawPixmap(QRect(f.left(), f.bottom() - 20, f.width(), 21), pp, QRect(0, pp.rect().bottom() - 20, pp.width(), 21));
            p.drawPixmap(QRect(f.left(), f.top(), f.width(), f.height() - 20), pp, QRect(0, 0, pp.width(), pp.height() - 20));
        }
    } else {
        if (f.width() < pp.width()) {
            p.drawPixmap(f, pp, QRect(0, 0, f.width(), pp.height()));
        } else {
            p.drawPixmap(QRect(f.left(), f.top(), 20, f.height()), pp, QRect(0, 0, 20, pp.height()));
            p.drawPixmap(QRect(f.left() + 20, f.top(), f.width() - 20, f.height()), pp, QRect(20, 0, pp.width() - 20, pp.height()));
        }
    }
    // If the image for the current state is missing, a disc is drawn in the same rectangle.
    const QPixmap& th = m_bThumbHot ? m_pixThumbHot : m_pixThumb;
    if (!th.isNull()) {
        p.drawPixmap(t, th);
    } else {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(m_bThumbHot ? QColor(0x157BCA) : m_clrHandle.darker(120));
        p.drawEllipse(t);
    }
}

bool VkProgressBar::IsOnThumb(const QPoint& pt) const
{
    if (!IsValid() || (m_nOrientation != 0 && m_nOrientation != 1))
        return false;
    QRect r = rect().adjusted(0, 0, -1, -1);
    if (m_nOrientation == 1)
        r.adjust(m_nThumbMargin, 0, -m_nThumbMargin, 0);
    else
        r.adjust(0, m_nThumbMargin, 0, -m_nThumbMargin);
    QRect f, t;
    PlaceThumb(r, f, t, false);
    return t.contains(pt);
}

void VkProgressBar::mousePressEvent(QMouseEvent* e)
{
    // Drags are computed from this starting point and value, not from the previous move, so
    // rounding losses do not add up.
    m_ptPress = e->globalPos();
    m_nValueAtPress = m_nValue;
    if (e->buttons() == Qt::LeftButton)
        emit LeftbuttonDown();
}

void VkProgressBar::mouseMoveEvent(QMouseEvent* e)
{
    if (e->buttons() == Qt::LeftButton) {
        // A drag has to meet the thumb once; after that it stays hot and follows the pointer even
        // when the pointer slides off the bar.
        if (!m_bThumbHot && !IsOnThumb(e->pos())) {
            update();
            return;
        }
        m_bThumbHot = true;
        const QPoint mv = e->globalPos() - m_ptPress;
        const int range = m_nMax - m_nMin;
        // On a 200-pixel bar with a range of 100, 50 pixels to the right add 25. Vertical movement
        // is subtracted because y grows downwards while the fill grows upwards.
        if (m_nOrientation == 0)
            SetProgress(m_nValueAtPress + ScaleDiv(mv.x(), range, width()));
        else
            SetProgress(m_nValueAtPress - ScaleDiv(mv.y(), range, height()));
        update();
        return;
    }
    m_bThumbHot = IsOnThumb(e->pos());
    update();
}

void VkProgressBar::mouseReleaseEvent(QMouseEvent* e)
{
    if (QWidget::mouseGrabber() == this)
        releaseMouse();
    if (e->button() != Qt::LeftButton)
        return;
    // The release sets the value from the pointer's place, so a plain click anywhere on the bar
    // jumps there. It is stored before the signals go out, so slots read the final value with
    // GetProgress.
    const int range = m_nMax - m_nMin;
    if (m_nOrientation == 0)
        SetProgress(ScaleDiv(e->pos().x(), range, width()));
    else
        SetProgress(m_nMax - ScaleDiv(e->pos().y(), range, height()));
    emit ReleaseCapture();
    emit LeftbuttonUp();
}

// ---------------------------------------------------------------------------------------

VkScrollBar::VkScrollBar(QWidget* parent, int orientation) : VkSliderBar(parent, orientation) {}

bool VkScrollBar::IsOnHandle(const QPoint& pt) const
{
    if (!IsValid() || (m_nOrientation != 0 && m_nOrientation != 1))
        return false;
    return HandleRect(rect().adjusted(0, 0, -1, -1)).contains(pt);
}

void VkScrollBar::mousePressEvent(QMouseEvent* e)
{
    m_bDragged = false;
    m_nPosAtPress = m_nScrollPos;
    m_ptPress = e->globalPos();
    m_bPressedOnHandle = IsOnHandle(e->pos());
    e->accept();
}

void VkScrollBar::mouseMoveEvent(QMouseEvent* e)
{
    e->accept();
    if (e->buttons() != Qt::LeftButton || !m_bPressedOnHandle)
        return;
    // Marks the coming release as the end of a drag, so that it does not also count as a click.
    m_bDragged = true;
    // Working from the position at the press lets a listener write a rounded position back during
    // the drag without disturbing it. With a height of 300 and a range of 900, 10 pixels move the
    // position by 30.
    const QPoint mv = e->globalPos() - m_ptPress;
    const int range = m_nMax - m_nMin;
    if (m_nOrientation == 1)
        SetScrollPos(m_nPosAtPress + ScaleDiv(mv.y(), range, height()));
    else
        SetScrollPos(m_nPosAtPress + ScaleDiv(mv.x(), range, width()));
    emit CurrentVal(m_nScrollPos);
    update();
}

void VkScrollBar::mouseReleaseEvent(QMouseEvent* e)
{
    e->accept();
    if (m_bDragged) {
        m_bDragged = false;
        return;
    }
    if (e->button() != Qt::LeftButton)
        return;
    const int range = m_nMax - m_nMin;
    // A click puts the start of the handle at the pointer: y 100 in the same bar gives position
    // 300, limited by SetScrollPos.
    if (m_nOrientation == 1) {
        SetScrollPos(ScaleDiv(e->pos().y(), range, height()));
        emit CurrentVal(m_nScrollPos);
    } else {
        SetScrollPos(ScaleDiv(e->pos().x(), range, width()));
    }
}

// QWidget would treat a double click as another press; accepting it here also keeps it from
// reaching the parent widget.
void VkScrollBar::mouseDoubleClickEvent(QMouseEvent* e)
{
    e->accept();
}
