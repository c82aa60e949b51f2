#include <algorithm>

#include "Commands.h"

namespace qeva::publish {

TArguments TArguments::Parse(const std::vector<std::string>& Args,
                             const std::vector<std::string>& Known, std::size_t FileCount) {
    TArguments parsed;
    for (std::size_t i = 0; i < Args.size(); ++i) {
        const std::string& arg = Args[i];
        if (arg.size() > 2 && arg.starts_with("--")) {
            if (std::find(Known.begin(), Known.end(), arg) == Known.end()) {
                throw TUsageError("unknown option " + arg);
            }
            if (i + 1 >= Args.size()) {
                throw TUsageError(arg + " needs a value");
            }
            if (!parsed.Options.emplace(arg, Args[++i]).second) {
                throw TUsageError(arg + " is given twice");
            }
        } else {
            parsed.Files.push_back(arg);
        }
    }
    if (parsed.Files.size() != FileCount) {
        throw TUsageError(FileCount == 0 ? "unexpected argument " + parsed.Files.front()
                                         : "expected " + std::to_string(FileCount) + " file name");
    }
    return parsed;
}

const std::string& TArguments::Required(const std::string& Name) const {
    const auto found = Options.find(Name);
    if (found == Options.end()) {
        throw TUsageError(Name + " is required");
    }
    return found->second;
}

}  // namespace qeva::publish
