/*
 * Renders a widget onto a paint device that produces no pixels and records every visible piece of
 * text drawn, then looks through the records for text that is cut off or drawn over other text.
 * TextsOf runs the rendering: the painter passes each text item to TextEngine, which stores its
 * boxes in device coordinates, while PaintWatch tells the engine which widget is painting.
 * TextFaults works on the finished records alone and needs no window.
 */
#include "DrawnTexts.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPointer>
#include <QTextItem>
#include <QWidget>

namespace {

// Declared ahead because the engine points to its device while the device holds the engine by
// value. For the same reason drawTextItem is defined after both classes.
class TextDevice;

class TextEngine : public QPaintEngine {
public:
    // Claiming all features keeps QPainter from emulating any of them, so text arrives in logical
    // coordinates with the transform still to be applied.
    explicit TextEngine(TextDevice *device) : QPaintEngine(QPaintEngine::AllFeatures), m_device(device) {}
    bool begin(QPaintDevice *) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState &) override {}
    void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override {}
    void drawPolygon(const QPointF *, int, PolygonDrawMode) override {}
    void drawRects(const QRectF *, int) override {}
    void drawTextItem(const QPointF &p, const QTextItem &item) override;
    Type type() const override { return QPaintEngine::User; }

    // In drawing order.
    std::vector<DrawnText> texts;
    // Becomes null if the widget is destroyed, so a later text cannot read a dead object.
    QPointer<QWidget> painting;

private:
    TextDevice *m_device;
};

class TextDevice : public QPaintDevice {
public:
    explicit TextDevice(const QSize &size) : m_size(size), m_engine(this) {}
    // The method is const but Qt wants a mutable engine. The cast is valid because TextsOf creates
    // the device as a non-const object.
    QPaintEngine *paintEngine() const override { return const_cast<TextEngine *>(&m_engine); }
    TextEngine &Engine() { return m_engine; }

protected:
    int metric(PaintDeviceMetric m) const override
    {
        switch (m) {
        case PdmWidth: return m_size.width();
        case PdmHeight: return m_size.height();
        // 254/960 is 25.4 mm per inch at 96 dpi in whole numbers, which agrees with the resolution
        // reported below: 960 pixels give 254 mm.
        case PdmWidthMM: return m_size.width() * 254 / 960;
        case PdmHeightMM: return m_size.height() * 254 / 960;
        case PdmNumColors: return 0x7fffffff;
        case PdmDepth: return 32;
        case PdmDpiX: case PdmDpiY: case PdmPhysicalDpiX: case PdmPhysicalDpiY: return 96;
        case PdmDevicePixelRatio: return 1;
        case PdmDevicePixelRatioScaled: return int(QPaintDevice::devicePixelRatioFScale());
        }
        return 0;
    }

private:
    QSize m_size;
    TextEngine m_engine;
};

void TextEngine::drawTextItem(const QPointF &p, const QTextItem &item)
{
    const QString text = item.text();
    // Blank pieces have no ink that could be cut or overlapped.
    if (text.trimmed().isEmpty())
        return;
    const QTransform toDevice = painter()->deviceTransform();
    // Measured against this device, so the font is sized for its 96 dpi and not for the screen.
    // The box is relative to the pen's start on the baseline, hence the shift by p below.
    const QRectF tight = QFontMetricsF(item.font(), m_device).tightBoundingRect(text);
    DrawnText t;
    t.text = text;
    t.font = item.font();
    // Sideways the pen's whole travel counts as well: glyph edges stray past their ink box as
    // they are rasterised, and a clip to the text's own box keeps only that travel.
    QRectF box = tight.translated(p);
    t.ink = toDevice.mapRect(box);
    // With the pen starting at 10, a width of 40 and ink from 11 to 48, the extent runs from 10 to
    // 50.
    box.setLeft(qMin(box.left(), p.x()));
    box.setRight(qMax(box.right(), p.x() + qreal(item.width())));
    t.extent = toDevice.mapRect(box);
    QRectF visible = t.extent;
    // The system clip is already in device coordinates, and an empty one means that none is set.
    // The painter's own clip is logical and has to be mapped. Both count by their bounding
    // rectangle.
    if (!systemClip().isEmpty())
        visible &= QRectF(systemClip().boundingRect());
    if (painter()->hasClipping())
        visible &= toDevice.mapRect(painter()->clipBoundingRect());
    // Text that is clipped away entirely gets an empty box, which TextFaults skips.
    t.shown = visible.isValid() ? visible : QRectF();
    if (painting) {
        t.widget = QString::fromLatin1(painting->metaObject()->className());
        if (!painting->objectName().isEmpty())
            t.widget += QLatin1Char('#') + painting->objectName();
    }
    texts.push_back(t);
}

