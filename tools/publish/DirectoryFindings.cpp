// check --dir: the listed files as the publisher's directory holds them.
#include <filesystem>

#include "FileFindings.h"
#include "ListedFiles.h"
#include "ParallelHash.h"
#include "descriptor/OfflineRecord.h"
#include "util/FileIo.h"
#include "util/Paths.h"

namespace qeva::publish {

namespace {

namespace fs = std::filesystem;

// The first bytes of the entry's index, as many as its head is long (or
// fewer, when the file is shorter).
THeadFinding ReadHead(const fs::path& Root, const fs::path& RealRoot, const TFileEntry& Entry,
                      const std::string& Where) {
    THeadFinding found;
    found.Name = ToForwardSlashes(Entry.Chunks);
    found.Where = Where;
    const std::optional<TScannedFile> index = FindListed(Root, RealRoot, found.Name, found.Failure);
    if (!index) {
        return found;
    }
    // HasChunkIndex bounds the head to the largest descriptor.
    const auto headBytes = static_cast<std::size_t>(ParseDecimal(Entry.ChunksHead).value_or(0));
    InputFile input;
    if (!input.Open(index->Path)) {
        found.Failure = "cannot be read " + Where;
        return found;
    }
    found.Bytes.resize(headBytes);
    found.Bytes.resize(input.Read(found.Bytes.data(), headBytes));
    return found;
}

}  // namespace

TFindings FindInDirectory(const std::string& Directory, const std::vector<TListedFile>& Files) {
    const fs::path root = fs::u8path(Directory);
    std::error_code error;
    if (!fs::is_directory(root, error)) {
        throw TRefusal(Directory + " is not a directory");
    }
    const fs::path realRoot = fs::canonical(root);
    const std::string where = "in " + Directory;

    TFindings findings;
    findings.Files.resize(Files.size());
    findings.Heads.resize(Files.size());
    // Only files of the listed size are worth reading.
    std::vector<TScannedFile> toHash;
    std::vector<std::size_t> hashed;
    for (std::size_t i = 0; i < Files.size(); ++i) {
        const TFileEntry& entry = *Files[i].Entry;
        TFileFinding& found = findings.Files[i];
        found.Where = where;
        if (std::optional<TScannedFile> file =
                FindListed(root, realRoot, Files[i].Name, found.Failure)) {
            found.Size = file->Size;
            if (file->Size == entry.Size) {
                toHash.push_back(std::move(*file));
                hashed.push_back(i);
            }
        }
        if (entry.HasChunkIndex()) {
            findings.Heads[i] = ReadHead(root, realRoot, entry, where);
        }
    }
    HashFiles(toHash);
    for (std::size_t i = 0; i < toHash.size(); ++i) {
        findings.Files[hashed[i]].Sha1 = toHash[i].Sha1;
        findings.Files[hashed[i]].Sha256 = toHash[i].Sha256;
    }
    return findings;
}

}  // namespace qeva::publish
