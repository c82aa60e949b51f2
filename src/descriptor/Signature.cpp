#include "descriptor/Signature.h"

#include "QevaPublicKey.h"
#include "descriptor/BigNum.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace qeva {

namespace {

constexpr auto kBuiltInKeys = [] {
    std::array<TPublicKeyText, std::size(builtin_key::Keys)> keys{};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        keys[i] = {builtin_key::Keys[i].Exponent, builtin_key::Keys[i].Modulus};
    }
    return keys;
}();

}  // namespace

bool VerifySignature(std::string_view DigestHex, std::string_view SignatureText) {
    return VerifySignatureWithAny(DigestHex, SignatureText, BuiltInPublicKeys());
}

bool VerifySignatureWithAny(std::string_view DigestHex, std::string_view SignatureText,
                            std::span<const TPublicKeyText> Keys) {
    return std::any_of(Keys.begin(), Keys.end(), [&](const TPublicKeyText& Key) {
        return VerifySignatureWith(DigestHex, SignatureText, Key.Exponent, Key.Modulus);
    });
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

std::span<const TPublicKeyText> BuiltInPublicKeys() {
    return kBuiltInKeys;
}

std::string_view BuiltInPublicExponent() {
    return kBuiltInKeys.front().Exponent;
}

std::string_view BuiltInPublicModulus() {
    return kBuiltInKeys.front().Modulus;
}

}  // namespace qeva
