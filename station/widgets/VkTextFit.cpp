/*
 * Fits text by measured width alone, trying the current font, then its condensed face, then an
 * ellipsis, and leaves the painter's font as it found it.
 */
#include "VkTextFit.h"

#include <QFontMetrics>
#include <QPainter>

QFont VkCondensed(const QFont& f)
{
    QFont out = f;
    out.setStretch(QFont::Condensed);
    return out;
}

bool VkDrawFittedText(QPainter& p, const QRect& box, int flags, const QString& text)
{
    const QFont was = p.font();
    QString shown = text;
    if (QFontMetrics(was).horizontalAdvance(text) > box.width()) {
        const QFont condensed = VkCondensed(was);
        p.setFont(condensed);
        shown = QFontMetrics(condensed).elidedText(text, Qt::ElideRight, box.width());
    }
    p.drawText(box, flags, shown);
    p.setFont(was);
    // Elision returns the text unchanged when the condensed face fits, so that case still counts
    // as whole.
    return shown == text;
}
