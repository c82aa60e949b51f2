#pragma once

#include <string>
#include <string_view>

namespace qeva {

// The document with the "value" of its (last) "signature" element set to
// Value, every other byte left as it was. The attribute is added when the
// element has none; a missing element is added just before the root's end
// tag. Raises EXmlError for markup it cannot follow. Used by the signer.
std::string SetSignatureValue(std::string_view Document, std::string_view Value);

// The same for any attribute of the "signature" element ("ecdsa" for the
// newer key kind); the other attributes stay as they are.
std::string SetSignatureAttribute(std::string_view Document, std::string_view Attribute,
                                  std::string_view Value);

}  // namespace qeva
