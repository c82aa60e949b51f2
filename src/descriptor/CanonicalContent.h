#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "descriptor/Descriptor.h"

namespace qeva {

using TStartTagVisitor =
    std::function<void(std::string_view Name, const TAttributeList& Attributes)>;
using TTextSink = std::function<void(std::string_view Text)>;

// Reports every start tag of the document in document order, with the
// attribute values exactly as written (no entity decoding, no white-space or
// end-of-line normalisation). Raises EXmlError, with the reader's description
// and the byte offset, for a document that is not well-formed.
void ForEachStartTag(std::string_view Document, const TStartTagVisitor& Visit);

// What one start tag contributes to the signed content: its name, then the
// name and value of each attribute, sorted by name without regard to ASCII
// case. The "signature" element contributes nothing.
void AddCanonicalElement(std::string_view Name, const TAttributeList& Attributes,
                         const TTextSink& Sink);

// What one start tag contributes to the content that the newer key kind
// signs: "<", then the name, then for each attribute in the same order a
// blank, its name, "=" and its value, every name and value written as its
// length in bytes (decimal), ":" and its bytes. The "signature" element
// contributes nothing.
void AddStrictCanonicalElement(std::string_view Name, const TAttributeList& Attributes,
                               const TTextSink& Sink);

// The element that carries the signatures, outside what they sign.
inline constexpr std::string_view kSignatureElement = "signature";

// The whole signed content of a document: what the launcher feeds into the
// digest. For people debugging a mismatch.
std::string CanonicalContent(std::string_view Document);
// The same for the newer key kind: the bytes its signature covers.
std::string StrictCanonicalContent(std::string_view Document);

}  // namespace qeva
