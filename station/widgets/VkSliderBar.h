#pragma once
// Self-drawn bars: a passive indicator / gauge, a progress bar with a draggable thumb,
// and a scroll bar that can be dragged and clicked.
#include <QColor>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QWidget>

class VkSliderBar : public QWidget
{
    Q_OBJECT
public:
    VkSliderBar(QWidget* parent, int orientation);

    void SetRange(int minimum, int maximum);
    void SetScrollPos(int pos);
    int GetScrollPos() const { return m_nScrollPos; }
    void SetValue(int value);
    int GetValue() const { return m_nValue; }
    int GetMinimum() const { return m_nMin; }
    int GetMaximum() const { return m_nMax; }
    int GetOrientation() const { return m_nOrientation; }

    void SetBgColor(const QColor& c) { m_clrBg = c; }
    void SetColor(const QColor& c) { m_clrHandle = c; }
    void SetBorderColor(const QColor& c) { m_clrBorder = c; }
    void SetBgPixmap(const QPixmap& p) { m_pixBg = p; }
    void SetPercentPixmap(const QPixmap& p) { m_pixPercent = p; }

    // Handle and fill are drawn (and hit) only while the four integers agree.
    bool IsValid() const;
    // Applies the handle geometry to a start rectangle.
    QRect HandleRect(QRect h) const;

protected:
    void paintEvent(QPaintEvent* e) override;
    // Three-part track from the background image (20-pixel ends).
    void DrawTrack(class QPainter& p, const QRect& r) const;

    int m_nOrientation;
    int m_nMin = 0;
    int m_nMax = 0;
    int m_nScrollPos = 0;
    int m_nValue = 0;
    QColor m_clrBorder{QColor(0xC1C2C4)};
    QColor m_clrBg{QColor(0xC1C2C4)};
    QColor m_clrHandle{QColor(130, 160, 174)};
    QPixmap m_pixBg;
    QPixmap m_pixPercent;
};

class VkProgressBar : public VkSliderBar
{
    Q_OBJECT
public:
    VkProgressBar(QWidget* parent, int orientation);

    void SetProgress(int value);
    int GetProgress() const { return m_nValue; }
    void SetThumbPixmap(const QPixmap& p);
    void SetThumbDownPixmap(const QPixmap& p);
    void SetThumbMargin(int margin);
    bool IsThumbHot() const { return m_bThumbHot; }
    bool IsOnThumb(const QPoint& pt) const;

signals:
    void LeftbuttonDown();
    void LeftbuttonUp();
    void ReleaseCapture();

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    // Places fill F and thumb T in track r; limits the thumb to 3 pixels past the ends when asked.
    void PlaceThumb(const QRect& r, QRect& f, QRect& t, bool limit) const;
    QSize ThumbSize() const;

    QPixmap m_pixThumb;
    QPixmap m_pixThumbHot;
    int m_nThumbMargin = 5;
    bool m_bThumbHot = false;
    QPoint m_ptPress;
    int m_nValueAtPress = 0;
};

class VkScrollBar : public VkSliderBar
{
    Q_OBJECT
public:
    VkScrollBar(QWidget* parent, int orientation);
    bool IsOnHandle(const QPoint& pt) const;

signals:
    void CurrentVal(int nVal);

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;

private:
    QPoint m_ptPress;
    int m_nPosAtPress = 0;
    bool m_bDragged = false;
    bool m_bPressedOnHandle = false;
};
