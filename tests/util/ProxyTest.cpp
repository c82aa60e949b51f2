/*
 * Checks how a proxy is chosen for a URL, from environment variables or from a system list with
 * its bypass entries, and how credentials are kept out of URLs and messages. Environment lookups
 * go through a function passed in, so the tests never touch the real environment. A setting
 * becomes a TProxyChoice with the user and password split from the URL, and that choice later
 * serves to recognise secrets in a message.
 */
#include "util/Proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qeva {
namespace {

TEST(Proxy, TheEnvironmentIsReadAsLibcurlReadsIt) {
    using TEnv = std::map<std::string, std::string>;
    struct Case {
        const char* url;
        TEnv env;
        // An empty text differs from nothing: it means that a variable names a proxy but no_proxy
        // exempts the host, so the connection is direct.
        std::optional<std::string> proxy;  // nothing: no variable applies
    };
    const Case cases[] = {
        {"http://a.example/x", {}, std::nullopt},
        {"http://a.example/x", {{"http_proxy", "p:3128"}}, "http://p:3128"},
        // The upper-case form of the http variable is never taken.
        {"http://a.example/x", {{"HTTP_PROXY", "p:3128"}}, std::nullopt},
        {"https://a.example/x", {{"HTTPS_PROXY", "https://p:443"}}, "https://p:443"},
        {"https://a.example/x", {{"https_proxy", "p:1"}, {"HTTPS_PROXY", "q:2"}}, "http://p:1"},
        {"https://a.example/x", {{"http_proxy", "p:1"}}, std::nullopt},
        {"https://a.example/x", {{"ALL_PROXY", "socks5://s:1080"}}, "socks5://s:1080"},
        {"http://a.example/x", {{"http_proxy", "p:1"}, {"all_proxy", "q:2"}}, "http://p:1"},
        {"http://a.example/x", {{"http_proxy", "p:1"}, {"no_proxy", "*"}}, ""},
        {"http://sub.a.example:8080/x",
         {{"http_proxy", "p:1"}, {"no_proxy", "b.example, .a.example"}},
         ""},
        {"http://A.EXAMPLE/x", {{"http_proxy", "p:1"}, {"NO_PROXY", "a.example"}}, ""},
        {"http://bada.example/x", {{"http_proxy", "p:1"}, {"no_proxy", "a.example"}}, "http://p:1"},
        {"http://user:pw@127.0.0.1:9/x", {{"http_proxy", "p:1"}, {"no_proxy", "127.0.0.1"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // An absent variable is reported as an empty text, so the code under test sees no
        // difference between unset and empty.
        const auto choice = ProxyFromEnvironment(c.url, [&c](const char* Name) {
            const auto found = c.env.find(Name);
            return found == c.env.end() ? std::string() : found->second;
        });
        // Stops here on a mismatch, because the next step reads c.proxy and needs it to hold a
        // value.
        ASSERT_EQ(choice.has_value(), c.proxy.has_value());
        if (choice) {
            EXPECT_EQ(choice->Url, *c.proxy);
            EXPECT_FALSE(choice->FromSystem);
        }
    }
}

TEST(Proxy, SystemListsPickTheSchemesProxyAndHonourTheBypassList) {
    // An entry without "scheme=" serves any scheme that has no entry of its own. Entries may be
    // parted by semicolons or blanks, and a list with entries for other schemes alone gives an
    // empty text.
    EXPECT_EQ(PickProxyForScheme("proxy:8080", "https"), "http://proxy:8080");
    EXPECT_EQ(PickProxyForScheme("http=a:80;https=b:443", "https"), "http://b:443");
    EXPECT_EQ(PickProxyForScheme("http=a:80 https=b:443", "http"), "http://a:80");
    EXPECT_EQ(PickProxyForScheme("ftp=f:21", "http"), "");
    EXPECT_EQ(PickProxyForScheme("d:1;https=b:2", "http"), "http://d:1");

    const std::string bypass = "*.corp.example; 10.*;<local>;http://intranet:8080";
    for (const char* host : {"wiki.corp.example", "10.1.2.3", "fileserver", "intranet"}) {
        EXPECT_TRUE(IsBypassed(host, bypass)) << host;
    }
    for (const char* host : {"corp.example", "example.com", "110.1.2.3"}) {
        EXPECT_FALSE(IsBypassed(host, bypass)) << host;
    }
}

TEST(Proxy, LogTextsNeverShowCredentials) {
    EXPECT_EQ(WithoutCredentials("http://user:secret@p:3128"), "http://p:3128");
    EXPECT_EQ(WithoutCredentials("http://p:3128"), "http://p:3128");
    EXPECT_EQ(WithoutCredentials("socks5://u@s:1080/"), "socks5://s:1080/");
    // The brackets of an IPv6 address are dropped along with credentials and port. In the next URL
    // the "@" follows the first slash and so belongs to the path.
    EXPECT_EQ(HostOf("https://u:p@[::1]:8443/x"), "::1");
    EXPECT_EQ(HostOf("HTTP://Host.Example:80/a@b"), "host.example");
}

// The credentials leave the URL, whatever characters the password holds, and
// reach the proxy decoded; a message that quotes any part of them is replaced.
TEST(Proxy, CredentialsAreTakenOutOfTheSetting) {
    struct Case {
        const char* setting;
        const char* url;
        const char* user;
        const char* password;
    };
    // Here the last "@" ends the credentials, even behind a slash, question mark or hash:
    // "alice:a@b@p:3128" gives the password "a@b". Percent escapes are decoded once, and an
    // invalid one such as "%zz" stays as written.
    const Case cases[] = {
        {"http://p:3128", "http://p:3128", "", ""},
        {"http://alice:S3CRET@p:3128", "http://p:3128", "alice", "S3CRET"},
        {"http://alice:S3/CR?E#T@p:3128", "http://p:3128", "alice", "S3/CR?E#T"},
        {"http://alice:a@b@p:3128/", "http://p:3128/", "alice", "a@b"},
        {"http://al%40ce:p%3Ass%zz@p:1", "http://p:1", "al@ce", "p:ss%zz"},
        {"socks5://alice@s:1080", "socks5://s:1080", "alice", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        const TProxyChoice choice = ProxyChoiceFromSetting(c.setting, false);
        EXPECT_EQ(choice.Url, c.url);
        EXPECT_EQ(choice.User, c.user);
        EXPECT_EQ(choice.Password, c.password);
        EXPECT_EQ(WithoutCredentials(c.setting), c.url);
    }
    // The same split has to work when the setting has no scheme and comes from a variable.
    const auto fromEnvironment = ProxyFromEnvironment("http://a.example/", [](const char* Name) {
        return std::string(Name) == "http_proxy" ? "alice:S3/CRET@p:1" : "";
    });
    ASSERT_TRUE(fromEnvironment.has_value());
    EXPECT_EQ(fromEnvironment->Url, "http://p:1");
    EXPECT_EQ(fromEnvironment->Password, "S3/CRET");

    // The user is written "al%69ce" and decodes to "alice". Both spellings must be caught, since a
    // message may quote the setting or the decoded name.
    const TProxyChoice proxy = ProxyChoiceFromSetting("http://al%69ce:S3CRET@p:1", false);
    for (const char* message : {"syntax in 'http://al%69ce:S3CRET@p:1'", "user alice refused",
                                "password S3CRET", "for al%69ce"}) {
        EXPECT_EQ(WithoutProxySecrets(message, proxy, "fallback"), "fallback") << message;
    }
    // The proxy's host is no secret, so a message that names just that passes unchanged.
    EXPECT_EQ(WithoutProxySecrets("Could not resolve proxy: p", proxy, "fallback"),
              "Could not resolve proxy: p");
}

}  // namespace
}  // namespace qeva
