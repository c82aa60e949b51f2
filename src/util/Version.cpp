#include "util/Version.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace qeva {

namespace {

// Split of a version text into components: "." and blanks separate, a
// double-quoted run is one component, an empty text has none.
std::vector<std::string> SplitVersion(std::string_view Text) {
    std::vector<std::string> parts;
    const char delimiter = '.';
    const char quote = '"';
    std::size_t i = 0;
    bool notFirst = false;
    auto isBlank = [&](std::size_t At) { return static_cast<unsigned char>(Text[At]) <= ' '; };
    while (i < Text.size()) {
        if (notFirst && i < Text.size() && Text[i] == delimiter) {
            ++i;
        }
        while (i < Text.size() && isBlank(i)) {
            ++i;
        }
        if (i < Text.size()) {
            if (Text[i] == quote) {
                std::size_t j = i + 1;
                std::string part;
                while (j < Text.size()) {
                    if (Text[j] == quote) {
                        if (j + 1 < Text.size() && Text[j + 1] == quote) {
                            part += quote;
                            j += 2;
                            continue;
                        }
                        break;
                    }
                    part += Text[j++];
                }
                parts.push_back(part);
                i = j + 1;
            } else {
                std::size_t j = i;
                while (j < Text.size() && !isBlank(j) && Text[j] != delimiter) {
                    ++j;
                }
                parts.emplace_back(Text.substr(i, j - i));
                i = j;
            }
        } else if (notFirst) {
            parts.emplace_back();
        }
        while (i < Text.size() && isBlank(i)) {
            ++i;
        }
        notFirst = true;
    }
    return parts;
}

// A 32-bit signed integer in the forms a Pascal-style conversion takes
// (decimal, $hex, 0xhex, &octal, %binary, with a sign); the largest value
// doubles as the failure marker.
bool ParseVersionNumber(const std::string& Text, std::int32_t& Value) {
    const std::int32_t failed = 2147483647;
    std::size_t i = 0;
    while (i < Text.size() && Text[i] == ' ') {
        ++i;
    }
    bool negative = false;
    if (i < Text.size() && (Text[i] == '-' || Text[i] == '+')) {
        negative = Text[i] == '-';
        ++i;
    }
    unsigned base = 10;
    if (i < Text.size() && Text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < Text.size() && Text[i] == '0' &&
               (Text[i + 1] == 'x' || Text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    } else if (i < Text.size() && Text[i] == '&') {
        base = 8;
        ++i;
    } else if (i < Text.size() && Text[i] == '%') {
        base = 2;
        ++i;
    }
    if (i >= Text.size()) {
        return false;
    }
    std::uint64_t magnitude = 0;
    for (; i < Text.size(); ++i) {
        char c = Text[i];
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
    Value = static_cast<std::int32_t>(signedValue);
    return Value != failed;
}

int CompareTextUpper(std::string_view A, std::string_view B) {
    auto fold = [](char C) {
        return static_cast<unsigned char>((C >= 'a' && C <= 'z') ? C - 'a' + 'A' : C);
    };
    std::size_t n = std::min(A.size(), B.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (fold(A[i]) != fold(B[i])) {
            return fold(A[i]) < fold(B[i]) ? -1 : 1;
        }
    }
    if (A.size() == B.size()) {
        return 0;
    }
    return A.size() < B.size() ? -1 : 1;
}

}  // namespace

int CompareVersions(std::string_view A, std::string_view B) {
    std::vector<std::string> left = SplitVersion(A);
    std::vector<std::string> right = SplitVersion(B);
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
