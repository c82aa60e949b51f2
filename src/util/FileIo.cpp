#include "util/FileIo.h"

#include <chrono>
#include <stdexcept>
#include <thread>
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

[[noreturn]] void RefuseOutside(const std::string& Directory) {
    throw EInOutError("Refused directory \"" + Directory +
                      "\": through a link it leads outside the destination directory.");
}

}  // namespace

void EnsureDirectory(const std::string& Dir) {
    int attempts = 0;
    while (!DirectoryExists(Dir)) {
        if (++attempts > 5) {
            throw std::runtime_error("Unable to create directory: \"" + Dir + "\".");
        }
        try {
            CreateDirectoryTree(Dir);
        } catch (...) {
            // Another process may be making the same tree; give it a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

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
    const std::size_t nameLength = FileNamePart(FinalPath_).size();
    const std::string stem = nameLength <= kLongestStemmedName
                                 ? FinalPath_
                                 : FinalPath_.substr(0, FinalPath_.size() - nameLength);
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

bool OutputFile::Adopt(std::intptr_t Handle, const std::string& Path) {
    if (!FileHandleTraits::IsValid(Handle)) {
        return false;
    }
    Handle_.Reset(Handle);
    Path_ = Path;
    return true;
}

void WriteFileWhole(const std::string& Path, std::string_view Content, TFileAccess Access) {
    const std::string temporary = Path + "." + Hex16(SecureRandom63()) + ".tmp";
    try {
        OutputFile file;
        const bool created = Access == TFileAccess::OwnerOnly ? file.CreateNewForOwner(temporary)
                                                              : file.CreateNew(temporary);
        if (!created) {
            throw EInOutError("Unable to create the file \"" + temporary + "\"");
        }
        file.Write(Content.data(), Content.size());
        file.Flush();
        file.Close();
        MoveFileReplacing(temporary, Path);
    } catch (...) {
        DeleteFileByName(temporary);
        throw;
    }
}

void StagedFile::Commit(const std::string& Chmod) {
    if (TempPath_.empty()) {
        Make();
    }
    File_.StartWriteback();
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
// directories still to be made in it, would be. True when Directory itself
// exists.
bool CheckDeepestInside(const std::string& ResolvedRoot, const std::string& Root,
                        const std::string& Directory) {
    std::string existing = Directory.empty() ? Root : Directory;
    std::string resolved = ResolvePath(existing);
    const bool found = !resolved.empty();
    while (resolved.empty()) {
        std::string parent = ParentDirectory(existing);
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
    return found;
}

// Makes the root and returns its resolved form.
std::string EnsureRoot(const std::string& Root) {
    EnsureDirectory(Root);
    std::string resolvedRoot = ResolvePath(Root);
    if (resolvedRoot.empty()) {
        throw EInOutError("Cannot resolve directory \"" + Root + "\".");
    }
    return resolvedRoot;
}

// Directory below a made and resolved root.
void EnsureBelowRoot(const std::string& ResolvedRoot, const std::string& Root,
                     const std::string& Directory) {
    const bool found = CheckDeepestInside(ResolvedRoot, Root, Directory);
    if (Directory.empty()) {
        return;
    }
    EnsureDirectory(Directory);
    // What was there already has been resolved; only what was made now is.
    if (!found && !IsInside(ResolvedRoot, ResolvePath(Directory))) {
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
    EnsureBelowRoot(EnsureRoot(root), root, ToNativeSeparators(Directory));
}

DirectoriesInside::DirectoriesInside(std::string Root) : Root_(NativeRoot(Root)) {}

void DirectoriesInside::Ensure(const std::string& Directory) {
    std::string directory = ToNativeSeparators(Directory);
    std::lock_guard lock(Mutex_);
    if (Known_.contains(directory)) {
        return;
    }
    if (ResolvedRoot_.empty()) {
        ResolvedRoot_ = EnsureRoot(Root_);
    }
    EnsureBelowRoot(ResolvedRoot_, Root_, directory);
    Known_.insert(std::move(directory));
}

}  // namespace qeva
