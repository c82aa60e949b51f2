#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "util/FileIo.h"
#include "util/HashContext.h"

// A download that a broken link cut off goes on where it stopped, in this run
// or a later one: its bytes are kept beside the final name, under a name that
// records the digest (SHA-1 or SHA-256) and size of the file they belong to.
namespace qeva {

class FileHasher;

// How long a partial file waits for the run that completes it.
inline constexpr std::chrono::hours kPartialFileLifetime{24 * 7};

// "<final name>.qeva-<digest>-<size>.part"; a final name too long for the
// tail is shortened first.
std::string PartialPathFor(const std::string& FinalPath, const std::string& Digest,
                           std::int64_t Size);

// Whether a file name is one PartialPathFor makes; gives its digest then.
bool IsPartialFileName(const std::string& Name, std::string* Digest = nullptr);

// The file of one listed entry while it is fetched. Like StagedFile it is
// never written through a link and reaches the final name only by Commit;
// unlike it, what was written stays when the object goes without a Commit,
// so that the next try can go on from there.
class PartialFile {
  public:
    using TAbortCheck = std::function<bool()>;

    // Digest is the listed one, of the kind Kind, that the bytes must give.
    PartialFile(std::string FinalPath, const std::string& Digest, THashKind Kind,
                std::int64_t Size);
    PartialFile(std::string FinalPath, const std::string& Sha1, std::int64_t Size)
        : PartialFile(std::move(FinalPath), Sha1, THashKind::hkSha1, Size) {}
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    // Takes up the partial file that an earlier try left, when it is a plain
    // file, not longer than the entry, and younger than kPartialFileLifetime;
    // anything else there (a directory with all in it, too) is removed and
    // the file starts empty. Returns the bytes already there. Raises
    // EInOutError, and EAborted when Aborted says so first.
    std::uint64_t Open(const TAbortCheck& Aborted);
    std::uint64_t Length() const { return Length_; }
    // Appends. Raises EInOutError.
    void Write(const void* Data, std::size_t Size);
    // Drops everything written, for a transfer that starts over.
    void Restart();
    // The digest text of everything in the file, read back through Hasher.
    // The bytes are not hashed as they are written: they arrive on the
    // thread that serves every transfer of the run, which must not spend its
    // time on digests, while the workers that verify are many; the file is
    // still in the system's cache. Raises EInOutError (EAborted from
    // Hasher).
    std::string FinalHex(FileHasher& Hasher);
    // Closes the file, gives it the mode Chmod names and moves it to the
    // final name. Raises EInOutError.
    void Commit(const std::string& Chmod);
    // Removes the file: what it holds is known to be wrong.
    void Discard();

    const std::string& Path() const { return Path_; }

  private:
    // Finds how much an earlier try left; false when it cannot be taken up.
    bool MeasureExisting();
    void CreateEmpty();

    std::string FinalPath_;
    std::string Path_;
    std::uint64_t Size_;
    OutputFile File_;
    THashKind Kind_;
    std::uint64_t Length_ = 0;
    bool Open_ = false;
    bool Done_ = false;
};

// Removes below Destination every partial file older than
// kPartialFileLifetime or made for a digest that IsListed denies; it is asked
// only about the partial files found. Links are not followed; what cannot be
// removed stays.
void SweepPartialFiles(const std::string& Destination,
                       const std::function<bool(const std::string& Digest)>& IsListed);

}  // namespace qeva
