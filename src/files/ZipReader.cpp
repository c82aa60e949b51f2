/*
 * Reads a ZIP archive through libzip. The first call that needs the archive opens it and lists its
 * entries; later calls reuse both until another path is set. Extract and ReadMember find a member
 * by name and hand its index to ReadIndex, which passes the content to a sink block by block and
 * holds it to the size the archive states. The handle and the block buffer are shared by these
 * calls without a lock, so calls on one object must not overlap, and a sink must not read from the
 * same object.
 */
#include "files/ZipReader.h"

#include <zip.h>

#include <algorithm>
#include <utility>

#include "util/FileIo.h"
#include "util/Locations.h"
#include "util/Paths.h"

namespace qeva {

namespace {

// Serves a failed zip_open, which leaves no handle to ask for the error. The text is copied out
// before zip_error_fini releases what the error object holds.
std::string ZipErrorText(int Code) {
    zip_error_t error;
    zip_error_init_with_code(&error, Code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// The directory attribute of the MS-DOS attribute byte, which most archivers
// fill in whatever system they ran on, or a Unix mode marking a directory.
bool HasDirectoryAttribute(zip_t* Archive, zip_uint64_t Index) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(Archive, Index, 0, &system, &attributes) != 0) {
        // Attributes that cannot be read count as no directory; the name's trailing slash can
        // still mark one.
        return false;
    }
    if (system == ZIP_OPSYS_UNIX) {
        // The high 16 bits hold the Unix mode: 0x41ED0000 gives 040755, whose type bits are
        // 040000, a directory, while a plain file's 0100644 gives 0100000.
        return ((attributes >> 16) & 0170000u) == 0040000u;
    }
    return (attributes & 0x10u) != 0;
}

}  // namespace

// Owns the libzip handle. zip_discard closes it without writing anything back, also when Open
// throws halfway through the listing.
struct ZipReader::Archive {
    zip_t* handle = nullptr;
    std::vector<TZipEntry> entries;
    ~Archive() {
        if (handle != nullptr) {
            zip_discard(handle);
        }
    }
};

ZipReader::ZipReader() = default;

ZipReader::ZipReader(std::string ArchivePath, std::string OutputDir)
    : ArchivePath_(std::move(ArchivePath)), OutputDir_(std::move(OutputDir)) {}

ZipReader::~ZipReader() = default;

// Setting the same path keeps the open archive. Another path closes it, which ends any reference
// Entries returned.
void ZipReader::SetArchivePath(std::string ArchivePath) {
    if (ArchivePath != ArchivePath_) {
        Archive_.reset();
        ArchivePath_ = std::move(ArchivePath);
    }
}

void ZipReader::SetOutputDir(std::string OutputDir) {
    OutputDir_ = std::move(OutputDir);
}

ZipReader::Archive& ZipReader::Open() {
    if (Archive_) {
        return *Archive_;
    }
    // Kept local until the listing is complete: a throw leaves Archive_ empty, and the next call
    // starts afresh.
    auto archive = std::make_unique<Archive>();
    int code = 0;
    archive->handle = zip_open(ArchivePath_.c_str(), ZIP_RDONLY, &code);
    if (archive->handle == nullptr) {
        throw EZipError("Cannot open archive \"" + ArchivePath_ + "\": " + ZipErrorText(code));
    }
    zip_int64_t count = zip_get_num_entries(archive->handle, 0);
    archive->entries.reserve(static_cast<std::size_t>(count < 0 ? 0 : count));
    for (zip_int64_t i = 0; i < count; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t info;
        if (zip_stat_index(archive->handle, index, 0, &info) != 0 || info.name == nullptr) {
            throw EZipError("Cannot read archive \"" + ArchivePath_ +
                            "\": " + zip_strerror(archive->handle));
        }
        TZipEntry entry;
        entry.Name = info.name;
        entry.IsDirectory = (!entry.Name.empty() && entry.Name.back() == '/') ||
                            HasDirectoryAttribute(archive->handle, index);
        entry.Size = static_cast<std::int64_t>(info.size);
        entry.Crc32 = info.crc;
        // No entry is skipped, so the position in this list equals libzip's index; Extract,
        // ReadMember and ReadIndex rely on that.
        archive->entries.push_back(std::move(entry));
    }
    Archive_ = std::move(archive);
    return *Archive_;
}

const std::vector<TZipEntry>& ZipReader::Entries() {
    return Open().entries;
}

// Every name is checked before the first write, so one bad name at the end of the list extracts
// nothing. Names the archive lacks are passed over silently. Members finished before a later
// failure stay.
void ZipReader::Extract(const std::vector<std::string>& Names) {
    for (const std::string& name : Names) {
        if (!IsSafeMemberName(name)) {
            throw EZipError("Member name reaches outside the output directory: \"" + name + "\"");
        }
        if (NamesDevice(name)) {
            throw EZipError("Member name names a device: \"" + name + "\"");
        }
    }
    Archive& archive = Open();
    std::string madeDirectory;
    for (const std::string& name : Names) {
        zip_int64_t found = zip_name_locate(archive.handle, name.c_str(), 0);
        if (found < 0) {
            continue;
        }
        auto index = static_cast<zip_uint64_t>(found);
        std::string target =
            ToNativeSeparators(JoinPath(OutputDir_, WithoutLeadingSeparators(name)));
        if (archive.entries[index].IsDirectory) {
            EnsureDirectoryInside(OutputDir_, target);
            continue;
        }
        std::string directory = DirectoryPart(target);
        // Neighbours in one directory share one check: lib/a, lib/b, doc/c, lib/d make three
        // calls, not four. The empty test keeps the initial value from passing for a directory
        // already made.
        if (directory != madeDirectory || madeDirectory.empty()) {
            EnsureDirectoryInside(OutputDir_, directory);
            madeDirectory = std::move(directory);
        }
        StagedFile file(target);
        ReadIndex(index, name,
                  [&file](const char* Data, std::size_t Size) { file.Write(Data, Size); });
        // Reached only when ReadIndex delivered exactly the stated number of bytes; otherwise its
        // exception skips the commit.
        file.Commit();
    }
}

// Returns false, with the sink untouched, when there is no such member. A negative DeclaredSize
// skips the comparison; a mismatch is raised before the sink gets a byte.
bool ZipReader::ReadMember(const std::string& Name, std::int64_t DeclaredSize, const TSink& Sink) {
    Archive& archive = Open();
    zip_int64_t found = zip_name_locate(archive.handle, Name.c_str(), 0);
    if (found < 0) {
        return false;
    }
    auto index = static_cast<zip_uint64_t>(found);
    const TZipEntry& entry = archive.entries[index];
    if (DeclaredSize >= 0 && entry.Size != DeclaredSize) {
        throw EZipError("Member \"" + Name + "\" in \"" + ArchivePath_ + "\" holds " +
                        std::to_string(entry.Size) + " bytes where " +
                        std::to_string(DeclaredSize) + " are listed.");
    }
    ReadIndex(index, Name, Sink);
    return true;
}

// The sink may already have received blocks when this throws, so the caller must treat them as
// incomplete. The data pointer it gets is valid only during that call.
void ZipReader::ReadIndex(std::uint64_t Index, const std::string& Name, const TSink& Sink) {
    Archive& archive = Open();
    const std::int64_t stated = archive.entries[Index].Size;
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> member(
        zip_fopen_index(archive.handle, Index, 0), zip_fclose);
    if (!member) {
        throw EZipError("Cannot read \"" + Name + "\" in \"" + ArchivePath_ +
                        "\": " + zip_strerror(archive.handle));
    }
    if (!Buffer_) {
        Buffer_ = std::make_unique_for_overwrite<char[]>(kFileBlockSize);
    }
    std::int64_t total = 0;
    for (;;) {
        if (AbortCheck_ && AbortCheck_()) {
            throw EAborted("Extraction of \"" + Name + "\" stopped.");
        }
        // One byte more than is left shows a member that inflates past its
        // stated size without writing any of the excess.
        const auto want = static_cast<zip_uint64_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(kFileBlockSize), stated - total + 1));
        // With 10 bytes stated, the first request is for 11. A member of 10 then leaves a request
        // for 1, which returns 0 and ends the loop; an 11th byte makes the total exceed 10 and
        // raises before that block reaches the sink.
        zip_int64_t n = zip_fread(member.get(), Buffer_.get(), want);
        if (n < 0) {
            throw EZipError("Cannot read \"" + Name + "\" in \"" + ArchivePath_ +
                            "\": " + zip_file_strerror(member.get()));
        }
        if (n == 0) {
            break;
        }
        total += n;
        if (total > stated) {
            throw EZipError("Member \"" + Name + "\" in \"" + ArchivePath_ +
                            "\" inflates past its stated size of " + std::to_string(stated) +
                            " bytes.");
        }
        Sink(Buffer_.get(), static_cast<std::size_t>(n));
    }
    // Too many bytes were raised in the loop, so only a member that ended early gets here unequal.
    if (total != stated) {
        throw EZipError("Member \"" + Name + "\" in \"" + ArchivePath_ + "\" holds " +
                        std::to_string(total) + " bytes where its header states " +
                        std::to_string(stated) + ".");
    }
}

}  // namespace qeva
