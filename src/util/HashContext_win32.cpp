#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "util/HashContext.h"
#include "util/UniqueHandle_win32.h"

namespace qeva {

namespace {

[[noreturn]] void Fail(const char* Call, NTSTATUS Status) {
    char code[16];
    std::snprintf(code, sizeof code, "%08lX", static_cast<unsigned long>(Status));
    throw std::runtime_error(std::string("Digest: ") + Call + " failed with status 0x" + code);
}

}  // namespace

// The provider lives as long as the object; the hash is recreated by Reset,
// since Windows 7 has no reusable hash objects.
struct HashContext::State {
    // Declared in this order so that the hash goes before its provider.
    UniqueBCryptAlgorithm algorithm;
    UniqueBCryptHash hash;

    explicit State(THashKind Kind) {
        BCRYPT_ALG_HANDLE opened = nullptr;
        const NTSTATUS status = BCryptOpenAlgorithmProvider(
            &opened, Kind == THashKind::hkSha1 ? BCRYPT_SHA1_ALGORITHM : BCRYPT_SHA256_ALGORITHM,
            nullptr, 0);
        if (!BCRYPT_SUCCESS(status)) {
            Fail("BCryptOpenAlgorithmProvider", status);
        }
        algorithm.Reset(opened);
    }
};

HashContext::HashContext(THashKind Kind) : Kind_(Kind), State_(std::make_unique<State>(Kind)) {
    Reset();
}

HashContext::~HashContext() = default;

void HashContext::Reset() {
    State_->hash.Reset();
    // With no buffer given the system allocates the hash object itself
    // (Windows 7 and later).
    BCRYPT_HASH_HANDLE created = nullptr;
    const NTSTATUS status =
        BCryptCreateHash(State_->algorithm.Get(), &created, nullptr, 0, nullptr, 0, 0);
    if (!BCRYPT_SUCCESS(status)) {
        Fail("BCryptCreateHash", status);
    }
    State_->hash.Reset(created);
}

void HashContext::Update(const void* Data, std::size_t Size) {
    // BCryptHashData takes a ULONG length; feed it in pieces of 1 GiB.
    const auto* bytes = static_cast<const unsigned char*>(Data);
    while (Size > 0) {
        const ULONG chunk = Size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(Size);
        const NTSTATUS status =
            BCryptHashData(State_->hash.Get(), const_cast<PUCHAR>(bytes), chunk, 0);
        if (!BCRYPT_SUCCESS(status)) {
            Fail("BCryptHashData", status);
        }
        bytes += chunk;
        Size -= chunk;
    }
}

std::size_t HashContext::Final(std::array<unsigned char, kMaxDigestBytes>& Digest) {
    const ULONG length = Kind_ == THashKind::hkSha1 ? 20 : 32;
    const NTSTATUS status = BCryptFinishHash(State_->hash.Get(), Digest.data(), length, 0);
    if (!BCRYPT_SUCCESS(status)) {
        Fail("BCryptFinishHash", status);
    }
    return length;
}

}  // namespace qeva
