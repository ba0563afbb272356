#pragma once
// Texts drawn in boxes that may be too narrow for them.
#include <QFont>
#include <QRect>
#include <QString>

class QPainter;

// The condensed face of the same family and size.
QFont VkCondensed(const QFont& f);

// Draws text in box with the painter's font when it fits, else in its condensed face, and
// when even that is too wide, condensed and cut with an ellipsis, so no text is cut unseen.
// Returns whether the whole text was drawn.
bool VkDrawFittedText(QPainter& p, const QRect& box, int flags, const QString& text);
