/*
 * Pulls values out of text in which each key is followed by its value and a CR LF, and splits
 * strings at a separator. The ReadKey functions all rest on GetKeyValue: ReadKeyString wraps it,
 * ReadKeyInt converts its string, and the unsigned, byte and flag readers convert that number
 * further. When a key is absent they return false and leave the output alone, so defaults survive.
 * CStrParse is separate: Parse fills a token list and GetString reads it by index or in sequence.
 */
#include "protocol/StrParse.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

const char *GetKeyValue(const char *text, const char *key, const char *terminator, char *buffer, size_t bufferSize)
{
    if (buffer && bufferSize)
        std::memset(buffer, 0, bufferSize);
    if (!text || !key || !terminator || !buffer || !bufferSize)
        return nullptr;
    const char *at = std::strstr(text, key);
    if (!at)
        return nullptr;
    const char *value = at + std::strlen(key);
    const char *end = std::strstr(value, terminator);
    if (!end)
        return nullptr;
    const size_t n = size_t(end - value);
    // Equal length is refused as well, to keep a terminating zero: 63 characters fit a 64-byte
    // buffer.
    if (n >= bufferSize)
        return nullptr;
    std::memcpy(buffer, value, n);
    // Points into text, not into buffer.
    return value;
}

namespace DevProto {

int32_t ParseDecimal(const char *text)
{
    if (!text)
        return 0;
    // Text without a leading number gives 0, and 12ab gives 12. strtoll caps huge numbers itself,
    // so the limits below still catch them.
    const long long v = std::strtoll(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return int32_t(v);
}

bool ReadKeyInt(const char *text, const char *key, int32_t &out, size_t bufferSize)
{
    std::string value;
    if (!ReadKeyString(text, key, value, bufferSize))
        return false;
    out = ParseDecimal(value.c_str());
    return true;
}

bool ReadKeyText(const char *text, const char *key, char *out, size_t outSize)
{
    std::string value;
    if (!ReadKeyString(text, key, value, outSize))
        return false;
    std::memset(out, 0, outSize);
    std::memcpy(out, value.data(), value.size());
    return true;
}

bool ReadKeyString(const char *text, const char *key, std::string &out, size_t bufferSize)
{
    std::string buffer(bufferSize, '\0');
    if (!GetKeyValue(text, key, "\r\n", &buffer[0], bufferSize))
        return false;
    out = buffer.c_str();
    return true;
}

bool ReadKeyUnsigned(const char *text, const char *key, uint32_t &out)
{
    int32_t v;
    if (!ReadKeyInt(text, key, v))
        return false;
    out = uint32_t(v);
    return true;
}

bool ReadKeyByte(const char *text, const char *key, uint8_t &out)
{
    int32_t v;
    if (!ReadKeyInt(text, key, v))
        return false;
    // Keeps the low 8 bits: 300 becomes 44.
    out = uint8_t(v);
    return true;
}

bool ReadKeyFlag(const char *text, const char *key, uint32_t &out)
{
    int32_t v;
    if (!ReadKeyInt(text, key, v))
        return false;
    out = v != 0;
    return true;
}

const char *FaultCodeText(int32_t status)
{
    switch (status) {
    case 0:
        return "OK";
    case 1:
        return "OK_Restart";
    default:
        return "Error";
    }
}

int32_t FaultCodeStatus(const char *text)
{
    if (std::strcmp(text, "OK") == 0)
        return 0;
    if (std::strcmp(text, "OK_Restart") == 0)
        return 1;
    // Every other text reads as 2, so a status of 5 sent as Error comes back as 2.
    return 2;
}

void ReadFaultCode(const char *text, int32_t &status)
{
    std::string value;
    if (ReadKeyString(text, "FaultCode:", value))
        status = FaultCodeStatus(value.c_str());
}

} // namespace DevProto

CStrParse::CStrParse() : m_separator(":"), m_trim(true), m_cursor(0) {}

void CStrParse::SetSeparator(const std::string &separator)
{
    m_separator = separator;
}

namespace {

std::string trimmed(const std::string &s)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b]))
        ++b;
    while (e > b && blank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

} // namespace

bool CStrParse::Parse(const std::string &text)
{
    Clear();
    m_text = text;
    if (text.empty() || m_separator.empty())
        return false;
    std::string rest = text;
    while (!rest.empty()) {
        const size_t cut = rest.find(m_separator);
        std::string token = cut == std::string::npos ? rest : rest.substr(0, cut);
        rest = cut == std::string::npos ? std::string() : rest.substr(cut + m_separator.size());
        m_tokens.push_back(m_trim ? trimmed(token) : token);
    }
    // The loop ends once rest is empty, so the empty field behind a final separator is added here:
    // "a:" gives "a" and an empty token.
    if (text.size() >= m_separator.size()
        && text.compare(text.size() - m_separator.size(), m_separator.size(), m_separator) == 0)
        m_tokens.emplace_back();
    return true;
}

// A negative index steps to the next token; any other jumps there and moves the cursor, so after
// GetString(2), GetString(-1) gives token 3. Past the end the result is an empty string, the same
// as for an empty token.
std::string CStrParse::GetString(int index)
{
    if (index < 0)
        ++m_cursor;
    else
        m_cursor = index + 1;
    const int32_t at = m_cursor - 1;
    if (at < 0 || size_t(at) >= m_tokens.size())
        return std::string();
    return m_tokens[size_t(at)];
}

void CStrParse::Clear()
{
    m_cursor = 0;
    m_tokens.clear();
}
