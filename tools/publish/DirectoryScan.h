#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qeva::publish {

// Something the launcher would refuse, found before anything was written.
class TRefusal : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One file of an application's directory.
struct TScannedFile {
    std::string Name;  // relative, "/"-separated, as the descriptor lists it
    std::string Path;  // to read it from
    std::int64_t Size = 0;
    unsigned ExecuteBits = 0;  // the owner/group/other "x" bits of its mode
    std::string Sha1;          // filled by HashFiles
    std::string Sha256;        // filled by HashFiles
    // Filled by HashFiles for a file it cuts into chunks: the index's name
    // (beside the file's, "/"-separated), its head's length and SHA-256, and
    // its bytes until WriteChunkIndexes writes them.
    std::string Chunks;
    std::uint64_t ChunksHead = 0;
    std::string ChunksSha256;
    std::string ChunkIndex;
};

// Every regular file below Directory whose relative name matches none of
// Excludes and is no chunk index (IsChunkIndexName), sorted by name. A link
// to a file inside the directory counts as that file under the link's name.
// Raises TRefusal for what the launcher would refuse or what cannot be
// published: a link leading outside the directory (or nowhere, or to a
// directory), a special file, a name that is not valid UTF-8, holds a
// control character, a backslash or a colon, or names one of the launcher's
// own files for App. ForWindows adds the rules of Windows names
// (WindowsNameProblem).
std::vector<TScannedFile> ScanDirectory(const std::string& Directory,
                                        const std::vector<std::string>& Excludes,
                                        const std::string& App, bool ForWindows);

// Whether Text is valid UTF-8 without control characters (nor the two
// noncharacters XML forbids): what a descriptor attribute can carry and a
// launcher on any system can use as a name.
bool IsPublishableText(const std::string& Text);

}  // namespace qeva::publish
