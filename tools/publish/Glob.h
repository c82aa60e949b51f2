#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qeva::publish {

// Shell-style patterns over a file's "/"-separated relative name: "*" and
// "?" also match "/", so "*.jar" finds archives in every subdirectory and
// "docs/*" everything below docs.
bool MatchesGlob(const std::string& Pattern, const std::string& Name);
bool MatchesAnyGlob(const std::vector<std::string>& Patterns, const std::string& Name);

}  // namespace qeva::publish
