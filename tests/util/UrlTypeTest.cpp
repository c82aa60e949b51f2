#include "util/UrlType.h"

#include <gtest/gtest.h>

namespace qeva {
namespace {

TEST(UrlType, PathEncoding) {
    struct Case {
        std::string path;
        const char* encoded;
    };
    const Case cases[] = {
        {"lib/app-1.0_x~y.jar", "lib/app-1.0_x~y.jar"},
        {"a b/c\td", "a%20b/c%09d"},
        {"%?#", "%25%3F%23"},
        {"x\\y", "x%5Cy"},
        {"!$&'()*+,;=:@", "!$&'()*+,;=:@"},
        {"\"<>[]^`{|}", "%22%3C%3E%5B%5D%5E%60%7B%7C%7D"},
        {std::string("\0\x1F\x7F", 3), "%00%1F%7F"},
        {"\xC3\xA9\xFF", "%C3%A9%FF"},
        {"dir/../a", "dir/../a"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UrlPathEncode(c.path), c.encoded) << c.path;
    }
}

TEST(UrlType, Classification) {
    struct Case {
        const char* text;
        TUrlType kind;
    };
    const Case cases[] = {
        {"QEVA-LAUNCHER://Host/App", utUrl},
        {"qeva-launcher-s://h/a", utUrl},
        {"http://h/a", utUrl},
        {"HTTPS://h/a", utUrl},
        {"https://h/app.qeva-package", utPackage},
        {"C:\\Apps\\Tool.QEVA-PACKAGE", utPackage},
        {" qeva-launcher://h", utFile},
        {"", utFile},
        {"ftp://host/file", utFile},
        {"qeva-launcher:host", utFile},
        {"C:\\d\\launch.xml", utFile},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetUrlType(c.text), c.kind) << c.text;
    }
}

TEST(UrlType, Mapping) {
    struct Case {
        const char* text;
        const char* platform;
        const char* mapped;
    };
    const Case cases[] = {
        {"QEVA-LAUNCHER://Host/App", "win64", "http://Host/App"},
        {"qeva-launcher-s://Host/App", "win64", "https://Host/App"},
        {"qeva-launcher://h/a?os=${platform}&v=${version}", "win64",
         "http://h/a?os=win64&v=1.1.17.0"},
        {"http://h/${PLATFORM}", "win32", "http://h/win32"},
        {"http://h/${platform}/${platform}", "win64", "http://h/win64/${platform}"},
        {"https://h/?next=qeva-launcher://x", "win64", "https://h/?next=http://x"},
        {"https://h/plain", "win64", "https://h/plain"},
        {"", "win64", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MapUrlWith(c.text, c.platform, "1.1.17.0"), c.mapped) << c.text;
    }
}

}  // namespace
}  // namespace qeva
