#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/Errors.h"

namespace qeva {

// An archive that cannot be opened or read, a damaged member, a member that
// cannot be written, or a member name that would land outside the output
// directory.
class EZipError : public QevaError {
  public:
    using QevaError::QevaError;
    const char* ClassName() const override { return "EZipError"; }
};

// One entry of an archive's central directory.
struct TZipEntry {
    std::string Name;  // as stored, "/" separators
    bool IsDirectory = false;
    std::int64_t Size = 0;  // uncompressed
    std::uint32_t Crc32 = 0;
};

// Reads a ZIP archive: lists its central directory and extracts named members
// into an output directory. The archive is opened on first use and stays open,
// so one reader serves many extractions. Not shared between threads.
class ZipReader {
  public:
    ZipReader();
    ZipReader(std::string ArchivePath, std::string OutputDir);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // A different archive closes the one that is open.
    void SetArchivePath(std::string ArchivePath);
    void SetOutputDir(std::string OutputDir);
    const std::string& ArchivePath() const { return archivePath_; }
    const std::string& OutputDir() const { return outputDir_; }

    // The central directory in stored order. Raises EZipError when the
    // archive cannot be opened or read.
    const std::vector<TZipEntry>& Entries();

    // Writes each listed member that the archive holds to the output
    // directory followed by its name, creating missing subdirectories and
    // replacing existing files; names the archive lacks are skipped. All
    // names are checked before anything is written: one that would land
    // outside the output directory raises EZipError, as does any failure to
    // read or write.
    void Extract(const std::vector<std::string>& Names);

  private:
    struct Archive;
    Archive& Open();

    std::string archivePath_;
    std::string outputDir_;
    std::unique_ptr<Archive> archive_;
};

// Whether a relative name stays inside any directory it is joined to: not
// empty, no leading separator, no drive letter or other colon, no ".."
// component (nor one Windows would read as ".."), with "/" and "\" both
// taken as separators.
bool IsSafeMemberName(std::string_view Name);

}  // namespace qeva
