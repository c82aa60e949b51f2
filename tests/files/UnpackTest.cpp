#include "files/Unpack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "files/ZipFixture.h"
#include "files/ZipReader.h"
#include "support/TestSupport.h"
#include "util/FileIo.h"

namespace qeva {
namespace {

namespace fs = std::filesystem;

// A runtime-like archive: payload, packaging that is never unpacked, and
// directory entries.
class UnpackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Archive_ = (Dir_.Path() / "jre.jar").string();
        Out_ = Dir_.Path() / "app";
        fs::create_directories(Out_);
        test::WriteZip(Archive_, {
                                     {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
                                     {"meta-inf/x.sf", "signature"},
                                     {"com/qeva/utils/jarpack/Main.class", "packer"},
                                     {"com/qeva/utils/jarpack.properties", "packer"},
                                     {"bin/", ""},
                                     {"bin/java.exe", "java binary"},
                                     {"lib/rt.jar", std::string(100000, 'r')},
                                     {"lib/big.bin", std::string(300000, 'b')},
                                     {"empty.txt", ""},
                                 });
    }

    bool Unpack() { return UnpackChangedEntries(Archive_, Out_.string()); }

    // Marks every payload file so that a later rewrite shows: past times that a rewrite cannot
    // produce, read back as the file system stored them.
    void Mark() {
        const auto past = fs::file_time_type::clock::now() - std::chrono::hours(48);
        for (const char* name : kPayload) {
            fs::last_write_time(Out_ / name, past);
            Marks_[name] = fs::last_write_time(Out_ / name);
        }
    }
    std::vector<std::string> Rewritten() {
        std::vector<std::string> names;
        for (const char* name : kPayload) {
            if (fs::last_write_time(Out_ / name) != Marks_[name]) {
                names.push_back(name);
            }
        }
        return names;
    }

    static constexpr const char* kPayload[] = {"bin/java.exe", "lib/rt.jar", "lib/big.bin",
                                               "empty.txt"};
    std::map<std::string, fs::file_time_type> Marks_;

