#include "app/LockFile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/TestLinks.h"
#include "support/TestSupport.h"

namespace qeva {
namespace {

TEST(LockFile, HeldExclusivelyAndDeletedOnRelease) {
    test::TempDir dir;
    const std::string path = (dir.Path() / ".lock").string();
    test::WriteFile(path, "left over by a crashed run");

    auto first = TLockFile::Open(path);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);  // an old file is truncated
    EXPECT_THROW(TLockFile::Open(path), std::exception);

    first->Release();
    EXPECT_FALSE(std::filesystem::exists(path));
    auto second = TLockFile::Open(path);
    EXPECT_TRUE(std::filesystem::exists(path));
    second.reset();  // released with its owner, too
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LockFile, ALinkInItsPlaceIsReplacedNotFollowed) {
    test::TempDir dir;
    const auto outside = dir.Path() / "outside.txt";
    const auto path = dir.Path() / ".lock";
    test::WriteFile(outside, "not yours");
    if (!test::MakeFileLink(outside, path)) {
        GTEST_SKIP() << "no symbolic links here";
    }

    auto lock = TLockFile::Open(path.string());
    EXPECT_EQ(test::ReadFile(outside), "not yours");
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    lock->Release();
    EXPECT_EQ(test::ReadFile(outside), "not yours");
}

TEST(LockFile, AnUnwritableDirectoryIsAnError) {
    test::TempDir dir;
    EXPECT_THROW(TLockFile::Open((dir.Path() / "missing" / ".lock").string()), std::exception);
}

}  // namespace
}  // namespace qeva
