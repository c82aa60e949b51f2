#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DirectoryScan.h"
#include "files/ChunkCutter.h"

// The chunk indexes "descriptor" writes beside the large files it lists, so
// that a launcher holding an older copy fetches only the chunks it lacks.
namespace qeva::publish {

// Appended to a file's name to name its index. The scan never lists such
// files: they are the tool's own output.
inline constexpr std::string_view kChunkIndexSuffix = ".qeva-chunks";

// Files at least this large get an index unless told otherwise: below it a
// whole fetch costs about as much as the index and the requests for chunks.
inline constexpr std::int64_t kDefaultChunkThreshold = 1024 * 1024;

bool IsChunkIndexName(std::string_view Name);

// "--chunk-threshold": a decimal number of bytes, optionally followed by K,
// M or G (KiB, MiB, GiB); nothing for "off". Raises TRefusal for anything
// else, or a size beyond 2^62.
std::optional<std::int64_t> ParseChunkThreshold(const std::string& Text);

// Fills File's chunk fields from its cut: the index's name and bytes, the
// head's length and the head's SHA-256.
void SetChunkIndex(TScannedFile& File, const TChunkParams& Params, const TChunkList& List);

// Writes every index HashFiles made beside its file (whole, under a
// temporary name and renamed) and drops the bytes. An index whose file holds
// the same bytes already is left alone. Raises EInOutError.
void WriteChunkIndexes(std::vector<TScannedFile>& Files);

}  // namespace qeva::publish
