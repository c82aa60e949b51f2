#include <algorithm>

#include "Commands.h"

namespace qeva::publish {

namespace {

bool Contains(const std::vector<std::string>& List, const std::string& Item) {
    return std::find(List.begin(), List.end(), Item) != List.end();
}

}  // namespace

TArguments TArguments::Parse(const std::vector<std::string>& Args,
                             const std::vector<std::string>& Known, std::size_t FileCount) {
    return Parse(Args, TOptionSpec{Known, {}, {}}, FileCount);
}

TArguments TArguments::Parse(const std::vector<std::string>& Args, const TOptionSpec& Spec,
                             std::size_t FileCount) {
    TArguments parsed;
    for (std::size_t i = 0; i < Args.size(); ++i) {
        const std::string& arg = Args[i];
        // Where an option may stand only: "--arg --help" passes it on.
        if (arg == "--help" || arg == "-h") {
            throw THelpRequested();
        }
        const bool single = Contains(Spec.Single, arg);
        const bool repeatable = Contains(Spec.Repeatable, arg);
        if (Contains(Spec.Flags, arg)) {
            if (!parsed.Flags.insert(arg).second) {
                throw TUsageError(arg + " is given twice");
            }
        } else if (single || repeatable) {
            if (i + 1 >= Args.size()) {
                throw TUsageError(arg + " needs a value");
            }
            const std::string& value = Args[++i];
            if (repeatable) {
                parsed.Lists[arg].push_back(value);
            } else if (!parsed.Options.emplace(arg, value).second) {
                throw TUsageError(arg + " is given twice");
            }
        } else if (arg.size() > 1 && arg.starts_with("-")) {
            throw TUsageError("unknown option " + arg);
        } else {
            parsed.Files.push_back(arg);
        }
    }
    if (parsed.Files.size() != FileCount) {
        throw TUsageError(FileCount == 0
                              ? "unexpected argument " + parsed.Files.front()
                              : "expected " + std::to_string(FileCount) + " file name, got " +
                                    std::to_string(parsed.Files.size()));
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

std::string TArguments::Optional(const std::string& Name, std::string Default) const {
    const auto found = Options.find(Name);
    return found == Options.end() ? std::move(Default) : found->second;
}

std::vector<std::string> TArguments::List(const std::string& Name) const {
    const auto found = Lists.find(Name);
    return found == Lists.end() ? std::vector<std::string>{} : found->second;
}

}  // namespace qeva::publish
