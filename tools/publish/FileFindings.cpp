/*
 * Compares what was found of a listed file, or of the head of its chunk index, with the
 * descriptor's entry and words the difference. Both functions go from the coarsest test to the
 * finest and return at the first mismatch, so a result holds one line or none.
 */
#include "FileFindings.h"

#include "descriptor/OfflineRecord.h"
#include "files/ChunkIndex.h"
#include "util/Sha1.h"

namespace qeva::publish {

namespace {

std::string Quoted(const std::string& Name) {
    return "\"" + Name + "\": ";
}

}  // namespace

std::vector<std::string> FileProblems(const TListedFile& File, const TFileFinding& Found) {
    const TFileEntry& entry = *File.Entry;
    const std::string name = Quoted(File.Name);
    if (!Found.Failure.empty()) {
        return {name + Found.Failure};
    }
    // Must come before the digests, which are left empty when the size differs and would then be
    // reported as wrong.
    if (Found.Size != entry.Size) {
        return {name + "size " + std::to_string(Found.Size) + " " + Found.Where + ", " +
                std::to_string(entry.Size) + " listed"};
    }
    // The launcher compares the digest text exactly; the deciding one is
    // named first, and one wrong digest is enough to say.
    if (!entry.Sha256.empty() && Found.Sha256 != entry.Sha256) {
        return {name + "SHA-256 " + Found.Sha256 + " " + Found.Where + ", " + entry.Sha256 +
                " listed"};
    }
    // Unlike the SHA-256, an empty listed SHA-1 is not skipped, and it must match even when the
    // SHA-256 did.
    if (Found.Sha1 != entry.Sha1) {
        return {name + "SHA-1 " + Found.Sha1 + " " + Found.Where + ", " + entry.Sha1 + " listed"};
    }
    return {};
}

std::vector<std::string> HeadProblems(const TListedFile& File, const THeadFinding& Found) {
    const TFileEntry& entry = *File.Entry;
    const std::string name = Quoted(Found.Name);
    if (!Found.Failure.empty()) {
        return {name + Found.Failure};
    }
    const std::optional<std::int64_t> headBytes = ParseDecimal(entry.ChunksHead);
    if (!headBytes || static_cast<std::int64_t>(Found.Bytes.size()) != *headBytes) {
        return {name + "the index is " + std::to_string(Found.Bytes.size()) + " bytes " +
                Found.Where + ", shorter than its listed head of " + entry.ChunksHead + " bytes"};
    }
    Sha256 digest;
    digest.Update(Found.Bytes);
    if (const std::string sha256 = digest.FinalHex(); sha256 != entry.ChunksSha256) {
        return {name + "head SHA-256 " + sha256 + " " + Found.Where + ", " + entry.ChunksSha256 +
                " listed"};
    }
    try {
        // Called only for its exception; the parsed result is dropped. The digest showed that
        // these are the listed bytes, this shows that they form an index for a file of the listed
        // size.
        ParseChunkIndexHead(Found.Bytes, static_cast<std::uint64_t>(entry.Size));
    } catch (const EChunkIndex& error) {
        return {name + "the head " + Found.Where + " is no index of \"" + File.Name +
                "\": " + error.what()};
    }
    return {};
}

}  // namespace qeva::publish
