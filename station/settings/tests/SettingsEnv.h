// A temporary station for the settings tests: a language file whose texts are their own
// keys (so a message reads as the key that chose it), captured notices, typing helpers.
#pragma once

#include "PagesEnv.h"
#include "VkSettingsUi.h"

#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTest>
#include <QXmlStreamReader>

// Every key of the settings texts plus the shell's texts the pages use, each with its key as
// text in both languages.
inline QByteArray KeyLanguageFile()
{
    QStringList keys = {"T_notice",  "Btn_ok",      "Btn_cancel", "Msg_nopermission", "Msg_userempty",
                        "T_logadduser", "T_logdeleteuser", "T_upgradedev", "T_delfile", "T_logmgr", "T_binddev",
                        "T_logmodifyuser", "T_logmodifypassword", "T_logcofsave"};
    QFile f(VK_SETTINGS_LANG);
    if (f.open(QIODevice::ReadOnly)) {
        QXmlStreamReader xml(&f);
        while (xml.readNextStartElement()) {
            if (xml.name() == QLatin1String("Language") || xml.name() == QLatin1String("English"))
                continue;
            if (xml.name() != QLatin1String("Chinese") && !keys.contains(xml.name().toString()))
                keys << xml.name().toString();
            xml.skipCurrentElement();
        }
    }
    QByteArray body;
    for (const QString &k : keys)
        body += "<" + k.toUtf8() + " value=\"" + k.toUtf8() + "\"/>";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Language><Chinese>" + body + "</Chinese><English>" + body
           + "</English></Language>\n";
}

class SettingsWorld : public TempWorld {
public:
    SettingsWorld() { write("vaskorlang.xml", KeyLanguageFile()); }
};

// Notices the pages show, as "title|text".
class NoticeLog {
public:
    NoticeLog()
    {
        VkSettingsNoticeSink() = [this](QWidget *, const QString &title, const QString &text) {
            m_texts << title + "|" + text;
        };
    }
    ~NoticeLog() { VkResetSettingsNoticeSink(); }
    QStringList Take()
    {
        QStringList out;
        out.swap(m_texts);
        return out;
    }

private:
    QStringList m_texts;
};

// What a hint label shows: "hidden", "grey:KEY" or "red:KEY".
inline QString Hint(const QLabel *label)
{
    if (label->isHidden())
        return "hidden";
    QString text = label->text();
    const QString colour = text.contains("#FF0000") ? "red:" : text.contains("#536977") ? "grey:" : "?:";
    text.remove(QRegularExpression("<[^>]*>"));
    return colour + text;
}

inline void Type(QLineEdit *edit, const QString &text)
{
    QTest::keyClicks(edit, text);
}

// Return runs the field's editingFinished, as leaving it does, when its text is acceptable.
inline void Finish(QLineEdit *edit)
{
    QTest::keyClick(edit, Qt::Key_Return);
}

inline void Retype(QLineEdit *edit, const QString &text)
{
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    Type(edit, text);
}
