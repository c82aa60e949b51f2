/*
 * Builds a zip package under a temporary name and renames it to the requested one when it is
 * complete. An owner class holds the open libzip archive: sources are queued with Add, and their
 * data is read and written only in Close. Leaving the scope without a successful Close throws the
 * archive away.
 */
#include "PackageWriter.h"

#include <zip.h>

#include <cstdio>
#include <stdexcept>

#include "files/Package.h"

namespace qeva::publish {

namespace {

// An open archive that is discarded, and its temporary file removed, unless
// it was closed.
class TArchiveWriter {
  public:
    explicit TArchiveWriter(std::string Path) : Path_(std::move(Path)) {
        int code = 0;
        // ZIP_EXCL makes this fail when the temporary file already exists. The destructor does not
        // run for a constructor that throws, so that file is left alone.
        Archive_ = zip_open(Path_.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
        if (Archive_ == nullptr) {
            zip_error_t error;
            zip_error_init_with_code(&error, code);
            const std::string text = zip_error_strerror(&error);
            zip_error_fini(&error);
            throw std::runtime_error("cannot create " + Path_ + ": " + text);
        }
    }
    ~TArchiveWriter() {
        if (Archive_ != nullptr) {
            zip_discard(Archive_);
            std::remove(Path_.c_str());
        }
    }
    TArchiveWriter(const TArchiveWriter&) = delete;
    TArchiveWriter& operator=(const TArchiveWriter&) = delete;

    void Add(const std::string& Name, zip_source_t* Source, bool Store) {
        if (Source == nullptr) {
            Fail("cannot read the data of " + Name);
        }
        const zip_int64_t index = zip_file_add(Archive_, Name.c_str(), Source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // The archive takes over the source only when zip_file_add succeeds; after a failure
            // it is still ours to free.
            zip_source_free(Source);
            Fail("cannot add " + Name);
        }
        if (zip_set_file_compression(Archive_, static_cast<zip_uint64_t>(index),
                                     Store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0) {
            Fail("cannot set the compression of " + Name);
        }
    }

    zip_t* Get() const { return Archive_; }

    // Writes the archive; the data of every source is read now.
    void Close() {
        // A failed zip_close leaves the archive open, so Archive_ stays set: Fail can read its
        // error text and the destructor then discards it.
        if (zip_close(Archive_) != 0) {
            Fail("cannot write " + Path_);
        }
        // Null tells the destructor that the file is finished and must stay.
        Archive_ = nullptr;
    }

  private:
    [[noreturn]] void Fail(const std::string& What) const {
        throw std::runtime_error(What + ": " + zip_strerror(Archive_));
    }

    std::string Path_;
    zip_t* Archive_ = nullptr;
};

}  // namespace

void WritePackage(const std::string& Output, const std::string& Descriptor,
                  const std::vector<TPackageMember>& Members) {
    // A name beside Output keeps both in one directory, so the rename does not have to cross file
    // systems.
    const std::string temporary = Output + ".qeva-publish.tmp";
    {
        TArchiveWriter archive(temporary);
        // The buffer is read at Close, while Descriptor still lives.
        archive.Add(TPackage::kDescriptorMember,
                    zip_source_buffer(archive.Get(), Descriptor.data(), Descriptor.size(), 0),
                    false);
        for (const TPackageMember& member : Members) {
            // Start 0 and length -1 take the whole file.
            archive.Add(member.Name, zip_source_file(archive.Get(), member.Path.c_str(), 0, -1),
                        member.Store);
        }
        archive.Close();
    }
    if (std::rename(temporary.c_str(), Output.c_str()) != 0) {
        std::remove(temporary.c_str());
        throw std::runtime_error("cannot rename " + temporary + " to " + Output);
    }
}

}  // namespace qeva::publish
