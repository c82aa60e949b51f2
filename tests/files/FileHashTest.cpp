#include "files/FileHash.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "files/Unpack.h"
#include "support/TestLinks.h"
#include "support/TestSupport.h"
#include "util/FileIo.h"
#include "util/Platform.h"
#include "util/Sha1.h"

namespace qeva {
namespace {

std::string Pattern(std::size_t Size) {
    std::string text(Size, '\0');
    for (std::size_t i = 0; i < Size; ++i) {
        text[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    }
    return text;
}

std::uint32_t Crc32Of(const std::string& Text) {
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(Text.data()), static_cast<uInt>(Text.size())));
}

TEST(FileHash, KnownDigestsAndCrcs) {
    struct Case {
        std::string content;
        const char* sha1;
        std::uint32_t crc;
    };
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", 0},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", 0x352441C2u},
        {"123456789", "f7c3bc1d808e04732adf679965ccc34ca7ae3441", 0xCBF43926u},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        auto path = dir.Path() / "f";
        test::WriteFile(path, c.content);
        EXPECT_EQ(FileSha1(path.string()), c.sha1) << c.content;
        EXPECT_EQ(FileCrc32(path.string()), c.crc) << c.content;
    }
}

// Around the block boundaries of the reads, against the in-memory result.
TEST(FileHash, MatchesInMemoryResultAcrossBlockBoundaries) {
    const std::size_t sizes[] = {1,
                                 51200,
                                 51201,
                                 kFileBlockSize - 1,
                                 kFileBlockSize,
                                 kFileBlockSize + 1,
                                 3 * kFileBlockSize + 17};
    test::TempDir dir;
    // One hasher serves file after file, also after a hash it stopped.
    FileHasher reused;
    bool stop = false;
    reused.SetAbortCheck([&stop] { return stop; });
    for (std::size_t size : sizes) {
        std::string content = Pattern(size);
        auto path = dir.Path() / "f";
        test::WriteFile(path, content);
        EXPECT_EQ(FileSha1(path.string()), test::Sha1Hex(content)) << size;
        EXPECT_EQ(FileCrc32(path.string()), Crc32Of(content)) << size;
        stop = true;
        EXPECT_THROW(reused.Sha1(path.string()), EAborted);
        stop = false;
        EXPECT_EQ(reused.Sha1(path.string()), test::Sha1Hex(content)) << size;
    }
}

TEST(FileHash, UnopenableFileHashesAsEmptyButHasNoCrc) {
    test::TempDir dir;
    std::string missing = (dir.Path() / "missing").string();
    EXPECT_EQ(FileSha1(missing), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_THROW(FileCrc32(missing), EInOutError);
}

// A device yields bytes (endless ones, or none at all) that no file holds:
// it hashes as empty input, and at once.
TEST(FileHash, DevicesHashAsEmptyWithoutBeingRead) {
    const std::string device = platform::ReservesDeviceNames() ? "\\\\.\\NUL" : "/dev/zero";
    FileHasher hasher;
    int blocks = 0;
    hasher.SetAbortCheck([&blocks] { return ++blocks > 4; });
    EXPECT_EQ(hasher.Sha1(device), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(blocks, 0);
}

// A named pipe planted where a listed file belongs has no writer: opening it
// to read would wait for ever, and the run with it.
TEST(FileHash, AFifoInPlaceOfAFileIsNeverWaitedFor) {
    test::TempDir dir;
    const std::filesystem::path fifo = dir.Path() / "app.jar";
    if (!test::MakeFifo(fifo)) {
        GTEST_SKIP() << "no named pipes in this file system";
    }
    std::promise<std::string> digest;
    std::future<std::string> result = digest.get_future();
    std::thread hashing([&digest, &fifo] { digest.set_value(FileHasher().Sha1(fifo.string())); });
    const bool answered = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!answered) {
        test::ReleaseFifoReader(fifo);
    }
    hashing.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(result.get(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
}  // namespace qeva
