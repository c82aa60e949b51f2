#pragma once

#include <windows.h>

#include "util/UniqueHandle.h"

namespace qeva {

// Kernel objects: files, processes, threads, events, jobs. Some calls report
// failure as null, others as INVALID_HANDLE_VALUE; neither is closed.
struct KernelHandleTraits {
    using Handle = HANDLE;
    static Handle Invalid() { return nullptr; }
    static bool IsValid(HANDLE handle) {
        return handle != nullptr && handle != INVALID_HANDLE_VALUE;
    }
    static void Close(HANDLE handle) { ::CloseHandle(handle); }
};

using UniqueKernelHandle = UniqueHandle<KernelHandleTraits>;

// Registry keys opened or created by the program; the predefined roots
// (HKEY_CLASSES_ROOT and the like) are never put in one.
struct RegistryKeyTraits {
    using Handle = HKEY;
    static Handle Invalid() { return nullptr; }
    static bool IsValid(HKEY key) { return key != nullptr; }
    static void Close(HKEY key) { ::RegCloseKey(key); }
};

using UniqueRegistryKey = UniqueHandle<RegistryKeyTraits>;

}  // namespace qeva
