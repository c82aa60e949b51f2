#pragma once

#include <string>

namespace qeva::publish {

// The whole file as bytes; raises std::runtime_error naming the file.
std::string ReadFileText(const std::string& Path);

// Replaces the file's content through a temporary file in the same directory
// and a rename, keeping the old file's permissions. Raises std::runtime_error.
void ReplaceFileText(const std::string& Path, const std::string& Content);

// Writes the file whole through a temporary file in the same directory and
// a rename, so that a reader never sees half of it; mode 0644 for a new file.
void WriteFileText(const std::string& Path, const std::string& Content);

// Creates a new file with the given permissions; refuses to overwrite one.
void CreateFileText(const std::string& Path, const std::string& Content, unsigned Mode);

}  // namespace qeva::publish
