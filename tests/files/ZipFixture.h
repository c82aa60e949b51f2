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
inline void WriteZip(const std::string& path, const std::vector<ZipMember>& members) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr) {
        throw std::runtime_error("cannot create " + path);
    }
    for (const ZipMember& member : members) {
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
    }
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        throw std::runtime_error("cannot write " + path);
    }
}

// Rewrites the uncompressed size that the local and the central header state
// for the member `name` of a written archive, leaving its data as it is.
inline void PatchStatedSize(const std::string& path, const std::string& name, std::uint32_t size) {
    std::string bytes = ReadFile(path);
    const auto put32 = [&bytes](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    };
    const auto get16 = [&bytes](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) |
                                        (static_cast<unsigned char>(bytes[at + 1]) << 8));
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
                bytes.compare(at + header.nameAt, get16(at + header.nameLengthAt), name) != 0 ||
                get16(at + header.nameLengthAt) != name.size()) {
                continue;
            }
            put32(at + header.sizeAt, size);
            ++patched;
        }
    }
    if (patched != 2) {
        throw std::runtime_error("cannot patch " + name + " in " + path);
    }
    WriteFile(path, bytes);
}

// Everything below `dir` that carries the mark of a temporary download or
// extraction name; a finished or failed write leaves none.
inline std::vector<std::string> StagedLeftovers(const std::filesystem::path& dir) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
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
