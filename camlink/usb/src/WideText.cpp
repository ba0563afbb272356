/*
 * Converts between the UTF-16 text of commands and replies and the forms needed around it: wire
 * bytes with the low byte first, integers, and UTF-8 for file paths. Outgoing text is composed
 * with the small builders and turned into bytes by encodeCommand; incoming bytes pass through
 * decodeReply, after which the text is classified or read for numbers. The functions keep no
 * state.
 */
#include "WideText.h"

#include <cstdio>

namespace caddow {

std::u16string ascii(const char* s) {
    std::u16string r;
    // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended to
    // 0xFFxx.
    for (; *s; ++s) r.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s)));
    return r;
}

std::u16string fromWide(const char16_t* s) {
    return s ? std::u16string(s) : std::u16string();
}

// fmt must contain exactly one conversion for a long long. Output beyond 63 characters is cut.
std::u16string number(const char* fmt, long long v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return ascii(buf);
}

std::u16string decimal(long long v) { return number("%lld", v); }

bool encodeCommand(const std::u16string& text, std::vector<uint8_t>& out) {
    // Checked before out is cleared, so a refused text leaves it unchanged. Accepted text gets a
    // two-byte terminator: "id" becomes 69 00 64 00 00 00.
    if (text.size() > kMaxCommandChars) return false;
    out.clear();
    out.reserve((text.size() + 1) * 2);
    for (char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return true;
}

std::u16string decodeReply(const uint8_t* bytes, size_t length) {
    size_t units = length / 2;
    // Counts up to the first zero unit but never takes the last unit of the buffer, so 64 bytes
    // give at most 31 characters even without a terminator.
    size_t n = 0;
    while (n + 1 < units && (bytes[2 * n] | bytes[2 * n + 1])) ++n;
    std::u16string r(n, u'\0');
    for (size_t i = 0; i < n; ++i) r[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return r;
}

ReplyClass classify(const std::u16string& reply) {
    // The order decides when a reply contains several of these marks: ok wins over error, and
    // error over processing.
    if (reply.find(u"ret=ok") != std::u16string::npos) return ReplyClass::Ok;
    if (reply.find(u"ret=error") != std::u16string::npos) return ReplyClass::Error;
    if (reply.find(u"ret=processing") != std::u16string::npos) return ReplyClass::Processing;
    return ReplyClass::Other;
}

// Skips leading white space, takes one optional sign and stops at the first character that is no
// digit: " 42/7" gives 42, and a field without digits gives 0.
long long toInteger(std::u16string_view field) {
    size_t i = 0;
    while (i < field.size() && (field[i] == u' ' || (field[i] >= u'\t' && field[i] <= u'\r'))) ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == u'+' || field[i] == u'-')) negative = field[i++] == u'-';
    unsigned long long v = 0;
    for (; i < field.size() && field[i] >= u'0' && field[i] <= u'9'; ++i) {
        unsigned d = field[i] - u'0';
        // saturate instead of overflowing, like the standard conversion
        if (v > (static_cast<unsigned long long>(INT64_MAX) - d) / 10) {
            v = static_cast<unsigned long long>(INT64_MAX);
            break;
        }
        v = v * 10 + d;
    }
    return negative ? -static_cast<long long>(v) : static_cast<long long>(v);
}

long long numberAt(const std::u16string& reply, size_t pos, size_t maxChars) {
    if (pos >= reply.size()) return 0;
    return toInteger(std::u16string_view(reply).substr(pos, maxChars));
}

// Fails on a surrogate without its partner; out may then hold the part converted so far.
bool toUtf8(const std::u16string& s, std::string& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            // Joins the two halves: D83D DE00 gives 0xF400 + 0x200 + 0x10000 = 0x1F600, written
            // below as F0 9F 98 80.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

}  // namespace caddow
