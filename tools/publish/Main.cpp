// qeva-publish: the publisher's key generation, signing and checking of
// launch descriptors, with the launcher's own canonical content.
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "Commands.h"
#include "Serve.h"
#include "util/Errors.h"

namespace {

// Printed whole in three cases: to standard output when asked for, and to standard error for an
// unknown command or after a TUsageError.
const char* const kUsage =
    "usage: qeva-publish <command> ...\n"
    "  keygen --out DIR [--kind ec|rsa] new key pair in DIR: ECDSA P-256 (default), or\n"
    "                                   4096-bit RSA for launchers that know only that kind\n"
    "  sign --key PRIVATE.pem... FILE   set FILE's signatures (in place), one per --key\n"
    "  verify --key PUBLIC FILE         print the digest and whether the signature verifies\n"
    "  canonical [--strict] FILE        print the signed content of FILE (--strict: what a\n"
    "                                   P-256 key signs)\n"
    "  descriptor --dir DIR --base URL --app NAME [--destination TEXT] [--launch PATH]\n"
    "             [--arg VALUE]... [--optimistic] [--unpack GLOB]... [--exclude GLOB]...\n"
    "             [--platform TOKEN] [--origin URL] [--key PRIVATE.pem]... [-o FILE]\n"
    "             [--offline DAYS] [--release N | --previous FILE] [--expires TIME]\n"
    "             [--chunk-threshold SIZE|off]\n"
    "                                   list every file of DIR in a descriptor: a template\n"
    "                                   for serve, or signed with each --key; release\n"
    "                                   N (default: --previous FILE's plus one, else 1);\n"
    "                                   files of SIZE bytes or more (K, M, G suffixes;\n"
    "                                   default 1M) get a chunk index, NAME.qeva-chunks\n"
    "  pack --descriptor FILE --dir DIR -o FILE.qeva-package\n"
    "                                   a package of the signed descriptor and its files\n"
    "  check [--dir DIR] [--key PUBLIC]... [--previous FILE] DESCRIPTOR\n"
    "                                   before it goes live: every listed file (from its\n"
    "                                   base URL, or DIR) as listed, the signature, the\n"
    "                                   expiry, the release above FILE's (see: qeva-publish\n"
    "                                   check --help)\n"
    "  serve ...                        run a launch server (see: qeva-publish serve --help)\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace qeva::publish;
    // The keys are the exact words accepted as argv[1]. A handler gets the arguments after that
    // word, and what it returns becomes the exit code. A new command needs its entry here and its
    // lines in kUsage, since nothing ties the two together.
    const std::map<std::string, std::function<int(const std::vector<std::string>&)>> commands = {
        {"keygen", RunKeygen},       {"sign", RunSign},   {"verify", RunVerify},
        {"canonical", RunCanonical}, {"serve", RunServe}, {"descriptor", RunDescriptor},
        {"pack", RunPack},           {"check", RunCheck},
    };
    // Asked for, the usage goes to standard output with success; the man
    // page is made from it.
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        // Only a lone option gets here: with "check --help" argc is 3, so the option is passed on
        // to RunCheck.
        std::cout << kUsage;
        return 0;
    }
    // argc is tested first, so argv[1] is read only when there is one. Passing this test also
    // means that commands.at below finds its key and cannot throw.
    if (argc < 2 || commands.count(argv[1]) == 0) {
        std::cerr << kUsage;
        return kExitUsage;
    }
    // Skips the program and the command: "qeva-publish sign --key k.pem d.xml" has argc 5 and
    // gives "--key", "k.pem" and "d.xml".
    const std::vector<std::string> args(argv + 2, argv + argc);
    try {
        return commands.at(argv[1])(args);
    } catch (const TUsageError& e) {
        // The first matching handler wins, so this one stands before the general one: a misused
        // command line gets the usage text and kExitUsage, other exceptions their message and
        // kExitFailed.
        std::cerr << "qeva-publish " << argv[1] << ": " << e.what() << "\n" << kUsage;
        return kExitUsage;
    } catch (const std::exception& e) {
        // The launcher's own errors (a malformed document, a bad size) name
        // their class as its log does.
        std::cerr << "qeva-publish " << argv[1] << ": ";
        // Caught by reference, the exception keeps its dynamic type, so the cast can tell. It
        // gives null for the others, which print their message without a class.
        if (const auto* own = dynamic_cast<const qeva::QevaError*>(&e)) {
            std::cerr << own->ClassName() << " - ";
        }
        std::cerr << e.what() << "\n";
        return kExitFailed;
    }
}
