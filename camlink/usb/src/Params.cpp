// Parameter commands of a logged-in recorder: settings, state and the actions reboot,
// format, shutdown and port reset.
#include <vector>

#include "Core.h"
#include "Replies.h"

using namespace caddow;

namespace {

constexpr size_t kOutUnits = 64;  // the callers' text buffers hold at least this many units

// Fills just the fields that differ between parameter commands; callers such as rebootOrShutdown
// add retryIndex and data afterwards.
Command param(uint8_t code, uint16_t index, bool bus, int replyBytes, int furtherReads, int pause) {
    Command c;
    c.code = code;
    c.index = index;
    c.busLock = bus;
    c.replyBytes = replyBytes;
    c.furtherReads = furtherReads;
    c.pauseAfterRead = pause;
    return c;
}

// Reads use code 0x5E with index 1 and the text "para=" plus the name, while set sends its text
// with code 0x5F and index 0.
Command get(const char* name, bool bus, int replyBytes, int furtherReads, int pause) {
    Command c = param(0x5E, 1, bus, replyBytes, furtherReads, pause);
    setText(c, u"para=" + ascii(name));
    return c;
}

// Lookup, then the exchange; the device lock is held throughout.
int run(int device, bool argsOk, const Command& c, std::u16string& reply) {
    Locked l;
    int rc = lookupLoggedIn(device, argsOk, l);
    if (rc != kOk) return rc;
    return exchange(*l.entry, c, reply);
}

// Callers pass argsOk false for a null pointer, with a text that was built without touching it, so
// lookupLoggedIn judges bad arguments and bad devices in one place.
int set(int device, bool argsOk, const std::u16string& text) {
    Locked l;
    int rc = lookupLoggedIn(device, argsOk, l);
    if (rc != kOk) return rc;
    Command c = param(0x5F, 0, true, 64, 0, 50);
    if (setText(c, text) != kOk) return kUnknownDevice;  // would not fit: never sent cut short
    std::u16string reply;
    return exchange(*l.entry, c, reply);
}

// pos is where the value starts behind the echoed name. With a reply "ret=ok,id=..." the prefix
// "ret=ok," takes 7 characters and "id=" 3, so the value begins at 10; for "pwd=" it is 11.
int getText(int device, char16_t* out, const char* name, bool bus, int replyBytes, int pause, size_t pos) {
    std::u16string reply;
    int rc = run(device, out != nullptr, get(name, bus, replyBytes, 15, pause), reply);
    if (rc != kOk) return rc;
    // No terminator is written. A reply that ends at or before pos leaves out untouched, and the
    // result is still kOk.
    copyTextFrom(reply, pos, out, kOutUnits);
    return kOk;
}

// The fixed arrays of the records may be filled to the last unit without a terminator, so the scan
// also stops at capacity.
std::u16string field(const char16_t* f, size_t capacity) {
    size_t n = 0;
    while (n < capacity && f[n]) ++n;
    return std::u16string(f, n);
}

int rebootOrShutdown(int device, bool shutdown) {
    // Transfers end before the command goes out. DSJ_StopUpgrade takes the device lock itself, so
    // these calls come before Locked below; their results are dropped because the lookup that
    // follows checks the device again.
    DSJ_StopDownload(device);
    DSJ_StopUpgrade(device);
    Locked l;
    int rc = lookupLoggedIn(device, true, l);
    if (rc != kOk) return rc;
    Command c;
    if (shutdown) {
        c = param(0xB0, 0, false, 64, 0, 50);
        c.retryIndex = 1;
        std::vector<uint8_t> bytes;
        encodeCommand(u"t misc poweroff", bytes);
        // The text has 15 characters, which encodeCommand turns into 32 bytes with its terminator;
        // zeros fill the rest of the fixed 2048-byte block.
        bytes.resize(2048, 0);
        c.hasData = true;
        c.data = bytes;
    } else {
        // A reboot carries 128 zero bytes instead of a command text and allows five further reads,
        // where the shutdown allows none.
        c = param(0x60, 1, false, 64, 5, 0);
        c.retryIndex = 1;
        c.hasData = true;
        c.data.assign(128, 0);
    }
    std::u16string reply;
    return exchange(*l.entry, c, reply);
}

// run holds the device lock only for the format exchange, so rebootOrShutdown can take it again. A
// failed format returns early and the recorder is not restarted.
int formatThen(int device, bool shutdown) {
    {
        std::u16string reply;
        int rc = run(device, true, param(0x61, 0, false, 64, 0, 3000), reply);
        if (rc != kOk) return rc;
    }
    // The result is dropped: kOk tells the caller that the format was accepted, not that the
    // restart or shutdown was.
    rebootOrShutdown(device, shutdown);
    return kOk;
}

}  // namespace

