/*
 * Turns one binary log record of a camera into a type, a time and a content text in the interface
 * language. AddDeviceLog reads fixed offsets: the code at 0, the packed time at 4, the name at 92
 * and the text at 124. The content is made first, because the type of a file access is found by
 * searching it. The type comes from the code table, then from the name, and last from a general
 * text. The codec name is the one piece of changeable state and has its own mutex, so it may be
 * set while other threads decode.
 */
#include "VkDevLog.h"

#include "VkLanguage.h"

#include <mutex>
#include <QTextCodec>

#include <cstdint>
#include <cstring>

namespace {

std::mutex g_codecLock;
QByteArray g_codecName = "GBK";

QString decodeAnsi(const unsigned char *p, std::size_t max)
{
    // A text that fills its field has no terminating zero, so the search stops at max and the
    // whole field is taken.
    const void *nul = std::memchr(p, 0, max);
    const int len = nul ? int(static_cast<const unsigned char *>(nul) - p) : int(max);
    // Copied under the lock, so that the decoding itself runs without it.
    QByteArray name;
    {
        std::lock_guard<std::mutex> lock(g_codecLock);
        name = g_codecName;
    }
    // Null when Qt does not know the codec name; the text is then read in the system's local
    // encoding.
    if (QTextCodec *c = QTextCodec::codecForName(name))
        return c->toUnicode(reinterpret_cast<const char *>(p), len);
    return QString::fromLocal8Bit(reinterpret_cast<const char *>(p), len);
}

// For names that are only compared with the ASCII names below, so the codec set for device texts
// plays no part.
QString boundedUtf8(const unsigned char *p, std::size_t max)
{
    const void *nul = std::memchr(p, 0, max);
    const int len = nul ? int(static_cast<const unsigned char *>(nul) - p) : int(max);
    return QString::fromUtf8(reinterpret_cast<const char *>(p), len);
}

// Built byte by byte, so neither the host's byte order nor the alignment of p matters. Each byte
// is widened before the shift, because a byte of 0x80 or more shifted by 24 would overflow int.
uint32_t le32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// keys[i] belongs to the code first + i, so a key inserted in the middle moves the meaning of all
// later codes in its range.
struct CodeRange {
    int first;
    std::initializer_list<const char *> keys;
};

// Code 0x0402 is index 2 of the range at 0x0400 and gives T_logclosedrecord; 0x0403 is past its
// end and matches nothing. The first matching range wins, so a list must not grow into the next
// range.
const CodeRange kCodes[] = {
    {0x0000, {"T_logreboot", "T_logshutdown"}},
    {0x0004, {"T_logupgrade", "T_logsystemupgrade"}},
    {0x0100, {"T_logcofsave", "T_logconfload"}},
    {0x0200, {"T_logfserror", "T_loghddwerr", "T_loghddrerr", "T_loghddtype", "T_loghddformat",
              "T_loghddnospace", "T_loghddtyperw", "T_loghddtypero", "T_loghddtypere", "T_loghddtypess",
              "T_loghddnone", "T_loghddnoworkhdd", "T_loghddtypebk", "T_loghddtypereverse",
              "T_loghddstartinfo", "T_loghddworkingdisk", "T_loghddothererror", "T_loghddslighterr",
              "T_loghddseriouserr"}},
    {0x0300, {"T_logalmin", "T_lognetalmin", "T_logalmend", "T_loglossin", "T_loglossend",
              "T_logmotionin", "T_logmotionend", "T_logalmboshi", "T_lognetabort", "T_lognetabortresume",
              "T_logcoderbreakdown", "T_logcoderbreakdownresume", "T_logblindin", "T_logblindend",
              "T_logalmtemphigh", "T_logalarmvoltagelow", "T_logalmbatterylow", "T_logalmaccbreak"}},
    {0x03A0, {"T_loginfraredalmin", "T_loginfraredalmend", "T_logipconflict", "T_logipconflictresume",
              "T_logsdplugin", "T_logsdplugout", "T_lognetportbindfailed", "T_loghddbeepreset"}},
    {0x03AE, {"T_logintellialarmpluse", "T_logintellialarmin", "T_logintellialarmend"}},
    {0x0400, {"T_logautomaticrecord", "T_logmanualrecord", "T_logclosedrecord"}},
    {0x0500, {"Btn_login", "T_loglogout", "T_logadduser", "T_logdeleteuser", "T_logmodifyuser",
              "T_logaddgroup", "T_logdeletegroup", "T_logmodifygroup", "T_lognetlogin",
              "T_logmodifypassword"}},
    {0x0600, {"T_logclear", "T_logsearchlog"}},
    {0x0700, {"T_logsearch", "T_logdownload", "T_logplayback", "T_logbackup", "T_logbackuperror"}},
    {0x0800, {"T_logtimeupdate"}},
};

const char *keyOfCode(int32_t code)
{
    for (const CodeRange &r : kCodes) {
        // The code is the camera's: near the low end of int a plain difference overflows.
        const int64_t idx = int64_t(code) - r.first;
        if (idx >= 0 && idx < int64_t(r.keys.size()))
            return r.keys.begin()[idx];
    }
    // Codes in the gaps, such as 0x0002, and negative ones end here; AddDeviceLog then goes by the
    // record's name.
    return nullptr;
}

struct NameKey {
    const char *name;
    const char *key;
};

const NameKey kNames[] = {
    {"Application.Start", "T_appstart"},
    {"Application.Stop", "T_appstop"},
    {"Application.Action", "T_appaction"},
    {"Device.Status", "T_devstatus"},
    {"Event.AlarmFalling.Start", "T_AlarmFallingStart"},
    {"Event.AlarmFalling.Stop", "T_AlarmFallingStop"},
    {"Event.AlarmLocal.Start", "T_AlarmLocalStart"},
    {"Event.AlarmLocal.Stop", "T_AlarmLocalStop"},
    {"System.About", "T_SystemAbout"},
    {"System.Exit", "T_SystemExit"},
    {"System.Restart", "T_SystemRestart"},
    {"System.Reboot", "T_SystemRestart"},
    {"System.ShutDown", "T_SystemShutDown"},
    {"System.SetCurrentTime", "T_SystemSetCurrentTime"},
    {"System.AutoMaintain", "T_SystemAutoMaintain"},
};

// Replaced wherever they occur in the content, in this order, each entry working on the result of
// those before it; moving an entry can change the outcome.
const char *const kPhrases[][2] = {
    {"Events:*  Redundant:Inclusion StartTime", "T_starttime"},
    {"Type", "T_type"},
    {"Types", "T_type"},
    {"Flag", "T_flog"},
    {"Flog", "T_flog"},
    {"Start Record", "T_start"},
    {"Audio Record", "T_audio"},
    {"Stop Record", "T_stop"},
    {"PlatformConnect", "T_connectplatform"},
    {"Disconnected", "T_unconnected"},
    {"Connected", "T_connected"},
    {"System Configuration", "T_sysconfig"},
    {"Reset to default", "T_redefault"},
};

} // namespace

