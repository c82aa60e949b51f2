#include "files/SafeWrite.h"

#include <utility>

#include "util/Locations.h"
#include "util/Paths.h"
#include "util/SecureRandom.h"

namespace qeva {

namespace {

constexpr const char* kStagedInfix = ".qeva-";
constexpr const char* kStagedSuffix = ".part";
// 255, the usual limit of one name, less the 27 bytes the tail adds.
constexpr std::size_t kLongestStemmedName = 228;

bool IsInside(const std::string& Root, const std::string& Path) {
    if (Path.compare(0, Root.size(), Root) != 0) {
        return false;
    }
    return Path.size() == Root.size() || (!Root.empty() && IsPathSeparator(Root.back())) ||
           IsPathSeparator(Path[Root.size()]);
}

std::string ParentOf(const std::string& Path) {
    std::string trimmed = Path;
    while (trimmed.size() > 1 && IsPathSeparator(trimmed.back())) {
        trimmed.pop_back();
    }
    std::size_t cut = trimmed.find_last_of("\\/");
    if (cut == std::string::npos) {
        return {};
    }
    return trimmed.substr(0, cut == 0 ? 1 : cut);
}

[[noreturn]] void RefuseOutside(const std::string& Directory) {
    throw EInOutError("Refused directory \"" + Directory +
                      "\": through a link it leads outside the destination directory.");
}

}  // namespace

StagedFile::StagedFile(std::string FinalPath) : FinalPath_(std::move(FinalPath)) {}

StagedFile::~StagedFile() {
    if (Committed_ || TempPath_.empty()) {
        return;
    }
    try {
        File_.Close();
    } catch (...) {
    }
    DeleteFileByName(TempPath_);
}

void StagedFile::Make() {
    // A random name from the secure source cannot be foreseen by whoever
    // names the listed files, and the exclusive create never takes over a
    // file or link that is already there.
    // A name near the file system's limit of 255 would not take the tail:
    // its temporary file then goes by the tail alone.
    const std::size_t cut = FinalPath_.find_last_of("\\/");
    const std::size_t nameLength =
        cut == std::string::npos ? FinalPath_.size() : FinalPath_.size() - cut - 1;
    const std::string stem = nameLength <= kLongestStemmedName
                                 ? FinalPath_
                                 : FinalPath_.substr(0, cut == std::string::npos ? 0 : cut + 1);
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string candidate = stem + kStagedInfix + Hex16(SecureRandom63()) + kStagedSuffix;
        if (File_.CreateNew(candidate)) {
            TempPath_ = std::move(candidate);
            return;
        }
    }
    throw EInOutError("Cannot create a temporary file beside \"" + FinalPath_ + "\".");
}

void StagedFile::Write(const void* Data, std::size_t Size) {
    if (TempPath_.empty()) {
        Make();
    }
    File_.Write(Data, Size);
}

void StagedFile::Commit(const std::string& Chmod) {
    if (TempPath_.empty()) {
        Make();
    }
    File_.Close();
    ApplyFileMode(TempPath_, Chmod);
    MoveFileReplacing(TempPath_, FinalPath_);
    Committed_ = true;
}

namespace {

// Both separators count, as in every path the program builds.
std::string NativeRoot(const std::string& Root) {
    return Root.empty() ? std::string(".") : ToNativeSeparators(Root);
}

// The deepest part of Directory that exists decides where it, and the
// directories still to be made in it, would be.
void CheckDeepestInside(const std::string& ResolvedRoot, const std::string& Root,
                        const std::string& Directory) {
    std::string existing = Directory.empty() ? Root : Directory;
    std::string resolved = ResolvePath(existing);
    while (resolved.empty()) {
        std::string parent = ParentOf(existing);
        if (parent.empty() || parent == existing) {
            resolved = ResolvePath(".");
            break;
        }
        existing = std::move(parent);
        resolved = ResolvePath(existing);
    }
    if (!IsInside(ResolvedRoot, resolved)) {
        RefuseOutside(Directory);
    }
}

}  // namespace

void CheckDirectoryInside(const std::string& Root, const std::string& Directory) {
    const std::string root = NativeRoot(Root);
    const std::string resolvedRoot = ResolvePath(root);
    // Without the root there is nothing below it, links included.
    if (!resolvedRoot.empty()) {
        CheckDeepestInside(resolvedRoot, root, ToNativeSeparators(Directory));
    }
}

void EnsureDirectoryInside(const std::string& Root, const std::string& Directory) {
    const std::string root = NativeRoot(Root);
    const std::string directory = ToNativeSeparators(Directory);
    EnsureDirectory(root);
    const std::string resolvedRoot = ResolvePath(root);
    if (resolvedRoot.empty()) {
        throw EInOutError("Cannot resolve directory \"" + root + "\".");
    }
    CheckDeepestInside(resolvedRoot, root, directory);
    if (directory.empty()) {
        return;
    }
    EnsureDirectory(directory);
    if (!IsInside(resolvedRoot, ResolvePath(directory))) {
        RefuseOutside(directory);
    }
}

}  // namespace qeva
