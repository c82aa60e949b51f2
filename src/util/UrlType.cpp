#include "util/UrlType.h"

#include <algorithm>

#include "util/Locations.h"
#include "util/Paths.h"
#include "util/Text.h"

namespace qeva {

TUrlType GetUrlType(std::string_view Text) {
    if (EndsWithText(Text, ".qeva-package")) {
        return utPackage;
    }
    for (std::string_view scheme :
         {"http://", "https://", "qeva-launcher://", "qeva-launcher-s://"}) {
        if (StartsWithText(Text, scheme)) {
            return utUrl;
        }
    }
    return utFile;
}

std::string MapUrlWith(std::string_view Text, std::string_view Platform, std::string_view Version) {
    // Only the first occurrence of each, wherever it stands: the secured scheme
    // does not contain the plain one, so step one never touches it.
    std::string mapped = ReplaceFirstText(Text, "qeva-launcher://", "http://");
    mapped = ReplaceFirstText(mapped, "qeva-launcher-s://", "https://");
    mapped = ReplaceFirstText(mapped, "${platform}", Platform);
    return ReplaceFirstText(mapped, "${version}", Version);
}

std::string UrlPathEncode(std::string_view Path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kLiteral = "-._~!$&'()*+,;=:@/";
    std::string encoded;
    encoded.reserve(Path.size());
    for (const char c : Path) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || kLiteral.find(c) != std::string_view::npos) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

std::string ListedFileUrl(std::string_view Base, std::string_view Name) {
    std::string url(Base);
    url += '/';
    url += UrlPathEncode(ToForwardSlashes(Name));
    return url;
}

std::string WithoutUserInfo(std::string_view Text) {
    const std::size_t schemeEnd = Text.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) {
        return std::string(Text);
    }
    const auto schemeChar = [](char C) {
        return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') ||
               C == '+' || C == '-' || C == '.';
    };
    for (const char c : Text.substr(0, schemeEnd)) {
        if (!schemeChar(c)) {
            return std::string(Text);
        }
    }
    const std::size_t authorityStart = schemeEnd + 3;
    const std::size_t authorityEnd =
        std::min(Text.find_first_of("/?#", authorityStart), Text.size());
    // The last "@" ends the user information: a password may hold one.
    const std::size_t at = Text.substr(authorityStart, authorityEnd - authorityStart).rfind('@');
    if (at == std::string_view::npos) {
        return std::string(Text);
    }
    std::string stripped(Text.substr(0, authorityStart));
    stripped += Text.substr(authorityStart + at + 1);
    return stripped;
}

std::string MapUrl(std::string_view Text) {
    return MapUrlWith(Text, GetPlatform(), GetLauncherVersion());
}

}  // namespace qeva
