#pragma once

#include <windows.h>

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

}  // namespace qeva
