/*
 * Runs a date-and-time field whose panel moves between two parents. The toggled signal of the
 * button drives it: checked, the panel becomes a child of the button's parent and is placed under
 * the button; unchecked, it goes back to the button and is hidden. The moment itself is kept only
 * in the calendar and the time editor, so the selector reads it from the panel for each paint.
 * Edits travel up as dateTimeChanged, which repaints the button and is passed on to its own
 * listeners.
 */
#include "VkDateTime.h"

#include <QLabel>
#include <QMoveEvent>
#include <QPainter>
#include <QTimeEdit>

#include "VkCalendar.h"
#include "VkComboBox.h"
#include "VkLanguage.h"

VkDateTimePanel::VkDateTimePanel(QWidget* parent) : QWidget(parent)
{
    m_pCalendar = new VkCalendar(this);
    m_pTimeEdit = new QTimeEdit(this);
    m_pLabel = new QLabel(this);
    m_pLabel->setText(GetLanguageText(QStringLiteral("T_timesel")));
    m_pTimeEdit->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    // Set before the signals are connected, so the starting time is not announced as a change.
    m_pTimeEdit->setTime(QTime::currentTime());
    m_pTimeEdit->setContextMenuPolicy(Qt::NoContextMenu);
    QFont f = m_pTimeEdit->font();
    f.setPixelSize(18);
    f.setBold(false);
    m_pTimeEdit->setFont(f);
    // Fixed layout, 300 wide: the calendar takes rows 0 to 199, the label and the time editor
    // share rows 200 to 249.
    m_pCalendar->setGeometry(0, 0, 300, 200);
    m_pLabel->setGeometry(20, 200, 60, 50);
    m_pTimeEdit->setGeometry(80, 200, 210, 50);
    connect(m_pCalendar, &VkCalendar::clicked, this, &VkDateTimePanel::OnDateClicked);
    connect(m_pTimeEdit, &QTimeEdit::timeChanged, this, &VkDateTimePanel::OnTimeChanged);
}

QDateTime VkDateTimePanel::GetDateTime() const
{
    return QDateTime(m_pCalendar->GetSelectedDate(), m_pTimeEdit->time(), Qt::LocalTime);
}

void VkDateTimePanel::SetDateTime(const QDateTime& t)
{
    // The date goes in first: a changed time makes the editor emit timeChanged, and the
    // dateTimeChanged that follows then already carries the new date.
    m_pCalendar->SetSelectedDate(t.date());
    m_pTimeEdit->setTime(t.time());
}

void VkDateTimePanel::OnDateClicked(QDate)
{
    emit dateTimeChanged(GetDateTime());
}

void VkDateTimePanel::OnTimeChanged(QTime)
{
    emit dateTimeChanged(GetDateTime());
}

void VkDateTimePanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
}

void VkDateTimePanel::leaveEvent(QEvent*)
{
    emit FocusOut();
}

void VkDateTimePanel::showEvent(QShowEvent*)
{
    // Fetched again at each showing, so a language changed since the last one takes effect.
    m_pLabel->setText(GetLanguageText(QStringLiteral("T_timesel")));
    raise();
    setFocus();
}

// Losing the keyboard focus does not close the panel; the pointer leaving it does.
void VkDateTimePanel::focusOutEvent(QFocusEvent*) {}

// ---------------------------------------------------------------------------------------

VkDateTimeSelector::VkDateTimeSelector(QWidget* parent) : QPushButton(parent)
{
    m_pPanel = new XDroppingDownWidgetWrapper<VkDateTimePanel, 1>(this);
    m_pPanel->hide();
    setCheckable(true);
    connect(this, &QPushButton::toggled, this, &VkDateTimeSelector::OnButtonClicked);
    connect(m_pPanel, &VkDateTimePanel::FocusOut, this, &VkDateTimeSelector::HideDateTimePanel);
    connect(m_pPanel, &VkDateTimePanel::dateTimeChanged, this, &VkDateTimeSelector::OnDateTimeChanged);
    // Connected after OnDateTimeChanged, so the repaint is requested before outside listeners run.
    connect(m_pPanel, &VkDateTimePanel::dateTimeChanged, this, &VkDateTimeSelector::dateTimeChanged);
}

// The file names are appended directly, so dir must end with a separator. A picture that fails to
// load stays null, and paintEvent then draws the plain box.
void VkDateTimeSelector::SetSkinPath(const QString& dir)
{
    m_pixNormal = QPixmap(dir + "VkComboBox_Normal.png");
    m_pixDown = QPixmap(dir + "VkComboBox_Down.png");
}

