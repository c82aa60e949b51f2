#include "util/Locations.h"

#include <filesystem>
#include <stdexcept>

#include "util/FileIo.h"
#include "util/Paths.h"
#include "util/Platform.h"
#include "util/SecureRandom.h"
#include "util/Text.h"

namespace qeva {

namespace {

struct ProcessValues {
    std::string cacheDir;
    std::string localAppDataDir;
    std::string version;
    std::string platform;

    std::string tempRoot;

    ProcessValues() {
        localAppDataDir = LocalAppDataDirFrom(AbsolutePathFrom(platform::LocalAppDataRoot()));
        tempRoot = AbsolutePathFrom(platform::TempDirectoryRoot());
        cacheDir = CacheDirFrom(localAppDataDir);
        version = platform::ReadOwnFileVersion();
        platform = platform::DetectPlatformToken();
    }
};

const ProcessValues& Values() {
    static const ProcessValues values;
    return values;
}

}  // namespace

void InitProcessValues() {
    Values();
}

const std::string& GetLocalAppDataDir() {
    return Values().localAppDataDir;
}
const std::string& GetCacheDir() {
    return Values().cacheDir;
}
const std::string& GetLauncherVersion() {
    return Values().version;
}
const std::string& GetPlatform() {
    return Values().platform;
}

const std::string& GetPackageTempDir() {
    // Only the package handler's one worker asks for it.
    static const std::string dir = MakePackageTempDir(Values().tempRoot, SecureRandom63, 100);
    return dir;
}

std::string AbsolutePathFrom(const std::string& Path) {
    if (Path.empty()) {
        return Path;
    }
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(PathFromUtf8(Path), error);
    if (error) {
        return Path;  // no current directory: the path fails where it is used
    }
    return Utf8Path(absolute);
}

std::string LocalAppDataDirFrom(std::string Root) {
    return Root.empty() ? Root : WithTrailingSeparator(std::move(Root));
}

std::string CacheDirFrom(const std::string& LocalAppDataDir) {
    // "/" whatever the platform: log lines and the descriptor's variables show
    // this exact text, which Windows accepts as a path.
    return LocalAppDataDir + "QevaLauncher/";
}

std::string MakePackageTempDir(std::string TempRoot, const std::function<std::uint64_t()>& Random,
                               int Attempts) {
    TempRoot = WithTrailingSeparator(std::move(TempRoot));
    std::string base = TempRoot + "QevaLauncher";
    if (!DirectoryExists(base)) {
        CreateOneDirectory(base);  // a failure shows in the loop below
    }
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        // The same fixed "/" as the cache directory; the package's descriptor
        // path is logged with it.
        std::string candidate = base + "/" + Hex16(Random());
        if (!DirectoryExists(candidate) && CreateOneDirectory(candidate)) {
            return WithTrailingSeparator(std::move(candidate));
        }
    }
    throw std::runtime_error("Unable to create a package directory in \"" + base + "\".");
}

}  // namespace qeva
