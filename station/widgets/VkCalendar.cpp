/*
 * Draws a calendar by hand and turns mouse releases into page changes or a chosen date. For an
 * animated change, mouseReleaseEvent first calls StartSlide or StartZoom, which grabs the old
 * page, and only then sets the new view or date; paintEvent renders the new page into a second
 * pixmap and blends the two as m_dFactor runs from 0 to 1. PaintPage draws the grids that YearAt,
 * MonthAt and DateAt read back, so the cell formulas on both sides must stay in step.
 */
#include "VkCalendar.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QStringList>
#include <cmath>

#include "VkLanguage.h"

namespace {

const QColor& Highlight()
{
    static const QColor c(54, 175, 204, 255);
    return c;
}

const QColor& HighlightText()
{
    static const QColor c = QColor::fromRgba(0xFFFFFFFFu);
    return c;
}

const char* const kMonthKeys[12] = {"T_january", "T_february", "T_march",     "T_april",   "T_may",      "T_june",
                                    "T_july",    "T_august",   "T_september", "T_october", "T_november", "T_december"};

// Looked up at the first paint that needs them and kept for the run.
const QStringList& WeekdayNames()
{
    // Starts with Sunday, as the day grid does: DateAt and PaintPage both take dayOfWeek() % 7 as
    // the column.
    static const QStringList names = [] {
        QStringList l;
        for (const char* k : {"T_sunday", "T_monday", "T_tuesday", "T_wednesday", "T_thursday", "T_friday", "T_saturday"})
            l << GetLanguageText(QString::fromLatin1(k));
        return l;
    }();
    return names;
}

const QStringList& MonthNames()
{
    static const QStringList names = [] {
        QStringList l;
        for (const char* k : kMonthKeys)
            l << GetLanguageText(QString::fromLatin1(k));
        return l;
    }();
    return names;
}

// Leaves the pen white, so the text the caller draws next stands out on the fill. Hover is half
// transparent, and opacity goes back to 1 for that text.
void HighlightCell(QPainter& p, const QRect& cell, bool hover)
{
    p.setPen(HighlightText());
    if (hover) {
        p.setOpacity(0.5);
        p.fillRect(cell, Highlight());
        p.setOpacity(1.0);
    } else {
        p.fillRect(cell, Highlight());
    }
}

// Moves each edge separately from a at f = 0 to b at f = 1, cutting fractions off: an edge going
// from 0 to 70 stands at 17 when f is 0.25.
QRect Interpolate(const QRect& a, const QRect& b, double f)
{
    auto edge = [f](int x, int y) { return x + int((y - x) * f); };
    return QRect(QPoint(edge(a.left(), b.left()), edge(a.top(), b.top())),
                 QPoint(edge(a.right(), b.right()), edge(a.bottom(), b.bottom())));
}

QSize Times(const QSize& s, double f)
{
    return QSize(int(std::lround(s.width() * f)), int(std::lround(s.height() * f)));
}

QPixmap Scaled(const QPixmap& src, const QSize& size)
{
    if (size.width() <= 0 || size.height() <= 0 || src.isNull())
        return QPixmap();
    return src.scaled(size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

}  // namespace

VkCalendar::VkCalendar(QWidget* parent)
    : QWidget(parent), m_dtShown(QDate::currentDate()), m_dtSelected(QDate::currentDate())
{
    m_pAnimation = new QPropertyAnimation(this, "Factor", this);
    // Without tracking, move events arrive only while a button is held, and hover would not show.
    setMouseTracking(true);
    m_pAnimation->setStartValue(0.0);
    m_pAnimation->setEndValue(1.0);
    m_pAnimation->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_pAnimation, &QPropertyAnimation::finished, this, &VkCalendar::OnAnimationDone);
}

void VkCalendar::SetSelectedDate(const QDate& d)
{
    m_dtSelected = d;
    update();
}

QString VkCalendar::MonthName(int month)
{
    if (month < 1 || month > 12)
        return QString();
    return GetLanguageText(QString::fromLatin1(kMonthKeys[month - 1]));
}

// The animation writes here through the Factor property, and the repaint makes each step visible.
void VkCalendar::SetFactor(double f)
{
    m_dFactor = f;
    update();
}

// A 280 by 240 widget gets a header over y 0 to 30, arrows 31 pixels wide at its ends, and a body
// over y 30 to 239. Row 30 belongs to both, so the mouse handlers test the header first.
void VkCalendar::resizeEvent(QResizeEvent*)
{
    QRect r = rect();
    m_rcHeader = r;
    m_rcHeader.setBottom(r.top() + r.height() / 8);
    m_rcLeft = m_rcHeader;
    m_rcLeft.setRight(m_rcLeft.left() + 30);
    m_rcRight = m_rcHeader;
    m_rcRight.setLeft(m_rcRight.right() - 30);
    m_rcBody = r;
    m_rcBody.setTop(m_rcHeader.bottom());
}

void VkCalendar::showEvent(QShowEvent*)
{
    m_nView = Days;
    m_dtShown = m_dtSelected;
    m_dtHover = m_dtSelected;
}

QPoint VkCalendar::GridCell(const QPoint& pt, int cols, int rows) const
{
    const QPoint p = pt - m_rcBody.topLeft();
    const int cw = m_rcBody.width() / cols, ch = m_rcBody.height() / rows;
    if (cw <= 0 || ch <= 0)
        return QPoint(0, 0);
    // A 282-pixel width over 4 columns gives cells of 70, so x = 281 would be column 4 without the
    // cap.
    return QPoint(qMin(p.x() / cw, cols - 1), qMin(p.y() / ch, rows - 1));
}

// Twelve years to a page, with the selected year sixth on page 0: for 2024 the grid runs from 2019
// to 2030. PaintPage counts cells from 1 and so subtracts 6 where this subtracts 5. Outside the
// body the result is -1.
int VkCalendar::YearAt(const QPoint& pt) const
{
    if (!m_rcBody.contains(pt))
        return -1;
    const QPoint c = GridCell(pt, 4, 3);
    return m_dtSelected.year() + 12 * m_nYearPage - 5 + c.y() * 4 + c.x();
}

int VkCalendar::MonthAt(const QPoint& pt) const
{
    if (!m_rcBody.contains(pt))
        return -1;
    const QPoint c = GridCell(pt, 4, 3);
    return c.y() * 4 + c.x() + 1;
}

QDate VkCalendar::DateAt(const QPoint& pt) const
{
    if (!m_rcBody.contains(pt))
        return m_dtShown;
    const QPoint p = pt - m_rcBody.topLeft();
    const int cw = m_rcBody.width() / 7, ch = m_rcBody.height() / 7;
    const QDate first(m_dtShown.year(), m_dtShown.month(), 1);
    // dayOfWeek() is 1 for Monday to 7 for Sunday, so this counts the days of the previous month
    // shown before the 1st, 0 to 6.
    const int lead = first.dayOfWeek() % 7;
    if (cw <= 0 || ch <= 0)
        return first;
    // Truncating row formula: the weekday row maps to the first date row.
    const int row = qMin((p.y() - ch) / ch, 5);
    const int col = qMin(p.x() / cw, 6);
    // In August 2024 the 1st is a Thursday, so lead is 4. With cells 40 by 30, the point (90, 65)
    // in the body gives row 1, column 2, and 7 + 2 - 4 = 5 days after the 1st is Tuesday the 6th.
    return first.addDays(row * 7 + col - lead);
}

QString VkCalendar::TitleText() const
{
    const QString year = GetLanguageText(QStringLiteral("T_year"));
    switch (m_nView) {
    case Days:
        return QString("%1%2%3").arg(m_dtShown.year()).arg(year).arg(MonthName(m_dtShown.month()));
    case Months:
        return QString("%1%2").arg(m_dtShown.year()).arg(year);
    default: {
        const int base = m_dtSelected.year() + 12 * m_nYearPage;
        return QString("%1%2-%3%4").arg(base - 5).arg(year).arg(base + 6).arg(year);
    }
    }
}

// Paints a whole page, either straight onto the widget or into m_pixAfter. The title comes from
// m_nView rather than view, so callers pass m_nView.
void VkCalendar::PaintPage(QPainter& p, int view)
{
    p.fillRect(rect(), Qt::white);
    p.setPen(Qt::NoPen);
    for (int side = 0; side < 2; ++side) {
        const QRect& a = side == 0 ? m_rcLeft : m_rcRight;
        const bool hot = side == 0 ? m_bLeftHover : m_bRightHover;
        const QPoint c = a.center();
        const int dx = side == 0 ? -8 : 8;
        const QPoint tri[3] = {QPoint(c.x(), c.y() - 4), QPoint(c.x() + dx, c.y()), QPoint(c.x(), c.y() + 4)};
        p.setBrush(hot ? Qt::blue : Qt::black);
        p.drawPolygon(tri, 3);
    }
    p.setBrush(Qt::NoBrush);
    p.setPen(m_bTitleHover ? Qt::blue : Qt::black);
    p.drawText(m_rcHeader, Qt::AlignCenter, TitleText());

    const QRect& b = m_rcBody;
    if (view == Days) {
        const QStringList& names = WeekdayNames();
        const int cw = b.width() / names.size(), ch = b.height() / 7;
        QRect cell(b.topLeft(), QPoint(b.left() + cw, b.top() + ch));
        p.setPen(Qt::black);
        for (const QString& n : names) {
            p.drawText(cell, Qt::AlignCenter, n);
            cell.translate(cw, 0);
        }
        cell.moveLeft(b.left());
        cell.translate(0, ch);
        const QDate first(m_dtShown.year(), m_dtShown.month(), 1);
        QDate d = first.addDays(-(first.dayOfWeek() % 7));
        // Six weeks suffice: at most 6 leading days and 31 of the month make 37.
        for (int i = 0; i < 42; ++i) {
            const bool inMonth = d.month() == m_dtShown.month() && d.year() == m_dtShown.year();
            // Set before the highlights, since HighlightCell replaces it with white.
            p.setPen(inMonth ? Qt::black : Qt::gray);
            if (m_bBodyHover && d == m_dtHover)
                HighlightCell(p, cell, true);
            // Drawn after hover, so the solid fill covers the pale one when both fall on the same
            // day.
            if (d == m_dtSelected)
                HighlightCell(p, cell, false);
            p.drawText(cell, Qt::AlignCenter, QString("%1").arg(d.day()));
            d = d.addDays(1);
            cell.translate(cw, 0);
            if (d.dayOfWeek() == 7) {
                cell.moveLeft(b.left());
                cell.translate(0, ch);
            }
        }
        return;
    }
    const int cw = b.width() / 4, ch = b.height() / 3;
    QRect cell(b.topLeft(), QPoint(b.left() + cw, b.top() + ch));
    for (int i = 1; i <= 12; ++i) {
        p.setPen(Qt::black);
        QString text;
        if (view == Months) {
            if (m_bBodyHover && m_dtHover.month() == i)
                HighlightCell(p, cell, true);
            if (m_dtSelected.year() == m_dtShown.year() && m_dtSelected.month() == i)
                HighlightCell(p, cell, false);
            text = MonthNames().value(i - 1);
        } else {
            const int year = m_dtSelected.year() + 12 * m_nYearPage + i - 6;
            if (m_bBodyHover && m_dtHover.year() == year)
                HighlightCell(p, cell, true);
            if (m_dtSelected.year() == year)
                HighlightCell(p, cell, false);
            text = QString("%1").arg(year);
        }
        p.drawText(cell, Qt::AlignCenter, text);
        if (i % 4 == 0) {
            cell.moveLeft(b.left());
            cell.translate(0, ch);
        } else {
            cell.translate(cw, 0);
        }
    }
}

// A cell of the 4 by 3 grid, used as the small end of a zoom. July has index 6, hence column 2 of
// row 1 counted from 0; in the Years view the index is the shown year minus the selected one plus
// 5.
QRect VkCalendar::ZoomCell() const
{
    QRect r(m_rcBody.topLeft(), QPoint(m_rcBody.left() + width() / 4, m_rcBody.top() + m_rcBody.height() / 3));
    const int g = m_nView == Years ? m_dtShown.year() - m_dtSelected.year() + 5 : m_dtShown.month() - 1;
    r.translate((g % 4) * (width() / 4), (g / 4) * (m_rcBody.height() / 3));
    return r;
}

void VkCalendar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    if (!m_bAnimating) {
        PaintPage(p, m_nView);
        return;
    }
    // Rendered once per animation, at its first paint. By then the mouse handler has set the new
    // view and date, which it does after starting the animation.
    if (!m_bAfterPainted) {
        m_pixAfter = QPixmap(size());
        QPainter ap(&m_pixAfter);
        PaintPage(ap, m_nView);
        m_bAfterPainted = true;
    }
    const QRect& b = m_rcBody;
    const double f = m_dFactor;
    if (m_bSlide) {
        // Both pages travel together: at f = 0.5 and a width of 280, a forward slide has the old
        // body 140 pixels to the left and the new one starting at its right edge. The header
        // switches at once.
        const int dx = int(width() * f);
        const QRect moved = b.translated(m_bSlideBack ? dx : -dx, 0);
        p.drawPixmap(moved, m_pixBefore, b);
        p.drawPixmap(m_rcHeader, m_pixAfter, m_rcHeader);
        QRect in(QPoint(0, b.top()), b.size());
        if (m_bSlideBack)
            in.moveRight(moved.left());
        else
            in.moveLeft(moved.right());
        p.drawPixmap(in, m_pixAfter, b);
        return;
    }
    const QRect cell = ZoomCell();
    p.drawPixmap(m_rcHeader, m_pixAfter, m_rcHeader);
    const QPixmap afterBody = m_pixAfter.copy(b);
    const QPixmap beforeBody = m_pixBefore.copy(b);
    const QSize grow = b.size() - cell.size();
    // Going coarser, the new page shrinks from double size to normal while fading in, and the old
    // one shrinks into the cell while fading out. At f = 0.25 the new page has scale 1.75 and
    // opacity 0.25.
    if (m_bToCoarser) {
        const QPixmap big = Scaled(afterBody, Times(b.size(), 2.0 - f));
        p.setOpacity(f);
        if (!big.isNull())
            p.drawPixmap(b.topLeft(), big, QRect(QPoint(0, 0), b.size()));
        const QPixmap small = Scaled(beforeBody, cell.size() + Times(grow, 1.0 - f));
        p.setOpacity(1.0 - f);
        if (!small.isNull())
            p.drawPixmap(Interpolate(b, cell, f), small);
    } else {
        // The reverse: the old page grows towards double size and fades out while the new one
        // grows out of the cell. The source rectangle crops the enlargement to the body.
        const QPixmap big = Scaled(beforeBody, Times(b.size(), 1.0 + f));
        p.setOpacity(1.0 - f);
        if (!big.isNull())
            p.drawPixmap(b.topLeft(), big, QRect(QPoint(0, 0), b.size()));
        const QPixmap small = Scaled(afterBody, cell.size() + Times(grow, f));
        p.setOpacity(f);
        if (!small.isNull())
            p.drawPixmap(Interpolate(cell, b, f), small);
    }
}

