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

TEST(UrlType, UserInformationIsTakenOutOfLinksOnly) {
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"qeva-launcher://user:secret@host/app.xml", "qeva-launcher://host/app.xml"},
        {"qeva-launcher-s://user@host:8443/app.xml", "qeva-launcher-s://host:8443/app.xml"},
        {"http://u:p@h", "http://h"},
        {"HTTPS://u:p@h?x=1", "HTTPS://h?x=1"},
        {"https://u:p@h#frag", "https://h#frag"},
        // A password may hold an "@" of its own, encoded or not.
        {"https://u:p@ss@h/a", "https://h/a"},
        {"https://us%40er:p%40ss@h/a", "https://h/a"},
        {"https://:@h/a", "https://h/a"},
        // An "@" past the authority is no user information.
        {"https://h/users/@me/app.xml", "https://h/users/@me/app.xml"},
        {"https://h/app.xml?mail=a@b.c", "https://h/app.xml?mail=a@b.c"},
        {"https://h#a@b", "https://h#a@b"},
        {"qeva-launcher://h/%40x@y", "qeva-launcher://h/%40x@y"},
        {"https://[::1]:8080/a@b", "https://[::1]:8080/a@b"},
        {"https://u:p@[::1]:8080/a", "https://[::1]:8080/a"},
        // Files and other text stay as they are.
        {"C:\\Apps\\me@host\\launch.xml", "C:\\Apps\\me@host\\launch.xml"},
        {"/home/me@host/launch.xml", "/home/me@host/launch.xml"},
        {"dir/x://u@h/a", "dir/x://u@h/a"},
        {"://u@h/a", "://u@h/a"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WithoutUserInfo(c.text), c.shown) << c.text;
    }
}

}  // namespace
}  // namespace qeva
