#pragma once

#include <string>
#include <vector>

namespace qeva::publish {

// serve: the launch server (arguments after "serve"); returns the exit code.
int RunServe(const std::vector<std::string>& Args);

}  // namespace qeva::publish
