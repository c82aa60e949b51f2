#pragma once

#include <cstdint>
#include <functional>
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
    const std::string& ArchivePath() const { return ArchivePath_; }
    const std::string& OutputDir() const { return OutputDir_; }

    // Asked between blocks while a member is read; when it returns true the
    // read stops with EAborted.
    void SetAbortCheck(std::function<bool()> AbortCheck) { AbortCheck_ = std::move(AbortCheck); }

    // The central directory in stored order. Raises EZipError when the
    // archive cannot be opened or read.
    const std::vector<TZipEntry>& Entries();

    // Writes each listed member that the archive holds to the output
    // directory followed by its name, creating missing subdirectories and
    // replacing existing files; names the archive lacks are skipped. All
    // names are checked before anything is written: one that would land
    // outside the output directory raises EZipError, as does any failure to
    // read or write. Each member is written under a temporary name and moved
    // into place only once it was read whole (its CRC-32 checked) and held
    // exactly the size its header states; a directory on the way that leads
    // out of the output directory through a link raises EInOutError.
    void Extract(const std::vector<std::string>& Names);

    using TSink = std::function<void(const char* Data, std::size_t Size)>;
    // Hands the bytes of the member Name to Sink block by block; false when
    // the archive has no such member. A member whose header states another
    // size than DeclaredSize raises EZipError before Sink sees anything (a
    // negative DeclaredSize accepts any); a member that inflates past its
    // stated size, or falls short of it, raises EZipError as soon as that
    // shows.
    bool ReadMember(const std::string& Name, std::int64_t DeclaredSize, const TSink& Sink);

  private:
    struct Archive;
    Archive& Open();
    void ReadIndex(std::uint64_t Index, const std::string& Name, const TSink& Sink);

    std::string ArchivePath_;
    std::string OutputDir_;
    std::function<bool()> AbortCheck_;
    std::unique_ptr<Archive> Archive_;
    std::unique_ptr<char[]> Buffer_;
};

}  // namespace qeva
