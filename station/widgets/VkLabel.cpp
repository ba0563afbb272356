/*
 * Keeps a scrolling list of messages and blinks those whose alarm is active. AppendMsg stores
 * lines, OnLight sets the active alarm bits and starts a timer, and each tick only asks for a
 * repaint. The painting does the rest: it matches markers to bits, strips markers of ended alarms
 * from the stored lines, switches the blink colour and stops the timer once no alarm line is left.
 * An alarm line and its bit must therefore both be set before the next paint, or the marker is
 * lost or the timer stops.
 */
#include "VkLabel.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include "VkLanguage.h"
#include "VkSliderBar.h"
#include "VkTextFit.h"

namespace {

// A bit of 0 means no known marker was found; the painting then leaves the line as it is.
struct Marker {
    QString text;
    int bit = 0;
};

// Which alarm a line belongs to, by the marker it carries.
Marker FindMarker(const QString& line)
{
    // Tested in this order and the first hit wins, so a line carrying two markers counts for the
    // earlier one only.
    static const QString platform = QStringLiteral("AlarmPatform");
    static const QString cloud = QStringLiteral("AlarmCloud");
    static const QString storage = QStringLiteral("AlarmStorage");
    if (line.contains(platform))
        return {platform, 1};
    if (line.contains(cloud))
        return {cloud, 2};
    if (line.contains(storage)) {
        // An empty text (missing language file) must not put every storage line under "lost".
        const QString lost = GetLanguageText(QStringLiteral("Msg_AlarmStorageLost"));
        return {storage, (!lost.isEmpty() && line.contains(lost)) ? 8 : 4};
    }
    return {};
}

}  // namespace

// The line height is taken from the font once; a font set later does not change the row spacing.
VkLabel::VkLabel(QWidget* parent) : QWidget(parent), m_nLineHeight(fontMetrics().lineSpacing())
{
    setMouseTracking(true);
    m_pBar = new VkSliderBar(this, 1);
    m_pBar->hide();
    m_pClear = new QAction(GetLanguageText(QStringLiteral("T_clear")), this);
    connect(m_pClear, &QAction::triggered, this, &VkLabel::OnClear);
}

VkLabel::~VkLabel()
{
    StopBlink();
}

void VkLabel::SetSkinPath(const QString& dir)
{
    m_pixHead = QPixmap(dir + "VkDevPanel_Notify_Head.png");
    m_pixBody = QPixmap(dir + "VkDevPanel_Notify_Bound.png");
    m_pixFoot = QPixmap(dir + "VkDevPanel_Notify_Bottom.png");
    m_pBar->SetPercentPixmap(QPixmap(dir + "VkSlider_Bg.png"));
}

// Resetting the id matters as much as killing the timer, because OnLight starts a new one only
// when the id is 0.
void VkLabel::StopBlink()
{
    if (m_nBlinkTimer) {
        killTimer(m_nBlinkTimer);
        m_nBlinkTimer = 0;
    }
}

void VkLabel::AppendMsg(const QString& line)
{
    // The oldest line makes room, so the list never grows past the limit.
    if (m_lines.size() == kMaxLines)
        m_lines.removeFirst();
    m_lines.append(line);
    // Before the first resize the text area is empty. The line is kept, but there is nothing to
    // scroll against yet.
    if (m_rcText.height() < 10)
        return;
    if (m_lines.size() * m_nLineHeight > m_rcText.height()) {
        m_pBar->show();
        // Moves the view along with the new line, and Clamp trims the step. With rows of 15 in a
        // height of 100, the seventh line makes 105: the offset goes to -15 and is trimmed to -5,
        // so the last line ends at the bottom edge.
        m_ptOffset.ry() -= m_nLineHeight;
    } else {
        m_ptOffset = QPoint(0, 0);
        m_pBar->hide();
    }
    Clamp();
    update();
}

// Keeps the vertical offset between height minus content and 0. With 300 pixels of lines in a
// height of 100 the range is -200 to 0, so -250 becomes -200. Lines that do not fill the area stay
// at the top.
void VkLabel::Clamp()
{
    const int content = m_lines.size() * m_nLineHeight;
    m_pBar->SetRange(0, content);
    m_pBar->SetScrollPos(-m_ptOffset.y());
    m_ptOffset.setY(qMin(m_ptOffset.y(), 0));
    const int height = m_rcText.height();
    if (content < height)
        m_ptOffset.setY(0);
    else if (content - height < -m_ptOffset.y())
        m_ptOffset.setY(height - content);
}

void VkLabel::OnClear()
{
    m_nAlarmBits = 0;
    m_lines.clear();
    StopBlink();
    update();
}

// Despite its name, bOn is a bit mask as given out by FindMarker: 1 platform, 2 cloud, 4 storage,
// 8 storage with the "lost" text. A value of 5 makes platform and plain storage lines blink.
void VkLabel::OnLight(int bOn)
{
    m_nAlarmBits = bOn;
    if (bOn == 0) {
        StopBlink();
        update();
    } else if (m_nBlinkTimer == 0) {
        // A running timer is left alone, so repeated calls do not disturb the rhythm; changed bits
        // show at its next tick.
        m_nBlinkTimer = startTimer(200, Qt::CoarseTimer);
    }
}

