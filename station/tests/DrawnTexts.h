// The texts a window draws, as its paint calls place them on the screen: each text's ink
// rectangle, the part of it left visible by the clips in force, and the widget that drew it.
// Read through a paint device of its own, so it sees every text whatever widget or painter
// call drew it.
#pragma once

#include <QFont>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <vector>

class QWidget;

struct DrawnText {
    QString text;
    QString widget;  // class of the widget that drew it, with its object name when it has one
    QRectF ink;      // the glyphs' box, in the window's coordinates
    QRectF extent;   // the ink widened sideways to the pen's travel over the text
    QRectF shown;    // the part of the extent inside the clips; empty when nothing of it shows
    QFont font;      // the face it was drawn in
};

// Renders the window (and its visible children) and returns every text drawn.
std::vector<DrawnText> TextsOf(QWidget *window);

// The faults among them: texts cut by their control's edge or clip, and visible texts that
// overlap one another. One line per fault, empty when the window's texts all fit.
QStringList TextFaults(const std::vector<DrawnText> &texts);
