#pragma once

#include <string>

namespace qeva {

// What "--help" prints: the launch forms, the switches, the exit codes, the
// environment that matters and where the cache and the logs are, for the
// platform this build runs on.
std::string UsageText();
// What "--version" prints: "Qeva Launcher v<version> for <platform>".
std::string VersionText();

}  // namespace qeva
