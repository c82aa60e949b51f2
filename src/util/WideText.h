#pragma once

#include <string>
#include <string_view>

// UTF-8 <-> UTF-16 for the wide Windows API (Windows builds only).
namespace qeva {

std::wstring Widen(std::string_view Text);
std::string Narrow(std::wstring_view Text);

}  // namespace qeva
