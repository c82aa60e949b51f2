// descriptor --dir DIR --base URL --app NAME ...: a descriptor listing every
// file of DIR, as a template for serve or, with --key, signed.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>

#include "ChunkIndexFiles.h"
#include "Commands.h"
#include "DescriptorXml.h"
#include "ExpiryCheck.h"
#include "FileText.h"
#include "Glob.h"
#include "ParallelHash.h"
#include "Signer.h"
#include "WindowsNames.h"
#include "descriptor/Descriptor.h"
#include "descriptor/OfflineRecord.h"
#include "util/Locations.h"
#include "util/Paths.h"

namespace qeva::publish {

const char* const kDescriptorUsage =
    "usage: qeva-publish descriptor --dir DIR --base URL --app NAME --launch PATH\n"
    "             [--destination TEXT] [--arg VALUE]... [--optimistic] [--unpack GLOB]...\n"
    "             [--exclude GLOB]... [--platform TOKEN] [--origin URL] [-o FILE]\n"
    "             [--key PRIVATE.pem]... [--offline DAYS] [--release N | --previous FILE]\n"
    "             [--expires TIME [--allow-expired]] [--chunk-threshold SIZE|off]\n"
    "  Lists every file of DIR in a descriptor that starts PATH (relative to the\n"
    "  destination): a template for serve, or signed with each --key. Release N (default:\n"
    "  --previous FILE's plus one, else 1; a FILE not there yet means 1). TIME is\n"
    "  YYYY-MM-DDTHH:MM:SSZ; a signed descriptor's must be in the future unless\n"
    "  --allow-expired. Files of SIZE bytes or more (K, M, G suffixes; default 1M) get a\n"
    "  chunk index, NAME.qeva-chunks, beside them.\n";

namespace {

const TOptionSpec kOptions = {
    {"--dir", "--base", "--app", "--destination", "--launch", "--platform", "--origin", "-o",
     "--offline", "--release", "--previous", "--expires", "--chunk-threshold"},
    {"--arg", "--unpack", "--exclude", "--key"},
    {"--optimistic", "--allow-expired"},
};

// Mistakes that still give a working descriptor, said once on stderr.
void Warn(const TDescriptorSpec& Spec, const std::vector<TScannedFile>& Files) {
    for (const std::string& glob : Spec.UnpackGlobs) {
        if (std::none_of(Files.begin(), Files.end(),
                         [&glob](const TScannedFile& F) { return MatchesGlob(glob, F.Name); })) {
            std::cerr << "qeva-publish descriptor: warning: --unpack " << glob
                      << " matches no file\n";
        }
    }
    const std::string launch = ToForwardSlashes(WithoutLeadingSeparators(Spec.LaunchPath));
    if (!launch.empty() && launch != "${javaExe}" &&
        std::none_of(Files.begin(), Files.end(),
                     [&launch](const TScannedFile& F) { return F.Name == launch; })) {
        std::cerr << "qeva-publish descriptor: warning: the launch path " << Spec.LaunchPath
                  << " is none of the listed files\n";
    }
}

// Refused here rather than by every launcher that loads the document.
void CheckLimits(const TDescriptorSpec& Spec) {
    if (!Spec.OfflineDays.empty()) {
        const std::optional<std::int64_t> days = ParseDecimal(Spec.OfflineDays);
        if (!days || *days == 0) {
            throw TRefusal("refused: --offline " + Spec.OfflineDays +
                           " is not a positive decimal number of days");
        }
    }
    if (!ParseDecimal(Spec.Release)) {
        throw TRefusal("refused: --release " + Spec.Release +
                       " is not a non-negative decimal integer");
    }
    if (!Spec.Expires.empty() && !ParseUtcTime(Spec.Expires)) {
        throw TRefusal("refused: --expires " + Spec.Expires +
                       " is not a time of the form YYYY-MM-DDTHH:MM:SSZ");
    }
}

// One more than the release of the descriptor published before, so that
// launchers that have it accept this one; 1 for the first, also when the
// file that is to hold it is not there yet (a first run of a script that
// always names it).
std::string NextRelease(const std::string& Previous) {
    if (Previous.empty()) {
        return "1";
    }
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::u8path(Previous), error) && !error) {
        std::cerr << "qeva-publish descriptor: no previous descriptor at " << Previous
                  << ": release 1\n";
        return "1";
    }
    const TDescriptorContent previous = ParseDescriptorContent(ReadFileText(Previous));
    if (previous.Release.empty()) {
        return "1";
    }
    const std::optional<std::int64_t> release = ParseDecimal(previous.Release);
    if (!release || *release == std::numeric_limits<std::int64_t>::max()) {
        throw TRefusal("refused: the release \"" + previous.Release + "\" of " + Previous +
                       " cannot be followed");
    }
    return std::to_string(*release + 1);
}

}  // namespace

int RunDescriptor(const std::vector<std::string>& Args) {
    const TArguments args = TArguments::Parse(Args, kOptions, 0);
    TDescriptorSpec spec;
    const std::string directory = args.Required("--dir");
    spec.App = args.Required("--app");
    spec.Base = args.Required("--base");
    spec.Platform = args.Optional("--platform", GetPlatform());
    spec.Origin = args.Optional("--origin");
    spec.Destination = args.Optional("--destination");
    spec.Optimistic = args.Has("--optimistic");
    // A descriptor that starts nothing is no use to a launcher.
    spec.LaunchPath = args.Required("--launch");
    spec.Args = args.List("--arg");
    spec.UnpackGlobs = args.List("--unpack");
    spec.OfflineDays = args.Optional("--offline");
    spec.Expires = args.Optional("--expires");
    spec.Release = args.Optional("--release");
    if (spec.Release.empty()) {
        spec.Release = NextRelease(args.Optional("--previous"));
    }
    CheckLimits(spec);
    const std::optional<std::int64_t> chunkThreshold = ParseChunkThreshold(
        args.Optional("--chunk-threshold", std::to_string(kDefaultChunkThreshold)));

    // Everything that can fail is done before the output is touched.
    const std::vector<TPrivateKey> keys = LoadSigningKeys(args.List("--key"));
    if (!keys.empty()) {
        // A template is signed later, by serve, per request.
        CheckExpiryBeforeSigning(spec.Expires, args.Has("--allow-expired"));
    }
    std::vector<TScannedFile> files = ScanDirectory(directory, args.List("--exclude"), spec.App,
                                                    IsWindowsPlatform(spec.Platform));
    HashFiles(files, chunkThreshold);
    std::string document = DescriptorDocument(spec, files);
    if (!keys.empty()) {
        // A descriptor signed here is for a package or a local file, so it
        // carries no nonce: one could never match a launcher's request.
        document = SignDocument(document, keys);
    }
    // Before the descriptor: one that names an index is never out before it.
    WriteChunkIndexes(files);
    Warn(spec, files);

    const std::string output = args.Optional("-o");
    if (output.empty()) {
        std::cout << document << std::flush;
    } else {
        WriteFileText(output, document);
        std::cerr << "wrote " << output << ": " << files.size() << " files"
                  << (keys.empty() ? ", a template for serve" : ", signed") << "\n";
    }
    return kExitOk;
}

}  // namespace qeva::publish
