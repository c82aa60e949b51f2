#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "DirectoryScan.h"
#include "descriptor/Descriptor.h"

// The files a descriptor lists, looked up in the publisher's directory:
// what "pack" packs and "check --dir" compares.
namespace qeva::publish {

// The descriptor document in the file; raises TRefusal for one larger than
// the launcher loads, std::runtime_error when it cannot be read.
std::string ReadDescriptorFile(const std::string& Path);

// Whether the launcher refuses to keep a file the descriptor lists under
// Name ("/"-separated): an unsafe member name, one of the launcher's own
// files, or for a Windows platform a name Windows cannot keep.
bool IsRefusedListedName(const std::string& Name, const TDescriptorContent& Descriptor);

// The file listed as Name inside Root (RealRoot: Root with its links
// resolved), its own links resolved; none when there is no such regular
// file or it leads outside Root, and then Problem says which, to follow
// the quoted name ("is listed but is no file in DIR").
std::optional<TScannedFile> FindListed(const std::filesystem::path& Root,
                                       const std::filesystem::path& RealRoot,
                                       const std::string& Name, std::string& Problem);

}  // namespace qeva::publish
