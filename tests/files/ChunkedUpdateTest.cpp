#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/Logger.h"
#include "descriptor/Descriptor.h"
#include "files/ChunkCutter.h"
#include "files/ChunkIndex.h"
#include "files/Downloader.h"
#include "files/LocalChunks.h"
#include "files/Package.h"
#include "files/UpdateSwitch.h"
#include "files/ZipFixture.h"
#include "support/TestHttpServer.h"
#include "support/TestSupport.h"
#include "util/FileIo.h"
#include "util/HttpPool.h"
#include "util/OwnFiles.h"
#include "util/Paths.h"

namespace qeva {
namespace {

namespace fs = std::filesystem;
using test::TestHttpServer;
using test::TRecordedRequest;
using test::TScriptedResponse;

std::string ZipOf(const fs::path& Scratch, const std::vector<test::ZipMember>& Members) {
    const fs::path path = Scratch / "archive.zip";
    test::WriteZip(path.string(), Members);
    return test::ReadFile(path);
}

// Files at or above this size get a chunk index, as the publisher's tool
// gives them.
constexpr std::size_t kIndexedFrom = 256 * 1024;

// How the server answers for the files of a version.
struct TServe {
    // The files' (not the indexes') range answers.
    test::TRangeHandling FileRanges = test::TRangeHandling::Honour;
    // Every part of a file answered with its first byte changed.
    bool SpoilParts = false;
    bool Indexes = true;
};

// Installs one version of an application through the downloaders and then
// updates it to another, against a loopback server that counts the bytes
// of every answer, as the launcher does it: verified files are staged and
// switched in.
class ChunkedUpdateTest : public ::testing::Test {
  protected:
    using TFiles = std::map<std::string, std::string>;

    void SetUp() override {
        Log.TakeText();
        Log.OnAdd = [this](TLog&, const std::string& Line) { Lines_.push_back(Line); };
    }
    void TearDown() override {
        test::DrainQueue();
        Log.OnAdd = nullptr;
        Log.TakeText();
    }

    // Serves Files below /<Version>/ with their indexes and lists them in a
    // new descriptor.
    std::unique_ptr<TDescriptor> Publish(const std::string& Version, const TFiles& Files,
                                         const TServe& How = TServe()) {
        auto descriptor = std::make_unique<TDescriptor>();
        descriptor->Destination = Dest_.string();
        descriptor->Base = Server_.Url("/" + Version);
        for (const auto& [name, content] : Files) {
            auto& entry = descriptor->Files.emplace_back(std::make_unique<TFileEntry>(
                ToNativeSeparators(name), static_cast<std::int64_t>(content.size()), "", "", ""));
            entry->Sha256 = test::Sha256Hex(content);
            descriptor->TotalSize += entry->Size;
            ServeCounted("/" + Version + "/" + name,
                         TestHttpServer::ServeFile(content, How.FileRanges), How.SpoilParts);
            if (!How.Indexes || content.size() < kIndexedFrom) {
                continue;
            }
            ChunkCutter cutter(TChunkParams::Default());
            cutter.Update(content.data(), content.size());
            const TChunkList list = cutter.Finish();
            const std::string index = SerializeChunkIndex(TChunkParams::Default(), list);
            const std::string head = index.substr(0, ChunkIndexHeadBytes(list));
            entry->Chunks = name + ".qeva-chunks";
            entry->ChunksHead = std::to_string(head.size());
            entry->ChunksSha256 = test::Sha256Hex(head);
            ServeCounted("/" + Version + "/" + entry->Chunks,
                         TestHttpServer::ServeFile(IndexBytes_.value_or(index)), false);
        }
        return descriptor;
    }

    void ServeCounted(const std::string& Path, TestHttpServer::THandler Handler, bool Spoil) {
        Server_.On(Path, [this, Handler, Path, Spoil](const TRecordedRequest& Request) {
            TScriptedResponse response = Handler(Request);
            if (Spoil && response.Status == 206) {
                response.Body[0] = static_cast<char>(response.Body[0] ^ 1);
            }
            std::lock_guard lock(ServedMutex_);
            Served_[Path] += response.Body.size();
            return response;
        });
    }

    // One run of three downloaders; true when none failed. The staged files
    // are switched in.
    // Midway, once every downloader runs, when given.
    using TMidway = std::function<void(std::vector<std::unique_ptr<TDownloader>>& Downloaders)>;