extern "C" {

CADDOW_API int DSJ_GetTime(int device, DSJ_Time* time) {
    std::u16string reply;
    int rc = run(device, time != nullptr, get("time", true, 128, 15, 0), reply);
    if (rc != kOk) return rc;
    return parseTimeReply(reply, *time) ? kOk : kBadReply;
}

CADDOW_API int DSJ_SetTime(int device, const DSJ_Time* t) {
    // Must come first, because the text below is built from the fields of t before set could check
    // anything.
    if (!t) return set(device, false, u"");
    // The year is padded with blanks to four places and the other parts with zeros to two: 2024,
    // 3, 5, 9, 7, 2 gives "time=2024/03/05 09:07:02". The ranges of the parts are not checked
    // here.
    return set(device, true,
               u"time=" + number("%4lld", t->year) + u"/" + number("%02lld", t->month) + u"/" +
                   number("%02lld", t->day) + u" " + number("%02lld", t->hour) + u":" + number("%02lld", t->minute) +
                   u":" + number("%02lld", t->second));
}

CADDOW_API int DSJ_GetID(int device, char16_t* id) { return getText(device, id, "id", true, 64, 0, 10); }

// fromWide turns null into an empty text, so the argument can be built before set sees argsOk.
CADDOW_API int DSJ_SetID(int device, const char16_t* id) { return set(device, id != nullptr, u"id=" + fromWide(id)); }

CADDOW_API int DSJ_GetPwd(int device, char16_t* pwd) { return getText(device, pwd, "pwd", true, 64, 0, 11); }

CADDOW_API int DSJ_SetPwd(int device, const char16_t* pwd) {
    return set(device, pwd != nullptr, u"pwd=" + fromWide(pwd));
}

CADDOW_API int DSJ_GetVersion(int device, char16_t* version) {
    std::u16string reply;
    int rc = run(device, version != nullptr, get("version", true, 64, 15, 0), reply);
    if (rc != kOk) return rc;
    // The recorder answers "ret=ok,version=V..."; the text starts after the "=".
    size_t pos = 14;
    // "ret=ok," fills indexes 0 to 6 and "version" 7 to 13, which puts the "=" at 14 and the value
    // at 15.
    if (pos < reply.size() && reply[pos] == u'=') ++pos;
    copyTextFrom(reply, pos, version, kOutUnits);
    return kOk;
}

CADDOW_API int DSJ_GetTotalFileSize(int device, int64_t& size) {
    std::u16string reply;
    // This query allows 300 further reads, where the other parameter reads allow 15.
    int rc = run(device, true, get("allfsize", true, 128, 300, 0), reply);
    if (rc != kOk) return rc;
    // The digits start at 16, after "ret=ok,allfsize=". At most 15 characters are read, which fits
    // int64_t; a reply without digits there gives 0.
    size = numberAt(reply, 16, 15);
    return kOk;
}

CADDOW_API int DSJ_Reboot(int device) { return rebootOrShutdown(device, false); }

CADDOW_API int DSJ_GetPlatformInfo(int device, DSJ_PlatformInfo* info) {
    std::u16string reply;
    int rc = run(device, info != nullptr, get("platforminfo", true, 512, 15, 0), reply);
    if (rc != kOk) return rc;
    return parsePlatformInfo(reply, *info) ? kOk : kBadReply;
}

CADDOW_API int DSJ_SetPlatformInfo(int device, DSJ_PlatformInfo* info) {
    if (!info) return set(device, false, u"");
    // disabled is an inverted flag: 0 sends "enable", anything else "disable". The five tokens
    // stand in the order in which parsePlatformInfo takes them apart.
    return set(device, true,
               u"platforminfo={" + ascii(info->disabled == 0 ? "enable " : "disable ") +
                   field(info->deviceId, DSJ_TEXT_FIELD_LEN) + u" " + field(info->serverIp, DSJ_TEXT_FIELD_LEN) +
                   u" " + decimal(info->remotePort) + u" " + decimal(info->localPort) + u"}");
}

CADDOW_API int DSJ_GetNetConnectConf(int device, DSJ_NetConnConf* conf) {
    std::u16string reply;
    int rc = run(device, conf != nullptr, get("netconnectconf", true, 512, 15, 50), reply);
    if (rc != kOk) return rc;
    return parseNetConnConf(reply, *conf) ? kOk : kBadReply;
}

CADDOW_API int DSJ_SetNetConnectConf(int device, DSJ_NetConnConf* conf) {
    if (!conf) return set(device, false, u"");
    const size_t n = DSJ_TEXT_FIELD_LEN;
    // Token order must match parseNetConnConf, which assigns the five values by position only.
    return set(device, true,
               u"netconnectconf={" + field(conf->vpn, n) + u" " + field(conf->authMode, n) + u" " +
                   field(conf->dialNumber, n) + u" " + field(conf->userName, n) + u" " + field(conf->password, n) +
                   u"}");
}

CADDOW_API int DSJ_Format(int device) { return formatThen(device, false); }

CADDOW_API int DSJ_ShutdownbyFormat(int device) { return formatThen(device, true); }

CADDOW_API int DSJ_Shutdown(int device) { return rebootOrShutdown(device, true); }

CADDOW_API int DSJ_GetBatCap(int device, int& percent) {
    std::u16string reply;
    int rc = run(device, true, get("batcap", false, 64, 15, 50), reply);
    if (rc != kOk) return rc;
    // Up to 15 digits are read from index 14, more than an int can hold, hence the clamp. The
    // value is not limited to 0 to 100.
    percent = clampInt32(numberAt(reply, 14, 15));
    return kOk;
}

// The lock stays held through the reset and both waits, so the call blocks for over two seconds
// when it succeeds.
CADDOW_API int DSJ_ResetBus(int device) {
    Locked l;
    int rc = lookupLoggedIn(device, true, l);
    if (rc != kOk) return rc;
    sleepMs(50);
    const UsbApi& api = global().api;
    int r;
    // Either entry point may be missing from the loaded library, so each is tested before use and
    // usb_reset_ex is preferred.
    if (api.usb_reset_ex) r = api.usb_reset_ex(l.entry->handle, 1);  // port reset
    else if (api.usb_reset) r = api.usb_reset(l.entry->handle);
    else return kBadReply;
    // Any negative result is a failed reset, not only -1.
    if (r < 0) return kBadReply;
    // Gives the device time to come back before the lock is released to other commands.
    sleepMs(2000);
    return kOk;
}

CADDOW_API int DSJ_GetProductType(int device, char16_t* type) {
    std::u16string reply;
    int rc = run(device, type != nullptr, get("product_type", true, 64, 15, 0), reply);
    if (rc != kOk) return rc;
    size_t ok = reply.find(u"ret=ok");
    // If "ret=ok" is missing too, ok is npos and this search fails as well, so both cases end in
    // the built-in default type.
    if (reply.find(u"product_type", ok) == std::u16string::npos) {
        const std::u16string def = u"DSJ-W4";
        copyTextFrom(def, 0, type, def.size());
        return kOk;
    }
    // "ret=ok," has 7 characters and "product_type=" 13, so the value starts at 20.
    copyTextFrom(reply, 20, type, kOutUnits);
    return kOk;
}

CADDOW_API int DSJ_GetAutodial(int device, int& value) {
    std::u16string reply;
    int rc = run(device, true, get("autodail", false, 128, 15, 50), reply);
    if (rc != kOk) return rc;
    // "ret=ok," alone is 7 characters long and holds no value.
    if (reply.size() <= 7) {
        value = -1;
        return kBadReply;
    }
    // A reply of 8 to 16 characters gives an empty word, hence value -1 with kOk. The word must
    // match exactly, so any text after "enable" within the 15 characters also gives -1.
    std::u16string word = reply.size() > 16 ? reply.substr(16, 15) : std::u16string();
    value = word == u"enable" ? 0 : word == u"disable" ? 1 : -1;
    return kOk;
}

// 0 means enabled, as in DSJ_GetAutodial, and every other value disables. The name is spelt
// "autodail" on the wire in both directions.
CADDOW_API int DSJ_SetAutodial(int device, int value) {
    return set(device, true, value == 0 ? u"autodail=enable" : u"autodail=disable");
}

CADDOW_API int DSJ_GetSN(int device, char16_t* sn) {
    std::u16string reply;
    int rc = run(device, sn != nullptr, get("sn", false, 128, 15, 50), reply);
    if (rc != kOk) return rc;
    if (reply.size() <= 7) return kBadReply;
    copyTextFrom(reply, 10, sn, kOutUnits);
    return kOk;
}

CADDOW_API int DSJ_SetSN(int device, const char16_t* sn) { return set(device, sn != nullptr, u"sn=" + fromWide(sn)); }

}  // extern "C"
