/*
 * Turns a public key into text for people to compare: the SHA-256 of its DER encoding, and its
 * kind. The DER is built from the inside out, because an element's length stands before its
 * content and so the content must be complete first. P-256 and RSA keys share the outer structure
 * and differ in the algorithm element and in what the bit string holds. The two list functions
 * join both texts for each key, in the order given.
 */
#include "descriptor/KeyFingerprint.h"

#include <cstdint>
#include <vector>

#include "descriptor/BigNum.h"
#include "util/EcdsaP256.h"
#include "util/Sha1.h"
#include "util/Text.h"

namespace qeva {

namespace {

using TBytes = std::vector<unsigned char>;

// A DER element: tag, definite length (short or long form), content.
TBytes DerElement(unsigned char Tag, const TBytes& Content) {
    TBytes out{Tag};
    const std::size_t size = Content.size();
    if (size < 0x80) {
        out.push_back(static_cast<unsigned char>(size));
    } else {
        TBytes length;
        // Long form: the size in as few big-endian bytes as it needs, after a byte that counts
        // them. A size of 290 (0x122) gives 82 01 22.
        for (std::size_t rest = size; rest != 0; rest >>= 8) {
            length.insert(length.begin(), static_cast<unsigned char>(rest & 0xff));
        }
        out.push_back(static_cast<unsigned char>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), Content.begin(), Content.end());
    return out;
}

TBytes Concat(std::initializer_list<TBytes> Parts) {
    TBytes out;
    for (const TBytes& part : Parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// A non-negative INTEGER: big-endian, minimal, with a zero byte in front
// when the top bit is set.
TBytes DerUnsigned(std::string_view Decimal) {
    TBigNum number;
    number.SetDecimal(Decimal);
    TBytes bytes;
    // Takes the lowest byte first and inserts each in front, so the result is big-endian. 65537
    // has 17 bits, so the steps at 0, 8 and 16 give 01 00 01.
    for (std::int32_t bit = 0; bit < number.BitLength(); bit += 8) {
        const std::uint32_t limb = number.GetLimb(bit / 32);
        bytes.insert(bytes.begin(), static_cast<unsigned char>(limb >> (bit % 32)));
    }
    // Without the extra byte 128 (80) would read as negative; it becomes 00 80. Zero yields no
    // bytes above, yet an INTEGER needs one.
    if (bytes.empty() || (bytes.front() & 0x80) != 0) {
        bytes.insert(bytes.begin(), 0);
    }
    return DerElement(0x02, bytes);
}

const TBytes kRsaAlgorithm = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                              0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};
// id-ecPublicKey with the named curve prime256v1.
const TBytes kP256Algorithm = {0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                               0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

TBytes SubjectPublicKeyInfo(const TPublicKeyText& Key) {
    TBytes key{0x00};  // a BIT STRING's count of unused bits
    if (Key.Kind == TKeyKind::kkEcdsaP256) {
        TBytes point(kEcdsaPointBytes);
        HexToBytes(Key.EcPoint, point.data(), point.size());
        key.push_back(0x04);  // uncompressed
        key.insert(key.end(), point.begin(), point.end());
        return DerElement(0x30, Concat({kP256Algorithm, DerElement(0x03, key)}));
    }
    const TBytes rsaKey =
        DerElement(0x30, Concat({DerUnsigned(Key.Modulus), DerUnsigned(Key.Exponent)}));
    // Unlike the raw EC point, the RSA key goes into the bit string as a complete SEQUENCE of
    // modulus and exponent.
    key.insert(key.end(), rsaKey.begin(), rsaKey.end());
    return DerElement(0x30, Concat({kRsaAlgorithm, DerElement(0x03, key)}));
}

}  // namespace

std::string KeyFingerprint(const TPublicKeyText& Key) {
    const TBytes der = SubjectPublicKeyInfo(Key);
    Sha256 hash;
    hash.Update(der.data(), der.size());
    return hash.FinalHex();
}

std::string KeyKindText(const TPublicKeyText& Key) {
    if (Key.Kind == TKeyKind::kkEcdsaP256) {
        return "P-256";
    }
    TBigNum modulus;
    modulus.SetDecimal(Key.Modulus);
    return "RSA " + std::to_string(modulus.BitLength());
}

std::string TrustedKeyLines(std::span<const TPublicKeyText> Keys) {
    std::string lines;
    for (const TPublicKeyText& key : Keys) {
        lines += "Trusted key: " + KeyKindText(key) + " " + KeyFingerprint(key) + "\n";
    }
    return lines;
}

std::string TrustedKeyList(std::span<const TPublicKeyText> Keys) {
    std::string list;
    for (const TPublicKeyText& key : Keys) {
        // The list is empty only before the first entry, so no separator leads or trails.
        list += (list.empty() ? "" : ", ") + KeyFingerprint(key) + " (" + KeyKindText(key) + ")";
    }
    return list;
}

}  // namespace qeva
