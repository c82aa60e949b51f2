#pragma once

#include <string>
#include <string_view>

namespace qeva {

// An attribute value as XML means it: the predefined entities ("&amp;",
// "&lt;", "&gt;", "&quot;", "&apos;") and the character references ("&#38;",
// "&#x26;") replaced by the characters they stand for. A "&" that begins no
// such reference stays as it is, and so does a reference to a code point
// that XML does not allow in a document ("&#0;", a surrogate, past U+10FFFF):
// a value never gains a NUL byte or a text that is not UTF-8 this way. White
// space is not normalised. The signatures cover the value as written; this
// is what the launcher uses.
std::string DecodeAttributeText(std::string_view Written);

}  // namespace qeva
