// Texts towards the platform client: UTF-16 copies and fixed fields of its records.
#pragma once

#include <QString>

#include <algorithm>
#include <cstddef>
#include <string>

inline std::u16string ToU16(const QString &text)
{
    return std::u16string(reinterpret_cast<const char16_t *>(text.utf16()), size_t(text.size()));
}

// Cut to the field, always terminated.
template <size_t N>
void PutField(char16_t (&field)[N], const QString &text)
{
    const size_t n = std::min(N - 1, size_t(text.size()));
    std::copy_n(reinterpret_cast<const char16_t *>(text.utf16()), n, field);
    std::fill(field + n, field + N, u'\0');
}
