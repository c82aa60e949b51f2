#include "app/WindowRun.h"

namespace qeva {

std::optional<int> RunInWindow(const std::string&, const std::vector<std::string>&) {
    // No window view yet: the terminal view runs the launch.
    return std::nullopt;
}

}  // namespace qeva
