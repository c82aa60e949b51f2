#include "descriptor/CanonicalContent.h"

#include <pugixml.hpp>

#include <algorithm>
#include <vector>

#include "util/Errors.h"

namespace qeva {

namespace {

// Attribute names compare without regard to ASCII case, byte by byte.
bool NameLess(const std::string& A, const std::string& B) {
    const auto lower = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return static_cast<unsigned char>(u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u);
    };
    return std::lexicographical_compare(A.begin(), A.end(), B.begin(), B.end(),
                                        [&](char x, char y) { return lower(x) < lower(y); });
}

}  // namespace

void ForEachStartTag(std::string_view Document, const TStartTagVisitor& Visit) {
    // No entity decoding and no end-of-line or white-space normalisation:
    // the signer hashed the attribute text exactly as written.
    // The reader stops at a NUL byte as if the document ended there; such a
    // document is not well-formed, and the bytes after it must not pass
    // unread.
    const std::size_t nul = Document.find('\0');
    if (nul != std::string_view::npos) {
        throw EXmlError("Invalid NUL character at offset " + std::to_string(nul));
    }
    pugi::xml_document document;
    const pugi::xml_parse_result result = document.load_buffer(
        Document.data(), Document.size(), pugi::parse_minimal, pugi::encoding_utf8);
    if (!result) {
        throw EXmlError(std::string(result.description()) + " at offset " +
                        std::to_string(result.offset));
    }

    // Walked without recursion: the nesting depth is the document's choice.
    TAttributeList attributes;
    pugi::xml_node node = document.first_child();
    while (node) {
        if (node.type() == pugi::node_element) {
            attributes.clear();
            for (const pugi::xml_attribute attribute : node.attributes()) {
                attributes.emplace_back(attribute.name(), attribute.value());
            }
            Visit(node.name(), attributes);
        }
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && !node.next_sibling()) {
            node = node.parent();
        }
        if (node) {
            node = node.next_sibling();
        }
    }
}

void AddCanonicalElement(std::string_view Name, const TAttributeList& Attributes,
                         const TTextSink& Sink) {
    if (Name == "signature") {
        return;
    }
    Sink(Name);
    std::vector<const std::pair<std::string, std::string>*> sorted;
    sorted.reserve(Attributes.size());
    for (const auto& attribute : Attributes) {
        sorted.push_back(&attribute);
    }
    // Stable, so that names equal but for case keep the document's order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return NameLess(a->first, b->first); });
    for (const auto* attribute : sorted) {
        Sink(attribute->first);
        Sink(attribute->second);
    }
}

std::string CanonicalContent(std::string_view Document) {
    std::string content;
    const TTextSink append = [&content](std::string_view Text) { content += Text; };
    ForEachStartTag(Document, [&](std::string_view Name, const TAttributeList& Attributes) {
        AddCanonicalElement(Name, Attributes, append);
    });
    return content;
}

}  // namespace qeva
