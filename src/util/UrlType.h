#pragma once

#include <string>
#include <string_view>

namespace qeva {

enum TUrlType { utFile = 0, utUrl = 1, utPackage = 2 };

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

// Where a file the descriptor lists (or its chunk index) is fetched from:
// the base, "/" and the relative name (either separator) as a URL path.
std::string ListedFileUrl(std::string_view Base, std::string_view Name);

// The text with the user information of a "scheme://user:password@host/..."
// link taken out, for every place a link is shown, logged or stored: only the
// request itself needs it. Only the authority (up to the first "/", "?" or
// "#") is looked at, so an "@" in a path or query stays; any other text is
// returned unchanged.
std::string WithoutUserInfo(std::string_view Text);

}  // namespace qeva
