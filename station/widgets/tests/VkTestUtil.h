#pragma once
#include <QApplication>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>

// Mouse events with a consistent global position, delivered straight to the widget.
inline void VkSendMouse(QWidget* w, QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent e(type, pos, w->mapToGlobal(pos), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}
inline void VkPress(QWidget* w, QPoint pos, Qt::MouseButton b = Qt::LeftButton)
{
    VkSendMouse(w, QEvent::MouseButtonPress, pos, b, b);
}
inline void VkRelease(QWidget* w, QPoint pos, Qt::MouseButton b = Qt::LeftButton)
{
    VkSendMouse(w, QEvent::MouseButtonRelease, pos, b, Qt::NoButton);
}
inline void VkDragTo(QWidget* w, QPoint pos, Qt::MouseButtons held = Qt::LeftButton)
{
    VkSendMouse(w, QEvent::MouseMove, pos, Qt::NoButton, held);
}
inline void VkHover(QWidget* w, QPoint pos)
{
    VkSendMouse(w, QEvent::MouseMove, pos, Qt::NoButton, Qt::NoButton);
}
inline void VkDoubleClick(QWidget* w, QPoint pos)
{
    VkSendMouse(w, QEvent::MouseButtonDblClick, pos, Qt::LeftButton, Qt::LeftButton);
}
// One wheel notch; positive turns away from the user.
inline bool VkWheel(QWidget* w, QPoint pos, int dy)
{
    QWheelEvent e(QPointF(pos), QPointF(w->mapToGlobal(pos)), QPoint(0, 0), QPoint(0, dy), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
    return e.isAccepted();
}
// Renders the widget to an image to look at its pixels.
inline QImage VkGrab(QWidget* w)
{
    return w->grab().toImage();
}
#include <QPropertyAnimation>
// Runs every property animation below w to its end (geometry unrolls, glow fades).
inline void VkFinishAnimations(QObject* w)
{
    for (QPropertyAnimation* a : w->findChildren<QPropertyAnimation*>())
        if (a->state() == QAbstractAnimation::Running)
            a->setCurrentTime(a->totalDuration());
}
