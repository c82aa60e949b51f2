/*
 * Checks signatures against public keys held as text, either built in or given by the caller. Each
 * list check walks the keys, skips those of the other kind and stops at the first that verifies,
 * so an empty list verifies nothing. The RSA path turns decimal texts into big numbers and
 * compares the power with the digest; the P-256 path turns hexadecimal texts into fixed byte
 * arrays for VerifyEcdsaP256. The functions keep no state beyond the constant key table.
 */
#include "descriptor/Signature.h"

#include "QevaPublicKey.h"
#include "descriptor/BigNum.h"
#include "util/Text.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace qeva {

namespace {

// Built at compile time from the generated table. A key with a non-empty EcPoint becomes a P-256
// key, and every other one an RSA key.
constexpr auto kBuiltInKeys = [] {
    std::array<TPublicKeyText, std::size(builtin_key::Keys)> keys{};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto& key = builtin_key::Keys[i];
        keys[i] = {key.Exponent, key.Modulus,
                   key.EcPoint[0] != '\0' ? TKeyKind::kkEcdsaP256 : TKeyKind::kkRsa, key.EcPoint};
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
        return Key.Kind == TKeyKind::kkRsa &&
               VerifySignatureWith(DigestHex, SignatureText, Key.Exponent, Key.Modulus);
    });
}

bool VerifyEcdsaSignatureWith(std::span<const unsigned char> Sha256, std::string_view SignatureHex,
                              std::string_view EcPointHex) {
    // Exactly the written form: nothing else is read as a signature.
    std::array<unsigned char, kEcdsaSignatureBytes> signature{};
    std::array<unsigned char, kEcdsaPointBytes> point{};
    // The chain stops at the first failure, so the curve check runs only on fully converted bytes.
    // IsLowerHex is applied to the signature alone, fixing its length and letter case so that one
    // signature has one accepted spelling.
    return IsLowerHex(SignatureHex, 2 * kEcdsaSignatureBytes) &&
           HexToBytes(SignatureHex, signature.data(), signature.size()) &&
           HexToBytes(EcPointHex, point.data(), point.size()) &&
           VerifyEcdsaP256(point, Sha256, signature);
}

bool VerifyEcdsaSignatureWithAny(std::span<const unsigned char> Sha256,
                                 std::string_view SignatureHex,
                                 std::span<const TPublicKeyText> Keys) {
    return std::any_of(Keys.begin(), Keys.end(), [&](const TPublicKeyText& Key) {
        return Key.Kind == TKeyKind::kkEcdsaP256 &&
               VerifyEcdsaSignatureWith(Sha256, SignatureHex, Key.EcPoint);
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
    // For an empty or all-zero text the search gives npos. The minimum turns that into the text's
    // length, since remove_prefix must not go beyond the end; "007" loses 2 characters, "000" all
    // 3.
    SignatureText.remove_prefix(std::min(firstSignificant, SignatureText.size()));
    // A modulus of 617 digits lets through at most 1234 digits.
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
    // Works in place: the signature is replaced by its power modulo the modulus, which is what
    // gets compared below.
    signature.PowMod(exponent, modulus);
    digest.SetHex(DigestHex);
    return signature.Compare(digest) == 0;
}

std::span<const TPublicKeyText> BuiltInPublicKeys() {
    return kBuiltInKeys;
}

namespace {

// The pointer leads into the constant table, so it stays valid for the whole run. Exponent and
// modulus are both taken through here and therefore belong to the same key.
const TPublicKeyText* FirstRsaKey() {
    const auto found =
        std::find_if(kBuiltInKeys.begin(), kBuiltInKeys.end(),
                     [](const TPublicKeyText& Key) { return Key.Kind == TKeyKind::kkRsa; });
    return found == kBuiltInKeys.end() ? nullptr : &*found;
}

}  // namespace

std::string_view BuiltInPublicExponent() {
    const TPublicKeyText* key = FirstRsaKey();
    return key != nullptr ? key->Exponent : std::string_view();
}

std::string_view BuiltInPublicModulus() {
    const TPublicKeyText* key = FirstRsaKey();
    return key != nullptr ? key->Modulus : std::string_view();
}

}  // namespace qeva
