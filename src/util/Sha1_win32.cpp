#include <windows.h>

#include <bcrypt.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "util/Sha1.h"
#include "util/UniqueHandle.h"

namespace qeva {

namespace {

[[noreturn]] void Fail(const char* Call, NTSTATUS Status) {
    char code[16];
    std::snprintf(code, sizeof code, "%08lX", static_cast<unsigned long>(Status));
    throw std::runtime_error(std::string("SHA-1: ") + Call + " failed with status 0x" + code);
}

struct AlgorithmTraits {
    using Handle = BCRYPT_ALG_HANDLE;
    static Handle Invalid() { return nullptr; }
    static bool IsValid(Handle Value) { return Value != nullptr; }
    static void Close(Handle Value) { BCryptCloseAlgorithmProvider(Value, 0); }
};

struct HashTraits {
    using Handle = BCRYPT_HASH_HANDLE;
    static Handle Invalid() { return nullptr; }
    static bool IsValid(Handle Value) { return Value != nullptr; }
    static void Close(Handle Value) { BCryptDestroyHash(Value); }
};

}  // namespace

// The provider lives as long as the object; the hash is recreated by Reset,
// since Windows 7 has no reusable hash objects.
struct Sha1::State {
    // Declared in this order so that the hash goes before its provider.
    UniqueHandle<AlgorithmTraits> algorithm;
    UniqueHandle<HashTraits> hash;

    State() {
        BCRYPT_ALG_HANDLE opened = nullptr;
        const NTSTATUS status =
            BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA1_ALGORITHM, nullptr, 0);
        if (!BCRYPT_SUCCESS(status)) {
            Fail("BCryptOpenAlgorithmProvider", status);
        }
        algorithm.Reset(opened);
    }
};

Sha1::Sha1() : State_(std::make_unique<State>()) {
    Reset();
}

Sha1::~Sha1() = default;

void Sha1::Reset() {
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

void Sha1::Update(const void* Data, std::size_t Size) {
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

std::string Sha1::FinalHex() {
    unsigned char digest[20];
    const NTSTATUS status = BCryptFinishHash(State_->hash.Get(), digest, sizeof digest, 0);
    if (!BCRYPT_SUCCESS(status)) {
        Fail("BCryptFinishHash", status);
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(40);
    for (const unsigned char byte : digest) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

}  // namespace qeva
