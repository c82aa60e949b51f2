#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "descriptor/OfflineRecord.h"
#include "support/TestSupport.h"

namespace qeva {
namespace {

mode_t ModeOf(const std::filesystem::path& Path) {
    struct stat info {};
    EXPECT_EQ(::lstat(Path.c_str(), &info), 0) << Path;
    return info.st_mode & 07777;
}

// Records and marks are the user's alone, also in a directory an older
// launcher made readable by everyone.
TEST(OfflineRecordAccess, IsTheOwnersOnly) {
    test::TempDir dir;
    const std::filesystem::path records = dir.Path() / "records";
    std::filesystem::create_directory(records);
    ::chmod(records.c_str(), 0755);
    WriteOfflineRecord(records.string(), {"qeva-launcher://example.com/app", 1, "<doc/>\n"});
    WriteP256Pin(records.string(), "qeva-launcher://example.com/app");
    EXPECT_EQ(ModeOf(records), 0700u);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(records)) {
        EXPECT_EQ(ModeOf(entry.path()), 0600u) << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 2);
}

}  // namespace
}  // namespace qeva
