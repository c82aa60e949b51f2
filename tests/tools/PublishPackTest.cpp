// "qeva-publish pack": the package is read back by the launcher's package
// and archive code; a descriptor that does not fit its directory is refused.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <optional>

#include "Commands.h"
#include "PublishKeyKinds.h"
#include "core/Logger.h"
#include "descriptor/Descriptor.h"
#include "descriptor/Signature.h"
#include "files/Package.h"
#include "files/ZipReader.h"
#include "support/TestSupport.h"
#include "util/Locations.h"
#include "util/Paths.h"

namespace qeva {
namespace {

namespace fs = std::filesystem;

// Every test starts from a fresh directory with three files and a descriptor signed with the RSA
// development key. Describe writes the descriptor again with other keys, Pack turns descriptor and
// files into a package, and Open takes the package through the launcher's own code.
class PublishPack : public ::testing::Test {
  protected:
    // Also called by hand in the refusal test, between cases. It writes all three files and the
    // descriptor anew, so a case that changed, moved or removed one of them leaves no trace once
    // App_ has been deleted.
    void SetUp() override {
        for (const auto& [name, content] : Files_) {
            // One of the names holds a non-ASCII letter; u8path reads the name as UTF-8 on every
            // platform.
            const fs::path path = App_ / fs::u8path(name);
            fs::create_directories(path.parent_path());
            test::WriteFile(path, content);
        }
        ASSERT_EQ(Describe({"--key", QEVA_SIGNING_PRIVATE_KEY}), publish::kExitOk);
    }

    // The descriptor of the files, with these --key options.
    int Describe(std::vector<std::string> Keys) {
        // The three files are made for these options: bin/app with its 100000 bytes lies above the
        // 64K chunk threshold and gets a chunk index, lib/rt.jar with 5000 lies below it and
        // matches the unpack pattern instead.
        Keys.insert(Keys.end(), {"--dir", App_.string(), "--app", "demo", "--base", "http://h",
                                 "--launch", "bin/app", "--unpack", "*.jar", "--chunk-threshold",
                                 "64K", "-o", Descriptor_.string()});
        return publish::RunDescriptor(Keys);
    }

    // The directory the packages are extracted to is shared by the tests of this suite, so it goes
    // once, after the last of them. A failure to remove it is ignored and does not turn a passed
    // run into a failed one.
    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(fs::u8path(GetPackageTempDir()), ignored);
    }

    // Success comes back as an exit code, while a refusal leaves RunPack as an exception; the
    // refusal test relies on that and expects a throw, not a code.
    int Pack() {
        return publish::RunPack({"--descriptor", Descriptor_.string(), "--dir", App_.string(), "-o",
                                 Package_.string()});
    }

    // The package opened by the launcher's package handler, which extracts
    // the descriptor and loads it with the keys it trusts (the development
    // keys of both kinds): its result, and the descriptor's document.
    std::pair<std::optional<int>, std::string> Open() {
        // Clears what an earlier call left in the queue and in the log, so the text taken below
        // tells about this package alone.
        test::DrainQueue();
        Log.TakeText();
        TDescriptor descriptor;
        // The handler works on this descriptor: once it is done, Source holds the path of the
        // extracted document, which is read back below.
        TPackage package(descriptor);
        // Empty until OnDone has run, which keeps "never finished" apart from a result other than
        // 0.
        std::optional<int> result;
        package.Source = Package_.string();
        package.OnDone = [&result](TPackage&, int AResult) { result = AResult; };
        package.Start();
        // The handler reports through OnDone, so events have to be pumped here until it has. If it
        // never does, the result stays empty and the comparison with 0 fails too, with the log as
        // its message.
        EXPECT_TRUE(test::PumpUntil([&] { return result.has_value(); }));
        const std::string log = Log.TakeText();
        EXPECT_EQ(result, 0) << log;
        // On failure the second value is the log in place of the document, so a caller that
        // compares documents shows the reason in its message.
        return {result, result == 0 ? test::ReadFile(fs::u8path(descriptor.Source)) : log};
    }

