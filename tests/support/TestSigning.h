#pragma once

#include <string>
#include <string_view>

namespace qeva {
class TBigNum;
}

namespace qeva::test {

// 40 lower-case hexadecimal digits of the document's canonical digest, as
// the launcher computes it.
std::string CanonicalDigestHex(std::string_view Document);

// The signature (decimal) of a digest with the private half of the built-in
// key; the launcher's VerifySignature accepts it.
std::string SignDigestForTests(std::string_view DigestHex);

// The document with its "signature" element's value set to a valid signature
// (the element is added before the root's end tag when missing).
std::string SignDocumentForTests(std::string Document);

// Decimal digits of a number (a leading "-" when negative).
std::string DecimalText(const TBigNum& Number);

}  // namespace qeva::test
