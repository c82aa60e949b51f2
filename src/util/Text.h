#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// Text tests and edits that fold the ASCII letters only; every other byte,
// those of multi-byte UTF-8 sequences included, compares as is.
namespace qeva {

// The text comes first, then the part looked for.
bool StartsWithText(std::string_view Text, std::string_view Prefix);
bool EndsWithText(std::string_view Text, std::string_view Suffix);

std::string AsciiLower(std::string_view Text);
std::size_t FindText(std::string_view Text, std::string_view Searched, std::size_t From = 0);
std::string ReplaceFirstText(std::string_view Text, std::string_view Searched,
                             std::string_view Replacement);
std::string ReplaceAllText(std::string_view Text, std::string_view Searched,
                           std::string_view Replacement);

// Blanks around a line's text: spaces, tabs and the CR of a CR LF ending
// (for files read line by line, split at LF).
std::string_view TrimBlanks(std::string_view Text);
// Every ASCII white-space byte around the text (space, tab, LF, VT, FF, CR),
// for values taken from the environment or a setting.
std::string_view TrimAsciiSpace(std::string_view Text);

// std::filesystem takes a narrow string in the system code page on Windows;
// our texts are UTF-8 everywhere.
std::filesystem::path PathFromUtf8(std::string_view Text);
std::string Utf8Path(const std::filesystem::path& Path);
// The UTF-8 text of the path's last name.
std::string Utf8Name(const std::filesystem::path& Path);

// Lines (each ending in CR LF) cut down to at most MaxUnits UTF-16 code
// units, the measure of the wide Windows API: a text that fits stays as it
// is; a longer one keeps its first lines and its last lines, where a run's
// failure is told, with one line between them saying how many lines were
// left out. A single line too long for the room is cut at a character.
std::string KeepEndsOfLines(std::string_view Text, std::size_t MaxUnits);

// A system message with its inserts ("%1" to "%99", with or without a
// "!format!" part) replaced by Insert, its escapes ("%%", "%n", "%t" and the
// like) by what they stand for, and its "%0" taken as the end: no "%" of
// the message's own is left.
std::string FillMessageInserts(std::string_view Message, std::string_view Insert);

// Lower-case hexadecimal digits of bytes, two per byte, in order.
std::string LowerHex(const unsigned char* Bytes, std::size_t Size);
// The value of one hexadecimal digit (either case), or -1 for another byte.
int HexDigitValue(char C);
// Whether Text is exactly Digits lower-case hexadecimal digits.
bool IsLowerHex(std::string_view Text, std::size_t Digits);
// The bytes of lower-case or upper-case hexadecimal text of even length;
// false (and Bytes left unspecified) for anything else.
bool HexToBytes(std::string_view Text, unsigned char* Bytes, std::size_t Size);

// Whether Text is well-formed UTF-8: no stray or missing continuation bytes,
// no overlong forms, no UTF-16 surrogates, nothing past U+10FFFF.
bool IsValidUtf8(std::string_view Text);
// Appends the UTF-8 bytes of a Unicode scalar value (not a surrogate, at most
// U+10FFFF).
void AppendUtf8(std::string& Text, char32_t CodePoint);

}  // namespace qeva