    // The third name has blanks, an ampersand, quotes and a non-ASCII letter: it has to come
    // through XML escaping in the descriptor and through the member names of the archive
    // unchanged.
    const std::vector<std::pair<std::string, std::string>> Files_ = {
        {"bin/app", std::string(100000, 'a')},
        {"lib/rt.jar", std::string(5000, 'j')},
        {"docs/a & b \"c\" é.txt", "text"},
    };
    // Stays ahead of the three paths: members are initialised in the order they are declared, and
    // each path is built from Dir_.
    test::TempDir Dir_;
    const fs::path App_ = Dir_.Path() / "app";
    const fs::path Descriptor_ = Dir_.Path() / "launch.xml";
    const fs::path Package_ = Dir_.Path() / "demo.qeva-package";
};

TEST_F(PublishPack, TheLaunchersPackageCodeReadsTheDescriptorAndEveryFile) {
    ASSERT_EQ(Pack(), publish::kExitOk);

    // The package handler extracts the descriptor, which loads and verifies.
    const auto [result, document] = Open();
    // Without a loaded package the second value is a log and no document, so nothing below could
    // be checked.
    ASSERT_EQ(result, 0);
    // The document in the package equals the file byte for byte, so the signature checked next is
    // the very one the descriptor command wrote.
    EXPECT_EQ(document, test::ReadFile(Descriptor_));
    const TDocumentDigest digest = DigestDocument(document);
    EXPECT_TRUE(VerifySignature(digest.Digest, digest.Signature));
    TDescriptor descriptor;
    descriptor.Parse(document);

    // Every listed file under its name, with the listed size and digest.
    ZipReader reader(Package_.string(), Dir_.Str());
    ASSERT_EQ(descriptor.FileCount(), 3);
    for (const auto& entry : descriptor.Files) {
        std::string content;
        // Archive members are named with forward slashes, whatever separator the parsed entry
        // uses. The content arrives in pieces and is joined before its digest is taken.
        ASSERT_TRUE(reader.ReadMember(
            ToForwardSlashes(entry->Name), entry->Size,
            [&content](const char* Data, std::size_t Size) { content.append(Data, Size); }))
            << entry->Name;
        EXPECT_EQ(test::Sha1Hex(content), entry->Sha1) << entry->Name;
    }

    // Archives the launcher unpacks are stored, everything else deflated.
    // The chunk index beside bin/app is no listed file and stays out.
    int code = 0;
    // Opened with libzip itself, since the compression method of each member is compared here.
    zip_t* archive = zip_open(Package_.c_str(), ZIP_RDONLY, &code);
    ASSERT_NE(archive, nullptr);
    // Shows that the index was really made. Otherwise the count of four, three files and the
    // descriptor, would prove nothing about leaving it out.
    EXPECT_TRUE(fs::exists(App_ / "bin" / "app.qeva-chunks"));
    EXPECT_EQ(zip_get_num_entries(archive, 0), 4);
    // The first element spells out the pair type; the others are bare braces and take their type
    // from it.
    for (const auto& [name, compressed] : {std::pair<std::string, bool>{"lib/rt.jar", false},
                                           {"bin/app", true},
                                           {TPackage::kDescriptorMember, true}}) {
        zip_stat_t info;
        ASSERT_EQ(zip_stat(archive, name.c_str(), 0, &info), 0) << name;
        EXPECT_EQ(info.comp_method, compressed ? ZIP_CM_DEFLATE : ZIP_CM_STORE) << name;
    }
    // Closes the archive without writing anything back.
    zip_discard(archive);
}

// descriptor signs with each key kind alone or both; pack takes each, and
// the launcher loads the package.
TEST_F(PublishPack, PacksADescriptorSignedWithEitherKeyKindOrBoth) {
    if (!test::HaveEcdsaTestKey()) {
        GTEST_SKIP() << "no P-256 test key in this build";
    }
    for (const test::TSignedBy& by : test::EachKeyKind()) {
        // Removes the package of the round before, so the one opened below was made in this round.
        fs::remove(Package_);
        ASSERT_EQ(Describe(by.KeyOptions()), publish::kExitOk) << by.what;
        const TDescriptorContent written = ParseDescriptorContent(test::ReadFile(Descriptor_));
        // Each kind of signature is there exactly when its key was given: "P-256 only" must leave
        // the RSA value empty, and "RSA only" the other one.
        EXPECT_EQ(!written.Signature.empty(), by.rsa) << by.what;
        EXPECT_EQ(!written.Ecdsa.empty(), by.ecdsa) << by.what;
        ASSERT_EQ(Pack(), publish::kExitOk) << by.what;
        const auto [result, document] = Open();
        EXPECT_EQ(result, 0) << by.what;
        EXPECT_EQ(document, test::ReadFile(Descriptor_)) << by.what;
    }
}

// Each case starts from a directory and descriptor that fit, then breaks one thing, so the throw
// can be put down to that change.
TEST_F(PublishPack, RefusesADescriptorThatDoesNotFitItsDirectoryBeforeWritingAnything) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
    };
    const std::vector<Case> cases = {
        {"a file changed after the descriptor was made",
         [this] { test::WriteFile(App_ / "bin" / "app", "changed"); }},
        {"a listed file missing", [this] { fs::remove(App_ / "lib" / "rt.jar"); }},
        {"a listed file that is a link leading outside",
         [this] {
             // The moved file keeps its content, so size and digest read through the link would
             // still match. Only the link itself gives a reason to refuse.
             fs::rename(App_ / "bin" / "app", Dir_.Path() / "moved");
             fs::create_symlink(Dir_.Path() / "moved", App_ / "bin" / "app");
         }},
        {"an unsigned descriptor",
         [this] {
             // The same application described again without a --key option, which leaves the
             // descriptor unsigned.
             ASSERT_EQ(publish::RunDescriptor({"--dir", App_.string(), "--app", "demo", "--base",
                                               "http://h", "--launch", "bin/app", "-o",
                                               Descriptor_.string()}),
                       publish::kExitOk);
         }},
        {"a descriptor with a nonce",
         [this] {
             // Replacing zero characters inserts: the nonce goes in right before the app attribute
             // of the root element.
             std::string text = test::ReadFile(Descriptor_);
             text.replace(text.find(" app="), 0, " nonce=\"0123\"");
             test::WriteFile(Descriptor_, text);
         }},
    };
    for (const Case& c : cases) {
        // remove_all deletes a symbolic link but not what it points to, so the file moved out of
        // the directory has to be removed on its own. App_ must be gone before SetUp, or writing
        // bin/app would go through the link.
        fs::remove_all(App_);
        fs::remove(Dir_.Path() / "moved");
        SetUp();
        c.prepare();
        EXPECT_ANY_THROW(Pack()) << c.what;
        // Neither the package nor its temporary file may exist, so the refusal has to leave
        // nothing half written behind.
        EXPECT_FALSE(fs::exists(Package_)) << c.what;
        EXPECT_FALSE(fs::exists(Package_.string() + ".qeva-publish.tmp")) << c.what;
    }
}

}  // namespace
}  // namespace qeva
