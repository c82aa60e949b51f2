#include "util/Version.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace qeva {

namespace {

// Split of a version text into components: "." and blanks separate, a
// double-quoted run is one component, an empty text has none.
std::vector<std::string> SplitVersion(std::string_view text) {
    std::vector<std::string> parts;
    const char delimiter = '.';
    const char quote = '"';
    std::size_t i = 0;
    bool notFirst = false;
    auto isBlank = [&](std::size_t at) { return static_cast<unsigned char>(text[at]) <= ' '; };
    while (i < text.size()) {
        if (notFirst && i < text.size() && text[i] == delimiter) {
            ++i;
        }
        while (i < text.size() && isBlank(i)) {
            ++i;
        }
        if (i < text.size()) {
            if (text[i] == quote) {
                std::size_t j = i + 1;
                std::string part;
                while (j < text.size()) {
                    if (text[j] == quote) {
                        if (j + 1 < text.size() && text[j + 1] == quote) {
                            part += quote;
                            j += 2;
                            continue;
                        }
                        break;
                    }
                    part += text[j++];
                }
                parts.push_back(part);
                i = j + 1;
            } else {
                std::size_t j = i;
                while (j < text.size() && !isBlank(j) && text[j] != delimiter) {
                    ++j;
                }
                parts.emplace_back(text.substr(i, j - i));
                i = j;
            }
        } else if (notFirst) {
            parts.emplace_back();
        }
        while (i < text.size() && isBlank(i)) {
            ++i;
        }
        notFirst = true;
    }
    return parts;
}

// A 32-bit signed integer in the forms a Pascal-style conversion takes
// (decimal, $hex, 0xhex, &octal, %binary, with a sign); the largest value
// doubles as the failure marker.
bool ParseVersionNumber(const std::string& text, std::int32_t& value) {
    const std::int32_t failed = 2147483647;
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    unsigned base = 10;
    if (i < text.size() && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    } else if (i < text.size() && text[i] == '&') {
        base = 8;
        ++i;
    } else if (i < text.size() && text[i] == '%') {
        base = 2;
        ++i;
    }
    if (i >= text.size()) {
        return false;
    }
    std::uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        if (digit >= base) {
            return false;
        }
        magnitude = magnitude * base + digit;
        if (magnitude > 2147483648ULL) {
            return false;
        }
    }
    if (!negative && magnitude > 2147483647ULL) {
        return false;
    }
    std::int64_t signedValue =
        negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    value = static_cast<std::int32_t>(signedValue);
    return value != failed;
}

int CompareTextUpper(std::string_view a, std::string_view b) {
    auto fold = [](char c) {
        return static_cast<unsigned char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
    };
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (fold(a[i]) != fold(b[i])) {
            return fold(a[i]) < fold(b[i]) ? -1 : 1;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
    std::vector<std::string> left = SplitVersion(a);
    std::vector<std::string> right = SplitVersion(b);
    std::size_t n = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < n; ++i) {
        std::int32_t x = 0;
        std::int32_t y = 0;
        int result;
        if (ParseVersionNumber(left[i], x) && ParseVersionNumber(right[i], y)) {
            result = x < y ? -1 : (x > y ? 1 : 0);
        } else {
            result = CompareTextUpper(left[i], right[i]);
        }
        if (result != 0) {
            return result;
        }
    }
    return 0;
}

}  // namespace qeva
