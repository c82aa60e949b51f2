#include "files/Package.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "core/Logger.h"
#include "descriptor/Descriptor.h"
#include "files/ZipFixture.h"
#include "support/TestSupport.h"
#include "util/Locations.h"
#include "util/Paths.h"

namespace qeva {
namespace {

namespace fs = std::filesystem;

const std::string kDocument = "<qeva-launch-descriptor app=\"demo\"/>";

class PackageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::DrainQueue();
        Log.TakeText();
    }

    // The package directory below the system's temporary directory is made
    // once per process and left behind by design; the tests remove theirs.
    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(fs::u8path(GetPackageTempDir()), ignored);
    }

    std::optional<int> Run(TPackage& Package, const std::string& Source) {
        std::optional<int> result;
        Package.Source = Source;
        Package.OnDone = [&result](TPackage&, int AResult) { result = AResult; };
        Package.Start();
        EXPECT_TRUE(test::PumpUntil([&] { return result.has_value(); })) << Source;
        return result;
    }

    static std::string ExpectedDescriptorPath() {
        // The member keeps its "/" after the directory's own separators.
        return WithoutTrailingSeparators(GetPackageTempDir()) +
               "/META-INF/qeva-launch-descriptor.xml";
    }

    test::TempDir Dir_;
};

TEST_F(PackageTest, ExtractsOnlyTheDescriptor) {
    const std::string package = Dir_.Str() + "demo.QEVA-PACKAGE";
    test::WriteZip(package, {{"META-INF/qeva-launch-descriptor.xml", kDocument},
                             {"bin/app.exe", "MZ"},
                             {"../escape.txt", "outside"}});
    TDescriptor descriptor;
    TPackage handler(descriptor);

    EXPECT_EQ(Run(handler, package), 0);
    EXPECT_EQ(Log.Lines(), std::vector<std::string>{"Launching package: " + package});
    EXPECT_EQ(descriptor.Source, ExpectedDescriptorPath());
    EXPECT_EQ(test::ReadFile(fs::u8path(descriptor.Source)), kDocument);
    const fs::path tempDir = fs::u8path(GetPackageTempDir());
    EXPECT_FALSE(fs::exists(tempDir / "bin"));
    EXPECT_FALSE(fs::exists(tempDir.parent_path() / "escape.txt"));
}

TEST_F(PackageTest, PackageWithoutDescriptorSucceedsAndTheLoadFailsLater) {
    const std::string package = Dir_.Str() + "empty.qeva-package";
    test::WriteZip(package, {{"other.txt", "x"}});
    TDescriptor descriptor;
    TPackage handler(descriptor);

    EXPECT_EQ(Run(handler, package), 0);
    EXPECT_EQ(descriptor.Source, ExpectedDescriptorPath());
}

TEST_F(PackageTest, ADescriptorLargerThanTheLoadTakesIsNeverExtracted) {
    const std::string package = Dir_.Str() + "large.qeva-package";
    test::WriteZip(package, {{"META-INF/qeva-launch-descriptor.xml", kDocument}});
    TDescriptor descriptor;
    descriptor.MaxDocumentSize = kDocument.size() - 1;
    TPackage handler(descriptor);
    // The package directory is one per process: an earlier test's copy goes.
    fs::remove(fs::u8path(ExpectedDescriptorPath()));

    EXPECT_EQ(Run(handler, package), 1);
    ASSERT_EQ(Log.Lines().size(), 2u);
    EXPECT_EQ(Log.Lines()[1], "FATAL: Invalid package: " + package +
                                  " - EZipError - The descriptor in the package holds " +
                                  std::to_string(kDocument.size()) + " bytes, more than the " +
                                  std::to_string(kDocument.size() - 1) + " accepted.");
    EXPECT_FALSE(fs::exists(fs::u8path(ExpectedDescriptorPath())));
}

// A package named by a link: its password shows in no line.
TEST_F(PackageTest, APackageLinksPasswordIsNotLogged) {
    TDescriptor descriptor;
    TPackage handler(descriptor);
    EXPECT_EQ(Run(handler, "qeva-launcher://alice:S3CRET@127.0.0.1:9/app.qeva-package"), 1);
    ASSERT_EQ(Log.Lines().size(), 2u);
    EXPECT_EQ(Log.Lines()[0], "Launching package: http://127.0.0.1:9/app.qeva-package");
    EXPECT_EQ(
        Log.Lines()[1].rfind("FATAL: Invalid package: http://127.0.0.1:9/app.qeva-package - ", 0),
        0u)
        << Log.Lines()[1];
}

TEST_F(PackageTest, UnreadablePackagesFailWithOneLine) {
    test::WriteFile(Dir_.Path() / "text.qeva-package", "this is not a zip archive");
    fs::create_directories(Dir_.Path() / "folder.qeva-package");
    for (const char* name : {"text.qeva-package", "absent.qeva-package", "folder.qeva-package"}) {
        SCOPED_TRACE(name);
        Log.TakeText();
        const std::string package = Dir_.Str() + name;
        TDescriptor descriptor;
        TPackage handler(descriptor);

        EXPECT_EQ(Run(handler, package), 1);
        const auto lines = Log.Lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "Launching package: " + package);
        const std::string prefix = "FATAL: Invalid package: " + package + " - EZipError - ";
        EXPECT_EQ(lines[1].rfind(prefix, 0), 0u) << lines[1];
        EXPECT_GT(lines[1].size(), prefix.size());
        EXPECT_TRUE(descriptor.Source.empty());
    }
}

}  // namespace
}  // namespace qeva
