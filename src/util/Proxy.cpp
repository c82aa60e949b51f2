/*
 * Chooses the proxy for a request and keeps its credentials apart from the URL. ProxyFor asks
 * ProxyFromEnvironment first and the system setting only when that returns nothing; an empty
 * choice is an answer of its own and means a direct connection. A setting found in the environment
 * gets a scheme, then ProxyChoiceFromSetting splits it into a bare URL and user information.
 * MatchesNoProxy relies on a lower-case host, which HostOf supplies. WithoutProxySecrets tests
 * messages against the pieces stored in the choice.
 */
#include "util/Proxy.h"

#include <cctype>
#include <string_view>
#include <vector>

#include "util/Platform.h"
#include "util/Text.h"

namespace qeva {

namespace {

std::string Lower(std::string_view Text) {
    std::string lower(Text);
    for (char& c : lower) {
        // tolower is undefined for negative values, which a plain char can hold for UTF-8 bytes.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower;
}

// Each character of Separators ends a part and empty parts are dropped, so "a, b" split at ", "
// gives just "a" and "b". The parts are views into Text.
std::vector<std::string_view> Split(std::string_view Text, std::string_view Separators) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= Text.size()) {
        const std::size_t end = Text.find_first_of(Separators, start);
        const std::string_view part =
            TrimAsciiSpace(Text.substr(start, end == std::string_view::npos ? end : end - start));
        if (!part.empty()) {
            parts.push_back(part);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return parts;
}

// "%XX" turned into its byte; anything else stays as written.
std::string PercentDecoded(std::string_view Text) {
    const auto hex = HexDigitValue;
    std::string decoded;
    for (std::size_t i = 0; i < Text.size(); ++i) {
        // Both digits must be there and valid, so "%4" and "%zz" pass through. The result is not
        // decoded again: "%2525" gives "%25".
        if (Text[i] == '%' && i + 2 < Text.size() && hex(Text[i + 1]) >= 0 &&
            hex(Text[i + 2]) >= 0) {
            decoded += static_cast<char>(hex(Text[i + 1]) * 16 + hex(Text[i + 2]));
            i += 2;
        } else {
            decoded += Text[i];
        }
    }
    return decoded;
}

// A proxy named without a scheme is an HTTP proxy, as libcurl takes it.
std::string AsProxyUrl(std::string_view Proxy) {
    return Proxy.find("://") == std::string_view::npos ? "http://" + std::string(Proxy)
                                                       : std::string(Proxy);
}

bool MatchesNoProxy(const std::string& Host, const std::string& List) {
    for (std::string_view entry : Split(List, ", ")) {
        if (entry == "*") {
            return true;
        }
        while (!entry.empty() && entry.front() == '.') {
            entry.remove_prefix(1);
        }
        const std::string name = Lower(entry);
        if (name.empty()) {
            continue;
        }
        if (Host == name || (Host.size() > name.size() &&
                             Host.compare(Host.size() - name.size(), name.size(), name) == 0 &&
                             Host[Host.size() - name.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

// "*" stands for any run of characters; letters compare without case.
bool Glob(std::string_view Pattern, std::string_view Text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < Text.size()) {
        if (p < Pattern.size() && Pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < Pattern.size() && std::tolower(static_cast<unsigned char>(Pattern[p])) ==
                                             std::tolower(static_cast<unsigned char>(Text[t]))) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Only the last star is retried, taking one more character each time. With "*.corp"
            // and "a.b.corp" the first dot leads to a mismatch at "b"; the star then grows to
            // "a.b" and the rest fits.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over match the empty rest; anything else left means the text was too short.
    while (p < Pattern.size() && Pattern[p] == '*') {
        ++p;
    }
    return p == Pattern.size();
}

}  // namespace

std::string SchemeOf(const std::string& Url) {
    const std::size_t colon = Url.find("://");
    return colon == std::string::npos ? std::string() : Lower(Url.substr(0, colon));
}

std::string HostOf(const std::string& Url) {
    std::size_t start = Url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    std::size_t end = Url.find_first_of("/?#", start);
    std::string authority = Url.substr(start, end == std::string::npos ? end : end - start);
    // The last "@" counts, so one inside a password stays with the user information.
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    // An IPv6 address holds colons of its own, so it is read up to its bracket: "[::1]:443" gives
    // "::1".
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        return Lower(authority.substr(1, close == std::string::npos ? close : close - 1));
    }
    return Lower(authority.substr(0, authority.find(':')));
}

std::optional<TProxyChoice> ProxyFromEnvironment(const std::string& Url,
                                                 const TEnvironmentReader& GetEnv) {
    const std::string scheme = SchemeOf(Url);
    std::string proxy;
    // Upper-case HTTP_PROXY is left alone, as libcurl leaves it: a CGI
    // environment sets it from a request header.
    if (scheme == "http") {
        proxy = GetEnv("http_proxy");
    } else if (scheme == "https") {
        proxy = GetEnv("https_proxy");
        if (proxy.empty()) {
            proxy = GetEnv("HTTPS_PROXY");
        }
    }
    if (proxy.empty()) {
        proxy = GetEnv("all_proxy");
    }
    if (proxy.empty()) {
        proxy = GetEnv("ALL_PROXY");
    }
    if (proxy.empty()) {
        return std::nullopt;
    }
    // Read only once a proxy is known: no_proxy alone leaves the result at nothing, and the system
    // setting still decides.
    std::string noProxy = GetEnv("no_proxy");
    if (noProxy.empty()) {
        noProxy = GetEnv("NO_PROXY");
    }
    if (MatchesNoProxy(HostOf(Url), noProxy)) {
        // Not nullopt: that would send ProxyFor on to the system setting, while this says to
        // connect directly.
        return TProxyChoice{};
    }
    return ProxyChoiceFromSetting(AsProxyUrl(TrimAsciiSpace(proxy)), false);
}

std::string PickProxyForScheme(const std::string& List, const std::string& Scheme) {
    std::string fallback;
    for (std::string_view entry : Split(List, "; ")) {
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
            if (fallback.empty()) {
                fallback = AsProxyUrl(entry);
            }
        } else if (Lower(TrimAsciiSpace(entry.substr(0, equals))) == Scheme) {
            const std::string_view proxy = TrimAsciiSpace(entry.substr(equals + 1));
            if (!proxy.empty()) {
                return AsProxyUrl(proxy);
            }
        }
    }
    return fallback;
}

bool IsBypassed(const std::string& Host, const std::string& BypassList) {
    for (std::string_view pattern : Split(BypassList, "; ")) {
        if (Lower(pattern) == "<local>") {
            // The colon test keeps IPv6 addresses out, since "::1" has no dot either.
            if (Host.find('.') == std::string::npos && Host.find(':') == std::string::npos) {
                return true;
            }
            continue;
        }
        // A pattern may name a scheme or a port; the host decides here.
        const std::size_t scheme = pattern.find("://");
        if (scheme != std::string_view::npos) {
            pattern.remove_prefix(scheme + 3);
        }
        const std::size_t port = pattern.rfind(':');
        if (port != std::string_view::npos && pattern.find(':') == port) {
            pattern = pattern.substr(0, port);
        }
        if (Glob(pattern, Host)) {
            return true;
        }
    }
    return false;
}

std::string WithoutCredentials(const std::string& ProxyUrl) {
    const std::size_t start = ProxyUrl.find("://");
    const std::size_t hostStart = start == std::string::npos ? 0 : start + 3;
    // A proxy has no use for a path, so an "@" anywhere after the scheme
    // ends user information: a stray "/" in a password must not keep it.
    const std::size_t at = ProxyUrl.rfind('@');
    if (at == std::string::npos || at < hostStart) {
        return ProxyUrl;
    }
    return ProxyUrl.substr(0, hostStart) + ProxyUrl.substr(at + 1);
}

TProxyChoice ProxyChoiceFromSetting(const std::string& ProxyUrl, bool FromSystem) {
    TProxyChoice choice{WithoutCredentials(ProxyUrl), FromSystem, {}, {}, {}};
    const std::size_t start = ProxyUrl.find("://");
    const std::size_t hostStart = start == std::string::npos ? 0 : start + 3;
    // The cut must be the one WithoutCredentials makes, or the URL and the user information would
    // overlap or lose text.
    const std::size_t at = ProxyUrl.rfind('@');
    if (at == std::string::npos || at < hostStart) {
        return choice;
    }
    choice.RawUserInfo = ProxyUrl.substr(hostStart, at - hostStart);
    const std::size_t colon = choice.RawUserInfo.find(':');
    // Split first and decoded afterwards, so an encoded colon stays in its part. "a%40b:c:d" gives
    // the user "a@b" and the password "c:d", as the first colon divides.
    choice.User = PercentDecoded(choice.RawUserInfo.substr(0, colon));
    if (colon != std::string::npos) {
        choice.Password = PercentDecoded(choice.RawUserInfo.substr(colon + 1));
    }
    return choice;
}

std::string WithoutProxySecrets(const std::string& Message, const TProxyChoice& Proxy,
                                const std::string& Fallback) {
    for (const std::string* secret : {&Proxy.User, &Proxy.Password, &Proxy.RawUserInfo}) {
        // An empty text is found in every message, so without this test a proxy without
        // credentials would turn each message into the fallback.
        if (!secret->empty() && Message.find(*secret) != std::string::npos) {
            return Fallback;
        }
    }
    // The parts as written, too: a message may quote the setting itself.
    const std::size_t colon = Proxy.RawUserInfo.find(':');
    // Without a colon the whole is the user name as written, which the loop above has already
    // looked for.
    if (colon != std::string::npos) {
        for (const std::string& part :
             {Proxy.RawUserInfo.substr(0, colon), Proxy.RawUserInfo.substr(colon + 1)}) {
            if (!part.empty() && Message.find(part) != std::string::npos) {
                return Fallback;
            }
        }
    }
    return Message;
}

TProxyChoice ProxyFor(const std::string& Url) {
    if (auto fromEnvironment = ProxyFromEnvironment(
            Url, [](const char* Name) { return platform::GetEnvironmentText(Name); })) {
        return *fromEnvironment;
    }
    return SystemProxyFor(Url).value_or(TProxyChoice{});
}

}  // namespace qeva
