// "qeva-publish descriptor": what it writes is read back by the launcher's
// own parse and signature check, and by a standard XML reader, names and
// values byte for byte.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>

#include "Commands.h"
#include "DirectoryScan.h"
#include "descriptor/Descriptor.h"
#include "descriptor/Signature.h"
#include "support/TestSupport.h"
#include "util/Locations.h"
#include "util/Paths.h"
#include "util/Text.h"

namespace qeva {
namespace {

namespace fs = std::filesystem;

// Builds a small application directory, runs the descriptor command on it in-process and inspects
// the file it writes, or makes sure that none was written. Add creates the input and Run completes
// the arguments, then the tests parse Output_ with the launcher's own functions. The tests cover
// values that need escaping, defaults and limits, expiry, refusals, exclusions and links. A
// refusal arrives as an exception and not as an exit code, and Output_ keeps the result of the
// latest successful run, so tests with several runs copy, remove or overwrite it in between.
class PublishDescriptor : public ::testing::Test {
  protected:
    // Name is UTF-8 with forward slashes, and missing parent directories are created, App_ among
    // them.
    void Add(const std::string& Name, const std::string& Content) {
        const fs::path path = App_ / fs::u8path(Name);
        fs::create_directories(path.parent_path());
        test::WriteFile(path, Content);
    }

    // The descriptor command with --dir and -o given, and a --launch when
    // Args have none; its exit code.
    int Run(std::vector<std::string> Args) {
        // Only a default: a test that passes its own --launch, such as "../x", must not end up
        // with two.
        if (std::find(Args.begin(), Args.end(), "--launch") == Args.end()) {
            Args.insert(Args.end(), {"--launch", "app"});
        }
        Args.insert(Args.end(), {"--dir", App_.string(), "-o", Output_.string()});
        return publish::RunDescriptor(Args);
    }

