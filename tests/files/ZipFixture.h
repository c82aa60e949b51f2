#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/TestSupport.h"

namespace qeva::test {

// One member of an archive written for a test; a name ending in "/" is a
// directory entry.
struct ZipMember {
    std::string name;
    std::string content;
};

// Writes a ZIP archive with exactly these member names, hostile ones included.
inline void WriteZip(const std::string& Path, const std::vector<ZipMember>& Members) {
    int code = 0;
    zip_t* archive = zip_open(Path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr) {
        throw std::runtime_error("cannot create " + Path);
    }
    for (const ZipMember& member : Members) {
        zip_int64_t index;
        if (!member.name.empty() && member.name.back() == '/') {
            index = zip_dir_add(archive, member.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* source =
                zip_source_buffer(archive, member.content.data(), member.content.size(), 0);
            index = zip_file_add(archive, member.name.c_str(), source, ZIP_FL_ENC_UTF_8);
            if (index < 0) {
                zip_source_free(source);
            }
        }
        if (index < 0) {
            zip_discard(archive);
            throw std::runtime_error("cannot add " + member.name);
        }
        // One time for every archive: the same members make the same bytes.
        zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), 1700000000, 0);
    }
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        throw std::runtime_error("cannot write " + Path);
    }
}

// Rewrites the uncompressed size that the local and the central header state
// for the member `Name` of a written archive, leaving its data as it is.
inline void PatchStatedSize(const std::string& Path, const std::string& Name, std::uint32_t Size) {
    std::string bytes = ReadFile(Path);
    const auto put32 = [&bytes](std::size_t At, std::uint32_t Value) {
        for (int i = 0; i < 4; ++i) {
            bytes[At + static_cast<std::size_t>(i)] = static_cast<char>((Value >> (8 * i)) & 0xFF);
        }
    };
    const auto get16 = [&bytes](std::size_t At) {
        return static_cast<std::size_t>(static_cast<unsigned char>(bytes[At]) |
                                        (static_cast<unsigned char>(bytes[At + 1]) << 8));
    };
    int patched = 0;
    // Signature, offset of the size, offset of the name length, offset of the name.
    const struct {
        const char* signature;
        std::size_t sizeAt, nameLengthAt, nameAt;
    } headers[] = {{"PK\x03\x04", 22, 26, 30}, {"PK\x01\x02", 24, 28, 46}};
    for (const auto& header : headers) {
        for (std::size_t at = bytes.find(header.signature, 0, 4); at != std::string::npos;
             at = bytes.find(header.signature, at + 4, 4)) {
            if (at + header.nameAt > bytes.size() ||
                bytes.compare(at + header.nameAt, get16(at + header.nameLengthAt), Name) != 0 ||
                get16(at + header.nameLengthAt) != Name.size()) {
                continue;
            }
            put32(at + header.sizeAt, Size);
            ++patched;
        }
    }
    if (patched != 2) {
        throw std::runtime_error("cannot patch " + Name + " in " + Path);
    }
    WriteFile(Path, bytes);
}

// Everything below `Dir` that carries the mark of a temporary download or
// extraction name; a finished or failed write leaves none.
inline std::vector<std::string> StagedLeftovers(const std::filesystem::path& Dir) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(Dir, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.find(".qeva-") != std::string::npos && name.size() > 5 &&
            name.compare(name.size() - 5, 5, ".part") == 0) {
            found.push_back(it->path().string());
        }
    }
    return found;
}

}  // namespace qeva::test