// The widget that paints next: the render sends each widget its paint event in turn.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(TextEngine &engine) : m_engine(engine) {}
    bool eventFilter(QObject *o, QEvent *e) override
    {
        // An application-wide filter sees the event before the widget does, so the name is set
        // before its first text is drawn. Returning false lets the painting go ahead.
        if (e->type() == QEvent::Paint && o->isWidgetType())
            m_engine.painting = static_cast<QWidget *>(o);
        return false;
    }

private:
    TextEngine &m_engine;
};

QString Box(const QRectF &r)
{
    return QStringLiteral("(%1,%2 %3x%4)").arg(r.x(), 0, 'f', 0).arg(r.y(), 0, 'f', 0).arg(r.width(), 0, 'f', 0)
        .arg(r.height(), 0, 'f', 0);
}

} // namespace

std::vector<DrawnText> TextsOf(QWidget *window)
{
    // Declared before the watch, which holds a reference to this device's engine, so the device is
    // destroyed after it.
    TextDevice device(window->size());
    PaintWatch watch(device.Engine());
    qApp->installEventFilter(&watch);
    window->render(&device);
    qApp->removeEventFilter(&watch);
    return device.Engine().texts;
}

QStringList TextFaults(const std::vector<DrawnText> &texts)
{
    QStringList faults;
    // Antialiased edges may stray a pixel past their box.
    const qreal slack = 1.0;
    for (const DrawnText &t : texts) {
        if (t.shown.isEmpty())
            continue;  // nothing of it on the screen (a row scrolled out of its list)
        // With an extent starting at 10, a shown box starting at 11 passes and one starting at
        // 11.5 is reported.
        if (t.shown.left() > t.extent.left() + slack || t.shown.right() < t.extent.right() - slack ||
            t.shown.top() > t.extent.top() + slack || t.shown.bottom() < t.extent.bottom() - slack)
            faults << QStringLiteral("cut: \"%1\" in %2, drawn %3, shown %4").arg(t.text, t.widget, Box(t.extent), Box(t.shown));
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        // Starting at i + 1 compares each pair once and no text with itself.
        for (size_t j = i + 1; j < texts.size(); ++j) {
            const DrawnText &a = texts[i], &b = texts[j];
            if (a.shown.isEmpty() || b.shown.isEmpty())
                continue;
            // Glyphs against glyphs: neighbouring pieces of one line may share their pens' travel.
            const QRectF both = (a.ink & a.shown).adjusted(slack, slack, -slack, -slack) &
                                (b.ink & b.shown).adjusted(slack, slack, -slack, -slack);
            // The same text at exactly the same place is a repeated drawing, not a collision.
            if (both.isEmpty() || (a.text == b.text && a.ink == b.ink))
                continue;
            faults << QStringLiteral("overlap: \"%1\" in %2 %3 and \"%4\" in %5 %6")
                          .arg(a.text, a.widget, Box(a.ink & a.shown), b.text, b.widget, Box(b.ink & b.shown));
        }
    }
    return faults;
}