QDateTime VkDateTimeSelector::GetDateTime() const
{
    return m_pPanel->GetDateTime();
}

void VkDateTimeSelector::SetDateTime(const QDateTime& t)
{
    m_pPanel->SetDateTime(t);
}

void VkDateTimeSelector::OnButtonClicked(bool bClicked)
{
    if (!bClicked) {
        // Back under the button, the panel is deleted together with it; while dropped down it
        // belongs to the host.
        m_pPanel->setParent(this);
        m_pPanel->hide();
        return;
    }
    QWidget* host = parentWidget();
    if (!host)
        return;  // a top-level selector has nowhere to drop its panel
    // As a child of the button the panel would be clipped to the button's area, hence the move to
    // the host. Changing the parent also hides a widget, so show() has to come afterwards.
    m_pPanel->setParent(host);
    QRect r(QPoint(0, 0), m_pPanel->size());
    r.moveTopLeft(rect().bottomLeft());
    // bottomLeft() is the last row inside the button. With a height of 30 that is row 29, so the
    // panel starts at row 31 and one row stays free between them.
    r.translate(0, 2);
    m_pPanel->setGeometry(QRect(mapToParent(r.topLeft()), mapToParent(r.bottomRight())));
    m_pPanel->adjustSize();
    m_pPanel->show();
}

void VkDateTimeSelector::HideDateTimePanel()
{
    // On a checked button this emits toggled, and OnButtonClicked(false) does the whole job. On an
    // unchecked one nothing is emitted, so the lines below make sure of the same end state.
    setChecked(false);
    m_pPanel->hide();
    if (m_pPanel->parentWidget() != this)
        m_pPanel->setParent(this);
}

void VkDateTimeSelector::OnDateTimeChanged(QDateTime)
{
    update();
}

void VkDateTimeSelector::moveEvent(QMoveEvent* e)
{
    // The dropped panel is a sibling of the button and does not follow it by itself. Both
    // positions are in host coordinates, so the same shift fits: a button moved from y 40 to y 60
    // takes the panel 20 down.
    if (isChecked() && m_pPanel->parentWidget() != this)
        m_pPanel->setGeometry(m_pPanel->geometry().translated(e->pos() - e->oldPos()));
    QPushButton::moveEvent(e);
}

void VkDateTimeSelector::hideEvent(QHideEvent* e)
{
    // Hiding the button would not hide a panel that is parented to the host, so it is closed here.
    HideDateTimePanel();
    QPushButton::hideEvent(e);
}

// The panel takes the focus when it shows. The empty body skips the base class's handling of that
// loss.
void VkDateTimeSelector::focusOutEvent(QFocusEvent*) {}

QString VkDateTimeSelector::DisplayText() const
{
    const QDateTime t = GetDateTime();
    const QDate d = t.date();
    const QTime tm = t.time();
    return QString("%1%2%3%4%5 %6:%7:%8")
        .arg(d.year(), 4, 10, QLatin1Char('0'))
        .arg(GetLanguageText(QStringLiteral("T_year")))
        .arg(d.month(), 2, 10, QLatin1Char('0'))
        .arg(GetLanguageText(QStringLiteral("T_month")))
        .arg(d.day(), 2, 10, QLatin1Char('0'))
        .arg(tm.hour(), 2, 10, QLatin1Char('0'))
        .arg(tm.minute(), 2, 10, QLatin1Char('0'))
        .arg(tm.second(), 2, 10, QLatin1Char('0'));
}

void VkDateTimeSelector::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QRect text = rect();
    text.setRight(text.right() - 23);
    QRect arrow = rect();
    arrow.setLeft(arrow.right() - 23);
    const QPixmap& img = isChecked() ? m_pixDown : m_pixNormal;
    if (img.isNull()) {
        VkDrawValueArea(p, rect(), QPixmap());
    } else {
        QRect srcBody = m_pixNormal.rect();
        srcBody.setRight(srcBody.right() - 23);
        QRect srcArrow = m_pixDown.rect();
        srcArrow.setLeft(srcArrow.right() - 23);
        // The left 5 columns keep their width so the edge is not distorted; the rest of the body
        // is stretched to fit.
        p.drawPixmap(QRect(text.left(), text.top(), 5, text.height()), img, QRect(0, 0, 5, srcBody.height()));
        p.drawPixmap(QRect(text.left() + 5, text.top(), text.width() - 5, text.height()), img,
                     QRect(5, 0, srcBody.width() - 5, srcBody.height()));
        p.drawPixmap(arrow, img, srcArrow);
    }
    p.drawText(text, Qt::AlignCenter, DisplayText());
}
