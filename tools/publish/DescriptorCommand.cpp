// descriptor --dir DIR --base URL --app NAME ...: a descriptor listing every
// file of DIR, as a template for serve or, with --key, signed.
#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "Commands.h"
#include "DescriptorXml.h"
#include "FileText.h"
#include "Glob.h"
#include "ParallelHash.h"
#include "Signer.h"
#include "WindowsNames.h"
#include "util/Locations.h"
#include "util/Paths.h"

namespace qeva::publish {

namespace {

const TOptionSpec kOptions = {
    {"--dir", "--base", "--app", "--destination", "--launch", "--platform", "--origin", "-o"},
    {"--arg", "--unpack", "--exclude", "--key"},
    {"--optimistic"},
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
    spec.LaunchPath = args.Optional("--launch");
    spec.Args = args.List("--arg");
    spec.UnpackGlobs = args.List("--unpack");

    // Everything that can fail is done before the output is touched.
    const std::vector<TPrivateKey> keys = LoadSigningKeys(args.List("--key"));
    std::vector<TScannedFile> files = ScanDirectory(directory, args.List("--exclude"), spec.App,
                                                    IsWindowsPlatform(spec.Platform));
    HashFiles(files);
    std::string document = DescriptorDocument(spec, files);
    if (!keys.empty()) {
        // A descriptor signed here is for a package or a local file, so it
        // carries no nonce: one could never match a launcher's request.
        document = SignDocument(document, keys);
    }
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
