/*
 * Reads and writes the variable through the wide-character API, converting at the border, and
 * restores the remembered value with the helper that set it.
 */
#include <windows.h>

#include <utility>
#include <vector>

#include "support/TestEnvironment.h"
#include "util/WideText.h"

namespace qeva::test {

namespace {

void Put(const std::string& Name, const std::optional<std::string>& Value) {
    // A null value removes the variable; the temporary wide strings live until the call has
    // returned.
    SetEnvironmentVariableW(Widen(Name).c_str(),
                            Value && !Value->empty() ? Widen(*Value).c_str() : nullptr);
}

}  // namespace

ScopedEnvironment::ScopedEnvironment(std::string Name, const std::string& Value)
    : Name_(std::move(Name)) {
    const std::wstring wideName = Widen(Name_);
    // With no buffer the call returns the size including the terminator, later the length without
    // it: 4, then 3 for "abc".
    const DWORD length = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (length > 0) {
        std::vector<wchar_t> buffer(length);
        const DWORD got = GetEnvironmentVariableW(wideName.c_str(), buffer.data(), length);
        Previous_ = Narrow(std::wstring_view(buffer.data(), got));
    }
    Put(Name_, Value);
}

ScopedEnvironment::~ScopedEnvironment() {
    Put(Name_, Previous_);
}

}  // namespace qeva::test
