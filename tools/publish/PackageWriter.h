#pragma once

#include <string>
#include <vector>

namespace qeva::publish {

// One file of a package: stored under Name, read from Path.
struct TPackageMember {
    std::string Name;  // "/"-separated
    std::string Path;
    bool Store = false;  // uncompressed: an archive the launcher unpacks itself
};

// Writes the package Output: Descriptor as "META-INF/qeva-launch-descriptor.xml"
// (deflated), then every member, all through libzip into a temporary file
// beside Output that is renamed to Output only once complete. Raises
// std::runtime_error; nothing is left behind then.
void WritePackage(const std::string& Output, const std::string& Descriptor,
                  const std::vector<TPackageMember>& Members);

}  // namespace qeva::publish
