#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

namespace qeva::publish {

// The private key files a launch server must never hand out (its signing
// keys and its TLS key), known by path and by identity (device and inode),
// so that a hard link or a bind mount under another name is known too.
class TKeyFiles {
  public:
    TKeyFiles() = default;
    // Raises std::runtime_error when a file cannot be looked at.
    explicit TKeyFiles(const std::vector<std::string>& Paths);

    // Raises std::runtime_error, naming the file, when a key lies inside
    // Directory by its path (links resolved) or when a file below Directory
    // (links not followed) is one of the keys under another name.
    void RefuseInside(const std::string& Directory) const;

    // The key an opened file is, by its fstat; nullptr when none.
    const std::string* Match(const struct stat& File) const;

  private:
    struct TKey {
        std::string Path;
        dev_t Device = 0;
        ino_t Inode = 0;
    };
    std::vector<TKey> Keys_;
};

// Raises std::runtime_error when one of the key files lies inside Directory
// by path or by identity (TKeyFiles::RefuseInside): the server would hand it
// to anyone who asks.
void RefuseKeysInsideDirectory(const std::vector<std::string>& KeyPaths,
                               const std::string& Directory);

}  // namespace qeva::publish
