#include <windows.h>

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestEnvironment.h"
#include "support/TestHttpServer.h"
#include "util/HttpClient.h"
#include "util/Proxy.h"

namespace qeva {
namespace {

constexpr const wchar_t* kConnections =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr const wchar_t* kSetting = L"DefaultConnectionSettings";

// The test writes the user's proxy setting: only a wine prefix's user may
// have it changed.
bool UnderWine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The binary form of the setting: a header (its mark, a change counter, the
// kinds of setting in use), then the proxy list, the bypass list and the
// configuration script's address, each with its length first.
std::vector<BYTE> SettingWithProxy(const std::string& Proxy, const std::string& Bypass) {
    std::vector<BYTE> blob;
    const auto put = [&blob](DWORD Value) {
        const auto* bytes = reinterpret_cast<const BYTE*>(&Value);
        blob.insert(blob.end(), bytes, bytes + sizeof Value);
    };
    const auto text = [&](const std::string& Text) {
        put(static_cast<DWORD>(Text.size()));
        blob.insert(blob.end(), Text.begin(), Text.end());
    };
    constexpr DWORD kMark = 0x46;
    constexpr DWORD kDirect = 0x1;
    constexpr DWORD kProxy = 0x2;
    put(kMark);
    put(1);
    put(kDirect | kProxy);
    text(Proxy);
    text(Bypass);
    text("");
    blob.resize(blob.size() + 32, 0);
    return blob;
}

// Writes the setting for the object's lifetime and puts back what was there.
class ScopedProxySetting {
  public:
    explicit ScopedProxySetting(const std::vector<BYTE>& Setting) {
        if (::RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0,
                              KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &Key_,
                              nullptr) != ERROR_SUCCESS) {
            throw std::runtime_error("cannot open the proxy setting");
        }
        DWORD size = 0;
        if (::RegQueryValueExW(Key_, kSetting, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
            Previous_.emplace(size);
            ::RegQueryValueExW(Key_, kSetting, nullptr, nullptr, Previous_->data(), &size);
        }
        ::RegSetValueExW(Key_, kSetting, 0, REG_BINARY, Setting.data(),
                         static_cast<DWORD>(Setting.size()));
    }
    ~ScopedProxySetting() {
        if (Previous_) {
            ::RegSetValueExW(Key_, kSetting, 0, REG_BINARY, Previous_->data(),
                             static_cast<DWORD>(Previous_->size()));
        } else {
            ::RegDeleteValueW(Key_, kSetting);
        }
        ::RegCloseKey(Key_);
    }
    ScopedProxySetting(const ScopedProxySetting&) = delete;
    ScopedProxySetting& operator=(const ScopedProxySetting&) = delete;

  private:
    HKEY Key_ = nullptr;
    std::optional<std::vector<BYTE>> Previous_;
};

// Without a proxy variable the user's setting decides, bypass list included,
// and the request goes through the proxy it names.
TEST(SystemProxy, TheUsersSettingServesWhenNoVariableIsSet) {
    if (!UnderWine()) {
        GTEST_SKIP() << "writes the user's proxy setting: run only in a wine prefix";
    }
    std::deque<test::ScopedEnvironment> cleared;
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"}) {
        cleared.emplace_back(name, "");
    }
    test::TestHttpServer origin;
    test::TestHttpServer proxy;
    const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.Port());
    ScopedProxySetting setting(SettingWithProxy(proxyAddress, "*.bypassed.example;<local>"));

    const std::string url = origin.Url("/a.txt");
    const auto chosen = SystemProxyFor(url);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->Url, "http://" + proxyAddress);
    EXPECT_TRUE(chosen->FromSystem);
    EXPECT_EQ(SystemProxyFor("http://www.bypassed.example/a.txt")->Url, "");

    proxy.On(url, test::TScriptedResponse::Ok("through the proxy"));
    HttpClient client;
    EXPECT_EQ(client.ProxyNameFor(url), "http://" + proxyAddress);
    EXPECT_EQ(client.Get(url), "through the proxy");
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(proxy.Requests()[0].Target, url);
    EXPECT_TRUE(origin.Requests().empty());
}

}  // namespace
}  // namespace qeva
