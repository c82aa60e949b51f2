#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "descriptor/Descriptor.h"

// What "check" found of the files a descriptor lists, where the launcher
// would take them from, and the problems that makes.
namespace qeva::publish {

// One listed file to look for.
struct TListedFile {
    std::string Name;  // "/"-separated, as listed
    const TFileEntry* Entry = nullptr;
};

// One listed file as its source gave it.
struct TFileFinding {
    std::string Where;    // "at URL" or "in DIR"
    std::string Failure;  // why it was not read whole; empty when it was
    std::int64_t Size = 0;
    std::string Sha1;    // empty when the size already differs
    std::string Sha256;  // likewise
};

// The head of a listed file's chunk index as its source gave it.
struct THeadFinding {
    std::string Name;  // the index's, "/"-separated
    std::string Where;
    std::string Failure;
    std::string Bytes;
};

struct TFindings {
    std::vector<TFileFinding> Files;  // one per listed file, in order
    // One per listed file, for those with a usable chunk index.
    std::vector<std::optional<THeadFinding>> Heads;
};

// The files in Directory, with their links resolved inside it: their sizes,
// and the digests of those of the listed size, several files at once.
TFindings FindInDirectory(const std::string& Directory, const std::vector<TListedFile>& Files);

// The files fetched from Base as the launcher fetches them, a few at a time,
// each streamed through the digests and never beyond its listed size; the
// heads of the indexes asked for as the launcher asks for them. A failed
// request is that file's finding.
TFindings FindOnServer(const std::string& Base, const std::vector<TListedFile>& Files);

// The problem lines (without the leading word) of one file against its entry.
std::vector<std::string> FileProblems(const TListedFile& File, const TFileFinding& Found);
std::vector<std::string> HeadProblems(const TListedFile& File, const THeadFinding& Found);

}  // namespace qeva::publish
