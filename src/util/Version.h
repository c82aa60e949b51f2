#pragma once

#include <string_view>

namespace qeva {

// -1, 0 or 1 as a is lower than, equal to or higher than b.
int CompareVersions(std::string_view A, std::string_view B);

}  // namespace qeva
