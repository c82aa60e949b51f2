/*
 * Verifies a P-256 signature with BCrypt: the raw point is wrapped in a public key blob and
 * imported, then the digest and signature go to the verify call unchanged. A failing call returns
 * false, just as a mismatch does.
 */
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <vector>

#include "util/EcdsaP256.h"
#include "util/UniqueHandle_win32.h"

namespace qeva {

bool VerifyEcdsaP256(std::span<const unsigned char> PublicPoint,
                     std::span<const unsigned char> Digest,
                     std::span<const unsigned char> Signature) {
    // The blob below has room for exactly 64 bytes after its header, so a longer point would be
    // copied past its end.
    if (PublicPoint.size() != kEcdsaPointBytes || Digest.size() != kSha256Bytes ||
        Signature.size() != kEcdsaSignatureBytes) {
        return false;
    }
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&opened, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0))) {
        return false;
    }
    const UniqueBCryptAlgorithm algorithm(opened);

    // The public blob: its header, then X and Y.
    std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) + kEcdsaPointBytes);
    auto* header = reinterpret_cast<BCRYPT_ECCKEY_BLOB*>(blob.data());
    header->dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
    // The length of one coordinate, not of the whole point: 64 / 2 = 32.
    header->cbKey = kEcdsaPointBytes / 2;
    std::copy(PublicPoint.begin(), PublicPoint.end(), blob.begin() + sizeof(BCRYPT_ECCKEY_BLOB));
    BCRYPT_KEY_HANDLE imported = nullptr;
    if (!BCRYPT_SUCCESS(BCryptImportKeyPair(algorithm.Get(), nullptr, BCRYPT_ECCPUBLIC_BLOB,
                                            &imported, blob.data(), static_cast<ULONG>(blob.size()),
                                            0))) {
        return false;
    }
    // Declared after algorithm, so it is destroyed before the provider it was imported through.
    const UniqueBCryptKey key(imported);
    // BCrypt takes the signature as r || s, as the descriptor carries it.
    return BCRYPT_SUCCESS(BCryptVerifySignature(
        key.Get(), nullptr, const_cast<PUCHAR>(Digest.data()), static_cast<ULONG>(Digest.size()),
        const_cast<PUCHAR>(Signature.data()), static_cast<ULONG>(Signature.size()), 0));
}

}  // namespace qeva
