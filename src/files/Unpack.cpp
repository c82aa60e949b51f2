#include "files/Unpack.h"

#include <optional>
#include <vector>

#include "files/FileHash.h"
#include "files/FileIo.h"
#include "files/ZipReader.h"
#include "util/Locations.h"
#include "util/Platform.h"
#include "util/UrlType.h"

namespace qeva {

namespace {

bool IsPackagingEntry(const TZipEntry& Entry) {
    return Entry.IsDirectory || EndsWithText(Entry.Name, "/") ||
           StartsWithText("META-INF/", Entry.Name) ||
           StartsWithText("com/qeva/utils/jarpack", Entry.Name);
}

// Missing, another size, or another CRC-32, tested in that order; one open
// serves all three, and for small files one read tells both size and CRC.
bool IsChanged(const TZipEntry& Entry, const std::string& Target, FileHasher& Hasher) {
    InputFile file;
    if (!file.Open(Target)) {
        // A file that is there but cannot be read is an error, not a change.
        if (platform::FileExists(Target)) {
            throw EInOutError("Cannot open file \"" + Target + "\".");
        }
        return true;
    }
    if (Entry.Size >= 0 && Entry.Size < static_cast<std::int64_t>(kFileBlockSize)) {
        std::optional<std::uint32_t> crc;
        try {
            crc = Hasher.SmallFileCrc32(file, static_cast<std::size_t>(Entry.Size));
        } catch (const EInOutError&) {
            if (platform::DirectoryExists(Target)) {
                return true;  // a directory is no file
            }
            throw;
        }
        return !crc || *crc != Entry.Crc32;
    }
    std::int64_t size = file.Size();
    if (size < 0) {
        return true;  // a directory is no file
    }
    if (size != Entry.Size) {
        return true;
    }
    return Hasher.Crc32(file) != Entry.Crc32;
}

}  // namespace

bool UnpackChangedEntries(const std::string& ArchivePath, const std::string& OutputDir) {
    ZipReader reader(ArchivePath, OutputDir);
    std::string base = OutputDir;
    if (!base.empty() && base.back() != '\\' && base.back() != '/') {
        base += '\\';
    }
    FileHasher hasher;
    std::vector<std::string> changed;
    for (const TZipEntry& entry : reader.Entries()) {
        if (IsPackagingEntry(entry)) {
            continue;
        }
        // Refused before its target is even looked at.
        if (!IsSafeMemberName(entry.Name)) {
            throw EZipError("Member name reaches outside the output directory: \"" + entry.Name +
                            "\"");
        }
        if (IsChanged(entry, ToNativeSeparators(base + entry.Name), hasher)) {
            changed.push_back(entry.Name);
        }
    }
    if (!changed.empty()) {
        reader.Extract(changed);
    }
    return !changed.empty();
}

std::uint32_t FileCrc32(const std::string& Path) {
    InputFile file;
    if (!file.Open(Path)) {
        throw EInOutError("Cannot open file \"" + Path + "\".");
    }
    return FileHasher().Crc32(file);
}

}  // namespace qeva
