#pragma once

#include <memory>
#include <string>

namespace qeva {

// The lock file of a destination directory: created (or truncated) for
// reading and writing with no sharing, so no other open of it succeeds while
// it is held (Windows: share mode 0; Linux: an exclusive flock).
class TLockFile {
  public:
    // Raises when the file cannot be opened and locked.
    static std::unique_ptr<TLockFile> Open(const std::string& Path);
    virtual ~TLockFile() = default;

    // Closes the file, then deletes it.
    virtual void Release() = 0;
};

}  // namespace qeva
