#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qeva {

// Extracts into OutputDir every payload entry of the archive whose file there
// is missing, of another size, or of another CRC-32; the archive's own
// packaging ("META-INF/", "com/qeva/utils/jarpack") and directory entries are
// never extracted. True when something was extracted. Errors are raised. A
// link where a file belongs counts as changed and is replaced by the file;
// no entry is written past the size its header states. AbortCheck is asked
// between entries and blocks, by several threads but never by two at once;
// when it returns true the work stops with EAborted.
bool UnpackChangedEntries(const std::string& ArchivePath, const std::string& OutputDir,
                          const std::function<bool()>& AbortCheck = {});

// What UnpackChangedEntriesInto did, by names as the archive stores them.
struct TUnpackResult {
    std::vector<std::string> Extracted;
    // Every payload entry, extracted or already in place: the files the
    // archive provides.
    std::vector<std::string> Payload;
};

// The same, comparing with the files in InstalledDir but extracting into
// StagingDir, where they wait for the switch: the installed files stay as
// they are.
TUnpackResult UnpackChangedEntriesInto(const std::string& ArchivePath,
                                       const std::string& InstalledDir,
                                       const std::string& StagingDir,
                                       const std::function<bool()>& AbortCheck = {});

// The standard CRC-32 (as in ZIP and zlib) of a file's whole contents; raises
// EInOutError when the file cannot be opened or read.
std::uint32_t FileCrc32(const std::string& Path);

}  // namespace qeva
