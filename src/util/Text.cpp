/*
 * Text helpers that keep no state: searches and edits that ignore ASCII case, hexadecimal and
 * UTF-8 conversion, trimming, and the shortening and filling of messages. The searches and
 * replacements rest on one comparison that folds A to Z and nothing else, so lengths never change
 * and offsets found in a text stay valid in the original. KeepEndsOfLines measures in UTF-16 units
 * but cuts the UTF-8 bytes, first between lines and, failing that, between characters. Functions
 * returning a string_view point into the caller's text, which must outlive the result.
 */
#include "util/Text.h"

#include <vector>

namespace qeva {

namespace {

// Works without the C locale, so the result is the same whatever locale is set; bytes of 0x80 and
// above pass unchanged.
char FoldAscii(char C) {
    return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
}

bool EqualText(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) {
        return false;
    }
    for (std::size_t i = 0; i < A.size(); ++i) {
        if (FoldAscii(A[i]) != FoldAscii(B[i])) {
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
    // The size test must come first, or the subtraction would wrap below zero.
    return Suffix.size() <= Text.size() &&
           EqualText(Text.substr(Text.size() - Suffix.size()), Suffix);
}

std::size_t FindText(std::string_view Text, std::string_view Searched, std::size_t From) {
    if (Searched.size() > Text.size()) {
        return std::string_view::npos;
    }
    // An empty Searched matches at From itself, as long as From is not past the end.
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
    // With an empty Searched the match is at 0, so the replacement is put in front of the text.
    if (at != std::string_view::npos) {
        result.replace(at, Searched.size(), Replacement);
    }
    return result;
}

std::string ReplaceAllText(std::string_view Text, std::string_view Searched,
                           std::string_view Replacement) {
    // An empty match would never move the search forward, and the loop below would not end.
    if (Searched.empty()) {
        return std::string(Text);
    }
    std::string result;
    std::size_t from = 0;
    for (;;) {
        // Matches do not overlap: replacing "aa" by "a" in "aaa" takes the first two letters,
        // copies the third and gives "aa".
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

namespace qeva {

namespace {

// UTF-16 code units of a UTF-8 text: two for a four-byte sequence, one for
// every other character.
std::size_t Utf16Units(std::string_view Text) {
    std::size_t units = 0;
    for (char c : Text) {
        const auto byte = static_cast<unsigned char>(c);
        // Continuation bytes (10xxxxxx) add nothing, so each character is counted once, at its
        // lead byte.
        if ((byte & 0xC0) != 0x80) {
            units += byte >= 0xF0 ? 2 : 1;
        }
    }
    return units;
}

// The longest start of Text of at most MaxUnits units that ends between two
// characters.
std::string_view CutAtCharacter(std::string_view Text, std::size_t MaxUnits) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < Text.size()) {
        const auto byte = static_cast<unsigned char>(Text[i]);
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        const std::size_t width = byte >= 0xF0 ? 2 : 1;
        // A sequence cut short by the end of the text is dropped whole rather than kept in part.
        if (units + width > MaxUnits || i + length > Text.size()) {
            break;
        }
        units += width;
        i += length;
    }
    return Text.substr(0, i);
}

// Each piece keeps its CR LF, so joining them gives the text back; a lone LF does not split, and a
// last line without an ending is still a piece. "a\r\nb" gives "a\r\n" and "b".
std::vector<std::string_view> SplitAfterLineEnds(std::string_view Text) {
    std::vector<std::string_view> lines;
    while (!Text.empty()) {
        const std::size_t end = Text.find("\r\n");
        const std::size_t length = end == std::string_view::npos ? Text.size() : end + 2;
        lines.push_back(Text.substr(0, length));
        Text.remove_prefix(length);
    }
    return lines;
}

// What the escapes of a message ("%n", "%t", "%%" and the like) stand for.
std::string_view EscapedText(char Escape) {
    switch (Escape) {
        case 'n':
            return "\r\n";
        case 'r':
            return "\r";
        case 't':
            return "\t";
        case 'b':
            return " ";
        case '%':
            return "%";
        case '.':
            return ".";
        case '!':
            return "!";
        // Empty means "not an escape" to FillMessageInserts, so no known escape may map to empty
        // text.
        default:
            return {};
    }
}

std::string LeftOutLine(std::size_t Count) {
    return "... " + std::to_string(Count) + (Count == 1 ? " line" : " lines") +
           " left out here ...\r\n";
}

}  // namespace

// The last lines are chosen before the first ones. For 20 lines of 10 units and a limit of 100,
// the note takes 32 units and leaves a room of 68. The end may use 34, so it gets 3 lines; the
// beginning may use 68 - 30 = 38 and also gets 3. With the note for the 14 others, the result has
// 92 units.
std::string KeepEndsOfLines(std::string_view Text, std::size_t MaxUnits) {
    if (Utf16Units(Text) <= MaxUnits) {
        return std::string(Text);
    }
    const std::vector<std::string_view> lines = SplitAfterLineEnds(Text);
    // The note's longest form, so that the count can never push it over.
    const std::size_t noteUnits = Utf16Units(LeftOutLine(lines.size()));
    // Stops at 0 when the limit is smaller than the note, since the unsigned subtraction would
    // wrap.
    const std::size_t room = MaxUnits > noteUnits ? MaxUnits - noteUnits : 0;
    // Half the room for the end, where the failure is; the beginning takes
    // the rest, and what the end leaves unused.
    std::size_t tailUnits = 0;
    std::size_t tailStart = lines.size();
    while (tailStart > 0 && tailUnits + Utf16Units(lines[tailStart - 1]) <= room / 2) {
        tailUnits += Utf16Units(lines[--tailStart]);
    }
    std::size_t headUnits = 0;
    std::size_t headEnd = 0;
    // Stopping at tailStart keeps a line from being used in both parts.
    while (headEnd < tailStart && headUnits + Utf16Units(lines[headEnd]) <= room - tailUnits) {
        headUnits += Utf16Units(lines[headEnd++]);
    }
    if (headEnd == 0 && tailStart == lines.size()) {
        // Not even one line fits: what fits of the text's beginning.
        return std::string(CutAtCharacter(Text, MaxUnits));
    }
    std::string text;
    for (std::size_t i = 0; i < headEnd; ++i) {
        text += lines[i];
    }
    // The count is at least 1 here: the lines kept fit in the room, which is smaller than the
    // whole text.
    text += LeftOutLine(tailStart - headEnd);
    for (std::size_t i = tailStart; i < lines.size(); ++i) {
        text += lines[i];
    }
    return text;
}

std::string FillMessageInserts(std::string_view Message, std::string_view Insert) {
    std::string text;
    for (std::size_t i = 0; i < Message.size(); ++i) {
        const char c = Message[i];
        // A "%" that is the last character has nothing to introduce and is kept as text.
        if (c != '%' || i + 1 == Message.size()) {
            text += c;
            continue;
        }
        const char next = Message[i + 1];
        if (next >= '1' && next <= '9') {
            // From here i stands just past what has been consumed. For "%1!s!" at index 0 it goes
            // to 2, finds the closing mark at 4 and moves to 5.
            i += 2;
            if (i < Message.size() && Message[i] >= '0' && Message[i] <= '9') {
                ++i;
            }
            // An optional printf-like format between exclamation marks.
            if (i < Message.size() && Message[i] == '!') {
                const std::size_t close = Message.find('!', i + 1);
                // Without a closing mark, the rest of the message is taken as the format and
                // dropped.
                i = close == std::string_view::npos ? Message.size() : close + 1;
            }
            text += Insert;
            // Steps back one, because the loop's own increment follows.
            --i;
        } else if (next == '0') {
            break;
        } else if (const std::string_view escaped = EscapedText(next); !escaped.empty()) {
            text += escaped;
            ++i;
        } else {
            // Not a known sequence: the "%" stays, and the next turn copies the character after
            // it.
            text += c;
        }
    }
    return text;
}

std::string LowerHex(const unsigned char* Bytes, std::size_t Size) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(Size * 2);
    for (std::size_t i = 0; i < Size; ++i) {
        hex += digits[Bytes[i] >> 4];
        hex += digits[Bytes[i] & 15];
    }
    return hex;
}

bool IsLowerHex(std::string_view Text, std::size_t Digits) {
    if (Text.size() != Digits) {
        return false;
    }
    for (const char c : Text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

int HexDigitValue(char C) {
    if (C >= '0' && C <= '9') {
        return C - '0';
    }
    if (C >= 'a' && C <= 'f') {
        return C - 'a' + 10;
    }
    if (C >= 'A' && C <= 'F') {
        return C - 'A' + 10;
    }
    return -1;
}

bool HexToBytes(std::string_view Text, unsigned char* Bytes, std::size_t Size) {
    // Checked before the loop, which reads two digits for each byte without testing the length
    // again.
    if (Text.size() != 2 * Size) {
        return false;
    }
    for (std::size_t i = 0; i < Size; ++i) {
        const int high = HexDigitValue(Text[2 * i]);
        const int low = HexDigitValue(Text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        // "4f" gives 4 * 16 + 15 = 79.
        Bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

bool IsValidUtf8(std::string_view Text) {
    for (std::size_t i = 0; i < Text.size();) {
        const auto lead = static_cast<unsigned char>(Text[i]);
        std::size_t length = 0;
        // The range the second byte must fall in, which rules out overlong
        // forms, surrogates and values past U+10FFFF at once.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // C0 and C1 could only begin overlong forms. They end in the last branch, along with stray
        // continuation bytes and leads above F4.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // E0 80 would spell a value below U+0800, which has a shorter form; ED A0 would begin
            // the surrogates at U+D800.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            // F0 90 begins at U+10000, the first value that needs four bytes, and F4 8F leads up
            // to U+10FFFF.
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // Must precede the reads below, which assume that the whole sequence is there.
        if (i + length > Text.size()) {
            return false;
        }
        const auto second = static_cast<unsigned char>(Text[i + 1]);
        if (second < low || second > high) {
            return false;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if ((static_cast<unsigned char>(Text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

void AppendUtf8(std::string& Text, char32_t CodePoint) {
    const auto byte = [&Text](char32_t Value) { Text += static_cast<char>(Value); };
    if (CodePoint < 0x80) {
        byte(CodePoint);
    } else if (CodePoint < 0x800) {
        byte(0xC0 | (CodePoint >> 6));
        byte(0x80 | (CodePoint & 0x3F));
    } else if (CodePoint < 0x10000) {
        // U+20AC takes this branch: the lead byte is E0 | 2 = E2, the middle six bits give 82 and
        // the last six give AC.
        byte(0xE0 | (CodePoint >> 12));
        byte(0x80 | ((CodePoint >> 6) & 0x3F));
        byte(0x80 | (CodePoint & 0x3F));
    } else {
        byte(0xF0 | (CodePoint >> 18));
        byte(0x80 | ((CodePoint >> 12) & 0x3F));
        byte(0x80 | ((CodePoint >> 6) & 0x3F));
        byte(0x80 | (CodePoint & 0x3F));
    }
}

std::string_view TrimBlanks(std::string_view Text) {
    const auto first = Text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    // Cannot fail to find a byte, since the search from the front found one.
    const auto last = Text.find_last_not_of(" \t\r");
    return Text.substr(first, last - first + 1);
}

std::string_view TrimAsciiSpace(std::string_view Text) {
    // The bytes isspace takes in the C locale, whatever locale a toolkit set.
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto first = Text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = Text.find_last_not_of(kSpace);
    return Text.substr(first, last - first + 1);
}

std::filesystem::path PathFromUtf8(std::string_view Text) {
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(Text.data()), Text.size()));
}

std::string Utf8Path(const std::filesystem::path& Path) {
    const std::u8string text = Path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// A path that ends in a separator has an empty last name, so the result is empty too.
std::string Utf8Name(const std::filesystem::path& Path) {
    return Utf8Path(Path.filename());
}

}  // namespace qeva
