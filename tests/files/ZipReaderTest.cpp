/*
 * Checks how zip archives are listed, read and extracted, using small archives written into a
 * temporary directory. Apart from the table of member names, the tests share one path: WriteZip
 * builds the archive, a ZipReader is made from its path and an output directory, and the result is
 * judged by the listed entries, the files on disk or the bytes handed to a callback. The failure
 * tests look at both halves of a refusal: the exception, and what is or is not left on disk.
 */
#include "files/ZipReader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "files/ZipFixture.h"
#include "support/TestSupport.h"
#include "util/FileIo.h"
#include "util/Paths.h"

namespace qeva {
namespace {

namespace fs = std::filesystem;

// zlib's crc32 continues from a running value, and 0 starts a new one. Its result type may be 64
// bits wide, but the checksum fills only 32, so the narrowing loses nothing.
std::uint32_t Crc32Of(const std::string& Text) {
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(Text.data()), static_cast<uInt>(Text.size())));
}

TEST(ZipReader, SafeMemberNames) {
    struct Case {
        const char* name;
        bool safe;
    };
    // Both slashes separate components on every platform. Dots inside a longer component, as in
    // "a..b", are ordinary characters, while "..", "..." and ".. " are refused as whole
    // components; Windows ignores trailing dots and spaces. A colon is refused wherever it stands,
    // since it can name a drive or a stream. "/C:/x" and "/../x" show that dropping the leading
    // separators does not exempt the rest from these rules.
    const Case cases[] = {
        {"a.txt", true},
        {"lib/app.jar", true},
        {"lib\\app.jar", true},
        {"./a", true},
        {"a..b/c", true},
        {"..a/b", true},
        // Joining drops leading separators: the name stays below the directory.
        {"/etc/passwd", true},
        {"\\Windows\\x", true},
        {"//server/share/x", true},
        {"", false},
        {"/", false},
        {"\\/", false},
        {"/../x", false},
        {"\\..\\x", false},
        {"/C:/x", false},
        {"\\a/b:stream", false},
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
    // A directory keeps its trailing slash in Name and takes its own place in the list, so the
    // file below it comes at index 2.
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
    // The old text is longer than the one-byte member, so writing over it without truncating would
    // leave its tail behind and fail the comparison.
    test::WriteFile(out / "one.txt", "an older and longer text");

    ZipReader reader(archive, out.string());
    // Nothing here creates deep/er, so the extraction has to. The unknown name must neither raise
    // nor leave an empty "not" directory.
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
        // The constructor stands outside the expectations, so it must not raise even for a missing
        // file; the error belongs to the first use. The second call must raise as well, rather
        // than treat the archive as an empty one after the first failure.
        ZipReader reader(path, dir.Str());
        EXPECT_THROW(reader.Entries(), EZipError) << path;
        EXPECT_THROW(reader.Extract({"x"}), EZipError) << path;
    }
}

