// Lock order: LanguageTable::lock is the only lock here and is taken alone; the session
// store's language option it reads is atomic.
#include "VkLanguage.h"

#include "VkSessionMgr.h"
#include "VkTrace.h"

#include <QCoreApplication>
#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QHash>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QThread>
#include <QTranslator>
#include <QMap>

#include <algorithm>
#include <mutex>

namespace {

// One text of a language and the same key's text in the other.
struct Translation {
    QString from, to;
};

// Workers look texts up while the GUI thread does, so the file is read once into two
// tables under a lock instead of walking shared DOM elements.
struct LanguageTable {
    std::mutex lock;  // guards every member below
    QFile file;  // the program folder's "vaskorlang.xml", named when it is opened
    bool loaded = false;
    QHash<QString, QString> chinese;
    QHash<QString, QString> english;
    // Built at the first translation: [0] Chinese to English, [1] English to Chinese, each by
    // the text's first character, longest text first.
    bool indexed = false;
    QHash<QChar, QList<Translation>> toOther[2];
};

LanguageTable &table()
{
    static LanguageTable t;
    return t;
}

void fill(const QDomElement &lang, QHash<QString, QString> &out)
{
    for (QDomElement e = lang.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        if (!out.contains(e.tagName()))  // the first element of a key counts
            out.insert(e.tagName(), e.attribute(QStringLiteral("value")));
    }
}

void load(LanguageTable &t)
{
    if (!t.file.isOpen()) {
        t.file.setFileName(VkProgramFile(QStringLiteral("vaskorlang.xml")));
        if (!t.file.open(QIODevice::ReadOnly))
            return;  // tried again at the next lookup
    }
    QDomDocument doc(QStringLiteral("vaskorlang"));
    doc.setContent(&t.file);  // a parse error leaves the document empty
    const QDomElement root = doc.firstChildElement(QStringLiteral("Language"));
    fill(root.firstChildElement(QStringLiteral("Chinese")), t.chinese);
    fill(root.firstChildElement(QStringLiteral("English")), t.english);
    t.loaded = true;
}

void index(LanguageTable &t)
{
    QMap<QString, QString> keys;  // in key order, so a text that two keys share maps the same way each run
    for (auto it = t.chinese.cbegin(); it != t.chinese.cend(); ++it)
        keys.insert(it.key(), it.value());
    for (auto it = keys.cbegin(); it != keys.cend(); ++it) {
        const QString zh = it.value(), en = t.english.value(it.key());
        if (zh.size() < 2 || en.size() < 2 || zh == en)
            continue;
        const Translation pairs[2] = {{zh, en}, {en, zh}};
        for (int d = 0; d < 2; ++d) {
            QList<Translation> &list = t.toOther[d][pairs[d].from[0]];
            bool known = false;
            for (const Translation &x : list)
                known = known || x.from == pairs[d].from;
            if (!known)
                list.append(pairs[d]);
        }
    }
    for (auto &direction : t.toOther)
        for (QList<Translation> &list : direction)
            std::stable_sort(list.begin(), list.end(),
                             [](const Translation &a, const Translation &b) { return a.from.size() > b.from.size(); });
    t.indexed = true;
}

// A Latin letter or digit: a Latin text must not be found inside a longer word.
bool wordChar(QChar c)
{
    return c.unicode() < 0x80 && c.isLetterOrNumber();
}

} // namespace

QString InCurrentLanguage(const QString &text)
{
    LanguageTable &t = table();
    std::lock_guard<std::mutex> lock(t.lock);
    if (!t.loaded)
        load(t);
    if (!t.indexed)
        index(t);
    // Written in Chinese, shown in English, or the other way.
    const QHash<QChar, QList<Translation>> &texts = t.toOther[VkSessionMgr::GetLanguage() != 0 ? 0 : 1];
    // File paths stay as written.
    int end = text.size();
    for (QChar slash : {QLatin1Char('/'), QLatin1Char('\\')}) {
        const int at = text.indexOf(slash);
        if (at >= 0)
            end = qMin(end, at);
    }
    QString out;
    int i = 0;
    while (i < end) {
        const Translation *found = nullptr;
        if (i == 0 || !wordChar(text[i - 1]) || !wordChar(text[i])) {
            for (const Translation &x : texts.value(text[i])) {
                const int after = i + x.from.size();
                if (after <= end && text.midRef(i, x.from.size()) == x.from &&
                    (after == text.size() || !wordChar(text[after]) || !wordChar(x.from.back()))) {
                    found = &x;
                    break;
                }
            }
        }
        if (found) {
            out += found->to;
            i += found->from.size();
        } else {
            out += text[i++];
        }
    }
    return out + text.midRef(end);
}

QString GetLanguageText(const QString &key)
{
    LanguageTable &t = table();
    std::lock_guard<std::mutex> lock(t.lock);
    if (!t.loaded)
        load(t);
    const QHash<QString, QString> &texts = VkSessionMgr::GetLanguage() != 0 ? t.english : t.chinese;
    return texts.value(key);
}

void CloseLanguageFile()
{
    LanguageTable &t = table();
    std::lock_guard<std::mutex> lock(t.lock);
    t.file.close();
    t.loaded = false;
    t.chinese.clear();
    t.english.clear();
    t.indexed = false;
    for (auto &direction : t.toOther)
        direction.clear();
}

void UseQtTexts(int language)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        return;
    // The GUI thread's alone; both go with the application that owns the translator.
    static QPointer<QTranslator> chinese;
    static QPointer<QTranslator> installed;
    if (language != 0) {
        if (installed)
            app->removeTranslator(installed);
        installed = nullptr;
        return;
    }
    if (installed)
        return;
    if (!chinese) {
        chinese = new QTranslator(app);
        // Missing translations leave Qt's texts in English.
        chinese->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qt"), QStringLiteral("_"),
                      QLibraryInfo::location(QLibraryInfo::TranslationsPath));
    }
    if (app->installTranslator(chinese))
        installed = chinese;
}
