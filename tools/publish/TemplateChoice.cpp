/*
 * Decides which paths may answer a request for a template and what kind of document a template
 * file holds. TemplateCandidates turns a request path into an ordered list, using IsPlatformToken
 * to keep unsuitable platform values out of the paths it builds. ClassifyTemplate works on the
 * document's text alone and reads nothing from disk.
 */
#include "TemplateChoice.h"

#include <pugixml.hpp>

#include "Glob.h"

namespace qeva::publish {

namespace {

constexpr std::size_t kMaxPlatformBytes = 32;

}  // namespace

bool IsPlatformToken(std::string_view Platform) {
    if (Platform.empty() || Platform.size() > kMaxPlatformBytes) {
        return false;
    }
    // Neither "/" nor "." is allowed, so a token stays a single folder name and cannot be "..".
    for (const char c : Platform) {
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> TemplateCandidates(std::string_view Path,
                                            const std::vector<std::string>& Patterns,
                                            std::string_view Platform) {
    if (Path.empty() || Path.front() != '/') {
        return {};
    }
    const std::string relative(Path.substr(1));
    if (!MatchesAnyGlob(Patterns, relative)) {
        return {};
    }
    std::vector<std::string> candidates;
    if (IsPlatformToken(Platform)) {
        const std::size_t slash = relative.rfind('/');
        // The folder keeps its slash: "a/b.qeva.xml" for win64 splits into "a/" and "b.qeva.xml"
        // and gives "a/win64/b.qeva.xml". Without a slash the folder is empty.
        const std::string folder = slash == std::string::npos ? "" : relative.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
        const std::string variant = folder + std::string(Platform) + "/" + name;
        // The variant has to match a pattern itself, or a file that is not a template by name
        // could be answered as one.
        if (MatchesAnyGlob(Patterns, variant)) {
            candidates.push_back("/" + variant);
        }
    }
    candidates.emplace_back(Path);
    return candidates;
}

TTemplateKind ClassifyTemplate(std::string_view Document, std::string& Why) {
    // The launcher's reader stops at a NUL byte: no descriptor holds one.
    const std::size_t nul = Document.find('\0');
    if (nul != std::string_view::npos) {
        Why = "a NUL byte at offset " + std::to_string(nul);
        return TTemplateKind::Malformed;
    }
    pugi::xml_document xml;
    const pugi::xml_parse_result parsed =
        xml.load_buffer(Document.data(), Document.size(), pugi::parse_minimal, pugi::encoding_utf8);
    // Why is written only on the Malformed paths; for the other kinds it keeps what the caller had
    // in it.
    if (!parsed) {
        Why = std::string(parsed.description()) + " at offset " + std::to_string(parsed.offset);
        return TTemplateKind::Malformed;
    }
    const pugi::xml_node root = xml.document_element();
    if (!root) {
        Why = "no root element";
        return TTemplateKind::Malformed;
    }
    return std::string_view(root.name()) == "qeva-launch-descriptor" ? TTemplateKind::Descriptor
                                                                     : TTemplateKind::OtherRoot;
}

}  // namespace qeva::publish
