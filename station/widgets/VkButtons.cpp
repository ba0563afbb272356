/*
 * Paints four kinds of button by hand: each paintEvent replaces the style's drawing and composes
 * picture, text and pen colour itself. Check boxes and radio buttons share one path, in which
 * VkMarkBox places the mark, VkDrawMark fills it and the text gets the space to its right. The
 * setters only store a picture, so a new one shows at the next repaint. VkLoadSkin supplies such
 * pictures from skin files.
 */
#include "VkButtons.h"

#include <QMouseEvent>
#include <QPainter>

VkPushButton::VkPushButton(QWidget* parent) : QPushButton(parent) {}

// A missing checked picture falls back to the unchecked one for the same up or down position, so a
// skin may supply just two faces. The result can still be null, and paintEvent tests for that.
const QPixmap& VkPushButton::CurrentFace() const
{
    const bool down = isDown();
    if (!isChecked())
        return down ? m_pixDown : m_pixNormal;
    if (down)
        return m_pixCheckedDown.isNull() ? m_pixDown : m_pixCheckedDown;
    return m_pixChecked.isNull() ? m_pixNormal : m_pixChecked;
}

void VkPushButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QPixmap& face = CurrentFace();
    if (!face.isNull())
        p.drawPixmap(rect(), face);
    // White for checked wins over SetTextColor. Opaque black, the field's default, leaves the
    // painter's own pen in place.
    if (isChecked())
        p.setPen(Qt::white);
    else if (m_rgbText != 0xFF000000u)
        p.setPen(QColor(qRed(m_rgbText), qGreen(m_rgbText), qBlue(m_rgbText)));
    QFont f = p.font();
    f.setPixelSize(m_nFontSize);
    p.setFont(f);
    p.drawText(rect(), Qt::AlignCenter, text());
}

// A double click counts as the single click its first press already made.
void VkPushButton::mouseDoubleClickEvent(QMouseEvent*) {}

// Moving the pressed mouse off the button keeps the pressed look; release decides.
void VkPushButton::mouseMoveEvent(QMouseEvent*) {}

QRect VkMarkBox(const QRect& r, const QPixmap& unchecked)
{
    QRect box(QPoint(0, 0), unchecked.isNull() ? QSize(13, 13) : unchecked.size());
    box.moveCenter(r.center());
    // Comes after moveCenter, because that call sets x as well. With r 100 by 30 at the origin and
    // no picture, the box covers x 3 to 15 and y 8 to 20.
    box.moveLeft(r.left() + 3);
    return box;
}

void VkDrawMark(QPainter& p, const QRect& box, const QPixmap& pix, bool checked)
{
    if (!pix.isNull()) {
        p.drawPixmap(box, pix);
        return;
    }
    p.save();
    p.setPen(QColor(0x83A0AE));
    p.setBrush(Qt::white);
    p.drawRect(box.adjusted(0, 0, -1, -1));
    if (checked)
        p.fillRect(box.adjusted(3, 3, -3, -3), QColor(54, 175, 204));
    p.restore();
}

namespace {

// A mark at the left of r and the text beside it, in the painter's current font.
void PaintMarked(QPainter& p, const QRect& r, const QPixmap& unchecked, const QPixmap& checked, bool on, int align,
                 const QString& text)
{
    // Sized from the unchecked picture in both states, so the text does not shift when the mark
    // toggles.
    const QRect box = VkMarkBox(r, unchecked);
    VkDrawMark(p, box, on ? checked : unchecked, on);
    QRect tr = r;
    tr.setLeft(box.right() + 3);
    p.drawText(tr, align, text);
}

}  // namespace

VkCheckBox::VkCheckBox(QWidget* parent) : QPushButton(parent)
{
    setCheckable(true);
}

QRect VkCheckBox::MarkRect() const
{
    return VkMarkBox(rect(), m_pixUnchecked);
}

void VkCheckBox::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QFont f = p.font();
    f.setPixelSize(16);
    p.setFont(f);
    PaintMarked(p, rect(), m_pixUnchecked, m_pixChecked, isChecked(), m_nAlign, text());
}

VkRadioButton::VkRadioButton(QWidget* parent) : QRadioButton(parent) {}

void VkRadioButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QFont f = p.font();
    // pointSize is -1 for a font sized in pixels, so the size grows in whichever unit is set.
    if (f.pointSize() > 0)
        f.setPointSize(f.pointSize() + 1);
    else
        f.setPixelSize(f.pixelSize() + 1);
    p.setFont(f);
    PaintMarked(p, rect(), m_pixUnchecked, m_pixChecked, isChecked(), m_nAlign, text());
}

// Both rectangles start as the widget's size at construction and change only through their
// setters, not on resize.
VkIconButton::VkIconButton(QWidget* parent) : QPushButton(parent), m_rcIcon(rect()), m_rcText(rect()) {}

void VkIconButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    if (!m_pix.isNull())
        p.drawPixmap(m_rcIcon, m_pix);
    if (isChecked() || isDown())
        p.setPen(Qt::white);
    QFont f = p.font();
    if (f.pointSize() > 0)
        f.setPointSize(f.pointSize() + 1);
    f.setBold(true);
    p.setFont(f);
    p.drawText(m_rcText, Qt::AlignLeft | Qt::AlignVCenter, text());
}

QPixmap VkStandInPixmap(VkGlyph glyph, QSize size, QColor fill, QColor ink)
{
    QPixmap pix(size);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(pix.rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // A fully transparent fill leaves out the plate, and the glyph stands on a transparent ground.
    if (fill.alpha() > 0) {
        p.setPen(fill.darker(130));
        p.setBrush(fill);
        p.drawRoundedRect(r, 3, 3);
    }
    QPen pen(ink, qMax(1.5, size.height() / 8.0), Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    // The glyph fills the middle half: a 24-pixel square gives r a side of 23 and g one of 11.5.
    const QRectF g = r.adjusted(r.width() / 4, r.height() / 4, -r.width() / 4, -r.height() / 4);
    switch (glyph) {
    case VkGlyph::Face:
        break;
    case VkGlyph::Plus:
        p.drawLine(QPointF(g.center().x(), g.top()), QPointF(g.center().x(), g.bottom()));
        p.drawLine(QPointF(g.left(), g.center().y()), QPointF(g.right(), g.center().y()));
        break;
    case VkGlyph::Minus:
        p.drawLine(QPointF(g.left(), g.center().y()), QPointF(g.right(), g.center().y()));
        break;
    case VkGlyph::Cross:
        p.drawLine(g.topLeft(), g.bottomRight());
        p.drawLine(g.topRight(), g.bottomLeft());
        break;
    case VkGlyph::Pencil:
        p.drawLine(g.bottomLeft(), g.topRight());
        p.drawPoint(g.bottomLeft());
        break;
    }
    return pix;
}

QPixmap VkLoadSkin(const QString& path, VkGlyph glyph, QSize size, QColor fill, QColor ink)
{
    QPixmap pix(path);
    return pix.isNull() ? VkStandInPixmap(glyph, size, fill, ink) : pix;
}
