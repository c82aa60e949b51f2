#include "app/LockFile.h"

#include <gtest/gtest.h>

#include <filesystem>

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

TEST(LockFile, AnUnwritableDirectoryIsAnError) {
    test::TempDir dir;
    EXPECT_THROW(TLockFile::Open((dir.Path() / "missing" / ".lock").string()), std::exception);
}

}  // namespace
}  // namespace qeva
