#pragma once

#include <cstddef>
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

}  // namespace qeva
