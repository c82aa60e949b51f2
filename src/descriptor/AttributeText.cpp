#include "descriptor/AttributeText.h"

#include <optional>

#include "util/Text.h"

namespace qeva {

namespace {

// The longest reference worth reading: "&#x" and more digits than any code
// point needs, with its leading zeros, still decode; a longer run of
// characters before the ";" is no reference of ours.
constexpr std::size_t kLongestReference = 32;

// Whether XML allows the character in a document at all.
bool IsXmlCharacter(char32_t CodePoint) {
    return CodePoint == 0x9 || CodePoint == 0xA || CodePoint == 0xD ||
           (CodePoint >= 0x20 && CodePoint <= 0xD7FF) ||
           (CodePoint >= 0xE000 && CodePoint <= 0xFFFD) ||
           (CodePoint >= 0x10000 && CodePoint <= 0x10FFFF);
}

std::optional<char32_t> CharacterReference(std::string_view Digits, unsigned Base) {
    if (Digits.empty()) {
        return std::nullopt;
    }
    char32_t value = 0;
    for (const char c : Digits) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (Base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (Base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * Base + digit;
        // Stops before the value could overflow.
        if (value > 0x10FFFF) {
            return std::nullopt;
        }
    }
    if (!IsXmlCharacter(value)) {
        return std::nullopt;
    }
    return value;
}

// What the text between "&" and ";" stands for; false when it is no
// reference this reader decodes.
bool AppendReferenced(std::string& Out, std::string_view Body) {
    struct TEntity {
        std::string_view Name;
        char Character;
    };
    static constexpr TEntity kEntities[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''},
    };
    for (const TEntity& entity : kEntities) {
        if (Body == entity.Name) {
            Out += entity.Character;
            return true;
        }
    }
    if (!Body.starts_with('#')) {
        return false;
    }
    // XML writes the hexadecimal form with a lower-case "x" only.
    const std::optional<char32_t> codePoint = Body.starts_with("#x")
                                                  ? CharacterReference(Body.substr(2), 16)
                                                  : CharacterReference(Body.substr(1), 10);
    if (!codePoint) {
        return false;
    }
    AppendUtf8(Out, *codePoint);
    return true;
}

}  // namespace

std::string DecodeAttributeText(std::string_view Written) {
    std::size_t amp = Written.find('&');
    if (amp == std::string_view::npos) {
        return std::string(Written);
    }
    std::string decoded;
    decoded.reserve(Written.size());
    std::size_t done = 0;
    while (amp != std::string_view::npos) {
        decoded.append(Written, done, amp - done);
        const std::size_t semicolon = Written.find(';', amp + 1);
        if (semicolon != std::string_view::npos && semicolon - amp <= kLongestReference &&
            AppendReferenced(decoded, Written.substr(amp + 1, semicolon - amp - 1))) {
            done = semicolon + 1;
        } else {
            decoded += '&';
            done = amp + 1;
        }
        amp = Written.find('&', done);
    }
    decoded.append(Written, done);
    return decoded;
}

}  // namespace qeva