// Call before changing m_dtShown or m_nView. Stopping does not emit finished, so the flags of an
// interrupted animation last until they are set here.
void VkCalendar::StartSlide(bool back)
{
    m_pAnimation->stop();
    // grab() runs paintEvent, so it must come before the new flags; during an animation it catches
    // the frame in between.
    m_pixBefore = grab();
    m_bAnimating = true;
    m_bSlide = true;
    m_bToCoarser = m_bToFiner = false;
    m_bAfterPainted = false;
    m_bSlideBack = back;
    m_pAnimation->start();
}

void VkCalendar::StartZoom(bool coarser)
{
    m_pAnimation->stop();
    m_pixBefore = grab();
    m_bSlide = false;
    m_bToCoarser = coarser;
    m_bToFiner = !coarser;
    m_bAfterPainted = false;
    m_bAnimating = true;
    m_pAnimation->start();
}

void VkCalendar::OnAnimationDone()
{
    m_pixBefore = QPixmap();
    m_bAnimating = false;
    m_bSlide = false;
    m_bToCoarser = false;
    m_bToFiner = false;
    update();
}

void VkCalendar::ClearHover()
{
    m_bTitleHover = m_bLeftHover = m_bRightHover = m_bBodyHover = false;
    m_dtHover = m_dtSelected;
}

