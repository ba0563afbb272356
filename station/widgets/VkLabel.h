/*
 * Declares the message list together with its scroll and blink state. The lines are stored with
 * their alarm markers, and painting removes a marker once its alarm bit is off, so GetLines can
 * change without a new message.
 */
#pragma once
// Notice strip of the device panel: a titled column of up to 200 message lines whose alarm
// lines blink red and yellow while their alarm is active.
#include <QColor>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QStringList>
#include <QWidget>

class QAction;
class VkSliderBar;

class VkLabel : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kMaxLines = 200;
    // The head, body and foot are painted at this width whatever the widget's real width is.
    static constexpr int kWidth = 215;

    explicit VkLabel(QWidget* parent = nullptr);
    ~VkLabel() override;

    void SetSkinPath(const QString& dir);
    void AppendMsg(const QString& line);

    const QStringList& GetLines() const { return m_lines; }
    QPoint GetScrollOffset() const { return m_ptOffset; }
    int GetLineHeight() const { return m_nLineHeight; }
    QRect GetTextArea() const { return m_rcText; }
    bool IsBlinking() const { return m_nBlinkTimer != 0; }
    QColor GetBlinkColor() const { return m_clrBlink; }
    // The mask last given to OnLight, or 0 after OnClear.
    int GetAlarmBits() const { return m_nAlarmBits; }
    VkSliderBar* GetPositionBar() const { return m_pBar; }

public slots:
    void OnClear();
    void OnLight(int bOn);

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void timerEvent(QTimerEvent* e) override;

private:
    void Clamp();
    void StopBlink();

    int m_nLineHeight;
    QStringList m_lines;
    QRect m_rcText;
    QPoint m_ptPress;
    // The vertical part is zero or negative: -30 means the text is shifted up by 30 pixels.
    QPoint m_ptOffset;
    VkSliderBar* m_pBar;
    QPixmap m_pixBody;
    QPixmap m_pixHead;
    QPixmap m_pixFoot;
    QAction* m_pClear;
    int m_nAlarmBits = 0;
    // Timer id, with 0 for no timer; IsBlinking depends on that.
    int m_nBlinkTimer = 0;
    // Colour for the alarm lines of the next paint, switched at the end of each one.
    QColor m_clrBlink{Qt::red};
};
