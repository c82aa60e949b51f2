#include "descriptor/CanonicalContent.h"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <vector>

#include "util/Errors.h"

namespace qeva {

namespace {

// Attribute names compare without regard to ASCII case, byte by byte.
bool NameLess(std::string_view A, std::string_view B) {
    const auto lower = [](char C) {
        const auto u = static_cast<unsigned char>(C);
        return static_cast<unsigned char>(u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u);
    };
    return std::lexicographical_compare(A.begin(), A.end(), B.begin(), B.end(),
                                        [&](char X, char Y) { return lower(X) < lower(Y); });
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

namespace {

// Calls Visit with the attributes sorted by name without regard to ASCII
// case, stable, so that names equal but for case keep the document's order.
// Elements have a handful of attributes: an insertion sort in place on the
// stack, with no allocation, unless there are many.
template <typename TVisit>
void ForEachSortedAttribute(const TAttributeList& Attributes, const TVisit& Visit) {
    using TAttribute = TAttributeList::value_type;
    constexpr std::size_t kOnStack = 16;
    std::array<const TAttribute*, kOnStack> onStack{};
    std::vector<const TAttribute*> onHeap;
    const std::size_t count = Attributes.size();
    const TAttribute** sorted = onStack.data();
    if (count > kOnStack) {
        onHeap.resize(count);
        sorted = onHeap.data();
    }
    for (std::size_t i = 0; i < count; ++i) {
        sorted[i] = &Attributes[i];
    }
    const auto less = [](const TAttribute* A, const TAttribute* B) {
        return NameLess(A->first, B->first);
    };
    if (count > kOnStack) {
        std::stable_sort(sorted, sorted + count, less);
    } else {
        for (std::size_t i = 1; i < count; ++i) {
            const TAttribute* moving = sorted[i];
            std::size_t j = i;
            for (; j > 0 && less(moving, sorted[j - 1]); --j) {
                sorted[j] = sorted[j - 1];
            }
            sorted[j] = moving;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        Visit(sorted[i]->first, sorted[i]->second);
    }
}

// A text with its length before it: no boundary between two texts can move
// without changing the bytes.
void AddCounted(std::string_view Text, const TTextSink& Sink) {
    Sink(std::to_string(Text.size()));
    Sink(":");
    Sink(Text);
}

}  // namespace

void AddCanonicalElement(std::string_view Name, const TAttributeList& Attributes,
                         const TTextSink& Sink) {
    if (Name == kSignatureElement) {
        return;
    }
    Sink(Name);
    ForEachSortedAttribute(Attributes, [&](std::string_view AName, std::string_view AValue) {
        Sink(AName);
        Sink(AValue);
    });
}

void AddStrictCanonicalElement(std::string_view Name, const TAttributeList& Attributes,
                               const TTextSink& Sink) {
    if (Name == kSignatureElement) {
        return;
    }
    Sink("<");
    AddCounted(Name, Sink);
    ForEachSortedAttribute(Attributes, [&](std::string_view AName, std::string_view AValue) {
        Sink(" ");
        AddCounted(AName, Sink);
        Sink("=");
        AddCounted(AValue, Sink);
    });
}

std::string CanonicalContent(std::string_view Document) {
    std::string content;
    const TTextSink append = [&content](std::string_view Text) { content += Text; };
    ForEachStartTag(Document, [&](std::string_view Name, const TAttributeList& Attributes) {
        AddCanonicalElement(Name, Attributes, append);
    });
    return content;
}

std::string StrictCanonicalContent(std::string_view Document) {
    std::string content;
    const TTextSink append = [&content](std::string_view Text) { content += Text; };
    ForEachStartTag(Document, [&](std::string_view Name, const TAttributeList& Attributes) {
        AddStrictCanonicalElement(Name, Attributes, append);
    });
    return content;
}

}  // namespace qeva
