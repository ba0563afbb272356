/*
 * Draws skinned text fields and ties an on-screen keyboard to the single-line one. Gaining the
 * focus starts the caret timer and, if no keyboard process is found, the keyboard program; hiding
 * the field ends that process. All process work goes through one shared set of hooks, so replacing
 * a hook affects every field. The multi-line field wraps a transparent QTextEdit and cuts its text
 * back to a maximum length. A separate function turns a Windows version record into a display
 * name.
 */
#include "VkLineEdit.h"

#include <QFileInfo>
#include <QPainter>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimerEvent>

#include "VkLanguage.h"
#include "VkProcess.h"

namespace {

VkKeyboardHooks DefaultHooks()
{
    VkKeyboardHooks h;
    h.count = GetProcessCount;
    h.start = [](const QString& program) {
        // A bare program name or relative path is silently not started, so nothing is looked up
        // through the search path.
        if (QFileInfo(program).isAbsolute())
            StartDetachedProcess(program, QStringList());
    };
    h.terminate = TerminateProcessByPid;
    // Read at each call, so a changed environment variable takes effect without resetting the
    // hooks.
    h.program = [] { return qEnvironmentVariable("VASKOR_OSK"); };
    return h;
}

// Processes are looked up by file name, not by path: "/opt/kb/vkbd" gives "vkbd". Without a
// configured program the name "osk" is looked for.
QString KeyboardName(const QString& program)
{
    return program.isEmpty() ? QStringLiteral("osk") : QFileInfo(program).fileName();
}

}  // namespace

// Returns a reference to one object created at the first call; writing to it changes the hooks for
// the whole program.
VkKeyboardHooks& VkKeyboard()
{
    static VkKeyboardHooks hooks = DefaultHooks();
    return hooks;
}

void VkResetKeyboardHooks()
{
    // Assigns into the same object, so references obtained earlier stay valid and see the
    // defaults.
    VkKeyboard() = DefaultHooks();
}

// Three outcomes besides a name: a failed record gives an empty string, an unlisted minor version
// of a known major (such as 6.2) also gives an empty string, and an unlisted major (such as 10)
// gives the translated "unknown system" text.
QString GetOSVersionName(const VkOsVersionInfo& v)
{
    if (!v.ok)
        return QString();
    const QString ms = QStringLiteral("Microsoft Windows ");
    switch (v.major) {
    case 4:
        if (v.minor == 0)
            return v.platformId == 2 ? ms + "NT 4.0" : (v.platformId == 1 ? ms + "95" : QString());
        if (v.minor == 10)
            return ms + "98";
        if (v.minor == 90)
            return ms + "Me";
        return QString();
    case 5:
        if (v.minor == 0)
            return ms + "2000";
        if (v.minor == 1)
            return ms + "XP";
        if (v.minor == 2) {
            // The workstation case has to come first, since the two server names below are told
            // apart by serverR2 alone.
            if (v.workstation && v.processorArchitecture == 9)
                return ms + "XP Professional x64 Edition";
            return v.serverR2 ? ms + "Server 2003 R2" : ms + "Server 2003";
        }
        return QString();
    case 6:
        if (v.minor == 0)
            return v.workstation ? ms + "Vista" : ms + "Server 2008";
        if (v.minor == 1)
            return v.workstation ? ms + "7" : ms + "Server 2008 R2";
        return QString();
    default:
        return GetLanguageText(QStringLiteral("T_unknownsystem"));
    }
}

QString GetOSVersionName()
{
    // No Windows version record here; the file-system redirection switch of 32-bit Windows
    // programs therefore never applies.
    VkOsVersionInfo v;
    // Without ok the result would be empty; with major 0 the switch reaches its default and
    // returns the "unknown system" text.
    v.ok = true;
    v.major = 0;
    return GetOSVersionName(v);
}

// Keeps both ends at their own width and stretches only the middle. For a target 100 wide the
// parts cover columns 0 to 9, 10 to 89 and 89 to 99; the right end is drawn last and owns the
// shared column. Picture and target must both be wider than 20.
void VkDrawThreeSlices(QPainter& p, const QPixmap& pix, const QRect& r)
{
    const int h = pix.height();
    p.drawPixmap(QRect(r.left(), r.top(), 10, r.height()), pix, QRect(0, 0, 10, h));
    p.drawPixmap(QRect(r.left() + 10, r.top(), r.width() - 20, r.height()), pix, QRect(10, 0, pix.width() - 20, h));
    p.drawPixmap(QRect(r.right() - 10, r.top(), 11, r.height()), pix, QRect(pix.width() - 11, 0, 11, h));
}

namespace {
void DrawSkinnedBackground(QPainter& p, const QRect& r, bool focus, const QPixmap& focusPix, const QPixmap& normalPix,
                           const QColor& clr)
{
    p.setPen(clr);
    // A missing focus picture falls back to the normal one, and only without both is a plain frame
    // drawn.
    if (focus && !focusPix.isNull())
        VkDrawThreeSlices(p, focusPix, r);
    else if (!normalPix.isNull())
        VkDrawThreeSlices(p, normalPix, r);
    else
        p.drawRect(r.adjusted(1, 1, -1, -1));
}
}  // namespace

// ---------------------------------------------------------------------------------------

VkLineEdit::VkLineEdit(QWidget* parent) : QLineEdit(parent)
{
    setContextMenuPolicy(Qt::NoContextMenu);
}

void VkLineEdit::SetRange(int minimum, int maximum)
{
    m_nMin = minimum;
    m_nMax = maximum;
    // The unique connection keeps a repeated SetRange from running the slot several times per
    // change. Text already in the field is not examined until it next changes.
    connect(this, &QLineEdit::textChanged, this, &VkLineEdit::OnValueChanged, Qt::UniqueConnection);
}

