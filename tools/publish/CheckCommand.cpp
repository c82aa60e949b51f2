// check DESCRIPTOR: what a launcher would find wrong with a descriptor and
// the files it lists, before the publisher lets it replace the live one.
#include <chrono>
#include <iostream>
#include <set>

#include "Commands.h"
#include "DocumentChecks.h"
#include "FileFindings.h"
#include "ListedFiles.h"
#include "descriptor/OfflineRecord.h"
#include "util/Paths.h"

namespace qeva::publish {

const char* const kCheckUsage =
    "usage: qeva-publish check [--dir DIR] [--key PUBLIC]... [--previous FILE]\n"
    "                          [--now YYYY-MM-DDTHH:MM:SSZ] DESCRIPTOR\n"
    "  Checks DESCRIPTOR before it replaces the live one: every listed file, fetched\n"
    "  from the descriptor's base URL as the launcher fetches it (or read from DIR),\n"
    "  has the listed size, SHA-1 and SHA-256, and the head of each chunk index its\n"
    "  listed SHA-256 and the file's size; the document verifies with one of the\n"
    "  PUBLIC keys (P-256 or RSA, as verify takes them) and carries no nonce; it has\n"
    "  not expired at --now (default: the clock), and less than 7 days left is a\n"
    "  warning; its release is above that of FILE, the descriptor it replaces.\n"
    "  Prints one line per problem (\"problem: ...\") and per warning (\"warning: ...\"),\n"
    "  then a summary (\"check: ...\"). Exit code 0 without problems, 1 with any.\n";

namespace {

std::string Counted(std::size_t Count, const std::string& One, const std::string& Many) {
    return std::to_string(Count) + " " + (Count == 1 ? One : Many);
}

std::int64_t NowFrom(const TArguments& Args) {
    const std::string text = Args.Optional("--now");
    if (text.empty()) {
        return SecondsOf(std::chrono::system_clock::now());
    }
    const std::optional<std::int64_t> now = ParseUtcTime(text);
    if (!now) {
        throw TUsageError("--now needs a time of the form YYYY-MM-DDTHH:MM:SSZ");
    }
    return *now;
}

// The entries worth looking for; names the launcher would refuse, names
// listed twice and unusable chunk attributes are problems of their own.
std::vector<TListedFile> ListedFiles(const TDescriptorContent& Descriptor, TCheckReport& Report) {
    std::vector<TListedFile> listed;
    std::set<std::string> names;
    for (const auto& entry : Descriptor.Files) {
        const std::string name = ToForwardSlashes(entry->Name);
        if (IsRefusedListedName(name, Descriptor)) {
            Report.Problems.push_back("\"" + name + "\": a name the launcher refuses");
        } else if (!names.insert(name).second) {
            Report.Problems.push_back("\"" + name + "\": listed twice");
        } else {
            listed.push_back({name, entry.get()});
        }
        const bool chunkAttributes =
            !entry->Chunks.empty() || !entry->ChunksHead.empty() || !entry->ChunksSha256.empty();
        if (chunkAttributes && !entry->HasChunkIndex()) {
            Report.Problems.push_back("\"" + name +
                                      "\": its chunk index attributes are unusable, so the "
                                      "launcher fetches it whole");
        }
    }
    return listed;
}

}  // namespace

int RunCheck(const std::vector<std::string>& Args) {
    const TArguments args =
        TArguments::Parse(Args, TOptionSpec{{"--dir", "--previous", "--now"}, {"--key"}, {}}, 1);
    const std::int64_t now = NowFrom(args);
    const std::string document = ReadDescriptorFile(args.Files.front());
    const TDescriptorContent descriptor = ParseDescriptorContent(document);

    TCheckReport report;
    CheckSignature(document, descriptor, args.List("--key"), report);
    const std::vector<TListedFile> listed = ListedFiles(descriptor, report);
    std::size_t indexes = 0;
    if (args.Options.count("--dir") == 0 && descriptor.Base.empty() && !listed.empty()) {
        report.Problems.push_back("the descriptor names no base URL to fetch its files from");
    } else {
        const TFindings findings = args.Options.count("--dir") != 0
                                       ? FindInDirectory(args.Optional("--dir"), listed)
                                       : FindOnServer(descriptor.Base, listed);
        for (std::size_t i = 0; i < listed.size(); ++i) {
            for (std::string& line : FileProblems(listed[i], findings.Files[i])) {
                report.Problems.push_back(std::move(line));
            }
            if (findings.Heads[i]) {
                ++indexes;
                for (std::string& line : HeadProblems(listed[i], *findings.Heads[i])) {
                    report.Problems.push_back(std::move(line));
                }
            }
        }
    }
    CheckExpiry(descriptor, now, report);
    const std::string previous = args.Optional("--previous");
    CheckRelease(descriptor, previous.empty() ? std::nullopt : std::optional(previous), report);

    for (const std::string& line : report.Problems) {
        std::cout << "problem: " << line << "\n";
    }
    for (const std::string& line : report.Warnings) {
        std::cout << "warning: " << line << "\n";
    }
    std::cout << "check: " << Counted(descriptor.Files.size(), "file", "files") << ", "
              << Counted(indexes, "chunk index", "chunk indexes");
    for (const std::string& part : report.Summary) {
        std::cout << ", " << part;
    }
    std::cout << ": "
              << (report.Problems.empty() ? "no problems"
                                          : Counted(report.Problems.size(), "problem", "problems"))
              << std::endl;
    return report.Problems.empty() ? kExitOk : kExitFailed;
}

}  // namespace qeva::publish