    test::TempDir Dir_;
    std::string Archive_;
    fs::path Out_;
};

TEST_F(UnpackTest, FirstRunExtractsPayloadOnlyAndIntactRunWritesNothing) {
    EXPECT_TRUE(Unpack());
    EXPECT_EQ(test::ReadFile(Out_ / "bin/java.exe"), "java binary");
    EXPECT_EQ(test::ReadFile(Out_ / "lib/rt.jar"), std::string(100000, 'r'));
    EXPECT_TRUE(fs::exists(Out_ / "empty.txt"));
    for (const char* skipped : {"META-INF", "meta-inf", "com"}) {
        EXPECT_FALSE(fs::exists(Out_ / skipped)) << skipped;
    }
    Mark();
    EXPECT_FALSE(Unpack());
    EXPECT_TRUE(Rewritten().empty());
}

TEST_F(UnpackTest, RestoresExactlyTheDamagedEntry) {
    struct Case {
        const char* what;
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    const Case cases[] = {
        {"deleted", "bin/java.exe", [](const fs::path& P) { fs::remove(P); }},
        {"same size, one byte changed", "bin/java.exe",
         [](const fs::path& P) { test::WriteFile(P, "java binarY"); }},
        {"truncated", "lib/rt.jar", [](const fs::path& P) { fs::resize_file(P, 10); }},
        {"large file, one byte changed", "lib/big.bin",
         [](const fs::path& P) {
             std::string text(300000, 'b');
             text[299999] = 'B';
             test::WriteFile(P, text);
         }},
        {"large file truncated", "lib/big.bin", [](const fs::path& P) { fs::resize_file(P, 1); }},
        {"grown from empty", "empty.txt", [](const fs::path& P) { test::WriteFile(P, "x"); }},
    };
    ASSERT_TRUE(Unpack());
    for (const Case& c : cases) {
        Mark();
        c.damage(Out_ / c.name);
        EXPECT_TRUE(Unpack()) << c.what;
        EXPECT_EQ(Rewritten(), std::vector<std::string>{c.name}) << c.what;
        EXPECT_FALSE(Unpack()) << c.what;
    }
}

TEST_F(UnpackTest, TrailingSeparatorOfTheOutputDirectoryMakesNoDifference) {
    for (std::string dir : {Out_.string(), Out_.string() + "/", Out_.string() + "\\"}) {
        fs::remove_all(Out_);
        fs::create_directories(Out_);
        EXPECT_TRUE(UnpackChangedEntries(Archive_, dir)) << dir;
        EXPECT_EQ(test::ReadFile(Out_ / "bin/java.exe"), "java binary") << dir;
        EXPECT_FALSE(UnpackChangedEntries(Archive_, dir)) << dir;
    }
}

TEST_F(UnpackTest, BadArchivesRaise) {
    test::WriteFile(Archive_, "not a zip");
    EXPECT_THROW(Unpack(), EZipError);
    test::WriteZip(Archive_, {{"ok.txt", "ok"}, {"../escaped.txt", "evil"}});
    EXPECT_THROW(Unpack(), EZipError);
    EXPECT_FALSE(fs::exists(Out_ / "ok.txt"));
    EXPECT_FALSE(fs::exists(Dir_.Path() / "escaped.txt"));
}

// A link where an unpacked file belongs is neither read (its target matching
// the entry must not count) nor written through: a real file replaces it.
TEST_F(UnpackTest, LinksAreReplacedNeverReadOrWrittenThrough) {
    ASSERT_TRUE(Unpack());
    fs::path outside = Dir_.Path() / "outside.exe";
    test::WriteFile(outside, "java binary");
    fs::remove(Out_ / "bin/java.exe");
    try {
        fs::create_symlink(outside, Out_ / "bin/java.exe");
    } catch (const fs::filesystem_error&) {
        GTEST_SKIP() << "no symbolic links here";
    }
    EXPECT_TRUE(Unpack());
    EXPECT_FALSE(fs::is_symlink(Out_ / "bin/java.exe"));
    EXPECT_EQ(test::ReadFile(Out_ / "bin/java.exe"), "java binary");
    EXPECT_EQ(test::ReadFile(outside), "java binary");
    EXPECT_FALSE(Unpack());
}

// A directory link leading out of the output directory is neither read
// through (a matching copy there must not count as unpacked) nor written
// through.
TEST_F(UnpackTest, DirectoryLinksLeadingOutsideAreRefused) {
    ASSERT_TRUE(Unpack());
    fs::path outside = Dir_.Path() / "outside";
    fs::create_directories(outside);
    fs::copy_file(Out_ / "bin/java.exe", outside / "java.exe");
    fs::remove_all(Out_ / "bin");
    try {
        fs::create_directory_symlink(outside, Out_ / "bin");
    } catch (const fs::filesystem_error&) {
        GTEST_SKIP() << "no symbolic links here";
    }
    EXPECT_THROW(Unpack(), EInOutError);
    fs::remove(outside / "java.exe");
    EXPECT_THROW(Unpack(), EInOutError);
    EXPECT_TRUE(fs::is_empty(outside));
}

// A runtime of many small files is looked at on several threads: exactly the
// damaged entries come back, wherever they stand in the archive.
TEST_F(UnpackTest, ManyEntriesRestoreExactlyTheDamagedOnes) {
    std::vector<test::ZipMember> members;
    for (int i = 0; i < 1200; ++i) {
        members.push_back({"lib/p" + std::to_string(i / 100) + "/C" + std::to_string(i) + ".class",
                           std::string(static_cast<std::size_t>(i % 97), 'c') + std::to_string(i)});
    }
    test::WriteZip(Archive_, members);
    ASSERT_TRUE(Unpack());
    fs::remove(Out_ / members[0].name);
    test::WriteFile(Out_ / members[600].name, "changed");
    fs::resize_file(Out_ / members[1199].name, 1);
    const auto before = fs::file_time_type::clock::now() - std::chrono::hours(48);
    for (const test::ZipMember& member : members) {
        if (fs::exists(Out_ / member.name)) {
            fs::last_write_time(Out_ / member.name, before);
        }
    }
    const auto mark = fs::last_write_time(Out_ / members[1].name);
    EXPECT_TRUE(Unpack());
    std::vector<std::string> rewritten;
    for (const test::ZipMember& member : members) {
        if (fs::last_write_time(Out_ / member.name) != mark) {
            rewritten.push_back(member.name);
        }
        EXPECT_EQ(test::ReadFile(Out_ / member.name), member.content) << member.name;
    }
    EXPECT_EQ(rewritten,
              (std::vector<std::string>{members[0].name, members[600].name, members[1199].name}));
    EXPECT_FALSE(Unpack());
}

// A failure while looking at an earlier entry is the one reported, not a
// refused name further on: the order of a single pass holds.
TEST_F(UnpackTest, AnEarlierEntrysFailureComesBeforeALaterRefusal) {
    std::vector<test::ZipMember> members{{"lib/big.bin", std::string(300000, 'b')}};
    for (int i = 0; i < 600; ++i) {
        members.push_back({"lib/C" + std::to_string(i) + ".class", std::to_string(i)});
    }
    test::WriteZip(Archive_, members);
    ASSERT_TRUE(Unpack());
    members.push_back({"../outside.txt", "refused"});
    test::WriteZip(Archive_, members);
    // Every name passes its check; the first look into a file is stopped.
    int calls = 0;
    const int names = static_cast<int>(members.size());
    EXPECT_THROW(
        UnpackChangedEntries(Archive_, Out_.string(), [&calls, names] { return ++calls > names; }),
        EAborted);
    EXPECT_THROW(Unpack(), EZipError);
}

// An entry whose data inflates past its header's size is refused, and
// nothing of it stays.
TEST_F(UnpackTest, EntriesNeverGrowPastTheirStatedSize) {
    test::WriteZip(Archive_, {{"small.txt", "small"}, {"lying.bin", std::string(600000, 'l')}});
    test::PatchStatedSize(Archive_, "lying.bin", 6);
    EXPECT_THROW(Unpack(), EZipError);
    EXPECT_FALSE(fs::exists(Out_ / "lying.bin"));
    EXPECT_TRUE(test::StagedLeftovers(Out_).empty());
}

TEST_F(UnpackTest, AbortCheckStopsUnpacking) {
    // Stopped before the first entry, and in the middle of the largest one.
    for (int allowed : {0, 14}) {
        SCOPED_TRACE(allowed);
        fs::remove_all(Out_);
        int checks = 0;
        EXPECT_THROW(UnpackChangedEntries(Archive_, Out_.string(),
                                          [&checks, allowed] { return checks++ >= allowed; }),
                     EAborted);
        EXPECT_FALSE(fs::exists(Out_ / "lib/big.bin"));
        EXPECT_TRUE(test::StagedLeftovers(Dir_.Path()).empty());
    }
}

}  // namespace
}  // namespace qeva
