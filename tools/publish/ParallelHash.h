#pragma once

#include <vector>

#include "DirectoryScan.h"

namespace qeva::publish {

// Fills in the SHA-1 and SHA-256 of every file, several files at once (one thread per
// core, at most one per file), each read in large blocks. Raises
// std::runtime_error for a file that cannot be read or whose size changed
// since the scan.
void HashFiles(std::vector<TScannedFile>& Files);

}  // namespace qeva::publish