    // App_ and Output_ are initialised from this member, so it has to stay declared before them.
    test::TempDir Dir_;
    const fs::path App_ = Dir_.Path() / "app";
    // Outside App_, so that the descriptor never lists itself.
    const fs::path Output_ = Dir_.Path() / "out.xml";
};

TEST_F(PublishDescriptor, RoundTripsNamesAndValuesThroughTheLaunchersParseAndCheck) {
    // Some names already look like XML references. "a&amp;b.txt" has to come back with those very
    // characters, which works only if its ampersand is itself escaped on writing and decoded just
    // once on reading. The map also keeps the names sorted, which the comparison with the XML
    // reader's names relies on.
    const std::map<std::string, std::string> files = {
        {"plain.txt", "plain"},
        {"with blank.txt", "blank"},
        {"R&D/a&amp;b.txt", "amp"},
        {"&#38;&lt;&#x3C;.txt", "references"},
        {"say \"hi\".txt", "double"},
        {"it's.txt", "single"},
        {"both \"it's\".txt", "both quotes"},
        {"Grüße/日本語 ñ.txt", "non-ASCII"},
        {"a<b>.txt", "angle"},
        {"a & b;.txt", "lone ampersand"},
        {"bin/run", "#!/bin/sh\n"},
        {"lib/rt.jar", "PK"},
    };
    for (const auto& [name, content] : files) {
        Add(name, content);
    }
    // Kept out of files on purpose: --exclude logs has to drop it, or the count of entries would
    // be off by one.
    Add("logs/skip.log", "left out");
    // Adding 110 to a new file's usual mode of 644 gives the 754 expected below. Under a umask
    // that yields another mode, that expectation would not hold.
    fs::permissions(App_ / "bin" / "run", fs::perms::owner_exec | fs::perms::group_exec,
                    fs::perm_options::add);
    // The argument with ${baseDir} has to stay last, because the expected list below replaces only
    // its last element.
    const std::vector<std::string> args = {"a b",           "x&y",       "say \"hi\"",
                                           "it's \"both\"", "&amp;&#9;", "${baseDir}/ü"};

    std::vector<std::string> command = {"--app",
                                        "demo app",
                                        "--base",
                                        "http://h/files?a=1&b=2",
                                        "--destination",
                                        "${cacheDir}/R&D",
                                        "--launch",
                                        "bin/run",
                                        "--optimistic",
                                        "--unpack",
                                        "*.jar",
                                        "--exclude",
                                        "logs",
                                        "--origin",
                                        "http://h/l.xml?x=\"1\"",
                                        "--arg",
                                        args[0],
                                        "--arg",
                                        args[1],
                                        "--arg",
                                        args[2],
                                        "--arg",
                                        args[3],
                                        "--arg",
                                        args[4],
                                        "--arg",
                                        args[5],
                                        "--key",
                                        QEVA_SIGNING_PRIVATE_KEY};
    // Without an EC key the command gets one --key, and the ECDSA check below is expected to fail.
    const bool withEcdsa = !std::string_view(QEVA_SIGNING_EC_PRIVATE_KEY).empty();
    if (withEcdsa) {
        command.insert(command.end(), {"--key", QEVA_SIGNING_EC_PRIVATE_KEY});
    }
    ASSERT_EQ(Run(command), publish::kExitOk);

    // Both kinds' signatures, each accepted by the launcher's own check.
    const std::string document = test::ReadFile(Output_);
    const TDocumentDigest digest = DigestDocument(document);
    EXPECT_TRUE(VerifySignature(digest.Digest, digest.Signature));
    std::array<unsigned char, 32> strict{};
    // The ECDSA check takes 32 raw bytes while the digest is hex text. If decoding failed, the
    // check would run on bytes that are not the digest, so the test stops here.
    ASSERT_TRUE(HexToBytes(digest.StrictDigest, strict.data(), strict.size()));
    EXPECT_EQ(VerifyEcdsaSignatureWithAny(strict, digest.Ecdsa, BuiltInPublicKeys()), withEcdsa);
    const TDescriptorContent descriptor = ParseDescriptorContent(document);
    EXPECT_EQ(descriptor.App, "demo app");
    EXPECT_EQ(descriptor.Base, "http://h/files?a=1&b=2");
    EXPECT_EQ(descriptor.Origin, "http://h/l.xml?x=\"1\"");
    EXPECT_EQ(descriptor.Platform, GetPlatform());
    // The parse expands ${cacheDir}. A trailing separator of the cache directory is dropped first,
    // so "/c/" would give "/c/R&D" and not "/c//R&D".
    EXPECT_EQ(descriptor.Destination,
              ToNativeSeparators(WithoutTrailingSeparators(GetCacheDir()) + "/R&D"));
    EXPECT_TRUE(descriptor.Optimistic);
    EXPECT_TRUE(descriptor.Nonce.empty());
    // Appended to the destination as written: one separator between them.
    EXPECT_EQ(descriptor.LaunchPath, ToNativeSeparators("/bin/run"));
    std::vector<std::string> expectedArgs = args;
    // ${baseDir} stands for the expanded destination. The other arguments come back unchanged,
    // including "&amp;&#9;", which must not be decoded a second time.
    expectedArgs.back() = descriptor.Destination + "/ü";
    EXPECT_EQ(descriptor.LaunchArgs, expectedArgs);

    // Together with the lookup of each name below, this shows that no file is missing and none is
    // extra.
    ASSERT_EQ(descriptor.Files.size(), files.size());
    std::int64_t total = 0;
    for (const auto& entry : descriptor.Files) {
        const std::string name = ToForwardSlashes(entry->Name);
        // Has to stop the test, since files.at throws for a name that is not in the map.
        ASSERT_EQ(files.count(name), 1u) << name;
        EXPECT_EQ(entry->Size, static_cast<std::int64_t>(files.at(name).size())) << name;
        // Expected digests come from the content in memory, not from reading the file again.
        EXPECT_EQ(entry->Sha1, test::Sha1Hex(files.at(name))) << name;
        EXPECT_EQ(entry->Sha256, test::Sha256Hex(files.at(name))) << name;
        // Only the executable file carries a mode; for the others the value is empty.
        EXPECT_EQ(entry->Chmod, name == "bin/run" ? "754" : "") << name;
        // The pattern *.jar also matches a file in a subdirectory, and the entry is marked with
        // the platform the descriptor is for.
        EXPECT_EQ(entry->UnpackJreIf, name == "lib/rt.jar" ? GetPlatform() : "") << name;
        total += entry->Size;
    }
    EXPECT_EQ(descriptor.TotalSize, total);

    // A standard XML reader, with its usual settings, takes the document and
    // reads the same values.
    pugi::xml_document xml;
    const pugi::xml_parse_result parsed = xml.load_string(document.c_str());
    ASSERT_TRUE(parsed) << parsed.description() << " at " << parsed.offset;
    const pugi::xml_node root = xml.child("qeva-launch-descriptor");
    EXPECT_STREQ(root.attribute("app").value(), "demo app");
    EXPECT_STREQ(root.attribute("base").value(), "http://h/files?a=1&b=2");
    EXPECT_STREQ(root.attribute("origin").value(), "http://h/l.xml?x=\"1\"");
    // The document keeps the placeholder as it was given; only the launcher's parse replaces it.
    EXPECT_STREQ(root.attribute("destination").value(), "${cacheDir}/R&D");
    std::vector<std::string> xmlNames;
    for (const pugi::xml_node file : root.children("file")) {
        xmlNames.emplace_back(file.attribute("name").value());
    }
    std::vector<std::string> names;
    for (const auto& [name, content] : files) {
        names.push_back(name);
    }
    // The names from the map are sorted already, so sorting these makes the comparison independent
    // of the document's order.
    std::sort(xmlNames.begin(), xmlNames.end());
    EXPECT_EQ(xmlNames, names);
    std::vector<std::string> xmlArgs;
    for (const pugi::xml_node arg : root.children("arg")) {
        xmlArgs.emplace_back(arg.attribute("value").value());
    }
    // Compared with args and not expectedArgs: a plain reader still sees "${baseDir}/ü". The order
    // counts here, unlike for the names.
    EXPECT_EQ(xmlArgs, args);
}

TEST_F(PublishDescriptor, WithoutAKeyWritesAnUnsignedTemplateForServe) {
    Add("a.txt", "a");
    // A platform given explicitly is written as it is, whatever system the test runs on.
    ASSERT_EQ(Run({"--app", "demo", "--base", "http://h", "--platform", "win64"}),
              publish::kExitOk);
    const TDescriptorContent descriptor = ParseDescriptorContent(test::ReadFile(Output_));
    EXPECT_TRUE(descriptor.Signature.empty());
    EXPECT_EQ(descriptor.Platform, "win64");
    EXPECT_FALSE(descriptor.Optimistic);
    ASSERT_EQ(descriptor.Files.size(), 1u);
}

TEST_F(PublishDescriptor, WritesTheLimitsAndCountsTheReleaseOnFromThePreviousOne) {
    Add("a.txt", "a");
    const std::vector<std::string> base = {"--app", "demo", "--base", "http://h"};
    // Reads Output_ at each call, so it reports on the latest run. A limit that was not set comes
    // back as an empty text.
    const auto limits = [this] {
        const TDescriptorContent descriptor = ParseDescriptorContent(test::ReadFile(Output_));
        return std::vector<std::string>{descriptor.OfflineDays, descriptor.Release,
                                        descriptor.Expires};
    };
    ASSERT_EQ(Run(base), publish::kExitOk);
    // Release is the one limit with a default: it starts at 1.
    EXPECT_EQ(limits(), (std::vector<std::string>{"", "1", ""}));

    const fs::path previous = Dir_.Path() / "previous.xml";
    auto args = base;
    args.insert(args.end(),
                {"--offline", "14", "--release", "41", "--expires", "2030-01-01T00:00:00Z"});
    ASSERT_EQ(Run(args), publish::kExitOk);
    EXPECT_EQ(limits(), (std::vector<std::string>{"14", "41", "2030-01-01T00:00:00Z"}));
    // The next run writes to Output_ again, so the previous descriptor needs a place of its own.
    fs::copy_file(Output_, previous);

    // Starts from base again; otherwise the --release 41 of the last run would still be among the
    // arguments.
    args = base;
    args.insert(args.end(), {"--previous", previous.string()});
    ASSERT_EQ(Run(args), publish::kExitOk);
    // 41 from the previous descriptor becomes 42. The offline days and the expiry are not carried
    // over and have to be given each time.
    EXPECT_EQ(limits(), (std::vector<std::string>{"", "42", ""}));

    // The first publication of a script that always names the previous one.
    const fs::path none = Dir_.Path() / "none.xml";
    args = base;
    args.insert(args.end(), {"--previous", none.string()});
    testing::internal::CaptureStderr();
    const int code = Run(args);
    // The capture is ended before any assertion, since a failing ASSERT would leave the test with
    // standard error still redirected.
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_EQ(code, publish::kExitOk);
    EXPECT_EQ(limits(), (std::vector<std::string>{"", "1", ""}));
    EXPECT_NE(said.find("no previous descriptor at " + none.string() + ": release 1\n"),
              std::string::npos)
        << said;
}

// An expiry that is past makes a descriptor every launcher refuses: signing
// one needs --allow-expired; a template is signed later and not checked.
TEST_F(PublishDescriptor, APastExpiryIsRefusedWhenSigningUnlessAllowed) {
    Add("a.txt", "a");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool written;
    };
    const std::vector<std::string> past = {"--app",    "demo",      "--base",
                                           "http://h", "--expires", "2000-01-01T00:00:00Z"};
    // Takes More by value and puts the common arguments in front, leaving past itself unchanged
    // for the next case.
    const auto with = [&past](std::vector<std::string> More) {
        More.insert(More.begin(), past.begin(), past.end());
        return More;
    };
    const std::vector<Case> cases = {
        {"a template", past, true},
        {"signed", with({"--key", QEVA_SIGNING_PRIVATE_KEY}), false},
        {"signed, allowed", with({"--key", QEVA_SIGNING_PRIVATE_KEY, "--allow-expired"}), true},
    };
    for (const Case& c : cases) {
        // The template of the first case would otherwise still be there when the second one checks
        // that nothing was written. Removing a file that does not exist is no error.
        fs::remove(Output_);
        if (c.written) {
            EXPECT_EQ(Run(c.args), publish::kExitOk) << c.what;
        } else {
            EXPECT_THROW(Run(c.args), std::runtime_error) << c.what;
        }
        EXPECT_EQ(fs::exists(Output_), c.written) << c.what;
    }
}

// Each refusal comes before the output is touched: an older descriptor at the
// output path stays as it was.
TEST_F(PublishDescriptor, RefusesWhatTheLauncherWouldRefuseBeforeWritingAnything) {
    struct Case {
        const char* what;
        // Puts the offending entry into the directory; null where the arguments alone are at
        // fault.
        std::function<void(const fs::path& App)> prepare;
        std::vector<std::string> args;
    };
    const std::vector<std::string> base = {"--app", "demo", "--base", "http://h"};
    // The common arguments come first and the case's own after them, and base stays unchanged.
    const auto with = [&base](std::vector<std::string> More) {
        More.insert(More.begin(), base.begin(), base.end());
        return More;
    };
    // The cases for Windows pass --platform because the rules follow the target and not the system
    // the test runs on: a name like "nul.txt" can be created here but not used there. A previous
    // descriptor that exists but cannot be parsed is refused, while a missing one is accepted by
    // the test above.
    const std::vector<Case> cases = {
        {"a link leading outside",
         [this](const fs::path& App) { fs::create_symlink(Dir_.Path() / "secret", App / "s"); },
         base},
        {"a link leading nowhere",
         [](const fs::path& App) { fs::create_symlink(App / "none", App / "dangling"); }, base},
        {"a link to a directory",
         [](const fs::path& App) { fs::create_directory_symlink(App / "sub", App / "loop"); },
         base},
        {"a backslash in a name",
         [](const fs::path& App) { test::WriteFile(App / "..\\..\\x", "x"); }, base},
        {"a colon in a name", [](const fs::path& App) { test::WriteFile(App / "c:x", "x"); }, base},
        {"a control character in a name",
         [](const fs::path& App) { test::WriteFile(App / "a\nb", "x"); }, base},
        {"the launcher's lock file",
         [](const fs::path& App) { test::WriteFile(App / ".lock", ""); }, base},
        {"the launcher's output file",
         [](const fs::path& App) { test::WriteFile(App / "demo.log", ""); }, base},
        {"a double quote, for Windows",
         [](const fs::path& App) { test::WriteFile(App / "say \"hi\".txt", ""); },
         with({"--platform", "win64"})},
        {"a device name, for Windows",
         [](const fs::path& App) { test::WriteFile(App / "sub" / "nul.txt", ""); },
         with({"--platform", "win32"})},
        {"a part ending in a dot, for Windows",
         [](const fs::path& App) {
             // It is the directory that has the unusable name; the file in it is unremarkable, so
             // each part of a path has to be checked.
             fs::create_directory(App / "dir.");
             test::WriteFile(App / "dir." / "x", "");
         },
         with({"--platform", "win64"})},
        {"the Windows launcher's script, in other case",
         [](const fs::path& App) { test::WriteFile(App / "DEMO.Bat", ""); },
         with({"--platform", "win64"})},
        {"a device as the application, for Windows",
         nullptr,
         {"--app", "con", "--base", "http://h", "--platform", "win64"}},
        {"a launch path reaching outside", nullptr, with({"--launch", "../x"})},
        {"an application name with a separator", nullptr, {"--app", "a/b", "--base", "http://h"}},
        {"a value no XML document can hold", nullptr, with({"--arg", "\xEF\xBF\xBF"})},
        {"a key that is no key", nullptr, with({"--key", "/nonexistent.pem"})},
        {"an offline limit of no days", nullptr, with({"--offline", "0"})},
        {"an offline limit that is no number", nullptr, with({"--offline", "3d"})},
        {"a negative release", nullptr, with({"--release", "-1"})},
        {"an expiry without its zone", nullptr, with({"--expires", "2030-01-01T00:00:00"})},
        {"a previous descriptor that is no descriptor", nullptr,
         with({"--previous", (App_ / "sub" / "ok.txt").string()})},
        {"a signed descriptor that expired", nullptr,
         with({"--expires", "2000-01-01T00:00:00Z", "--key", QEVA_SIGNING_PRIVATE_KEY})},
    };
    for (const Case& c : cases) {
        // Takes away the links of the previous case without following them, so their targets are
        // left alone.
        fs::remove_all(App_);
        // Has to come before prepare: it creates App_ and the "sub" directory that some cases
        // write to or link to.
        Add("sub/ok.txt", "ok");
        // Makes the first link's target exist, so that it is refused for leading outside and not
        // for leading nowhere.
        test::WriteFile(Dir_.Path() / "secret", "secret");
        if (c.prepare) {
            c.prepare(App_);
        }
        test::WriteFile(Output_, "older");
        EXPECT_ANY_THROW(Run(c.args)) << c.what;
        EXPECT_EQ(test::ReadFile(Output_), "older") << c.what;
        // The three are the application directory, "secret" and the output. A temporary file left
        // by a refused run would make it four.
        EXPECT_EQ(std::distance(fs::directory_iterator(Dir_.Path()), fs::directory_iterator()), 3)
            << c.what << ": something was left beside the output";
    }
}

TEST_F(PublishDescriptor, ExcludedFilesAreNeitherListedNorRefused) {
    Add("keep.txt", "k");
    Add(".git/config", "c");
    // This link leads outside and would be refused if it were listed, so the exclusions have to
    // apply before that check.
    fs::create_symlink("/etc/passwd", App_ / "outside");
    ASSERT_EQ(
        Run({"--app", "demo", "--base", "http://h", "--exclude", ".git", "--exclude", "outside"}),
        publish::kExitOk);
    const TDescriptorContent descriptor = ParseDescriptorContent(test::ReadFile(Output_));
    ASSERT_EQ(descriptor.Files.size(), 1u);
    // Excluding ".git" dropped the config file below it too, although only the directory was
    // named.
    EXPECT_EQ(descriptor.Files[0]->Name, "keep.txt");
}

TEST_F(PublishDescriptor, ALinkToAFileInsideIsListedUnderItsOwnName) {
    Add("real.txt", "same");
    // The relative target is resolved from the link's own directory, so it stays inside App_.
    fs::create_symlink("real.txt", App_ / "alias.txt");
    ASSERT_EQ(Run({"--app", "demo", "--base", "http://h"}), publish::kExitOk);
    const TDescriptorContent descriptor = ParseDescriptorContent(test::ReadFile(Output_));
    ASSERT_EQ(descriptor.Files.size(), 2u);
    // Entries are in name order, which puts the alias before "real.txt".
    EXPECT_EQ(descriptor.Files[0]->Name, "alias.txt");
    // The digest is that of the content the link leads to, not of the link's target path.
    EXPECT_EQ(descriptor.Files[0]->Sha1, test::Sha1Hex("same"));
}

}  // namespace
}  // namespace qeva
