/*
 * Adds animations to a widget class by deriving a template from it. The glow wrapper animates a
 * number in a helper object, a watcher turns each change into a repaint, and the paint handler
 * lays a coloured veil of that opacity over the finished control. The unrolling wrapper animates
 * the widget's own geometry each time it is shown. Qt's moc does not support Q_OBJECT in class
 * templates, so the property and the slot live in plain helper classes.
 */
#pragma once
// Animation add-ons for any kit control: a hover glow veil and an unrolling show.
#include <QEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QVariant>
#include <QWidget>

// Target of the glow animation: QPropertyAnimation writes to a named property of a QObject, here
// Opacity, from 0.0 to 1.0.
class XGlowingWidgetWrapperOpacityProperty : public QObject
{
    Q_OBJECT
    Q_PROPERTY(double Opacity READ GetOpacity WRITE SetOpacity)
public:
    XGlowingWidgetWrapperOpacityProperty() : QObject(nullptr) {}
    double GetOpacity() const { return m_dOpacity; }
    // Only stores the value; the repaint comes from the watcher.
    void SetOpacity(double d) { m_dOpacity = d; }

private:
    double m_dOpacity = 0.0;
};

class XGlowingWidgetWrapperPropertyWatcher : public QObject
{
    Q_OBJECT
public:
    explicit XGlowingWidgetWrapperPropertyWatcher(QWidget* widget) : QObject(widget), m_pWidget(widget) {}
    void Watch(QPropertyAnimation* animation)
    {
        m_pAnimation = animation;
        // Repaints on every animation step; without this the opacity would change but not be seen.
        connect(animation, &QPropertyAnimation::valueChanged, this, &XGlowingWidgetWrapperPropertyWatcher::OnValueChanged);
    }

public slots:
    void OnValueChanged(const QVariant&)
    {
        if (m_pWidget)
            m_pWidget->update();
    }

private:
    QPropertyAnimation* m_pAnimation = nullptr;
    QWidget* m_pWidget;
};

// Glow colour is an ARGB value carried in a signed int (0xFF157BCA == -15369270).
template <class W, int Color, int LowAlpha, int HighAlpha>
class XGlowingWidgetWrapper : public W
{
public:
    explicit XGlowingWidgetWrapper(QWidget* parent = nullptr) : W(parent)
    {
        // Has no Qt parent, so the destructor has to delete it.
        m_pOpacity = new XGlowingWidgetWrapperOpacityProperty;
        m_pOpacity->SetOpacity(0.0);
        m_pWatcher = new XGlowingWidgetWrapperPropertyWatcher(this);
        m_pAnimation = new QPropertyAnimation(m_pOpacity, "Opacity", this);
        m_pAnimation->setDuration(500);
        m_pWatcher->Watch(m_pAnimation);
    }
    ~XGlowingWidgetWrapper() override
    {
        // The animation goes first because it writes to m_pOpacity. Deleting it and the watcher
        // here also takes them off the widget's child list, so Qt does not delete them again.
        delete m_pAnimation;
        delete m_pWatcher;
        delete m_pOpacity;
    }

    double GlowOpacity() const { return m_pOpacity->GetOpacity(); }
    QPropertyAnimation* GlowAnimation() const { return m_pAnimation; }
    // The cast brings back the unsigned ARGB bits, and fromRgba keeps the alpha byte.
    static QColor GlowColor() { return QColor::fromRgba(static_cast<QRgb>(static_cast<unsigned>(Color))); }

protected:
    void enterEvent(QEvent* e) override
    {
        // With alphas 0 and 45 the veil rises from 0 to about 0.18 in half a second; leaving runs
        // the same way back.
        Fade(LowAlpha / 255.0, HighAlpha / 255.0);
        W::enterEvent(e);
    }
    void leaveEvent(QEvent* e) override
    {
        Fade(HighAlpha / 255.0, LowAlpha / 255.0);
        W::leaveEvent(e);
    }
    void paintEvent(QPaintEvent* e) override
    {
        // The control paints first and its painter is finished on return, so the veil lies on top
        // and two painters are not active on the widget at once.
        W::paintEvent(e);
        QPainter p(this);
        p.setOpacity(m_pOpacity->GetOpacity());
        // W may report a narrower glow area through its own rect().
        p.fillRect(this->rect(), GlowColor());
    }

private:
    // Always restarts from the fixed start value, not from the current opacity.
    void Fade(double from, double to)
    {
        m_pAnimation->stop();
        m_pAnimation->setStartValue(from);
        m_pAnimation->setEndValue(to);
        // KeepWhenStopped leaves the animation object alive for the next hover.
        m_pAnimation->start(QAbstractAnimation::KeepWhenStopped);
    }

    XGlowingWidgetWrapperOpacityProperty* m_pOpacity;
    XGlowingWidgetWrapperPropertyWatcher* m_pWatcher;
    QPropertyAnimation* m_pAnimation;
};

// Edge 1: unrolls downwards from the top edge; edge 0: upwards from the bottom edge.
template <class W, int Edge>
class XDroppingDownWidgetWrapper : public W
{
public:
    explicit XDroppingDownWidgetWrapper(QWidget* parent = nullptr) : W(parent)
    {
        m_pAnimation = new QPropertyAnimation(this, "geometry", this);
        m_pAnimation->setDuration(200);
        // This curve overshoots, so the widget briefly grows past its final height before
        // settling.
        m_pAnimation->setEasingCurve(QEasingCurve::OutElastic);
    }
    QPropertyAnimation* DropAnimation() const { return m_pAnimation; }

protected:
    void showEvent(QShowEvent* e) override
    {
        W::showEvent(e);
        m_pAnimation->stop();
        const QRect g = this->geometry();
        // For a widget at y 100 and 50 high, edge 1 starts as a one-pixel strip at y 100, and edge
        // 0 at y 149, the last row it will cover.
        const QPoint corner = Edge == 1 ? g.topLeft() : g.bottomLeft();
        m_pAnimation->setStartValue(QRect(corner, QSize(g.width(), 1)));
        m_pAnimation->setEndValue(g);
        m_pAnimation->start();
    }

private:
    QPropertyAnimation* m_pAnimation;
};

// Glow colours as template arguments: close buttons red, everything else blue.
constexpr int kVkGlowRed = -65536;      // 0xFFFF0000
// Negative because an alpha of 0xFF sets the sign bit of a 32-bit int: -15369270 + 4294967296 =
// 4279598026, which is 0xFF157BCA.
constexpr int kVkGlowBlue = -15369270;  // 0xFF157BCA
