// canonical FILE: the bytes the digest is computed over, as they are.
#include <iostream>

#include "Commands.h"
#include "FileText.h"
#include "descriptor/CanonicalContent.h"

namespace qeva::publish {

int RunCanonical(const std::vector<std::string>& Args) {
    const TArguments args = TArguments::Parse(Args, TOptionSpec{}, 1);
    // No newline added: "qeva-publish canonical f.xml | sha1sum" gives the digest.
    std::cout << CanonicalContent(ReadFileText(args.Files.front())) << std::flush;
    return kExitOk;
}

}  // namespace qeva::publish