    bool Run(TDescriptor& Descriptor, const TMidway& Midway = {}) {
        Lines_.clear();
        Served_.clear();
        TPackage package(Descriptor);
        const auto transfers = std::make_shared<HttpPool>();
        const auto directories = std::make_shared<DirectoriesInside>(Dest_.string());
        const auto chunks = LocalChunksFor(Descriptor);
        std::vector<std::unique_ptr<TDownloader>> downloaders;
        std::vector<std::string> staged;
        bool failed = false;
        for (int index = 1; index <= 3; ++index) {
            auto downloader = std::make_unique<TDownloader>(Descriptor, package, index);
            downloader->RetryDelays = {std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                       std::chrono::milliseconds(1)};
            downloader->Transfers = transfers;
            downloader->Directories = directories;
            downloader->Chunks = chunks;
            downloader->OnReport = [&](TDownloader&, const TReportProgressData& Data) {
                staged.insert(staged.end(), Data.Staged.begin(), Data.Staged.end());
                failed = failed || Data.Kind == TProgressKind::pkFailed;
            };
            downloader->Start();
            downloaders.push_back(std::move(downloader));
        }
        if (Midway) {
            Midway(downloaders);
        }
        EXPECT_TRUE(test::PumpUntil([&] {
            for (const auto& downloader : downloaders) {
                if (!downloader->IsFinished()) {
                    return false;
                }
            }
            return true;
        }));
        test::DrainQueue();
        if (failed) {
            return false;
        }
        std::vector<std::string> listed;
        for (const auto& entry : Descriptor.Files) {
            listed.emplace_back(ToForwardSlashes(entry->Name));
        }
        UpdateSwitch update(Dest_.string());
        update.Apply({staged, listed, "", {}});
        update.RemoveLeftovers();
        return true;
    }

