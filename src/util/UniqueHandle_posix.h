/*
 * Lets UniqueHandle own POSIX file descriptors, counting negative values as "none" and 0 as a real
 * descriptor.
 */
#pragma once

#include <unistd.h>

#include "util/UniqueHandle.h"

namespace qeva {

struct FdTraits {
    using Handle = int;
    static constexpr int Invalid() { return -1; }
    static bool IsValid(int Fd) { return Fd >= 0; }
    static void Close(int Fd) { ::close(Fd); }
};

// A POSIX file descriptor.
using UniqueFd = UniqueHandle<FdTraits>;

}  // namespace qeva
