// canonical [--strict] FILE: the bytes a signature is computed over, as they
// are: the older kind's canonical content, or with --strict the newer kind's.
#include <iostream>

#include "Commands.h"
#include "FileText.h"
#include "descriptor/CanonicalContent.h"

namespace qeva::publish {

const char* const kCanonicalUsage =
    "usage: qeva-publish canonical [--strict] FILE\n"
    "  Prints the bytes an RSA key signs of FILE (--strict: those a P-256 key signs), with\n"
    "  no line end added.\n";

int RunCanonical(const std::vector<std::string>& Args) {
    const TArguments args = TArguments::Parse(Args, TOptionSpec{{}, {}, {"--strict"}}, 1);
    const std::string document = ReadFileText(args.Files.front());
    // No newline added: "qeva-publish canonical f.xml | sha1sum" gives the
    // digest ("--strict ... | sha256sum" the newer kind's).
    std::cout << (args.Has("--strict") ? StrictCanonicalContent(document)
                                       : CanonicalContent(document))
              << std::flush;
    return kExitOk;
}

}  // namespace qeva::publish
