#pragma once

#include <functional>
#include <optional>
#include <string>

// Which proxy a request goes through. The environment variables come first,
// read as libcurl reads them; without one for the request, the user's system
// setting decides where there is one (Windows).
namespace qeva {

struct TProxyChoice {
    // "scheme://host:port", never with credentials; empty: straight to the
    // server.
    std::string Url;
    // Taken from the system setting: the proxy may ask for the user's logon
    // credentials.
    bool FromSystem = false;
    // What the setting wrote before "@", decoded; given to the proxy alone
    // and never part of a text that may be shown.
    std::string User;
    std::string Password;
    // The same as written (still percent-encoded), for the scrubbing of
    // messages that quote a setting.
    std::string RawUserInfo;
};

using TEnvironmentReader = std::function<std::string(const char* Name)>;

// The proxy for Url.
TProxyChoice ProxyFor(const std::string& Url);

// What the environment says about Url: "http_proxy" for http (the lower-case
// form only), "https_proxy" or "HTTPS_PROXY" for https, else "all_proxy" or
// "ALL_PROXY"; "no_proxy" or "NO_PROXY" ("*", or host and domain names
// separated by commas) sends the request straight. Nothing when no proxy
// variable applies to the request.
std::optional<TProxyChoice> ProxyFromEnvironment(const std::string& Url,
                                                 const TEnvironmentReader& GetEnv);

// The user's system proxy setting for Url (nothing where there is none).
std::optional<TProxyChoice> SystemProxyFor(const std::string& Url);

// The parts of a system proxy setting, shared with the code that reads it.
// From a list such as "proxy:8080" or "http=a:80;https=b:443", the entry for
// Scheme (or the one without a scheme), as a URL; empty when none fits.
std::string PickProxyForScheme(const std::string& List, const std::string& Scheme);
// Whether Host matches the bypass list ("*.corp.example;10.*;<local>"); the
// patterns take "*" as a wildcard, "<local>" stands for names without a dot.
bool IsBypassed(const std::string& Host, const std::string& BypassList);

// The scheme and host of Url, lower case.
std::string SchemeOf(const std::string& Url);
std::string HostOf(const std::string& Url);

// A proxy URL fit for a log line: without user name or password. Everything
// before the last "@" of the authority and whatever follows it counts as
// user information, so that a password with a raw "/", "?" or "#" is cut
// off too.
std::string WithoutCredentials(const std::string& ProxyUrl);

// A proxy setting taken apart: the URL without credentials, and the user
// name and password it carried (percent-decoded, as libcurl decodes them).
TProxyChoice ProxyChoiceFromSetting(const std::string& ProxyUrl, bool FromSystem);

// Message, unless it holds any part of the proxy's user information; then
// Fallback, which holds none.
std::string WithoutProxySecrets(const std::string& Message, const TProxyChoice& Proxy,
                                const std::string& Fallback);

}  // namespace qeva
