#include "files/Unpack.h"

#include <zlib.h>

#include <memory>
#include <vector>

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

bool IsChanged(const TZipEntry& Entry, const std::string& Target) {
    if (!platform::FileExists(Target)) {
        return true;
    }
    if (FileSizeByName(Target) != Entry.Size) {
        return true;
    }
    return FileCrc32(Target) != Entry.Crc32;
}

}  // namespace

bool UnpackChangedEntries(const std::string& ArchivePath, const std::string& OutputDir) {
    ZipReader reader(ArchivePath, OutputDir);
    std::string base = OutputDir;
    if (!base.empty() && base.back() != '\\' && base.back() != '/') {
        base += '\\';
    }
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
        if (IsChanged(entry, ToNativeSeparators(base + entry.Name))) {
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
    auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kFileBlockSize);
    uLong crc = crc32(0L, Z_NULL, 0);
    while (std::size_t n = file.Read(buffer.get(), kFileBlockSize)) {
        crc = crc32(crc, buffer.get(), static_cast<uInt>(n));
    }
    return static_cast<std::uint32_t>(crc);
}

}  // namespace qeva