void SetDeviceLogCodec(const QByteArray &codecName)
{
    std::lock_guard<std::mutex> lock(g_codecLock);
    // Takes effect from the next decoded text. The name is not checked here; decodeAnsi deals with
    // an unknown one.
    g_codecName = codecName;
}

QString DecodeDeviceText(const unsigned char *text, std::size_t max)
{
    return decodeAnsi(text, max);
}

void AddDeviceLog(const unsigned char *record, QString &type, QString &time, QString &content)
{
    // The record must be readable for 124 + 4096 = 4220 bytes, unless a zero ends the text sooner.
    content = decodeAnsi(record + 124, 4096);
    // Line ends become spaces before the phrases are looked up, so a phrase whose words are split
    // by a line end can still match.
    content.replace(QLatin1Char('\n'), QLatin1Char(' '));
    content.replace(QLatin1Char('\r'), QLatin1Char(' '));
    for (const auto &p : kPhrases)
        content.replace(QLatin1String(p[0]), GetLanguageText(QLatin1String(p[1])), Qt::CaseSensitive);

    // From the top: 6 bits of year since 2000, 4 month, 5 day, 5 hour, 6 minute, 6 second.
    // 0x60DEA7AD gives 2024-03-15 10:30:45. Nothing is range-checked: a zero field gives
    // 2000-00-00 00:00:00.
    const uint32_t t = le32(record + 4);
    time = QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", int(t >> 26) + 2000, int((t >> 22) & 0xF),
                             int((t >> 17) & 0x1F), int((t >> 12) & 0x1F), int((t >> 6) & 0x3F),
                             int(t & 0x3F));

    const int32_t code = int32_t(le32(record));
    if (const char *key = keyOfCode(code)) {
        type = GetLanguageText(QLatin1String(key));
        return;
    }
    const QString name = boundedUtf8(record + 92, 32);
    if (name == QLatin1String("File.Access")) {
        const QString created = GetLanguageText(QStringLiteral("T_create"));
        const QString deleted = GetLanguageText(QStringLiteral("T_delete"));
        // Every text contains the empty string, so without the isEmpty tests a missing translation
        // would match any content. Creation is tested first and wins when both words occur.
        if (!created.isEmpty() && content.contains(created))
            type = created;
        else if (!deleted.isEmpty() && content.contains(deleted))
            type = GetLanguageText(QStringLiteral("T_delfile"));
        else
            type.clear();
        return;
    }
    for (const NameKey &n : kNames) {
        if (name == QLatin1String(n.name)) {
            type = GetLanguageText(QLatin1String(n.key));
            return;
        }
    }
    type = GetLanguageText(QStringLiteral("T_others"));
}
