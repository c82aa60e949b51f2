#include "descriptor/Signature.h"

#include "QevaPublicKey.h"
#include "descriptor/BigNum.h"

#include <algorithm>

namespace qeva {

bool VerifySignature(std::string_view DigestHex, std::string_view SignatureText) {
    return VerifySignatureWith(DigestHex, SignatureText, BuiltInPublicExponent(),
                               BuiltInPublicModulus());
}

bool VerifySignatureWith(std::string_view DigestHex, std::string_view SignatureText,
                         std::string_view ExponentText, std::string_view ModulusText) {
    // The text comes from the server before anything is trusted, and reading
    // decimal digits costs the square of their number. Leading zeros carry no
    // value; past them, a true signature is below the modulus, so a text of
    // more than twice the modulus' digits (a value beyond 10^1233 moduli)
    // is refused before it is read.
    const std::size_t firstSignificant = SignatureText.find_first_not_of('0');
    SignatureText.remove_prefix(std::min(firstSignificant, SignatureText.size()));
    if (SignatureText.size() > kSignatureDigitsPerModulusDigit * ModulusText.size()) {
        return false;
    }
    TBigNum exponent;
    TBigNum modulus;
    TBigNum signature;
    TBigNum digest;
    exponent.SetDecimal(ExponentText);
    modulus.SetDecimal(ModulusText);
    signature.SetDecimal(SignatureText);
    signature.PowMod(exponent, modulus);
    digest.SetHex(DigestHex);
    return signature.Compare(digest) == 0;
}

std::string_view BuiltInPublicExponent() {
    return builtin_key::Exponent;
}

std::string_view BuiltInPublicModulus() {
    return builtin_key::Modulus;
}

}  // namespace qeva
