// The nonce goes into the root element's start tag as the launcher finds it:
// pugixml with the launcher's own flags locates the element, and only the
// bytes of its "nonce" attribute change.
#include <pugixml.hpp>

#include <stdexcept>
#include <string>

#include "LaunchServer.h"
#include "descriptor/CanonicalContent.h"

namespace qeva::publish {

namespace {

constexpr std::string_view kRoot = "qeva-launch-descriptor";

bool IsSpace(char C) {
    return C == ' ' || C == '\t' || C == '\r' || C == '\n';
}

[[noreturn]] void Refuse(const std::string& Why) {
    throw std::invalid_argument(Why);
}

// Elements of the root's name anywhere in the document, as the launcher's
// reader walks it.
int CountRootElements(std::string_view Document) {
    int count = 0;
    ForEachStartTag(Document, [&count](std::string_view Name, const TAttributeList&) {
        count += Name == kRoot ? 1 : 0;
    });
    return count;
}

}  // namespace

std::string SetRootNonce(std::string_view Document, std::string_view Nonce) {
    // The launcher's reader stops at a NUL byte and refuses the document.
    const std::size_t nul = Document.find('\0');
    if (nul != std::string_view::npos) {
        Refuse("a NUL byte at offset " + std::to_string(nul));
    }
    pugi::xml_document xml;
    const pugi::xml_parse_result parsed =
        xml.load_buffer(Document.data(), Document.size(), pugi::parse_minimal, pugi::encoding_utf8);
    if (!parsed) {
        Refuse(std::string(parsed.description()) + " at offset " + std::to_string(parsed.offset));
    }
    const pugi::xml_node root = xml.document_element();
    if (!root || root.name() != kRoot) {
        Refuse("the root element is not qeva-launch-descriptor");
    }
    // The launcher takes every element of that name for the root, the last
    // one winning, and reads elements after the root too.
    int topElements = 0;
    for (const pugi::xml_node node : xml.children()) {
        topElements += node.type() == pugi::node_element ? 1 : 0;
    }
    if (CountRootElements(Document) != 1 || topElements != 1) {
        Refuse("more than one root element");
    }
    const std::ptrdiff_t offset = root.offset_debug();
    if (offset <= 0 || static_cast<std::size_t>(offset) + kRoot.size() > Document.size() ||
        Document.substr(static_cast<std::size_t>(offset), kRoot.size()) != kRoot) {
        Refuse("the root element is not where the reader saw it");
    }

    // The start tag's attributes; the parser has checked their form, and
    // quoted values may hold any character, '>' included.
    std::size_t at = static_cast<std::size_t>(offset) + kRoot.size();
    std::size_t valueStart = std::string_view::npos;
    std::size_t valueEnd = 0;
    for (;;) {
        while (at < Document.size() && IsSpace(Document[at])) {
            ++at;
        }
        if (at >= Document.size() || Document[at] == '>' || Document[at] == '/') {
            break;
        }
        const std::size_t nameStart = at;
        while (at < Document.size() && Document[at] != '=' && !IsSpace(Document[at])) {
            ++at;
        }
        const std::string_view name = Document.substr(nameStart, at - nameStart);
        while (at < Document.size() && IsSpace(Document[at])) {
            ++at;
        }
        if (at + 1 >= Document.size() || Document[at] != '=') {
            Refuse("malformed qeva-launch-descriptor element");
        }
        ++at;
        while (at < Document.size() && IsSpace(Document[at])) {
            ++at;
        }
        const char quote = at < Document.size() ? Document[at] : '\0';
        const std::size_t end = Document.find(quote, at + 1);
        if ((quote != '"' && quote != '\'') || end == std::string_view::npos) {
            Refuse("malformed qeva-launch-descriptor element");
        }
        if (name == "nonce") {
            if (valueStart != std::string_view::npos) {
                Refuse("two nonce attributes");
            }
            valueStart = at + 1;
            valueEnd = end;
        }
        at = end + 1;
    }
    if (at >= Document.size()) {
        Refuse("unterminated qeva-launch-descriptor element");
    }
    std::string result;
    if (valueStart != std::string_view::npos) {
        result.append(Document.substr(0, valueStart))
            .append(Nonce)
            .append(Document.substr(valueEnd));
    } else {
        result.append(Document.substr(0, at))
            .append(" nonce=\"")
            .append(Nonce)
            .append("\"")
            .append(Document.substr(at));
    }
    return result;
}

}  // namespace qeva::publish
