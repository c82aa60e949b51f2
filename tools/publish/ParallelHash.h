#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "DirectoryScan.h"

namespace qeva::publish {

// Fills in the SHA-1 and SHA-256 of every file, several files at once (one
// thread per core, at most one per file, the largest begun first), each read
// once in large blocks. A file of at least ChunkThreshold bytes is cut into
// chunks from the same reads (TChunkParams::Default) and gets its index
// (SetChunkIndex); none without a threshold. Raises std::runtime_error for a
// file that cannot be read or whose size changed since the scan.
void HashFiles(std::vector<TScannedFile>& Files,
               std::optional<std::int64_t> ChunkThreshold = std::nullopt);

}  // namespace qeva::publish
