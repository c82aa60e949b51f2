#pragma once

#include <cstdint>
#include <string>

namespace qeva::test {

// A file held open as a Windows program usually holds its files: others may
// read it, but none may delete or rename it while the handle is open (no
// FILE_SHARE_DELETE). Elsewhere an open file never stops a rename, and
// Holds() is false.
class FileInUse {
  public:
    explicit FileInUse(const std::string& Path);
    ~FileInUse();
    FileInUse(const FileInUse&) = delete;
    FileInUse& operator=(const FileInUse&) = delete;

    bool Holds() const { return Handle_ != -1; }
    void Release();

  private:
    std::intptr_t Handle_ = -1;
};

}  // namespace qeva::test
