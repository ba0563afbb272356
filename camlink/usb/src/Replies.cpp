/*
 * Turns the text of an accepted reply into a record. A parser finds the start of the data behind
 * "ret=ok", then small take functions move one shared position from delimiter to delimiter, and
 * the first one that fails ends the parse. Values are gathered in locals and written to the
 * caller's record only after the whole reply has been accepted. Single text values need no parser
 * and go through copyTextFrom instead.
 */
#include "Replies.h"

#include <climits>
#include <cstring>

#include "WideText.h"

namespace caddow {

namespace {

// Limits takeField alone: a delimiter more than 63 characters away counts as a malformed reply.
// takeToken has no such limit.
constexpr size_t kMaxField = 63;

// Takes the field from pos up to the next delim; pos moves past the delimiter. The field is a
// view into s.
bool takeField(const std::u16string& s, size_t& pos, char16_t delim, std::u16string_view& field) {
    if (pos > s.size()) return false;
    size_t end = s.find(delim, pos);
    if (end == std::u16string::npos || end - pos > kMaxField) return false;
    field = std::u16string_view(s).substr(pos, end - pos);
    pos = end + 1;
    return true;
}

// Only a missing delimiter or an overlong field fails. A field without digits is taken as 0, and a
// number too large for 32 bits is clamped.
bool takeInt(const std::u16string& s, size_t& pos, char16_t delim, int32_t& out) {
    std::u16string_view f;
    if (!takeField(s, pos, delim, f)) return false;
    out = clampInt32(toInteger(f));
    return true;
}

// Two delimiters in a row give an empty token, which is accepted.
bool takeToken(const std::u16string& s, size_t& pos, char16_t delim, std::u16string& token) {
    size_t end = s.find(delim, pos);
    if (end == std::u16string::npos) return false;
    token = s.substr(pos, end - pos);
    pos = end + 1;
    return true;
}

// Writes the token's own units and no terminator, so whatever lay behind them in the field stays.
// In a record zeroed beforehand, a token shorter than capacity ends up terminated.
void copyField(const std::u16string& token, char16_t* field, size_t capacity) {
    size_t n = token.size() < capacity ? token.size() : capacity;
    std::memcpy(field, token.data(), n * sizeof(char16_t));
}

// "year/month/day hour:minute:second", the second ended by last.
bool takeTime(const std::u16string& s, size_t& pos, char16_t last, DSJ_Time& t) {
    // The && chain runs left to right, each step starting where the last one stopped. A failure
    // can leave t half filled, which is why the callers pass a local.
    return takeInt(s, pos, u'/', t.year) && takeInt(s, pos, u'/', t.month) && takeInt(s, pos, u' ', t.day) &&
           takeInt(s, pos, u':', t.hour) && takeInt(s, pos, u':', t.minute) && takeInt(s, pos, last, t.second);
}

// An accepted reply's record: pos lands just inside the '{' that follows "ret=ok".
bool openRecord(const std::u16string& reply, size_t& pos) {
    size_t ok = reply.find(u"ret=ok");
    if (ok == std::u16string::npos) return false;
    // Searching from "ret=ok" onwards skips a brace that stands before it.
    size_t brace = reply.find(u'{', ok);
    if (brace == std::u16string::npos) return false;
    pos = brace + 1;
    return true;
}

// A record of five space-separated tokens closed by '}'.
bool takeFiveTokens(const std::u16string& reply, size_t& pos, std::u16string (&t)[5]) {
    for (int i = 0; i < 4; ++i)
        if (!takeToken(reply, pos, u' ', t[i])) return false;
    // Only '}' ends the fifth token, so it may contain spaces: "{a b c d e f}" gives "e f" as the
    // last one.
    return takeToken(reply, pos, u'}', t[4]);
}

}  // namespace

int32_t clampInt32(long long v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

bool parseFileEntry(const std::u16string& reply, DSJ_FileInfo& info) {
    size_t pos = 0;
    if (!openRecord(reply, pos)) return false;
    // The name is cut out by hand because takeField would refuse one longer than 63 characters.
    size_t nameEnd = reply.find(u' ', pos);
    if (nameEnd == std::u16string::npos) return false;
    const std::u16string_view name = std::u16string_view(reply).substr(pos, nameEnd - pos);
    pos = nameEnd + 1;

    std::u16string_view sizeField, kind;
    DSJ_Time start{}, end{};
    if (!takeField(reply, pos, u' ', sizeField) || !takeField(reply, pos, u' ', kind)) return false;
    // The blank after the first time separates it from the second, which must run up to the
    // closing brace.
    if (!takeTime(reply, pos, u' ', start) || !takeTime(reply, pos, u'}', end)) return false;

    // An unknown kind is no error; the entry is still returned, as DSJ_FILE_OTHER.
    int32_t type = DSJ_FILE_OTHER;
    if (kind == u"audio") type = DSJ_FILE_AUDIO;
    else if (kind == u"image") type = DSJ_FILE_IMAGE;
    else if (kind == u"video") type = DSJ_FILE_VIDEO;
    else if (kind == u"gps") type = DSJ_FILE_GPS;
    else if (kind == u"oplog") type = DSJ_FILE_OPLOG;

    // Nothing below can fail, so info is either left alone or updated.
    info.type = type;
    info.size = toInteger(sizeField);
    info.start = start;
    info.end = end;
    // Names of 128 characters or more leave the record's name as it was.
    if (name.size() < 128) {
        std::memcpy(info.name, name.data(), name.size() * sizeof(char16_t));
        info.name[name.size()] = 0;
    }
    return true;
}

bool parseTimeReply(const std::u16string& reply, DSJ_Time& time) {
    size_t ok = reply.find(u"ret=ok");
    if (ok == std::u16string::npos) return false;
    size_t at = reply.find(u"time=", ok);
    if (at == std::u16string::npos) return false;
    size_t pos = at + 5;
    DSJ_Time t{};
    // The blank behind the seconds is required: a reply that ends right after them is rejected.
    if (!takeTime(reply, pos, u' ', t)) return false;
    time = t;
    return true;
}

bool parsePlatformInfo(const std::u16string& reply, DSJ_PlatformInfo& info) {
    size_t pos = 0;
    std::u16string t[5];
    if (!openRecord(reply, pos) || !takeFiveTokens(reply, pos, t)) return false;
    // Any other word leaves disabled as the caller had it, and the parse still succeeds.
    if (t[0] == u"enable") info.disabled = 0;
    else if (t[0] == u"disable") info.disabled = 1;
    copyField(t[1], info.deviceId, DSJ_TEXT_FIELD_LEN);
    copyField(t[2], info.serverIp, DSJ_TEXT_FIELD_LEN);
    info.remotePort = clampInt32(toInteger(t[3]));
    info.localPort = clampInt32(toInteger(t[4]));
    return true;
}

bool parseNetConnConf(const std::u16string& reply, DSJ_NetConnConf& conf) {
    size_t pos = 0;
    std::u16string t[5];
    if (!openRecord(reply, pos) || !takeFiveTokens(reply, pos, t)) return false;
    // A first token of 128 characters or more leaves conf.vpn as it was, while the other four are
    // cut to the field length.
    if (t[0].size() < 128) copyField(t[0], conf.vpn, DSJ_TEXT_FIELD_LEN);
    copyField(t[1], conf.authMode, DSJ_TEXT_FIELD_LEN);
    copyField(t[2], conf.dialNumber, DSJ_TEXT_FIELD_LEN);
    copyField(t[3], conf.userName, DSJ_TEXT_FIELD_LEN);
    copyField(t[4], conf.password, DSJ_TEXT_FIELD_LEN);
    return true;
}

size_t copyTextFrom(const std::u16string& reply, size_t pos, char16_t* out, size_t capacity) {
    // Also keeps the subtraction below from wrapping round when pos lies past the end.
    if (pos >= reply.size()) return 0;
    size_t n = reply.size() - pos;
    if (n > capacity) n = capacity;
    std::memcpy(out, reply.data() + pos, n * sizeof(char16_t));
    return n;
}

}  // namespace caddow
