#pragma once

#include <string>

namespace qeva::test {

// A file held open the way a lock file is, with a handle (Linux: descriptor)
// that a started process would inherit if the start let it: inheritable on
// Windows, opened without close-on-exec and flock-ed on Linux.
class HeldFile {
  public:
    explicit HeldFile(const std::string& Path);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // The handle's number as decimal text.
    std::string HandleText() const;
    void Close();

  private:
    unsigned long long Handle_;
    bool Open_ = false;
};

// Whether the file can now be opened exclusively (Windows: share mode 0;
// Linux: an exclusive flock), which fails while any process holds it.
bool CanHoldExclusively(const std::string& Path);

}  // namespace qeva::test
