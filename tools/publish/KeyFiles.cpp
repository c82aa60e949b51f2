/*
 * Detects private keys that a served directory would expose. The constructor records each key's
 * path, device and inode; RefuseInside first compares resolved paths, then walks the directory and
 * looks up each regular file's identity with Match. Identities are taken once, so a key file
 * replaced later needs a new TKeyFiles to be known by its inode.
 */
#include "KeyFiles.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace qeva::publish {

namespace {

namespace fs = std::filesystem;

// Compares whole components, so /srv/app-old is not inside /srv/app, while a directory counts as
// inside itself. Both paths must have been through Resolved, or links and ".." would mislead it.
bool IsInside(const fs::path& Inner, const fs::path& Outer) {
    auto inner = Inner.begin();
    for (const auto& part : Outer) {
        if (part.empty()) {
            continue;  // a trailing separator
        }
        if (inner == Inner.end() || *inner != part) {
            return false;
        }
        ++inner;
    }
    return true;
}

fs::path Resolved(const std::string& Path) {
    std::error_code error;
    fs::path resolved = fs::canonical(fs::u8path(Path), error);
    if (error) {
        // canonical fails for a path that does not exist; this form resolves the part that does
        // and normalises the rest.
        resolved = fs::weakly_canonical(fs::absolute(fs::u8path(Path)));
    }
    return resolved;
}

std::string Outside(const std::string& What, const std::string& Directory) {
    return What + " inside the served directory " + Directory +
           ", where anyone could download it; keep it outside";
}

}  // namespace

TKeyFiles::TKeyFiles(const std::vector<std::string>& Paths) {
    for (const auto& path : Paths) {
        struct stat info {};
        // stat follows links, so a key given as a link is recorded by the identity of the file it
        // leads to.
        if (::stat(path.c_str(), &info) != 0) {
            throw std::runtime_error("Unable to look at the key " + path + ": " +
                                     std::strerror(errno));
        }
        Keys_.push_back({path, info.st_dev, info.st_ino});
    }
}

void TKeyFiles::RefuseInside(const std::string& Directory) const {
    const fs::path directory = Resolved(Directory);
    for (const auto& key : Keys_) {
        if (IsInside(Resolved(key.Path), directory)) {
            throw std::runtime_error(Outside("The key " + key.Path + " lies", Directory));
        }
    }
    // A hard link (or a bind mount) shows a key under a name of its own;
    // only its identity gives it away. Links are not followed: the server
    // follows none out of the directory either, and one inside leads to a
    // file this walk reaches by its own name.
    std::error_code error;
    fs::recursive_directory_iterator entry(directory, fs::directory_options::none, error);
    // An error ends the loop and is raised after it, so a walk that broke off does not pass for a
    // complete one.
    for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        struct stat info {};
        // With AT_SYMLINK_NOFOLLOW a link is seen as itself, and S_ISREG then drops it along with
        // directories and special files.
        if (::fstatat(AT_FDCWD, entry->path().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode)) {
            continue;
        }
        if (const std::string* key = Match(info)) {
            throw std::runtime_error(Outside(
                "The file " + entry->path().string() + " is the key " + *key + " (a hard link)",
                Directory));
        }
    }
    if (error) {
        throw std::runtime_error("Unable to look through the served directory " + Directory +
                                 " for copies of the keys: " + error.message());
    }
}

const std::string* TKeyFiles::Match(const struct stat& File) const {
    for (const auto& key : Keys_) {
        // Inode numbers are unique only within one device, so both must agree.
        if (key.Device == File.st_dev && key.Inode == File.st_ino) {
            // Points into Keys_, so it is valid only while this object lives unchanged.
            return &key.Path;
        }
    }
    return nullptr;
}

void RefuseKeysInsideDirectory(const std::vector<std::string>& KeyPaths,
                               const std::string& Directory) {
    TKeyFiles(KeyPaths).RefuseInside(Directory);
}

}  // namespace qeva::publish
