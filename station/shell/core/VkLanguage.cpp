#include "VkLanguage.h"

#include "VkSessionMgr.h"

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
#include <mutex>

namespace {

// Workers look texts up while the GUI thread does, so the file is read once into two
// tables under a lock instead of walking shared DOM elements.
struct LanguageTable {
    std::mutex lock;
    QFile file{QStringLiteral("vaskorlang.xml")};
    bool loaded = false;
    QHash<QString, QString> chinese;
    QHash<QString, QString> english;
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
    if (!t.file.isOpen() && !t.file.open(QIODevice::ReadOnly))
        return;  // tried again at the next lookup
    QDomDocument doc(QStringLiteral("vaskorlang"));
    doc.setContent(&t.file);  // a parse error leaves the document empty
    const QDomElement root = doc.firstChildElement(QStringLiteral("Language"));
    fill(root.firstChildElement(QStringLiteral("Chinese")), t.chinese);
    fill(root.firstChildElement(QStringLiteral("English")), t.english);
    t.loaded = true;
}

} // namespace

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
