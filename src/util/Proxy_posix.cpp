#include "util/Proxy.h"

namespace qeva {

// The desktops' own proxy settings reach programs through the environment.
std::optional<TProxyChoice> SystemProxyFor(const std::string&) {
    return std::nullopt;
}

}  // namespace qeva
