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
        const auto choice = ProxyFromEnvironment(c.url, [&c](const char* Name) {
            const auto found = c.env.find(Name);
            return found == c.env.end() ? std::string() : found->second;
        });
        ASSERT_EQ(choice.has_value(), c.proxy.has_value());
        if (choice) {
            EXPECT_EQ(choice->Url, *c.proxy);
            EXPECT_FALSE(choice->FromSystem);
        }
    }
}

TEST(Proxy, SystemListsPickTheSchemesProxyAndHonourTheBypassList) {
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
    EXPECT_EQ(HostOf("https://u:p@[::1]:8443/x"), "::1");
    EXPECT_EQ(HostOf("HTTP://Host.Example:80/a@b"), "host.example");
}

}  // namespace
}  // namespace qeva