TEST(ZipReader, HostileMemberNamesAreRefusedBeforeAnythingIsWritten) {
    test::TempDir dir;
    std::string archive = (dir.Path() / "evil.zip").string();
    const char* hostile[] = {"../evil.txt", "/../evil.txt", "C:/evil.txt", "a\\..\\..\\evil.txt",
                             "sub/../../evil.txt"};
    std::vector<test::ZipMember> members = {{"good.txt", "good"}};
    for (const char* name : hostile) {
        members.push_back({name, "evil"});
    }
    test::WriteZip(archive, members);
    // Two levels below the temporary directory, so that a name climbing one or two levels would
    // still land inside it, where the checks at the end look.
    fs::path out = dir.Path() / "a" / "out";
    fs::create_directories(out);
    for (const char* name : hostile) {
        ZipReader reader(archive, out.string());
        try {
            // The good member is asked for first. Its absence afterwards shows that the whole list
            // is checked before the first write, not name by name.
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

TEST(ZipReader, LeadingSeparatorsLandBelowTheOutputDirectory) {
    test::TempDir dir;
    std::string archive = (dir.Path() / "a.zip").string();
    test::WriteZip(archive, {{"/top.txt", "top"}, {"\\sub\\deep.txt", "deep"}});
    fs::path out = dir.Path() / "out";
    ZipReader reader(archive, out.string());
    // Members are asked for by their stored names, separators included; only the path on disk
    // loses the leading one.
    reader.Extract({"/top.txt", "\\sub\\deep.txt"});
    EXPECT_EQ(test::ReadFile(out / "top.txt"), "top");
    EXPECT_EQ(test::ReadFile(out / "sub" / "deep.txt"), "deep");
}

// A member is bounded by the size its header states, and by the size a caller
// lists for it, whatever its data inflates to; nothing of it stays behind.
TEST(ZipReader, MembersNeverGrowPastTheirStatedOrListedSize) {
    test::TempDir dir;
    std::string archive = (dir.Path() / "a.zip").string();
    const std::string big(3 * kFileBlockSize, 'z');
    test::WriteZip(archive, {{"lying.bin", big}, {"honest.bin", big}});
    // Only the stated size changes: the data still inflates to three blocks, far past 6 bytes.
    test::PatchStatedSize(archive, "lying.bin", 6);
    fs::path out = dir.Path() / "out";
    fs::create_directories(out);

    ZipReader reader(archive, out.string());
    try {
        reader.Extract({"lying.bin"});
        ADD_FAILURE() << "a member larger than its header extracted";
    } catch (const EZipError& error) {
        EXPECT_NE(std::string(error.what()).find("inflates past its stated size of 6 bytes"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(fs::exists(out / "lying.bin"));

    std::size_t delivered = 0;
    const auto count = [&delivered](const char*, std::size_t Size) { delivered += Size; };
    try {
        // The header states three blocks and the caller lists 10 bytes. With delivered still 0
        // afterwards, the mismatch must be found before the callback gets any data.
        reader.ReadMember("honest.bin", 10, count);
        ADD_FAILURE() << "a member larger than listed was read";
    } catch (const EZipError& error) {
        EXPECT_NE(std::string(error.what()).find("10 are listed"), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(delivered, 0u);
    // The refusal leaves the reader usable. The count is not reset, so it equals the member's size
    // only because nothing was delivered before.
    EXPECT_TRUE(reader.ReadMember("honest.bin", static_cast<std::int64_t>(big.size()), count));
    EXPECT_EQ(delivered, big.size());
    EXPECT_FALSE(reader.ReadMember("absent.bin", 1, count));
    EXPECT_TRUE(test::StagedLeftovers(out).empty());
}

// A link planted where a member belongs is replaced, never written through;
// a directory link leading out of the output directory is refused.
TEST(ZipReader, PlantedLinksNeverLeadOutOfTheOutputDirectory) {
    test::TempDir dir;
    std::string archive = (dir.Path() / "a.zip").string();
    test::WriteZip(archive, {{"file.txt", "member"}, {"linked/inner.txt", "member"}});
    fs::path out = dir.Path() / "out";
    fs::path outside = dir.Path() / "outside";
    fs::create_directories(out);
    test::WriteFile(outside / "target.txt", "outside");
    try {
        fs::create_symlink(outside / "target.txt", out / "file.txt");
        fs::create_directory_symlink(outside, out / "linked");
    } catch (const fs::filesystem_error&) {
        GTEST_SKIP() << "no symbolic links here";
    }

    ZipReader reader(archive, out.string());
    reader.Extract({"file.txt"});
    EXPECT_FALSE(fs::is_symlink(out / "file.txt"));
    EXPECT_EQ(test::ReadFile(out / "file.txt"), "member");
    EXPECT_EQ(test::ReadFile(outside / "target.txt"), "outside");

    // The name itself is an ordinary relative one, so the refusal has to come from what is on
    // disk, hence EInOutError and not EZipError.
    EXPECT_THROW(reader.Extract({"linked/inner.txt"}), EInOutError);
    EXPECT_FALSE(fs::exists(outside / "inner.txt"));
    EXPECT_TRUE(test::StagedLeftovers(dir.Path()).empty());
}

// A member whose name is as long as the file system allows still extracts:
// its temporary name must not be longer.
TEST(ZipReader, LongMemberNamesStillExtract) {
    test::TempDir dir;
    fs::path out = dir.Path() / "out";
    const std::string name(240, 'n');
    try {
        // A probe, removed again so that the member starts without an existing file. Where names
        // may have 255 characters, 240 leave room for only 15 more, too few for a long suffix on
        // the temporary name.
        test::WriteFile(out / name, "probe");
        fs::remove(out / name);
    } catch (const std::exception&) {
        GTEST_SKIP() << "no names of 240 characters here";
    }
    std::string archive = (dir.Path() / "a.zip").string();
    test::WriteZip(archive, {{name, "long"}});
    ZipReader reader(archive, out.string());
    reader.Extract({name});
    EXPECT_EQ(test::ReadFile(out / name), "long");
    EXPECT_TRUE(test::StagedLeftovers(out).empty());
}

// Told to stop, an extraction ends between blocks and leaves nothing behind.
TEST(ZipReader, AbortCheckStopsAnExtractionBetweenBlocks) {
    test::TempDir dir;
    std::string archive = (dir.Path() / "a.zip").string();
    test::WriteZip(archive, {{"big.bin", std::string(4 * kFileBlockSize, 'b')}});
    fs::path out = dir.Path() / "out";
    ZipReader reader(archive, out.string());
    int checks = 0;
    // Answers false twice and true on the third call. The member has four blocks, so the stop
    // comes before its end, and a count of exactly 3 shows that the check is not asked again after
    // it said stop.
    reader.SetAbortCheck([&checks] { return ++checks > 2; });
    EXPECT_THROW(reader.Extract({"big.bin"}), EAborted);
    EXPECT_EQ(checks, 3);
    EXPECT_FALSE(fs::exists(out / "big.bin"));
    EXPECT_TRUE(test::StagedLeftovers(out).empty());
}

}  // namespace
}  // namespace qeva
