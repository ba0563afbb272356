#pragma once
// One-line text field painting its own background, text and caret, with a number filter and
// the on-screen keyboard; and the multi-line field with a length limit.
#include <QColor>
#include <QLineEdit>
#include <QPixmap>
#include <QWidget>

#include <functional>

class QTextEdit;

// The on-screen keyboard. It is a configured program (absolute path, environment variable
// VASKOR_OSK) started by path with no arguments, never through a shell; the process looked for
// and ended is its base name ("osk" when none is configured), and only the user's own.
struct VkKeyboardHooks {
    std::function<int(const QString& name, quint32* pid)> count;
    std::function<void(const QString& program)> start;
    std::function<bool(quint32 pid, const QString& name)> terminate;
    std::function<QString()> program;  // absolute path, empty when none is configured
};
VkKeyboardHooks& VkKeyboard();
void VkResetKeyboardHooks();

// The system's display name from a version record (Windows naming; other systems give the
// text of "T_unknownsystem").
struct VkOsVersionInfo {
    bool ok = false;
    int major = 0;
    int minor = 0;
    int platformId = 2;
    bool workstation = true;
    int processorArchitecture = 0;
    bool serverR2 = false;
};
QString GetOSVersionName(const VkOsVersionInfo& info);
QString GetOSVersionName();

// Three slices of a background: 10-pixel left end, stretched middle, 11-pixel right end.
void VkDrawThreeSlices(class QPainter& p, const QPixmap& pix, const QRect& r);

class VkLineEdit : public QLineEdit
{
    Q_OBJECT
public:
    explicit VkLineEdit(QWidget* parent = nullptr);

    void SetNormalPixmap(const QPixmap& p) { m_pixNormal = p; }
    void SetDownPixmap(const QPixmap& p) { m_pixFocus = p; }
    void SetTextColor(const QColor& c) { m_clr = c; }
    // Stores the bounds and turns the number filter on; the bounds themselves are the
    // caller's to enforce (with a validator).
    void SetRange(int minimum, int maximum);
    int GetMinimum() const { return m_nMin; }
    int GetMaximum() const { return m_nMax; }
    bool IsCaretOn() const { return m_bCaretOn; }
    bool IsCaretBlinking() const { return m_nCaretTimer != 0; }
    // Caret x position (before the 3-pixel margin) for the current cursor.
    int CaretX() const;

public slots:
    void OnValueChanged(QString strText);

protected:
    void paintEvent(QPaintEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void timerEvent(QTimerEvent* e) override;
    void hideEvent(QHideEvent* e) override;

private:
    void StartKeyboard();

    QPixmap m_pixNormal;
    QPixmap m_pixFocus;
    QColor m_clr{255, 255, 255, 255};
    int m_nCaretTimer = 0;
    bool m_bCaretOn = false;
    int m_nMin = 0;
    int m_nMax = 0;
};

class VkTextEdit : public QWidget
{
    Q_OBJECT
public:
    explicit VkTextEdit(QWidget* parent = nullptr);

    void SetNormalPixmap(const QPixmap& p) { m_pixNormal = p; }
    void SetDownPixmap(const QPixmap& p) { m_pixFocus = p; }
    void SetTextColor(const QColor& c) { m_clr = c; }
    void SetMaxLength(int n) { m_nMaxLength = n; }
    QString GetText() const;
    QTextEdit* GetEditor() const { return m_pEditor; }

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private slots:
    void TextChanged();

private:
    QPixmap m_pixNormal;
    QPixmap m_pixFocus;
    QColor m_clr{255, 255, 255, 255};
    QTextEdit* m_pEditor;
    int m_nMaxLength = 255;
    bool m_bLimiting = false;
};
