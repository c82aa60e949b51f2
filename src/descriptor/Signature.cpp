#include "descriptor/Signature.h"

#include "QevaPublicKey.h"
#include "descriptor/BigNum.h"

namespace qeva {

bool VerifySignature(std::string_view DigestHex, std::string_view SignatureText) {
    return VerifySignatureWith(DigestHex, SignatureText, BuiltInPublicExponent(),
                               BuiltInPublicModulus());
}

bool VerifySignatureWith(std::string_view DigestHex, std::string_view SignatureText,
                         std::string_view ExponentText, std::string_view ModulusText) {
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
