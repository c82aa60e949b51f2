#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qeva::publish {

// The pattern templates are named by when serve is given none.
inline constexpr std::string_view kDefaultTemplatePattern = "*.qeva.xml";

// Whether a Qeva-Platform value may name a folder: 1 to 32 of a-z, 0-9, "_"
// and "-". Any other value is ignored, as if none were sent.
bool IsPlatformToken(std::string_view Platform);

// The request paths that may answer a request for the template Path ("/"
// and its relative name), best first: its variant for Platform
// ("DIR/<platform>/NAME") when Platform is a token and that name is a
// template's name too, then Path itself. Empty when Path's relative name
// matches none of Patterns: the file is served as it is.
std::vector<std::string> TemplateCandidates(std::string_view Path,
                                            const std::vector<std::string>& Patterns,
                                            std::string_view Platform);

enum class TTemplateKind {
    Descriptor,  // its root is qeva-launch-descriptor: signed per request
    OtherRoot,   // well-formed with another root: an application's own data
    Malformed,   // not well-formed XML
};

// What a file named like a template holds, parsed as SetRootNonce parses
// it; Why tells where a malformed one fails.
TTemplateKind ClassifyTemplate(std::string_view Document, std::string& Why);

}  // namespace qeva::publish
