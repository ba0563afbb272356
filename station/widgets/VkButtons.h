#pragma once
// Push button, check box, radio button and icon button painted from skin pixmaps.
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QRect>

class VkPushButton : public QPushButton
{
public:
    explicit VkPushButton(QWidget* parent = nullptr);

    void SetNormalPixmap(const QPixmap& p) { m_pixNormal = p; }
    void SetDownPixmap(const QPixmap& p) { m_pixDown = p; }
    void SetCheckedNormalPixmap(const QPixmap& p) { m_pixChecked = p; }
    void SetCheckedDownPixmap(const QPixmap& p) { m_pixCheckedDown = p; }
    void SetTextColor(QRgb c) { m_rgbText = c; }
    void SetFontSize(int pixels) { m_nFontSize = pixels; }

    // The face the next paint uses (see the state table in paintEvent).
    const QPixmap& CurrentFace() const;

protected:
    void paintEvent(QPaintEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;

private:
    QPixmap m_pixNormal;
    QPixmap m_pixDown;
    QPixmap m_pixChecked;
    QPixmap m_pixCheckedDown;
    QRgb m_rgbText = 0xFF000000u;
    int m_nFontSize = 18;
};

class VkCheckBox : public QPushButton
{
public:
    explicit VkCheckBox(QWidget* parent = nullptr);
    void SetUncheckedPixmap(const QPixmap& p) { m_pixUnchecked = p; }
    void SetCheckedPixmap(const QPixmap& p) { m_pixChecked = p; }
    void SetAlignment(int flags) { m_nAlign = flags; }
    QRect MarkRect() const;

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    QPixmap m_pixUnchecked;
    QPixmap m_pixChecked;
    int m_nAlign = Qt::AlignCenter;
};

class VkRadioButton : public QRadioButton
{
public:
    explicit VkRadioButton(QWidget* parent = nullptr);
    void SetUncheckedPixmap(const QPixmap& p) { m_pixUnchecked = p; }
    void SetCheckedPixmap(const QPixmap& p) { m_pixChecked = p; }
    void SetAlignment(int flags) { m_nAlign = flags; }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    QPixmap m_pixUnchecked;
    QPixmap m_pixChecked;
    int m_nAlign = Qt::AlignCenter;
};

class VkIconButton : public QPushButton
{
public:
    explicit VkIconButton(QWidget* parent = nullptr);
    void SetPixmap(const QPixmap& p) { m_pix = p; }
    void SetIconRect(const QRect& r) { m_rcIcon = r; }
    void SetTextRect(const QRect& r) { m_rcText = r; }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    QPixmap m_pix;
    QRect m_rcIcon;
    QRect m_rcText;
};

// Pictures drawn in code for skin files that are missing, so that controls which carry no
// text of their own stay visible.
enum class VkGlyph { Face, Plus, Minus, Cross, Pencil };
QPixmap VkStandInPixmap(VkGlyph glyph, QSize size, QColor fill, QColor ink);
// The skin file, or the stand-in when it cannot be loaded.
QPixmap VkLoadSkin(const QString& path, VkGlyph glyph, QSize size, QColor fill, QColor ink);

// Mark box of a check box or radio button: the unchecked picture's size centred in r,
// 3 pixels from the left edge. Without a picture a 13-pixel square stands in.
QRect VkMarkBox(const QRect& r, const QPixmap& unchecked);
// Draws the mark (or a plain square mark when the picture is missing).
void VkDrawMark(class QPainter& p, const QRect& box, const QPixmap& pix, bool checked);
