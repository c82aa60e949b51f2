#include "files/Unpack.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "files/FileHash.h"
#include "files/ZipReader.h"
#include "util/FileIo.h"
#include "util/Locations.h"
#include "util/OwnFiles.h"
#include "util/Paths.h"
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

// One payload entry and what the look at its file found.
struct TEntryCheck {
    const TZipEntry* Entry;
    std::string Target;
    bool Changed = false;
    std::exception_ptr Error;
};

// The entry's file below OutputDir, once its name is safe and its directory
// leads nowhere else; entries of one directory come together, so one check
// (remembered in CheckedDirectory) serves them.
std::string CheckedTarget(const TZipEntry& Entry, const std::string& OutputDir,
                          std::string& CheckedDirectory) {
    if (!IsSafeMemberName(Entry.Name)) {
        throw EZipError("Member name reaches outside the output directory: \"" + Entry.Name + "\"");
    }
    if (NamesDevice(Entry.Name)) {
        throw EZipError("Member name names a device: \"" + Entry.Name + "\"");
    }
    if (IsInUpdateDir(Entry.Name)) {
        throw EZipError("Member name is one of the launcher's own files: \"" + Entry.Name + "\"");
    }
    std::string target =
        ToNativeSeparators(JoinPath(OutputDir, WithoutLeadingSeparators(Entry.Name)));
    std::string directory = target.substr(0, target.size() - FileNamePart(target).size());
    if (directory != CheckedDirectory) {
        CheckDirectoryInside(OutputDir, directory);
        CheckedDirectory = std::move(directory);
    }
    return target;
}

// Looks at the entries' files on every core: a runtime holds thousands of
// small files, and one thread alone would finish long after the downloaders
// that check the application's own files. Entries are taken in order, so
// after a failure every earlier entry has been looked at and the first
// error in order is the one a single pass would have met.
void CheckFiles(std::vector<TEntryCheck>& Checks, const std::function<bool()>& AbortCheck) {
    // A few hundred entries are not worth a thread; past the cores, threads
    // only wait for one another.
    const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
    const std::size_t threadCount =
        std::max<std::size_t>(1, std::min({cores, Checks.size() / 256, std::size_t{4}}));
    std::deque<FileHasher> hashers(threadCount);
    for (FileHasher& hasher : hashers) {
        hasher.SetAbortCheck(AbortCheck);
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto work = [&](FileHasher& Hasher) noexcept {
        for (std::size_t i; !failed.load() && (i = next.fetch_add(1)) < Checks.size();) {
            TEntryCheck& check = Checks[i];
            try {
                check.Changed = IsChanged(*check.Entry, check.Target, Hasher);
            } catch (...) {
                check.Error = std::current_exception();
                failed.store(true);
            }
        }
    };
    std::vector<std::jthread> threads;
    for (std::size_t t = 1; t < threadCount; ++t) {
        threads.emplace_back(work, std::ref(hashers[t]));
    }
    work(hashers[0]);
}

}  // namespace

bool UnpackChangedEntries(const std::string& ArchivePath, const std::string& OutputDir,
                          const std::function<bool()>& AbortCheck) {
    return !UnpackChangedEntriesInto(ArchivePath, OutputDir, OutputDir, AbortCheck)
                .Extracted.empty();
}

TUnpackResult UnpackChangedEntriesInto(const std::string& ArchivePath,
                                       const std::string& InstalledDir,
                                       const std::string& StagingDir,
                                       const std::function<bool()>& AbortCheck) {
    const std::string& OutputDir = InstalledDir;
    ZipReader reader(ArchivePath, StagingDir);
    reader.SetAbortCheck(AbortCheck);
    // The caller's check need not be safe to call from several threads.
    std::mutex abortMutex;
    const std::function<bool()> abortCheck = [&] {
        std::lock_guard lock(abortMutex);
        return AbortCheck && AbortCheck();
    };

    // In archive order, names and directories first: nothing is read below
    // a refused name or through a directory link that leads elsewhere.
    std::vector<TEntryCheck> checks;
    std::exception_ptr refusal;
    std::string checkedDirectory;
    for (const TZipEntry& entry : reader.Entries()) {
        if (abortCheck()) {
            throw EAborted("Unpacking stopped.");
        }
        if (IsPackagingEntry(entry)) {
            continue;
        }
        try {
            checks.push_back(
                {&entry, CheckedTarget(entry, OutputDir, checkedDirectory), false, {}});
        } catch (...) {
            // The entries before it are still looked at: one of them may
            // fail first, as it would have in a single pass.
            refusal = std::current_exception();
            break;
        }
    }

    CheckFiles(checks, abortCheck);

    TUnpackResult result;
    std::vector<std::string>& changed = result.Extracted;
    for (const TEntryCheck& check : checks) {
        if (check.Error) {
            std::rethrow_exception(check.Error);
        }
        if (check.Changed) {
            changed.push_back(check.Entry->Name);
        }
        result.Payload.push_back(check.Entry->Name);
    }
    if (refusal) {
        std::rethrow_exception(refusal);
    }
    if (!changed.empty()) {
        if (StagingDir != InstalledDir) {
            EnsureDirectoryInside(InstalledDir, StagingDir);
        }
        reader.Extract(changed);
    }
    return result;
}

std::uint32_t FileCrc32(const std::string& Path) {
    InputFile file;
    if (!file.Open(Path)) {
        throw EInOutError("Cannot open file \"" + Path + "\".");
    }
    return FileHasher().Crc32(file);
}

}  // namespace qeva
