#include "files/Unpack.h"

#include <optional>
#include <vector>

#include "files/FileHash.h"
#include "files/SafeWrite.h"
#include "files/ZipReader.h"
#include "util/FileIo.h"
#include "util/Locations.h"
#include "util/Paths.h"
#include "util/Platform.h"
#include "util/Text.h"

namespace qeva {

namespace {

bool IsPackagingEntry(const TZipEntry& Entry) {
    return Entry.IsDirectory || EndsWithText(Entry.Name, "/") ||
           StartsWithText(Entry.Name, "META-INF/") ||
           StartsWithText(Entry.Name, "com/qeva/utils/jarpack");
}

// Missing, another size, or another CRC-32, tested in that order; one open
// serves all three, and for small files one read tells both size and CRC.
bool IsChanged(const TZipEntry& Entry, const std::string& Target, FileHasher& Hasher) {
    InputFile file;
    switch (file.OpenPlain(Target)) {
        case PlainOpen::NoFile:
            // Missing, a directory, or a link, which is never read through:
            // the extraction puts a file there.
            return true;
        case PlainOpen::Unreadable:
            // A file that is there but cannot be read is an error, not a
            // change.
            throw EInOutError("Cannot open file \"" + Target + "\".");
        case PlainOpen::Opened:
            break;
    }
    if (Entry.Size >= 0 && Entry.Size < static_cast<std::int64_t>(kFileBlockSize)) {
        std::optional<std::uint32_t> crc =
            Hasher.SmallFileCrc32(file, static_cast<std::size_t>(Entry.Size));
        return !crc || *crc != Entry.Crc32;
    }
    if (file.Size() != Entry.Size) {
        return true;
    }
    return Hasher.Crc32(file) != Entry.Crc32;
}

}  // namespace

bool UnpackChangedEntries(const std::string& ArchivePath, const std::string& OutputDir,
                          const std::function<bool()>& AbortCheck) {
    ZipReader reader(ArchivePath, OutputDir);
    reader.SetAbortCheck(AbortCheck);
    FileHasher hasher;
    hasher.SetAbortCheck(AbortCheck);
    std::vector<std::string> changed;
    std::string checkedDirectory;
    for (const TZipEntry& entry : reader.Entries()) {
        if (AbortCheck && AbortCheck()) {
            throw EAborted("Unpacking stopped.");
        }
        if (IsPackagingEntry(entry)) {
            continue;
        }
        // Refused before its target is even looked at.
        if (!IsSafeMemberName(entry.Name)) {
            throw EZipError("Member name reaches outside the output directory: \"" + entry.Name +
                            "\"");
        }
        if (NamesDevice(entry.Name)) {
            throw EZipError("Member name names a device: \"" + entry.Name + "\"");
        }
        const std::string target =
            ToNativeSeparators(JoinPath(OutputDir, WithoutLeadingSeparators(entry.Name)));
        // Nothing is read through a directory link that leads elsewhere;
        // entries of one directory come together, so one check serves them.
        std::string directory = target.substr(0, target.size() - FileNamePart(target).size());
        if (directory != checkedDirectory) {
            CheckDirectoryInside(OutputDir, directory);
            checkedDirectory = std::move(directory);
        }
        if (IsChanged(entry, target, hasher)) {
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
