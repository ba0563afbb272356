// Interface texts by key ("T_...", "Msg_...", "Btn_...") from "vaskorlang.xml" in the
// working folder, in the language of the option "Language" (0 Chinese, else English).
#pragma once

#include <QString>

// Empty text when the file, the language or the key is missing. Any thread.
QString GetLanguageText(const QString &key);

// A text written earlier in either language, as the current language says it: each text of
// the language file found in it (a whole word, in the part before any path) is replaced by
// the same key's text in the current language; the rest stays as written. Any thread.
QString InCurrentLanguage(const QString &text);

// Closes the language file (the session store does this at exit); the next lookup
// reads the file again.
void CloseLanguageFile();

// Qt's own texts (its file choosers, its message boxes' buttons) in the station's language:
// Chinese from the translations installed with Qt, English as Qt is built. Follows the option
// "Language" (the session store calls it); acts only on the GUI thread of a running application.
void UseQtTexts(int language);
