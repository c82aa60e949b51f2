#include "SwitchKillChild.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "descriptor/OfflineRecord.h"
#include "files/UpdateSwitch.h"
#include "util/OwnFiles.h"
#include "util/Paths.h"
#include "util/Text.h"

namespace qeva::test {

namespace {

void PrintLine(const std::string& Text) {
    std::fputs((Text + "\n").c_str(), stdout);
    // The line must be in the file before the process ends without a flush.
    std::fflush(stdout);
}

// Every staged file, by its name relative to the destination, as the
// downloaders would have reported them.
std::vector<std::string> StagedNames(const std::string& Destination) {
    namespace fs = std::filesystem;
    const fs::path root = PathFromUtf8(JoinPath(JoinPath(Destination, UpdateDirName()), "files"));
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            const std::u8string name = entry.path().lexically_relative(root).generic_u8string();
            names.emplace_back(name.begin(), name.end());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

int Run(const std::vector<std::string>& Arguments) {
    const bool apply = !Arguments.empty() && Arguments[0] == "apply";
    const bool recover = !Arguments.empty() && Arguments[0] == "recover";
    const std::optional<std::int64_t> kill =
        Arguments.size() >= 3 ? ParseDecimal(Arguments[2]) : std::nullopt;
    if ((!apply && !recover) || !kill || (apply && Arguments.size() < 6)) {
        PrintLine("usage: apply DEST K RECORDS LINK DOCUMENT NAME... | recover DEST K RECORDS");
        return 2;
    }
    UpdateSwitch update(Arguments[1]);
    std::int64_t steps = 0;
    update.AfterStep = [&](const std::string& Step) {
        PrintLine("step " + std::to_string(++steps) + " " + Step);
        if (steps == *kill) {
            KillOwnProcess();
        }
    };
    try {
        if (apply) {
            TSwitchPlan plan;
            plan.Put = StagedNames(Arguments[1]);
            plan.Listed.assign(Arguments.begin() + 6, Arguments.end());
            plan.RecordDir = Arguments[3];
            plan.Records.push_back({Arguments[4], 4, Arguments[5]});
            update.Apply(plan);
        } else {
            update.Recover(Arguments.size() > 3 ? Arguments[3] : std::string());
        }
    } catch (const std::exception& E) {
        PrintLine(std::string("failed: ") + E.what());
        return 3;
    }
    PrintLine("done " + std::to_string(steps));
    return 0;
}

}  // namespace

}  // namespace qeva::test

int main(int Argc, char** Argv) {
    return qeva::test::Run(qeva::test::SwitchChildArguments(Argc, Argv));
}
