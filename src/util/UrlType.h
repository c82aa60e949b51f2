#pragma once

#include <string>
#include <string_view>

namespace qeva {

enum TUrlType { utFile = 0, utUrl = 1, utPackage = 2 };

// Case-insensitive for the ASCII letters only; every other byte compares as is.
bool StartsWithText(std::string_view Prefix, std::string_view Text);
bool EndsWithText(std::string_view Text, std::string_view Suffix);

TUrlType GetUrlType(std::string_view Text);

// Maps the launcher's schemes onto http/https and fills in the platform and
// version tokens (each only at its first occurrence).
std::string MapUrl(std::string_view Text);
std::string MapUrlWith(std::string_view Text, std::string_view Platform, std::string_view Version);

// A relative path written with "/" as its separator made into the path part
// of a URL: every byte that may not stand in a path segment as itself is
// percent-encoded ("%", "?", "#", blanks, controls, "\", bytes beyond ASCII
// among them); letters, digits, "-._~", "!$&'()*+,;=", ":" and "@" stay.
std::string UrlPathEncode(std::string_view Path);

// ASCII-only case folding and search, shared by the descriptor's variables.
std::string AsciiLower(std::string_view Text);
std::size_t FindText(std::string_view Text, std::string_view Searched, std::size_t From = 0);
std::string ReplaceFirstText(std::string_view Text, std::string_view Searched,
                             std::string_view Replacement);
std::string ReplaceAllText(std::string_view Text, std::string_view Searched,
                           std::string_view Replacement);

}  // namespace qeva
