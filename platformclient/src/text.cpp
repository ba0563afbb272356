/*
 * Converts text between UTF-16, UTF-8 and code page 936, and prepares it for URLs, headers and
 * fixed-size output buffers. The code page pair shares one iconv routine, which reports failure
 * rather than a partial result; the UTF-8 pair goes through cpprest. Path encoding builds on value
 * encoding, and buffer copying reports a cut through the stderr note. The functions keep no state
 * between calls, so they can be called in any order.
 */
#include "text.h"

#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdio>
#include <iconv.h>
#include <vector>

#include <cpprest/asyncrt_utils.h>
#include <cpprest/base_uri.h>

namespace quillet {
namespace {

// One conversion with its own iconv descriptor: no shared state, no locale involved.
bool convert(const char* to, const char* from, const char* in, std::size_t inLen, std::vector<char>& out,
             std::size_t& outLen) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    char* src = const_cast<char*>(in);
    std::size_t srcLeft = inLen;
    char* dst = out.data();
    std::size_t dstLeft = out.size();
    std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    // The call without input flushes any pending shift state into the output; it may run only
    // after the input was converted without error.
    if (r != static_cast<std::size_t>(-1)) r = iconv(cd, nullptr, nullptr, &dst, &dstLeft);
    iconv_close(cd);
    // Bad input, a character the target lacks and a full buffer all arrive as -1, so a partial
    // conversion is never handed on.
    if (r == static_cast<std::size_t>(-1) || srcLeft != 0) return false;
    outLen = out.size() - dstLeft;
    return true;
}

}  // namespace

std::string NarrowFromWide(const std::u16string& wide) {
    if (wide.empty()) return {};
    std::vector<char> in(wide.size() * 2);
    for (std::size_t i = 0; i < wide.size(); ++i) {  // explicit little-endian units
        in[2 * i] = static_cast<char>(wide[i] & 0xFF);
        in[2 * i + 1] = static_cast<char>(wide[i] >> 8);
    }
    // A UTF-16 unit yields at most two bytes in code page 936, so this size cannot overflow.
    std::vector<char> out(wide.size() * 2 + 1);
    std::size_t n = 0;
    if (!convert("CP936", "UTF-16LE", in.data(), in.size(), out, n)) return {};
    return std::string(out.data(), n);
}

std::u16string WideFromNarrow(const std::string& narrow) {
    if (narrow.empty()) return {};
    std::vector<char> out((narrow.size() + 1) * 2);
    std::size_t n = 0;
    if (!convert("UTF-16LE", "CP936", narrow.data(), narrow.size(), out, n)) return {};
    std::u16string wide(n / 2, u'\0');
    // Low byte first: 0x2D, 0x4E gives 0x4E2D. Without the unsigned casts a byte above 0x7F would
    // sign-extend into the high half.
    for (std::size_t i = 0; i < wide.size(); ++i)
        wide[i] = static_cast<char16_t>(static_cast<unsigned char>(out[2 * i]) |
                                        (static_cast<unsigned char>(out[2 * i + 1]) << 8));
    return wide;
}

std::u16string fromC(const char16_t* text) { return text ? std::u16string(text) : std::u16string(); }
std::string utf8(const std::u16string& text) { return utility::conversions::utf16_to_utf8(text); }
std::string utf8(const char16_t* text) { return utf8(fromC(text)); }
std::u16string utf16(const std::string& text) { return utility::conversions::utf8_to_utf16(text); }

void copyOut(char16_t* dst, std::size_t capacity, const std::u16string& text, const char* what) {
    if (!dst || capacity == 0) return;
    std::size_t n = text.size();
    // A text of exactly `capacity` units is cut too, since the terminator needs one. With capacity
    // 4 and five units, n becomes 3, or 2 when the third unit is a high surrogate.
    if (n >= capacity) {
        note(std::string(what) + " of " + std::to_string(n) + " units cut to fit " + std::to_string(capacity - 1));
        n = capacity - 1;
        // Never leave half of a surrogate pair at the end.
        if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    }
    text.copy(dst, n);
    dst[n] = u'\0';
}

std::string encodeValue(const std::string& utf8Text) { return web::uri::encode_data_string(utf8Text); }

std::string encodePath(const std::string& utf8Path) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = utf8Path.find('/', start);
        // An empty segment stays empty, so "/a//b c" becomes "/a//b%20c".
        out += encodeValue(utf8Path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

bool breaksLine(const std::u16string& text) {
    for (char16_t c : text)
        if (c == u'\r' || c == u'\n' || c == u'\0') return true;
    return false;
}

bool hasControl(const std::u16string& text) {
    for (char16_t c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

std::u16string quotedParam(const std::u16string& text) {
    std::u16string out;
    for (char16_t c : text) {
        if (c == u'"')
            out += u"%22";
        else
            out += c;
    }
    return out;
}

int leadingInt(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Clamping at INT_MAX + 1 after each digit keeps the next multiplication in range and
        // still lets "-2147483648" through; the positive side is brought down to INT_MAX below.
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    return static_cast<int>(value);
}

void note(const std::string& line) { std::fprintf(stderr, "quillet: %s\n", line.c_str()); }

}  // namespace quillet
