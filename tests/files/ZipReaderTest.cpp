#include "files/ZipReader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "files/ZipFixture.h"
#include "support/TestSupport.h"

namespace qeva {
namespace {

namespace fs = std::filesystem;

std::uint32_t Crc32Of(const std::string& text) {
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

TEST(ZipReader, SafeMemberNames) {
    struct Case {
        const char* name;
        bool safe;
    };
    const Case cases[] = {
        {"a.txt", true},
        {"lib/app.jar", true},
        {"lib\\app.jar", true},
        {"./a", true},
        {"a..b/c", true},
        {"..a/b", true},
        {"", false},
        {"/etc/passwd", false},
        {"\\Windows\\x", false},
        {"//server/share/x", false},
        {"C:/x", false},
        {"c:x", false},
        {"a/b:stream", false},
        {"..", false},
        {"../x", false},
        {"a/../../x", false},
        {"a/..", false},
        {"a\\..\\..\\x", false},
        {"..\\x", false},
        {"a/.../x", false},
        {"a/.. /x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsSafeMemberName(c.name), c.safe) << c.name;
    }
}

TEST(ZipReader, ListsTheCentralDirectoryInOrder) {
    test::TempDir dir;
    std::string archive = (dir.Path() / "a.zip").string();
    test::WriteZip(archive,
                   {{"b.txt", "hello"}, {"sub/", ""}, {"sub/c.bin", std::string(70000, 'x')}});
    ZipReader reader(archive, dir.Str());
    const auto& entries = reader.Entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].Name, "b.txt");
    EXPECT_FALSE(entries[0].IsDirectory);
    EXPECT_EQ(entries[0].Size, 5);
    EXPECT_EQ(entries[0].Crc32, Crc32Of("hello"));
    EXPECT_EQ(entries[1].Name, "sub/");
    EXPECT_TRUE(entries[1].IsDirectory);
    EXPECT_EQ(entries[2].Name, "sub/c.bin");
    EXPECT_EQ(entries[2].Size, 70000);
    EXPECT_EQ(entries[2].Crc32, Crc32Of(std::string(70000, 'x')));
}

TEST(ZipReader, ExtractsNamedMembersReplacingFilesAndSkippingUnknownNames) {
    test::TempDir dir;
    std::string archive = (dir.Path() / "a.zip").string();
    std::string big(600000, 'q');
    test::WriteZip(archive, {{"one.txt", "1"}, {"deep/er/two.bin", big}, {"three.txt", "3"}});
    fs::path out = dir.Path() / "out";
    test::WriteFile(out / "one.txt", "an older and longer text");

    ZipReader reader(archive, out.string());
    reader.Extract({"one.txt", "deep/er/two.bin", "not/there.txt"});

    EXPECT_EQ(test::ReadFile(out / "one.txt"), "1");
    EXPECT_EQ(test::ReadFile(out / "deep/er/two.bin"), big);
    EXPECT_FALSE(fs::exists(out / "three.txt"));
    EXPECT_FALSE(fs::exists(out / "not"));
    // The same reader serves a second extraction.
    reader.Extract({"three.txt"});
    EXPECT_EQ(test::ReadFile(out / "three.txt"), "3");
}

TEST(ZipReader, UnreadableArchivesRaise) {
    test::TempDir dir;
    std::string notZip = (dir.Path() / "not.zip").string();
    test::WriteFile(notZip, "this is not an archive");
    for (const std::string& path : {notZip, (dir.Path() / "missing.zip").string()}) {
        ZipReader reader(path, dir.Str());
        EXPECT_THROW(reader.Entries(), EZipError) << path;
        EXPECT_THROW(reader.Extract({"x"}), EZipError) << path;
    }
}

TEST(ZipReader, HostileMemberNamesAreRefusedBeforeAnythingIsWritten) {
    test::TempDir dir;
    std::string archive = (dir.Path() / "evil.zip").string();
    const char* hostile[] = {"../evil.txt", "/tmp/evil.txt", "C:/evil.txt", "a\\..\\..\\evil.txt",
                             "sub/../../evil.txt"};
    std::vector<test::ZipMember> members = {{"good.txt", "good"}};
    for (const char* name : hostile) {
        members.push_back({name, "evil"});
    }
    test::WriteZip(archive, members);
    fs::path out = dir.Path() / "a" / "out";
    fs::create_directories(out);
    for (const char* name : hostile) {
        ZipReader reader(archive, out.string());
        try {
            reader.Extract({"good.txt", name});
            ADD_FAILURE() << name;
        } catch (const EZipError& error) {
            EXPECT_NE(std::string(error.what()).find("outside the output directory"),
                      std::string::npos)
                << error.what();
        }
    }
    EXPECT_FALSE(fs::exists(out / "good.txt"));
    EXPECT_FALSE(fs::exists(dir.Path() / "a" / "evil.txt"));
    EXPECT_FALSE(fs::exists(dir.Path() / "evil.txt"));
}

}  // namespace
}  // namespace qeva