void VkLabel::resizeEvent(QResizeEvent*)
{
    // The margins keep the text below the 65-pixel head and above the 15-pixel foot that
    // paintEvent draws.
    m_rcText = rect().adjusted(21, 65, -10, -15);
    QRect bar = m_rcText;
    bar.setLeft(bar.right() - 6);
    bar.adjust(-2, 1, -2, 0);
    m_pBar->setGeometry(bar);
    m_pBar->SetValue(m_rcText.height());
    Clamp();
}

void VkLabel::wheelEvent(QWheelEvent* e)
{
    // A zero vertical delta, as from a sideways wheel, also counts as downwards. Each event moves
    // one line, whatever its size.
    if (e->angleDelta().y() <= 0)
        m_ptOffset.ry() -= m_nLineHeight;
    else
        m_ptOffset.ry() += m_nLineHeight;
    Clamp();
    update();
    e->ignore();
}

void VkLabel::mousePressEvent(QMouseEvent* e)
{
    m_ptPress = e->globalPos();
}

void VkLabel::mouseMoveEvent(QMouseEvent* e)
{
    if (e->buttons() == Qt::LeftButton) {
        QPoint d = e->globalPos() - m_ptPress;
        if (m_rcText.height() > 0)
            d.setY(d.y() * m_nLineHeight * m_lines.size() / m_rcText.height());
        // Taken anew at each move, so the next difference covers only the latest step.
        m_ptPress = e->globalPos();
        m_ptOffset += d;
        Clamp();
        update();
    } else if (e->buttons() == Qt::NoButton) {
        setCursor(Qt::ArrowCursor);
    }
}

void VkLabel::mouseReleaseEvent(QMouseEvent*) {}

void VkLabel::leaveEvent(QEvent*) {}

void VkLabel::contextMenuEvent(QContextMenuEvent* e)
{
    QMenu* menu = new QMenu;
    // The label owns the action and the menu merely shows it, so deleting the menu leaves it
    // usable for the next time.
    menu->addAction(m_pClear);
    menu->exec(e->globalPos());
    delete menu;
}

void VkLabel::timerEvent(QTimerEvent* e)
{
    if (e->timerId() == m_nBlinkTimer)
        update();
}

void VkLabel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const int h = height();
    p.fillRect(rect(), QColor(0xE1E4E9));
    // Without skin images dark fills stand in, so the white texts stay readable.
    const QRect head(0, 0, kWidth, 65), body(0, 65, kWidth, h - 80), foot(0, h - 15, kWidth, 15);
    if (m_pixHead.isNull())
        p.fillRect(head, QColor(0x536977));
    else
        p.drawPixmap(head, m_pixHead);
    if (m_pixBody.isNull())
        p.fillRect(body, QColor(0x3E4F5B));
    else
        p.drawPixmap(body, m_pixBody);
    if (m_pixFoot.isNull())
        p.fillRect(foot, QColor(0x536977));
    else
        p.drawPixmap(foot, m_pixFoot);

    const QFont initial = p.font();
    QFont title = initial;
    title.setPixelSize(18);
    title.setBold(true);
    p.setFont(title);
    p.setPen(QColor(0xFFFFFF));
    p.drawText(QRect(45, 22, width() - 40, 26), Qt::AlignLeft | Qt::AlignVCenter,
               GetLanguageText(QStringLiteral("T_infonotice")));
    p.setFont(initial);
    // Rows scrolled partly out of the column must not paint over the head or the foot.
    p.setClipRect(m_rcText);

    QRect line = m_rcText.translated(0, m_ptOffset.y());
    line.setBottom(line.top() + m_nLineHeight);
    // A line too long for the column ends in an ellipsis clear of the bar, which covers its edge.
    if (m_pBar->isVisible())
        line.setRight(m_pBar->geometry().left() - 3);
    bool alarmSeen = false;
    for (QString& stored : m_lines) {
        QString shown = stored;
        bool highlighted = false;
        // Any line with this word keeps the timer alive, even one without a known marker.
        if (stored.contains(QLatin1String("Alarm"))) {
            alarmSeen = true;
            const Marker m = FindMarker(stored);
            if (m.bit) {
                // The marker is an internal tag and is taken out of the displayed copy whether or
                // not the line blinks.
                shown.remove(m.text);
                if (m_nAlarmBits & m.bit)
                    highlighted = true;
                else
                    stored.remove(m.text);  // the alarm is over: the marker goes for good
            }
        }
        if (m_nBlinkTimer && highlighted)
            p.setPen(m_clrBlink);
        VkDrawFittedText(p, line, Qt::AlignLeft | Qt::AlignVCenter, shown);
        p.setPen(QColor(0xFFFFFF));
        line.translate(0, m_nLineHeight);
    }
    // Switches with every paint, so a repaint caused by scrolling changes the colour too, not just
    // a timer tick.
    m_clrBlink = (m_clrBlink == QColor(Qt::red)) ? QColor(Qt::yellow) : QColor(Qt::red);
    if (!alarmSeen)
        StopBlink();
    if (m_pBar->isVisible()) {
        // The frame reaches one row below the text area and would lose that row to the clip.
        p.setClipping(false);
        p.fillRect(m_pBar->geometry().adjusted(-1, -1, 1, 1), QColor(0xC1C2C4));
    }
}
