// qeva-xdg-files: the system-wide desktop entry and MIME package of the
// Debian package, written from the same text as the per-user registration so
// the two never differ except in the program's path.
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "desktop/XdgRegistration.h"
#include "util/Paths.h"

namespace {

bool WriteText(const std::string& Path, const std::string& Text) {
    std::ofstream file(Path, std::ios::binary | std::ios::trunc);
    file << Text;
    file.close();
    if (!file) {
        std::cerr << "qeva-xdg-files: cannot write " << Path << "\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: qeva-xdg-files PROGRAM-PATH OUTPUT-DIR\n"
                     "  writes qeva-launcher.desktop and qeva-launcher.xml into OUTPUT-DIR\n";
        return 2;
    }
    const std::string program = argv[1];
    const std::string dir = argv[2];
    try {
        const bool ok =
            WriteText(qeva::JoinPath(dir, qeva::kDesktopEntryName),
                      qeva::DesktopEntryText(program)) &&
            WriteText(qeva::JoinPath(dir, "qeva-launcher.xml"), qeva::MimePackageText());
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "qeva-xdg-files: " << e.what() << "\n";
        return 1;
    }
}
