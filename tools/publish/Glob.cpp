/*
 * Matches relative file names against shell patterns.
 */
#include "Glob.h"

#include <fnmatch.h>

#include <algorithm>

namespace qeva::publish {

bool MatchesGlob(const std::string& Pattern, const std::string& Name) {
    // Without FNM_PATHNAME among the flags, "*" and "?" also match a "/".
    return ::fnmatch(Pattern.c_str(), Name.c_str(), 0) == 0;
}

bool MatchesAnyGlob(const std::vector<std::string>& Patterns, const std::string& Name) {
    return std::any_of(Patterns.begin(), Patterns.end(),
                       [&Name](const std::string& Pattern) { return MatchesGlob(Pattern, Name); });
}

}  // namespace qeva::publish
