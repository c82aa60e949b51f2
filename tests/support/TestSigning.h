#pragma once

#include <string>
#include <string_view>

#include "descriptor/Signature.h"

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

// Whether the build knows the private half of a built-in P-256 key; the
// ECDSA helpers below need it.
bool HasEcdsaTestKey();

// The built-in P-256 test key as a key a descriptor may trust.
TPublicKeyText EcdsaTestKey();
// The first built-in RSA key.
TPublicKeyText RsaTestKey();

// The document with its "signature" element's "ecdsa" set to a valid
// signature of its strict canonical content by the P-256 test key.
std::string SignDocumentEcdsaForTests(std::string Document);

// Decimal digits of a number (a leading "-" when negative).
std::string DecimalText(const TBigNum& Number);

}  // namespace qeva::test
