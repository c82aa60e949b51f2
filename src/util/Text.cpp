#include "util/Text.h"

namespace qeva {

namespace {

char FoldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string AsciiLower(std::string_view Text) {
    std::string folded(Text);
    for (char& c : folded) {
        c = FoldAscii(c);
    }
    return folded;
}

bool StartsWithText(std::string_view Text, std::string_view Prefix) {
    return Prefix.size() <= Text.size() && EqualText(Text.substr(0, Prefix.size()), Prefix);
}

bool EndsWithText(std::string_view Text, std::string_view Suffix) {
    return Suffix.size() <= Text.size() &&
           EqualText(Text.substr(Text.size() - Suffix.size()), Suffix);
}

std::size_t FindText(std::string_view Text, std::string_view Searched, std::size_t From) {
    if (Searched.size() > Text.size()) {
        return std::string_view::npos;
    }
    for (std::size_t i = From; i + Searched.size() <= Text.size(); ++i) {
        if (EqualText(Text.substr(i, Searched.size()), Searched)) {
            return i;
        }
    }
    return std::string_view::npos;
}

std::string ReplaceFirstText(std::string_view Text, std::string_view Searched,
                             std::string_view Replacement) {
    std::string result(Text);
    std::size_t at = FindText(Text, Searched);
    if (at != std::string_view::npos) {
        result.replace(at, Searched.size(), Replacement);
    }
    return result;
}

std::string ReplaceAllText(std::string_view Text, std::string_view Searched,
                           std::string_view Replacement) {
    if (Searched.empty()) {
        return std::string(Text);
    }
    std::string result;
    std::size_t from = 0;
    for (;;) {
        std::size_t at = FindText(Text, Searched, from);
        if (at == std::string_view::npos) {
            break;
        }
        result.append(Text.substr(from, at - from));
        result.append(Replacement);
        // Text just inserted is never searched again.
        from = at + Searched.size();
    }
    result.append(Text.substr(from));
    return result;
}

}  // namespace qeva
