/*
 * Hashes a list of files on several threads, reading each file once and feeding every block to
 * both digests and, for large files, to a chunk cutter. The threads share a counter from which
 * they draw the next position in a list sorted by size. The first exception is kept, stops further
 * files from being begun, and is thrown again in the caller once all threads have ended.
 */
#include "ParallelHash.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <thread>

#include "ChunkIndexFiles.h"
#include "files/ChunkCutter.h"
#include "util/FileIo.h"
#include "util/Sha1.h"

namespace qeva::publish {

namespace {

// Few system calls per file; a handful of these buffers at once is nothing.
constexpr std::size_t kHashBlockSize = 4 * 1024 * 1024;

void HashOne(TScannedFile& File, unsigned char* Buffer, Sha1& Digest, Sha256& Digest256,
             std::optional<std::int64_t> ChunkThreshold) {
    const TChunkParams params = TChunkParams::Default();
    std::optional<ChunkCutter> cutter;
    // The bound is inclusive: with a threshold of 1048576, a file of exactly that size is cut and
    // one of 1048575 is not.
    if (ChunkThreshold && File.Size >= *ChunkThreshold) {
        cutter.emplace(params);
    }
    InputFile input;
    if (!input.Open(File.Path)) {
        throw std::runtime_error("cannot read " + File.Path);
    }
    // A thread reuses its digests for file after file, so the previous state has to go first.
    Digest.Reset();
    Digest256.Reset();
    std::int64_t total = 0;
    for (;;) {
        const std::size_t got = input.Read(Buffer, kHashBlockSize);
        if (got == 0) {
            break;
        }
        Digest.Update(Buffer, got);
        Digest256.Update(Buffer, got);
        if (cutter) {
            cutter->Update(Buffer, got);
        }
        total += static_cast<std::int64_t>(got);
    }
    // File.Size comes from the earlier scan; digests over another number of bytes would not belong
    // to it.
    if (total != File.Size) {
        throw std::runtime_error(File.Path + " changed while it was read; run again");
    }
    File.Sha1 = Digest.FinalHex();
    File.Sha256 = Digest256.FinalHex();
    if (cutter) {
        SetChunkIndex(File, params, cutter->Finish());
    }
}

}  // namespace

void HashFiles(std::vector<TScannedFile>& Files, std::optional<std::int64_t> ChunkThreshold) {
    // hardware_concurrency may return 0 when the number is unknown.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min<std::size_t>(cores, Files.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex errorLock;
    std::exception_ptr firstError;
    // A large file begun last would keep one thread busy while the others
    // have nothing left.
    std::vector<std::size_t> order(Files.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts indices, not Files, whose order callers may rely on: sizes 5, 90, 30 give the order 1,
    // 2, 0.
    std::stable_sort(order.begin(), order.end(), [&Files](std::size_t A, std::size_t B) {
        return Files[A].Size > Files[B].Size;
    });
    const auto work = [&] {
        try {
            const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kHashBlockSize);
            Sha1 digest;
            Sha256 digest256;
            // The atomic increment hands each index to one thread, so entries of Files are written
            // without a lock. A failure elsewhere is noticed between files, not within one.
            for (std::size_t i = next++; i < Files.size() && !failed; i = next++) {
                HashOne(Files[order[i]], buffer.get(), digest, digest256, ChunkThreshold);
            }
        } catch (...) {
            const std::lock_guard lock(errorLock);
            if (!firstError) {
                firstError = std::current_exception();
            }
            failed = true;
        }
    };
    {
        std::vector<std::jthread> pool;
        // Counting starts at 1 because the calling thread works too: 8 cores and 3 files make two
        // new threads. With no files none is started, and work finds nothing to do.
        for (std::size_t i = 1; i < threads; ++i) {
            pool.emplace_back(work);
        }
        work();
    }
    // The pool's jthreads were joined at the end of the block above, so firstError can be read
    // without the lock.
    if (firstError) {
        std::rethrow_exception(firstError);
    }
}

}  // namespace qeva::publish
