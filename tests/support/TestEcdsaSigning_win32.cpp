/*
 * Signs a digest with the Windows CNG API, using a key imported from a blob that is put together
 * in memory from hexadecimal text. CNG returns r || s at fixed width, so the result needs no
 * decoding before it is written as hexadecimal.
 */
#include <windows.h>

#include <bcrypt.h>

#include <stdexcept>
#include <vector>

#include "support/TestEcdsaSigning.h"
#include "util/Text.h"
#include "util/UniqueHandle_win32.h"

namespace qeva::test {

namespace {

[[noreturn]] void Fail(const char* What) {
    throw std::runtime_error(std::string("ECDSA test signing: ") + What);
}

}  // namespace

std::string SignEcdsaP256(std::span<const unsigned char> Sha256, std::string_view PrivateHex,
                          std::string_view PointHex) {
    // The private blob: its header, then X, Y and the private scalar.
    std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 96);
    auto* header = reinterpret_cast<BCRYPT_ECCKEY_BLOB*>(blob.data());
    header->dwMagic = BCRYPT_ECDSA_PRIVATE_P256_MAGIC;
    // The length of each single part, not of the whole body: X, Y and the scalar make 3 * 32 = 96
    // bytes.
    header->cbKey = 32;
    unsigned char* body = blob.data() + sizeof(BCRYPT_ECCKEY_BLOB);
    // X and Y fill bytes 0 to 63 of the body, the scalar bytes 64 to 95.
    if (!HexToBytes(PointHex, body, 64) || !HexToBytes(PrivateHex, body + 64, 32)) {
        Fail("no usable test key");
    }
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&opened, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0))) {
        Fail("no ECDSA provider");
    }
    const UniqueBCryptAlgorithm algorithm(opened);
    BCRYPT_KEY_HANDLE imported = nullptr;
    if (!BCRYPT_SUCCESS(BCryptImportKeyPair(algorithm.Get(), nullptr, BCRYPT_ECCPRIVATE_BLOB,
                                            &imported, blob.data(), static_cast<ULONG>(blob.size()),
                                            0))) {
        Fail("cannot load the key");
    }
    // Declared after the algorithm, so the key is destroyed before the provider is closed.
    const UniqueBCryptKey key(imported);
    unsigned char raw[64];
    ULONG written = 0;
    // The hash parameter is not const in the API although it is input only, hence the cast. ECDSA
    // takes no padding information.
    if (!BCRYPT_SUCCESS(BCryptSignHash(key.Get(), nullptr, const_cast<PUCHAR>(Sha256.data()),
                                       static_cast<ULONG>(Sha256.size()), raw, sizeof raw, &written,
                                       0)) ||
        written != sizeof raw) {
        Fail("signing failed");
    }
    return LowerHex(raw, sizeof raw);
}

}  // namespace qeva::test
