/*
 * Signs descriptor documents with the test keys, by RSA or by ECDSA P-256, so that tests can
 * present real signatures. The RSA path turns the document's digest into a number, raises it to
 * the private exponent and stores the result as decimal text. The ECDSA path decodes the strict
 * digest to 32 bytes and stores its signature as an attribute.
 */
#include "support/TestSigning.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "QevaTestKey.h"
#include "descriptor/BigNum.h"
#include "descriptor/Descriptor.h"
#include "descriptor/SignatureElement.h"
#include "support/TestEcdsaSigning.h"
#include "util/Text.h"

namespace qeva::test {

namespace {

TBigNum FromHex(std::string_view Hex) {
    TBigNum number;
    number.SetHex(Hex);
    return number;
}

}  // namespace

std::string CanonicalDigestHex(std::string_view Document) {
    return DigestDocument(Document).Digest;
}

// Chinese remaindering with the two primes: four times less work than one
// exponentiation with the full private exponent, which matters in sanitizer
// builds.
std::string SignDigestForTests(std::string_view DigestHex) {
    const TBigNum p = FromHex(test_key::Prime1);
    const TBigNum q = FromHex(test_key::Prime2);
    const TBigNum digest = FromHex(DigestHex);

    TBigNum m1 = digest;
    m1.PowMod(FromHex(test_key::Exponent1), p);
    TBigNum m2 = digest;
    m2.PowMod(FromHex(test_key::Exponent2), q);

    // Joins the two halves: h = (m1 - m2) * Coefficient mod p, and the result is m2 + h * q. With
    // p = 5, q = 3, m1 = 2, m2 = 1 and coefficient 2 (the inverse of 3 modulo 5), h is 2 and the
    // result 7, which leaves 2 modulo 5 and 1 modulo 3.
    TBigNum h = m1;
    TBigNum negatedM2 = m2;
    negatedM2.Negate();
    h.Add(negatedM2);
    h.Mod(p);
    if (h.IsNegative()) {
        h.Add(p);
    }
    h.Mul(FromHex(test_key::Coefficient));
    h.Mod(p);
    h.Mul(q);
    h.Add(m2);
    return DecimalText(h);
}

std::string SignDocumentForTests(std::string Document) {
    return SetSignatureValue(Document, SignDigestForTests(CanonicalDigestHex(Document)));
}

bool HasEcdsaTestKey() {
    return test_key::EcPrivate[0] != '\0';
}

TPublicKeyText EcdsaTestKey() {
    return {{}, {}, TKeyKind::kkEcdsaP256, test_key::EcPoint};
}

TPublicKeyText RsaTestKey() {
    return {BuiltInPublicExponent(), BuiltInPublicModulus(), TKeyKind::kkRsa, {}};
}

std::string SignDocumentEcdsaForTests(std::string Document) {
    std::array<unsigned char, 32> digest{};
    // Failing here keeps an all-zero or partly filled digest from being signed.
    if (!HexToBytes(DigestDocument(Document).StrictDigest, digest.data(), digest.size())) {
        throw std::runtime_error("no strict digest");
    }
    return SetSignatureAttribute(Document, "ecdsa",
                                 SignEcdsaP256(digest, test_key::EcPrivate, test_key::EcPoint));
}

std::string DecimalText(const TBigNum& Number) {
    // The loop below yields no digits for zero.
    if (Number.IsZero()) {
        return "0";
    }
    TBigNum rest = Number;
    const bool negative = rest.IsNegative();
    if (negative) {
        rest.Negate();
    }
    std::string digits;
    TBigNum chunk;
    while (!rest.IsZero()) {
        // Nine digits per round, lowest first. 1234000000005 gives 5, padded to 000000005 because
        // 1234 remains, then 1234 without padding. Parts are appended reversed, and the last
        // reverse puts all digits in order.
        rest.DivModInt(1000000000u, &chunk);
        std::string part = std::to_string(chunk.GetLimb(0));
        if (!rest.IsZero()) {
            part.insert(0, 9 - part.size(), '0');
        }
        std::reverse(part.begin(), part.end());
        digits += part;
    }
    if (negative) {
        digits += '-';
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

}  // namespace qeva::test
