#pragma once

#include <windows.h>

#include <bcrypt.h>

#include "util/UniqueHandle.h"

namespace qeva {

// Kernel objects: files, processes, threads, events, jobs. Some calls report
// failure as null, others as INVALID_HANDLE_VALUE; neither is closed.
struct KernelHandleTraits {
    using Handle = HANDLE;
    static Handle Invalid() { return nullptr; }
    static bool IsValid(HANDLE Handle) {
        return Handle != nullptr && Handle != INVALID_HANDLE_VALUE;
    }
    static void Close(HANDLE Handle) { ::CloseHandle(Handle); }
};

using UniqueKernelHandle = UniqueHandle<KernelHandleTraits>;

// Registry keys opened or created by the program; the predefined roots
// (HKEY_CLASSES_ROOT and the like) are never put in one.
struct RegistryKeyTraits {
    using Handle = HKEY;
    static Handle Invalid() { return nullptr; }
    static bool IsValid(HKEY Key) { return Key != nullptr; }
    static void Close(HKEY Key) { ::RegCloseKey(Key); }
};

using UniqueRegistryKey = UniqueHandle<RegistryKeyTraits>;

// Cryptography (BCrypt): algorithm providers, hashes and keys.
struct BCryptAlgorithmTraits {
    using Handle = BCRYPT_ALG_HANDLE;
    static Handle Invalid() { return nullptr; }
    static bool IsValid(Handle Value) { return Value != nullptr; }
    static void Close(Handle Value) { ::BCryptCloseAlgorithmProvider(Value, 0); }
};

struct BCryptHashTraits {
    using Handle = BCRYPT_HASH_HANDLE;
    static Handle Invalid() { return nullptr; }
    static bool IsValid(Handle Value) { return Value != nullptr; }
    static void Close(Handle Value) { ::BCryptDestroyHash(Value); }
};

struct BCryptKeyTraits {
    using Handle = BCRYPT_KEY_HANDLE;
    static Handle Invalid() { return nullptr; }
    static bool IsValid(Handle Value) { return Value != nullptr; }
    static void Close(Handle Value) { ::BCryptDestroyKey(Value); }
};

using UniqueBCryptAlgorithm = UniqueHandle<BCryptAlgorithmTraits>;
using UniqueBCryptHash = UniqueHandle<BCryptHashTraits>;
using UniqueBCryptKey = UniqueHandle<BCryptKeyTraits>;

}  // namespace qeva
