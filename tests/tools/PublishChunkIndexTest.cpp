// "qeva-publish descriptor" and chunk indexes: which files get one, that the
// written attributes name the written index, that the signature covers them,
// and that the indexes never become listed files themselves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <random>

#include "Commands.h"
#include "DirectoryScan.h"
#include "descriptor/Descriptor.h"
#include "descriptor/Signature.h"
#include "files/ChunkCutter.h"
#include "files/ChunkIndex.h"
#include "support/TestSupport.h"
#include "util/Paths.h"
#include "util/Text.h"

namespace qeva {
namespace {

namespace fs = std::filesystem;

// Runs the descriptor command in-process on a scratch application directory, reads back the XML it
// wrote and holds each entry against the files on disk. Add fills the directory, Run supplies the
// options common to the tests, Written parses the output, and ExpectIndexOf cuts the file afresh
// to compare it with the stored index. They share App_ and Output_ inside one temporary directory,
// so Add comes before Run and Run before Written. File sizes sit close to a threshold, because one
// byte decides whether an index appears.
constexpr std::int64_t kMiB = 1024 * 1024;

// Gives 0 when stat fails, so a caller has to rule out 0 before comparing: two missing files would
// otherwise look like the same one.
ino_t InodeOf(const fs::path& Path) {
    struct stat info {};
    return ::stat(Path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class PublishChunkIndex : public ::testing::Test {
  protected:
    // Name is UTF-8 with forward slashes. Creating the parent directories also brings back App_
    // itself after a test has removed it.
    void Add(const std::string& Name, const std::string& Content) {
        const fs::path path = App_ / fs::u8path(Name);
        fs::create_directories(path.parent_path());
        test::WriteFile(path, Content);
    }

    int Run(std::vector<std::string> Args) {
        // No test here adds a file called "app" and the runs still succeed, so the launch path
        // need not be among the listed files.
        Args.insert(Args.end(), {"--app", "demo", "--base", "http://h", "--launch", "app", "--dir",
                                 App_.string(), "-o", Output_.string()});
        return publish::RunDescriptor(Args);
    }

    TDescriptorContent Written() const { return ParseDescriptorContent(test::ReadFile(Output_)); }

    // The entry's index as the launcher would take it: the head its
    // attributes name, each fine table named by its coarse chunk, and all of
    // it the cut of the file as it is.
    void ExpectIndexOf(const TFileEntry& Entry) const {
        const std::string name = ToForwardSlashes(Entry.Name);
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(Entry.HasChunkIndex()) << name;
        EXPECT_EQ(Entry.Chunks, name + ".qeva-chunks");
        const std::string index = test::ReadFile(App_ / fs::u8path(Entry.Chunks));
        const std::size_t headBytes = std::stoul(Entry.ChunksHead);
        // substr would quietly shorten a head length beyond the end of the index, so the bound is
        // checked first.
        ASSERT_LE(headBytes, index.size()) << name;
        // The view borrows from index, which has to stay alive and unchanged as long as head is
        // used.
        const std::string_view head = std::string_view(index).substr(0, headBytes);
        EXPECT_EQ(test::Sha256Hex(head), Entry.ChunksSha256) << name;
        const TChunkIndexHead parsed =
            ParseChunkIndexHead(head, static_cast<std::uint64_t>(Entry.Size));
        EXPECT_EQ(parsed.Params, TChunkParams::Default()) << name;
        for (std::size_t i = 0; i < parsed.Coarse.size(); ++i) {
            // The offset counts from the start of the whole index, not from the end of the head.
            const std::size_t at = parsed.FineTableOffsets[i];
            const std::size_t length = kFineEntryBytes * parsed.Coarse[i].FineCount;
            EXPECT_NO_THROW(ParseFineTable(std::string_view(index).substr(at, length), parsed, i))
                << name << " coarse chunk " << i;
        }
        const TChunkParams params = TChunkParams::Default();
        // Comparing every byte with a fresh cut also catches an index left over from an earlier
        // content of the file.
        EXPECT_EQ(index,
                  SerializeChunkIndex(params, CutFile((App_ / fs::u8path(name)).string(), params)))
            << name;
    }

    // Declared first because App_ and Output_ are initialised from it, in declaration order.
    test::TempDir Dir_;
    const fs::path App_ = Dir_.Path() / "app";
    // Beside App_ rather than in it, so the descriptor is not scanned as one of the application's
    // files.
    const fs::path Output_ = Dir_.Path() / "out.xml";
};

TEST_F(PublishChunkIndex, IndexesExactlyTheFilesAtOrAboveTheThreshold) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::int64_t threshold;  // the sizes around it are written
        bool indexed;            // whether the files at and above it get one
    };
    const std::vector<Case> cases = {
        {"the default of 1 MiB", {}, kMiB, true},
        {"a number of bytes", {"--chunk-threshold", "300000"}, 300000, true},
        {"a KiB suffix", {"--chunk-threshold", "64K"}, 64 * 1024, true},
        {"a MiB suffix", {"--chunk-threshold", "1M"}, kMiB, true},
        {"off", {"--chunk-threshold", "off"}, kMiB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Indexes of the previous case would survive a mere rewrite of the files, and the "off"
        // case would then find them.
        fs::remove_all(App_);
        const auto size = static_cast<std::size_t>(c.threshold);
        // For a threshold of 300000 the three files have 299999, 300000 and 300001 bytes; the last
        // two get an index, as the limit is inclusive.
        Add("below.bin", test::RandomBytes(size - 1, 1));
        Add("lib/at.bin", test::RandomBytes(size, 2));
        Add("above.bin", test::RandomBytes(size + 1, 3));
        Add("small.txt", "small");
        ASSERT_EQ(Run(c.args), publish::kExitOk);

        const TDescriptorContent descriptor = Written();
        // The four added files only: the indexes written into the same directory are not counted.
        ASSERT_EQ(descriptor.Files.size(), 4u);
        for (const auto& entry : descriptor.Files) {
            const std::string name = ToForwardSlashes(entry->Name);
            const bool expected = c.indexed && (name == "lib/at.bin" || name == "above.bin");
            EXPECT_EQ(fs::exists(App_ / fs::u8path(name + ".qeva-chunks")), expected) << name;
            if (expected) {
                ExpectIndexOf(*entry);
            } else {
                // The joined text is empty only if all three attributes are.
                EXPECT_EQ(entry->Chunks + entry->ChunksHead + entry->ChunksSha256, "") << name;
            }
        }
    }
}

TEST_F(PublishChunkIndex, RefusesAMalformedThresholdBeforeWritingAnything) {
    // Larger than the default threshold, so a run that fell back to the default would leave an
    // index for the check at the end.
    Add("big.bin", test::RandomBytes(2 * kMiB, 4));
    for (const char* text : {"", "K", "-1", "+5", "1.5M", "1 M", "1KB", "2T", "0x10", "off ",
                             "99999999999999999999", "5000000000G"}) {
        EXPECT_THROW(Run({"--chunk-threshold", text}), publish::TRefusal) << '"' << text << '"';
    }
    // Nothing is removed between the attempts, so one check after the loop covers them all.
    EXPECT_FALSE(fs::exists(Output_));
    EXPECT_FALSE(fs::exists(App_ / "big.bin.qeva-chunks"));
}

// Every attribute of an index is signed like the rest of the file entry: a
// server that swapped the index could not swap its digest.
TEST_F(PublishChunkIndex, BothSignaturesCoverTheIndexAttributes) {
    Add("big.bin", test::RandomBytes(static_cast<std::size_t>(kMiB) + 5, 5));
    std::vector<std::string> args = {"--key", QEVA_SIGNING_PRIVATE_KEY};
    // The EC key is optional. Without one the descriptor carries no ECDSA signature, and that half
    // of the result is expected to be false.
    const bool withEcdsa = !std::string_view(QEVA_SIGNING_EC_PRIVATE_KEY).empty();
    if (withEcdsa) {
        args.insert(args.end(), {"--key", QEVA_SIGNING_EC_PRIVATE_KEY});
    }
    ASSERT_EQ(Run(args), publish::kExitOk);
    const std::string document = test::ReadFile(Output_);
    // Computes both digests anew from the text given, then checks each signature against its own:
    // first the plain one, then ECDSA over the strict digest, which is decoded from hex to 32
    // bytes.
    const auto verifies = [](const std::string& Document) {
        const TDocumentDigest digest = DigestDocument(Document);
        std::array<unsigned char, 32> strict{};
        EXPECT_TRUE(HexToBytes(digest.StrictDigest, strict.data(), strict.size()));
        return std::pair{VerifySignature(digest.Digest, digest.Signature),
                         VerifyEcdsaSignatureWithAny(strict, digest.Ecdsa, BuiltInPublicKeys())};
    };
    EXPECT_EQ(verifies(document), std::pair(true, withEcdsa));
    const TDescriptorContent descriptor = Written();
    ASSERT_EQ(descriptor.Files.size(), 1u);
    ExpectIndexOf(*descriptor.Files[0]);

    for (const std::string attribute : {"chunks=\"", "chunksHead=\"", "chunksSha256=\""}) {
        std::string tampered = document;
        // The leading blank makes the match start at a whole attribute name.
        const std::size_t value = tampered.find(" " + attribute);
        ASSERT_NE(value, std::string::npos) << attribute;
        // value is the position of the blank. For chunks=" with its 8 characters, the first
        // character of the value is at value + 9.
        char& first = tampered[value + 1 + attribute.size()];
        // Always a different character, and a digit, so the length stays the same and a number or
        // hex digest remains well formed.
        first = first == '1' ? '2' : '1';
        EXPECT_EQ(verifies(tampered), std::pair(false, false)) << attribute;
    }
}

TEST_F(PublishChunkIndex, ARunAgainListsNoIndexAndRewritesOnlyChangedOnes) {
    Add("same.bin", test::RandomBytes(static_cast<std::size_t>(kMiB), 6));
    Add("changed.bin", test::RandomBytes(static_cast<std::size_t>(kMiB), 7));
    Add("note.txt", "note");
    ASSERT_EQ(Run({}), publish::kExitOk);
    const std::string first = test::ReadFile(Output_);
    const ino_t same = InodeOf(App_ / "same.bin.qeva-chunks");
    // Without this, two failed stat calls would pass for an unchanged file below.
    ASSERT_NE(same, 0u);

    // The edit shifts every byte after it: the index changes.
    std::string changed = test::ReadFile(App_ / "changed.bin");
    // Eight bytes more keep the file above the 1 MiB threshold, so it still gets an index.
    changed.insert(1000, "inserted");
    Add("changed.bin", changed);
    ASSERT_EQ(Run({}), publish::kExitOk);
    const TDescriptorContent descriptor = Written();
    std::vector<std::string> names;
    for (const auto& entry : descriptor.Files) {
        names.push_back(ToForwardSlashes(entry->Name));
        if (entry->Chunks.empty()) {
            continue;
        }
        ExpectIndexOf(*entry);
    }
    // In name order, and without the two indexes that the first run left in the directory.
    EXPECT_EQ(names, (std::vector<std::string>{"changed.bin", "note.txt", "same.bin"}));
    // The same inode shows that the unchanged index was not replaced by a new file.
    EXPECT_EQ(InodeOf(App_ / "same.bin.qeva-chunks"), same);
    EXPECT_NE(test::ReadFile(Output_), first);
}

}  // namespace
}  // namespace qeva
