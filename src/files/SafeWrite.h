#pragma once

#include <mutex>
#include <string>
#include <unordered_set>

#include "util/FileIo.h"

// Writes into a destination directory that a server or a package chooses the
// names for: nothing lands outside it, nothing is written through a link, and
// a file appears under its final name only whole and accepted.
namespace qeva {

// A file written under a temporary name beside its final one and moved into
// place by Commit, replacing what is there in one step; the temporary file is
// removed with the object unless it was committed. The temporary file is made
// on the first write (or by Commit), so an object that was never written to
// leaves no trace.
class StagedFile {
  public:
    explicit StagedFile(std::string FinalPath);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Raises EInOutError.
    void Write(const void* Data, std::size_t Size);
    // Closes the file, gives it the mode Chmod names (see ApplyFileMode) and
    // moves it to the final name. Raises EInOutError.
    void Commit(const std::string& Chmod = {});

    const std::string& FinalPath() const { return FinalPath_; }
    // Empty until the file was made.
    const std::string& TempPath() const { return TempPath_; }

  private:
    void Make();

    std::string FinalPath_;
    std::string TempPath_;
    OutputFile File_;
    bool Committed_ = false;
};

// Makes Directory (with its missing parents) and checks that it, and every
// directory on the way, stays inside Root once links are resolved: a link
// planted in Root that leads elsewhere raises EInOutError before anything is
// made through it. Root is made when missing.
void EnsureDirectoryInside(const std::string& Root, const std::string& Directory);

// EnsureDirectoryInside for the directories of many files below one root,
// shared by the workers that write there: the root is resolved once, and each
// directory is made sure of once, not once for each of its files or workers.
class DirectoriesInside {
  public:
    explicit DirectoriesInside(std::string Root);
    DirectoriesInside(const DirectoriesInside&) = delete;
    DirectoriesInside& operator=(const DirectoriesInside&) = delete;

    // As EnsureDirectoryInside(Root, Directory); any thread. A directory
    // that failed its check is checked again the next time it is asked for.
    void Ensure(const std::string& Directory);

  private:
    // Held through a check, so that two workers never make or resolve the
    // same directory side by side.
    std::mutex Mutex_;
    const std::string Root_;
    std::string ResolvedRoot_;  // empty until the first Ensure
    std::unordered_set<std::string> Known_;
};

// The same check without making anything: raises EInOutError when Directory,
// or the part of it that exists, leads out of Root through a link.
void CheckDirectoryInside(const std::string& Root, const std::string& Directory);

}  // namespace qeva
