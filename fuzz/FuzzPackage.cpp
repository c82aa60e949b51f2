// Package members taken out against a descriptor's listed sizes and digests,
// from archives built out of the input (member names, contents, listed sizes)
// and then damaged at input-chosen bytes, or from the input taken as archive
// bytes. Whatever the archive says, nothing may land outside the output
// directory, no member may deliver more than its listed size, no temporary
// file may stay, and no link may appear.
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "files/Unpack.h"
#include "files/ZipReader.h"
#include "util/Errors.h"
#include "util/FileIo.h"
#include "util/Paths.h"
#include "util/Sha1.h"

namespace {

namespace fs = std::filesystem;

void Check(bool Condition) {
    if (!Condition) {
        std::abort();
    }
}

// A scratch directory for the whole run: the archive and the output
// directory, nothing else.
struct Scratch {
    fs::path root;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "qeva-fuzz-package-XXXXXX").string();
        Check(::mkdtemp(pattern.data()) != nullptr);
        root = pattern;
    }
    ~Scratch() {
        std::error_code error;
        fs::remove_all(root, error);
    }
};

class Input {
  public:
    Input(const std::uint8_t* Data, std::size_t Size) : Data_(Data), Size_(Size) {}
    bool Empty() const { return At_ >= Size_; }
    std::uint8_t Byte() { return Empty() ? 0 : Data_[At_++]; }
    std::string Text(std::size_t Length) {
        std::size_t n = std::min(Length, Size_ - std::min(At_, Size_));
        std::string text(reinterpret_cast<const char*>(Data_ + At_), n);
        At_ += n;
        return text;
    }
    std::string Rest() { return Text(Size_); }

  private:
    const std::uint8_t* Data_;
    std::size_t Size_;
    std::size_t At_ = 0;
};

struct Listed {
    std::string name;
    std::int64_t size;
    std::string sha1;
};

void WriteBytes(const fs::path& Path, const std::string& Bytes) {
    std::ofstream file(Path, std::ios::binary | std::ios::trunc);
    file << Bytes;
    Check(static_cast<bool>(file.flush()));
}

// Empty when there is no file: libzip writes none for an archive without
// members.
std::string ReadBytes(const fs::path& Path) {
    std::ifstream file(Path, std::ios::binary);
    std::ostringstream bytes;
    if (file) {
        bytes << file.rdbuf();
    }
    return bytes.str();
}

std::string Sha1Of(std::string_view Text) {
    qeva::Sha1 digest;
    digest.Update(Text.data(), Text.size());
    return digest.FinalHex();
}

// Members from the input, each listed with its true size and digest or, when
// the input says so, with other ones.
std::vector<Listed> BuildArchive(Input& In, const fs::path& Path) {
    std::vector<Listed> listed;
    std::vector<std::string> contents;
    const int count = In.Byte() % 5;
    for (int i = 0; i < count && !In.Empty(); ++i) {
        std::string name = In.Text(In.Byte() % 24);
        const std::uint8_t flags = In.Byte();
        std::string content = In.Text(In.Byte());
        // Repetition makes large members out of short inputs, which deflate
        // into a few bytes.
        if ((flags & 1) != 0) {
            std::string repeated;
            for (int k = 0; k < 1 + (flags >> 4); ++k) {
                repeated += content;
            }
            content = repeated;
        }
        std::int64_t size = static_cast<std::int64_t>(content.size());
        if ((flags & 2) != 0) {
            size = In.Byte();
        }
        listed.push_back({name, size, (flags & 4) != 0 ? Sha1Of(name) : Sha1Of(content)});
        contents.push_back(std::move(content));
    }
    int code = 0;
    zip_t* archive = zip_open(Path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    Check(archive != nullptr);
    for (std::size_t i = 0; i < listed.size(); ++i) {
        zip_source_t* source =
            zip_source_buffer(archive, contents[i].data(), contents[i].size(), 0);
        if (zip_file_add(archive, listed[i].name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(source);
        }
    }
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        WriteBytes(Path, "");
        return listed;
    }
    // Damage: the rest of the input is pairs of an offset and a byte.
    std::string bytes = ReadBytes(Path);
    while (!In.Empty() && !bytes.empty()) {
        std::size_t at = (static_cast<std::size_t>(In.Byte()) << 8) | In.Byte();
        bytes[at % bytes.size()] = static_cast<char>(In.Byte());
    }
    WriteBytes(Path, bytes);
    return listed;
}

// What the downloader does with one listed file of a package.
void TakeListed(qeva::ZipReader& Reader, const Listed& File, const fs::path& Out) {
    if (!qeva::IsSafeMemberName(File.name)) {
        return;
    }
    const fs::path target = Out / std::string(qeva::WithoutLeadingSeparators(File.name));
    qeva::EnsureDirectoryInside(Out.string(), target.parent_path().string());
    qeva::StagedFile staged(target.string());
    qeva::Sha1 digest;
    std::int64_t delivered = 0;
    if (!Reader.ReadMember(File.name, File.size, [&](const char* Data, std::size_t Size) {
            delivered += static_cast<std::int64_t>(Size);
            Check(delivered <= File.size);
            digest.Update(Data, Size);
            staged.Write(Data, Size);
        })) {
        return;
    }
    Check(delivered == File.size);
    if (digest.FinalHex() == File.sha1) {
        staged.Commit("644");
    }
}

void CheckContained(const fs::path& Root, const fs::path& Out) {
    for (const auto& entry : fs::directory_iterator(Root)) {
        const std::string name = entry.path().filename().string();
        Check(name == "archive.zip" || name == "out");
    }
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(Out, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        Check(!it->is_symlink());
        const std::string name = it->path().filename().string();
        Check(name.size() < 5 || name.compare(name.size() - 5, 5, ".part") != 0 ||
              name.find(".qeva-") == std::string::npos);
    }
}

template <typename Step>
void Tolerate(Step&& Do) {
    try {
        Do();
    } catch (const qeva::QevaError&) {
    } catch (const std::runtime_error&) {
        // Directory creation reports a name the file system refuses this way.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    static Scratch scratch;
    const fs::path archivePath = scratch.root / "archive.zip";
    const fs::path out = scratch.root / "out";
    std::error_code error;
    fs::remove_all(out, error);
    fs::create_directories(out);

    Input in(Data, Size);
    std::vector<Listed> listed;
    if ((in.Byte() & 1) != 0) {
        WriteBytes(archivePath, in.Rest());
    } else {
        listed = BuildArchive(in, archivePath);
    }

    qeva::ZipReader reader(archivePath.string(), out.string());
    Tolerate([&] {
        for (const qeva::TZipEntry& entry : reader.Entries()) {
            listed.push_back({entry.Name, entry.Size, {}});
        }
    });
    for (const Listed& file : listed) {
        Tolerate([&] { TakeListed(reader, file, out); });
    }
    std::vector<std::string> names;
    for (const Listed& file : listed) {
        names.push_back(file.name);
    }
    Tolerate([&] { reader.Extract(names); });
    Tolerate([&] { qeva::UnpackChangedEntries(archivePath.string(), out.string()); });
    CheckContained(scratch.root, out);
    return 0;
}
