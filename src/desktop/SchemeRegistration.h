#pragma once

namespace qeva {

// Registers the launcher as the handler of its URL schemes.
void RegisterScheme();

}  // namespace qeva
