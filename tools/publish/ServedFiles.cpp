#include "ServedFiles.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "LaunchServer.h"
#include "util/Text.h"

namespace qeva::publish {

namespace {

// FIFOs and devices are never served, and opening one must not wait for a
// writer.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Without openat2 (an older kernel, or a sandbox that filters it): one
// component at a time, refusing every link. The path's text has no ".."
// left, so this cannot leave the directory either.
UniqueFd OpenWithoutLinks(int Directory, const std::string& Relative) {
    UniqueFd current(::fcntl(Directory, F_DUPFD_CLOEXEC, 0));
    std::size_t at = 0;
    for (;;) {
        const std::size_t slash = Relative.find('/', at);
        const std::string part = Relative.substr(at, slash - at);
        if (slash == std::string::npos) {
            return UniqueFd(::openat(current.Get(), part.c_str(), kOpenFlags | O_NOFOLLOW));
        }
        UniqueFd next(
            ::openat(current.Get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.Valid()) {
            return next;
        }
        current = std::move(next);
        at = slash + 1;
    }
}

}  // namespace

std::optional<std::string> DecodeRequestPath(std::string_view Target) {
    Target = Target.substr(0, Target.find_first_of("?#"));
    std::string path;
    path.reserve(Target.size());
    for (std::size_t i = 0; i < Target.size(); ++i) {
        if (Target[i] != '%') {
            path += Target[i];
            continue;
        }
        const int high = i + 2 < Target.size() ? HexDigitValue(Target[i + 1]) : -1;
        const int low = i + 2 < Target.size() ? HexDigitValue(Target[i + 2]) : -1;
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return path;
}

bool IsServablePath(std::string_view Path) {
    if (Path.size() < 2 || Path.front() != '/') {
        return false;
    }
    std::size_t at = 1;
    while (at <= Path.size()) {
        std::size_t end = Path.find('/', at);
        if (end == std::string_view::npos) {
            end = Path.size();
        }
        const std::string_view part = Path.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        for (const char c : part) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\' || c == ':') {
                return false;
            }
        }
        at = end + 1;
    }
    return true;
}

TServedDirectory::TServedDirectory(std::string Path, TKeyFiles Keys)
    : Path_(std::move(Path)), Keys_(std::move(Keys)) {
    if (!OpenDirectory().Valid()) {
        throw std::runtime_error("Unable to open the directory " + Path_ + ": " +
                                 std::strerror(errno));
    }
}

UniqueFd TServedDirectory::OpenDirectory() const {
    return UniqueFd(::open(Path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd TServedDirectory::Open(std::string_view Path, std::uint64_t& Size,
                                std::string* KeyFound) const {
    if (!IsServablePath(Path)) {
        return UniqueFd();
    }
    const UniqueFd directory = OpenDirectory();
    if (!directory.Valid()) {
        return UniqueFd();
    }
    const std::string relative(Path.substr(1));
    open_how how{};
    how.flags = kOpenFlags;
    // Beneath: no "..", no absolute link, no link that ends outside; and
    // none of /proc's links to other files.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    UniqueFd file(static_cast<int>(
        ::syscall(SYS_openat2, directory.Get(), relative.c_str(), &how, sizeof how)));
    if (!file.Valid() && (errno == ENOSYS || errno == EPERM)) {
        file = OpenWithoutLinks(directory.Get(), relative);
    }
    struct stat info {};
    if (!file.Valid() || ::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return UniqueFd();
    }
    // A key linked into the directory after the start is refused as it is
    // opened, whatever its name.
    if (const std::string* key = Keys_.Match(info)) {
        if (KeyFound != nullptr) {
            *KeyFound = *key;
        }
        return UniqueFd();
    }
    Size = static_cast<std::uint64_t>(info.st_size);
    return file;
}

}  // namespace qeva::publish
