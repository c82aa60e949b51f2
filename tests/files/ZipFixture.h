#pragma once

#include <zip.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace qeva::test
