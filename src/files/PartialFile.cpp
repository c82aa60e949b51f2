#include "files/PartialFile.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "files/FileHash.h"
#include "util/Paths.h"
#include "util/Text.h"

namespace qeva {

namespace {

namespace fs = std::filesystem;

constexpr const char* kPartialInfix = ".qeva-";
constexpr const char* kPartialSuffix = ".part";
// 255, the usual limit of one name, less the longest tail for a digest of
// this length: the infix, the digest, a dash, 19 digits and the suffix.
constexpr std::size_t LongestPartialStem(std::size_t DigestLength) {
    return 255 - (6 + DigestLength + 1 + 19 + 5);
}
// A destination far beyond any application ends the walk of the sweep.
constexpr std::size_t kMostSweptEntries = 1000000;

bool IsTooOld(const fs::path& Path) {
    std::error_code error;
    const auto written = fs::last_write_time(Path, error);
    return !error && fs::file_time_type::clock::now() - written > kPartialFileLifetime;
}

}  // namespace

std::string PartialPathFor(const std::string& FinalPath, const std::string& Digest,
                           std::int64_t Size) {
    const std::string_view name = FileNamePart(FinalPath);
    std::string stem = FinalPath;
    const std::size_t longest = LongestPartialStem(Digest.size());
    if (name.size() > longest) {
        // Cut at the start of a character, never inside one.
        std::size_t keep = FinalPath.size() - name.size() + longest;
        while (keep > 0 && (static_cast<unsigned char>(FinalPath[keep]) & 0xC0) == 0x80) {
            --keep;
        }
        stem = FinalPath.substr(0, keep);
    }
    return stem + kPartialInfix + Digest + "-" + std::to_string(Size) + kPartialSuffix;
}

bool IsPartialFileName(const std::string& Name, std::string* Digest) {
    const std::string suffix = kPartialSuffix;
    if (Name.size() <= suffix.size() ||
        Name.compare(Name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    const std::size_t infix = Name.rfind(kPartialInfix);
    if (infix == std::string::npos) {
        return false;
    }
    const std::string tail = Name.substr(infix + 6, Name.size() - suffix.size() - (infix + 6));
    const std::size_t dash = tail.find('-');
    if (dash == std::string::npos) {
        return false;
    }
    const std::string digest = tail.substr(0, dash);
    const std::string size = tail.substr(dash + 1);
    const bool knownDigest = IsLowerHex(digest, HexLength(THashKind::hkSha1)) ||
                             IsLowerHex(digest, HexLength(THashKind::hkSha256));
    if (!knownDigest || size.empty() || size.size() > 19 ||
        size.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    if (Digest != nullptr) {
        *Digest = digest;
    }
    return true;
}

PartialFile::PartialFile(std::string FinalPath, const std::string& Digest, THashKind Kind,
                         std::int64_t Size)
    : FinalPath_(std::move(FinalPath)),
      Path_(PartialPathFor(FinalPath_, Digest, Size)),
      Size_(Size < 0 ? 0 : static_cast<std::uint64_t>(Size)),
      Kind_(Kind) {}

PartialFile::~PartialFile() {
    if (!Open_ || Done_) {
        return;
    }
    try {
        File_.Close();
    } catch (...) {
    }
    // An empty file helps no later try.
    if (Length_ == 0) {
        DeleteFileByName(Path_);
    }
}

std::uint64_t PartialFile::Open(const TAbortCheck& Aborted) {
    if (Aborted && Aborted()) {
        throw EAborted("The transfer was aborted");
    }
    if (IsPlainFile(Path_) && !IsTooOld(PathFromUtf8(Path_)) && MeasureExisting() &&
        File_.OpenToAppend(Path_)) {
        // What was measured is what the file holds: it is appended to only
        // while it is still the same plain file.
        Open_ = true;
        return Length_;
    }
    CreateEmpty();
    return 0;
}

bool PartialFile::MeasureExisting() {
    Length_ = 0;
    InputFile input;
    if (!input.Open(Path_) || input.Size() < 0 ||
        static_cast<std::uint64_t>(input.Size()) > Size_) {
        return false;
    }
    Length_ = static_cast<std::uint64_t>(input.Size());
    return true;
}

void PartialFile::CreateEmpty() {
    Length_ = 0;
    File_.Close();
    // Whatever holds the name (a stale or foreign file, a link, a directory
    // with all in it) goes; a link is removed, never followed. Mostly nothing
    // is there: the removal is tried only when the name is taken.
    if (!File_.CreateNew(Path_)) {
        RemoveTree(Path_);
        if (!File_.CreateNew(Path_)) {
            throw EInOutError("Cannot create the file \"" + Path_ + "\".");
        }
    }
    Open_ = true;
}

void PartialFile::Write(const void* Data, std::size_t Size) {
    File_.Write(Data, Size);
    Length_ += Size;
}

void PartialFile::Restart() {
    CreateEmpty();
}

std::string PartialFile::FinalHex(FileHasher& Hasher) {
    InputFile file;
    if (!file.Open(Path_)) {
        throw EInOutError("Cannot read the file \"" + Path_ + "\".");
    }
    return Hasher.Hex(file, Kind_);
}

void PartialFile::Commit(const std::string& Chmod) {
    // The switch flushes it before it commits to it; begun now, that flush
    // finds the bytes on their way already.
    File_.StartWriteback();
    File_.Close();
    Done_ = true;
    ApplyFileMode(Path_, Chmod);
    MoveFileReplacing(Path_, FinalPath_);
}

void PartialFile::Discard() {
    try {
        File_.Close();
    } catch (...) {
    }
    Done_ = true;
    DeleteFileByName(Path_);
}

void SweepPartialFiles(const std::string& Destination,
                       const std::function<bool(const std::string& Digest)>& IsListed) {
    std::error_code error;
    std::vector<fs::path> doomed;
    std::size_t seen = 0;
    for (fs::recursive_directory_iterator
             it(PathFromUtf8(Destination), fs::directory_options::skip_permission_denied, error),
         end;
         !error && it != end && ++seen <= kMostSweptEntries; it.increment(error)) {
        std::string digest;
        if (!IsPartialFileName(Utf8Name(it->path()), &digest)) {
            continue;
        }
        if (!IsListed(digest) || IsTooOld(it->path())) {
            doomed.push_back(it->path());
        }
    }
    for (const fs::path& path : doomed) {
        RemoveTree(Utf8Path(path));
    }
}

}  // namespace qeva
