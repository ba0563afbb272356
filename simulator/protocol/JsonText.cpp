/*
 * Writes a Json::Value as a single line of text in a fixed layout, independent of JsonCpp's own
 * writers. WriteJsonLine hands one output string to append, which calls itself for array elements
 * and object members and adds to that string in place. Strings and member names both go through
 * appendQuoted, so the output is pure ASCII.
 */
#include "protocol/JsonText.h"

#include <algorithm>
#include <cstdio>

namespace {

void appendCodeUnit(std::string &out, unsigned unit)
{
    // Backslash, "u", four digits and the zero take 7 bytes, so a unit must not exceed 0xFFFF;
    // larger code points are split by the caller.
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit);
    out += buf;
}

// Quotes with JSON escapes; control characters and everything beyond ASCII as \u escapes.
void appendQuoted(std::string &out, const std::string &s)
{
    out += '"';
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const unsigned c = p[i];
        // The continue statements go on with the next character of the loop; the default case
        // falls out of the switch to the range checks below.
        switch (c) {
        case '"': out += "\\\""; ++i; continue;
        case '\\': out += "\\\\"; ++i; continue;
        case '\b': out += "\\b"; ++i; continue;
        case '\f': out += "\\f"; ++i; continue;
        case '\n': out += "\\n"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        default: break;
        }
        if (c < 0x20) {
            appendCodeUnit(out, c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        // A UTF-8 sequence; a bad one becomes U+FFFD.
        int extra = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        unsigned cp = extra == 1 ? c & 0x1F : extra == 2 ? c & 0x0F : c & 0x07;
        bool ok = extra > 0;
        for (int k = 1; ok && k <= extra; ++k) {
            if (i + size_t(k) >= n || (p[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (!ok || cp > 0x10FFFF) {
            appendCodeUnit(out, 0xFFFD);
            // Skips one byte only, so reading resumes right behind the bad lead byte. A text
            // ending in E2 82 therefore gives two replacement characters.
            ++i;
            continue;
        }
        i += size_t(extra) + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            appendCodeUnit(out, 0xD800 + (cp >> 10));
            appendCodeUnit(out, 0xDC00 + (cp & 0x3FF));
        } else {
            appendCodeUnit(out, cp);
        }
    }
    out += '"';
}

void append(std::string &out, const Json::Value &v)
{
    switch (v.type()) {
    case Json::nullValue:
        out += "null";
        break;
    case Json::intValue:
        out += std::to_string(v.asLargestInt());
        break;
    case Json::uintValue:
        out += std::to_string(v.asLargestUInt());
        break;
    case Json::realValue: {
        char buf[32];
        // 17 significant digits let a double be read back exactly, so 0.1 appears as
        // 0.10000000000000001. The longest finite result has 24 characters and fits the buffer.
        std::snprintf(buf, sizeof buf, "%.17g", v.asDouble());
        out += buf;
        break;
    }
    case Json::stringValue:
        appendQuoted(out, v.asString());
        break;
    case Json::booleanValue:
        out += v.asBool() ? "true" : "false";
        break;
    case Json::arrayValue: {
        out += "[ ";
        for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
            if (i)
                out += ", ";
            append(out, v[i]);
        }
        out += " ]";
        break;
    }
    case Json::objectValue: {
        std::vector<std::string> names = v.getMemberNames();
        // Makes the byte order of the names explicit, so the same value always gives the same
        // text.
        std::sort(names.begin(), names.end());
        out += "{ ";
        for (size_t i = 0; i < names.size(); ++i) {
            if (i)
                out += ", ";
            appendQuoted(out, names[i]);
            out += " : ";
            append(out, v[names[i]]);
        }
        out += " }";
        break;
    }
    }
}

} // namespace

std::string WriteJsonLine(const Json::Value &value)
{
    std::string out;
    append(out, value);
    // Added here and not in append, which runs again for nested values and would break the line.
    out += '\n';
    return out;
}
