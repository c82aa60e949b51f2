#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "DirectoryScan.h"

namespace qeva::publish {

// What the publisher says about the application besides its files.
struct TDescriptorSpec {
    std::string App;
    std::string Platform;
    std::string Base;
    std::string Origin;       // empty: none
    std::string Destination;  // empty: the launcher's cache directory
    bool Optimistic = false;
    // The limits the launcher holds the document to, as decimal text and
    // "YYYY-MM-DDTHH:MM:SSZ"; empty: none.
    std::string OfflineDays;
    std::string Release;
    std::string Expires;
    std::string LaunchPath;  // relative to the destination; empty: none
    std::vector<std::string> Args;
    std::vector<std::string> UnpackGlobs;  // files unpacked on Platform
};

// ` Name="Value"`, well-formed XML that any XML reader, and the launcher,
// read back as Value byte for byte: "&", "<" and the double quote written as
// references. Raises TRefusal for a value that XML cannot carry (invalid
// UTF-8, control characters).
std::string Attribute(std::string_view Name, const std::string& Value);

// The unsigned descriptor: root, one "file" per file in the given order (with
// "chunks", "chunksHead" and "chunksSha256" last when the file has an index),
// "launch" (its path with one leading "/") and the "arg"s. Raises TRefusal for values the launcher
// would refuse (an unusable application name, a launch path reaching outside).
std::string DescriptorDocument(const TDescriptorSpec& Spec, const std::vector<TScannedFile>& Files);

}  // namespace qeva::publish
