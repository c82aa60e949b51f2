/*
 * Asks Windows which proxy the current user's settings give for one URL. With automatic detection
 * or a script address configured, WinHTTP resolves the URL through it first, and the static proxy
 * setting counts when that yields nothing. Nullopt means no answer, while a default-constructed
 * choice is an answer and ends the search.
 */
#include <windows.h>
#include <winhttp.h>

#include <memory>

#include "util/Proxy.h"
#include "util/WideText.h"

namespace qeva {

namespace {

// The strings WinHTTP hands out are the caller's to free.
struct GlobalText {
    // Owned from construction on, so copying the struct would free the string twice; keep each
    // result in one local.
    LPWSTR Text = nullptr;
    ~GlobalText() {
        if (Text != nullptr) {
            GlobalFree(Text);
        }
    }
    std::string Utf8() const { return Text == nullptr ? std::string() : Narrow(Text); }
};

struct SessionCloser {
    void operator()(HINTERNET Handle) const { WinHttpCloseHandle(Handle); }
};

// What a PAC script or automatic detection says for Url; nothing when it
// cannot say (the static setting then applies).
std::optional<TProxyChoice> AutomaticProxyFor(const std::string& Url, LPWSTR ConfigUrl) {
    std::unique_ptr<void, SessionCloser> session(
        WinHttpOpen(L"QevaLauncher", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
        return std::nullopt;
    }
    WINHTTP_AUTOPROXY_OPTIONS options{};
    // A script address wins over detection, even when the user has both turned on.
    if (ConfigUrl != nullptr) {
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = ConfigUrl;
    } else {
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetProxyForUrl(session.get(), Widen(Url).c_str(), &options, &info)) {
        return std::nullopt;
    }
    // Both strings are adopted, though only the proxy is read, so that each return below frees
    // them.
    const GlobalText proxy{info.lpszProxy};
    const GlobalText bypass{info.lpszProxyBypass};
    // WinHTTP did answer here, without naming a proxy, so the static setting must not be
    // consulted.
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || proxy.Text == nullptr) {
        return TProxyChoice{};
    }
    const std::string chosen = PickProxyForScheme(proxy.Utf8(), SchemeOf(Url));
    return ProxyChoiceFromSetting(chosen, !chosen.empty());
}

}  // namespace

std::optional<TProxyChoice> SystemProxyFor(const std::string& Url) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) {
        return std::nullopt;
    }
    const GlobalText configUrl{config.lpszAutoConfigUrl};
    const GlobalText proxy{config.lpszProxy};
    const GlobalText bypass{config.lpszProxyBypass};
    if (config.fAutoDetect || configUrl.Text != nullptr) {
        if (auto automatic = AutomaticProxyFor(Url, configUrl.Text)) {
            return automatic;
        }
    }
    if (proxy.Text == nullptr) {
        return std::nullopt;
    }
    // The bypass list is matched against the host and applies to the static proxy only.
    if (IsBypassed(HostOf(Url), bypass.Utf8())) {
        return TProxyChoice{};
    }
    const std::string chosen = PickProxyForScheme(proxy.Utf8(), SchemeOf(Url));
    return ProxyChoiceFromSetting(chosen, !chosen.empty());
}

}  // namespace qeva