void VkCalendar::mouseReleaseEvent(QMouseEvent* e)
{
    // Comes before any grab, so the old page's picture carries no hover colour.
    ClearHover();
    const QPoint pt = e->pos();
    // The arrows lie inside the header, so they are tested before it.
    if (m_rcLeft.contains(pt) || m_rcRight.contains(pt)) {
        const bool back = m_rcLeft.contains(pt);
        const int step = back ? -1 : 1;
        if (m_nView == Days) {
            StartSlide(back);
            // addMonths shortens the day if needed, from 31 January to the last of February; the
            // page reads only year and month.
            m_dtShown = m_dtShown.addMonths(step);
        } else if (m_nView == Months) {
            StartSlide(back);
            m_dtShown = m_dtShown.addYears(step);
        } else {
            m_nYearPage += step;
        }
    } else if (m_rcHeader.contains(pt)) {
        if (m_nView != Years) {
            // Opens the year grid on the page holding the selected year, since the Years view is
            // entered only from here.
            m_nYearPage = 0;
            StartZoom(true);
            m_nView = m_nView == Days ? Months : Years;
        }
    } else if (m_rcBody.contains(pt)) {
        if (m_nView == Days) {
            m_dtShown = DateAt(pt);
            m_dtSelected = m_dtShown;
            emit clicked(m_dtSelected);
        } else if (m_nView == Months) {
            StartZoom(false);
            // The 1st exists in each month, so the date is valid whatever day was shown.
            m_dtShown = QDate(m_dtShown.year(), MonthAt(pt), 1);
            m_nView = Days;
        } else {
            StartZoom(false);
            m_dtShown = QDate(YearAt(pt), 1, 1);
            m_nView = Months;
        }
    }
    update();
}

void VkCalendar::mouseMoveEvent(QMouseEvent* e)
{
    // Hover is rebuilt from nothing on each move, so passing from one area to another needs no
    // separate reset.
    ClearHover();
    const QPoint pt = e->pos();
    if (m_rcHeader.contains(pt)) {
        if (m_rcLeft.contains(pt))
            m_bLeftHover = true;
        else if (m_rcRight.contains(pt))
            m_bRightHover = true;
        else
            m_bTitleHover = true;
    } else if (m_rcBody.contains(pt)) {
        m_bBodyHover = true;
        if (m_nView == Years)
            m_dtHover = QDate(YearAt(pt), 1, 1);
        else if (m_nView == Months)
            m_dtHover = QDate(m_dtSelected.year(), MonthAt(pt), 1);
        else
            m_dtHover = DateAt(pt);
    }
    update();
}

void VkCalendar::leaveEvent(QEvent*)
{
    ClearHover();
    update();
}