void VkLineEdit::OnValueChanged(QString strText)
{
    strText.remove(QLatin1Char('+'));
    // toInt also yields 0 for text that is no number, so with a positive minimum a lone "0", "-"
    // or letter is cleared. "+5" becomes "5", while "05" stays.
    if (m_nMin > 0 && strText.size() == 1 && strText.toInt(nullptr, 10) == 0)
        strText.clear();
    // Unchanged text is left alone so the cursor keeps its place.
    if (strText != text())
        setText(strText);
}

// Measured on the displayed text, so masked input gives the width of the mask characters. The
// 3-pixel margin that paintEvent adds is not included.
int VkLineEdit::CaretX() const
{
    return fontMetrics().horizontalAdvance(displayText().left(cursorPosition()));
}

void VkLineEdit::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    DrawSkinnedBackground(p, rect(), hasFocus(), m_pixFocus, m_pixNormal, m_clr);
    p.setPen(m_clr);
    p.drawText(rect().adjusted(3, 3, -3, -3), Qt::AlignLeft | Qt::AlignVCenter, displayText());
    if (m_bCaretOn) {
        const int x = p.fontMetrics().horizontalAdvance(displayText().left(cursorPosition()));
        p.fillRect(QRect(x + 3, 3, 1, height() - 6), m_clr);
    }
}

void VkLineEdit::focusInEvent(QFocusEvent* e)
{
    // The timer check prevents a second timer when focus arrives again without a loss in between,
    // as the first id would be overwritten and never killed.
    if (isEnabled() && m_nCaretTimer == 0) {
        m_nCaretTimer = startTimer(500, Qt::CoarseTimer);
        m_bCaretOn = true;
        update();
        StartKeyboard();
    }
    QLineEdit::focusInEvent(e);
}

void VkLineEdit::StartKeyboard()
{
    VkKeyboardHooks& k = VkKeyboard();
    const QString program = k.program ? k.program() : QString();
    quint32 pid = 0;
    if (k.count && k.count(KeyboardName(program), &pid) > 0)
        return;
    // With no program configured the lookup above still runs, but nothing is started.
    if (!program.isEmpty() && k.start)
        k.start(program);
}

void VkLineEdit::timerEvent(QTimerEvent* e)
{
    if (m_nCaretTimer && e->timerId() == m_nCaretTimer) {
        m_bCaretOn = !m_bCaretOn;
        update();
        return;
    }
    // QLineEdit runs timers of its own, so foreign ids have to reach it.
    QLineEdit::timerEvent(e);
}

void VkLineEdit::focusOutEvent(QFocusEvent* e)
{
    if (m_nCaretTimer)
        killTimer(m_nCaretTimer);
    // The zero id lets the next focusInEvent start the caret again.
    m_nCaretTimer = 0;
    m_bCaretOn = false;
    update();
    QLineEdit::focusOutEvent(e);
}

void VkLineEdit::hideEvent(QHideEvent* e)
{
    VkKeyboardHooks& k = VkKeyboard();
    const QString program = k.program ? k.program() : QString();
    quint32 pid = 0;
    const QString name = KeyboardName(program);
    // The count call comes first because it also fills in the pid that terminate needs. The match
    // is by name alone, so a keyboard that this field did not start is ended as well.
    if (k.count && k.count(name, &pid) > 0 && k.terminate)
        k.terminate(pid, name);
    QLineEdit::hideEvent(e);
}

// ---------------------------------------------------------------------------------------

VkTextEdit::VkTextEdit(QWidget* parent) : QWidget(parent)
{
    m_pEditor = new QTextEdit(this);
    QPalette pal = m_pEditor->palette();
    // The alpha of 0 makes the editor's background transparent, so the skin painted by this widget
    // shows through; the red has no visible effect.
    pal.setBrush(QPalette::Base, QBrush(QColor(255, 0, 0, 0)));
    m_pEditor->setPalette(pal);
    connect(m_pEditor, &QTextEdit::textChanged, this, &VkTextEdit::TextChanged);
}

QString VkTextEdit::GetText() const
{
    return m_pEditor->toPlainText();
}

void VkTextEdit::resizeEvent(QResizeEvent*)
{
    // Leaves one pixel free at the left, right and bottom for the background behind the editor.
    m_pEditor->setGeometry(rect().adjusted(1, 0, -1, -1));
}

void VkTextEdit::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    DrawSkinnedBackground(p, rect(), hasFocus(), m_pixFocus, m_pixNormal, m_clr);
}

// Removes the excess just before the cursor, where typed or pasted text has landed. With a maximum
// of 10, a text of 12 and the cursor at 5, characters 3 and 4 go and the cursor ends at 3.
void VkTextEdit::TextChanged()
{
    if (m_bLimiting)
        return;
    QString text = m_pEditor->toPlainText();
    const int excess = text.size() - m_nMaxLength;
    if (excess <= 0)
        return;
    // setPlainText emits textChanged again; the flag makes that nested call return at once.
    m_bLimiting = true;
    const int pos = m_pEditor->textCursor().position();
    int start = pos - excess;
    if (start < 0)
        start = m_nMaxLength;  // text set from code with the cursor at the front: cut the tail
    text.remove(start, excess);
    m_pEditor->setPlainText(text);
    // setPlainText puts the cursor at the start, so it is moved back to the place of the cut.
    QTextCursor c = m_pEditor->textCursor();
    c.setPosition(qMin(start, text.size()));
    m_pEditor->setTextCursor(c);
    m_bLimiting = false;
}