    void ExpectInstalled(const TFiles& Files) {
        for (const auto& [name, content] : Files) {
            EXPECT_EQ(test::ReadFile(Dest_ / name), content) << name;
        }
    }
    std::uint64_t ServedFor(const std::string& Version, const std::string& Name) {
        std::lock_guard lock(ServedMutex_);
        return Served_["/" + Version + "/" + Name] +
               Served_["/" + Version + "/" + Name + ".qeva-chunks"];
    }
    bool Logged(const std::string& Text) const {
        for (const std::string& line : Lines_) {
            if (line.find(Text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    TestHttpServer Server_;
    test::TempDir Dir_;
    fs::path Dest_ = Dir_.Path() / "app";
    std::vector<std::string> Lines_;
    std::mutex ServedMutex_;
    std::map<std::string, std::uint64_t> Served_;
    // The index served instead of the right one, when set.
    std::optional<std::string> IndexBytes_;
};

// The kinds of change an update brings, each fetched as a small part of the
// file: only the chunks around an edit, none of a moved file.
TEST_F(ChunkedUpdateTest, AnUpdateFetchesOnlyTheChunksItLacks) {
    const std::string big = test::RandomBytes(3 * 1024 * 1024, 1);
    const std::string moved = test::RandomBytes(1024 * 1024, 2);
    std::vector<test::ZipMember> members;
    for (int i = 0; i < 40; ++i) {
        members.push_back({"m" + std::to_string(i), test::RandomBytes(20000, 100 + i)});
    }
    const std::string zip1 = ZipOf(Dir_.Path(), members);
    members[20].content = test::RandomBytes(20000, 999);
    const std::string zip2 = ZipOf(Dir_.Path(), members);

    std::string inserted = big;
    inserted.insert(5000, test::RandomBytes(1000, 3));
    std::string edited = big;
    for (std::size_t at = 200000; at < edited.size(); at += 700000) {
        edited[at] = static_cast<char>(edited[at] ^ 0x55);
    }
    const TFiles v1 = {{"data/inserted.bin", big},
                       {"data/edited.bin", big},
                       {"old/place.bin", moved},
                       {"lib/archive.zip", zip1},
                       {"small.txt", "one"}};
    const TFiles v2 = {{"data/inserted.bin", inserted},
                       {"data/edited.bin", edited},
                       {"new/place.bin", moved},
                       {"lib/archive.zip", zip2},
                       {"small.txt", "two"}};
    ASSERT_TRUE(Run(*Publish("v1", v1)));
    ExpectInstalled(v1);

    ASSERT_TRUE(Run(*Publish("v2", v2)));
    ExpectInstalled(v2);
    EXPECT_FALSE(fs::exists(Dest_ / "old/place.bin"));
    struct Case {
        const char* name;
        std::uint64_t most;  // bytes of the index and the file together
    };
    const Case cases[] = {
        {"data/inserted.bin", 60 * 1024},
        {"data/edited.bin", 150 * 1024},
        {"new/place.bin", 10 * 1024},
        {"lib/archive.zip", 100 * 1024},
    };
    for (const Case& c : cases) {
        EXPECT_LT(ServedFor("v2", c.name), c.most) << c.name;
        EXPECT_TRUE(Logged(ToNativeSeparators(c.name) + ": ")) << c.name;
    }
    EXPECT_TRUE(Logged(ToNativeSeparators("new/place.bin") + ": 100.0% reused"));
    EXPECT_EQ(ServedFor("v2", "small.txt"), 3u);
}

// Whatever goes wrong on the way, the file is fetched whole and nothing but
// the listed bytes is staged.
TEST_F(ChunkedUpdateTest, AnythingInDoubtFetchesTheWholeFile) {
    const std::string v1Bytes = test::RandomBytes(2 * 1024 * 1024, 4);
    std::string v2Bytes = v1Bytes;
    v2Bytes[1000000] = static_cast<char>(v2Bytes[1000000] ^ 1);
    struct Case {
        const char* what;
        const char* line;
        TServe how;
        bool wrongIndex;
    };
    const Case cases[] = {
        {"wrong bytes in every part",
         "other bytes than its chunk index lists",
         {test::TRangeHandling::Honour, true, true},
         false},
        {"a server without ranges",
         "whole file instead of a part",
         {test::TRangeHandling::Ignore, false, true},
         false},
        {"an index that is not the listed one", "does not match its listed digest", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Dest_);
        IndexBytes_.reset();
        ASSERT_TRUE(Run(*Publish("v1", {{"big.bin", v1Bytes}})));
        if (c.wrongIndex) {
            ChunkCutter cutter(TChunkParams::Default());
            cutter.Update(v1Bytes.data(), v1Bytes.size());
            IndexBytes_ = SerializeChunkIndex(TChunkParams::Default(), cutter.Finish());
        }
        ASSERT_TRUE(Run(*Publish("v2", {{"big.bin", v2Bytes}}, c.how)));
        EXPECT_TRUE(Logged(c.line));
        EXPECT_TRUE(Logged("Fetching the whole file."));
        EXPECT_EQ(test::ReadFile(Dest_ / "big.bin"), v2Bytes);
        EXPECT_TRUE(test::StagedLeftovers(Dest_).empty());
    }
}

TEST_F(ChunkedUpdateTest, WithoutIndexesOrAnythingToReuseFilesComeWhole) {
    const std::string v1Bytes = test::RandomBytes(1024 * 1024, 5);
    std::string v2Bytes = v1Bytes;
    v2Bytes[10] = 'x';
    // A first installation has nothing to reuse: no index is asked for.
    ASSERT_TRUE(Run(*Publish("v1", {{"big.bin", v1Bytes}})));
    EXPECT_EQ(Served_["/v1/big.bin.qeva-chunks"], 0u);
    EXPECT_EQ(Served_["/v1/big.bin"], v1Bytes.size());
    // A descriptor without indexes updates as it always did.
    TServe withoutIndexes;
    withoutIndexes.Indexes = false;
    ASSERT_TRUE(Run(*Publish("v2", {{"big.bin", v2Bytes}}, withoutIndexes)));
    EXPECT_EQ(Served_["/v2/big.bin"], v2Bytes.size());
    EXPECT_FALSE(Logged("reused"));
    EXPECT_EQ(test::ReadFile(Dest_ / "big.bin"), v2Bytes);
}

// Most of the file new: the whole file costs no more than its chunks.
TEST_F(ChunkedUpdateTest, AFileMostlyNewIsFetchedWhole) {
    ASSERT_TRUE(Run(*Publish("v1", {{"big.bin", test::RandomBytes(1024 * 1024, 6)}})));
    const std::string v2Bytes = test::RandomBytes(1024 * 1024, 7);
    ASSERT_TRUE(Run(*Publish("v2", {{"big.bin", v2Bytes}})));
    EXPECT_TRUE(Logged("Most of the file changed. Fetching the whole file."));
    EXPECT_EQ(test::ReadFile(Dest_ / "big.bin"), v2Bytes);
}

}  // namespace
}  // namespace qeva

namespace qeva {
namespace {

// A range that fails for a passing reason is tried again; a run that gives
// up keeps the ranges that arrived, and the next one fetches only the rest.
TEST_F(ChunkedUpdateTest, RangesAreTriedAgainAndWhatArrivedIsKept) {
    const std::string v1Bytes = test::RandomBytes(2 * 1024 * 1024, 10);
    std::string v2Bytes = v1Bytes;
    v2Bytes[300000] = static_cast<char>(v2Bytes[300000] ^ 1);
    v2Bytes[1700000] = static_cast<char>(v2Bytes[1700000] ^ 1);
    ASSERT_TRUE(Run(*Publish("v1", {{"big.bin", v1Bytes}})));
    auto v2 = Publish("v2", {{"big.bin", v2Bytes}});

    // Only the first range asked for is served; every other one fails for
    // good, once the first has arrived (the run that gives up ends the
    // transfers still on their way).
    std::atomic<int> parts{0};
    std::atomic<std::uint64_t> servedFirst{0};
    std::atomic<std::uint64_t> servedLast{0};
    const fs::path staging = Dest_ / UpdateDirName() / "files";
    const auto firstArrived = [&] {
        for (const auto& item : fs::directory_iterator(staging)) {
            const std::string bytes = test::ReadFile(item.path());
            if (item.path().string().find(".chunks.") != std::string::npos &&
                bytes.size() > servedLast &&
                bytes.compare(servedFirst, servedLast - servedFirst + 1, v2Bytes, servedFirst,
                              servedLast - servedFirst + 1) == 0) {
                return true;
            }
        }
        return false;
    };
    std::atomic<bool> servedKnown{false};
    Server_.On("/v2/big.bin", [&](const TRecordedRequest& Request) {
        const std::string range = Request.Header("Range");
        if (range.empty()) {
            return TestHttpServer::ServeFile(v2Bytes)(Request);
        }
        if (parts++ > 0) {
            EXPECT_TRUE(test::WaitUntil([&] { return servedKnown && firstArrived(); }));
            return TScriptedResponse::WithStatus(503);
        }
        const std::size_t dash = range.find('-');
        servedFirst = std::stoull(range.substr(6, dash - 6));
        servedLast = std::stoull(range.substr(dash + 1));
        servedKnown = true;
        return TestHttpServer::ServeFile(v2Bytes)(Request);
    });
    EXPECT_FALSE(Run(*v2));
    EXPECT_TRUE(Logged("retrying a part (1 of 3)"));
    EXPECT_EQ(test::ReadFile(Dest_ / "big.bin"), v1Bytes);
    const int firstRun = parts.load();
    EXPECT_GE(firstRun, 5);

    // The next run asks again for the range that did not arrive, once.
    for (auto& entry : v2->Files) {
        entry->Claimed = false;
    }
    std::atomic<int> again{0};
    Server_.On("/v2/big.bin", [&](const TRecordedRequest& Request) {
        again += Request.Header("Range").empty() ? 0 : 1;
        return TestHttpServer::ServeFile(v2Bytes)(Request);
    });
    ASSERT_TRUE(Run(*v2));
    EXPECT_EQ(again.load(), 1);
    EXPECT_EQ(test::ReadFile(Dest_ / "big.bin"), v2Bytes);
}

}  // namespace
}  // namespace qeva

namespace qeva {
namespace {

// Cancel reaches a file being put together: its ranges are ended at once,
// and nothing is said.
TEST_F(ChunkedUpdateTest, TerminateEndsAFileBeingPutTogetherWithoutAWord) {
    const std::string v1Bytes = test::RandomBytes(1024 * 1024, 11);
    std::string v2Bytes = v1Bytes;
    v2Bytes[400000] = static_cast<char>(v2Bytes[400000] ^ 1);
    ASSERT_TRUE(Run(*Publish("v1", {{"big.bin", v1Bytes}})));
    auto v2 = Publish("v2", {{"big.bin", v2Bytes}});
    std::atomic<bool> asked{false};
    Server_.On("/v2/big.bin", [&](const TRecordedRequest&) {
        asked = true;
        return TScriptedResponse::StallAfter(0);
    });
    // Run's bound on the end of the downloaders is far below the stalled
    // transfer's time-out.
    Run(*v2, [&](std::vector<std::unique_ptr<TDownloader>>& Downloaders) {
        ASSERT_TRUE(test::PumpUntil([&] { return asked.load(); }));
        for (auto& downloader : Downloaders) {
            downloader->Terminate();
        }
    });
    EXPECT_FALSE(Logged("FAILED"));
    EXPECT_EQ(test::ReadFile(Dest_ / "big.bin"), v1Bytes);
}

}  // namespace
}  // namespace qeva
